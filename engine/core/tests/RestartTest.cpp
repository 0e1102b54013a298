#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "bio/BioEnv.h"
#include "bio/RestartLog.h"
#include "common/Packed.h"
#include "engine/core/Commit.h"
#include "engine/core/EngineServices.h"
#include "engine/core/EngineState.h"
#include "engine/core/Step.h"
#include "engine/core/StepServices.h"
#include "vossel/LayoutSettings.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"

namespace {

class RestartTest : public EngineTest {
 protected:
  std::string LogPath() const { return EngineFolder() + "/restart.log"; }
  bool LogExists() const {
    struct stat st;
    return ::stat(LogPath().c_str(), &st) == 0;
  }
  std::vector<std::uint32_t> Kinds() const {
    const std::string bytes = testrig::ReadFile(LogPath());
    std::vector<std::uint32_t> kinds;
    for (std::size_t at = 0; at + 24 <= bytes.size();) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
      EXPECT_EQ(std::string(bytes.data() + at, 4), "INF1");
      kinds.push_back(zbits::GetLE32(p + 12));
      const std::uint32_t total = zbits::GetLE32(p + 8);
      if (total < 27) break;
      at += total;
    }
    return kinds;
  }
  // Plans the deletion of the second primary on the root, then a move of
  // the first one into the space it leaves and its activation on a newer
  // step, and applies that step with reboot.
  void PlanWithReboot() {
    std::uint8_t mode[4] = {2, 0, 0, 0};  // unattended: the deletion is not asked about
    ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
    std::vector<std::uint8_t> del(457, 0);
    zbits::PutLE32(del.data() + 453, HandleOf(0, 13, 0, 1, 1));
    ASSERT_EQ(stubAct(0, 81, del.data(), 457), 0u);
    std::uint8_t s[4] = {};
    ASSERT_EQ(stubAct(0, 258, s, 4), 0u);
    const std::uint32_t step = zbits::GetLE32(s);
    std::vector<std::uint8_t> move(181, 0);
    zbits::PutLE64(move.data() + 4, kMovedTo);
    zbits::PutLE64(move.data() + 12, 20480);
    zbits::PutLE32(move.data() + 20, HandleOf(step, 13, 0, 0, 1));
    ASSERT_EQ(stubAct(step, 513, move.data(), 181), 0u);
    ASSERT_EQ(SetFlags(step, 0, 0, 0x01), 0u);
    std::uint8_t apply[4] = {};
    EXPECT_EQ(stubAct(step, 298, apply, 4), 69643u);
    // Nothing was carried out: the plan is still queued and the disk as it was.
    EXPECT_EQ(ResolveStep(step)->QueueLength(), 2u);
    EXPECT_EQ(testrig::ListPartitions(m_images[0]).size(), 2u);
  }
  // The disk after the whole plan: the one partition at its new place, active.
  void ExpectPlanCarriedOut() {
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(m_images[0], &report)) << report;
    const std::string dump = testrig::SfdiskDump(m_images[0]);
    const auto parts = testrig::ListPartitions(m_images[0]);
    ASSERT_EQ(parts.size(), 1u) << dump;
    EXPECT_EQ(parts[0].start, kMovedTo) << dump;
    EXPECT_EQ(parts[0].sectors, 20480u) << dump;
    EXPECT_NE(dump.find("bootable"), std::string::npos) << dump;
  }
  static constexpr std::uint64_t kMovedTo = 30720;
};

}  // namespace

TEST_F(RestartTest, RebootCarriesTheOperationsOutAtTheNextStart) {
  StartEngine();
  PlanWithReboot();
  // The older step's operation is written too, before the newer ones.
  EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{81, 513, 82}));
  struct stat st;
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // queued records may hold passwords
  EXPECT_EQ(Restart(1), 0u);
  EXPECT_FALSE(LogExists());
  ExpectPlanCarriedOut();
  EXPECT_FALSE(engine::IsRealMode());
  // Without the file a restart start is refused.
  EXPECT_EQ(Restart(1), 73729u);
}

TEST_F(RestartTest, CrashDuringReplayKeepsWhatIsLeft) {
  StartEngine();
  PlanWithReboot();
  // The machine dies as the second operation starts.
  ASSERT_TRUE(CrashDuringRestartAt(1));
  // The first operation finished and left the file; the other two wait.
  ASSERT_TRUE(LogExists());
  EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{513, 82}));
  EXPECT_EQ(testrig::ListPartitions(m_images[0]).size(), 1u) << "the deletion is done";
  m_running = true;
  EXPECT_EQ(InitEngine(1), 0u);
  EXPECT_FALSE(LogExists());
  ExpectPlanCarriedOut();
}

