// Whole-disk copies of an MBR and a GPT disk holding NTFS, FAT32 and ext3
// volumes with files, with the file-system core connected: a proportional
// copy onto a larger or a smaller disk gives each file system the whole of
// its scaled partition (the source is only read); a copy that keeps the
// layout fits a smaller disk whose size
// still holds every partition; one that cannot fit is refused before
// anything is written. The real tools judge the table, every volume and
// every file.
#include <gtest/gtest.h>

#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/model/DiskRecords.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/Pc.h"
#include "vavezu/fsengines/tests/model/ModelJobsImages.h"
#include "vavezu/fsengines/tests/model/ModelJobsRig.h"

using namespace modeljobs;

namespace {

struct CopyCase {
  const char* source;       // shared image
  std::uint32_t targetMiB;  // size of the blank target
  bool proportional;
};

class DiskCopyJobsTest : public CoreEngineTest, public ::testing::WithParamInterface<CopyCase> {
 protected:
  void StartOn(const CopyCase& c) {
    m_gpt = std::string(c.source).find("gpt") != std::string::npos;
    m_source = testrig::PrivateCopy(c.source, m_dir, "source.img");
    ASSERT_FALSE(m_source.empty());
    m_target = m_dir.File("target.img");
    testrig::MakeImage(m_target, std::uint64_t{c.targetMiB} * testrig::kMiB);
    StartOnImages({m_source, m_target});
  }

  std::string m_source, m_target;
  bool m_gpt = false;
};

}  // namespace

TEST_P(DiskCopyJobsTest, EveryVolumeAndFileArrives) {
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("dumpe2fs");
  const CopyCase& c = GetParam();
  StartOn(c);
  const std::string sourceSum = testrig::Sha256(m_source);
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(CopyDisk(step, 1, c.proportional ? 0x80 : 0), 0u);
  EXPECT_EQ(testrig::ReadRange(m_target, 0, 512), std::string(512, '\0'));  // the plan writes nothing
  ASSERT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::Sha256(m_source), sourceSum);

  std::string report;
  EXPECT_TRUE(m_gpt ? testrig::CheckGpt(m_target, &report) : testrig::CheckMbr(m_target, &report)) << report;
  const std::vector<PartSpan> parts = testrig::ListPartitions(m_target);
  ASSERT_EQ(parts.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(VolumeLabel(i));
    const Fs fs = kVolumes[i].fs;
    const std::string name = "copy" + std::to_string(i);
    ExpectVolumeHolds(m_target, parts[i], fs, VolumeFiles(i), m_dir, name);
    const std::uint64_t bytes = VolumeBytes(m_dir.File(name + ".vol"), fs);
    if (c.proportional) {
      // Scaled with the disk, and the file system fills it (NTFS leaves
      // its last sector to the backup boot sector, ext3 counts whole
      // blocks).
      if (c.targetMiB > kDiskMiB)
        EXPECT_GT(parts[i].sectors, kVolumes[i].sectors + kVolumes[i].sectors / 4);
      else
        EXPECT_LT(parts[i].sectors, kVolumes[i].sectors * 3 / 4);
      EXPECT_LE(bytes, parts[i].bytes());
      EXPECT_GT(bytes + 4096 + 512, parts[i].bytes());
    } else {
      EXPECT_EQ(parts[i].sectors, kVolumes[i].sectors);
      EXPECT_EQ(bytes + (fs == Fs::kNtfs ? 512 : 0) >= kVolumes[i].sectors * 512ull - 4096, true);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, DiskCopyJobsTest,
                         ::testing::Values(CopyCase{"model-jobs-mbr", 384, true}, CopyCase{"model-jobs-gpt", 384, true},
                                           CopyCase{"model-jobs-mbr", 160, true}, CopyCase{"model-jobs-gpt", 160, true},
                                           CopyCase{"model-jobs-mbr", 232, false},
                                           CopyCase{"model-jobs-gpt", 232, false}),
                         [](const ::testing::TestParamInfo<CopyCase>& i) {
                           return std::string(i.param.source).substr(11) + "_to_" + std::to_string(i.param.targetMiB) +
                                  (i.param.proportional ? "_proportional" : "_kept");
                         });

TEST_F(CoreEngineTest, ADiskCopyThatCannotFitIsRefusedBeforeAnyWrite) {
  testrig::TempDir dir;
  const std::string source = testrig::PrivateCopy("model-jobs-mbr", dir, "source.img");
  ASSERT_FALSE(source.empty());
  // 160 MiB holds the volumes only scaled; 16 MiB not even their used
  // space; 90 MiB their scaled sizes, but not the whole NTFS volume that
  // is shrunk there after its copy.
  const std::string target = dir.File("target.img"), tiny = dir.File("tiny.img"), narrow = dir.File("narrow.img");
  testrig::MakeImage(target, 160 * testrig::kMiB);
  testrig::MakeImage(tiny, 16 * testrig::kMiB);
  testrig::MakeImage(narrow, 90 * testrig::kMiB);
  StartOnImages({source, target, tiny, narrow});
  const std::string before = testrig::Sha256(target), tinyBefore = testrig::Sha256(tiny);
  const std::string narrowBefore = testrig::Sha256(narrow);
  const std::uint32_t step = OpenStep();
  struct Case {
    std::uint32_t disk;
    std::uint8_t byte2;
  };
  for (const Case c : {Case{1, 0}, Case{2, 0}, Case{2, 0x80}, Case{3, 0x80}})
    EXPECT_EQ(CopyDisk(step, c.disk, c.byte2), 65539u) << c.disk << " " << int(c.byte2);
  EXPECT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::Sha256(target), before);
  EXPECT_EQ(testrig::Sha256(tiny), tinyBefore);
  EXPECT_EQ(testrig::Sha256(narrow), narrowBefore);
}

