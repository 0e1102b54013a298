#include "engine/core/EngineServices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZYNK_SDK/src/api/CStrings.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "common/Packed.h"
#include "engine/core/Progress.h"
#include "engine/core/EngineStart.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/VObject.h"

namespace {

std::vector<std::string> g_calls;
EngineError g_startResult = 0;
EngineError g_cdInitResult = 0;

EngineError FakeStart() {
  g_calls.push_back("startZynkApi");
  return g_startResult;
}
EngineError FakeShutdown() {
  g_calls.push_back("shutdownZynkApi");
  return 0;
}
EngineError FakeCdInit(CdProgressFunc progress, std::uint32_t value) {
  g_calls.push_back(progress ? "cdInit(callback)" : "cdInit(" + std::to_string(value) + ")");
  return g_cdInitResult;
}
EngineError FakeCdDone() {
  g_calls.push_back("cdDone");
  return 0;
}
void FakeConnect(FsMessageFunc message, FsQuestionFunc question) {
  g_calls.push_back(message == FsCoreMessageSink && question == static_cast<FsQuestionFunc>(CallCritAns) ? "connectFsCore" : "connectFsCore(?)");
}
void FakeRelease(CStep* step) { g_calls.push_back(step == ResolveStep(0) ? "release(root)" : "release(step)"); }
int OnText(std::uint32_t, std::uint32_t, std::uint32_t level, std::uint32_t, const char* text) {
  g_calls.push_back("text" + std::to_string(level) + ":" + (text ? text : ""));
  return 0;
}

class EngineServicesTest : public EngineTest {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_startResult = g_cdInitResult = 0;
    EngineServices s;
    s.startZynkApi = FakeStart;
    s.shutdownZynkApi = FakeShutdown;
    s.cdInit = FakeCdInit;
    s.cdDone = FakeCdDone;
    s.releaseArchives = FakeRelease;
    s.connectFsCore = FakeConnect;
    SetEngineServices(&s);
  }
  void TearDown() override {
    EngineTest::TearDown();
    SetEngineServices(nullptr);
  }
  // The progress text callback sees the start's notices.
  static void WatchTexts() {
    std::uint8_t table[36] = {};
    zbits::PutLE32(table + 16, RegisterProgressCallback(4, reinterpret_cast<void*>(OnText)));
    ASSERT_EQ(stubAct(0, 289, table, sizeof table), 0u);
  }
  // Only the calls of the services, without the notices.
  static std::vector<std::string> ServiceCalls() {
    std::vector<std::string> out;
    for (const std::string& c : g_calls)
      if (c.compare(0, 4, "text") != 0) out.push_back(c);
    return out;
  }
};

}  // namespace

TEST_F(EngineServicesTest, StartAndStopCallTheServicesInOrder) {
  WatchTexts();
  StartEngine();
  // The driver notice comes before the driver starts, the partition notice
  // after the disc library.
  ASSERT_GE(g_calls.size(), 5u);
  EXPECT_EQ(g_calls[0], "connectFsCore");
  EXPECT_EQ(g_calls[1].compare(0, 6, "text1:"), 0) << g_calls[1];
  EXPECT_GT(g_calls[1].size(), 6u);
  EXPECT_EQ(g_calls[2], "startZynkApi");
  EXPECT_EQ(g_calls[3], "cdInit(0)");
  EXPECT_EQ(g_calls[4], "text3:Getting partitions info...");
  // A rebuild keeps the libraries running.
  std::uint8_t rec[4] = {};
  ASSERT_EQ(stubAct(0, 258, rec, 4), 0u);
  g_calls.clear();
  ASSERT_EQ(InitEngine(2), 0u);
  EXPECT_EQ(ServiceCalls(), (std::vector<std::string>{"connectFsCore"}));
  ASSERT_EQ(stubAct(0, 258, rec, 4), 0u);
  g_calls.clear();
  EXPECT_EQ(StopEngine(), 0u);
  m_running = false;
  EXPECT_EQ(ServiceCalls(),
            (std::vector<std::string>{"release(root)", "release(step)", "cdDone", "shutdownZynkApi"}));
  // Stopped libraries are not shut down twice.
  g_calls.clear();
  EXPECT_EQ(StopEngine(), 69633u);
  EXPECT_TRUE(ServiceCalls().empty());
}

TEST_F(EngineServicesTest, AFailingStartKeepsWhatStartedBefore) {
  g_cdInitResult = 0x1234;
  StartEngineWith({kTwoPrimaries}, 0, 0x1234u);
  EXPECT_EQ(ResolveStep(0), nullptr);
  // The driver stays up; the next start only retries the disc library.
  g_calls.clear();
  g_cdInitResult = 0;
  EXPECT_EQ(InitEngine(0), 0u);
  EXPECT_EQ(ServiceCalls(), (std::vector<std::string>{"connectFsCore", "cdInit(0)"}));
  g_calls.clear();
  EXPECT_EQ(StopEngine(), 0u);
  m_running = false;
  EXPECT_EQ(ServiceCalls(), (std::vector<std::string>{"release(root)", "cdDone", "shutdownZynkApi"}));
}

TEST_F(EngineServicesTest, AFailingDriverStartsNothingElse) {
  g_startResult = 0x77;
  StartEngineWith({kTwoPrimaries}, 0, 0x77u);
  EXPECT_EQ(ServiceCalls(), (std::vector<std::string>{"connectFsCore", "startZynkApi"}));
  g_calls.clear();
  EXPECT_EQ(StopEngine(), 69633u);
  m_running = false;
  EXPECT_TRUE(ServiceCalls().empty());  // nothing was started
}

