// The entry's own answers and, for every action of the action table, the
// result of a record one byte short, exactly long enough (zero-filled) and
// null, over an image disk whose writes are counted. Work that is not built
// answers 65683 once the length check passed; an action answers 0 only for
// work it did (stated for each below), and a refusal writes nothing.
#include "engine/core/StubAct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bio/TestDisks.h"
#include "common/Packed.h"
#include "engine/core/ActCodeTable.h"
#include "engine/core/ActionTable.h"
#include "engine/core/EngineRecords.h"
#include "engine/core/Step.h"
#include "engine/model/PartitionBase.h"
#include "engine/core/tests/EngineFixture.h"

namespace {

constexpr std::uint32_t kNS = 65683;  // not supported / invalid operation code
constexpr std::uint32_t kNone = 0xFFFFFFFF;

struct LengthCase {
  std::int32_t code;
  std::uint32_t minimum;  // 0: the length is not checked (16 bytes are sent)
  std::uint32_t shortResult;
  std::uint32_t exactResult;
  std::uint32_t nullResult;
};

// From the action table's lengths and errors, the entry's answers and the
// routing; partition actions with a zeroed record name no partition (65556).
constexpr LengthCase kCases[] = {
    {-1, 0, kNS, kNS, kNS},
    {128, 529, 65683, 0, 65683}, {129, 373, 65683, 65553, 65683}, {130, 457, 69658, 65556, 69658},
    {131, 0, kNS, kNS, kNS}, {132, 0, kNS, kNS, kNS}, {133, 0, kNS, kNS, kNS}, {134, 0, kNS, kNS, kNS},
    {135, 28, 69658, 65556, 69658},
    {6, 0, kNS, kNS, kNS}, {1, 0, kNS, kNS, kNS}, {2, 0, kNS, kNS, kNS}, {3, 0, kNS, kNS, kNS},
    {4, 10749, 65683, 0, 65683}, {5, 52, 65683, 0, 65683},
    {32, 0, kNS, kNS, kNS}, {33, 373, 65683, 65553, 65683},
    {34, 0, kNS, kNS, kNS}, {35, 0, kNS, kNS, kNS}, {36, 0, kNS, kNS, kNS}, {37, 0, kNS, kNS, kNS},
    {38, 0, kNS, kNS, kNS}, {39, 0, kNS, kNS, kNS},
    {40, 10749, 65683, 0, 65683},
    {43, 462, 69658, 69641, 69658}, {51, 462, 69658, 69641, 69658}, {44, 0, kNS, kNS, kNS},
    {45, 0, kNS, kNS, kNS}, {46, 0, kNS, kNS, kNS}, {47, 0, kNS, kNS, kNS},
    {49, 462, 65683, 65553, 65683}, {50, 180, 65683, 65553, 65683},
    {80, 457, 65683, 65556, 65683}, {81, 457, 65683, 65556, 65683}, {82, 457, 65683, 65556, 65683},
    {83, 457, 65683, 65556, 65683}, {84, 457, 65683, 65556, 65683}, {85, 457, 65683, 65556, 65683},
    {86, 457, 65683, 65556, 65683},
    {87, 457, 69642, 69642, 69642},  // the move rewrite needs a partition handle
    {88, 457, 69642, 65556, 69642},  // rewrite length check first; bit 7 clear: the copy itself
    {89, 0, kNS, kNS, kNS},
    {121, 462, 69642, 65556, 69642},
    {90, 457, 65683, 65556, 65683}, {91, 457, 65683, 65556, 65683}, {93, 457, 65683, 65556, 65683},
    {94, 457, 65683, 65556, 65683}, {95, 457, 65683, 65556, 65683},
    {96, 457, 65683, 65556, 65683}, {97, 457, 65683, 65556, 65683},
    {98, 457, 65683, 65556, 65683}, {99, 457, 65683, 65556, 65683}, {100, 457, 65683, 65556, 65683},
    {103, 176, 69642, 65556, 69642},
    {105, 457, 65683, 65556, 65683}, {107, 457, 65683, 65556, 65683}, {108, 457, 65683, 65556, 65683},
    {109, 457, 65683, 65556, 65683}, {110, 1312, 65683, 65556, 65683},
    {111, 457, 65683, 65556, 65683}, {112, 457, 65683, 65556, 65683}, {113, 1312, 65683, 65556, 65683},
    {114, 168, 69642, 65556, 69642}, {116, 1793, 69642, 65556, 69642}, {117, 1312, 69642, 65556, 69642},
    {118, 164, 69642, 69642, 69642}, {119, 1312, 65683, 65556, 65683},
    {257, 0, kNone, kNone, 0},  // the record is the handler itself: only null is sent
    {258, 4, 65683, 0, 65683}, {259, 4, 65683, 69635, 65683}, {260, 4, 65683, 69635, 65683},
    {261, 4, 65683, 69637, 65683}, {262, 4, 65683, 0, 65683}, {263, 4, 65683, kNS, 65683},
    {264, 0, kNS, kNS, kNS},
    {265, 169, 69642, 69642, 69642},
    {266, 0, 0, 0, 0},
    {329, 4, 65683, 0, 65683},
    {267, 172, 65683, 69642, 65683}, {268, 172, 65683, 69642, 65683},
    {269, 164, 69642, 69642, 69642},
    {272, 0, kNS, kNS, kNS}, {273, 0, kNS, kNS, kNS}, {274, 0, kNS, kNS, kNS},
    {275, 0, kNS, kNS, kNS},
    {278, 0, kNS, kNS, kNS}, {279, 0, kNS, kNS, kNS}, {280, 0, kNS, kNS, kNS}, {281, 0, kNS, kNS, kNS},
    {282, 0, kNS, kNS, kNS}, {283, 6, 65562, kNS, 65562},  // no burning services in the core alone
    {284, 923, 65562, 0, 69642},
    {285, 0, 0, 0, 0},  // nothing queued touches an object in use
    {286, 0, 0, 0, 65683},
    {287, 165, 69642, 69642, 69642}, {288, 8, 69642, kNS, 69642},
    {289, 36, 69642, 0, 69642},
    {290, 800, 69642, 65553, 69642}, {291, 800, 69642, 65553, 69642},
    {292, 517, 65562, kNS, 65562},
    {293, 25, 69642, 0, 69642},
    {294, 0, kNS, kNS, kNS},
    {296, 0, 69642, 69642, 69642},  // the first word must give the length
    {297, 0, kNS, kNS, kNS},
    {298, 0, 69643, 69643, 69643},  // apply with reboot: the operations wait in restart.log
    {299, 325, 69658, 65541, 69658},
    {300, 0, 0, 0, 0},
    {301, 36, 69642, 0, 69642},
    {302, 160, 69658, 69638, 69658},  // a zeroed ObjectId names nothing
    {303, 168, 69642, 65553, 69642},
    {304, 0, kNS, kNS, kNS}, {305, 0, kNS, kNS, kNS}, {306, 0, kNS, kNS, kNS}, {307, 0, kNS, kNS, kNS},
    {308, 0, kNS, kNS, kNS}, {309, 0, kNS, kNS, kNS},
    {310, 0, 0, 0, 0},
    {311, 0, kNS, kNS, kNS}, {312, 0, kNS, kNS, kNS},
    {313, 160, 69658, 0, 69658},  // handle 0: the record stays as it was
    {314, 16, 65683, 69638, 65683}, {315, 16, 65683, 69638, 65683}, {316, 16, 65683, 69638, 65683},
    {317, 16, 65683, 69638, 65683},
    {328, 0, kNS, kNS, kNS},
    {513, 181, 69658, 65541, 69642}, {514, 0, 69658, 69658, 69642}, {515, 1421, 69658, 65541, 69642},
    {516, 1707, 69658, 65541, 69642}, {517, 1707, 69658, 65541, 69642},
    {518, 0, kNS, kNS, kNS},
    {519, 168, 69658, 65541, 69642},
    {520, 26, 69658, 0, 69642},  // 26 letters are written: a shorter record is refused
    {521, 182, 69658, 65541, 69642}, {522, 182, 69658, 65541, 69642}, {523, 1312, 69658, 65541, 69642},
    {524, 4, 69658, 0, 69642},
    {525, 1312, 69658, 65541, 69642},
    {526, 0, 0, 0, 0},
    {527, 16, 69658, 0, 69642},
    {528, 0, 0, 0, 0},
    {530, 8, 69658, 0, 69642}, {531, 0, 69642, 69642, 69642},
    {546, 174, 69658, 69638, 69642},
    {532, 0, 69656, 69656, 69642}, {533, 4, 69658, 0, 69642},
    {534, 0, kNS, kNS, 69642},
    {535, 4, 69658, 0, 69642},
    {536, 4, 69658, 0, 69642},
    // The boot manager's and the recovery environment's actions have their
    // length rules; their handler is the Windows boot code's, not linked here.
    {769, 1100, 69658, kNS, 69642}, {770, 371, 69658, kNS, 69642}, {771, 371, 69658, kNS, 69642},
    {772, 285, 69658, kNS, 69642}, {773, 285, 69658, kNS, 69642}, {774, 2797636, 69658, kNS, 69642},
    {775, 2797636, 69658, kNS, 69642}, {776, 1237, 69658, kNS, 69642},
    {777, 1237, 69658, kNS, 69642}, {778, 1237, 69658, kNS, 69642}, {779, 1237, 69658, kNS, 69642},
    {318, 0, kNS, kNS, kNS},
    {537, 164, 69658, 65541, 69642}, {538, 0, 69642, 69642, 69642},
    {539, 462, 69658, kNS, 69642}, {540, 462, 69658, kNS, 69642},
    {541, 264, 69642, 69642, 69642},
    {548, 0, 69642, 69642, 69642},
    {549, 1312, 69658, 65541, 69642},
    {333, 4, 65683, 0, 65683}, {334, 4, 65683, 0, 65683},
    {335, 520, 65683, 69642, 65683},  // two empty paths
};

// What an action that answers 0 did; every 0 among the cases above has a row.
enum class Done {
  kRecord,   // it wrote its answer into the record
  kState,    // it changed the engine's own state (a flag, a callback, the settings, a step)
  kNothing,  // its answer is "none" and its definition gives it nothing else to do
};
struct Success {
  std::int32_t code;
  Done done;
};
constexpr Success kSuccesses[] = {
    {4, Done::kRecord},     {5, Done::kRecord},     {128, Done::kRecord},   {258, Done::kRecord},
    {284, Done::kRecord},   {286, Done::kRecord},   {293, Done::kRecord},   {301, Done::kRecord},
    {520, Done::kNothing},  {527, Done::kNothing},  {530, Done::kRecord},   {533, Done::kRecord},
    {536, Done::kRecord},
    {40, Done::kState},     {257, Done::kState},    {262, Done::kNothing},  {266, Done::kState},
    {289, Done::kState},    {300, Done::kState},    {524, Done::kState},    {526, Done::kState},
    {528, Done::kState},
    // No conflict, no question handler, handle 0, no data at risk, no backup
    // partition (none to delete), no action observer.
    {285, Done::kNothing},  {310, Done::kNothing},  {313, Done::kNothing},  {329, Done::kNothing},
    {333, Done::kNothing},  {334, Done::kNothing},  {535, Done::kNothing},
    // A check of a modification's request: its definition asks the partition
    // and step checks only.
    {86, Done::kNothing},
};

const Success* SuccessOf(std::int32_t code) {
  for (const Success& s : kSuccesses)
    if (s.code == code) return &s;
  return nullptr;
}

class StubActTest : public EngineTest {
 protected:
  void TearDown() override {
    EngineTest::TearDown();
    bio::SetDiskSource(nullptr);
  }
  // The engine over one disk behind a wrapper that counts the writes.
  void StartCounted() {
    const std::string image = m_dir.File("disk.img");
    testrig::MakeImage(image, 64 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(image, kTwoPrimaries));
    std::shared_ptr<bio::IDiskDevice> dev(bio::CFdDiskDevice::Open(image).release());
    ASSERT_TRUE(dev);
    m_counter = std::make_shared<bio::CFaultyDisk>(dev);
    m_source.Add("disk0", m_counter);
    bio::SetDiskSource(&m_source);
    StartOnImages({image});
  }
  bio::CTestDiskSource m_source;
  std::shared_ptr<bio::CFaultyDisk> m_counter;
};

}  // namespace