// A source whose FAT32 volume holds a lost chain (a cluster its tables
// allocate to no file) fails its check: the copy, scaled or kept, is
// refused before anything reaches the target.
TEST_F(CoreEngineTest, ADiskCopyOfAVolumeThatFailsItsCheckWritesNothing) {
  ZREQUIRE_TOOL("fsck.fat");
  testrig::TempDir dir;
  const std::string source = testrig::PrivateCopy("model-jobs-mbr", dir, "source.img");
  ASSERT_FALSE(source.empty());
  const std::uint64_t volume = std::uint64_t{kVolumes[1].first} * 512;
  const std::string boot = testrig::ReadRange(source, volume, 512);
  const auto word = [&](std::size_t at, std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(boot[at + i])} << (8 * i);
    return v;
  };
  const std::uint32_t reserved = word(14, 2), fats = word(16, 1), fatSectors = word(36, 4), spc = word(13, 1);
  const std::uint32_t clusters = (kVolumes[1].sectors - reserved - fats * fatSectors) / spc;
  // The next to last cluster, free in the fixture, ends a chain of its own.
  for (std::uint32_t f = 0; f < fats; ++f)
    testrig::WriteRange(source, volume + (std::uint64_t{reserved} + f * fatSectors) * 512 + (clusters + 2 - 2) * 4ull,
                        std::string("\xFF\xFF\xFF\x0F", 4));
  const std::string fat = dir.File("fat.vol");
  testrig::ExtractPartition(source, {kVolumes[1].first, kVolumes[1].sectors, "c"}, fat);
  EXPECT_FALSE(testrig::CheckFs(fat, Fs::kFat32));
  const std::string larger = dir.File("larger.img"), same = dir.File("same.img");
  testrig::MakeImage(larger, 384 * testrig::kMiB);
  testrig::MakeImage(same, 256 * testrig::kMiB);
  StartOnImages({source, larger, same});
  const std::string largerSum = testrig::Sha256(larger), sameSum = testrig::Sha256(same);
  for (const std::uint32_t target : {1u, 2u}) {
    const std::uint32_t step = OpenStep();
    ASSERT_EQ(CopyDisk(step, target, target == 1 ? 0x80 : 0), 0u);
    EXPECT_EQ(Apply(step), 0x1009Fu) << target;  // lost clusters
    CloseStep(step);
  }
  EXPECT_EQ(testrig::Sha256(larger), largerSum);
  EXPECT_EQ(testrig::Sha256(same), sameSum);
}

