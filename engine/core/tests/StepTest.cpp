#include "engine/core/Step.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/Packed.h"
#include "engine/core/EngineState.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/core/tests/EngineFixture.h"

namespace {

class StepTest : public EngineTest {};

ObjectInfo IdAt(const std::uint8_t* rec, std::size_t at) {
  ObjectInfo id;
  std::memcpy(&id, rec + at, sizeof id);
  return id;
}

}  // namespace

TEST_F(StepTest, RootHasOneDiskPerImage) {
  StartEngine({kTwoPrimaries, "", kTwoPrimaries});
  CStep* root = ResolveStep(0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->DeviceCount(), 3u);
  ASSERT_NE(root->GetPc(), nullptr);
  EXPECT_EQ(root->GetPc()->GetChildCount(), 3u);
  EXPECT_EQ(root->GetPc()->GetParent(), root);
  EXPECT_NE(root->Library(), nullptr);
  EXPECT_EQ(InitEngine(0), 69632u);  // a second root is refused
  EXPECT_EQ(ResolveStep(0), root);
}

TEST_F(StepTest, ChainOpenCloseAndWalk) {
  StartEngine();
  const std::uint32_t s1 = OpenStep(0);
  ASSERT_NE(s1, 0u);
  std::uint8_t rec[4] = {};
  EXPECT_EQ(stubAct(0, 258, rec, 4), 69636u);  // the root already has a newer step
  const std::uint32_t s2 = OpenStep(s1);
  EXPECT_EQ(stubAct(s2, 261, rec, 4), 69637u);
  EXPECT_EQ(stubAct(0, 260, rec, 4), 69635u);
  EXPECT_EQ(stubAct(s2, 260, rec, 4), 0u);
  EXPECT_EQ(zbits::GetLE32(rec), s1);
  EXPECT_EQ(stubAct(s1, 261, rec, 4), 0u);
  EXPECT_EQ(zbits::GetLE32(rec), s2);
  EXPECT_EQ(stubAct(s1, 259, rec, 4), 69636u);  // has a newer step
  EXPECT_EQ(stubAct(0, 259, rec, 4), 69636u);   // the root, with a newer step
  EXPECT_EQ(stubAct(s2, 259, rec, 4), 0u);
  EXPECT_EQ(zbits::GetLE32(rec), s1);
  EXPECT_EQ(stubAct(s2, 261, rec, 4), 69638u);  // the closed step's handle is dead
  EXPECT_EQ(stubAct(s1, 259, rec, 4), 0u);
  EXPECT_EQ(zbits::GetLE32(rec), 0u);  // the root is the null handle
  EXPECT_EQ(stubAct(0, 259, rec, 4), 69635u);
  // Each step has its own copy of the model.
  const std::uint32_t s3 = OpenStep(0);
  CStep* step = ResolveStep(s3);
  ASSERT_NE(step, nullptr);
  EXPECT_NE(step->GetPc(), ResolveStep(0)->GetPc());
  EXPECT_EQ(step->GetPc()->GetChildCount(), 1u);
}

TEST_F(StepTest, QueuedOperationIsFoundAgainByIdInTheNextStep) {
  StartEngine();
  // Partition numbers count the disk's objects from 0: the second primary.
  const std::uint32_t p = HandleOf(0, 13, 0, 1, 1);
  ASSERT_NE(p, 0u);
  CVObject* rootPartition = ResolveVObject(p);
  std::vector<std::uint8_t> rec(457, 0);
  zbits::PutLE32(rec.data() + 453, p);
  stubAct(0, 82, rec.data(), 457);
  CStep* root = ResolveStep(0);
  ASSERT_EQ(root->QueueLength(), 1u);
  const PendingOp* op = root->GetQueueHead();
  EXPECT_EQ(op->converted, 1);
  EXPECT_EQ(op->record[140], 1);
  EXPECT_EQ(zbits::GetLE32(op->record + 453), 0u);  // the copy holds the id only
  EXPECT_EQ(zbits::GetLE32(rec.data() + 453), p);   // the caller's record is unchanged

  const std::uint32_t s1 = OpenStep(0);
  CStep* next = ResolveStep(s1);
  const ObjectInfo id = IdAt(op->record, 141);
  CVObject* found = next->GetObjectHandle(&id);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(next->GetLastError(), 0u);
  EXPECT_NE(found, rootPartition);  // the next step's own object ...
  ASSERT_TRUE(IsPartitionObject(found));
  EXPECT_EQ(static_cast<CPartitionBase*>(found)->GetFirstSector(), 22528u);  // ... for the same partition
  EXPECT_EQ(root->GetObjectHandle(&id), rootPartition);
}

