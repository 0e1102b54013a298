// Resizes of populated FAT volumes through the core's job entry point, with
// the partition object's restart wrapping: grow, shrink, other cluster
// sizes and conversions between FAT16 and FAT32. Afterwards fsck.fat -n
// finds nothing, one mcopy -s gives back every file byte for byte, and the
// partition table passes sfdisk --verify.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fat/tests/FatEngineFixtures.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"
#include "vavezu/fsengines/tests/FatResizeRig.h"

namespace {

using fateng::kFirst;
using fateng::kVolumes;

struct ResizeCase {
  const char* name;
  std::size_t volume;        // row of kVolumes
  std::uint32_t sectors;     // new size
  std::uint8_t spc;          // new sectors per cluster
  bool fat32;                // the type the new size calls for
};

const ResizeCase kResizeCases[] = {
    {"fat16_grow", 0, 98304, 4, false},
    {"fat16_shrink", 0, 45056, 4, false},
    {"fat16_halve_clusters", 0, 65536, 2, false},
    {"fat16_double_clusters", 0, 65536, 8, false},
    {"fat16_to_fat32", 0, 98304, 1, true},
    {"fat32_grow", 1, 131072, 1, true},
    {"fat32_shrink", 1, 73728, 1, true},
    {"fat32_to_fat16", 1, 81920, 2, false},
};

class FatResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(FatResize, KeepsEveryFileAndPassesTheCheckers) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("sfdisk");
  const ResizeCase& c = GetParam();
  const fateng::VolumeCase& v = kVolumes[c.volume];
  testrig::TempDir dir;
  const std::string copy = testrig::PrivateCopy("fateng-volumes", dir, "copy");
  ASSERT_FALSE(copy.empty());
  const std::string image = copy + "/" + v.name + ".img";
  // A larger partition first; a smaller one after the volume shrank.
  if (c.sectors > v.sectors) {
    ASSERT_TRUE(fatresize::SetPartitionSize(image, v, c.sectors));
  }
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    PartitionRecord r = fatresize::Record(v, c.sectors, c.spc, c.fat32);
    PartitionRecord check = r;
    ASSERT_EQ(CheckFsParams(&check), 0u) << "the dry run";
    ASSERT_EQ(fatresize::ResizeAsPartitionObject(&r), 0u);
  }
  if (c.sectors < v.sectors) {
    ASSERT_TRUE(fatresize::SetPartitionSize(image, v, c.sectors));
  }
  fatresize::ExpectSound(image, v, c.sectors, c.spc, c.fat32, dir, fateng::TreeFiles(v));
}