// The disk with logical partitions and gaps: shrunk and grown in
// proportion, with the gaps left out (packed) or kept. Each file system
// that can change size fills its new partition; the swap area keeps its
// size; the source is only read.
namespace {

struct LogicalCase {
  std::uint32_t targetMiB;
  std::uint8_t byte2, byte3;  // bit 7 of byte 2 proportional, bit 1 of byte 3 packed
  EngineError result;
};

class LogicalDiskCopyTest : public CoreEngineTest, public ::testing::WithParamInterface<LogicalCase> {};

}  // namespace

TEST_P(LogicalDiskCopyTest, VolumesArriveInANewExtendedPartition) {
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("dumpe2fs");
  ZREQUIRE_TOOL("swaplabel");
  const LogicalCase& c = GetParam();
  const std::string source = testrig::PrivateCopy("model-jobs-logical", m_dir, "source.img");
  ASSERT_FALSE(source.empty());
  const std::string target = m_dir.File("target.img");
  testrig::MakeImage(target, std::uint64_t{c.targetMiB} * testrig::kMiB);
  StartOnImages({source, target});
  const std::string sourceSum = testrig::Sha256(source), targetSum = testrig::Sha256(target);
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(CopyDisk(step, 1, c.byte2, c.byte3), c.result);
  ASSERT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::Sha256(source), sourceSum);
  if (c.result != 0) {
    EXPECT_EQ(testrig::Sha256(target), targetSum);
    return;
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(target, &report)) << report;
  std::vector<PartSpan> parts;
  PartSpan ext;
  for (const PartSpan& p : testrig::ListPartitions(target)) (p.type == "5" ? ext : parts.emplace_back()) = p;
  ASSERT_EQ(parts.size(), 4u);
  ASSERT_NE(ext.sectors, 0u);
  const bool proportional = c.byte2 & 0x80, packed = c.byte3 & 0x02;
  const bool grows = proportional && c.targetMiB > kDiskMiB;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(VolumeLabel(i));
    const VolumeSpan& was = kLogicalVolumes[i];
    if (i > 0) {
      EXPECT_GT(parts[i].start, ext.start);
      EXPECT_LE(parts[i].start + parts[i].sectors, ext.start + ext.sectors);
    }
    if (packed && i > 0) {
      // No free space before it but the grid step and its boot record.
      const PartSpan& before = i == 1 ? parts[0] : parts[i - 1];
      const std::uint64_t after = (i == 1 ? ext.start : before.start + before.sectors);
      if (!proportional) EXPECT_LE(parts[i].start - after, 2u * kSectorsPerMiB + 1);
    }
    if (was.fs == Fs::kSwap) {
      const std::map<std::string, std::string> id = Blkid(target, parts[i]);
      EXPECT_EQ(id.count("TYPE") ? id.at("TYPE") : "", "swap");
      EXPECT_EQ(id.count("LABEL") ? id.at("LABEL") : "", "jobs_swap");
      if (grows) EXPECT_GE(parts[i].sectors, was.sectors);
      else EXPECT_EQ(parts[i].sectors, was.sectors);
      continue;
    }
    const std::string name = "copy" + std::to_string(i);
    ExpectVolumeHolds(target, parts[i], was.fs, VolumeFiles(i), m_dir, name);
    const std::uint64_t bytes = VolumeBytes(m_dir.File(name + ".vol"), was.fs);
    if (!proportional) {
      EXPECT_EQ(parts[i].sectors, was.sectors);
      continue;
    }
    if (grows) EXPECT_GT(parts[i].sectors, was.sectors);
    else EXPECT_LT(parts[i].sectors, was.sectors);
    EXPECT_LE(bytes, parts[i].bytes());
    EXPECT_GT(bytes + 4096 + 512, parts[i].bytes());
  }
  // A packed proportional layout reaches the target's last whole cylinder.
  if (proportional && packed) EXPECT_GT(ext.start + ext.sectors, std::uint64_t{c.targetMiB - 8} * kSectorsPerMiB);
}

