// NTFS volumes written by ntfs-3g converted into FAT32 in place by the
// core's resize entry (the job names FAT32 for an NTFS volume): fsck.fat
// accepts the result, mdir lists the long names, and the extraction shows
// every file with its contents. What FAT32 cannot hold is refused with the
// volume untouched, and a power loss at the job's first and last writes and
// at points spread between them is resumed at the next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "bio/BlockDevices.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsResize.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"
#include "vavezu/fsengines/tests/FatNtfsRig.h"

using namespace corefix;

namespace {

constexpr std::uint32_t kNtfsToFatFirst = 2048;

using fatntfs::NtfsFiles;

std::string MakeNtfsDisk(const testrig::TempDir& dir, std::uint32_t sectors, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& files) {
  return fatntfs::MakeNtfsDisk(dir, kNtfsToFatFirst, sectors, args, files);
}

EngineError Convert(std::uint32_t sectors, std::uint16_t reserved = 32, std::uint8_t kind = fscore::kFsFat32) {
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = 0x0C;
  r.firstSector = kNtfsToFatFirst;
  r.sectorCount = sectors;
  r.maxSectorCount = sectors;
  r.fsKind = kind;
  r.reservedSectors = reserved;
  return ResizePartitionFs(&r, nullptr, nullptr);
}

void ExpectFat(const std::string& image, std::uint32_t sectors, const std::map<std::string, std::string>& files,
               const testrig::TempDir& dir) {
  const std::string volume = VolumeFile(image, kNtfsToFatFirst, sectors, dir.File("fat"));
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, Fs::kFat32, &report)) << report;
  std::map<std::string, std::string> got;
  ASSERT_TRUE(testrig::VolumeManifest(volume, Fs::kFat32, &got));
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, Fs::kFat32), got), "");
}

constexpr std::uint32_t kNtfsToFatSectors = 600000;  // 75,000 clusters of 4 KiB

// Runs a script against the partition's volume through an ntfs-3g mount
// ("$m").
bool OnMount(const std::string& image, std::uint32_t sectors, const std::string& script, const testrig::TempDir& dir) {
  const std::string volume = VolumeFile(image, kNtfsToFatFirst, sectors, dir.File("v"));
  const auto r = testrig::RunTool({"bash", "-c",
                                   "set -e; m=$(mktemp -d); trap 'mountpoint -q \"$m\" && umount \"$m\"; rmdir \"$m\"' EXIT; "
                                   "ntfs-3g \"$1\" \"$m\"; " + script + "; umount \"$m\"",
                                   "script", volume});
  if (!r.ok()) ADD_FAILURE() << r.out << r.err;
  testrig::CopyRange(volume, 0, image, std::uint64_t{kNtfsToFatFirst} * 512, std::uint64_t{sectors} * 512);
  return r.ok();
}

}  // namespace

TEST(NtfsToFat, ConvertedVolumeKeepsEveryFileUnderItsName) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mdir");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  const auto files = NtfsFiles(10000);
  testrig::TempDir dir;
  const std::string image = MakeNtfsDisk(dir, kNtfsToFatSectors, {}, files);
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(fatntfs::RunOnImage(image, [] { return Convert(kNtfsToFatSectors); }), 0u);
  ExpectFat(image, kNtfsToFatSectors, files, dir);
  // Long names as they were, short names unique in their folder.
  const auto list = testrig::RunTool({"mdir", "-/", "-i", dir.File("fat"), "::/"}, "",
                                     {{"MTOOLS_SKIP_CHECK", "1"}, {"LC_ALL", "C.UTF-8"}});
  ASSERT_TRUE(list.ok()) << list.err;
  for (const char* name : {"A long file name with blanks.text", "Gr\xC3\xBC\xC3\x9F" "e", "abc.txt", "ABC.txt",
                           "Long file name 11.txt", "file9999.txt"})
    EXPECT_NE(list.out.find(name), std::string::npos) << name;
  EXPECT_NE(list.out.find("Volume in drive : is FROMNTFS"), std::string::npos) << list.out.substr(0, 300);
}

