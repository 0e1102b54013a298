// The NTFS engine's write journal on a populated volume of an image disk:
// journalled clusters are read back newest first, overlaid on their homes,
// and reach their homes only with the commit; a commit cut by a power loss at
// any of its writes leaves either all of them home or none after the next
// start, and a cut after its commit point is finished by the resume. The
// state a resize saved with its run lists comes back from the record after
// a reboot, with the $MFT list the last commit left valid.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "bio/BlockDevices.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/RestartRecords.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/tests/CoreTestRig.h"
#include "vavezu/fsengines/tests/CoreFixtures.h"
#include "vavezu/ntfs/NtfsVolume.h"

using namespace corefix;

namespace {

struct VolumeDeleter {
  void operator()(CNtfsVolume* v) const { delete v; }
};
using Volume = std::unique_ptr<CNtfsVolume, VolumeDeleter>;

// The fixture's volume opened for a resize in place, scanned, with restart
// support and the journal's save area set up.
Volume JournalOn() {
  Volume v(new CNtfsVolume);
  EXPECT_EQ(v->Mount(0x80, static_cast<int>(ntfs::kTargetNone), kNtfsFirst, kNtfsFirst, kNtfsDisk.sectors, 0, ntfs::kModeResize, 1), 0u);
  EXPECT_EQ(v->ScanMftClusters(0, false), 0u);
  FsJobParams job{};
  job.disk = 0x80;
  job.partType = 0x07;
  job.firstSector = kNtfsFirst;
  job.sectorCount = kNtfsDisk.sectors;
  job.fsType = fscore::kFsNtfs;
  EXPECT_EQ(v->PrepareRestart(&job), 0u);
  EXPECT_TRUE(v->saver.IsJournalling());
  return v;
}

std::string Cluster(char fill, std::uint32_t size) { return std::string(size, fill); }

// A cluster of the volume as the image file holds it.
std::string Home(const std::string& image, const CNtfsVolume& v, std::uint64_t lcn) {
  return testrig::ReadRange(image, (kNtfsFirst + lcn * v.sectorsPerCluster) * 512, v.clusterSize);
}

std::string ReadThrough(CNtfsVolume& v, std::uint64_t lcn, std::uint64_t count) {
  std::string out(count * v.clusterSize, '\0');
  EXPECT_EQ(v.ClusterIo(CUInt64::FromValue(lcn), CUInt64::FromValue(count), out.data(), ntfs::kRead, 0), 0u);
  return out;
}

EngineError Journal(CNtfsVolume& v, std::uint64_t lcn, const std::string& data) {
  return v.ClusterIo(CUInt64::FromValue(lcn), CUInt64::FromValue(data.size() / v.clusterSize),
                     const_cast<char*>(data.data()), ntfs::kWrite, 1);
}

}  // namespace

