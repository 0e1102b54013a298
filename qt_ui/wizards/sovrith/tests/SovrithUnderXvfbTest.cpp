// The synthetic backup wizard in the host program on a real X server,
// driven by keys from its welcome page to its completion page over a base
// archive the host names; the pages are photographed, and the backup
// reaches the engine's journal.
#include <gtest/gtest.h>

#define ZGUI_ARTEFACT_DIR SOVRITH_ARTEFACT_DIR
#include "qt_ui/lib/wizardlib/tests/BackupUnderXvfb.h"

namespace {

class SovrithUnderXvfb : public backuptest::BackupWizardUnderXvfb {};

TEST_F(SovrithUnderXvfb, WalksFromWelcomeToFinish) {
  ASSERT_NO_FATAL_FAILURE(WalkOverBase(SOVRITH_PATH, "Synthetic Backup Wizard", "sovrith",
                                       {{"14", "items"}, {"20", "settings"}, {"25", "kind"}, {"30", "destination"}, {"45", ""},
                                        {"60", "summary"}}));
  const std::string journal = disks->Journal();
  EXPECT_NE(journal.find("Transform archive"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Applying a set of operations"), std::string::npos) << journal;
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(disks->dir.File("Backup.zqa"))));
}

}  // namespace
