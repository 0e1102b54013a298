#include "engine/core/Progress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/EngineState.h"
#include "engine/core/StubAct.h"
#include "vossel/vossel.h"

namespace {

struct Recorder {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> percents;  // (level, percent)
  std::vector<std::string> logs;
  std::vector<std::uint32_t> steps;
  std::vector<std::pair<int, int>> questions;
  int answer = 0;
};
Recorder g_rec;

int OnPercent(std::uint32_t, std::uint32_t level, std::uint32_t percent) {
  g_rec.percents.push_back({level, percent});
  return 0;
}
int RecordLogText(std::uint32_t, std::int32_t, std::int32_t, const char* text, std::uint32_t) {
  g_rec.logs.push_back(text ? text : "");
  return 0;
}
int OnStep(std::uint32_t, std::uint32_t index) {
  g_rec.steps.push_back(index);
  return 0;
}
int OnQuestion(int question, int additional) {
  g_rec.questions.push_back({question, additional});
  return g_rec.answer;
}
int OnConfirm(std::int32_t, std::int32_t, std::int32_t) { return 7; }

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = Recorder{};
    std::uint8_t table[36] = {};
    zbits::PutLE32(table + 4 * 2, RegisterProgressCallback(2, reinterpret_cast<void*>(OnStep)));
    zbits::PutLE32(table + 4 * 3, RegisterProgressCallback(3, reinterpret_cast<void*>(OnPercent)));
    zbits::PutLE32(table + 4 * 5, RegisterProgressCallback(5, reinterpret_cast<void*>(RecordLogText)));
    ASSERT_EQ(SetProgressFuncsRecord(table), 0u);
    SetCritAnsHandler(OnQuestion);
  }
  void TearDown() override {
    ResetProgressFuncs();
    SetCritAnsHandler(nullptr);
    engine::SetUnattended(false);
  }
  std::uint32_t LastPercent(std::uint32_t level) const {
    for (auto it = g_rec.percents.rbegin(); it != g_rec.percents.rend(); ++it)
      if (it->first == level) return it->second;
    return 9999;
  }
};

std::vector<std::uint8_t> StepList(const std::vector<std::uint32_t>& codes) {
  std::vector<std::uint8_t> list(4 * codes.size() + 12, 0);
  zbits::PutLE32(list.data(), static_cast<std::uint32_t>(list.size()));
  zbits::PutLE32(list.data() + 4, static_cast<std::uint32_t>(codes.size()));
  for (std::size_t i = 0; i < codes.size(); ++i) zbits::PutLE32(list.data() + 8 + 4 * i, codes[i]);
  return list;
}

}  // namespace

TEST_F(ProgressTest, TotalFollowsStepAndOperationPercent) {
  CProgressSink sink;
  EXPECT_EQ(CurrentProgressSink(), &sink);
  auto list = StepList({80, 81, 84, 513, 82});
  ASSERT_EQ(sink.SetStepList(list.data(), static_cast<std::uint32_t>(list.size())), 0u);
  sink.BeginStep(2);
  sink.SetOperationPercent(50);
  EXPECT_EQ(LastPercent(1), 50u);
  EXPECT_EQ(LastPercent(0), 50u);  // 2 * 100 / 5 + 50 / 5
  EXPECT_EQ(sink.CurrentActCode(), 84);
  sink.BeginStep(5);
  EXPECT_EQ(sink.CurrentActCode(), 0);  // the list's closing word
  sink.SetSubPercent(-1);
  EXPECT_EQ(LastPercent(2), 50u);  // the last operation percentage
  EXPECT_EQ(g_rec.steps, (std::vector<std::uint32_t>{0, 2, 5}));
}

TEST_F(ProgressTest, StepListIsCheckedAndNextStepWithoutList) {
  CProgressSink sink;
  sink.NextStep();
  EXPECT_EQ(sink.CurrentStep(), 1u);
  EXPECT_EQ(LastPercent(0), 100u);
  EXPECT_EQ(sink.SetStepList(nullptr, 0), 65562u);
  std::uint8_t shortList[12] = {8, 0, 0, 0};
  EXPECT_EQ(sink.SetStepList(shortList, sizeof shortList), 69642u);
  // A count that the list's own size cannot hold is refused, not read past.
  auto list = StepList({80});
  zbits::PutLE32(list.data() + 4, 1000);
  EXPECT_EQ(sink.SetStepList(list.data(), static_cast<std::uint32_t>(list.size())), 69642u);
  EXPECT_EQ(sink.StepCount(), 0u);
}

