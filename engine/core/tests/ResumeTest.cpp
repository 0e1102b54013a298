// The engine's side of resuming an interrupted job, over a stand-in table of
// restart services: what is asked, what is discarded, and that a header
// taken from the disk is checked before the table follows it.
#include <gtest/gtest.h>

#include "engine/core/Commit.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/RestartServices.h"
#include "engine/core/Resume.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/DataMove.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"

namespace {

struct FakeCore {
  bool pending = true;
  EngineError resumeResult = 0;
  bool hasHeader = true;
  RestartJobHeader header;
  int questions = 0, answer = 1, resumes = 0, discards = 0, headerReads = 0, invalidations = 0, bootFixes = 0;
  bool volumeWhole = true;
  std::uint32_t bootFixOldFirst = 0, bootFixOldSize = 0;
};
FakeCore g_core;

const RestartServices kFake = {
    [] { return g_core.pending; },
    [] {
      ++g_core.resumes;
      return g_core.resumeResult;
    },
    [] {
      ++g_core.discards;
      g_core.pending = false;
      return EngineError{0};
    },
    [](RestartJobHeader* out) {
      ++g_core.headerReads;
      if (!g_core.hasHeader) return false;
      *out = g_core.header;
      return true;
    },
    [] {
      ++g_core.invalidations;
      g_core.hasHeader = false;
    },
    [](CPc*, std::uint32_t oldFirst, std::uint32_t oldSize, CPartitionBase*) {
      ++g_core.bootFixes;
      g_core.bootFixOldFirst = oldFirst;
      g_core.bootFixOldSize = oldSize;
      return EngineError{0};
    },
};

// The same, keeping the goal of an operation of several jobs.
StagedGoal g_goal;
RestartServices WithGoal() {
  RestartServices rs = kFake;
  rs.getGoal = [](StagedGoal* out) {
    *out = g_goal;
    return true;
  };
  return rs;
}

int CountedAnswer(int question, int) {
  if (question != 4) return 0;
  ++g_core.questions;
  return g_core.answer;
}

class ResumeTest : public EngineTest {
 protected:
  void SetUp() override {
    g_core = FakeCore{};
    g_core.header.newSectorCount = 20480;
    g_core.header.typeId = 0x83;
  }
  void TearDown() override {
    EngineTest::TearDown();
    SetRestartServices(nullptr);
  }
  EngineError Resume() {
    SetRestartServices(&kFake);
    SetCritAnsHandler(CountedAnswer);
    return ResumeInterruptedOperation(engine::RootStep());
  }
};

TEST_F(ResumeTest, WithoutServicesNothingIsPending) {
  StartEngine();
  SetCritAnsHandler(CountedAnswer);
  EXPECT_EQ(ResumeInterruptedOperation(engine::RootStep()), 0u);
  EXPECT_EQ(g_core.questions, 0);
}

TEST_F(ResumeTest, DeclinedResumeOnlyDiscards) {
  StartEngine();
  g_core.answer = 0;
  EXPECT_EQ(Resume(), 0u);
  EXPECT_EQ(g_core.questions, 1);
  EXPECT_EQ(g_core.discards, 1);
  EXPECT_EQ(g_core.resumes, 0);
  EXPECT_EQ(g_core.headerReads, 0);
}

// A job that has begun to change its old volume is finished whatever the
// answer: dropped, it would leave a volume no one can read.
TEST_F(ResumeTest, DeclinedResumeFinishesAJobThatChangedItsVolume) {
  StartEngine();
  RestartServices judged = kFake;
  judged.discardKeepsVolume = [] { return g_core.volumeWhole; };
  SetRestartServices(&judged);
  SetCritAnsHandler(CountedAnswer);
  g_core.answer = 0;
  g_core.hasHeader = false;
  g_core.volumeWhole = false;
  EXPECT_EQ(ResumeInterruptedOperation(engine::RootStep()), 0u);
  EXPECT_EQ(g_core.questions, 1);
  EXPECT_EQ(g_core.resumes, 1);
  EXPECT_EQ(g_core.discards, 1) << "the record goes once the job is done";

  g_core = FakeCore{};
  g_core.answer = 0;
  EXPECT_EQ(ResumeInterruptedOperation(engine::RootStep()), 0u);
  EXPECT_EQ(g_core.resumes, 0) << "a job that left its volume whole is dropped";
  EXPECT_EQ(g_core.discards, 1);
}

TEST_F(ResumeTest, FailedResumeLeavesTheTableAndTheRecord) {
  StartEngine();
  const std::string before = testrig::SfdiskDump(m_images[0]);
  g_core.resumeResult = 0x10090;
  g_core.header.oldFirstSector = 2048;
  g_core.header.newFirstSector = 4096;
  EXPECT_EQ(Resume(), 0x10090u);
  EXPECT_EQ(g_core.headerReads, 0) << "a job that did not finish moves no table entry";
  EXPECT_EQ(g_core.discards, 0);
  EXPECT_EQ(testrig::SfdiskDump(m_images[0]), before);
}

TEST_F(ResumeTest, HeaderThatDoesNotFitItsDiskChangesNothing) {
  StartEngine();
  const std::string before = testrig::SfdiskDump(m_images[0]);
  struct Case {
    std::uint32_t disk, oldFirst, newFirst, count;
    std::uint8_t type;
  };
  const Case cases[] = {
      {7, 2048, 4096, 20480, 0x83},        // no such disk
      {0, 2048, 130000, 20480, 0x83},      // beyond the disk's end
      {0, 2048, 0, 20480, 0x83},           // over the master boot record
      {0, 2048, 4096, 0, 0x83},            // no size
      {0, 2048, 4096, 20480, 0x00},        // no partition type
      {0, 2048, 4096, 20480, 0x05},        // an extended partition
      {0, 0xFFFFFFF0, 70000, 2000, 0x83},  // an old start off the disk
  };
  for (const Case& c : cases) {
    g_core.pending = true;
    g_core.hasHeader = true;
    g_core.header = RestartJobHeader{};
    g_core.header.diskIndex = c.disk;
    g_core.header.oldFirstSector = c.oldFirst;
    g_core.header.newFirstSector = c.newFirst;
    g_core.header.newSectorCount = c.count;
    g_core.header.typeId = c.type;
    EXPECT_NE(Resume(), 0u) << c.disk << " " << c.newFirst;
    EXPECT_EQ(g_core.discards, 0);
    EXPECT_EQ(testrig::SfdiskDump(m_images[0]), before);
  }
}

TEST_F(ResumeTest, PartitionCreatedInPrimaryFreeSpaceGetsItsStateAndTheBootFix) {
  StartEngine({"label: dos\nstart=2048, size=20480, type=83, bootable\n"});
  g_core.header.oldFirstSector = 100000;  // no partition starts there any more
  g_core.header.newFirstSector = 40960;
  g_core.header.state = kRestartMakeActive;
  EXPECT_EQ(Resume(), 0u);
  EXPECT_EQ(g_core.discards, 1);
  EXPECT_EQ(g_core.bootFixes, 1);
  EXPECT_EQ(g_core.bootFixOldFirst, 100000u);
  EXPECT_EQ(g_core.bootFixOldSize, 20480u) << "the moved partition's size, not the free space's";
  const std::string dump = testrig::SfdiskDump(m_images[0]);
  EXPECT_NE(dump.find("start=       40960, size=       20480, type=83, bootable"), std::string::npos) << dump;
  EXPECT_NE(dump.find("start=        2048, size=       20480, type=83\n"), std::string::npos) << dump;
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_images[0], &report)) << report;
  CPartitionBase* p = engine::RootStep()->GetPc()->FindDiskByIndex(0)->GetPartitionByStart(40960);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->IsActive());
}