TEST_F(StubActTest, EveryActionShortExactAndNull) {
  StartCounted();
  // The table covers every row of the action table.
  CActCodeTable* table = GetActCodeTable(false);
  ASSERT_EQ(std::size(kCases), table->GetCount());
  for (std::uint32_t i = 0; i < table->GetCount(); ++i) {
    bool found = false;
    for (const LengthCase& c : kCases) found = found || c.code == table->GetAt(i)->GetCode();
    EXPECT_TRUE(found) << "no case for action " << table->GetAt(i)->GetCode();
  }
  // A refusal leaves the disk as it was: not one write.
  auto call = [&](std::int32_t code, void* rec, std::uint32_t length, const char* form) {
    const int before = m_counter->writes();
    const std::uint32_t answer = stubAct(0, code, rec, length);
    if (answer != 0) { EXPECT_EQ(m_counter->writes(), before) << "action " << code << ", " << form << ": " << answer; }
    if (answer == 0) { EXPECT_NE(SuccessOf(code), nullptr) << "action " << code << " answers 0 for no stated work"; }
    return answer;
  };
  for (const LengthCase& c : kCases) {
    const std::uint32_t exact = c.minimum ? c.minimum : 16;
    if (c.shortResult != kNone) {
      std::vector<std::uint8_t> rec(exact - 1, 0);
      EXPECT_EQ(call(c.code, rec.data(), exact - 1, "short"), c.shortResult) << "action " << c.code << ", short";
    }
    if (c.exactResult != kNone) {
      std::vector<std::uint8_t> rec(exact, 0);
      EXPECT_EQ(call(c.code, rec.data(), exact, "exact"), c.exactResult) << "action " << c.code << ", exact";
      const Success* done = SuccessOf(c.code);
      if (c.exactResult == 0 && done && done->done == Done::kRecord) {
        EXPECT_NE(rec, std::vector<std::uint8_t>(exact, 0)) << "action " << c.code << " answers in its record";
      }
      if (c.code == 258 && c.exactResult == 0) {
        std::uint8_t back[4] = {};
        EXPECT_EQ(stubAct(zbits::GetLE32(rec.data()), 259, back, 4), 0u);
      }
    }
    EXPECT_EQ(call(c.code, nullptr, exact, "null"), c.nullResult) << "action " << c.code << ", null";
  }
  // The walk changed no sector of the disk.
  EXPECT_EQ(m_counter->writes(), 0);
}

