// The wizard on a real X server through the host program, from its first
// page to its last: the host names the disk, so the destination page opens with the
// marker placed; Return goes on page by page. Nothing is applied.
#include <gtest/gtest.h>

#define ZGUI_ARTEFACT_DIR FAXTOR_ARTEFACT_DIR
#include "gui/tests/XvfbRig.h"
#include "tests/fixtures/Fixtures.h"
#include "qt_ui/wizards/faxtor/ManageVorlaneWizard.h"

namespace {

class FaxtorUnderXvfb : public DesktopXvfbRig {};

TEST_F(FaxtorUnderXvfb, CreateModeFromWelcomeToCompletion) {
  testrig::TempDir d;
  const std::string image = d.File("disk.img");
  testrig::MakeImage(image, 128 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\n2048,65536,6\n"));
  ASSERT_TRUE(testrig::FormatPartition(image, testrig::ListPartitions(image).at(0), testrig::Fs::kFat16, {"DATA", {}, {}}));
  const std::string before = testrig::Sha256(image);
  testrig::WriteFile(d.File("engine/.keep"), "");
  auto runEnv = env;
  runEnv["ZDISK_IMAGES"] = image;
  runEnv["ZQRV_ENGINE_FOLDER"] = d.File("engine");
  runEnv["ZWIZHOST_STATE"] = statePath;
  runEnv["QT_QPA_PLATFORM"] = "xcb";
  // The repository's first disk is object 2.
  demo = Spawn({WIZARDHOST_PATH, "--set", "CreateMode=true", "--set", "UseContextInfo=true", "--set",
                "WizardContextInfo=2", FAXTOR_PATH},
               runEnv);
  // Next waits for the engine manager, and on each page for what it shows.
  ASSERT_TRUE(WaitFor({{"shown", "Manage Backup Vorlane Wizard"}, {"next", "1"}})) << Dump();
  FocusWindow("Manage Backup Vorlane Wizard");
  Screenshot("faxtor_0_welcome");
  for (const auto& [page, picture] : std::vector<std::pair<int, const char*>>{{faxtor::kPageSelectDest, "faxtor_1_where"},
                                                                               {faxtor::kPageCreatePart, "faxtor_2_size"},
                                                                               {faxtor::kPageBootOptions, "faxtor_5_boot"}}) {
    Keys({"Return"});
    ASSERT_TRUE(WaitFor({{"page", std::to_string(page)}, {"next", "1"}})) << Dump();
    Screenshot(picture);
  }
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(faxtor::kPageCompletion)}})) << Dump();
  Screenshot("faxtor_20_completion");
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);
  EXPECT_EQ(testrig::Sha256(image), before) << "the steps stay virtual for the host";
}

}  // namespace

#undef ZGUI_ARTEFACT_DIR
