// A shrink of a populated NTFS partition, and the same shrink with a move
// to the left over itself, cut by a power loss at each of the job's first
// and last writes and at points spread over the rest: at the next start the job is
// pending (once it recorded itself) and resumes to a volume that ntfsfix
// and the engine's check accept, with every file as an ntfs-3g mount showed
// it before, streams among them (a file of many streams, whose records a
// save rewrites together through the write journal); a cut before the job
// recorded itself left the volume as it was.
#include <gtest/gtest.h>

#include <algorithm>

#include "bio/BlockDevices.h"
#include "common/Packed.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/fsengines/FsResize.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"

using namespace corefix;

namespace {

// The record, table and commit writes at both ends, and points spread over
// the data the job moves between them.
constexpr int kRestartEdge = 6;
constexpr int kRestartSpread = 28;
constexpr int kRestartSlices = 4;  // the points are checked in four tests
// Close above the used space, so that much of the data moves.
constexpr std::uint32_t kNewSectors = kNtfsDisk.sectors / 100 * 62;

// The resize driver the engine start resumes a pending job with.
class CResizeDriver {
 public:
  CResizeDriver() : m_old(GetFsResizeDriver()) { SetFsResizeDriver(FsResize); }
  ~CResizeDriver() { SetFsResizeDriver(m_old); }

 private:
  FsResizeFunc m_old;
};

// The job a test cuts: the shrink in place, or the same shrink with a move
// to the left over the volume's own start.
constexpr std::uint32_t kMoveTarget = 1024;

// What the uncut job and the fixture's files come to, found once per job.
struct Baseline {
  int writes = 0;
  std::vector<int> recordWrites;  // the writes of the restart record's sector
  std::map<std::string, std::string> files;
  std::string streams;
};

EngineError RunJob(std::uint32_t target) {
  PartitionRecord r = NtfsRecord(kNewSectors, kNtfsDisk.sectors);
  PartitionRecord t = r;
  t.firstSector = target;
  return ResizePartitionFs(&r, nullptr, target == kNtfsFirst ? nullptr : &t);
}

Baseline Measure(std::uint32_t target) {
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
  faulty->WatchSector(fscore::kRestartRecordSector);
  EXPECT_EQ(RunJob(target), 0u);
  out.writes = faulty->writes();
  out.recordWrites = faulty->watchedWrites();
  return out;
}

// Each test program measures only the job it cuts.
const Baseline& TheBaseline(std::uint32_t target) {
  if (target == kNtfsFirst) {
    static const Baseline inPlace = Measure(kNtfsFirst);
    return inPlace;
  }
  static const Baseline moved = Measure(kMoveTarget);
  return moved;
}

// A volume's start and its size with the backup boot sector, when the
// sector holds its boot sector (at a move's target: one the mover finished,
// with its hidden sectors set); else 0.
std::uint32_t VolumeAt(const std::string& image, std::uint32_t first, bool moved, std::uint32_t* size) {
  const std::string boot = testrig::ReadRange(image, std::uint64_t{first} * 512, 512);
  const auto* b = reinterpret_cast<const std::uint8_t*>(boot.data());
  if (boot.compare(3, 8, "NTFS    ") != 0 || (moved && zbits::GetLE32(b + 0x1C) != first)) return 0;
  *size = static_cast<std::uint32_t>(zbits::GetLE64(b + 0x28) + 1);
  return first;
}

// Runs the job over a private copy whose disk loses power at write `cut`,
// or whose sectors of write `breakAt` stay unwritable from then on (the
// machine keeps running); then the next start, with a sound disk, finishes
// what is pending. The volume found (at the target once the move got under
// way, else at its old place, shrunk once the shrink got under way) is
// sound with every file and stream as before.
void FaultAndResume(std::uint32_t target, const Baseline& base, int cut, int breakAt) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fscore-ntfs-disk", dir);
  ASSERT_FALSE(image.empty());
  CCoreDisks disks;
  auto faulty = disks.AddImage(image, true);
  disks.Start();
  if (cut) faulty->CrashAtWrite(cut);
  if (breakAt) faulty->BreakSectorsAtWrite(breakAt);
  EXPECT_NE(RunJob(target), 0u) << "a job whose writes failed reported success";
  if (cut) {
    ASSERT_TRUE(faulty->crashed());
  }
  disks.Reboot({image});
  if (RestartIsPending()) {
    EXPECT_EQ(RestartResume(), 0u);
  }
  EXPECT_FALSE(RestartIsPending());
  std::uint32_t size = 0;
  std::uint32_t first = target != kNtfsFirst ? VolumeAt(image, target, true, &size) : 0;
  if (!first) first = VolumeAt(image, kNtfsFirst, false, &size);
  ASSERT_NE(first, 0u) << "no volume at either place";
  EXPECT_TRUE(size == kNewSectors || (first == kNtfsFirst && size == kNtfsDisk.sectors)) << first << " " << size;
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=" + std::to_string(first) + ", size=" +
                                         std::to_string(size) + ", type=7\n"));
  {
    PartitionRecord r = NtfsRecord(size, size);
    r.firstSector = first;
    EXPECT_EQ(CheckPartitionFs(&r), 0u);
  }
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
  const std::string volume = VolumeFile(image, first, size, dir.File("volume"));
  EXPECT_TRUE(testrig::CheckFs(volume, testrig::Fs::kNtfs, &report)) << report;
  ASSERT_TRUE(testrig::ExtractVolume(volume, testrig::Fs::kNtfs, dir.File("f")));
  EXPECT_EQ(testrig::ManifestDifference(base.files, testrig::TreeManifest(dir.File("f"))), "");
  EXPECT_TRUE(StreamsOf(volume) == base.streams) << "a stream differs";
}