TEST_F(StubActTest, ExactLengthRulesRefuseLongerRecords) {
  StartEngine();
  std::uint8_t rec[16] = {};
  EXPECT_EQ(stubAct(0, 330, rec, 11), 69658u);
  EXPECT_EQ(stubAct(0, 330, rec, 13), 69658u);
  EXPECT_EQ(stubAct(0, 333, rec, 8), 65683u);
  EXPECT_EQ(stubAct(0, 335, rec, 8), 65683u);
}

// The first call loads the settings: they live in a scratch folder.
class StubActEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine folder is <tmp>/eng, the settings folder <tmp>.
    ::mkdir(m_dir.File("eng").c_str(), 0700);
    const std::string module = m_dir.File("eng/./.");
    stubAct(0, 528, const_cast<char*>(module.c_str()), 0);
  }
  testrig::TempDir m_dir;
};

TEST_F(StubActEntry, AnswersWithoutAnEngine) {
  std::uint8_t rec[64] = {};
  // Module name before anything else, without the first-call work; a text
  // that its length does not hold whole is ignored.
  EXPECT_EQ(stubAct(0, 528, nullptr, 0), 0u);
  char unterminated[4] = {'/', 't', 'm', 'p'};
  EXPECT_EQ(stubAct(0, 528, unterminated, 4), 0u);
  EXPECT_EQ(stubAct(0, 258, rec, 4), 69633u);  // no root step
  EXPECT_EQ(stubAct(12345, 258, rec, 4), 69638u);  // a handle that is no step
  EXPECT_EQ(stubAct(0, 520, rec, 26), 69633u);
  EXPECT_EQ(stubAct(0, 534, rec, 4), 69633u);
  EXPECT_EQ(stubAct(0, 275, nullptr, 0), 65683u);  // statistics are not printed here
  EXPECT_EQ(stubAct(0, 518, rec, 4), 65683u);
}

