// Recipes of the engine tests' shared disks:
//   core-recipes diskcopy-source OUT primaries|logical|gpt
#include "engine/core/tests/DiskCopySources.h"
#include "tests/fixtures/Fixtures.h"

namespace {

bool DiskCopySource(const std::string& out, const std::vector<std::string>& args) {
  const std::string kind = args.empty() ? "" : args[0];
  testrig::MakeImage(out, 64 * testrig::kMiB);
  bool laid = kind == "gpt" ? testrig::Sgdisk(out, {"-o", "-n", "1:2048:+10M", "-t", "1:0700", "-c", "1:fatdata", "-n",
                                                    "2:0:+20M", "-t", "2:8300", "-c", "2:linux"})
            : kind == "logical" ? testrig::Sfdisk(out, diskcopy::kLogical)
            : kind == "primaries" ? testrig::Sfdisk(out, diskcopy::kPrimaries)
                                  : false;
  if (!laid) {
    ADD_FAILURE() << "diskcopy-source wants primaries, logical or gpt";
    return false;
  }
  const auto parts = testrig::ListPartitions(out);
  const std::size_t extIndex = kind == "logical" ? 2 : 1;
  if (parts.size() != extIndex + 1) {
    ADD_FAILURE() << "the layout has " << parts.size() << " partitions";
    return false;
  }
  testrig::FormatOptions fat;
  fat.label = "SRCFAT";
  fat.files = diskcopy::kFatFiles;
  testrig::FormatOptions ext;
  ext.files = diskcopy::kExtFiles;
  return testrig::FormatPartition(out, parts[0], testrig::Fs::kFat16, fat) &&
         testrig::FormatPartition(out, parts[extIndex], testrig::Fs::kExt2, ext);
}

}  // namespace

int main(int argc, char** argv) { return testrig::RecipeMain(argc, argv, {{"diskcopy-source", DiskCopySource}}); }
