// Recipes of the power-cut tests' shared volumes:
//   enginehost-recipes volume OUT ext3|fat32|ntfs
//   enginehost-recipes ntfsfat OUT fat32|fat16
#include "enginehost/tests/MoveVolumes.h"
#include "enginehost/tests/NtfsFatVolumes.h"

namespace {

bool MakeVolume(const std::string& out, const std::vector<std::string>& args) {
  for (const movecut::Volume* v : movecut::kVolumes) {
    if (args.size() != 1 || std::string(v->fixture) != "cutmove-" + args[0]) continue;
    testrig::MakeImage(out, v->diskMiB * testrig::kMiB);
    if (!testrig::Sfdisk(out, "label: dos\nstart=" + std::to_string(v->start) + ", size=" +
                                  std::to_string(v->sectors) + ", type=" + v->type + "\n"))
      return false;
    testrig::FormatOptions opt;
    opt.files = movecut::Files(v->fileBytes);
    return testrig::FormatPartition(out, movecut::Span(*v), v->fs, opt);
  }
  ADD_FAILURE() << "volume wants ext3, fat32 or ntfs";
  return false;
}

bool MakeNtfsFat(const std::string& out, const std::vector<std::string>& args) {
  for (const ntfsfat::Volume* v : ntfsfat::kVolumes) {
    if (args.size() != 1 || std::string(v->fixture) != "ntfs2fat-" + args[0]) continue;
    testrig::MakeImage(out, (ntfsfat::kStart + v->sectors + 2048) * 512);
    if (!testrig::Sfdisk(out, "label: dos\nstart=" + std::to_string(ntfsfat::kStart) + ", size=" +
                                  std::to_string(v->sectors) + ", type=7\n"))
      return false;
    testrig::FormatOptions opt;
    opt.label = v->label;
    opt.files = ntfsfat::Files(*v);
    opt.extraArgs = v->mkntfs;
    return testrig::FormatPartition(out, ntfsfat::Span(*v), testrig::Fs::kNtfs, opt);
  }
  ADD_FAILURE() << "ntfsfat wants fat32 or fat16";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  return testrig::RecipeMain(argc, argv, {{"volume", MakeVolume}, {"ntfsfat", MakeNtfsFat}});
}