TEST_F(StubActEntry, VersionRecord) {
  std::vector<std::uint8_t> rec(923, 0xEE);
  EXPECT_EQ(stubAct(0, 284, rec.data(), 922), 65562u);
  EXPECT_EQ(rec[0], 0xEE);
  EXPECT_EQ(stubAct(0, 284, rec.data(), 923), 0u);
  std::vector<std::uint8_t> want(923, 0);
  zbits::PutLE32(want.data(), 8);
  zbits::PutLE32(want.data() + 4, 0x90091FC2);
  want[14] = 0x20;
  want[17] = 0x30;
  zbits::PutLE32(want.data() + 887, 0x90091FC2);
  EXPECT_EQ(rec, want);
}

TEST_F(StubActEntry, ErrorDescriptionsAndCallbacks) {
  std::uint8_t a[4] = {}, b[4] = {}, c[4] = {};
  ASSERT_EQ(stubAct(0, 286, a, 0x1100A), 0u);
  ASSERT_EQ(stubAct(0, 286, b, 0x100A), 0u);
  ASSERT_NE(zbits::GetLE32(a), 0u);
  EXPECT_STREQ(ResolveEngineText(zbits::GetLE32(a)), ResolveEngineText(zbits::GetLE32(b)));
  ASSERT_EQ(stubAct(0, 286, c, 5), 0u);
  EXPECT_STREQ(ResolveEngineText(zbits::GetLE32(c)), "Invalid partition ID");
  EXPECT_EQ(ResolveEngineText(12345), nullptr);

  // The question handler round-trips through its handle.
  auto handler = +[](int, int) { return 4; };
  EXPECT_EQ(stubAct(0, 257, reinterpret_cast<void*>(handler), 0), 0u);
  std::uint8_t h[4] = {};
  EXPECT_EQ(stubAct(0, 310, h, 0), 0u);
  EXPECT_EQ(ResolveCritAnsHandle(zbits::GetLE32(h)), handler);
  EXPECT_EQ(stubAct(0, 257, nullptr, 0), 0u);
  EXPECT_EQ(stubAct(0, 310, h, 0), 0u);
  EXPECT_EQ(zbits::GetLE32(h), 0u);

  std::uint8_t mount[25];
  std::memset(mount, 0xAA, sizeof mount);
  EXPECT_EQ(stubAct(0, 293, mount, 24), 69642u);
  EXPECT_EQ(mount[0], 0xAA);
  EXPECT_EQ(stubAct(0, 293, mount, 25), 0u);
  for (int i = 0; i < 24; ++i) EXPECT_LE(mount[i], 1);
  EXPECT_EQ(mount[24], 0xAA);
}