// FAT32 into NTFS and back with a larger reserved area: the files that lay
// at the start of the old data area are under the new tables and move.
TEST(NtfsToFat, RoundTripMovesDataFromUnderTheNewTables) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("ntfsfix");
  constexpr std::uint32_t kRoundSectors = 140000;
  const auto files = fatntfs::TreeFiles(300);
  testrig::TempDir dir;
  const std::string image = fatntfs::MakeFatDisk(dir, "round", {{kNtfsToFatFirst, kRoundSectors, Fs::kFat32, {"-s", "1"}, files}});
  ASSERT_FALSE(image.empty());
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = 0x07;
  r.firstSector = kNtfsToFatFirst;
  r.sectorCount = r.maxSectorCount = kRoundSectors;
  r.fsKind = fscore::kFsNtfs;
  ASSERT_EQ(fatntfs::RunOnImage(image, [&] { return ResizePartitionFs(&r, nullptr, nullptr); }), 0u);
  fatntfs::ExpectNtfsVolume(VolumeFile(image, kNtfsToFatFirst, kRoundSectors, dir.File("ntfs")), files);
  // The first files mcopy wrote lie within the first 2 MiB of the old data
  // area (which ones follows the order the host folder lists them in).
  const auto low = testrig::RunTool({"ntfscluster", "-f", "-c", "100-4000", dir.File("ntfs")});
  ASSERT_TRUE(std::any_of(files.begin(), files.end(),
                          [&](const auto& f) { return low.out.find("/" + f.first + "/$DATA") != std::string::npos; }))
      << low.out << low.err;
  ASSERT_EQ(fatntfs::RunOnImage(image, [] { return Convert(kRoundSectors, 4096); }), 0u);
  ExpectFat(image, kRoundSectors, files, dir);
}

// Into FAT16 and FAT12: the root's entries in the fixed area after the
// FATs; FAT12's entries a byte and a half each.
TEST(NtfsToFat, Fat16AndFat12KeepEveryFile) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  struct Case {
    const char* name;
    std::uint32_t sectors;  // of 4 KiB clusters: 25,000 and 3,750
    std::uint8_t kind;
    Fs fs;
    const char* type;
    int many;
  };
  const Case cases[] = {{"fat16", 200000, fscore::kFsFat16, Fs::kFat16, "FAT16   ", 400},
                        {"fat12", 30000, fscore::kFsFat12, Fs::kFat12, "FAT12   ", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files = NtfsFiles(c.many);
    testrig::TempDir dir;
    const std::string image = MakeNtfsDisk(dir, c.sectors, {"-c", "4096"}, files);
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(fatntfs::RunOnImage(image, [&] { return Convert(c.sectors, 1, c.kind); }), 0u);
    const std::string volume = VolumeFile(image, kNtfsToFatFirst, c.sectors, dir.File("fat"));
    std::string report;
    EXPECT_TRUE(testrig::CheckFs(volume, c.fs, &report)) << report;
    std::map<std::string, std::string> got;
    ASSERT_TRUE(testrig::VolumeManifest(volume, c.fs, &got));
    EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(files, c.fs), got), "");
    EXPECT_EQ(testrig::ReadRange(volume, 54, 8), c.type);
  }
}

// A sparse file, and one ntfs-3g wrote past a hole, are read whole onto
// new clusters: holes read as zeros on FAT.
TEST(NtfsToFat, SparseFilesAreWrittenOut) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  testrig::TempDir dir;
  const std::string image = MakeNtfsDisk(dir, kNtfsToFatSectors, {}, {{"KEEP.TXT", "kept\n"}});
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(OnMount(image, kNtfsToFatSectors,
                      "truncate -s 3000000 \"$m/hole.bin\"; printf tail | dd of=\"$m/tail.bin\" bs=1 seek=500000 "
                      "conv=notrunc status=none",
                      dir));
  ASSERT_EQ(fatntfs::RunOnImage(image, [] { return Convert(kNtfsToFatSectors); }), 0u);
  ExpectFat(image, kNtfsToFatSectors,
            {{"KEEP.TXT", "kept\n"}, {"hole.bin", std::string(3000000, '\0')},
             {"tail.bin", std::string(500000, '\0') + "tail"}},
            dir);
}