// Cuts the power at the chosen writes of the job; after each, the next
// start finishes what was pending.
void CutAndResume(std::uint32_t target, int slice, int slices) {
  const Baseline& base = TheBaseline(target);
  ASSERT_GT(base.writes, 2 * kRestartEdge + kRestartSpread) << "the job makes too few writes to spread the cuts over";
  ASSERT_GT(base.files.size(), 40u);
  ASSERT_NE(base.streams.find("user.s39"), std::string::npos) << "the file whose streams need extension records";
  CResizeDriver driver;
  const std::vector<int> cuts = testrig::CutPoints(base.writes, kRestartSpread, kRestartEdge);
  for (std::size_t i = slice; i < cuts.size(); i += slices) {
    const int cut = cuts[i];
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of " + std::to_string(base.writes));
    FaultAndResume(target, base, cut, 0);
  }
}

// The restart record cannot be written from one of its writes on: the job
// fails there instead of going on with an older position on the disk, and
// the next start finishes it from what the record holds (or finds the
// volume as it was, when the record never named the job). At every record write of the shrink in
// place; for the shrink and move, at the one nearest its middle.
void BreakRecordAndResume(std::uint32_t target, bool every) {
  const Baseline& base = TheBaseline(target);
  ASSERT_GT(base.recordWrites.size(), 4u);
  std::vector<int> points = base.recordWrites;
  if (!every) {
    const int half = base.writes / 2;
    points = {*std::min_element(points.begin(), points.end(),
                                [&](int x, int y) { return std::abs(x - half) < std::abs(y - half); })};
  }
  CResizeDriver driver;
  for (const int at : points) {
    SCOPED_TRACE("record unwritable from write " + std::to_string(at) + " of " + std::to_string(base.writes));
    FaultAndResume(target, base, 0, at);
    if (::testing::Test::HasFailure()) break;
  }
}

// The clusters of the first run of $MFT's data, from its own record.
std::uint64_t FirstMftRunClusters(const std::string& record) {
  const auto* r = reinterpret_cast<const std::uint8_t*>(record.data());
  for (std::size_t at = zbits::GetLE16(r + 0x14); at + 0x48 <= record.size();) {
    const std::uint32_t type = zbits::GetLE32(r + at), length = zbits::GetLE32(r + at + 4);
    if (type == 0xFFFFFFFFu || length == 0) break;
    if (type == 0x80 && r[at + 8]) {
      const std::uint8_t* pairs = r + at + zbits::GetLE16(r + at + 0x20);
      std::uint64_t clusters = 0;
      for (int i = (pairs[0] & 0x0F) - 1; i >= 0; --i) clusters = clusters << 8 | pairs[1 + i];
      return clusters;
    }
    at += length;
  }
  return 0;
}

