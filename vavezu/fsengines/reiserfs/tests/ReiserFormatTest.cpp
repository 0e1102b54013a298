// The ReiserFS format through the core's entry point: reiserfsck --check
// accepts each new volume, debugreiserfs shows the layout chosen for it, the
// engine probes it and grows it; sizes and block sizes it cannot take are
// refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/fixtures/Fixtures.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsResize.h"
#include "vavezu/fsengines/reiserfs/ReiserEngine.h"
#include "vavezu/fsengines/reiserfs/tests/ReiserFixtures.h"

namespace {

using namespace reiserfix;

struct FormatCase {
  const char* name;
  std::uint8_t sectorsPerCluster;
  std::uint32_t sectors;
  std::uint32_t root, free, journalFirst, journalSize;
};

class ReiserFormats : public ::testing::Test {
 protected:
  PartitionRecord Record(std::uint8_t spc, std::uint32_t sectors) const {
    PartitionRecord r{};
    r.biosDisk = 0x80;
    r.typeId = 0x83;
    r.firstSector = kVolumeFirst;
    r.hiddenSectors = kVolumeFirst;
    r.sectorCount = sectors;
    r.maxSectorCount = sectors * 2;
    r.sectorsPerCluster = spc;
    r.reservedSectors = 128;
    r.fsKind = fscore::kFsReiser;
    return r;
  }
  std::string Disk(std::uint32_t sectors) {
    const std::string image = m_dir.File("disk.img");
    std::filesystem::remove(image);
    testrig::MakeImage(image, (std::uint64_t{kVolumeFirst} + sectors * 2 + 2048) * 512);
    EXPECT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=" + std::to_string(kVolumeFirst) + ", size=" +
                                           std::to_string(sectors * 2) + ", type=83\n"));
    return image;
  }
  std::string Volume(const std::string& image, std::uint32_t sectors) {
    const std::string volume = m_dir.File("volume.img");
    std::filesystem::remove(volume);
    testrig::CopyRange(image, std::uint64_t{kVolumeFirst} * 512, volume, 0, std::uint64_t{sectors} * 512);
    std::filesystem::resize_file(volume, std::uint64_t{sectors} * 512);
    return volume;
  }
  testrig::TempDir m_dir;
  CCoreDisks m_disks;
};

TEST_F(ReiserFormats, NewVolumesPassTheCheckerWithTheirLayout) {
  ZREQUIRE_TOOL("reiserfsck");
  ZREQUIRE_TOOL("debugreiserfs");
  const FormatCase cases[] = {
      // 125000 blocks of 4 KiB: four bitmap blocks, root 8211.
      {"4K", 8, 1000000, 8211, 125000 - 8215, 18, 8192},
      // The smallest 1 KiB volume: no block left free; the root steps over
      // the second bitmap block.
      {"1K smallest", 2, 16388, 8193, 0, 66, 8125},
      {"2K", 4, 100000, 8227, 25000 - 8229, 34, 8192},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = Disk(c.sectors);
    m_disks.Clear();
    m_disks.AddImage(image);
    m_disks.Start();
    PartitionRecord r = Record(c.sectorsPerCluster, c.sectors);
    EXPECT_EQ(FormatPartition(&r), std::uint32_t{fscore::kFsReiser} << 8);
    // The core probes what it made.
    PartitionRecord info = Record(c.sectorsPerCluster, c.sectors);
    EXPECT_EQ(GetPartitionFsInfo(&info), 0u);
    EXPECT_EQ(info.fsKind, fscore::kFsReiser);
    CloseBlockDevices();
    const std::string volume = Volume(image, c.sectors);
    std::string report;
    EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kReiser, &report)) << report;
    const testrig::RunResult tool = testrig::RunTool({"debugreiserfs", volume});
    ASSERT_TRUE(tool.ok()) << tool.err;
    EXPECT_NE(tool.out.find("of format 3.5 with standard journal"), std::string::npos) << tool.out;
    EXPECT_NE(tool.out.find("Hash function used to sort names: \"r5\""), std::string::npos);
    EXPECT_EQ(Field(tool.out, "Root block: "), c.root);
    EXPECT_EQ(Field(tool.out, "used [journal, bitmaps, data, reserved] blocks): "), c.free);
    EXPECT_EQ(Field(tool.out, "(first block "), c.journalFirst);
    EXPECT_EQ(Field(tool.out, "\tSize "), c.journalSize + 1);
    std::string error;
    EXPECT_TRUE(ListVolume(volume, 0, c.sectors, &error).empty());
    EXPECT_EQ(error, "");
  }
}

// A formatted volume is grown by the engine and still passes the checker.
TEST_F(ReiserFormats, FormattedVolumeGrows) {
  ZREQUIRE_TOOL("reiserfsck");
  const std::uint32_t sectors = 80000, grown = 150000;
  const std::string image = Disk(sectors);
  m_disks.AddImage(image);
  m_disks.Start();
  PartitionRecord r = Record(8, sectors);
  ASSERT_EQ(FormatPartition(&r), std::uint32_t{fscore::kFsReiser} << 8);
  SetFsResizeDriver(FsResize);
  PartitionRecord g = Record(0, grown);
  EXPECT_EQ(ResizePartitionFs(&g, nullptr, nullptr), 0u);
  SetFsResizeDriver(nullptr);
  FsClearDataChanged();
  CloseBlockDevices();
  std::string report;
  EXPECT_TRUE(testrig::CheckFs(Volume(image, grown), testrig::Fs::kReiser, &report)) << report;
}

TEST_F(ReiserFormats, SizesAndBlockSizesItCannotTakeAreRefused) {
  const std::string image = Disk(70000);
  m_disks.AddImage(image);
  m_disks.Start();
  const std::string before = testrig::Sha256(image);
  // 3 sectors per block is no block size: nothing is written.
  FsJobParams job{};
  job.disk = 0x80;
  job.firstSector = kVolumeFirst;
  job.sectorCount = 70000;
  job.sectorsPerCluster = 3;
  DriveParams drive{};
  ASSERT_EQ(GetDriveParameters(0x80, &drive, 0), 0u);
  EXPECT_EQ(ReiserFormat(&job, drive), reiserfs::kErrBlockSize);
  PartitionRecord r = Record(3, 70000);
  EXPECT_EQ(FormatPartition(&r), fscore::kCodeBadClusterSize);
  EXPECT_EQ(testrig::Sha256(image), before);
  // 8211 blocks of 4 KiB leave no room for the journal: the new super block
  // is all that is written.
  job.sectorsPerCluster = 8;
  job.sectorCount = 8211 * 8;
  EXPECT_EQ(ReiserFormat(&job, drive), std::uint32_t{fscore::kFsReiser} << 8 | reiserfs::kErrNoRoom);
  // Fewer blocks than the start area and the super block need.
  job.sectorCount = 18 * 8;
  EXPECT_EQ(ReiserFormat(&job, drive), reiserfs::kErrLimit);
  CloseBlockDevices();
  const std::string super = testrig::ReadRange(image, std::uint64_t{kVolumeFirst} * 512 + 65536, 64);
  EXPECT_EQ(super.substr(52, 8), "ReIsErFs");
  EXPECT_EQ(zbits::GetLE32(super.data()), 8211u);
  EXPECT_EQ(zbits::GetLE32(super.data() + 8), 0u) << "no root block";
}

}  // namespace