TEST_F(RestartTest, DamagedOrForeignRecordsAreNotReplayed) {
  StartEngine();
  // An action the engine never queues is refused before anything runs.
  std::vector<std::uint8_t> rec(16 + 27, 0);
  std::memcpy(rec.data(), "INF1", 4);
  zbits::PutLE32(rec.data() + 4, 0x90091FC2);
  zbits::PutLE32(rec.data() + 8, static_cast<std::uint32_t>(rec.size()));
  zbits::PutLE32(rec.data() + 12, 130);
  zbits::PutLE32(rec.data() + 16, 2);
  zbits::PutLE32(rec.data() + 20, 16);
  testrig::WriteFile(LogPath(), std::string(rec.begin(), rec.end()));
  EXPECT_EQ(Restart(1), 73744u);
  // A wrong magic: the file is refused and removed.
  rec[0] = 'X';
  testrig::WriteFile(LogPath(), std::string(rec.begin(), rec.end()));
  EXPECT_EQ(Restart(1), 73744u);
  EXPECT_FALSE(LogExists());
}

// A creation planned with reboot is carried out at the next start: the
// partition is on the disk where the plan put it, and the table passes
// sfdisk --verify.
TEST_F(RestartTest, ACreationWaitsForTheNextStart) {
  ZREQUIRE_TOOL("sfdisk");
  StartEngine();
  std::uint8_t mode[4] = {2, 0, 0, 0};  // unattended: the deletion is not asked about
  ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
  std::vector<std::uint8_t> del(457, 0);
  zbits::PutLE32(del.data() + 453, HandleOf(0, 13, 0, 1, 1));
  ASSERT_EQ(stubAct(0, 81, del.data(), 457), 0u);
  const std::uint32_t step = OpenStep();
  CHardDisk* disk = ResolveStep(step)->GetPc()->FindDiskByIndex(0);
  CPartitionBase* freeSpace = disk->GetPartitionAtSector(30720);
  ASSERT_TRUE(freeSpace && freeSpace->IsFreeSpace());
  std::vector<std::uint8_t> create(457, 0);
  zbits::PutLE32(create.data() + 20, 20480);
  create[53] = 0x83;
  zbits::PutLE32(create.data() + 116, 30720);
  zbits::PutLE32(create.data() + 453, freeSpace->GetHandle());
  ASSERT_EQ(stubAct(step, 80, create.data(), 457), 0u);
  CPartitionBase* planned = disk->GetPartitionAtSector(30720 + 10240);
  ASSERT_TRUE(planned && !planned->IsFreeSpace());
  const std::uint64_t first = planned->GetFirstSector(), sectors = planned->GetSectorCount();
  std::uint8_t apply[4] = {};
  EXPECT_EQ(stubAct(step, 298, apply, 4), 69643u);
  EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{81, 80}));
  EXPECT_EQ(testrig::ListPartitions(m_images[0]).size(), 2u) << "nothing is carried out before the restart";

  EXPECT_EQ(Restart(1), 0u);
  EXPECT_FALSE(LogExists());
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_images[0], &report)) << report;
  const std::string dump = testrig::SfdiskDump(m_images[0]);
  const auto parts = testrig::ListPartitions(m_images[0]);
  ASSERT_EQ(parts.size(), 2u) << dump;
  EXPECT_EQ(parts[0].start, 2048u) << dump;
  EXPECT_EQ(parts[1].start, first) << dump;
  EXPECT_EQ(parts[1].sectors, sectors) << dump;
  EXPECT_EQ(parts[1].type, "83") << dump;
}

TEST(RestartRecords, HandlesAreClearedAndShortRecordsRefused) {
  std::vector<std::uint8_t> rec(457, 0xFF);
  ASSERT_TRUE(ScrubRecordHandles(82, rec.data(), 457));
  EXPECT_EQ(zbits::GetLE32(rec.data() + 453), 0u);
  EXPECT_EQ(zbits::GetLE32(rec.data() + 120), 0u);
  EXPECT_EQ(rec[141], 0xFF);  // the ids stay
  EXPECT_FALSE(ScrubRecordHandles(82, rec.data(), 456));
  std::vector<std::uint8_t> move(181, 0xFF);
  ASSERT_TRUE(ScrubRecordHandles(513, move.data(), 181));
  EXPECT_EQ(zbits::GetLE32(move.data() + 20), 0u);
  EXPECT_TRUE(ScrubRecordHandles(44, nullptr, 0));  // no handles in its layout
}

