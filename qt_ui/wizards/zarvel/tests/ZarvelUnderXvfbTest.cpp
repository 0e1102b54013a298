// The wizard on a real X server through the host program: the plan with
// its countdown, paused with Return, then the copy and the last page.
#include <gtest/gtest.h>

#define ZGUI_ARTEFACT_DIR ZARVEL_ARTEFACT_DIR
#include "gui/tests/XvfbRig.h"
#include "tests/fixtures/Fixtures.h"
#include "qt_ui/wizards/zarvel/OneButtonCopyWizard.h"

namespace {

class ZarvelUnderXvfb : public DesktopXvfbRig {};

TEST_F(ZarvelUnderXvfb, FromThePlanToTheFinishedCopy) {
  testrig::TempDir d;
  const std::string source = d.File("source.img"), target = d.File("target.img");
  testrig::MakeImage(source, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(source, "label: dos\n2048,40960,6\n"));
  ASSERT_TRUE(testrig::FormatPartition(source, testrig::ListPartitions(source).at(0), testrig::Fs::kFat16,
                                       {"COPYME", {{"a.txt", "copied"}}}));
  testrig::MakeImage(target, 64 * testrig::kMiB);
  testrig::WriteFile(d.File("engine/.keep"), "");
  auto runEnv = env;
  runEnv["ZDISK_IMAGES"] = source + ":" + target;
  runEnv["ZQRV_ENGINE_FOLDER"] = d.File("engine");
  runEnv["ZWIZHOST_STATE"] = statePath;
  runEnv["QT_QPA_PLATFORM"] = "xcb";
  demo = Spawn({WIZARDHOST_PATH, ZARVEL_PATH}, runEnv);
  ASSERT_TRUE(WaitFor({{"shown", "One Button Copy Wizard"}, {"page", std::to_string(zarvel::kPageInfo)}, {"next", "1"}}))
      << Dump();
  FocusWindow("One Button Copy Wizard");
  Screenshot("zarvel_2_countdown");
  Keys({"Return"});
  Screenshot("zarvel_2_paused");
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(zarvel::kPageCompletion)}})) << Dump();
  Screenshot("zarvel_5_completion");
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);
  const auto parts = testrig::ListPartitions(target);
  ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(target);
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(target, parts[0], testrig::Fs::kFat16, &report)) << report;
}

}  // namespace

#undef ZGUI_ARTEFACT_DIR