TEST_F(ResumeTest, NobodyToAskLeavesTheJobPending) {
  StartEngine();
  SetRestartServices(&kFake);
  // No question handler and not unattended: the engine's "no" is nobody's.
  EXPECT_EQ(ResumeInterruptedOperation(engine::RootStep()), 0u);
  EXPECT_EQ(g_core.discards, 0);
  EXPECT_EQ(g_core.resumes, 0);
  EXPECT_TRUE(g_core.pending);
  // Unattended, the engine answers for the user: the job is finished.
  std::uint8_t mode[4] = {2, 0, 0, 0};
  ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
  g_core.hasHeader = false;
  EXPECT_EQ(ResumeInterruptedOperation(engine::RootStep()), 0u);
  EXPECT_EQ(g_core.resumes, 1);
  // The finished job leaves its record to the engine, which removes it once
  // the table (here: nothing) follows.
  EXPECT_EQ(g_core.discards, 1);
}

// A start asked to replay restart.log finishes the job a power loss
// interrupted first, whether the file is there or not.
TEST_F(ResumeTest, RestartStartFinishesTheInterruptedJobBeforeLookingForRestartLog) {
  StartEngine();
  StopEngine();
  m_running = false;
  g_core.hasHeader = false;
  SetRestartServices(&kFake);
  SetCritAnsHandler(CountedAnswer);
  EXPECT_EQ(InitEngine(kInitRestart), 73729u);
  m_running = true;
  EXPECT_EQ(g_core.questions, 1);
  EXPECT_EQ(g_core.resumes, 1);
  // Nothing pending and no file: the start does nothing.
  StopEngine();
  g_core.pending = false;
  SetCritAnsHandler(CountedAnswer);
  EXPECT_EQ(InitEngine(kInitRestart), 73729u);
  EXPECT_EQ(engine::RootStep(), nullptr);
  EXPECT_EQ(g_core.resumes, 1);
}