namespace {

std::vector<std::string> g_logLines;
int OnApplyLog(std::uint32_t, std::int32_t, std::int32_t, const char* text, std::uint32_t) {
  g_logLines.push_back(text ? text : "");
  return 0;
}
int g_bootIniPasses = 0;
EngineError CountBootIniPass() {
  ++g_bootIniPasses;
  return 0;
}

class ApplyTest : public EngineTest {
 protected:
  void SetUp() override {
    g_logLines.clear();
    g_bootIniPasses = 0;
    EngineServices s;
    s.correctBootIniAfterApply = CountBootIniPass;
    SetEngineServices(&s);
    m_savedTrace = bio::BioPaths().traceFile;
    bio::BioPaths().traceFile = m_dir.File("bio.c.log");
  }
  void TearDown() override {
    EngineTest::TearDown();
    SetEngineServices(nullptr);
    engine::SetRebuildNeeded(false);
    bio::BioPaths().traceFile = m_savedTrace;
  }
  void WatchLog() {
    std::uint8_t table[36] = {};
    zbits::PutLE32(table + 20, RegisterProgressCallback(5, reinterpret_cast<void*>(OnApplyLog)));
    ASSERT_EQ(stubAct(0, 289, table, sizeof table), 0u);
  }
  // The partitions of disk d as the root's model has them: (first, count).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ModelPartitions(std::uint32_t d) {
    std::vector<KernelPartitionNode> nodes;
    EXPECT_EQ(CollectKernelPartitions(ResolveStep(0), &nodes), 0u);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const KernelPartitionNode& n : nodes)
      if (n.disk.Get() == d) out.emplace_back(n.firstSector.Get(), n.sectorCount.Get());
    return out;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> SfdiskPartitions(std::uint32_t d) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const testrig::PartSpan& p : testrig::ListPartitions(m_images[d])) out.emplace_back(p.start, p.sectors);
    return out;
  }
  bool Logged(const std::string& text) const {
    for (const std::string& l : g_logLines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string m_savedTrace;
  static constexpr const char* kThreePrimaries =
      "label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=8192, type=83\nstart=18432, size=8192, "
      "type=7\n";
};

}  // namespace

TEST(RebuildCodes, TheOperationsThatChangeTheLayoutBeyondTheModel) {
  for (std::int32_t code : {33, 105, 114, 119, 272, 274, 281, 291, 303, 513}) EXPECT_TRUE(IsRebuildCode(code)) << code;
  for (std::int32_t code : {0, 44, 80, 81, 84, 87, 103, 262, 298, 519, 546}) EXPECT_FALSE(IsRebuildCode(code)) << code;
}

TEST(InterruptSafety, TheOperationsACutCanHurt) {
  PendingOp op;
  for (std::int32_t code : {85, 87, 105, 107, 108, 109, 111, 112, 299, 303, 513, 519, 521}) {
    op.action = code;
    EXPECT_FALSE(IsInterruptSafe(&op)) << code;
  }
  for (std::int32_t code : {33, 80, 81, 82, 84, 103, 119, 269, 546, 0}) {
    op.action = code;
    EXPECT_TRUE(IsInterruptSafe(&op)) << code;
  }
  // Removing the backup partition hurts only when its space goes to a neighbour.
  std::uint8_t word[4] = {1, 0, 0, 0};
  op.action = 334;
  op.record = word;
  op.length = 4;
  EXPECT_FALSE(IsInterruptSafe(&op));
  word[0] = 0;
  EXPECT_TRUE(IsInterruptSafe(&op));
  op.record = nullptr;
}

TEST_F(ApplyTest, AnApplyThatNeedsARebuildReadsTheModelFromTheDisks) {
  StartEngine({kTwoPrimaries, kTwoPrimaries});
  WatchLog();
  const std::uint32_t step = OpenStep(0);
  ASSERT_EQ(SetFlags(step, 1, 0, 0x01), 0u);
  // Disk 0 changes in a way the model does not follow.
  ASSERT_TRUE(testrig::Sfdisk(m_images[0], kThreePrimaries));
  engine::SetRebuildNeeded(true);
  EXPECT_NE(ModelPartitions(0), SfdiskPartitions(0));
  std::uint8_t out[4] = {};
  ASSERT_EQ(stubAct(step, 262, out, 4), 0u);
  EXPECT_FALSE(engine::IsRebuildNeeded());
  EXPECT_EQ(ResolveStep(step), nullptr);
  ASSERT_NE(ResolveStep(0), nullptr);
  EXPECT_EQ(ResolveStep(0)->Next(), nullptr);
  EXPECT_EQ(ModelPartitions(0), SfdiskPartitions(0));
  EXPECT_EQ(ModelPartitions(1), SfdiskPartitions(1));
  EXPECT_TRUE(Logged("Rebuilding partitions info..."));
  EXPECT_EQ(g_bootIniPasses, 1);
  // The kernel was told the tables afterwards.
  EXPECT_NE(testrig::ReadFile(m_dir.File("bio.c.log")).find("\nRepartLinuxDrive\n"), std::string::npos);
}

