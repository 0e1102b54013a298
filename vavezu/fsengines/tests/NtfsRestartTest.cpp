// A shrink of a populated NTFS partition cut by a power loss at write
// points spread evenly over the whole job: at the next start the job is
// pending (once it recorded itself) and resumes to a volume that ntfsfix
// and the engine's check accept, with every file as an ntfs-3g mount showed
// it before, streams among them (a file of many streams, whose records a
// save rewrites together through the write journal); a cut before the job
// recorded itself left the volume as it was.
#include <gtest/gtest.h>

#include <algorithm>

#include "bio/BlockDevices.h"
#include "common/Packed.h"
#include "vavezu/fat/Restart.h"
#include "vavezu/fat/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsRecords.h"
#include "vavezu/fsengines/FsResize.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"

using namespace corefix;

namespace {

constexpr int kPoints = 100;
constexpr int kSlices = 10;  // the points are checked in ten tests of 10
// Close above the used space, so that much of the data moves.
constexpr std::uint32_t kNewSectors = kNtfsDisk.sectors / 100 * 62;

PartitionRecord NtfsRecord(std::uint32_t sectors, std::uint32_t maxSectors) {
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = 0x07;
  r.firstSector = kNtfsFirst;
  r.sectorCount = sectors;
  r.maxSectorCount = maxSectors;
  r.fsKind = fscore::kFsNtfs;
  return r;
}

// The resize driver the engine start resumes a pending job with.
class CResizeDriver {
 public:
  CResizeDriver() : m_old(GetFsResizeDriver()) { SetFsResizeDriver(FsResize); }
  ~CResizeDriver() { SetFsResizeDriver(m_old); }

 private:
  FsResizeFunc m_old;
};

// What the uncut job and the fixture's files come to, found once.
struct Baseline {
  int writes = 0;
  std::map<std::string, std::string> files;
  std::string streams;
};

const Baseline& TheBaseline() {
  static const Baseline b = [] {
    Baseline out;
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("fscore-ntfs-disk", dir);
    EXPECT_TRUE(testrig::ExtractVolume(image, testrig::Fs::kNtfs, dir.File("f"), std::uint64_t{kNtfsFirst} * 512));
    out.files = testrig::TreeManifest(dir.File("f"));
    out.streams = StreamsOf(VolumeFile(image, kNtfsFirst, kNtfsDisk.sectors, dir.File("volume")));
    CResizeDriver driver;
    CCoreDisks disks;
    auto faulty = disks.AddImage(image, true);
    disks.Start();
    PartitionRecord r = NtfsRecord(kNewSectors, kNtfsDisk.sectors);
    EXPECT_EQ(ResizePartitionFs(&r, nullptr, nullptr), 0u);
    out.writes = faulty->writes();
    return out;
  }();
  return b;
}

class NtfsShrinkPowerLoss : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(NtfsShrinkPowerLoss, EveryCutResumesToASoundVolume) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("getfattr");
  const Baseline& base = TheBaseline();
  ASSERT_GT(base.writes, kPoints / 2) << "the job makes too few writes to spread the cuts over";
  ASSERT_GT(base.files.size(), 40u);
  ASSERT_NE(base.streams.find("user.s39"), std::string::npos) << "the file whose streams need extension records";
  CResizeDriver driver;
  // Every write when the job makes fewer than the points.
  const int points = std::min(kPoints, base.writes);
  for (int i = GetParam(); i < points; i += kSlices) {
    const int cut = 1 + static_cast<int>(static_cast<std::int64_t>(i) * (base.writes - 1) / (points - 1));
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of " + std::to_string(base.writes));
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("fscore-ntfs-disk", dir);
    ASSERT_FALSE(image.empty());
    CCoreDisks disks;
    auto faulty = disks.AddImage(image, true);
    disks.Start();
    faulty->CrashAtWrite(cut);
    {
      PartitionRecord r = NtfsRecord(kNewSectors, kNtfsDisk.sectors);
      EXPECT_NE(ResizePartitionFs(&r, nullptr, nullptr), 0u) << "a job that lost its disk reported success";
    }
    ASSERT_TRUE(faulty->crashed());
    disks.Reboot({image});
    if (RestartIsPending()) EXPECT_EQ(RestartResume(), 0u);
    EXPECT_FALSE(RestartIsPending());
    // The size the volume has now: the new one once the job was resumed, the
    // old one when the cut came before it recorded itself.
    const std::string boot = testrig::ReadRange(image, std::uint64_t{kNtfsFirst} * 512, 512);
    const std::uint64_t total = zbits::GetLE64(reinterpret_cast<const std::uint8_t*>(boot.data()) + 0x28);
    const std::uint32_t size = static_cast<std::uint32_t>(total + 1);
    EXPECT_TRUE(size == kNewSectors || size == kNtfsDisk.sectors) << size;
    {
      PartitionRecord r = NtfsRecord(size, size);
      EXPECT_EQ(CheckPartitionFs(&r), 0u);
    }
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
    const std::string volume = VolumeFile(image, kNtfsFirst, size, dir.File("volume"));
    EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kNtfs, &report)) << report;
    ASSERT_TRUE(testrig::ExtractVolume(volume, testrig::Fs::kNtfs, dir.File("f")));
    EXPECT_EQ(testrig::ManifestDifference(base.files, testrig::TreeManifest(dir.File("f"))), "");
    EXPECT_TRUE(StreamsOf(volume) == base.streams) << "a stream differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, NtfsShrinkPowerLoss, ::testing::Range(0, kSlices));
