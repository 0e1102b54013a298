// The differential backup wizard in the host program on a real X server,
// driven by keys from its welcome page to its completion page over a base
// archive the host names; the pages are photographed, and the backup
// reaches the engine's journal.
#include <gtest/gtest.h>

#define ZGUI_ARTEFACT_DIR QUARNEL_ARTEFACT_DIR
#include "gui/tests/XvfbRig.h"
#include "qt_ui/lib/wizardlib/tests/BackupTestKit.h"

namespace {

class QuarnelUnderXvfb : public XvfbRig {};

TEST_F(QuarnelUnderXvfb, WalksFromWelcomeToFinish) {
  wiztest::App();
  backuptest::Disks disks;
  ASSERT_EQ(backuptest::MakeArchive(disks.dir.path(), "base", ""), 0u);
  std::remove((disks.engine + "/stubact.log").c_str());
  const auto runEnv = backuptest::HostEnv(disks, env, statePath);
  demo = Spawn({WIZARDHOST_PATH, "--set", "AllowPhysicalApply=true", "--set",
                "WizardExternalArguments=" + disks.dir.File("base.zqa"), QUARNEL_PATH},
               runEnv);
  ASSERT_TRUE(WaitFor({{"shown", "Differential Backup Wizard"}})) << Dump();
  FocusWindow("Differential Backup Wizard");
  Screenshot("quarnel_welcome");
  for (const char* page : {"15", "30", "45", "60"}) {
    Keys({"alt+n"});
    ASSERT_TRUE(WaitFor({{"page", page}})) << page << "\n" << Dump();
    if (std::string(page) == "15") Screenshot("quarnel_content");
    if (std::string(page) == "30") Screenshot("quarnel_destination");
    if (std::string(page) == "60") Screenshot("quarnel_summary");
  }
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", "100"}})) << Dump();
  Screenshot("quarnel_completion");
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);
  demo = -1;
  const std::string journal = disks.Journal();
  EXPECT_NE(journal.find("Backup partition or disk"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Applying a set of operations"), std::string::npos) << journal;
  EXPECT_FALSE(QDir(QString::fromStdString(disks.dir.path())).entryList({"Backup_*.zqa"}).isEmpty())
      << "the differential archive lies beside its base";
}

}  // namespace