// The writes of the shrink in place that switch a batch of moved files to
// their new clusters: the longest run of consecutive writes into $MFT past
// its system records (its first run, where the formatter put it), each to
// a record cluster after the one before. Records saved one at a time
// alternate with their data, or write a cluster once per record in it.
std::vector<int> BatchRecordWrites() {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fscore-ntfs-disk", dir);
  const std::string boot = testrig::ReadRange(image, std::uint64_t{kNtfsFirst} * 512, 512);
  const auto* b = reinterpret_cast<const std::uint8_t*>(boot.data());
  const std::uint64_t spc = b[0x0D];
  const auto code = static_cast<std::int8_t>(b[0x40]);
  const std::uint64_t recordBytes = code < 0 ? std::uint64_t{1} << -code : code * spc * 512;
  const std::uint64_t mft = kNtfsFirst + zbits::GetLE64(b + 0x30) * spc;
  const std::uint64_t mftSectors = FirstMftRunClusters(testrig::ReadRange(image, mft * 512, recordBytes)) * spc;
  EXPECT_GT(mftSectors, 16 * recordBytes / 512) << "no $MFT run found";
  if (mftSectors <= 16 * recordBytes / 512) return {};
  CResizeDriver driver;
  CCoreDisks disks;
  auto faulty = disks.AddImage(image, true);
  disks.Start();
  faulty->WatchSector(mft + 16 * recordBytes / 512, mftSectors - 16 * recordBytes / 512);
  EXPECT_EQ(RunJob(kNtfsFirst), 0u);
  const std::vector<int>& w = faulty->watchedWrites();
  const std::vector<std::uint64_t>& at = faulty->watchedSectors();
  std::size_t best = 0, bestLength = 0;
  for (std::size_t i = 0, j = 0; i < w.size(); i = j) {
    for (j = i + 1; j < w.size() && w[j] == w[j - 1] + 1 && at[j] > at[j - 1];) ++j;
    if (j - i > bestLength) {
      best = i;
      bestLength = j - i;
    }
  }
  return std::vector<int>(w.begin() + static_cast<std::ptrdiff_t>(best),
                          w.begin() + static_cast<std::ptrdiff_t>(best + bestLength));
}

class NtfsShrinkPowerLoss : public ::testing::TestWithParam<int> {};
class NtfsShrinkAndMovePowerLoss : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(NtfsShrinkPowerLoss, EveryCutResumesToASoundVolume) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("getfattr");
  CutAndResume(kNtfsFirst, GetParam(), kRestartSlices);
}

TEST_P(NtfsShrinkAndMovePowerLoss, EveryCutResumesToASoundVolume) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("getfattr");
  CutAndResume(kMoveTarget, GetParam(), kRestartSlices);
}

TEST(NtfsShrinkRecord, AnUnwritableRecordFailsTheShrink) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("getfattr");
  BreakRecordAndResume(kNtfsFirst, true);
}

TEST(NtfsShrinkRecord, AnUnwritableRecordFailsTheShrinkAndMove) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("getfattr");
  BreakRecordAndResume(kMoveTarget, false);
}

// Power lost while a batch of records is being switched: after its first
// record, half way through, and at its last.
TEST(NtfsShrinkBatch, ACutWhileABatchOfRecordsSwitchesResumesToASoundVolume) {
  ZREQUIRE_TOOL("ntfsfix");
  ZREQUIRE_TOOL("getfattr");
  const std::vector<int> batch = BatchRecordWrites();
  ASSERT_GE(batch.size(), 4u) << "the shrink switches no batch of records together";
  const Baseline& base = TheBaseline(kNtfsFirst);
  CResizeDriver driver;
  for (const int cut : {batch[1], batch[batch.size() / 2], batch.back()}) {
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of the batch " + std::to_string(batch.front()) +
                 ".." + std::to_string(batch.back()));
    FaultAndResume(kNtfsFirst, base, cut, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, NtfsShrinkPowerLoss, ::testing::Range(0, kRestartSlices));
INSTANTIATE_TEST_SUITE_P(Cuts, NtfsShrinkAndMovePowerLoss, ::testing::Range(0, kRestartSlices));
