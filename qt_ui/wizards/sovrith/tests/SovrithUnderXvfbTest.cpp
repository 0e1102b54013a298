// The synthetic backup wizard in the host program on a real X server,
// driven by keys from its welcome page to its completion page over a base
// archive the host names; the pages are photographed, and the backup
// reaches the engine's journal.
#include <gtest/gtest.h>

#define ZGUI_ARTEFACT_DIR SOVRITH_ARTEFACT_DIR
#include "gui/tests/XvfbRig.h"
#include "qt_ui/lib/wizardlib/tests/BackupTestKit.h"

namespace {

class SovrithUnderXvfb : public XvfbRig {};

TEST_F(SovrithUnderXvfb, WalksFromWelcomeToFinish) {
  wiztest::App();
  backuptest::Disks disks;
  ASSERT_EQ(backuptest::MakeArchive(disks.dir.path(), "base", ""), 0u);
  std::remove((disks.engine + "/stubact.log").c_str());
  const auto runEnv = backuptest::HostEnv(disks, env, statePath);
  demo = Spawn({WIZARDHOST_PATH, "--set", "AllowPhysicalApply=true", "--set",
                "WizardExternalArguments=" + disks.dir.File("base.zqa"), SOVRITH_PATH},
               runEnv);
  ASSERT_TRUE(WaitFor({{"shown", "Synthetic Backup Wizard"}})) << Dump();
  FocusWindow("Synthetic Backup Wizard");
  Screenshot("sovrith_welcome");
  for (const char* page : {"14", "20", "30", "45", "60"}) {
    Keys({"alt+n"});
    ASSERT_TRUE(WaitFor({{"page", page}})) << page << "\n" << Dump();
    if (std::string(page) == "20") Screenshot("sovrith_settings");
    if (std::string(page) == "14") Screenshot("sovrith_items");
    if (std::string(page) == "30") Screenshot("sovrith_destination");
    if (std::string(page) == "60") Screenshot("sovrith_summary");
  }
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", "100"}})) << Dump();
  Screenshot("sovrith_completion");
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);
  demo = -1;
  const std::string journal = disks.Journal();
  EXPECT_NE(journal.find("Transform archive"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Applying a set of operations"), std::string::npos) << journal;
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(disks.dir.File("Backup.zqa"))));
}

}  // namespace
