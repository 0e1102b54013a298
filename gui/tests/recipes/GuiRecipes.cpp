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
  if (!testrig::FormatPartition(out, parts[0], testrig::Fs::kNtfs, {"SRC_NTFS", guicopy::kNtfsFiles, {}}) ||
      !testrig::FormatPartition(out, parts[1], testrig::Fs::kExt3, {"src_ext3", guicopy::kExtFiles, guicopy::kExtFormat}))
    return false;
  // The ext3 volume boots: its first sector holds a boot loader's boot
  // record, as a loader installed into the volume leaves it (mke2fs leaves
  // the sector empty; the loaders' installers will not write to a mounted
  // loop device here). The copy wizard then notes that it was moved.
  std::string record(512, '\0');
  record.replace(0, 7, "\xEB\x48\x90LILO");
  record[510] = '\x55';
  record[511] = '\xAA';
  testrig::WriteRange(out, parts[1].offset(), record);
  return true;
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