INSTANTIATE_TEST_SUITE_P(Logicals, LogicalDiskCopyTest,
                         ::testing::Values(LogicalCase{160, 0x80, 0, 0}, LogicalCase{160, 0x80, 0x02, 0},
                                           LogicalCase{384, 0x80, 0x02, 0}, LogicalCase{192, 0, 0x02, 0},
                                           LogicalCase{192, 0, 0, 65539}),
                         [](const ::testing::TestParamInfo<LogicalCase>& i) {
                           return "to_" + std::to_string(i.param.targetMiB) +
                                  (i.param.byte2 & 0x80 ? "_proportional" : "_kept") +
                                  (i.param.byte3 & 0x02 ? "_packed" : "");
                         });

// Byte 3 bit 7 copies each partition sector by sector: what free clusters
// hold arrives too, where the ordinary copy leaves them out. Byte 5 bit 0
// gives the target a signature of its own.
TEST_F(CoreEngineTest, ARawDiskCopyCarriesFreeSpaceAndANewSignatureWhenAsked) {
  const std::string source = testrig::PrivateCopy("model-jobs-mbr", m_dir, "source.img");
  ASSERT_FALSE(source.empty());
  // The FAT volume's last 512 KiB are free clusters: a pattern no file holds.
  const std::uint64_t tail = (std::uint64_t{kVolumes[1].first} + kVolumes[1].sectors) * 512 - 512 * 1024;
  const std::string pattern(512 * 1024, '\xA5');
  testrig::WriteRange(source, tail, pattern);
  std::string report;
  const std::string raw = m_dir.File("raw.img"), plain = m_dir.File("plain.img");
  testrig::MakeImage(raw, 232 * testrig::kMiB);
  testrig::MakeImage(plain, 232 * testrig::kMiB);
  StartOnImages({source, raw, plain});
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(CopyDisk(step, 1, 0, 0x80, 0x01), 0u);
  ASSERT_EQ(CopyDisk(step, 2, 0), 0u);
  ASSERT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::ReadRange(raw, tail, pattern.size()), pattern);
  EXPECT_EQ(testrig::ReadRange(plain, tail, pattern.size()), std::string(pattern.size(), '\0'));
  for (const std::string& t : {raw, plain}) {
    EXPECT_TRUE(testrig::CheckMbr(t, &report)) << report;
    const std::vector<PartSpan> parts = testrig::ListPartitions(t);
    ASSERT_EQ(parts.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(parts[i].start, kVolumes[i].first);
      ExpectSoundVolume(t, parts[i], kVolumes[i].fs, m_dir, "v" + std::to_string(i));
    }
  }
  // Asked for, a new signature; else the blank target's own, which it gets
  // now: never none, never the source's.
  const std::string sourceId = testrig::ReadRange(source, 440, 4), rawId = testrig::ReadRange(raw, 440, 4);
  const std::string plainId = testrig::ReadRange(plain, 440, 4);
  EXPECT_NE(sourceId, std::string(4, '\0'));
  EXPECT_NE(rawId, std::string(4, '\0'));
  EXPECT_NE(rawId, sourceId);
  EXPECT_NE(plainId, std::string(4, '\0'));
  EXPECT_NE(plainId, sourceId);
}

