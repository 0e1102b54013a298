// The differential backup wizard in the host program on a real X server,
// driven by keys from its welcome page to its completion page over a base
// archive the host names; the pages are photographed, and the backup
// reaches the engine's journal. The Backup Vorlane's page shows the
// estimate the summary states.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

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

// A base kept in a partition of a disk is picked among the partitions on
// the archive page, opened there and used to the end: the differential
// archive beside it restores equal to the source.
TEST_F(QuarnelUnderXvfb, ABaseInAPartitionIsPickedAmongThePartitionsAndUsed) {
  ASSERT_NO_FATAL_FAILURE(WalkOverBaseInAPartition(QUARNEL_PATH, "Differential Backup Wizard", "quarnel",
                                                   ibackup::kArchivePage,
                                                   {{kObjectsPage, ""},
                                                    {kKindPage, ""},
                                                    {kFolderPage, ""},
                                                    {kCommentPage, ""},
                                                    {kSummaryPage, "partition_base_summary"}},
                                                   ibackup::kCompletionPage));
}

// The archive page shows the picked archive's properties on the page of
// its type: a partition image sealed with a password (opened with it) and a
// disk image, each with its type, time, protection and comment, the
// comment a link that shows it; each page is photographed.
TEST_F(QuarnelUnderXvfb, ThePickedArchivesPropertiesStandOnThePageOfItsType) {
  wiztest::App();
  disks = std::make_unique<backuptest::Disks>();
  ASSERT_EQ(backuptest::MakeArchive(disks->dir.path(), "part", "s3cret"), 0u);
  ASSERT_EQ(backuptest::MakeArchive(disks->dir.path(), "disk", "", -1, true), 0u);
  auto runEnv = backuptest::HostEnv(*disks, env, statePath);
  runEnv["ZWIZHOST_LOCATE"] = "PasswdLineEdit,txtPartArchComment";
  demo = Spawn({WIZARDHOST_PATH, QUARNEL_PATH}, runEnv);
  ASSERT_TRUE(WaitFor({{"shown", "Differential Backup Wizard"}, {"next", "1"}})) << Dump();
  FocusWindow("Differential Backup Wizard");
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(ibackup::kArchivePage)}})) << Dump();
  const auto pick = [&](const std::string& path) {
    Keys({"alt+a", "ctrl+a"});
    Type(path);
    Keys({"Return"});
  };
  // Where a widget shows once it does: the host tells it with each key
  // handled, and End moves no more than a cursor.
  const auto locate = [&](const std::string& name) {
    for (int i = 0; i < 100 && ReadState(statePath)["at." + name].empty(); ++i) Keys({"End"});
    return WaitForAny("at." + name);
  };

  // The sealed one asks for its password first.
  pick(disks->dir.File("part.zqa"));
  ASSERT_TRUE(locate("PasswdLineEdit")) << Dump();
  Click(last["at.PasswdLineEdit"]);
  Type("s3cret");
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"label.PROPID_QRV_ARCHIVETYPENAME", "Partition image"}, {"label.ArchProtectLabel", "Yes"}}))
      << Dump();
  EXPECT_EQ(last["label.PROPID_QRV_FILESYSTEM"], "FAT16") << Dump();
  EXPECT_EQ(last["label.PROPID_QRV_ARCHIVECOMMENT"], "base") << Dump();
  EXPECT_FALSE(last["label.ArchTimeLabel"].empty()) << Dump();
  Screenshot("quarnel_properties_partition");
  // The comment's link shows it.
  ASSERT_TRUE(locate("txtPartArchComment")) << Dump();
  Click(last["at.txtPartArchComment"]);
  ASSERT_TRUE(WaitFor({{"balloon", "1"}})) << Dump();
  EXPECT_EQ(last["assistant.text"], "base") << Dump();
  Screenshot("quarnel_properties_comment");
  ASSERT_EQ(RunTool({Which("xdotool"), "key", "shift"}, env), 0);
  ASSERT_TRUE(WaitFor({{"balloon", "0"}})) << Dump();
  FocusWindow("Differential Backup Wizard");

  pick(disks->dir.File("disk.zqa"));
  ASSERT_TRUE(WaitFor({{"label.PROPID_QRV_ARCHIVETYPENAME", "Disk image"}, {"label.ArchProtectLabel", "No"}})) << Dump();
  EXPECT_EQ(last["label.PROPID_QRV_ARCHIVECOMMENT"], "base") << Dump();
  Screenshot("quarnel_properties_disk");

  Keys({"Escape"});
  EXPECT_EQ(Wait(demo), 3);
}

