// Single files on FAT and NTFS partitions through the partition context:
// read whole and written back in place, judged by mtools and fsck.fat -n;
// the FAT directory walk against the folders the volume holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fat/tests/FatEngineFixtures.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/fsengines/PartFile.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"

namespace {

struct VolumeCase {
  const char* name;
  testrig::Fs fs;
  std::uint8_t fsKind;
  std::uint32_t firstSector;
  std::uint32_t sectors;
  bool fat32;
};

// The FAT12 volume is a bare volume of its own; the others lie at sector
// 2048 of the FAT engine's disks.
const VolumeCase kFat12 = {"fat12", testrig::Fs::kFat12, fscore::kFsFat12, 0, 8192, false};
const VolumeCase kFat16 = {"fat16", testrig::Fs::kFat16, fscore::kFsFat16, fateng::kFirst, fateng::kVolumes[0].sectors,
                           false};
const VolumeCase kFat32 = {"fat32", testrig::Fs::kFat32, fscore::kFsFat32, fateng::kFirst, fateng::kVolumes[1].sectors,
                           true};

std::map<std::string, std::string> Fat12Files() {
  return {{"README.TXT", "a short file\n"},
          {"SUB/DEEPER/NOTE.TXT", fateng::Noise(5000, 5)},
          {"SUB/OTHER/EMPTY.TXT", ""},
          {"FRAG/WHOLE.BIN", fateng::Noise(9000, 99)}};
}

PartFileContext Context(const VolumeCase& v) {
  PartFileContext c{};
  c.record.biosDisk = 0x80;
  c.record.firstSector = v.firstSector;
  c.record.sectorCount = v.sectors;
  c.record.fsKind = v.fsKind;
  return c;
}

// The disk of a case: a private copy; the FAT12 volume gets its files from
// mcopy first.
std::string Disk(const VolumeCase& v, const testrig::TempDir& dir) {
  if (v.fs == testrig::Fs::kFat12) {
    const std::string disk = dir.File("fat12.img");
    if (!testrig::CopySparse(testrig::SharedImage("fscore-probe-volumes") + "/1", disk)) return "";
    std::filesystem::permissions(disk, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    return testrig::FatPut(disk, Fat12Files()) ? disk : "";
  }
  const std::string copy = testrig::PrivateCopy("fateng-volumes", dir, "copy");
  return copy.empty() ? "" : copy + "/" + v.name + ".img";
}

std::string ReadWhole(PartFileContext* c, const char* path, int* result) {
  *result = PartFileOpen(c, path);
  if (*result != 0) return "";
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  *result = PartFileReadAll(c, &data, &size);
  std::string out = *result == 0 ? std::string(reinterpret_cast<char*>(data), size) : "";
  std::free(data);
  return out;
}

class PartFileFat : public ::testing::TestWithParam<const VolumeCase*> {};

TEST_P(PartFileFat, ReadsWritesInPlaceAndRefusesBadPaths) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  const VolumeCase& v = *GetParam();
  testrig::TempDir dir;
  const std::string disk = Disk(v, dir);
  ASSERT_FALSE(disk.empty());
  const std::string whole = v.fs == testrig::Fs::kFat12 ? Fat12Files()["FRAG/WHOLE.BIN"]
                                                        : fateng::FragWhole(fateng::kVolumes[v.fat32 ? 1 : 0]);
  std::string changed = whole;
  for (char& ch : changed) ch = static_cast<char>(~ch);
  {
    CCoreDisks disks;
    disks.AddImage(disk);
    disks.Start();
    PartFileContext c = Context(v);
    int result = -1;
    EXPECT_EQ(ReadWhole(&c, "\\README.TXT", &result), "a short file\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadWhole(&c, "\\FRAG\\WHOLE.BIN", &result), whole);
    EXPECT_EQ(result, 0);
    // Written back in place: the same clusters, other bytes.
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(PartFileReadAll(&c, &data, &size), 0);
    std::memcpy(data, changed.data(), size);
    EXPECT_EQ(PartFileWrite(&c, data), 0);
    std::free(data);
    EXPECT_EQ(PartFileClose(&c), 0);

    const struct {
      const char* path;
      int result;
    } refusals[] = {
        {"README.TXT", partfile::kBadArgument},     // no leading "\"
        {"\\", partfile::kBadArgument},             // nothing named
        {"\\readme.txt", partfile::kNotFound},      // 8.3 names are stored in upper case
        {"\\NINECHARS.TXT", partfile::kNotFound},   // a name of nine bytes
        {"\\README.TEXT", partfile::kNotFound},     // an extension of four
        {"\\NOPE\\README.TXT", partfile::kNotFound},
        {"\\FRAG", partfile::kNotFound},            // a folder is no file
    };
    for (const auto& r : refusals) {
      SCOPED_TRACE(r.path);
      EXPECT_EQ(PartFileOpen(&c, r.path), r.result);
      EXPECT_EQ(c.fatFile, nullptr);
    }
    // An empty file reads as nothing.
    const char* empty = v.fs == testrig::Fs::kFat12 ? "\\SUB\\OTHER\\EMPTY.TXT" : "\\BIG\\EMPTY.TXT";
    EXPECT_EQ(ReadWhole(&c, empty, &result), "");
    EXPECT_EQ(result, 0);
    PartFileCloseAll(&c);
  }
  const std::string volume = corefix::VolumeFile(disk, v.firstSector, v.sectors, dir.File("volume"));
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(volume, v.fs, &report)) << report;
  const testrig::RunResult r = testrig::RunTool({"mcopy", "-n", "-i", volume, "::/FRAG/WHOLE.BIN", dir.File("out")}, "",
                                                {{"MTOOLS_SKIP_CHECK", "1"}});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(testrig::ReadFile(dir.File("out")) == changed, true);
}

// Every folder once, parents first, by its 8.3 path, never "." or "..".
TEST_P(PartFileFat, TheWalkVisitsEveryFolderParentsFirst) {
  const VolumeCase& v = *GetParam();
  testrig::TempDir dir;
  const std::string disk = Disk(v, dir);
  ASSERT_FALSE(disk.empty());
  std::set<std::string> expected;
  const auto files = v.fs == testrig::Fs::kFat12 ? Fat12Files() : fateng::TreeFiles(fateng::kVolumes[v.fat32 ? 1 : 0]);
  for (const auto& [path, data] : files)
    for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
      std::string folder = "\\" + path.substr(0, at);
      for (char& ch : folder) ch = ch == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      expected.insert(folder);
    }
  CCoreDisks disks;
  disks.AddImage(disk);
  disks.Start();
  PartFileContext c = Context(v);
  ASSERT_EQ(PartFileOpen(&c, "\\README.TXT"), 0);
  std::vector<std::string> seen;
  ASSERT_EQ(FatWalkDirectories(
                [](const char* path, std::uint32_t cluster, void* user) {
                  EXPECT_GE(cluster, 2u);
                  static_cast<std::vector<std::string>*>(user)->push_back(path);
                  return 1;
                },
                &seen, v.fat32),
            1);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
  EXPECT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::string parent = seen[i].substr(0, seen[i].rfind('\\'));
    if (!parent.empty()) {
      EXPECT_NE(std::find(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(i), parent),
                seen.begin() + static_cast<std::ptrdiff_t>(i))
          << seen[i];
    }
  }
  // A callback's 0 ends the walk.
  int calls = 0;
  EXPECT_EQ(FatWalkDirectories([](const char*, std::uint32_t, void* n) { return ++*static_cast<int*>(n) < 2 ? 1 : 0; },
                               &calls, v.fat32),
            0);
  EXPECT_EQ(calls, 2);
  PartFileCloseAll(&c);
}