// A copied volume that boots: its DOS boot-sector file takes the copy's
// parameter block (its new place), and a Windows on it finds its last boot
// marked clean in bootstat.dat; the source keeps both as they were.
TEST_F(CoreEngineTest, ACopiedVolumeFindsItsBootFilesFollowingIt) {
  ZREQUIRE_TOOL("ntfscat");
  ZREQUIRE_TOOL("mtype");
  const std::string source = testrig::PrivateCopy("model-jobs-mbr", m_dir, "source.img");
  ASSERT_FALSE(source.empty());
  const std::vector<PartSpan> from = testrig::ListPartitions(source);
  ASSERT_EQ(from.size(), 3u);
  std::string saved(512, '\0');
  saved[510] = '\x55';
  saved[511] = '\xAA';
  const std::string status(64, '\0');
  for (int i = 0; i < 2; ++i) {
    const std::string volume = m_dir.File("put" + std::to_string(i));
    testrig::ExtractPartition(source, from[i], volume);
    ASSERT_TRUE(i == 0 ? testrig::NtfsPut(volume, {{"Windows/bootstat.dat", status}})
                       : testrig::FatPut(volume, {{"BOOTSECT.DOS", saved}, {"WINDOWS/BOOTSTAT.DAT", status}}));
    testrig::CopyRange(volume, 0, source, from[i].offset(), from[i].bytes());
  }
  const std::string target = m_dir.File("target.img");
  testrig::MakeImage(target, 256 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(target, "label: dos\n"));
  StartOnImages({source, target});
  const std::string sourceSum = testrig::Sha256(source);
  const std::uint32_t step = OpenStep();
  // The FAT volume first, so that it lands at another start than its own.
  for (const std::uint32_t number : {2u, 1u})
    ASSERT_EQ(CopyPartition(step, ResolvePartition(Partition(step, number)), 1), 0u) << number;
  ASSERT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::Sha256(source), sourceSum);
  const std::vector<PartSpan> to = testrig::ListPartitions(target);
  ASSERT_EQ(to.size(), 2u);
  const PartSpan& fat = to[0];
  const PartSpan& ntfs = to[1];
  EXPECT_NE(fat.start, from[1].start);
  ExpectSoundVolume(target, fat, Fs::kFat32, m_dir, "fat");
  ExpectSoundVolume(target, ntfs, Fs::kNtfs, m_dir, "ntfs");
  std::string marked = status;
  marked[10] = marked[11] = '\x01';
  const testrig::RunResult fatStatus = testrig::RunTool({"mtype", "-i", m_dir.File("fat.vol"), "::WINDOWS/BOOTSTAT.DAT"});
  EXPECT_EQ(fatStatus.out, marked) << fatStatus.err;
  const testrig::RunResult ntfsStatus = testrig::RunTool({"ntfscat", m_dir.File("ntfs.vol"), "Windows/bootstat.dat"});
  EXPECT_EQ(ntfsStatus.out, marked) << ntfsStatus.err;
  const testrig::RunResult dos = testrig::RunTool({"mtype", "-i", m_dir.File("fat.vol"), "::BOOTSECT.DOS"});
  ASSERT_EQ(dos.out.size(), 512u) << dos.err;
  const std::string boot = testrig::ReadRange(target, fat.offset(), 512);
  EXPECT_EQ(dos.out.substr(11, 51), boot.substr(11, 51));
  EXPECT_EQ(zbits::GetLE32(reinterpret_cast<const std::uint8_t*>(dos.out.data()) + 0x1C), fat.start);
}

// A partition copy of a size of its own: larger, the volume is copied and
// grown; below its file system's, FAT and ext3 go through the core's copy
// with resize and NTFS is copied whole into the free space and shrunk
// there. The source is only read. Kinds the core cannot copy smaller,
// sizes below the data and an NTFS volume whose whole length the free
// space cannot hold are refused while planned.
TEST_F(CoreEngineTest, APartitionCopyOfASizeOfItsOwnGivesItsFileSystemThatSize) {
  ZREQUIRE_TOOL("ntfsinfo");
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("dumpe2fs");
  const std::string source = testrig::PrivateCopy("model-jobs-logical", m_dir, "source.img");
  ASSERT_FALSE(source.empty());
  const std::string target = m_dir.File("target.img"), narrow = m_dir.File("narrow.img");
  testrig::MakeImage(target, 320 * testrig::kMiB);
  testrig::MakeImage(narrow, 48 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(target, "label: dos\n"));
  ASSERT_TRUE(testrig::Sfdisk(narrow, "label: dos\n"));
  StartOnImages({source, target, narrow});
  const std::string sums[3] = {testrig::Sha256(source), testrig::Sha256(target), testrig::Sha256(narrow)};
  const std::uint32_t step = OpenStep();
  CPc* pc = ResolveStep(step)->GetPc();
  struct Case {
    int volume;
    std::uint32_t disk, toMiB;
    EngineError result;
  };
  const Case cases[] = {
      {0, 1, 40, 0}, {1, 1, 24, 0}, {2, 1, 80, 0}, {0, 1, 120, 0},
      {3, 1, 8, 65683u},   // swap: the core copies it at its size only
      {1, 1, 2, 65556u},   // below the data it holds
      {0, 2, 40, 65539u},  // the whole NTFS volume does not fit before its shrink
  };
  for (const Case& c : cases)
    EXPECT_EQ(CopyPartition(step, pc->FindDiskByIndex(0)->GetPartitionAtSector(kLogicalVolumes[c.volume].first),
                                 c.disk, c.toMiB * kSectorsPerMiB),
              c.result)
        << VolumeLabel(c.volume) << " to " << c.toMiB << " MiB";
  ASSERT_EQ(Apply(step), 0u);
  EXPECT_EQ(testrig::Sha256(source), sums[0]);
  EXPECT_EQ(testrig::Sha256(narrow), sums[2]);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(target, &report)) << report;
  const std::vector<PartSpan> parts = testrig::ListPartitions(target);
  ASSERT_EQ(parts.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    const Fs fs = kLogicalVolumes[c.volume].fs;
    SCOPED_TRACE(VolumeLabel(c.volume));
    EXPECT_EQ(parts[i].sectors, c.toMiB * kSectorsPerMiB);
    ExpectFilledCopy(target, parts[i], fs, VolumeFiles(c.volume), m_dir, "copy" + std::to_string(i));
  }
}