// The Backup Vorlane as destination, chosen by its key on the kind page:
// its page shows the free space of the Vorlane and the estimate the engine
// gave for it, the same size the summary states two pages on.
TEST_F(QuarnelUnderXvfb, TheVorlanePageShowsTheEstimateTheSummaryStates) {
  wiztest::App();
  disks = std::make_unique<backuptest::Disks>();
  const std::string third = disks->dir.File("vorlane.img");
  testrig::MakeImage(third, 64ull << 20);
  ASSERT_TRUE(testrig::Sfdisk(third, "label: dos\n2048,,bc\n"));
  ASSERT_TRUE(
      testrig::FormatPartition(third, testrig::ListPartitions(third).at(0), testrig::Fs::kNtfs, {"VORLANE", {}, {}}));
  ASSERT_EQ(backuptest::MakeArchive(disks->dir.path(), "base", ""), 0u);
  auto runEnv = backuptest::HostEnv(*disks, env, statePath);
  runEnv["ZDISK_IMAGES"] += ":" + third;
  demo = Spawn({WIZARDHOST_PATH, "--set", "WizardExternalArguments=" + disks->dir.File("base.zqa"), QUARNEL_PATH},
               runEnv);
  ASSERT_TRUE(WaitFor({{"shown", "Differential Backup Wizard"}, {"next", "1"}})) << Dump();
  FocusWindow("Differential Backup Wizard");
  for (const int page : {kObjectsPage, kKindPage}) {
    Keys({"alt+n"});
    ASSERT_TRUE(WaitFor({{"page", std::to_string(page)}, {"next", "1"}})) << Dump();
  }
  Keys({"alt+v"});
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(kVorlanePage)}, {"next", "1"}})) << Dump();
  Screenshot("quarnel_vorlane");
  const std::string estimate = last["label.VorlaneEstimatedImageSize"];
  EXPECT_TRUE(std::regex_match(estimate, std::regex("[0-9.]+ (Bytes|KB|MB|GB)"))) << Dump();
  EXPECT_FALSE(last["label.backupDestSpaceAvailable"].empty()) << Dump();
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(kCommentPage)}, {"next", "1"}})) << Dump();
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(kSummaryPage)}, {"next", "1"}})) << Dump();
  const std::string summary = last["text.backupSummarySummaryEdit"];
  EXPECT_NE(summary.find("Estimated archive size: " + estimate + " ("), std::string::npos) << estimate << "\n" << summary;
  Keys({"Escape"});
  EXPECT_EQ(Wait(demo), 3);
}

// The archive page's archive database buttons, by their keys: the opened
// archive is deleted once the question is answered Yes (the folder's
// listing then lacks its file and keeps the other archive), and adding one
// opens the dialog to pick its file in.
TEST_F(QuarnelUnderXvfb, TheArchivePageDeletesAnArchiveAndAddsOneToTheDatabase) {
  wiztest::App();
  disks = std::make_unique<backuptest::Disks>();
  const std::string folder = disks->dir.path();
  for (const char* name : {"base", "other"}) ASSERT_EQ(backuptest::MakeArchive(folder, name, ""), 0u) << name;
  demo = Spawn({WIZARDHOST_PATH, QUARNEL_PATH}, backuptest::HostEnv(*disks, env, statePath));
  ASSERT_TRUE(WaitFor({{"shown", "Differential Backup Wizard"}, {"next", "1"}})) << Dump();
  FocusWindow("Differential Backup Wizard");
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(ibackup::kArchivePage)}})) << Dump();
  // Each key letter takes one control here, the browser's among them: Alt+B
  // is Back and Alt+N Next.
  EXPECT_EQ(last["clash"], "") << Dump();
  Keys({"alt+a"});
  Type(disks->dir.File("base.zqa"));
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(ibackup::kArchivePage)}, {"next", "1"}})) << Dump();
  Screenshot("quarnel_archive_opened");

  Keys({"alt+l"});
  ASSERT_TRUE(WaitForAny("box")) << Dump();
  EXPECT_NE(last["box"].find("Do you really want to delete the archive " + disks->dir.File("base.zqa")),
            std::string::npos)
      << last["box"];
  Screenshot("quarnel_archive_delete_question");
  Keys({"alt+y"});
  ASSERT_TRUE(WaitFor({{"box", ""}, {"next", "0"}})) << Dump();
  // With no window manager here, the wizard is made the active window
  // again once a box over it is gone, as one would make it.
  FocusWindow("Differential Backup Wizard");
  std::set<std::string> listed;
  for (const auto& e : std::filesystem::directory_iterator(folder)) listed.insert(e.path().filename().string());
  EXPECT_EQ(listed.count("base.zqa"), 0u) << "the deleted archive is still there";
  EXPECT_EQ(listed.count("other.zqa"), 1u) << "the other archive went too";

  // Adding: the key opens the library's open dialog over the places where
  // archives lie (what the engine then says of the file is the repository
  // tests' matter).
  Keys({"alt+d"});
  ASSERT_TRUE(WaitForAny("box")) << Dump();
  EXPECT_EQ(last["box"].rfind("Add archive: ", 0), 0u) << last["box"];
  Screenshot("quarnel_archive_add_dialog");
  Keys({"Escape"});
  ASSERT_TRUE(WaitFor({{"box", ""}})) << Dump();
  FocusWindow("Differential Backup Wizard");
  Keys({"Escape"});
  EXPECT_EQ(Wait(demo), 3);
}

}  // namespace

#undef ZGUI_ARTEFACT_DIR