TEST_F(StubActTest, LogFolderTextOfAction325) {
  StartEngine();
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // No log folder set: an empty text fills the buffer with zeros.
  EXPECT_EQ(stubAct(0, 325, buf, sizeof buf), 0u);
  for (char ch : buf) EXPECT_EQ(ch, 0);
  EXPECT_EQ(stubAct(0, 325, nullptr, 8), 0u);
}

TEST_F(StubActTest, ResizeBecomesAMoveOfThePartition) {
  StartEngine();
  const std::uint32_t p = HandleOf(0, 13, 0, 0, 1);  // the first primary
  ASSERT_NE(p, 0u);
  std::vector<std::uint8_t> rec(457, 0);
  zbits::PutLE32(rec.data() + 453, p);
  zbits::PutLE32(rec.data() + 20, 10000);
  rec[2] = 0x60;  // surface test and verify
  // Queued as 513 with the partition's own first sector.
  EXPECT_EQ(stubAct(0, 87, rec.data(), 457), 0u);
  CStep* root = ResolveStep(0);
  ASSERT_EQ(root->QueueLength(), 1u);
  const PendingOp* op = root->GetQueueHead();
  EXPECT_EQ(op->action, 513);
  ASSERT_EQ(op->length, 181u);
  MovePartitionParams move;
  std::memcpy(&move, op->record, sizeof move);
  EXPECT_EQ(move.newFirst.Get(), 2048u);
  EXPECT_EQ(move.newLength.Get(), 10000u);
  EXPECT_EQ(move.options, 1);
  EXPECT_EQ(move.surfaceTest, 1);
  // The caller's record is not touched.
  EXPECT_EQ(zbits::GetLE32(rec.data() + 453), p);

  // copyPartition without the move bit reaches the copy as 88, which finds
  // no target in the record.
  EXPECT_EQ(stubAct(0, 88, rec.data(), 457), 65556u);
  EXPECT_EQ(root->QueueLength(), 2u);
  EXPECT_EQ(root->GetQueueHead()->next->action, 88);
  // With a handle that is no partition nothing is queued.
  zbits::PutLE32(rec.data() + 453, HandleOf(0, 8, 0, 0, 0));
  EXPECT_EQ(stubAct(0, 87, rec.data(), 457), 69642u);
  EXPECT_EQ(root->QueueLength(), 2u);
  std::vector<std::uint8_t> longForm(462, 0);
  EXPECT_EQ(stubAct(0, 121, longForm.data(), 457), 69642u);
}