// An id may name a partition by its first sector (the key at 12), as the
// scripts do: the number and primary bit then do not matter.
TEST_F(StepTest, AnIdWithAPartitionKeyFindsThePartitionThatStartsThere) {
  StartEngine({"label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=40960, type=5\n"
               "start=24576, size=8192, type=7\nstart=34816, size=8192, type=c\n"});
  const struct {
    std::uint32_t key, kind, number, flags;
    bool found;
  } cases[] = {
      {2048, 13, 9, 0, true},     // a primary, named with a wrong number and no primary bit
      {34816, 13, 0, 1, true},    // the second logical, with the primary bit
      {22528, 17, 0, 0, true},    // the extended partition
      {30000, 13, 1, 1, false},   // inside a partition, not its start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::uint8_t rec[160] = {};
    zbits::PutLE32(rec, c.kind);
    zbits::PutLE32(rec + 8, c.number);
    zbits::PutLE32(rec + 12, c.key);
    zbits::PutLE32(rec + 24, c.flags);
    const EngineError e = stubAct(0, 302, rec, sizeof rec);
    CVObject* o = ResolveVObject(zbits::GetLE32(rec + 156));
    ASSERT_EQ(o != nullptr, c.found);
    EXPECT_EQ(e, c.found ? 0u : 69638u);
    if (o) {
      EXPECT_EQ(static_cast<CPartitionBase*>(o)->GetFirstSector(), c.key);
    }
  }
}

TEST_F(StepTest, ShortAndForeignRecordsAreQueuedWithoutConversion) {
  StartEngine();
  CStep* root = ResolveStep(0);
  const std::uint32_t p = HandleOf(0, 13, 0, 1, 1);
  std::vector<std::uint8_t> shortRec(456, 0xAB);
  // The handler still runs (and refuses the record); its result is kept.
  EXPECT_EQ(stubAct(0, 82, shortRec.data(), 456), 65683u);
  const PendingOp* op = root->GetQueueHead();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->result, 65683u);
  EXPECT_EQ(std::vector<std::uint8_t>(op->record, op->record + op->length), shortRec);
  EXPECT_EQ(root->GetLastError(), 69642u);

  // A copy names its target at 120: both ids are stored.
  const std::uint32_t target = HandleOf(0, 13, 0, 2, 1);
  std::vector<std::uint8_t> copy(457, 0);
  zbits::PutLE32(copy.data() + 453, p);
  zbits::PutLE32(copy.data() + 120, target);
  stubAct(0, 88, copy.data(), 457);
  op = op->next;
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(zbits::GetLE32(op->record + 120), 0u);
  EXPECT_EQ(IdAt(op->record, 297).partitionNumber.Get(), 2u);
  EXPECT_EQ(IdAt(op->record, 141).partitionNumber.Get(), 1u);

  // A forged handle: the copy's handle is cleared, the step reports it.
  std::vector<std::uint8_t> forged(457, 0);
  zbits::PutLE32(forged.data() + 453, 0x7FFFFF00u);
  EXPECT_EQ(stubAct(0, 82, forged.data(), 457), 65556u);
  EXPECT_EQ(root->GetLastError(), 69638u);
  EXPECT_EQ(root->QueueLength(), 3u);

  // Actions outside the queued list run at once and leave no entry.
  std::vector<std::uint8_t> fill(457, 0);
  stubAct(0, 130, fill.data(), 457);
  EXPECT_EQ(root->QueueLength(), 3u);
}