TEST_F(EngineServicesTest, EmptySlotsAreSkipped) {
  SetEngineServices(nullptr);
  StartEngine();
  EXPECT_NE(ResolveStep(0), nullptr);
  EXPECT_EQ(StopEngine(), 0u);
  m_running = false;
  EXPECT_TRUE(g_calls.empty());
}

namespace {

// A host whose code page is Latin-1.
int Latin1ToUtf16(std::uint32_t, const char* source, std::uint32_t size, char16_t* destination) {
  std::uint32_t n = 0;
  for (; source[n] && n + 1 < size; ++n) destination[n] = static_cast<std::uint8_t>(source[n]);
  destination[n] = 0;
  return static_cast<int>(n);
}
int Utf16ToLatin1(std::uint32_t, const char16_t* source, std::uint32_t size, char* destination) {
  int unmapped = 0;
  std::uint32_t n = 0;
  for (; source[n] && n + 1 < size; ++n) {
    const bool fits = source[n] < 256;
    destination[n] = fits ? static_cast<char>(source[n]) : '?';
    unmapped += fits ? 0 : 1;
  }
  destination[n] = 0;
  return unmapped;
}

int g_questions37 = 0;
bool g_hostHasCodePage = true;
int CodePageHost(int question, int additional) {
  if (question != 37) return 0;
  ++g_questions37;
  ZRecordBuffer* buffer = ResolveBuffer(static_cast<ZHandle>(additional));
  if (!g_hostHasCodePage || !buffer || buffer->capacity < kQuestion37Size) return 0;
  auto* r = static_cast<std::uint8_t*>(buffer->data);
  zbits::PutLE32(r + 6, 1252);
  zbits::PutLE32(r + 10, RegisterCodePageFromUtf16(Utf16ToLatin1));
  zbits::PutLE32(r + 14, RegisterCodePageToUtf16(Latin1ToUtf16));
  return 1;
}

class CodePageStringsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_questions37 = 0;
    g_hostHasCodePage = true;
    SetCritAnsHandler(CodePageHost);
  }
  void TearDown() override { SetCritAnsHandler(nullptr); }
};

}  // namespace

TEST_F(CodePageStringsTest, TheSharedObjectLivesWhileHeld) {
  ZYNK::CStrings* a = AcquireCodePageStrings();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, ZYNK_GetStringsService());
  ZYNK::CStrings* b = AcquireCodePageStrings();
  EXPECT_EQ(a, b);
  EXPECT_EQ(g_questions37, 2);
  EXPECT_EQ(CodePageStringsUseCount(), 2u);
  ReleaseCodePageStrings(a);
  EXPECT_EQ(CodePageStringsUseCount(), 1u);  // still held
  char16_t wide[8] = {};
  std::uint32_t n = 0;
  EXPECT_EQ(b->Convert(ZYNK::STR_CHAR, "caf\xE9", 0xFFFFFFFFu, wide, 8, &n), 0);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(wide[3], u'\u00E9');
  ReleaseCodePageStrings(b);
  EXPECT_EQ(CodePageStringsUseCount(), 0u);  // gone with the last holder (the leak check sees it)
  // Releasing what is not held changes nothing.
  ReleaseCodePageStrings(ZYNK_GetStringsService());
  ReleaseCodePageStrings(nullptr);
  EXPECT_EQ(CodePageStringsUseCount(), 0u);
}

TEST_F(CodePageStringsTest, WithoutAHostCodePageTheDefaultServiceServes) {
  g_hostHasCodePage = false;
  EXPECT_EQ(AcquireCodePageStrings(), ZYNK_GetStringsService());
  EXPECT_EQ(CodePageStringsUseCount(), 0u);
  SetCritAnsHandler(nullptr);
  EXPECT_EQ(AcquireCodePageStrings(), ZYNK_GetStringsService());
}

TEST_F(CodePageStringsTest, ConversionsAndUpperCaseGoThroughTheCodePage) {
  ZYNK::CStrings* s = AcquireCodePageStrings();
  ASSERT_NE(s, nullptr);
  // Latin-1 letters above 127 are upper-cased through UTF-16.
  EXPECT_EQ(s->toupper(0xE9), 0xC9u);
  EXPECT_EQ(s->toupper('a'), static_cast<std::uint32_t>('A'));
  EXPECT_EQ(s->toupper(0xD7), 0xD7u);  // the multiplication sign has no upper case
  EXPECT_EQ(s->toupper(0x101), 0x101u);
  // UTF-16 to bytes: a character outside the code page is counted.
  const char16_t text[] = {u'A', u'\u00FC', u'\u4E2D', 0};
  char bytes[8] = {};
  std::uint32_t n = 9;
  EXPECT_EQ(s->Convert(ZYNK::STR_UTF16, text, 2, bytes, 8, &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::string(bytes), "A\xFC");
  EXPECT_EQ(s->Convert(ZYNK::STR_UTF16, text, 3, bytes, 8, &n), 1);
  EXPECT_EQ(n, 0u);
  // An empty byte string converts to nothing: a failure for the driver.
  char16_t wide[4] = {};
  EXPECT_EQ(s->Convert(ZYNK::STR_CHAR, "", 0, wide, 4, &n), 1);
  EXPECT_EQ(s->Convert(static_cast<ZYNK::STRType>(7), "x", 1, wide, 4, &n), 0);
  EXPECT_EQ(n, 0u);
  ReleaseCodePageStrings(s);
}