// A proportional copy that would take a FAT16 volume to the FAT16 limit
// stops it below the limit, where it stays FAT16; with the settings'
// automatic FAT32 conversion it grows on as FAT32.
TEST_F(CoreEngineTest, AScaledFat16VolumeStopsBelowTheFat16LimitUnlessItMayConvert) {
  ZREQUIRE_TOOL("blkid");
  ZREQUIRE_TOOL("fsck.fat");
  const LowFat16Limit limit;
  for (const bool convert : {false, true}) {
    SCOPED_TRACE(convert ? "may convert" : "stays FAT16");
    testrig::TempDir dir;
    const std::string source = Fat16Source(dir, "source.img");
    ASSERT_FALSE(source.empty());
    const PartSpan small = testrig::ListPartitions(source)[1];
    const std::string target = dir.File("target.img");
    testrig::MakeImage(target, 384 * testrig::kMiB);
    StartOnImages({source, target});
    LayoutSettings settings{};
    ASSERT_EQ(LoadLayout(&settings), 0u);
    settings.autoConvertToFat32 = convert ? 1 : 0;
    ASSERT_EQ(SaveLayout(&settings), 0u);
    const std::uint32_t step = OpenStep();
    ASSERT_EQ(CopyDisk(step, 1, 0x80), 0u);
    ASSERT_EQ(Apply(step), 0u);
    const std::vector<PartSpan> parts = testrig::ListPartitions(target);
    ASSERT_EQ(parts.size(), 3u);
    const Fs fs = convert ? Fs::kFat32 : Fs::kFat16;
    EXPECT_EQ(Blkid(target, parts[1])["VERSION"], convert ? "FAT32" : "FAT16");
    if (convert) EXPECT_GE(parts[1].sectors, 48u * kSectorsPerMiB);
    else EXPECT_LT(parts[1].sectors, 48u * kSectorsPerMiB);
    EXPECT_GT(parts[1].sectors, small.sectors);
    ExpectFilledCopy(target, parts[1], fs, VolumeFiles(1), dir, "fat");
    EXPECT_GT(parts[2].sectors, kVolumes[2].sectors);  // the others scale as before
    TearDown();
    SetUp();
  }
}

