// Recipes of the user interface tests' shared disks:
//   gui-recipes copy-source OUT
//   gui-recipes browse-disk OUT
#include "gui/tests/BrowseDisk.h"
#include "gui/tests/CopySource.h"
#include "tests/fixtures/Fixtures.h"

namespace {

bool CopySource(const std::string& out, const std::vector<std::string>&) {
  testrig::MakeImage(out, guicopy::kSourceBytes);
  if (!testrig::Sfdisk(out, guicopy::kLayout)) return false;
  const auto parts = testrig::ListPartitions(out);
  if (parts.size() != 2) {
    ADD_FAILURE() << "the layout has " << parts.size() << " partitions";
    return false;
  }
  return testrig::FormatPartition(out, parts[0], testrig::Fs::kNtfs, {"SRC_NTFS", guicopy::kNtfsFiles, {}}) &&
         testrig::FormatPartition(out, parts[1], testrig::Fs::kExt3, {"src_ext3", guicopy::kExtFiles, guicopy::kExtFormat});
}

bool BrowseDisk(const std::string& out, const std::vector<std::string>&) {
  testrig::MakeImage(out, guibrowse::kDiskBytes);
  if (!testrig::Sfdisk(out, guibrowse::kLayout)) return false;
  const auto parts = testrig::ListPartitions(out);
  if (parts.size() != 2) {
    ADD_FAILURE() << "the layout has " << parts.size() << " partitions";
    return false;
  }
  return testrig::FormatPartition(out, parts[0], testrig::Fs::kFat16, {"BRW_FAT", guibrowse::kFatFiles, {}}) &&
         testrig::FormatPartition(out, parts[1], testrig::Fs::kNtfs, {"BRW_NTFS", guibrowse::kNtfsFiles, {}});
}

}  // namespace

int main(int argc, char** argv) { return testrig::RecipeMain(argc, argv, {{"copy-source", CopySource}, {"browse-disk", BrowseDisk}}); }