TEST_F(ApplyTest, NoRebuildWhileANewerStepHoldsOperations) {
  StartEngine({kTwoPrimaries, kTwoPrimaries});
  const std::uint32_t older = OpenStep(0);
  const std::uint32_t newer = OpenStep(older);
  ASSERT_EQ(SetFlags(older, 1, 0, 0x01), 0u);
  ASSERT_EQ(SetFlags(newer, 1, 1, 0x01), 0u);
  ASSERT_TRUE(testrig::Sfdisk(m_images[0], kThreePrimaries));
  engine::SetRebuildNeeded(true);
  std::uint8_t out[4] = {};
  ASSERT_EQ(stubAct(older, 262, out, 4), 0u);
  // The plan on the newer step stays, over the model it was made on.
  EXPECT_NE(ResolveStep(newer), nullptr);
  EXPECT_EQ(ResolveStep(newer)->QueueLength(), 1u);
  EXPECT_TRUE(engine::IsRebuildNeeded());
  EXPECT_EQ(ModelPartitions(0).size(), 2u);
  // Applying the newer one too rebuilds.
  ASSERT_EQ(stubAct(newer, 262, out, 4), 0u);
  EXPECT_FALSE(engine::IsRebuildNeeded());
  EXPECT_EQ(ModelPartitions(0), SfdiskPartitions(0));
}

TEST_F(ApplyTest, TheBootIniPassFollowsEveryApplyAndResume) {
  StartEngine();
  WatchLog();
  const std::uint32_t step = OpenStep(0);
  ASSERT_EQ(SetFlags(step, 0, 0, 0x01), 0u);
  std::uint8_t out[4] = {};
  ASSERT_EQ(stubAct(step, 262, out, 4), 0u);
  EXPECT_EQ(g_bootIniPasses, 1);
  // Without a rebuild the model stays and the notice is still given.
  EXPECT_TRUE(Logged("Rebuilding partitions info..."));
  const std::uint32_t again = OpenStep(0);
  ASSERT_EQ(SetFlags(again, 0, 1, 0x01), 0u);
  ASSERT_EQ(stubAct(again, 298, out, 4), 69643u);
  EXPECT_EQ(g_bootIniPasses, 2);
  EXPECT_EQ(Restart(1), 0u);
  EXPECT_EQ(g_bootIniPasses, 3);
}

TEST_F(ApplyTest, LogModeThreeWritesTheLogsOutAfterAnApply) {
  StartEngine();
  std::vector<std::uint8_t> settings(sizeof(LayoutSettings), 0);
  ASSERT_EQ(stubAct(0, 4, settings.data(), static_cast<std::uint32_t>(settings.size())), 0u);
  settings[42] = 3;
  ASSERT_EQ(stubAct(0, 40, settings.data(), static_cast<std::uint32_t>(settings.size())), 0u);
  const std::string journal = EngineFolder() + "/stubact.log";
  const std::uint32_t step = OpenStep(0);
  ASSERT_EQ(SetFlags(step, 0, 0, 0x01), 0u);
  EXPECT_EQ(testrig::ReadFile(journal).find("Set partition flags"), std::string::npos);  // still in memory
  std::uint8_t out[4] = {};
  ASSERT_EQ(stubAct(step, 262, out, 4), 0u);
  EXPECT_NE(testrig::ReadFile(journal).find("Set partition flags"), std::string::npos);
}

TEST_F(RestartTest, ARecoveryRecordGoesBeforeTheWaitingOperations) {
  StartEngine();
  PlanWithReboot();
  std::vector<std::uint8_t> boot(kRestartBootRecordSize, 0x11);
  ASSERT_EQ(WriteRestartSteps(ResolveStep(0), boot.data()), 0u);
  EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{778, 81, 513, 82}));
  // Its handles name nothing in the next process.
  const std::string bytes = testrig::ReadFile(LogPath());
  EXPECT_EQ(zbits::GetLE32(bytes.data() + 24 + 13), 0u);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[24 + 17]), 0x11);
  // A damaged record ends the copy; what came before it is kept.
  std::string damaged = bytes;
  const std::uint32_t first = zbits::GetLE32(damaged.data() + 8);
  const std::uint32_t second = zbits::GetLE32(damaged.data() + first + 8);
  damaged[first + second] = 'X';
  testrig::WriteFile(LogPath(), damaged);
  EXPECT_EQ(WriteRestartSteps(ResolveStep(0), boot.data()), 73744u);
  EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{778, 778, 81}));
  // Without a file the record stands alone.
  ::unlink(LogPath().c_str());
  ASSERT_EQ(WriteRestartSteps(ResolveStep(0), boot.data()), 0u);
  EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{778}));
}