TEST_F(ResumeTest, InterruptedJobIsFinishedBeforeRestartLogIsReplayed) {
  StartEngine();
  std::uint8_t s[4] = {};
  ASSERT_EQ(stubAct(0, 258, s, 4), 0u);
  const std::uint32_t step = zbits::GetLE32(s);
  ASSERT_EQ(SetFlags(step, 0, 0, 0x01), 0u);
  std::uint8_t apply[4] = {};
  ASSERT_EQ(stubAct(step, 298, apply, 4), 69643u);
  StopEngine();
  m_running = false;
  g_core.hasHeader = false;
  SetRestartServices(&kFake);
  SetCritAnsHandler(CountedAnswer);
  static int s_resumesAtReplay;
  s_resumesAtReplay = -1;
  SetReplayObserver(+[](std::uint32_t at) {
    if (at == 0) s_resumesAtReplay = g_core.resumes;
  });
  EXPECT_EQ(InitEngine(kInitRestart), 0u);
  m_running = true;
  SetReplayObserver(nullptr);
  EXPECT_EQ(s_resumesAtReplay, 1) << "the replay ran before the interrupted job was finished";
  EXPECT_NE(testrig::SfdiskDump(m_images[0]).find("bootable"), std::string::npos) << "the planned operation ran";
}

// The goal of an extended partition's move comes from the disk: it must fit
// the container and its logicals as they stand before a sector is moved.
TEST_F(ResumeTest, ExtendedGoalThatDoesNotFitItsLogicalsChangesNothing) {
  StartEngine({"label: dos\nstart=2048, size=20480, type=83\nstart=30720, size=30720, type=5\n"
               "start=32768, size=10240, type=83\nstart=45056, size=10240, type=83\n"});
  const std::string before = testrig::Sha256(m_images[0]);
  struct Case {
    const char* what;
    std::uint32_t start, goal, count, done;
  };
  const Case cases[] = {
      {"more logicals begun than there are", 30720, 40960, 30720, 3},
      {"a container at neither place", 40960, 51200, 30720, 0},
      {"a goal over the primary before it", 30720, 20480, 30720, 0},
      {"a goal too short for the logicals", 30720, 40960, 20480, 0},
      {"the moved logical where the others are to go", 30720, 40960, 30720, 1},
  };
  const RestartServices services = WithGoal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_core.pending = true;
    g_core.hasHeader = false;
    g_goal = StagedGoal{};
    g_goal.kind = kStagedExtended;
    g_goal.startFirst = c.start;
    g_goal.goalFirst = c.goal;
    g_goal.goalCount = c.count;
    g_goal.done = c.done;
    SetRestartServices(&services);
    SetCritAnsHandler(CountedAnswer);
    EXPECT_NE(ResumeInterruptedOperation(engine::RootStep()), 0u);
    EXPECT_EQ(testrig::Sha256(m_images[0]), before);
  }
}

}  // namespace
