// The engines' error reporter, the phase progress and the run-node pool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bio/TextLog.h"
#include "tests/fixtures/Regex.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/RunNodePool.h"

namespace {

// The debug log and the message sink, recorded.
class CCaptureLog : public CTextLog {
 public:
  CCaptureLog() : CTextLog("vxlog.txt", 0) {}
  // Appends, so a test can compare the whole log at once, including that it stayed empty.
  EngineError Write(const char* text) override {
    m_text += text;
    return 0;
  }
  std::string m_text;
};

struct Sent {
  std::uint32_t kind;
  std::string text;
  // The raw bits of the sink's text argument. For kMsgPercent that argument is the percentage
  // itself, not a pointer, so it is kept here and must not be read as a string.
  std::uintptr_t value;
};
// The sink is a plain function without a context argument, so it finds the running test's list
// here; null means messages are dropped.
std::vector<Sent>* g_sent = nullptr;
void Sink(std::uint32_t kind, const char* text) {
  if (g_sent)
    g_sent->push_back({kind, kind == fscore::kMsgPercent ? "" : (text ? text : ""), reinterpret_cast<std::uintptr_t>(text)});
}

class Reporting : public testing::Test {
 protected:
  void SetUp() override {
    g_sent = &m_sent;
    SetFsMessageSink(Sink);
    SetDebugLog(&m_log);
  }
  // The hooks are taken out while m_log and m_sent still exist; left in place, they would point
  // into a destroyed fixture.
  void TearDown() override {
    SetDebugLog(nullptr);
    SetFsMessageSink(nullptr);
    g_sent = nullptr;
  }
  std::vector<std::uintptr_t> Percents() const {
    std::vector<std::uintptr_t> p;
    for (const Sent& s : m_sent)
      if (s.kind == fscore::kMsgPercent) p.push_back(s.value);
    return p;
  }
  CCaptureLog m_log;
  std::vector<Sent> m_sent;
};

}  // namespace

TEST_F(Reporting, ErrorsAreLoggedWithModuleAndLineExceptTheQuietOnes) {
  for (std::uint32_t quiet : {NtfsQuietStop, NtfsRepeatPass, 0x10091u}) NtfsError(quiet, "vavezu/ntfs/run", 7);
  EXPECT_EQ(m_log.m_text, "");
  // The caller gets the public code, while the log keeps the internal number 43.
  EXPECT_EQ(NtfsFail(43, "vavezu/ntfs/run", 123), 0x10018u);
  EXPECT_EQ(m_log.m_text, "NTFS Error 43, file 'vavezu/ntfs/run', date 'Sep 26 2008', line 123\n");
}

TEST(NtfsErrorCodes, InternalNumbersMapToTheirPublicCodes) {
  const std::pair<std::uint32_t, EngineError> cases[] = {
      {2, 0x1001A},  {9, 0x10018},  {18, 0x10018}, {19, 0x10018}, {27, 0x10018}, {30, 0x10021}, {40, 0x10021},
      {42, 0x10019}, {45, 0x10022}, {48, 0x10033}, {49, 0x10019}, {52, 0x1001D}, {58, 0x10040}, {59, 0x10040},
      {6, 0x10014},  {7, 0x10015},  {80, 0x10022}, {102, 0x10044}, {203, 0x10049}, {208, 0x10050}, {999, 0x10022},
  };
  for (const auto& [internal, code] : cases) EXPECT_EQ(NtfsErrorCode(internal), code) << internal;
  // Engine codes and the quiet results pass as they are.
  for (EngineError e : {0u, 0x10091u, 0x1001Au, NtfsQuietStop, NtfsRepeatPass}) EXPECT_EQ(NtfsErrorCode(e), e);
}

