#pragma once
// The GPT disks whose boundary between an HFS+ volume and the NTFS volume
// after it the tests move through engine_driver: a 128 MiB disk, the HFS+
// volume (made by the project's generator, Debian has no formatter) in a
// 40 MiB first partition, an NTFS volume with files in a 60 MiB second one
// that it fills, or of which it leaves a third spare, or whose $Bitmap marks
// the first cluster of its $MFT free. Shared fixture (recipes/MoveRecipes.cpp):
// a folder of the three disks; a test works on its own copy.
#include <cstdint>
#include <map>
#include <string>

#include "tests/fixtures/Fixtures.h"

namespace boundary {

inline constexpr const char* kFixture = "boundary-hfs-ntfs";
inline constexpr const char* kFull = "full.img";
inline constexpr const char* kSpare = "spare.img";
inline constexpr const char* kBadBitmap = "bad-bitmap.img";

inline constexpr std::uint64_t kDiskMiB = 128;
inline constexpr std::uint64_t kHfsStart = 2048, kHfsSectors = 81920;     // 40 MiB
inline constexpr std::uint64_t kNtfsStart = 83968, kNtfsSectors = 122880;  // 60 MiB
inline constexpr std::uint64_t kSpareNtfsVolumeSectors = 81920;             // 40 MiB of it

inline const std::map<std::string, std::string>& NtfsFiles() {
  static const std::map<std::string, std::string> files = {
      {"hello.txt", "hello\n"}, {"data/blob.bin", std::string(3 << 20, 'n')}, {"data/deep/small.txt", "small\n"}};
  return files;
}

// The files sleuthkit lists on the HFS+ volume at a place of the disk (its
// checker fsstat must read it first); `dir` holds the volume meanwhile.
inline std::string HfsListing(const std::string& image, std::uint64_t start, std::uint64_t sectors,
                              const testrig::TempDir& dir) {
  const std::string flat = dir.File("hfs-now.img");
  testrig::CopyRange(image, start * testrig::kSector, flat, 0, sectors * testrig::kSector);
  const testrig::RunResult stat = testrig::RunTool({"fsstat", "-f", "hfs", flat});
  EXPECT_TRUE(stat.ok()) << stat.err;
  const testrig::RunResult files = testrig::RunTool({"fls", "-f", "hfs", "-r", "-p", flat});
  EXPECT_TRUE(files.ok()) << files.err;
  return files.out;
}

}  // namespace boundary