TEST_F(StepTest, PartitionOfAnotherStepIsRefused) {
  StartEngine();
  const std::uint32_t s1 = OpenStep(0);
  const std::uint32_t rootPartition = HandleOf(0, 13, 0, 1, 1);
  std::vector<std::uint8_t> rec(457, 0);
  zbits::PutLE32(rec.data() + 453, rootPartition);
  EXPECT_EQ(stubAct(s1, 86, rec.data(), 457), 69639u);
  EXPECT_EQ(stubAct(0, 86, rec.data(), 457), 0u);
  // With the ids marked valid the handle comes from the id, in the addressed step.
  ObjectInfo id{};
  ASSERT_EQ(GetObjectId(ResolveVObject(rootPartition), &id), 0u);
  std::memcpy(rec.data() + 141, &id, sizeof id);
  rec[140] = 1;
  EXPECT_EQ(stubAct(s1, 86, rec.data(), 457), 0u);
  EXPECT_NE(zbits::GetLE32(rec.data() + 453), rootPartition);
  EXPECT_EQ(GetObjectId(nullptr, &id), 69642u);
}

TEST_F(StepTest, ApplyCarriesTheQueueOutAndMergesTheStep) {
  StartEngine();
  const std::uint32_t s1 = OpenStep(0);
  EXPECT_EQ(SetFlags(s1, 0, 0, 0x01), 0u);
  EXPECT_EQ(ResolveStep(s1)->QueueLength(), 1u);
  std::uint8_t apply[4] = {};
  EXPECT_EQ(stubAct(s1, 262, apply, 4), 0u);
  EXPECT_EQ(ResolveStep(s1), nullptr);  // merged into the root
  EXPECT_EQ(ResolveStep(0)->Next(), nullptr);
  EXPECT_FALSE(engine::IsRealMode());
  EXPECT_FALSE(IsUnmountLockActive());
}

TEST(EngineState, RealModeDepthDrivesTheUnmountLock) {
  engine::EnterRealMode();
  engine::EnterRealMode();
  EXPECT_TRUE(engine::IsRealMode());
  EXPECT_TRUE(IsUnmountLockActive());
  engine::LeaveRealMode();
  EXPECT_TRUE(IsUnmountLockActive());
  engine::ResetRealMode();
  EXPECT_FALSE(engine::IsRealMode());
  EXPECT_FALSE(IsUnmountLockActive());
  engine::LeaveRealMode();  // below zero: nothing
  EXPECT_EQ(engine::RealModeDepth(), 0);
}

TEST(StepNames, QueuedCodesAndOperationNames) {
  EXPECT_TRUE(IsQueuedCode(82));
  EXPECT_TRUE(IsQueuedCode(781));
  EXPECT_FALSE(IsQueuedCode(130));
  EXPECT_FALSE(IsQueuedCode(262));
  EXPECT_STREQ(OperationName(515), "Create partition");
  EXPECT_STREQ(OperationName(121), "Copy partition");
  EXPECT_STREQ(OperationName(332), "Converts basic MBR disk to basic GPT disk");
  EXPECT_EQ(OperationName(130), nullptr);
}

TEST_F(StepTest, SameMoveNeedsTheSamePartitionAndOptions) {
  StartEngine();
  CStep* root = ResolveStep(0);
  ObjectInfo id{};
  ASSERT_EQ(GetObjectId(ResolveVObject(HandleOf(0, 13, 0, 1, 1)), &id), 0u);
  auto move = [&](std::uint8_t options, const ObjectInfo& who) {
    std::vector<std::uint8_t> rec(181, 0);
    rec[0] = options;
    std::memcpy(rec.data() + 24, &who, sizeof who);
    return rec;
  };
  std::vector<std::uint8_t> a = move(1, id), b = move(1, id), c = move(9, id);
  ObjectInfo other{};
  ASSERT_EQ(GetObjectId(ResolveVObject(HandleOf(0, 13, 0, 0, 1)), &other), 0u);
  std::vector<std::uint8_t> d = move(1, other);
  PendingOp pa, pb, pc, pd;
  for (auto [op, rec] : {std::pair{&pa, &a}, {&pb, &b}, {&pc, &c}, {&pd, &d}}) {
    op->action = 513;
    op->record = rec->data();
    op->length = 181;
  }
  EXPECT_TRUE(IsSameMove(root, &pa, &pb));
  EXPECT_FALSE(IsSameMove(root, &pa, &pc));  // other options
  EXPECT_FALSE(IsSameMove(root, &pa, &pd));  // another partition
  EXPECT_FALSE(IsSameMove(root, &pa, nullptr));
  pb.action = 82;
  EXPECT_FALSE(IsSameMove(root, &pa, &pb));
  for (PendingOp* op : {&pa, &pb, &pc, &pd}) op->record = nullptr;  // the vectors own them
}
