// The differential backup wizard in the host program on a real X server,
// driven by keys from its welcome page to its completion page over a base
// archive the host names; the pages are photographed, and the backup
// reaches the engine's journal.
#include <gtest/gtest.h>

#define ZGUI_ARTEFACT_DIR QUARNEL_ARTEFACT_DIR
#include "qt_ui/lib/wizardlib/BackupWizardBase.h"
#include "qt_ui/lib/wizardlib/tests/BackupUnderXvfb.h"
#include "qt_ui/wizards/quarnel/ImageBackupPages.h"

namespace {

using namespace backupwiz;

class QuarnelUnderXvfb : public backuptest::BackupWizardUnderXvfb {};

TEST_F(QuarnelUnderXvfb, WalksFromWelcomeToFinish) {
  ASSERT_NO_FATAL_FAILURE(WalkOverBase(QUARNEL_PATH, "Differential Backup Wizard", "quarnel",
                                       {{kObjectsPage, "content"},
                                        {kKindPage, "kind"},
                                        {kFolderPage, "destination"},
                                        {kCommentPage, ""},
                                        {kSummaryPage, "summary"}},
                                       ibackup::kCompletionPage));
  const std::string journal = disks->Journal();
  EXPECT_NE(journal.find("Backup partition or disk"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Applying a set of operations"), std::string::npos) << journal;
  EXPECT_FALSE(QDir(QString::fromStdString(disks->dir.path())).entryList({"Backup_*.zqa"}).isEmpty())
      << "the differential archive lies beside its base";
}

}  // namespace

#undef ZGUI_ARTEFACT_DIR
