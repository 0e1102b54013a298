#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "qt_ui/lib/holvane/EngineEntry.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/ScheduleTrigger.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

namespace {

constexpr std::uint32_t kNotSupported = 65683;

std::string Probe(const std::string& verb, const std::string& engine, const std::string& file) {
  const testrig::RunResult r = testrig::RunTool({LAYOUT_PROBE_PATH, verb, engine, file});
  return r.ok() ? "" : "probe " + verb + " failed: " + r.err;
}

// The engine library's settings record through actions 4 and 40 is the
// engine's own, byte for byte: read against LoadLayout in another process,
// written against SaveLayout of the same record.
TEST(HolvaneEngine, LayoutSettingsThroughActions4And40AreTheEngines) {
  holvanetest::App();
  testrig::TempDir ours, theirs;
  ::mkdir(ours.File("eng").c_str(), 0700);
  ::mkdir(theirs.File("eng").c_str(), 0700);
  ::setenv("ZQRV_ENGINE_FOLDER", ours.File("eng").c_str(), 1);
  ASSERT_NE(GetStubActProc(), nullptr) << "libqrv.so was not found beside the library";

  std::string record(kLayoutSettingsLength, '\0');
  ASSERT_EQ(CallStubAct(4, record.data(), kLayoutSettingsLength), 0u);
  ASSERT_EQ(Probe("load", theirs.File("eng"), theirs.File("loaded")), "");
  EXPECT_EQ(testrig::Sha256Of(record), testrig::Sha256(theirs.File("loaded")));

  // A changed record stored through action 40 gives the file SaveLayout gives.
  record[0] = 1;
  record[7] = 5;
  std::memcpy(&record[940], "/usr/bin/true", 14);
  ASSERT_EQ(CallStubAct(40, record.data(), kLayoutSettingsLength), 0u);
  testrig::WriteFile(theirs.File("record"), record);
  ASSERT_EQ(Probe("save", theirs.File("eng"), theirs.File("record")), "");
  ASSERT_FALSE(testrig::ReadFile(ours.File("layout.ini")).empty());
  EXPECT_EQ(testrig::Sha256(ours.File("layout.ini")), testrig::Sha256(theirs.File("layout.ini")));
  // And the engine reads back what the library stored.
  ASSERT_EQ(Probe("load", ours.File("eng"), ours.File("reread")), "");
  EXPECT_EQ(testrig::Sha256(ours.File("reread")), testrig::Sha256Of(record));
  std::string again(kLayoutSettingsLength, '\0');
  ASSERT_EQ(CallStubAct(4, again.data(), kLayoutSettingsLength), 0u);
  EXPECT_EQ(again, record);

  // A record of another length is refused, and nothing is written.
  EXPECT_EQ(CallStubAct(40, record.data(), kLayoutSettingsLength - 1), kNotSupported);
  EXPECT_EQ(CallStubAct(4, nullptr, kLayoutSettingsLength), kNotSupported);
}

TEST(HolvaneEngine, UnmappedActionsAreNotSupportedNeverDone) {
  holvanetest::App();
  testrig::TempDir d;
  ::mkdir(d.File("eng").c_str(), 0700);
  ::setenv("ZQRV_ENGINE_FOLDER", d.File("eng").c_str(), 1);
  std::uint8_t record[12] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  void* slot = nullptr;
  for (int action : {322, 323, 535, 999, -1}) EXPECT_EQ(CallStubAct(action, record, 12), kNotSupported) << action;
  // An image handle that names no image is refused, never reported released.
  EXPECT_EQ(CallStubAct(564, record, 12), 69642u) << "Bad parameter of function";
  // The archive reader's release reaches the engine, which has not been
  // started here: nothing is reported closed.
  EXPECT_EQ(CallStubAct(321, record, 12), 0x11001u);
  // 535 reaches the engine, which answers as it stands: no session was
  // started, so no notification object, the slot stays empty and no mail is
  // reported as sent.
  EXPECT_EQ(CallStubAct(535, &slot, 4), 0x11001u);
  EXPECT_EQ(slot, nullptr);
  EXPECT_FALSE(SendEmailNotification(0));
  // A non-null step is not ours to pass.
  EXPECT_EQ(GetStubActProc()(7, 4, record, 12), kNotSupported);
  // 286 gives the engine's text of an error number.
  const char* text = nullptr;
  ASSERT_EQ(CallStubAct(286, &text, kNotSupported), 0u);
  ASSERT_NE(text, nullptr);
  EXPECT_GT(std::strlen(text), 0u);
}

TEST(HolvaneRecords, ScheduleRecordOwnsItsTexts) {
  const std::size_t before = RecordTextHandles::LiveCount();
  {
    SCHEDULE_TRIGGER_DATA a;
    EXPECT_EQ(a.startDate, 0u);
    EXPECT_EQ(a.endTime, 0u);
    EXPECT_TRUE(a.UserName().isEmpty());
    a.size = 46;
    a.kind = 8;
    const std::uint8_t weekly[6] = {2, 0, 0x05, 0, 0, 0};  // every 2 weeks, Monday and Wednesday
    std::memcpy(a.kindData, weekly, 6);
    a.SetUserName("backup");
    a.SetPassword("s3cret");
    a.accountKind = 2;
    a.options = 3;
    SCHEDULE_TRIGGER_DATA b(a);
    SCHEDULE_TRIGGER_DATA c;
    c = b;
    c = c;
    EXPECT_NE(c.userName, a.userName);  // its own texts
    EXPECT_EQ(c.UserName(), "backup");
    EXPECT_EQ(c.Password(), "s3cret");
    EXPECT_EQ(std::memcmp(c.kindData, weekly, 6), 0);
    EXPECT_EQ(c.kind, 8);
    EXPECT_EQ(c.accountKind, 2);
    EXPECT_EQ(c.options, 3u);
    a.SetPassword("other");
    EXPECT_EQ(c.Password(), "s3cret");
    EXPECT_EQ(RecordTextHandles::LiveCount(), before + 6);
  }
  EXPECT_EQ(RecordTextHandles::LiveCount(), before);
  QString t;
  EXPECT_FALSE(RecordTextHandles::Get(0, &t));
}

}  // namespace