TEST(NtfsJournal, ReadsSeeTheNewestDataAndHomesChangeOnlyWithTheCommit) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fscore-ntfs-disk", dir);
  ASSERT_FALSE(image.empty());
  CCoreDisks disks;
  disks.AddImage(image);
  disks.Start();
  Volume v = JournalOn();
  const std::uint32_t cs = v->clusterSize;
  // Clusters of the $MFT stand for any the journal protects.
  const std::uint64_t x = v->mftLcn.Value() + 8, y = x + 16;
  const std::string homeX = Home(image, *v, x);
  std::string homeY[4];
  for (int i = 0; i < 4; ++i) homeY[i] = Home(image, *v, y + i);

  ASSERT_EQ(Journal(*v, x, Cluster('1', cs)), 0u);
  ASSERT_EQ(Journal(*v, x, Cluster('2', cs)), 0u);
  ASSERT_EQ(Journal(*v, y + 1, Cluster('a', cs)), 0u);
  ASSERT_EQ(Journal(*v, y + 3, Cluster('b', cs) + Cluster('c', cs)), 0u);  // y + 3 and y + 4
  EXPECT_EQ(v->saver.Count().Value(), 5u);
  EXPECT_TRUE(v->saver.Contains(CUInt64::FromValue(y), CUInt64(2u)));
  EXPECT_FALSE(v->saver.Contains(CUInt64::FromValue(y + 2), CUInt64(1u)));
  EXPECT_FALSE(v->saver.Contains(CUInt64::FromValue(x + 1), CUInt64::FromValue(y - x - 1)));
  EXPECT_EQ(ReadThrough(*v, x, 1), Cluster('2', cs)) << "the newer of two writes";
  EXPECT_EQ(ReadThrough(*v, y, 4), homeY[0] + Cluster('a', cs) + homeY[2] + Cluster('b', cs));
  // Nothing reached a home yet.
  EXPECT_EQ(Home(image, *v, x), homeX);
  EXPECT_EQ(Home(image, *v, y + 1), homeY[1]);

  // A write the area cannot hold is refused whole.
  const std::uint64_t room = (v->saver.AreaClusters() - v->saver.Count()).Value();
  const std::string tooMuch(room * cs, 'z');
  EXPECT_EQ(v->saver.Write(CUInt64::FromValue(y), CUInt64::FromValue(room), tooMuch.data()), 0x10022u);
  EXPECT_EQ(v->saver.Count().Value(), 5u);

  ASSERT_EQ(v->CommitSaved(), 0u);
  EXPECT_EQ(v->saver.Count().Value(), 0u);
  EXPECT_FALSE(v->saver.Contains(CUInt64::FromValue(x), CUInt64(1u)));
  EXPECT_EQ(Home(image, *v, x), Cluster('2', cs));
  EXPECT_EQ(Home(image, *v, y) + Home(image, *v, y + 1) + Home(image, *v, y + 2) + Home(image, *v, y + 3) +
                Home(image, *v, y + 4),
            homeY[0] + Cluster('a', cs) + homeY[2] + Cluster('b', cs) + Cluster('c', cs));
  // The restart record says nothing is committed any more.
  const std::string record = testrig::ReadRange(image, 56 * 512, 512);
  EXPECT_EQ(record[0xA0 + offsetof(NtfsJournalState, committed)], 0);
  EXPECT_EQ(record[0xA0 + offsetof(NtfsJournalState, setUp)], 1);
}

TEST(NtfsJournal, TableClustersFollowTheCapacity) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fscore-ntfs-disk", dir);
  CCoreDisks disks;
  disks.AddImage(image);
  disks.Start();
  Volume v = JournalOn();
  ASSERT_EQ(v->clusterSize, 4096u);
  struct Case {
    std::uint64_t capacity, tableClusters;
  };
  for (const Case c : {Case{1, 1}, Case{512, 1}, Case{513, 2}, Case{1024, 2}}) {
    ASSERT_EQ(v->saver.Create(CUInt64::FromValue(c.capacity)), 0u);
    EXPECT_EQ(v->saver.AreaClusters().Value(), c.capacity + c.tableClusters) << c.capacity;
  }
  // A journal still holding clusters keeps its area.
  ASSERT_EQ(Journal(*v, v->mftLcn.Value() + 8, Cluster('q', v->clusterSize)), 0u);
  EXPECT_NE(v->saver.Create(CUInt64(8u)), 0u);
}

TEST(NtfsJournal, ACommitCutAtAnyWriteIsAllOrNothingAfterTheResume) {
  // The same journal committed once whole, to count its writes and learn
  // the homes' old and new contents.
  const std::vector<std::pair<std::uint64_t, char>> writes = {{8, '1'}, {24, '2'}, {8, '3'}, {9, '4'}};
  int commitWrites = 0;
  std::uint64_t mft = 0;
  std::uint32_t cs = 0;
  std::map<std::uint64_t, std::string> before, after;
  {
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("fscore-ntfs-disk", dir);
    CCoreDisks disks;
    auto faulty = disks.AddImage(image, true);
    disks.Start();
    Volume v = JournalOn();
    mft = v->mftLcn.Value();
    cs = v->clusterSize;
    for (const auto& w : writes) before[mft + w.first] = Home(image, *v, mft + w.first);
    for (const auto& w : writes) ASSERT_EQ(Journal(*v, mft + w.first, Cluster(w.second, cs)), 0u);
    const int at = faulty->writes();
    ASSERT_EQ(v->CommitSaved(), 0u);
    commitWrites = faulty->writes() - at;
    for (const auto& h : before) after[h.first] = Home(image, *v, h.first);
  }
  ASSERT_GE(commitWrites, 5) << "table, record, three homes, record";
  for (int cut = 1; cut <= commitWrites; ++cut) {
    SCOPED_TRACE("power lost at write " + std::to_string(cut) + " of the commit's " + std::to_string(commitWrites));
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("fscore-ntfs-disk", dir);
    {
      CCoreDisks disks;
      auto faulty = disks.AddImage(image, true);
      disks.Start();
      Volume v = JournalOn();
      for (const auto& w : writes) ASSERT_EQ(Journal(*v, mft + w.first, Cluster(w.second, cs)), 0u);
      faulty->CrashAtWrite(faulty->writes() + cut);
      EXPECT_NE(v->CommitSaved(), 0u);
      ASSERT_TRUE(faulty->crashed());
      disks.Reboot({image});
      ASSERT_TRUE(RestartIsPending());
      Volume w(new CNtfsVolume);
      ASSERT_EQ(w->OpenBootSector(0x80, kNtfsFirst, 0, kNtfsDisk.sectors), 0u);
      ASSERT_EQ(w->saver.Resume(), 0u);
    }
    std::map<std::uint64_t, std::string> now;
    for (const auto& h : before) now[h.first] = testrig::ReadRange(image, (kNtfsFirst + h.first * cs / 512) * 512, cs);
    // The first two writes are the table and the record that commits it.
    if (cut <= 2)
      EXPECT_TRUE(now == before) << "a journal cut before its commit point reached a home";
    else
      EXPECT_TRUE(now == after) << "a committed journal was not finished";
  }
}