namespace {

// The successful operations a step holds: a queued request that was refused
// stays in the queue marked with its error and is never carried out.
std::uint32_t AcceptedOperations(const CStep* step) {
  std::uint32_t n = 0;
  for (const PendingOp* op = step->GetQueueHead(); op; op = op->next) n += op->result == 0 ? 1 : 0;
  return n;
}

}  // namespace

// Every action that takes a partition record or a partition information
// record, sent one naming a real partition (the record filled by 130): work
// that is not built answers its row's answer, an operation a step queues is
// accepted only with 0, one answered at once answers 0 only for work it did,
// and the disk is not written by any of them.
TEST_F(StubActTest, EveryPartitionActionOnARealPartition) {
  StartCounted();
  struct Form {
    std::uint32_t length;
    std::uint32_t handleAt;
    bool filled;  // the record is first filled by 130 (fillPartitionRecord)
  };
  // These answer by filling the record: they get it with the handle alone.
  auto fills = [](std::int32_t code) { return code == 130 || code == 83; };
  for (const LengthCase& c : kCases) {
    Form form{};
    if (c.minimum == kPartitionRecordSize) form = {kPartitionRecordSize, 453, !fills(c.code)};
    else if (c.minimum == 1312) form = {1312, 4, false};
    else continue;
    SCOPED_TRACE("action " + std::to_string(c.code));
    // Each action meets the disk as it is: the engine starts again over it.
    ASSERT_EQ(Restart(0), 0u);
    const std::uint32_t partition = HandleOf(0, 13, 0, 0, 1);  // the first primary
    ASSERT_NE(partition, 0u);
    std::vector<std::uint8_t> rec(form.length, 0);
    zbits::PutLE32(rec.data() + form.handleAt, partition);
    if (form.filled) {
      ASSERT_EQ(stubAct(0, 130, rec.data(), kPartitionRecordSize), 0u);
    }
    const std::vector<std::uint8_t> sent = rec;
    CStep* root = ResolveStep(0);
    ASSERT_NE(root, nullptr);
    const std::uint32_t accepted = AcceptedOperations(root);
    const int writes = m_counter->writes();

    const std::uint32_t answer = stubAct(0, c.code, rec.data(), form.length);
    // The entry turns a resize, and a copy with the move bit, into a move.
    const bool moved = c.code == 87 || ((c.code == 88 || c.code == 121) && (sent[3] & 0x80));
    const ActionRow* row = FindActionRow(moved ? 513 : c.code);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(m_counter->writes(), writes) << "answer " << answer;
    if (!row->handler && row->route != ActionRoute::kEntry) {
      EXPECT_EQ(answer, row->answer);
    }
    if (answer != 0) {
      EXPECT_EQ(AcceptedOperations(root), accepted) << "refused (" << answer << ") yet queued";
    } else if (row->queued) {
      EXPECT_EQ(AcceptedOperations(root), accepted + 1) << "answered 0 but nothing was queued";
    } else {
      EXPECT_TRUE(rec != sent || SuccessOf(c.code)) << "answered 0 for no work";
    }
  }
  EXPECT_EQ(m_counter->writes(), 0);
}
