// Parameters of the core's jobs: defaults by size, the cluster-size check,
// the partition type id, the FAT layout at the type bounds, and the entry
// points' record handling.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "bio/TestDisks.h"
#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsParams.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"

namespace {

using testrig::Fs;

// A 4 GiB memory disk (255/63 geometry) holds every size these cases ask.
class ParamsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    m_disks.AddDevice(std::make_shared<bio::CMemoryDisk>(std::uint64_t{8} << 20));
    m_disks.Start();
  }
  static PartitionRecord Record(std::uint32_t sectors, std::uint8_t type, std::uint8_t spc = 0) {
    PartitionRecord r{};
    r.biosDisk = 0x80;
    r.typeId = 0x06;
    r.firstSector = 63;
    r.sectorCount = sectors;
    r.maxSectorCount = sectors;
    r.fsKind = type;
    r.sectorsPerCluster = spc;
    return r;
  }
  CCoreDisks m_disks;
};

TEST_F(ParamsOnDisk, DefaultsBySize) {
  struct Case {
    std::uint32_t sectors;
    std::uint8_t requestedSpc;
    std::uint8_t type, spc;
    std::uint16_t reserved;
    std::uint32_t rootEntries;
  } cases[] = {
      {16000, 0, 1, 4, 1, 512},      {40000, 0, 0, 4, 1, 512},   {2097152, 0, 0, 64, 1, 512},
      {6000000, 128, 0, 128, 1, 512}, {6000000, 8, 2, 8, 32, 0}, {600000, 0, 0, 16, 1, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    PartitionRecord r = Record(c.sectors, 0, c.requestedSpc);
    ASSERT_EQ(QueryFsParams(&r, 1), 0u);
    EXPECT_EQ(r.fsKind, c.type);
    EXPECT_EQ(r.sectorsPerCluster, c.spc);
    EXPECT_EQ(r.reservedSectors, c.reserved);
    EXPECT_EQ(r.rootEntries, c.rootEntries);
    EXPECT_EQ(r.fatCount, 2);
    EXPECT_EQ(std::string(r.label, 11), std::string(11, ' '));
  }
  // Other file systems take their engines' defaults.
  PartitionRecord ntfs = Record(2000000, 4);
  ASSERT_EQ(QueryFsParams(&ntfs, 1), 0u);
  EXPECT_EQ(ntfs.sectorsPerCluster, 2);
  EXPECT_EQ(ntfs.reservedSectors, 8);
  PartitionRecord ext = Record(2000000, 5);
  ASSERT_EQ(QueryFsParams(&ext, 1), 0u);
  EXPECT_EQ(ext.sectorsPerCluster, 2);
  EXPECT_EQ(ext.reservedSectors, 2);
  // A FAT12 record of a partition grown past FAT12's clusters gets FAT16.
  PartitionRecord grown = Record(16000, 1);
  ASSERT_EQ(QueryFsParams(&grown, 1), 0u);
  ASSERT_EQ(grown.fsKind, 1);
  ASSERT_EQ(FillFsDefaults(&grown, 40000), 0u);
  EXPECT_EQ(grown.fsKind, 0);
  EXPECT_EQ(grown.sectorCount, 16000u);  // the size stays the caller's
}

TEST_F(ParamsOnDisk, ClusterSizeCheckAndTypeIds) {
  FsJobParams job{};
  job.sectorCount = job.maxSectors = 100000;
  job.reservedSectors = 1;
  struct {
    std::uint8_t spc, type;
    std::uint32_t code;
  } spcCases[] = {{4, 0, 0}, {3, 0, 5}, {64, 0, 0}, {128, 0, 5}, {128, 4, 0}, {0, 0, 5}};
  for (const auto& c : spcCases) {
    job.sectorsPerCluster = c.spc;
    job.fsType = c.type;
    EXPECT_EQ(CheckClusterSize(&job), c.code) << int{c.spc};
  }
  job.sectorsPerCluster = 4;
  job.reservedSectors = 0;
  EXPECT_EQ(CheckClusterSize(&job), 14u);
  job.reservedSectors = 1;
  job.maxSectors = 99999;
  EXPECT_EQ(CheckClusterSize(&job), 6u);

  struct {
    std::uint32_t first, sectors;
    std::uint8_t type, options;
    int allowLarge;
    std::uint8_t id;
  } ids[] = {
      {63, 0xFFFF, 0, 0, 0, 0x04},    {63, 0x10000, 0, 0, 0, 0x06},     {63, 0x10000, 0, 0x04, 1, 0x06},
      // Ending beyond cylinder 1023 of 255/63.
      {16450560, 0x10000, 0, 0x04, 1, 0x0E}, {16450560, 0x10000, 0, 0, 1, 0x06},
      {16450560, 600000, 2, 0x04, 0, 0x0C},  {63, 600000, 2, 0x04, 0, 0x0B},
      {63, 1000, 1, 0, 0, 0x01},        {63, 100000, 4, 0, 0, 0x07},      {63, 100000, 9, 0, 0, 0x83},
  };
  for (const auto& c : ids) {
    FsJobParams j{};
    j.disk = 0x80;
    j.partType = 0;
    j.firstSector = c.first;
    j.sectorCount = c.sectors;
    j.fsType = c.type;
    j.options = c.options;
    EXPECT_EQ(PartitionTypeForFs(&j, c.allowLarge), 1);
    EXPECT_EQ(j.partType, c.id) << c.first << " " << c.sectors << " " << int{c.type};
    EXPECT_EQ(PartitionTypeForFs(&j, c.allowLarge), 0);
  }
}

// Near the bounds the layout gives each type only the cluster counts it
// may have; where the larger type's table leaves too few clusters, the
// smaller type takes a larger table.
TEST(FatLayout, CountsStayInsideTheirType) {
  std::uint32_t padded = 0;
  for (std::uint32_t b : {1u, 4u, 64u}) {
    for (std::uint32_t n : {4080u, 4085u, 65520u, 65525u}) {
      for (std::uint32_t extra = 0; extra < 80 * b; extra += b) {
        FsJobParams job{};
        job.sectorsPerCluster = static_cast<std::uint8_t>(b);
        job.fatCount = 2;
        job.reservedSectors = 1;
        job.rootEntries = 512;
        job.sectorCount = n * b + 700 + extra;
        FsSettings().smallClusterAllowance = 1;
        const std::uint32_t fat = FatChooseLayout(&job);
        FsSettings().smallClusterAllowance = 0;
        ASSERT_NE(fat, 0u);
        const std::uint64_t data = job.reservedSectors + 2ull * fat + (job.rootEntries + 15) / 16;
        const std::uint64_t clusters = (job.sectorCount - data) / b;
        const std::uint64_t bytes = std::uint64_t{fat} * 512;
        if (job.fsType == 1) {
          EXPECT_LT(clusters, 4085u);
          EXPECT_GE(bytes * 2, (clusters + 2) * 3);
          // A whole sector more than the clusters need: the padded table.
          padded += (fat - 1) * 1024 >= (clusters + 2) * 3;
        } else if (job.fsType == 0) {
          EXPECT_GE(clusters, 4085u);
          EXPECT_LT(clusters, 65525u);
          EXPECT_GE(bytes, (clusters + 2) * 2);
          padded += (fat - 1) * 256 >= clusters + 2;
        } else {
          EXPECT_GE(clusters, 65525u);
          EXPECT_GE(bytes, (clusters + 2) * 4);
        }
      }
    }
  }
  EXPECT_GT(padded, 0u);
}

// FAT32 is laid out within its own limits: any cluster size that leaves it
// 65,525 clusters, 512 bytes as mkfs.fat makes them up to 260 MiB. A job
// that asks for FAT32 never gets FAT16, and FAT16's small clusters do not
// turn it into FAT32 by themselves.
TEST(FatLayout, TheAskedTypeKeepsItsOwnLimits) {
  struct Case {
    const char* name;
    std::uint32_t sectors;
    std::uint8_t type, spc;
    std::uint32_t chosenLayout;  // FatChooseLayout's type, 255: none
    std::uint32_t askedCode;     // FatLayoutOfType
  };
  const Case cases[] = {
      {"FAT32 of 200 MiB, 512-byte clusters", 409600, 2, 1, 2, 0},
      {"FAT32 of 100 MiB, 512-byte clusters", 204800, 2, 1, 2, 0},
      {"FAT32 of 100 MiB, 2 KiB clusters", 204800, 2, 4, 0, fscore::kCodeBadClusterSize},
      {"FAT32 of 20 MiB, no cluster small enough", 40960, 2, 1, 0, fscore::kCodeOutOfRange},
      {"FAT16 of 100 MiB, 2 KiB clusters", 204800, 0, 4, 0, 0},
      {"FAT16 of 200 MiB, 512-byte clusters: too many clusters", 409600, 0, 1, 255, fscore::kCodeClusterTooSmall},
      {"FAT16 of 200 MiB, 2 KiB clusters: too many clusters", 409600, 0, 4, 2, fscore::kCodeClusterTooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FsJobParams job{};
    job.sectorCount = c.sectors;
    job.fsType = c.type;
    job.sectorsPerCluster = c.spc;
    job.fatCount = 2;
    job.reservedSectors = c.type == 2 ? 32 : 1;
    job.rootEntries = c.type == 2 ? 0 : 512;
    FsJobParams chosen = job;
    const std::uint32_t fat = FatChooseLayout(&chosen);
    EXPECT_EQ(fat == 0 ? 255u : chosen.fsType, c.chosenLayout);
    FsJobParams asked = job;
    std::uint32_t code = 99;
    const std::uint32_t askedFat = FatLayoutOfType(&asked, &code);
    EXPECT_EQ(code, c.askedCode);
    EXPECT_EQ(askedFat != 0, c.askedCode == 0);
    if (askedFat != 0) {
      EXPECT_EQ(asked.fsType == 2, c.type == 2);
      const std::uint64_t data = asked.reservedSectors + 2ull * askedFat + (asked.rootEntries + 15) / 16;
      const std::uint64_t clusters = (asked.sectorCount - data) / c.spc;
      if (c.type == 2) {
        EXPECT_GE(clusters, 65525u);
      } else {
        EXPECT_LT(clusters, 65525u);
      }
    }
  }
}

TEST_F(ParamsOnDisk, EntryPointsKeepTheRecordTheirs) {
  // Type 0xDE is probed as 0x06 and handed back as it came.
  PartitionRecord r = Record(40000, 0);
  r.typeId = 0xDE;
  const std::uint32_t code = GetPartitionFsInfo(&r);
  EXPECT_NE(code, 0u);  // an empty disk holds no file system
  EXPECT_EQ(r.typeId, 0xDE);
  // The check is a dry run in place whatever follows the head; with no
  // resize engine built it is not offered.
  PartitionRecord check = Record(40000, 0);
  std::memset(reinterpret_cast<std::uint8_t*>(&check) + 94, 0x81, 22);
  const std::uint32_t checked = CheckFsParams(&check);
  EXPECT_TRUE(checked == 3 || checked == zerr::kInvalidOpcode) << checked;
  // A resize of a partition that holds no file system finds none, and
  // touches nothing.
  PartitionRecord resize = Record(40000, 0);
  const PartitionRecord before = resize;
  EXPECT_EQ(ResizePartitionFs(&resize, nullptr, nullptr), CoreCodeToError(fscore::kCodeUnknownFs));
  EXPECT_EQ(std::memcmp(&resize, &before, sizeof before), 0);
}

TEST(EngineSettings, StartStopAndLimits) {
  char cwd[512] = {};
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The layer is started again over the test's own (empty) disk list.
  CCoreDisks disks;
  disks.Start();
  CloseBlockDevices();
  EXPECT_EQ(EngineInit(nullptr), 0u);
  EXPECT_STREQ(FsSettings().workingDirectory, cwd);
  EXPECT_EQ(EngineDone(), 1);
  std::uint8_t settings[16] = {};
  settings[0] = 0x02;
  settings[3] = 1;
  ApplyEngineSettings(settings);
  EXPECT_EQ(FsSettings().largestFatCluster, 128);
  EXPECT_EQ(FsSettings().largestFat16Sectors, 0x800000u);
  EXPECT_EQ(FsSettings().surfaceWriteCheck, 1);
  settings[0] = 0;
  settings[3] = 0;
  ApplyEngineSettings(settings);
  EXPECT_EQ(FsSettings().largestFatCluster, 64);
  EXPECT_EQ(FsSettings().largestFat16Sectors, 0x400000u);
  EXPECT_EQ(FsSettings().surfaceWriteCheck, 0);
  EXPECT_EQ(FsGetDriveLetter(0x80), 256u);
}

// The target values of converting a FAT volume of 100 root files to NTFS.
TEST(ConvertParams, FatToNtfsKeepsRoomForTheRootFiles) {
  const std::string image = testrig::SharedImage("fscore-fat16-root100");
  ASSERT_FALSE(image.empty());
  CCoreDisks disks;
  disks.AddImage(image);
  disks.Start();
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = 0x06;
  r.sectorCount = r.maxSectorCount = 40000;
  r.fsKind = 4;
  ASSERT_EQ(GetConvertParams(&r), 0u);
  EXPECT_EQ(r.fsKind, 4);
  EXPECT_EQ(r.rootEntries, 112u);
  EXPECT_EQ(r.reservedSectors, 8);
}

}  // namespace