INSTANTIATE_TEST_SUITE_P(Volumes, PartFileFat, ::testing::Values(&kFat12, &kFat16, &kFat32),
                         [](const auto& info) { return std::string(info.param->name); });

// A chain that reaches cluster 1 before the file is covered is refused.
TEST(PartFile, AChainLeavingTheClustersFails) {
  testrig::TempDir dir;
  const std::string disk = Disk(kFat16, dir);
  ASSERT_FALSE(disk.empty());
  CCoreDisks disks;
  disks.AddImage(disk);
  disks.Start();
  PartFileContext c = Context(kFat16);
  ASSERT_EQ(PartFileOpen(&c, "\\FRAG\\WHOLE.BIN"), 0);
  const std::uint32_t first = c.fatFile->firstCluster;
  PartFileCloseAll(&c);
  disks.Clear();
  const std::string boot = testrig::ReadRange(disk, std::uint64_t{kFat16.firstSector} * 512, 512);
  const std::uint32_t reserved = zbits::GetLE16(boot.data() + 14), fatSectors = zbits::GetLE16(boot.data() + 22);
  for (std::uint32_t copy = 0; copy < 2; ++copy)
    testrig::WriteRange(disk, (std::uint64_t{kFat16.firstSector} + reserved + copy * fatSectors) * 512 + first * 2,
                        std::string("\x01\x00", 2));
  disks.AddImage(disk);
  disks.Start();
  int result = 0;
  EXPECT_EQ(ReadWhole(&c, "\\FRAG\\WHOLE.BIN", &result), "");
  EXPECT_EQ(result, partfile::kBadChain);
  PartFileCloseAll(&c);
}

// NTFS files go through the NTFS file access; other file systems and
// partitions that do not exist are refused.
TEST(PartFile, NtfsReadsAndOtherFileSystemsAreRefused) {
  const std::string image = testrig::SharedImage("fscore-ntfs-disk");
  ASSERT_FALSE(image.empty());
  CCoreDisks disks;
  disks.AddImage(image);
  disks.Start();
  PartFileContext c{};
  c.record.biosDisk = 0x80;
  c.record.firstSector = corefix::kNtfsFirst;
  c.record.sectorCount = corefix::kNtfsDisk.sectors;
  c.record.fsKind = fscore::kFsNtfs;
  int result = -1;
  EXPECT_EQ(ReadWhole(&c, "\\readme.txt", &result), "kept across every resize\n");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(PartFileClose(&c), 0);
  PartFileCloseAll(&c);
  EXPECT_EQ(c.ntfsVolume, nullptr);
  for (const std::uint8_t kind : {fscore::kFsHpfs, fscore::kFsExt2}) {
    PartFileContext other{};
    other.record.biosDisk = 0x80;
    other.record.fsKind = kind;
    EXPECT_EQ(PartFileOpen(&other, "\\README.TXT"), partfile::kBadArgument);
  }
  PartFileContext none{};
  EXPECT_EQ(PartFileMount(&none, 0, 7), partfile::kNoPartition);
}

}  // namespace