TEST(NtfsToFatRefusals, WhatFat32CannotHoldIsLeftAsItWas) {
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  struct Case {
    const char* name;
    std::uint32_t sectors;
    std::string script;  // run against the volume through an ntfs-3g mount ("$m")
    EngineError error;
  };
  const Case cases[] = {
      // A file of 4 GiB (sparse) is refused before anything is written.
      {"4 GiB", kNtfsToFatSectors, "truncate -s 4G \"$m/huge.bin\"", 0x1003F},
      // 25,000 clusters of 4 KiB are too few for FAT32.
      {"few clusters", 200000, "", 65557},
      // A second name of one file in another folder (the file is named
      // in the refusal's reason).
      {"hard link", kNtfsToFatSectors, "mkdir \"$m/d\" && ln \"$m/KEEP.TXT\" \"$m/d/link.txt\"", 0x10018},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testrig::TempDir dir;
    const std::string image = MakeNtfsDisk(dir, c.sectors, {}, {{"KEEP.TXT", "kept\n"}});
    ASSERT_FALSE(image.empty());
    if (!c.script.empty()) ASSERT_TRUE(OnMount(image, c.sectors, c.script, dir));
    const std::string before = testrig::ReadRange(image, 0, std::uint64_t{kNtfsToFatFirst + c.sectors} * 512);
    EXPECT_EQ(fatntfs::RunOnImage(image, [&] { return Convert(c.sectors); }), c.error);
    EXPECT_TRUE(testrig::ReadRange(image, 0, std::uint64_t{kNtfsToFatFirst + c.sectors} * 512) == before)
        << "the volume was changed";
  }
}

namespace {
constexpr int kEdge = 4;
constexpr int kSpread = 12;
constexpr int kSlices = 2;
constexpr std::uint32_t kCutSectors = 600000;

const std::map<std::string, std::string>& NtfsCutFiles() {
  static const auto files = NtfsFiles(200);
  return files;
}
std::string MakeCutDisk(const testrig::TempDir& dir) { return MakeNtfsDisk(dir, kCutSectors, {}, NtfsCutFiles()); }
EngineError ConvertCut() { return Convert(kCutSectors); }

class NtfsToFatPowerLoss : public ::testing::TestWithParam<int> {};
}  // namespace

TEST_P(NtfsToFatPowerLoss, EveryCutResumesToTheConvertedVolume) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  static const int writes = fatntfs::CountWrites(MakeCutDisk, ConvertCut);
  fatntfs::CutAndResume(writes, kSpread, kEdge, GetParam(), kSlices, MakeCutDisk, ConvertCut,
                        [](const std::string& image, const testrig::TempDir& dir, bool pending) {
                          if (pending) return ExpectFat(image, kCutSectors, NtfsCutFiles(), dir);
                          // Cut before the job recorded itself: still the NTFS volume.
                          fatntfs::ExpectNtfsVolume(VolumeFile(image, kNtfsToFatFirst, kCutSectors, dir.File("ntfs")), NtfsCutFiles());
                        });
}

INSTANTIATE_TEST_SUITE_P(Cuts, NtfsToFatPowerLoss, ::testing::Range(0, kSlices));

namespace {
// The round trip's NTFS volume, whose first files lie under the new FAT32
// tables and move.
constexpr std::uint32_t kMoveSectors = 140000;
const std::map<std::string, std::string>& MoveFiles() {
  static const auto files = fatntfs::TreeFiles(120);
  return files;
}
std::string MakeMoveDisk(const testrig::TempDir& dir) {
  const std::string image = fatntfs::MakeFatDisk(dir, "move", {{kNtfsToFatFirst, kMoveSectors, Fs::kFat32, {"-s", "1"}, MoveFiles()}});
  if (image.empty()) return image;
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = 0x07;
  r.firstSector = kNtfsToFatFirst;
  r.sectorCount = r.maxSectorCount = kMoveSectors;
  r.fsKind = fscore::kFsNtfs;
  return fatntfs::RunOnImage(image, [&] { return ResizePartitionFs(&r, nullptr, nullptr); }) == 0 ? image : "";
}
EngineError ConvertMoving() { return Convert(kMoveSectors, 4096); }
}  // namespace

TEST(NtfsToFatMovePowerLoss, CutsWhileDataMovesResume) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("ntfsfix");
  static const int writes = fatntfs::CountWrites(MakeMoveDisk, ConvertMoving);
  fatntfs::CutAndResume(writes, 8, 3, 0, 1, MakeMoveDisk, ConvertMoving,
                        [](const std::string& image, const testrig::TempDir& dir, bool pending) {
                          if (pending) return ExpectFat(image, kMoveSectors, MoveFiles(), dir);
                          fatntfs::ExpectNtfsVolume(VolumeFile(image, kNtfsToFatFirst, kMoveSectors, dir.File("ntfs")),
                                                    MoveFiles());
                        });
}
