// The synthetic backup wizard in the host program on a real X server,
// driven by keys from its welcome page to its completion page over a base
// archive the host names; the pages are photographed, and the backup
// reaches the engine's journal.
#include <gtest/gtest.h>

#define ZGUI_ARTEFACT_DIR SOVRITH_ARTEFACT_DIR
#include "qt_ui/lib/wizardlib/BackupWizardBase.h"
#include "qt_ui/lib/wizardlib/tests/BackupUnderXvfb.h"
#include "qt_ui/wizards/sovrith/RearrangePages.h"

namespace {

using namespace backupwiz;

class SovrithUnderXvfb : public backuptest::BackupWizardUnderXvfb {};

TEST_F(SovrithUnderXvfb, WalksFromWelcomeToFinish) {
  ASSERT_NO_FATAL_FAILURE(WalkOverBase(SOVRITH_PATH, "Synthetic Backup Wizard", "sovrith",
                                       {{rearrange::kItemsPage, "items"},
                                        {kOptionsPage, "settings"},
                                        {kKindPage, "kind"},
                                        {kFolderPage, "destination"},
                                        {kCommentPage, ""},
                                        {kSummaryPage, "summary"}},
                                       rearrange::kCompletionPage));
  const std::string journal = disks->Journal();
  EXPECT_NE(journal.find("Transform archive"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Applying a set of operations"), std::string::npos) << journal;
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(disks->dir.File("Backup.zqa"))));
}

// An archive kept in a partition of a disk is picked among the partitions
// on the archive page, opened there and made again to the end (an archive
// of one partition, picked on the page, has no items page): the new archive
// beside it restores equal to the source.
TEST_F(SovrithUnderXvfb, AnArchiveInAPartitionIsPickedAmongThePartitionsAndMadeAgain) {
  ASSERT_NO_FATAL_FAILURE(WalkOverBaseInAPartition(SOVRITH_PATH, "Synthetic Backup Wizard", "sovrith",
                                                   rearrange::kArchivePage,
                                                   {{kOptionsPage, ""},
                                                    {kKindPage, ""},
                                                    {kFolderPage, ""},
                                                    {kCommentPage, ""},
                                                    {kSummaryPage, "partition_base_summary"}},
                                                   rearrange::kCompletionPage));
}

}  // namespace

#undef ZGUI_ARTEFACT_DIR