namespace {

using Runs = std::vector<std::tuple<std::uint64_t, std::uint64_t, int>>;
Runs RunsOf(const CRunList& l) {
  Runs out;
  for (const RunNode* r = l.GetFirstRun(); r; r = r->next) out.emplace_back(r->lcn, r->length, r->sparse);
  return out;
}

struct Saved {
  Runs mft, savedMft, knownBad, bitmap, mftBitmap, mftMirr;
  std::uint64_t records, limit, mftClusters, used, claimed;
  std::uint32_t spare, skip, newBitmap;
  std::int32_t balance;
  std::uint8_t rootWalked;
};

Saved SavedOf(const CNtfsVolume& v) {
  return {RunsOf(v.mftRuns),        RunsOf(v.savedMftRuns),   RunsOf(v.knownBadRuns),     RunsOf(v.bitmapRuns),
          RunsOf(v.mftBitmapRuns),  RunsOf(v.mftMirrRuns),    v.mftRecordCount.Value(),   v.mftRecordLimit.Value(),
          v.mftClusters.Value(),    v.usedRecordCount.Value(), v.claimedAtRoot.Value(),   v.spareRecords,
          v.recordsToSkip,          v.newMftBitmapSize,       v.recordBalance,            v.rootWalked};
}

void ExpectSame(const Saved& a, const Saved& b) {
  EXPECT_EQ(a.mft, b.mft);
  EXPECT_EQ(a.savedMft, b.savedMft);
  EXPECT_EQ(a.knownBad, b.knownBad);
  EXPECT_EQ(a.bitmap, b.bitmap);
  EXPECT_EQ(a.mftBitmap, b.mftBitmap);
  EXPECT_EQ(a.mftMirr, b.mftMirr);
  EXPECT_EQ(std::make_tuple(a.records, a.limit, a.mftClusters, a.used, a.claimed),
            std::make_tuple(b.records, b.limit, b.mftClusters, b.used, b.claimed));
  EXPECT_EQ(std::make_tuple(a.spare, a.skip, a.newBitmap, a.balance, a.rootWalked),
            std::make_tuple(b.spare, b.skip, b.newBitmap, b.balance, b.rootWalked));
}

// After a reboot: a new volume object over the same disk takes the journal
// and then the saved state over from the restart record on disk.
Volume Resumed() {
  Volume w(new CNtfsVolume);
  EXPECT_EQ(w->OpenBootSector(0x80, kNtfsFirst, 0, kNtfsDisk.sectors), 0u);
  EXPECT_EQ(w->saver.Resume(), 0u);
  EXPECT_EQ(w->LoadRestartArea(), 0u);
  return w;
}

}  // namespace