// A partition copy of a size of its own that takes a FAT16 volume to the
// FAT16 limit asks first (question 7; a no refuses it), unless the
// settings convert it to FAT32 without asking.
TEST_F(CoreEngineTest, AFat16CopyToTheFat16LimitAsksFirst) {
  ZREQUIRE_TOOL("blkid");
  const LowFat16Limit limit;
  const std::string source = Fat16Source(m_dir, "source.img");
  ASSERT_FALSE(source.empty());
  const std::string target = m_dir.File("target.img");
  testrig::MakeImage(target, 256 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(target, "label: dos\n"));
  StartOnImages({source, target});
  static std::uint32_t s_question;
  const ScopedCritAns no(+[](std::uint32_t question, std::uint32_t) -> std::uint32_t {
    s_question = question;
    return 0;
  });
  const std::uint32_t step = OpenStep();
  CPartitionBase* fat16 = ResolvePartition(Partition(step, 2));
  s_question = 0;
  EXPECT_EQ(CopyPartition(step, fat16, 1, 64 * kSectorsPerMiB), 65681u);
  EXPECT_EQ(s_question, 7u);
  LayoutSettings settings{};
  ASSERT_EQ(LoadLayout(&settings), 0u);
  settings.autoConvertToFat32 = 1;
  ASSERT_EQ(SaveLayout(&settings), 0u);
  s_question = 0;
  EXPECT_EQ(CopyPartition(step, fat16, 1, 64 * kSectorsPerMiB), 0u);
  EXPECT_EQ(s_question, 0u);
  ASSERT_EQ(Apply(step), 0u);
  const std::vector<PartSpan> parts = testrig::ListPartitions(target);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(Blkid(target, parts[0])["VERSION"], "FAT32");
  ExpectFilledCopy(target, parts[0], Fs::kFat32, VolumeFiles(1), m_dir, "fat");
}

// An extended partition copied with a size of its own: its logicals scale
// with it, FAT and ext3 grown or copied smaller so that each fills its
// partition, the swap area kept at its size when smaller; the source is
// only read.
TEST_F(CoreEngineTest, AnExtendedPartitionCopiedWithASizeOfItsOwnScalesItsLogicals) {
  ZREQUIRE_TOOL("fsck.fat");
  ZREQUIRE_TOOL("dumpe2fs");
  for (const std::uint32_t toMiB : {112u, 240u}) {
    SCOPED_TRACE(toMiB);
    testrig::TempDir dir;
    const std::string source = testrig::PrivateCopy("model-jobs-logical", dir, "source.img");
    ASSERT_FALSE(source.empty());
    const std::string target = dir.File("target.img");
    testrig::MakeImage(target, 320 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(target, "label: dos\n"));
    StartOnImages({source, target});
    const std::string sourceSum = testrig::Sha256(source);
    const std::uint32_t step = OpenStep();
    CPartitionBase* ext = ResolveStep(step)->GetPc()->FindDiskByIndex(0)->GetExtendedPartition();
    ASSERT_EQ(CopyPartition(step, ext, 1, toMiB * kSectorsPerMiB), 0u);
    ASSERT_EQ(Apply(step), 0u);
    EXPECT_EQ(testrig::Sha256(source), sourceSum);
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(target, &report)) << report;
    std::vector<PartSpan> parts;
    PartSpan copied;
    for (const PartSpan& p : testrig::ListPartitions(target)) (p.type == "5" ? copied : parts.emplace_back()) = p;
    // The extended partition ends on the cylinder the size reaches.
    constexpr std::uint64_t kCylinder = 255 * 63;
    EXPECT_LT(std::max<std::uint64_t>(copied.sectors, toMiB * kSectorsPerMiB) -
                  std::min<std::uint64_t>(copied.sectors, toMiB * kSectorsPerMiB),
              kCylinder);
    ASSERT_EQ(parts.size(), 3u);
    const bool grows = toMiB * kSectorsPerMiB > kDiskMiB * kSectorsPerMiB - kLogicalExtendedFirst;
    for (int i = 1; i < 4; ++i) {
      const VolumeSpan& was = kLogicalVolumes[i];
      const PartSpan& p = parts[static_cast<std::size_t>(i - 1)];
      SCOPED_TRACE(VolumeLabel(i));
      if (was.fs == Fs::kSwap) {
        EXPECT_EQ(Blkid(target, p)["LABEL"], "jobs_swap");
        if (grows) EXPECT_GT(p.sectors, was.sectors);
        else EXPECT_EQ(p.sectors, was.sectors);
        continue;
      }
      if (grows) EXPECT_GT(p.sectors, was.sectors);
      else EXPECT_LT(p.sectors, was.sectors);
      ExpectFilledCopy(target, p, was.fs, VolumeFiles(i), dir, "copy" + std::to_string(i));
    }
    TearDown();
    SetUp();
  }
}