INSTANTIATE_TEST_SUITE_P(Cases, FatResize, ::testing::ValuesIn(kResizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A resize whose data cannot fit the new size is refused before anything is
// written.
TEST(FatResizeRefusal, DataThatDoesNotFitLeavesTheVolumeAsItWas) {
  const fateng::VolumeCase& v = kVolumes[0];
  testrig::TempDir dir;
  const std::string copy = testrig::PrivateCopy("fateng-volumes", dir, "copy");
  ASSERT_FALSE(copy.empty());
  const std::string image = copy + "/" + v.name + ".img";
  const std::string before = testrig::Sha256(image);
  CCoreDisks disks;
  disks.AddImage(image);
  disks.Start();
  PartitionRecord r = fatresize::Record(v, 6144, 4, false);
  PartitionRecord check = r;
  EXPECT_EQ(CheckFsParams(&check), fscore::kCodeDataTooLarge);
  EXPECT_EQ(fatresize::ResizeAsPartitionObject(&r), CoreCodeToError(fscore::kCodeDataTooLarge));
  disks.Clear();
  EXPECT_EQ(testrig::Sha256(image), before);
}

// The OS/2 extended-attribute file as its system writes it: a header of two
// sectors ("ED", the bases of two blocks, then the blocks' offsets), and a
// record per handle at the cluster its block's base plus its offset names,
// each starting "EA", its handle, the owner's name and the attribute list's
// length. Handles that are multiples of nine have none; block 0's records
// lie in falling handle order, then a free cluster, then block 1's.
struct EaFile {
  std::string bytes;
  std::map<std::uint32_t, std::string> records;  // handle -> its sectors
};
constexpr std::uint32_t kEaHandles = 161;

std::uint32_t EaRecordSectors(std::uint32_t h) { return 1 + h * 5 % 7; }

EaFile BuildEaFile(std::uint32_t clusterBytes) {
  EaFile f;
  std::vector<std::uint32_t> order;
  for (std::uint32_t h = 127; h >= 1; --h) order.push_back(h);
  order.push_back(0);  // the free cluster
  for (std::uint32_t h = 128; h < kEaHandles; ++h) order.push_back(h);
  std::map<std::uint32_t, std::uint32_t> at;  // handle -> cluster
  std::uint32_t next = 1, gap = 0;
  std::string body;
  for (std::uint32_t h : order) {
    if (h == 0) {
      gap = next++;
      body += std::string(clusterBytes, '\0');
      continue;
    }
    if (h % 9 == 0) continue;
    const std::uint32_t sectors = EaRecordSectors(h);
    std::string rec = fateng::Noise(std::size_t{sectors} * 512, 3000 + h);
    rec.replace(0, 4, std::string("EA") + char(h & 0xFF) + char(h >> 8));
    rec.replace(4, 4, std::string(4, '\0'));
    std::string owner = "FILE" + std::to_string(h);
    owner.resize(14, '\0');
    rec.replace(8, 14, owner);
    const std::uint32_t list = sectors * 512 - 24 - h % 5;
    for (int k = 0; k < 4; ++k) rec[24 + k] = static_cast<char>(list >> (8 * k));
    f.records[h] = rec;
    at[h] = next;
    const std::uint32_t clusters = (sectors * 512 + clusterBytes - 1) / clusterBytes;
    rec.resize(std::size_t{clusters} * clusterBytes, '\0');
    body += rec;
    next += clusters;
  }
  const std::uint32_t n = next;
  std::string header(clusterBytes, '\0');
  header[0] = 'E';
  header[1] = 'D';
  const std::uint32_t bases[2] = {1, gap};
  for (std::uint32_t b = 0; b < 240; ++b) {
    const std::uint32_t v = b < 2 ? bases[b] : n;
    header[32 + 2 * b] = static_cast<char>(v & 0xFF);
    header[33 + 2 * b] = static_cast<char>(v >> 8);
  }
  for (std::uint32_t h = 0; h < 256; ++h) {
    const auto it = at.find(h);
    const std::uint32_t v = it == at.end() ? 0xFFFF : it->second - bases[h / 128];
    header[512 + 2 * h] = static_cast<char>(v & 0xFF);
    header[513 + 2 * h] = static_cast<char>(v >> 8);
  }
  f.bytes = header + body;
  return f;
}

// Puts the file into the root of the volume at kFirst of image under its
// own name (mcopy writes "EADATA.SF", the entry then gets the real name).
void PutEaFile(const std::string& image, const fateng::VolumeCase& v, const testrig::TempDir& dir,
               const std::string& bytes) {
  const std::string volume = corefix::VolumeFile(image, kFirst, v.sectors, dir.File("volume"));
  ASSERT_TRUE(testrig::FatPut(volume, {{"EADATA.SF", bytes}}));
  const std::string boot = testrig::ReadRange(volume, 0, 512);
  const std::uint64_t root =
      (zbits::GetLE16(boot.data() + 14) + std::uint64_t{2} * zbits::GetLE16(boot.data() + 22)) * 512;
  const std::string region = testrig::ReadRange(volume, root, std::uint64_t{zbits::GetLE16(boot.data() + 17)} * 32);
  std::size_t at = 0;
  while (at < region.size() && region.compare(at, 11, "EADATA  SF ") != 0) at += 32;
  ASSERT_LT(at, region.size());
  testrig::WriteRange(volume, root + at, "EA DATA  SF");
  testrig::CopyRange(volume, 0, image, std::uint64_t{kFirst} * 512, std::uint64_t{v.sectors} * 512);
}

// Another cluster size moves every attribute record to another cluster
// offset: afterwards the file is whole new clusters long, its header still
// names every handle it named and no other, and each names its own record,
// byte for byte. The volume passes fsck.fat -n with every other file.
struct EaCase {
  const char* name;
  std::uint8_t spc;
  bool copy;  // onto another disk
};
const EaCase kEaCases[] = {
    {"double_clusters", 8, false},
    {"halve_clusters", 2, false},
    {"double_clusters_onto_another_disk", 8, true},
};

class FatResizeEaFile : public ::testing::TestWithParam<EaCase> {};

TEST_P(FatResizeEaFile, TheAttributeTablesFollowTheNewClusters) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("sfdisk");
  const EaCase& c = GetParam();
  const fateng::VolumeCase& v = fateng::kShrinkVolume;
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
  ASSERT_FALSE(image.empty());
  const EaFile ea = BuildEaFile(fateng::ClusterBytes(v));
  PutEaFile(image, v, dir, ea.bytes);
  std::string target = image;
  if (c.copy) {
    target = dir.File("target.img");
    testrig::MakeImage(target, std::uint64_t{v.diskMib} << 20);
    ASSERT_TRUE(testrig::Sfdisk(target, "label: dos\nstart=" + std::to_string(kFirst) +
                                            ", size=" + std::to_string(v.sectors) + ", type=6\n"));
  }
  {
    CCoreDisks disks;
    disks.AddImage(image);
    if (c.copy) disks.AddImage(target);
    disks.Start();
    PartitionRecord r = fatresize::Record(v, v.sectors, c.spc, false);
    PartitionRecord check = r;
    ASSERT_EQ(CheckFsParams(&check), 0u) << "the dry run";
    PartitionRecord t{};
    t.biosDisk = 0x81;
    t.firstSector = kFirst;
    t.sectorCount = v.sectors;
    ASSERT_EQ(fatresize::ResizeAsPartitionObject(&r, c.copy ? &t : nullptr), 0u);
  }
  std::string report;
  const std::string volume = corefix::VolumeFile(target, kFirst, v.sectors, dir.File("volume"));
  EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kFat16, &report)) << report;
  const std::string tree = dir.File("tree");
  std::filesystem::create_directories(tree);
  const testrig::RunResult run = testrig::RunTool({"mcopy", "-s", "-n", "-i", volume, "::/*", tree}, "",
                                                  {{"MTOOLS_SKIP_CHECK", "1"}});
  ASSERT_TRUE(run.ok()) << run.err;
  // mtools ends the name at its first space.
  const std::string file = testrig::ReadFile(tree + "/EA");
  std::filesystem::remove(tree + "/EA");
  EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(fateng::ShrinkFiles(), v.fs),
                                        testrig::TreeManifest(tree)),
            "");
  const std::uint32_t cluster = c.spc * 512u;
  ASSERT_GT(file.size(), 1024u);
  EXPECT_EQ(file.size() % cluster, 0u);
  ASSERT_EQ(file.compare(0, 2, "ED"), 0);
  const auto word = [&](std::size_t at) { return zbits::GetLE16(file.data() + at); };
  const std::uint32_t size = static_cast<std::uint32_t>(file.size() / cluster);
  EXPECT_LT(word(32), size);
  EXPECT_LT(word(34), size);
  for (std::uint32_t b = 2; b < 240; ++b) EXPECT_GE(word(32 + 2 * b), size) << "block " << b;
  for (std::uint32_t h = 0; h < 256; ++h) {
    SCOPED_TRACE("handle " + std::to_string(h));
    const std::uint16_t entry = word(512 + 2 * h);
    const auto it = ea.records.find(h);
    if (it == ea.records.end()) {
      EXPECT_EQ(entry, 0xFFFF);
      continue;
    }
    ASSERT_NE(entry, 0xFFFF);
    const std::size_t at = static_cast<std::size_t>(word(32 + 2 * (h / 128)) + entry) * cluster;
    ASSERT_LE(at + it->second.size(), file.size());
    EXPECT_TRUE(file.compare(at, it->second.size(), it->second) == 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FatResizeEaFile, ::testing::ValuesIn(kEaCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An attribute file whose table names a cluster where no record of that
// handle begins does not hold together: the resize is refused as a
// structure error before anything is written.
TEST(FatResizeRefusal, AnAttributeFileThatDoesNotHoldTogetherIsAStructureError) {
  ZREQUIRE_TOOL("mcopy");
  const fateng::VolumeCase& v = fateng::kShrinkVolume;
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fateng-shrink", dir, "disk.img");
  ASSERT_FALSE(image.empty());
  std::string bytes = BuildEaFile(fateng::ClusterBytes(v)).bytes;
  bytes[512 + 2 * 5] = static_cast<char>(bytes[512 + 2 * 5] + 1);  // handle 5 points one cluster on
  PutEaFile(image, v, dir, bytes);
  const std::string sum = testrig::Sha256(image);
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    PartitionRecord r = fatresize::Record(v, v.sectors, 8, false);
    PartitionRecord check = r;
    EXPECT_EQ(CheckFsParams(&check), fscore::kCodeCrossLinked);
    EXPECT_EQ(fatresize::ResizeAsPartitionObject(&r), CoreCodeToError(fscore::kCodeCrossLinked));
  }
  EXPECT_EQ(testrig::Sha256(image), sum);
}

// Byte offsets, in a volume file, of its root folder's entries: the fixed
// region of FAT12/16, the cluster chain of FAT32.
std::vector<std::uint64_t> RootEntryOffsets(const std::string& volume) {
  const std::string boot = testrig::ReadRange(volume, 0, 512);
  const auto* b = reinterpret_cast<const std::uint8_t*>(boot.data());
  const std::uint32_t spc = b[13], reserved = zbits::GetLE16(b + 14), rootEntries = zbits::GetLE16(b + 17);
  const std::uint32_t fat = zbits::GetLE16(b + 22) ? zbits::GetLE16(b + 22) : zbits::GetLE32(b + 36);
  const std::uint64_t root = (reserved + std::uint64_t{b[16]} * fat) * 512;
  std::vector<std::uint64_t> at;
  if (rootEntries != 0) {
    for (std::uint32_t i = 0; i < rootEntries; ++i) at.push_back(root + 32u * i);
    return at;
  }
  for (std::uint32_t c = zbits::GetLE32(b + 44); c >= 2 && c < 0x0FFFFFF8 && at.size() < 65536;) {
    for (std::uint32_t i = 0; i < spc * 16; ++i) at.push_back(root + (c - 2ull) * spc * 512 + 32u * i);
    c = zbits::GetLE32(testrig::ReadRange(volume, reserved * 512ull + 4ull * c, 4).data()) & 0x0FFFFFFF;
  }
  return at;
}

// Where FAT32 is the old or the new type no entry can name an OS/2
// attribute handle (bytes 20-21 hold the first cluster's high half on
// FAT32): the attribute file goes over byte for byte as any other file, and
// every entry's bytes 20-21 end up as the new type reads them: the high
// half on FAT32, 0 on FAT16. On the FAT16 side each file and folder of the
// root carries a handle, an empty file too.
struct EaTypeCase {
  const char* name;
  std::size_t volume;  // row of kVolumes
  std::uint32_t sectors;
  std::uint8_t spc;
  bool fat32;
};
const EaTypeCase kEaTypeCases[] = {
    {"fat16_to_fat32", 0, 98304, 1, true},
    {"fat32_to_fat16", 1, 81920, 2, false},
};

class FatResizeEaFileTypeChange : public ::testing::TestWithParam<EaTypeCase> {};

TEST_P(FatResizeEaFileTypeChange, TheAttributeFileIsCarriedAndNoHandleIsReadAsACluster) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("sfdisk");
  const EaTypeCase& c = GetParam();
  const fateng::VolumeCase& v = kVolumes[c.volume];
  testrig::TempDir dir;
  const std::string copy = testrig::PrivateCopy("fateng-volumes", dir, "copy");
  ASSERT_FALSE(copy.empty());
  const std::string image = copy + "/" + v.name + ".img";
  // On FAT32 the file is what a FAT16 volume of 2 KiB clusters left there.
  const std::string ea = BuildEaFile(v.fs == testrig::Fs::kFat16 ? fateng::ClusterBytes(v) : 2048).bytes;
  {
    const std::string volume = corefix::VolumeFile(image, kFirst, v.sectors, dir.File("before"));
    ASSERT_TRUE(testrig::FatPut(volume, {{"EADATA.SF", ea}, {"EMPTY.TXT", ""}}));
    std::uint16_t handle = 1;
    for (const std::uint64_t at : RootEntryOffsets(volume)) {
      std::string e = testrig::ReadRange(volume, at, 32);
      if (e[0] == 0) break;
      if (static_cast<std::uint8_t>(e[0]) == 0xE5 || e[11] == 0x0F || (e[11] & 0x08)) continue;
      if (e.compare(0, 11, "EADATA  SF ") == 0) {
        testrig::WriteRange(volume, at, "EA DATA  SF");
      } else if (v.fs == testrig::Fs::kFat16) {
        if (handle % 9 == 0) ++handle;  // multiples of nine have no record
        testrig::WriteRange(volume, at + 20, std::string{char(handle & 0xFF), char(handle >> 8)});
        ++handle;
      }
    }
    std::string report;
    ASSERT_TRUE(testrig::CheckFs(volume, v.fs, &report)) << report;
    testrig::CopyRange(volume, 0, image, std::uint64_t{kFirst} * 512, std::uint64_t{v.sectors} * 512);
  }
  if (c.sectors > v.sectors) {
    ASSERT_TRUE(fatresize::SetPartitionSize(image, v, c.sectors));
  }
  {
    CCoreDisks disks;
    disks.AddImage(image);
    disks.Start();
    PartitionRecord r = fatresize::Record(v, c.sectors, c.spc, c.fat32);
    PartitionRecord check = r;
    ASSERT_EQ(CheckFsParams(&check), 0u) << "the dry run";
    ASSERT_EQ(fatresize::ResizeAsPartitionObject(&r), 0u);
  }
  std::map<std::string, std::string> files = fateng::TreeFiles(v);
  files["EMPTY.TXT"] = "";
  files["EA"] = ea;  // mtools ends the name at its first space
  fatresize::ExpectSound(image, v, c.sectors, c.spc, c.fat32, dir, files);
  const std::string volume = corefix::VolumeFile(image, kFirst, c.sectors, dir.File("after"));
  for (const std::uint64_t at : RootEntryOffsets(volume)) {
    const std::string e = testrig::ReadRange(volume, at, 32);
    if (e[0] == 0) break;
    if (static_cast<std::uint8_t>(e[0]) == 0xE5 || e[11] == 0x0F || (e[11] & 0x08)) continue;
    // The other entries' clusters are fsck.fat's and mcopy's to judge.
    if (!c.fat32 || e.compare(0, 11, "EMPTY   TXT") == 0)
      EXPECT_EQ(zbits::GetLE16(e.data() + 20), 0u) << e.substr(0, 11);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FatResizeEaFileTypeChange, ::testing::ValuesIn(kEaTypeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A grow with the surface test: the cluster of a bad sector in the added
// area is marked bad in the new table and holds nothing; the volume is
// sound with every file.
TEST(FatResizeSurfaceTest, ABadSectorOfTheAddedAreaBecomesABadCluster) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("mcopy");
  ZREQUIRE_TOOL("sfdisk");
  const fateng::VolumeCase& v = kVolumes[0];
  constexpr std::uint32_t kGrown = 98304, kBad = 80000;  // volume-relative, behind the old end
  testrig::TempDir dir;
  const std::string copy = testrig::PrivateCopy("fateng-volumes", dir, "copy");
  ASSERT_FALSE(copy.empty());
  const std::string image = copy + "/" + v.name + ".img";
  ASSERT_TRUE(fatresize::SetPartitionSize(image, v, kGrown));
  {
    CCoreDisks disks;
    const auto faulty = disks.AddImage(image, true);
    faulty->AddBadSector(kFirst + kBad);
    disks.Start();
    PartitionRecord r = fatresize::Record(v, kGrown, 4, false);
    r.flagsA |= 0x20;
    ASSERT_EQ(fatresize::ResizeAsPartitionObject(&r), 0u);
  }
  const std::string boot = testrig::ReadRange(image, std::uint64_t{kFirst} * 512, 512);
  const std::uint32_t reserved = zbits::GetLE16(boot.data() + 14), fatSectors = zbits::GetLE16(boot.data() + 22);
  const std::uint32_t data = reserved + 2 * fatSectors + zbits::GetLE16(boot.data() + 17) / 16;
  const std::uint32_t cluster = (kBad - data) / 4 + 2;
  const std::string entry = testrig::ReadRange(image, (std::uint64_t{kFirst} + reserved) * 512 + cluster * 2, 2);
  EXPECT_EQ(zbits::GetLE16(entry.data()), 0xFFF7) << "cluster " << cluster;
  fatresize::ExpectSound(image, v, kGrown, 4, false, dir, fateng::TreeFiles(v));
}

}  // namespace