TEST_F(Reporting, ProgressReportsRisingPercentagesOfA64BitTotal) {
  {
    // Low half 0, high half 256: 256 x 2^32 = 2^40.
    CNtfsProgress p(777, CUInt64(0u, 256u), nullptr);  // 2^40 clusters
    // Rounded up so that each step reaches its percent. For i = 1 the position is 10995116278,
    // just over 1%; rounded down, 10995116277 would still count as 0%.
    for (std::uint64_t i = 1; i <= 100; ++i) p.SetPosition(CUInt64::FromValue(((1ull << 40) * i + 99) / 100));
  }
  auto percents = Percents();
  // 100 positions give 1 to 100; the extra entry is the leading 0.
  ASSERT_EQ(percents.size(), 101u);
  for (std::size_t i = 0; i < percents.size(); ++i) EXPECT_EQ(percents[i], i);
  m_sent.clear();
  {
    // done x 100 passes 2^32 while the total does not.
    CNtfsProgress p(777, CUInt64(50000000u), nullptr);
    // 49000000 x 100 = 4900000000, over 50000000 gives 98. A product cut to 32 bits would be
    // 605032704 and give 12.
    p.SetPosition(CUInt64(49000000u));
    p.SetPosition(CUInt64(60000000u));  // above 100: not reported
  }
  EXPECT_EQ(Percents(), (std::vector<std::uintptr_t>{0, 98}));
  m_sent.clear();
  {
    // A total of zero has no percentage to compute, so advancing must neither divide by it nor
    // report more than the 0.
    CNtfsProgress p(777, CUInt64(0u), nullptr);
    p.Advance(CUInt64(5u));
  }
  EXPECT_EQ(Percents(), (std::vector<std::uintptr_t>{0}));
}

TEST_F(Reporting, ProgressShowsItsPhaseAndLogsItsDuration) {
  CNtfsProgress* running = nullptr;
  {
    CNtfsProgress p(777, CUInt64(10u), &running);
    EXPECT_EQ(running, &p);
  }
  EXPECT_EQ(running, nullptr);
  // Keeps the indexing from both ends below within the list.
  ASSERT_GE(m_sent.size(), 5u);
  EXPECT_EQ(m_sent.front().kind, fscore::kMsgText);
  EXPECT_EQ(m_sent.front().text, "Checking files and directories ...\n");
  EXPECT_EQ(m_sent[1].kind, fscore::kMsgBeginPercent);
  EXPECT_EQ(m_sent[m_sent.size() - 2].kind, fscore::kMsgEndPercent);
  EXPECT_EQ(m_sent.back().text, "\r");
  // The text without its line feed and dots (the blank before them stays).
  EXPECT_TRUE(testrig::RegexSearch(m_log.m_text, "Checking files and directories : 00:00:0[0-9]\n$"))
      << m_log.m_text;
}

TEST(RunNodePool, TheLastNodeBackReleasesEveryBlock) {
  // The pool's counts are shared by the whole process, so a node left out by another test would
  // upset those below.
  ASSERT_EQ(RunNodesInUse(), 0u);
  std::vector<RunNode*> nodes;
  // Three full blocks and five nodes in a fourth.
  for (std::uint32_t i = 0; i < 3 * kRunNodeBlockNodes + 5; ++i) nodes.push_back(AllocRunNode());
  EXPECT_EQ(RunNodeBlocks(), 4u);
  EXPECT_EQ(RunNodesInUse(), nodes.size());
  int local = 0;
  FreeRunNode(reinterpret_cast<RunNode*>(&local));  // no block holds it: ignored
  EXPECT_EQ(RunNodesInUse(), nodes.size());
  // Freed in any order, each node goes back to its own block.
  for (std::size_t i = 0; i < nodes.size(); i += 2) FreeRunNode(nodes[i]);
  for (std::size_t i = 1; i < nodes.size(); i += 2) {
    // Before the last free only one node is out, so at least three blocks are wholly unused, yet
    // all four stay: blocks are released together, not one by one.
    EXPECT_EQ(RunNodeBlocks(), 4u);
    FreeRunNode(nodes[i]);
  }
  EXPECT_EQ(RunNodesInUse(), 0u);
  EXPECT_EQ(RunNodeBlocks(), 0u);
  // An emptied pool must be able to start again with a new block.
  RunNode* fresh = AllocRunNode();
  EXPECT_EQ(RunNodeBlocks(), 1u);
  FreeRunNode(fresh);
}