TEST_F(ProgressTest, OnlyTheNewestSinkIsCurrent) {
  auto* first = new CProgressSink();
  {
    CProgressSink second;
    EXPECT_EQ(CurrentProgressSink(), &second);
  }
  EXPECT_EQ(CurrentProgressSink(), nullptr);  // an older sink does not become current again
  delete first;
}

TEST_F(ProgressTest, UnattendedAnswersAndTheirTrace) {
  engine::SetUnattended(true);
  CProgressSink sink;
  struct Case {
    int question, additional, answer;
  } cases[] = {{2, 0, 3}, {6, 41, 41}, {34, 0, 0}, {256, 0, 0}, {259, 0, 2}, {271, 0, 0}, {1, 0, 1}, {273, 5, 1}};
  for (const Case& c : cases) EXPECT_EQ(CallCritAns(c.question, c.additional), c.answer) << c.question;
  EXPECT_TRUE(g_rec.questions.empty());
  // Every answer given in the user's place is on the operation log.
  ASSERT_EQ(g_rec.logs.size(), std::size(cases));
  EXPECT_NE(g_rec.logs[6].find("Question 1 answered 1"), std::string::npos);
  g_rec.answer = 5;
  EXPECT_EQ(CallCritAns(37, 9), 5);  // still reaches the interface
  EXPECT_EQ(g_rec.questions, (std::vector<std::pair<int, int>>{{37, 9}}));
}

TEST_F(ProgressTest, MftFragmentQuestionIsAnsweredByTheEngine) {
  CProgressSink sink;
  EXPECT_EQ(CallCritAns(49, 5 * 256 + 3), 1);
  const bool haveTexts = getMessage(1067) && getMessage(1068) && getMessage(1069);
  if (haveTexts) {
    EXPECT_EQ(g_rec.logs.size(), 3u);
  }
  g_rec.logs.clear();
  EXPECT_EQ(CallCritAns(49, 3 * 256 + 5), 0);
  EXPECT_EQ(CallCritAns(49, 0 * 256 + 5), 0);
  EXPECT_TRUE(g_rec.logs.empty());
  EXPECT_TRUE(g_rec.questions.empty());
}

TEST_F(ProgressTest, CancelConfirmationAndDefaultConfirm) {
  CProgressSink sink;
  g_rec.answer = 0;
  engine::SetBreak(1);
  EXPECT_EQ(CallCritAns(3, 4), 0);
  // The default confirmation turned it into question 3 with "cannot continue".
  EXPECT_EQ(g_rec.questions, (std::vector<std::pair<int, int>>{{3, 4}}));
  EXPECT_EQ(engine::IsBreak(), 0u);  // a refused cancel clears the request

  // An own confirmation replaces the default; a table with a null ninth entry
  // brings the default back.
  std::uint8_t table[36] = {};
  zbits::PutLE32(table + 32, RegisterProgressCallback(8, reinterpret_cast<void*>(OnConfirm)));
  ASSERT_EQ(SetProgressFuncsRecord(table), 0u);
  EXPECT_EQ(CallCritAns(3, 0), 7);
  std::memset(table, 0, sizeof table);
  ASSERT_EQ(SetProgressFuncsRecord(table), 0u);
  g_rec.questions.clear();
  engine::SetDataAtRisk(1);
  CallCritAns(3, 0);
  engine::SetDataAtRisk(0);
  EXPECT_EQ(g_rec.questions, (std::vector<std::pair<int, int>>{{3, 2}}));  // data at risk
}

TEST_F(ProgressTest, CallbackHandlesAreCheckedPerEntry) {
  std::uint8_t table[36] = {};
  // A handle of entry 3 put in entry 5, or no handle at all, replaces nothing.
  zbits::PutLE32(table + 4 * 5, RegisterProgressCallback(3, reinterpret_cast<void*>(OnPercent)));
  EXPECT_EQ(SetProgressFuncsRecord(table), 69642u);
  zbits::PutLE32(table + 4 * 5, 0x7FFFFFF0u);
  EXPECT_EQ(SetProgressFuncsRecord(table), 69642u);
  EXPECT_EQ(CurrentProgressFuncs().log, &RecordLogText);
  std::uint8_t out[36] = {};
  GetProgressFuncsRecord(out);
  EXPECT_EQ(zbits::GetLE32(out + 4 * 5), RegisterProgressCallback(5, reinterpret_cast<void*>(RecordLogText)));
  EXPECT_NE(zbits::GetLE32(out), 0u);  // the defaults have handles too
}
