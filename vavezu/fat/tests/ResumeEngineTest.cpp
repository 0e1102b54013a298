// Engine start over an image whose first disk carries a pending restart
// record left by an interrupted sector move, with the core's restart
// services registered: nothing asked without a record, a declined resume
// discards it while the move left its source whole and finishes it once it
// wrote over its source, a finished move takes the partition to its new
// place or creates it there, and the table written is checked with sfdisk.
#include <gtest/gtest.h>

#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Resume.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fat/FatRestartServices.h"
#include "vavezu/core/SectorMover.h"
#include "vavezu/core/tests/CoreTestRig.h"

namespace {

using testrig::Fs;
using testrig::kSector;

int g_resumeQuestions = 0;
int g_answer = 1;
int Answer(int question, int) {
  if (question == 4) {
    ++g_resumeQuestions;
    return g_answer;
  }
  return 0;
}

class ResumeEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    bio::SetCmos(&m_cmos);
    g_resumeQuestions = 0;
    g_answer = 1;
  }
  void TearDown() override {
    EngineTest::TearDown();
    SetRestartServices(nullptr);
    SetFsMessageSink(nullptr);
    SetFsQuestionFunc(nullptr);
    RestartForgetState();
    bio::SetCmos(nullptr);
  }

  // Lays out the disk (the engine's first start), then leaves the engine.
  void Layout(const std::string& script) {
    StartEngine({script});
    StopEngine();
    m_running = false;
    m_mbr = testrig::ReadRange(m_images[0], 0, kSector);
  }

  // A restartable move of the sectors, cut by a power loss at write n, as
  // the partition object runs it: its job header first.
  void InterruptedMove(std::uint32_t from, std::uint32_t to, std::uint32_t count, std::uint8_t type, int n) {
    {
      CCoreDisks disks;
      auto faulty = disks.AddImage(m_images[0], true);
      disks.Start();
      RestartSetJob(0x80, from, to, count, type, 0, 0);
      SectorMoveJob job{};
      job.sourceDisk = job.targetDisk = 0x80;
      job.transferFlags = fscore::kMoveRestartable;
      job.sourceFirstSector = from;
      job.targetFirstSector = to;
      job.sectorCount = count;
      job.hiddenSectors = to;
      faulty->CrashAtWrite(n);
      EXPECT_NE(MovePartSectors(&job), 0u);
      // What the move left in the register survives the power loss.
      std::memcpy(m_cmos.bytes, disks.m_cmos.bytes, sizeof m_cmos.bytes);
    }
    bio::SetCmos(&m_cmos);
  }

  // The engine starts over the images with the core's services registered;
  // the resume runs as the start's last act.
  void StartWithServices() {
    RegisterFatRestartServices();
    SetCritAnsHandler(Answer);
    ASSERT_EQ(InitEngine(0), 0u);
    m_running = true;
    ResumeInterruptedOperation(engine::RootStep());
  }

  // One FAT16 partition at 2048 with a file, laid out and formatted.
  void LayoutFat16() {
    Layout("label: dos\nstart=2048, size=32768, type=6\n");
    testrig::FormatOptions opt;
    opt.files = {{"keep.txt", "still here\n"}};
    ASSERT_TRUE(testrig::FormatPartition(m_images[0], testrig::PartSpan{2048, 32768, "6"}, Fs::kFat16, opt));
    m_mbr = testrig::ReadRange(m_images[0], 0, kSector);
  }

  // After a declined start: the one partition at `start`, a clean volume,
  // and the start after it asks nothing.
  void ExpectDeclinedAndSettled(std::uint64_t start) {
    EXPECT_EQ(g_resumeQuestions, 1);
    EXPECT_EQ(testrig::ReadRange(m_images[0], 0, 446), m_mbr.substr(0, 446)) << "the boot program is gone";
    const auto parts = testrig::ListPartitions(m_images[0]);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].start, start);
    std::string report;
    EXPECT_TRUE(testrig::CheckPartition(m_images[0], parts[0], Fs::kFat16, &report)) << report;
    StopEngine();
    m_running = false;
    StartWithServices();
    EXPECT_EQ(g_resumeQuestions, 1) << "nothing is pending any more";
  }

  CHardDisk* Disk0() { return engine::RootStep()->GetPc()->FindDiskByIndex(0); }

  bio::CMemoryCmos m_cmos;
  std::string m_mbr;
};