TEST(NtfsJournal, TheSavedStateAndRunListsComeBackFromTheRecordAfterAReboot) {
  testrig::TempDir dir;
  const std::string image = testrig::PrivateCopy("fscore-ntfs-disk", dir);
  CCoreDisks disks;
  disks.AddImage(image);
  disks.Start();
  Saved before{};
  {
    Volume v = JournalOn();
    // Lists of more than one run and a planned list unlike the live one
    // show each slot keeps its own.
    v->knownBadRuns.Clear();
    ASSERT_EQ(v->knownBadRuns.AddCluster(CUInt64(40u)), 0u);
    ASSERT_EQ(v->knownBadRuns.AddCluster(CUInt64(90u)), 0u);
    ASSERT_EQ(v->savedMftRuns.Assign(v->mftRuns, false), 0u);
    ASSERT_EQ(v->savedMftRuns.Resize(v->mftRuns.GetClusterCount() + 64u, false, true), 0u);
    v->recordBalance = -3;
    v->recordsToSkip = 2;
    v->rootWalked = 1;
    ASSERT_EQ(v->SaveRestartArea(), 0u);
    ASSERT_EQ(v->FlushRestartRecord(), 0u);
    before = SavedOf(*v);
    ASSERT_EQ(before.knownBad.size(), 2u);
    ASSERT_NE(before.savedMft, before.mft);
  }
  disks.Reboot({image});
  ASSERT_TRUE(RestartIsPending());
  const std::string record = testrig::ReadRange(image, 56 * 512, 512);
  EXPECT_EQ(zbits::GetLE64(record.data() + 0xEC + 16), before.mft.size()) << "runs of the $MFT slot";
  EXPECT_EQ(zbits::GetLE64(record.data() + 0x14C + 16), 2u) << "runs of the bad-cluster slot";
  EXPECT_EQ(record[0x1AC], 1);
  EXPECT_EQ(record[0x1AD], 0);
  EXPECT_EQ(record[0x1AE], 0);
  Volume w = Resumed();
  ExpectSame(SavedOf(*w), before);

  // A record that does not describe the volume is refused and changes nothing.
  RestartData& r = RestartRecord();
  r.engineState[0xC4 - 0xA0] ^= 0x01;
  const Runs mirror = RunsOf(w->mftMirrRuns);
  w->mftMirrRuns.Clear();
  EXPECT_EQ(w->LoadRestartArea(), 0x1001Du);
  EXPECT_TRUE(RunsOf(w->mftMirrRuns).empty());
  r.engineState[0xC4 - 0xA0] ^= 0x01;
  zbits::PutLE64(r.engineState + 0x194 - 0xA0 + 16, mirror.size() + 500);
  EXPECT_EQ(w->LoadRestartArea(), 0x1001Du) << "a slot that names more runs than its clusters hold";
}

TEST(NtfsJournal, ACommitMakesARewrittenMftListTheValidOneAndADroppedJournalDoesNot) {
  struct Case {
    int cut;  // 0: the commit runs whole
    bool newListValid;
  };
  // The commit's first two writes are the table and the record that
  // commits it.
  for (const Case c : {Case{0, true}, Case{1, false}, Case{2, false}, Case{3, true}}) {
    SCOPED_TRACE("power lost at write " + std::to_string(c.cut) + " of the commit");
    testrig::TempDir dir;
    const std::string image = testrig::PrivateCopy("fscore-ntfs-disk", dir);
    CCoreDisks disks;
    auto faulty = disks.AddImage(image, true);
    disks.Start();
    Runs oldList, newList;
    {
      Volume v = JournalOn();
      ASSERT_EQ(v->savedMftRuns.Assign(v->mftRuns, false), 0u);
      ASSERT_EQ(v->savedMftRuns.Resize(v->mftRuns.GetClusterCount() + 64u, false, true), 0u);
      ASSERT_EQ(v->SaveRestartArea(), 0u);
      ASSERT_EQ(v->FlushRestartRecord(), 0u);
      oldList = RunsOf(v->mftRuns);
      newList = RunsOf(v->savedMftRuns);
      ASSERT_EQ(Journal(*v, v->mftLcn.Value() + 8, Cluster('m', v->clusterSize)), 0u);
      v->saver.NoteMftRunsRewritten();
      if (c.cut) faulty->CrashAtWrite(faulty->writes() + c.cut);
      EXPECT_EQ(v->CommitSaved() == 0u, c.cut == 0);
    }
    disks.Reboot({image});
    ASSERT_TRUE(RestartIsPending());
    Volume w = Resumed();
    EXPECT_EQ(RunsOf(w->mftRuns), c.newListValid ? newList : oldList);
    const std::uint8_t* record = RestartRecord().engineState - 0xA0;
    EXPECT_EQ(record[0x1AD], c.newListValid ? 1 : 0);
    EXPECT_EQ(record[0x1AE], 0) << "cleared by the commit and by the resume that drops the journal";
  }
}
