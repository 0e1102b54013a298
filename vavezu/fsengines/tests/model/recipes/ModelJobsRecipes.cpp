// Recipes of the partition-job tests' disks (ModelJobsImages.h):
//   model-jobs-recipes mixed-disk OUT mbr|gpt
#include "tests/fixtures/Fixtures.h"
#include "vavezu/fsengines/tests/model/ModelJobsImages.h"

namespace {

using namespace modeljobs;

bool MixedDisk(const std::string& out, const std::vector<std::string>& args) {
  const bool gpt = !args.empty() && args[0] == "gpt";
  testrig::MakeImage(out, std::uint64_t{kDiskMiB} * testrig::kMiB);
  bool ok;
  if (gpt) {
    std::vector<std::string> a = {"-o"};
    const char* types[3] = {"0700", "0700", "8300"};
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i + 1);
      a.insert(a.end(), {"-n", n + ":" + std::to_string(kVolumes[i].first) + ":+" +
                                   std::to_string(kVolumes[i].sectors / kSectorsPerMiB) + "M",
                         "-t", n + ":" + types[i]});
    }
    ok = testrig::Sgdisk(out, a);
  } else {
    std::string script = "label: dos\n";
    const char* types[3] = {"7", "c", "83"};
    for (int i = 0; i < 3; ++i)
      script += "start=" + std::to_string(kVolumes[i].first) + ", size=" + std::to_string(kVolumes[i].sectors) +
                ", type=" + types[i] + (i == 0 ? ", bootable" : "") + "\n";
    ok = testrig::Sfdisk(out, script);
  }
  if (!ok) return false;
  const auto parts = testrig::ListPartitions(out);
  if (parts.size() != 3) {
    ADD_FAILURE() << "the layout has " << parts.size() << " partitions";
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    testrig::FormatOptions opt;
    opt.label = VolumeLabel(i);
    opt.files = VolumeFiles(i);
    if (kVolumes[i].fs == testrig::Fs::kExt3) opt.extraArgs = {"-I", "128", "-O", "^resize_inode,^ext_attr"};
    if (kVolumes[i].fs == testrig::Fs::kFat32) opt.extraArgs = {"-s", "1"};
    if (!testrig::FormatPartition(out, parts[i], kVolumes[i].fs, opt)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) { return testrig::RecipeMain(argc, argv, {{"mixed-disk", MixedDisk}}); }
