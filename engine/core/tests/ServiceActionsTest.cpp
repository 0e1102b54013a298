// The dry runs of moves and copies (a throw-away step: no trace on the
// disks, the queue, the journal or the caller's record) and the step-level
// service actions.
#include "engine/core/ServiceActions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bio/TextLog.h"
#include "common/Packed.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineState.h"
#include "engine/core/Journal.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"

namespace {

class ServiceActionsTest : public EngineTest {
 protected:
  // What a dry run must leave alone.
  struct Trace {
    std::string table, journal;
    std::uint32_t queue;
    bool operator==(const Trace&) const = default;
  };
  Trace Snapshot() {
    Journal()->Flush(ResolveStep(0));
    return {testrig::SfdiskDump(m_images[0]), testrig::ReadFile(EngineFolder() + "/stubact.log"),
            ResolveStep(0)->QueueLength()};
  }
  static std::uint32_t At(std::uint32_t sector) {
    CPartitionBase* p = ResolveStep(0)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(sector);
    return p ? p->GetHandle() : 0;
  }
  static std::vector<std::uint8_t> MoveRecord(std::uint32_t partition, std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint8_t> rec(181, 0);
    zbits::PutLE64(rec.data() + 4, first);
    zbits::PutLE64(rec.data() + 12, count);
    zbits::PutLE32(rec.data() + 20, partition);
    return rec;
  }
  static std::vector<std::uint8_t> CopyRecord(std::uint32_t source, std::uint32_t target) {
    std::vector<std::uint8_t> rec(457, 0);
    zbits::PutLE32(rec.data() + 453, source);
    zbits::PutLE32(rec.data() + 120, target);
    return rec;
  }
};

TEST_F(ServiceActionsTest, DryMoveAnswersAsTheMoveAndLeavesNoTrace) {
  StartEngine();
  const std::uint32_t first = At(2048);
  ASSERT_NE(first, 0u);
  // A shrink that fits, and one that runs past the disk's end.
  for (const std::uint64_t count : {std::uint64_t{10000}, std::uint64_t{1} << 30}) {
    SCOPED_TRACE(count);
    std::vector<std::uint8_t> rec = MoveRecord(first, 2048, count);
    const std::vector<std::uint8_t> original = rec;
    const Trace before = Snapshot();
    const std::uint32_t dry = stubAct(0, 514, rec.data(), 181);
    EXPECT_EQ(rec, original);
    // The same record checked again gives the same answer.
    EXPECT_EQ(stubAct(0, 514, rec.data(), 181), dry);
    EXPECT_TRUE(Snapshot() == before);
    EXPECT_FALSE(ResolveStep(0)->Next());
    // The move itself answers the same.
    std::vector<std::uint8_t> real = original;
    EXPECT_EQ(stubAct(0, 513, real.data(), 181), dry);
    if (count == 10000) {
      EXPECT_EQ(dry, 0u);
    } else {
      EXPECT_NE(dry, 0u);
    }
  }
}

TEST_F(ServiceActionsTest, DryRunRefusalsAndTheJournalAfterThem) {
  StartEngine();
  std::vector<std::uint8_t> rec = MoveRecord(At(2048), 2048, 10000);
  EXPECT_EQ(stubAct(0, 514, rec.data(), 180), 69658u);
  EXPECT_EQ(stubAct(0, 514, nullptr, 181), 69642u);
  // The journal still records what follows.
  const std::string before = Snapshot().journal;
  EXPECT_EQ(stubAct(0, 513, rec.data(), 181), 0u);
  EXPECT_GT(Snapshot().journal.size(), before.size());

  std::vector<std::uint8_t> copy = CopyRecord(At(2048), At(64000));
  EXPECT_EQ(stubAct(0, 89, copy.data(), 456), 65683u);
  EXPECT_EQ(stubAct(0, 89, nullptr, 457), 69642u);
  std::vector<std::uint8_t> noHandles(457, 0);
  EXPECT_EQ(stubAct(0, 89, noHandles.data(), 457), 65556u);
  // A child step already open: the dry run cannot open its own.
  std::uint8_t child[4] = {};
  ASSERT_EQ(stubAct(0, 258, child, 4), 0u);
  EXPECT_EQ(stubAct(0, 514, rec.data(), 181), 69636u);
  // From the child, a partition of the root is another step's, dry or not.
  const std::uint32_t childStep = zbits::GetLE32(child);
  std::vector<std::uint8_t> foreign = MoveRecord(At(2048), 2048, 10000);
  EXPECT_EQ(stubAct(childStep, 514, foreign.data(), 181), 69639u);
  EXPECT_EQ(stubAct(childStep, 513, foreign.data(), 181), 69639u);
  std::uint8_t back[4] = {};
  EXPECT_EQ(stubAct(zbits::GetLE32(child), 259, back, 4), 0u);
}

TEST_F(ServiceActionsTest, DryCopyKeepsTheCallersRecordAndAnswersAsTheCopy) {
  StartEngine();
  const std::uint32_t source = At(2048), target = At(64000);
  ASSERT_NE(source, 0u);
  ASSERT_NE(target, 0u);
  std::vector<std::uint8_t> rec = CopyRecord(source, target);
  const std::vector<std::uint8_t> original = rec;
  const Trace before = Snapshot();
  const std::uint32_t dry = stubAct(0, 89, rec.data(), 457);
  EXPECT_EQ(rec, original);
  EXPECT_EQ(stubAct(0, 89, rec.data(), 457), dry);
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(stubAct(0, 88, rec.data(), 457), dry);
}

TEST_F(ServiceActionsTest, DryCopyWithTheMoveBitAnswersAsTheMove) {
  StartEngine();
  // The second primary moved to the free space behind it.
  std::vector<std::uint8_t> rec = CopyRecord(At(22528), At(64000));
  rec[3] = 0x80;
  zbits::PutLE32(rec.data() + 20, 40960);
  zbits::PutLE32(rec.data() + 116, 65536);
  const std::vector<std::uint8_t> original = rec;
  const Trace before = Snapshot();
  const std::uint32_t dry = stubAct(0, 89, rec.data(), 457);
  EXPECT_EQ(rec, original);
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(stubAct(0, 88, rec.data(), 457), dry);
  EXPECT_EQ(dry, 0u);
}

TEST_F(ServiceActionsTest, DryRunInRealModeStaysVirtualAndKeepsRealMode) {
  StartEngine();
  // A create in the free space behind the second primary.
  std::vector<std::uint8_t> rec(1421, 0);
  zbits::PutLE32(&rec[0], 0);
  zbits::PutLE32(&rec[8], 16065);
  zbits::PutLE32(&rec[16], At(64000));
  rec[180] = 0x02;
  const Trace before = Snapshot();
  engine::EnterRealMode();
  const EngineError dry = DryRunInStep(ResolveStep(0), 515, rec.data(), static_cast<std::uint32_t>(rec.size()), {16});
  EXPECT_TRUE(engine::IsRealMode());
  engine::LeaveRealMode();
  EXPECT_FALSE(engine::IsRealMode());
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(stubAct(0, 515, rec.data(), static_cast<std::uint32_t>(rec.size())), dry);
  EXPECT_EQ(dry, 0u);
}

TEST_F(ServiceActionsTest, StepServices) {
  StartEngine();
  std::vector<std::uint8_t> rec(180, 0);
  EXPECT_EQ(stubAct(0, 532, rec.data(), 4), 69656u);
  // Cluster maps: the request follows the handle.
  EXPECT_EQ(stubAct(0, 538, rec.data(), 23), 69642u);
  EXPECT_EQ(stubAct(0, 538, rec.data(), 24), 65556u);
  // Redistribution and its query: records, then the partition.
  EXPECT_EQ(stubAct(0, 548, rec.data(), 179), 69642u);
  EXPECT_EQ(stubAct(0, 547, rec.data(), 180), 69642u);  // null handle
  EXPECT_EQ(stubAct(0, 548, rec.data(), 180), 65541u);
  zbits::PutLE32(rec.data(), 0x7777);
  EXPECT_EQ(stubAct(0, 547, rec.data(), 180), 65541u);
  // A partition by handle: its allowed operations decide; a disk that
  // cannot redistribute yet says so, and nothing is set in real mode.
  zbits::PutLE32(rec.data(), At(2048));
  const std::uint32_t r = stubAct(0, 548, rec.data(), 180);
  EXPECT_TRUE(r == 73730u || r == kNotSupported) << r;
  EXPECT_EQ(zbits::GetLE32(rec.data() + 176), 0u);
  // Action 547 fills nothing for a partition that is not HFS.
  zbits::PutLE32(rec.data() + 160, 5);
  EXPECT_EQ(stubAct(0, 547, rec.data(), 180), 0u);
  EXPECT_EQ(zbits::GetLE32(rec.data() + 160), 5u);

  // setSwitcher: 1 and 2 set the mode, other values change nothing.
  std::uint32_t mode = 2;
  EXPECT_EQ(stubAct(0, 524, &mode, 4), 0u);
  EXPECT_TRUE(engine::IsUnattended());
  mode = 3;
  EXPECT_EQ(stubAct(0, 524, &mode, 4), 0u);
  EXPECT_TRUE(engine::IsUnattended());
  mode = 1;
  EXPECT_EQ(stubAct(0, 524, &mode, 4), 0u);
  EXPECT_FALSE(engine::IsUnattended());
  EXPECT_EQ(stubAct(0, 524, &mode, 3), 69658u);
  EXPECT_EQ(stubAct(0, 526, nullptr, 0), 0u);
}

}  // namespace
