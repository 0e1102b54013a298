// The restart record's life cycle on a memory disk: installation over a
// master boot record, progress through the CMOS restart register, nested
// jobs, pending records, resume and discard, and the save areas.
#include <gtest/gtest.h>

#include <cstring>

#include "common/Packed.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/SectorMover.h"
#include "vavezu/core/TempFiles.h"
#include "vavezu/core/tests/CoreTestRig.h"

namespace {

constexpr std::uint64_t kDiskSectors = 131072;

std::vector<std::uint8_t> MakeMbr(std::uint32_t firstStart, std::uint8_t type = 0x83) {
  std::vector<std::uint8_t> s(512, 0);
  for (int i = 0; i < 440; ++i) s[i] = static_cast<std::uint8_t>(0x90 + i % 7);  // some boot code
  zbits::PutLE32(&s[440], 0x12345678);
  s[446 + 4] = type;
  zbits::PutLE32(&s[446 + 8], firstStart);
  zbits::PutLE32(&s[446 + 12], 20480);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

class RestartTest : public ::testing::Test {
 protected:
  void StartWith(const std::vector<std::uint8_t>& mbr) {
    m_disks.Clear();
    m_mem = std::make_shared<bio::CMemoryDisk>(kDiskSectors);
    m_mem->Poke(0, mbr.data(), 512);
    // Sectors 56 and 62 hold something recognisable.
    std::vector<std::uint8_t> fill(512, 0xC3);
    m_mem->Poke(56 * 512, fill.data(), 512);
    m_mem->Poke(62 * 512, fill.data(), 512);
    m_faulty = std::make_shared<bio::CFaultyDisk>(m_mem);
    m_disks.AddDevice(m_faulty);
    m_disks.Start();
  }
  std::vector<std::uint8_t> Sector(std::uint64_t n) {
    std::vector<std::uint8_t> s(512);
    m_mem->Peek(n * 512, s.data(), 512);
    return s;
  }
  // A sector move of kind 5 recorded and installed as a new job would.
  void InstallMoveJob() {
    RestartData& r = RestartRecord();
    r.jobKind = fscore::kJobSectorMove;
    SectorMoveJob job{};
    job.sourceDisk = job.targetDisk = 0x80;
    job.transferFlags = fscore::kMoveRestartable;
    job.sourceFirstSector = 2048;
    job.targetFirstSector = 4096;
    job.sectorCount = 20480;
    std::memcpy(r.jobCopy, &job, kSectorMoveJobHead);
    ASSERT_EQ(RestartOpenBootDisk(), 0);
    ASSERT_EQ(RestartInstall(), 0);
  }

  CCoreDisks m_disks;
  std::shared_ptr<bio::CMemoryDisk> m_mem;
  std::shared_ptr<bio::CFaultyDisk> m_faulty;
};

TEST_F(RestartTest, InstallSavesMbrWritesProgramAndRemovalRestoresIt) {
  const auto mbr = MakeMbr(2048);
  StartWith(mbr);
  m_disks.m_cmos.bytes[bio::kCmosRestartProgress] = 0x5A;
  m_disks.m_cmos.bytes[8] = 0x07;  // the clock's month
  InstallMoveJob();

  const auto s0 = Sector(0);
  EXPECT_EQ(std::memcmp(&s0[440], "Kvrt", 4), 0);
  EXPECT_EQ(std::memcmp(&s0[446], &mbr[446], 64), 0) << "the real partition table";
  EXPECT_EQ(s0[510], 0x55);
  EXPECT_EQ(s0[511], 0xAA);
  EXPECT_EQ(std::memcmp(s0.data(), kRestartBootProgram, 440), 0);
  EXPECT_EQ(Sector(62), mbr);
  RestartData onDisk{};
  ASSERT_TRUE(LoadRecord(onDisk, Sector(56).data(), 512));
  EXPECT_EQ(onDisk.jobKind, fscore::kJobSectorMove);
  EXPECT_EQ(onDisk.savedCmos, 0x5A);
  EXPECT_EQ(m_disks.m_cmos.bytes[bio::kCmosRestartProgress], 0);
  EXPECT_TRUE(RestartIsPending());

  EXPECT_FALSE(RestartRemove());
  EXPECT_EQ(Sector(0), mbr);
  EXPECT_EQ(m_disks.m_cmos.bytes[bio::kCmosRestartProgress], 0x5A);
  EXPECT_EQ(m_disks.m_cmos.bytes[8], 0x07) << "the clock's registers are never used";
  EXPECT_FALSE(RestartIsPending());
}

TEST_F(RestartTest, InstallRefusesWhenPartitionDataLiesInTheGap) {
  // A partition from sector 1 (a GPT's protective entry, or an old layout)
  // owns sectors 56 and 62; a disk without a boot record is not touched.
  for (const auto& mbr : {MakeMbr(1, 0xEE), MakeMbr(32, 0x83), MakeMbr(62, 0x07)}) {
    StartWith(mbr);
    ASSERT_EQ(RestartOpenBootDisk(), 0);
    const int writesBefore = m_faulty->writes();
    EXPECT_EQ(RestartInstall(), static_cast<int>(fscore::kCodeDenied));
    EXPECT_EQ(m_faulty->writes(), writesBefore);
    EXPECT_EQ(Sector(0), mbr);
    EXPECT_EQ(Sector(56), std::vector<std::uint8_t>(512, 0xC3));
    EXPECT_EQ(Sector(62), std::vector<std::uint8_t>(512, 0xC3));
    EXPECT_FALSE(RestartRemove());
    EXPECT_EQ(Sector(0), mbr);
    RestartForgetState();
  }
  auto noSignature = MakeMbr(2048);
  noSignature[510] = 0;
  StartWith(noSignature);
  ASSERT_EQ(RestartOpenBootDisk(), 0);
  EXPECT_EQ(RestartInstall(), static_cast<int>(fscore::kCodeDenied));
  EXPECT_EQ(Sector(0), noSignature);
}

// Without the boot program nothing reads the record, and sector 56 may be
// someone else's: a job whose restart support was refused, or that ended
// before it installed it, writes no record there, however it records its
// progress or ends.
TEST_F(RestartTest, NoRecordIsWrittenBeforeTheProgramIsInstalled) {
  for (const auto& mbr : {MakeMbr(1, 0xEE), MakeMbr(2048)}) {
    StartWith(mbr);
    ASSERT_EQ(RestartOpenBootDisk(), 0);
    const bool gapTaken = mbr[446 + 8] == 1;
    if (gapTaken) EXPECT_EQ(RestartInstall(), static_cast<int>(fscore::kCodeDenied));
    const int writesBefore = m_faulty->writes();
    RestartEnterJob();
    RestartRecord().jobKind = fscore::kJobResize;
    EXPECT_EQ(RestartSaveProgress(1, 40), 0u);
    EXPECT_EQ(RestartStageRecord(), 0u);
    EXPECT_FALSE(RestartRemove());
    RestartLeaveJob();
    EXPECT_FALSE(RestartRemove());
    EXPECT_EQ(m_faulty->writes(), writesBefore);
    EXPECT_EQ(Sector(0), mbr);
    EXPECT_EQ(Sector(56), std::vector<std::uint8_t>(512, 0xC3));
    EXPECT_EQ(Sector(62), std::vector<std::uint8_t>(512, 0xC3));
    RestartForgetState();
  }
}

// Whether a job will have restart support is known before it writes: the
// answer matches the installation's, and asking writes nothing.
TEST_F(RestartTest, CanInstallAnswersAsTheInstallationWould) {
  for (const auto& mbr : {MakeMbr(2048), MakeMbr(1, 0xEE), MakeMbr(62, 0x07)}) {
    StartWith(mbr);
    const int writes = m_faulty->writes();
    const bool can = RestartCanInstall();
    EXPECT_EQ(m_faulty->writes(), writes);
    ASSERT_EQ(RestartOpenBootDisk(), 0);
    EXPECT_EQ(can, RestartInstall() == 0);
    // Installed by this process, it is there for the next job too.
    if (can) EXPECT_TRUE(RestartCanInstall());
    EXPECT_FALSE(RestartRemove());
    RestartForgetState();
  }
  // A record left by a job before this process started is not ours to take.
  StartWith(MakeMbr(2048));
  InstallMoveJob();
  RestartForgetState();
  EXPECT_FALSE(RestartCanInstall());
}

// An operation of several jobs keeps its goal through the removals of its
// jobs' restart support; with the goal alone the record is still pending,
// and the goal ends with the operation's own removal.
TEST_F(RestartTest, GoalOutlivesTheJobsAndEndsWithTheOperation) {
  StartWith(MakeMbr(2048));
  RestartGoal goal{};
  goal.startFirst = 2048;
  goal.goalFirst = 4096;
  goal.goalCount = 30720;
  goal.kind = 1;
  RestartSetGoal(goal);
  // How far the operation has come stands beside the goal, with it.
  RestartSetGoalDone(2);
  ASSERT_EQ(RestartOpenBootDisk(), 0);
  ASSERT_EQ(RestartInstall(), 0);
  RestartEnterJob();
  InstallMoveJob();
  EXPECT_FALSE(RestartRemove());  // the inner job ends
  RestartLeaveJob();
  RestartForgetState();  // the next start
  EXPECT_TRUE(RestartIsPending()) << "kind 0, no header, the goal";
  RestartGoal kept{};
  ASSERT_TRUE(RestartGetGoal(&kept));
  EXPECT_EQ(kept.goalFirst, 4096u);
  EXPECT_EQ(kept.goalCount, 30720u);
  EXPECT_EQ(kept.startFirst, 2048u);
  EXPECT_EQ(RestartGetGoalDone(), 2u);
  EXPECT_EQ(RestartResume(), 0u);
  EXPECT_EQ(RestartDiscard(), 0u);
  EXPECT_FALSE(RestartGetGoal(&kept));
  EXPECT_EQ(Sector(0), MakeMbr(2048));
  EXPECT_FALSE(RestartIsPending());
}

// What the resize driver saw of the job it was given.
struct ResumedSeen {
  int calls = 0;
  bool resuming = false;
  std::uint32_t depth = 0;
};
ResumedSeen g_resumed;

std::uint32_t SeeResumedResize(FsJobParams*) {
  ++g_resumed.calls;
  g_resumed.resuming = RestartResumingJob();
  g_resumed.depth = RestartDepth();
  return 0;
}

// A resize taken up by a start is the record's own job at any depth (the
// engine takes it up as one job of an operation): what the record names of
// it is its to finish. A job that starts afresh, at any depth, is not.
TEST_F(RestartTest, AResumedJobKnowsItIsTheRecordsOwnAtAnyDepth) {
  StartWith(MakeMbr(2048));
  RestartRecord().jobKind = fscore::kJobResize;
  RestartRecord().jobCopy[0] = 0x80;
  zbits::PutLE32(RestartRecord().jobCopy + 8, 2048);
  zbits::PutLE32(RestartRecord().jobCopy + 12, 20480);
  ASSERT_EQ(RestartOpenBootDisk(), 0);
  ASSERT_EQ(RestartInstall(), 0);
  EXPECT_FALSE(RestartResumingJob()) << "a job that starts afresh";
  RestartEnterJob();
  EXPECT_FALSE(RestartResumingJob()) << "a job of an operation that starts afresh";
  RestartLeaveJob();
  const FsResizeFunc before = GetFsResizeDriver();
  SetFsResizeDriver(SeeResumedResize);
  for (const std::uint32_t depth : {0u, 1u}) {
    SCOPED_TRACE("taken up at depth " + std::to_string(depth));
    RestartForgetState();  // the next start
    g_resumed = {};
    ASSERT_TRUE(RestartIsPending());
    ASSERT_EQ(RestartOpenBootDisk(), 0);
    for (std::uint32_t i = 0; i < depth; ++i) RestartEnterJob();
    EXPECT_EQ(RestartResume(), 0u);
    for (std::uint32_t i = 0; i < depth; ++i) RestartLeaveJob();
    EXPECT_EQ(g_resumed.calls, 1);
    EXPECT_TRUE(g_resumed.resuming);
    EXPECT_EQ(g_resumed.depth, depth);
    EXPECT_FALSE(RestartResumingJob()) << "once the resume has returned";
  }
  SetFsResizeDriver(before);
  EXPECT_EQ(RestartDiscard(), 0u);
  EXPECT_EQ(Sector(0), MakeMbr(2048));
}

// The places a removal of the temporary files was given.
struct TempRemoval {
  int calls = 0;
  std::uint8_t disk = 0, mask = 0;
  std::uint32_t first = 0, firstSector0 = 0;
};
TempRemoval g_tempRemoval;

std::uint32_t RemoveTempFiles(std::uint8_t disk, std::uint32_t first, std::uint8_t mask, const SaveArea* places) {
  ++g_tempRemoval.calls;
  g_tempRemoval.disk = disk;
  g_tempRemoval.first = first;
  g_tempRemoval.mask = mask;
  g_tempRemoval.firstSector0 = places[0].firstSector;
  return 0;
}

// A job of an operation ends by clearing its kind, so a record may name
// temporary files under kind none (its header kept for the table): a
// discard takes the files away whatever the kind.
TEST_F(RestartTest, DiscardRemovesTheTempFilesTheRecordNamesWhateverItsKind) {
  StartWith(MakeMbr(2048));
  TempFileServices files{};
  files.remove = RemoveTempFiles;
  SetTempFileServices(&files);
  g_tempRemoval = {};
  RestartSetJob(0x80, 2048, 2048, 20480, 0x06, 0, 0);
  RestartData& r = RestartRecord();
  r.jobKind = fscore::kJobNone;
  r.restartFlags |= fscore::kRestartTempFiles;
  r.tempDisk = 0x80;
  r.moveCount = 40960;
  r.tempFiles = 0x1F;
  for (int i = 0; i < 5; ++i) {
    r.saveAreas[i].firstSector = 41000 + 8 * i;
    r.saveAreas[i].capacity = 8;
    r.saveAreas[i].length = 512;
  }
  ASSERT_EQ(RestartOpenBootDisk(), 0);
  ASSERT_EQ(RestartInstall(), 0);
  RestartForgetState();  // the next start
  ASSERT_TRUE(RestartIsPending()) << "kind 0 with its header";
  EXPECT_EQ(RestartDiscard(), 0u);
  EXPECT_EQ(g_tempRemoval.calls, 1);
  EXPECT_EQ(g_tempRemoval.disk, 0x80);
  EXPECT_EQ(g_tempRemoval.first, 40960u);
  EXPECT_EQ(g_tempRemoval.mask, 0x1F);
  EXPECT_EQ(g_tempRemoval.firstSector0, 41000u);
  EXPECT_EQ(Sector(0), MakeMbr(2048));
  EXPECT_FALSE(RestartIsPending());
  SetTempFileServices(nullptr);
}

TEST_F(RestartTest, NewJobDoesNotOverwriteAJobStillPending) {
  StartWith(MakeMbr(2048));
  InstallMoveJob();
  const auto record = Sector(56);
  RestartForgetState();  // the next start, which has not taken the job up
  RestartRecord().jobKind = fscore::kJobResize;
  ASSERT_EQ(RestartOpenBootDisk(), 0);
  EXPECT_EQ(RestartInstall(), static_cast<int>(fscore::kCodeDenied));
  EXPECT_EQ(Sector(56), record);
  EXPECT_EQ(Sector(62), MakeMbr(2048));
  RestartForgetState();
  EXPECT_TRUE(RestartIsPending());
}

TEST_F(RestartTest, ProgressSplitsBetweenRegisterAndRecord) {
  StartWith(MakeMbr(2048));
  InstallMoveJob();
  RestartSetProgress(2, 25);
  EXPECT_EQ(m_disks.m_cmos.bytes[bio::kCmosRestartProgress], 0x02);
  RestartData onDisk{};
  ASSERT_TRUE(LoadRecord(onDisk, Sector(56).data(), 512));
  EXPECT_EQ(onDisk.progress, 0x202u);
  std::uint32_t position = 0, step = 0;
  ASSERT_TRUE(RestartDecodePosition(&position, &step));
  EXPECT_EQ(position, 25u);
  EXPECT_EQ(step, 2u);

  // Positions inside the same twelve only touch the register.
  RestartSetProgress(3, 0);
  const int writes = m_faulty->writes();
  for (std::uint32_t p = 1; p < 12; ++p) {
    RestartSetProgress(3, p);
    ASSERT_TRUE(RestartDecodePosition(&position, &step));
    EXPECT_EQ(position, p);
  }
  EXPECT_EQ(m_faulty->writes(), writes);
  RestartSetProgress(3, 12);
  EXPECT_GT(m_faulty->writes(), writes);
  ASSERT_TRUE(RestartDecodePosition(&position, &step));
  EXPECT_EQ(position, 12u);
}

TEST_F(RestartTest, PositionBeforeTheFirstRecordIsZeroNeverMinusOne) {
  StartWith(MakeMbr(2048));
  InstallMoveJob();
  std::uint32_t position = 99, step = 99;
  ASSERT_TRUE(RestartDecodePosition(&position, &step));
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(step, 0u);
  // A register that holds no position is not guessed at.
  m_disks.m_cmos.bytes[bio::kCmosRestartProgress] = 0x1F;
  EXPECT_FALSE(RestartDecodePosition(&position, &step));
}

TEST_F(RestartTest, InnerJobNeitherReinstallsNorRemovesTheProgram) {
  StartWith(MakeMbr(2048));
  InstallMoveJob();
  RestartEnterJob();
  // The inner job records its own job before it installs.
  zbits::PutLE32(RestartRecord().jobCopy + 12, 8192);
  const int writes = m_faulty->writes();
  ASSERT_EQ(RestartInstall(), 0);
  EXPECT_EQ(m_faulty->writes(), writes + 1) << "only the record";
  RestartRecord().jobKind = fscore::kJobSectorMove;
  EXPECT_FALSE(RestartRemove());
  RestartData onDisk{};
  ASSERT_TRUE(LoadRecord(onDisk, Sector(56).data(), 512));
  EXPECT_EQ(onDisk.jobKind, fscore::kJobNone);
  EXPECT_EQ(std::memcmp(&Sector(0)[440], "Kvrt", 4), 0);
  RestartLeaveJob();
  EXPECT_FALSE(RestartRemove());
  EXPECT_EQ(Sector(0), MakeMbr(2048));
}

TEST_F(RestartTest, RecordWrittenOnlyWhenItChanges) {
  StartWith(MakeMbr(2048));
  InstallMoveJob();
  int writes = m_faulty->writes();
  ASSERT_EQ(RestartWriteRecord(), 0);
  EXPECT_EQ(m_faulty->writes(), writes) << "the disk holds this record already";
  RestartSetProgress(0, 30);  // past the twelve the register holds: the record changes
  EXPECT_EQ(m_faulty->writes(), writes + 1);
  ASSERT_EQ(RestartWriteRecord(), 0);
  EXPECT_EQ(m_faulty->writes(), writes + 1) << "a flush after the progress record";
  RestartData onDisk{};
  ASSERT_TRUE(LoadRecord(onDisk, Sector(56).data(), 512));
  EXPECT_EQ(onDisk.progress, RestartRecord().progress);
  // Once the boot disk is opened anew, what it holds is not taken on trust.
  ASSERT_EQ(RestartOpenBootDisk(), 0);
  writes = m_faulty->writes();
  ASSERT_EQ(RestartWriteRecord(), 0);
  EXPECT_EQ(m_faulty->writes(), writes + 1);
}

// Whether a declined start may drop the pending record: only while the job
// has left its old volume whole, as its kind and state tell.
TEST_F(RestartTest, ADiscardKeepsTheVolumeOnlyWhileTheJobLeftItWhole) {
  StartWith(MakeMbr(2048));
  EXPECT_TRUE(RestartDiscardKeepsVolume()) << "nothing pending";
  struct Case {
    const char* what;
    std::uint8_t kind;
    std::uint32_t source, target;  // a sector move of 20480 sectors
    std::uint32_t chunksRecorded;
    bool header, keeps;
    std::uint16_t jobsBegun = 0;  // of an operation of several jobs
  };
  const Case cases[] = {
      {"a move onto free space, any chunk", fscore::kJobSectorMove, 2048, 40960, 4, true, true},
      {"an overlapping move before its first record", fscore::kJobSectorMove, 2048, 6112, 0, true, true},
      {"an overlapping move once a record names a chunk", fscore::kJobSectorMove, 2048, 6112, 1, true, false},
      {"a move done whose table is still to follow", fscore::kJobNone, 2048, 6112, 6, true, false},
      {"between two jobs of an operation", fscore::kJobNone, 0, 0, 0, false, true},
      {"a defragmentation", fscore::kJobDefrag, 0, 0, 0, false, false},
      {"a resize no engine judges", fscore::kJobResize, 2048, 2048, 0, true, false},
      {"the first job of an operation, its source whole", fscore::kJobSectorMove, 2048, 40960, 4, true, true, 1},
      {"the second job of an operation, its source whole", fscore::kJobSectorMove, 2048, 40960, 4, true, false, 2},
      {"between the second and the third job", fscore::kJobNone, 0, 0, 0, false, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestartForgetState();
    RestartData& r = RestartRecord();
    r = {};
    SectorMoveJob job{};
    job.sourceDisk = job.targetDisk = 0x80;
    job.sourceFirstSector = c.source;
    job.targetFirstSector = c.target;
    job.sectorCount = 20480;
    RecordMoveJob(job);
    if (c.kind == fscore::kJobResize) {
      std::memset(r.jobCopy, 0, sizeof r.jobCopy);
      r.jobCopy[0] = 0x80;
      zbits::PutLE32(r.jobCopy + 8, 2048);
      zbits::PutLE32(r.jobCopy + 12, 20480);
    }
    r.jobKind = c.kind;
    zbits::PutLE32(r.jobCopy + fscore::kMoveCountOffset, c.chunksRecorded);
    if (c.kind == fscore::kJobNone) r.restartFlags = 0;
    if (c.kind == fscore::kJobNone || c.jobsBegun) {
      RestartGoal goal{};
      goal.goalFirst = 6112;
      goal.goalCount = 20480;
      RestartSetGoal(goal);
      RestartSetGoalDone(c.jobsBegun);
    }
    if (c.header) RestartSetJob(0x80, c.source, c.target, 20480, 0x83, 0, 0);
    ASSERT_EQ(RestartOpenBootDisk(), 0);
    ASSERT_EQ(RestartInstall(), 0);
    RestartForgetState();
    ASSERT_TRUE(RestartIsPending());
    EXPECT_EQ(RestartDiscardKeepsVolume(), c.keeps);
    ASSERT_EQ(RestartDiscard(), 0u);
  }
}

TEST_F(RestartTest, PendingKindsAfterReboot) {
  StartWith(MakeMbr(2048));
  EXPECT_FALSE(RestartIsPending()) << "no marker";

  // A resize needs the resize driver: a clear error, the record stays.
  RestartRecord().jobKind = fscore::kJobResize;
  RestartRecord().jobCopy[0] = 0x80;
  zbits::PutLE32(RestartRecord().jobCopy + 8, 2048);
  zbits::PutLE32(RestartRecord().jobCopy + 12, 20480);
  ASSERT_EQ(RestartOpenBootDisk(), 0);
  ASSERT_EQ(RestartInstall(), 0);
  RestartForgetState();
  EXPECT_TRUE(RestartIsPending());
  EXPECT_EQ(RestartResume(), zerr::kInvalidOpcode);
  RestartForgetState();
  EXPECT_TRUE(RestartIsPending());

  // A resize step above 12 is invalid restart data.
  RestartRecord() = {};
  RestartRecord().jobKind = fscore::kJobResize;
  RestartRecord().progress = 13;
  DriveParams dp{};
  ASSERT_EQ(GetDriveParameters(0x80, &dp, 0), 0u);
  std::uint8_t sector[512];
  ASSERT_TRUE(StoreRecord(RestartRecord(), sector, sizeof sector));
  ASSERT_EQ(AbsRW(bio::kAbsWrite, &dp, 56, 1, sector), 0u);
  RestartForgetState();
  EXPECT_EQ(RestartProcess(0), fscore::kCodeBadRestartData);

  // Kind 0 is pending only with a valid job header.
  RestartRecord() = {};
  ASSERT_TRUE(StoreRecord(RestartRecord(), sector, sizeof sector));
  ASSERT_EQ(AbsRW(bio::kAbsWrite, &dp, 56, 1, sector), 0u);
  EXPECT_FALSE(RestartIsPending());
  RestartSetJob(0x80, 2048, 4096, 20480, 0x83, 0, 0);
  ASSERT_TRUE(StoreRecord(RestartRecord(), sector, sizeof sector));
  ASSERT_EQ(AbsRW(bio::kAbsWrite, &dp, 56, 1, sector), 0u);
  RestartForgetState();
  EXPECT_TRUE(RestartIsPending());
  EXPECT_EQ(RestartRecord().hdrDisk, 0);
  EXPECT_EQ(RestartRecord().hdrFirstSector2, 4096u);

  EXPECT_EQ(RestartDiscard(), 0u);
  EXPECT_EQ(Sector(0), MakeMbr(2048));
  EXPECT_FALSE(RestartIsPending());
}

TEST_F(RestartTest, HostileMoveRecordIsRefusedBeforeAnythingMoves) {
  StartWith(MakeMbr(2048));
  struct Case {
    std::uint8_t source, target, mode;
    std::uint32_t from, to, count, chunks;
  };
  const Case cases[] = {
      {0x80, 0x80, 0, 2048, 4096, static_cast<std::uint32_t>(kDiskSectors), 0},  // beyond the disk
      {0x80, 0x81, 0, 2048, 4096, 20480, 0},                                     // no such disk
      {0x80, 0x80, 0, 2048, 4096, 0, 0},                                         // nothing to move
      {0x80, 0x80, fscore::kMoveWipe, 2048, 4096, 20480, 0},                     // a wipe is never recorded
      {0x80, 0x80, 0, 2048, 4096, 20480, 100},                                   // more chunks than the job has
  };
  for (const Case& c : cases) {
    RestartRecord() = {};
    RestartRecord().jobKind = fscore::kJobSectorMove;
    SectorMoveJob job{};
    job.sourceDisk = c.source;
    job.targetDisk = c.target;
    job.modeFlags = c.mode;
    job.transferFlags = fscore::kMoveRestartable;
    job.sourceFirstSector = c.from;
    job.targetFirstSector = c.to;
    job.sectorCount = c.count;
    std::memcpy(RestartRecord().jobCopy, &job, kSectorMoveJobHead);
    zbits::PutLE32(RestartRecord().jobCopy + fscore::kMoveCountOffset, c.chunks);
    RestartRecord().restartFlags = fscore::kRestartMoveCount;
    ASSERT_EQ(RestartOpenBootDisk(), 0);
    ASSERT_EQ(RestartInstall(), 0);
    RestartForgetState();
    const int writes = m_faulty->writes();
    EXPECT_EQ(RestartResume(), 0x1001Du);
    EXPECT_EQ(m_faulty->writes(), writes);
    EXPECT_TRUE(RestartIsPending());
    EXPECT_EQ(RestartDiscard(), 0u);
    RestartForgetState();
  }
}

TEST_F(RestartTest, TempFilesModeIsRefusedUpFront) {
  FsJobParams job{};
  EXPECT_EQ(RestartCheckJob(job), 0u);
  job.tempFirstSector = 100000;
  EXPECT_EQ(RestartCheckJob(job), fscore::kCodeDenied);
  job.modes = fscore::kModeFast;
  EXPECT_EQ(RestartCheckJob(job), 0u) << "fast mode runs without restart support";
}

TEST_F(RestartTest, SaveAreasKeepTheirDataAndRefuseWhatDoesNotFit) {
  StartWith(MakeMbr(2048));
  std::uint8_t data[700];
  for (int i = 0; i < 700; ++i) data[i] = static_cast<std::uint8_t>(i * 3);
  EXPECT_EQ(SaveAreaWrite(0, sizeof data, data), 1) << "restart not active";
  RestartRecord().jobCopy[0] = 0x80;
  RestartRecord().saveAreas[0].firstSector = 30000;
  RestartRecord().saveAreas[0].capacity = 2;
  ASSERT_EQ(RestartOpenBootDisk(), 0);
  EXPECT_EQ(SaveAreaWrite(0, 1025, data), 2);
  ASSERT_EQ(SaveAreaWrite(0, sizeof data, data), 0);
  std::uint32_t size = 0;
  std::uint8_t* back = nullptr;
  ASSERT_EQ(SaveAreaRead(0, &size, &back), 0);
  std::unique_ptr<std::uint8_t[]> owned(back);
  ASSERT_EQ(size, sizeof data);
  EXPECT_EQ(std::memcmp(back, data, size), 0);

  std::uint8_t entries[4 * 32] = {};
  entries[0] = 0xE5;
  entries[32] = 'A';
  entries[64] = 0;
  entries[96] = 'B';
  EXPECT_EQ(CompactDirEntries(entries, 4), 2u);
  EXPECT_EQ(entries[0], 'A');
  EXPECT_EQ(entries[32], 'B');
  EXPECT_EQ(entries[64], 0);
}

}  // namespace