TEST_F(ResumeEngineTest, NoRecordAsksNothing) {
  Layout(kTwoPrimaries);
  StartWithServices();
  EXPECT_EQ(g_resumeQuestions, 0);
  EXPECT_EQ(testrig::ReadRange(m_images[0], 0, kSector), m_mbr);
}

// Cut after its first chunk, before any record named a chunk moved: the
// move has written nothing over its source, and the record goes.
TEST_F(ResumeEngineTest, DeclinedResumeOfAMoveThatLeftItsSourceWholeDiscardsTheRecord) {
  ASSERT_NO_FATAL_FAILURE(LayoutFat16());
  InterruptedMove(2048, 3048, 32768, 0x06, 5);
  ASSERT_NE(testrig::ReadRange(m_images[0], 0, kSector), m_mbr) << "the boot program stands in";
  g_answer = 0;
  StartWithServices();
  EXPECT_EQ(testrig::ReadRange(m_images[0], 0, kSector), m_mbr);
  ExpectDeclinedAndSettled(2048);
}

// Cut once it has written over its source: only the finished move leaves a
// volume, and it is finished whatever the answer.
TEST_F(ResumeEngineTest, DeclinedResumeOfAMoveOverItsSourceFinishesItAllTheSame) {
  ASSERT_NO_FATAL_FAILURE(LayoutFat16());
  InterruptedMove(2048, 3048, 32768, 0x06, 30);
  g_answer = 0;
  StartWithServices();
  ExpectDeclinedAndSettled(3048);
}

TEST_F(ResumeEngineTest, PartitionAtItsOldStartMovesInPlaceAndTheLayoutIsWritten) {
  ASSERT_NO_FATAL_FAILURE(LayoutFat16());
  InterruptedMove(2048, 3048, 32768, 0x06, 20);
  StartWithServices();
  EXPECT_EQ(g_resumeQuestions, 1);

  const std::string dump = testrig::SfdiskDump(m_images[0]);
  EXPECT_NE(dump.find("start=        3048, size=       32768"), std::string::npos) << dump;
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_images[0], &report)) << report;
  // The boot code and disk signature are the real ones again.
  EXPECT_EQ(testrig::ReadRange(m_images[0], 0, 446), m_mbr.substr(0, 446));
  EXPECT_TRUE(testrig::CheckPartition(m_images[0], testrig::PartSpan{3048, 32768, "6"}, Fs::kFat16, &report))
      << report;
  // The model follows without a rebuild.
  CPartitionBase* p = Disk0()->GetPartitionByStart(3048);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetSectorCount(), 32768u);
  EXPECT_EQ(Disk0()->GetPartitionByStart(2048), nullptr);
}

TEST_F(ResumeEngineTest, GonePartitionIsCreatedAsLogicalInItsNewPlace) {
  Layout("label: dos\nstart=2048, size=100000, type=5\n");
  // The volume was at 5000 inside the extended partition; its entry has gone.
  testrig::FormatOptions opt;
  opt.files = {{"keep.txt", "still here\n"}};
  ASSERT_TRUE(testrig::FormatPartition(m_images[0], testrig::PartSpan{5000, 20480, "83"}, Fs::kExt2, opt));
  InterruptedMove(5000, 16065, 20480, 0x83, 12);
  StartWithServices();
  EXPECT_EQ(g_resumeQuestions, 1);

  const auto parts = testrig::ListPartitions(m_images[0]);
  ASSERT_EQ(parts.size(), 2u) << testrig::SfdiskDump(m_images[0]);
  EXPECT_EQ(parts[1].start, 16065u);
  EXPECT_EQ(parts[1].sectors, 20480u);
  EXPECT_EQ(parts[1].type, "83");
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_images[0], &report)) << report;
  EXPECT_TRUE(testrig::CheckPartition(m_images[0], parts[1], Fs::kExt2, &report)) << report;
  // The model was built again from the disk.
  CPartitionBase* p = Disk0()->GetPartitionByStart(16065);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->IsFreeSpace());
  EXPECT_FALSE(p->IsPrimary());
}

}  // namespace
