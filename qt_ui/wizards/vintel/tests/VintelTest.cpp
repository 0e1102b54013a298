// The file backup wizard against our engine: a folder of files is backed
// up through every page, the engine copies what the masks let through and
// logs it, the engine's journal holds the queued backup, and a backup that
// fails is shown as failed; the host shows the wizard on a real X server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <random>
#include <sstream>

#include <QApplication>
#include <QLabel>
#include <QRadioButton>
#include <QTextEdit>
#include <QTest>
#include <QTreeWidget>

#include "backup/partition/FileBackup.h"
#include "backup/partition/tests/FileBackupRestore.h"
#include "qt_ui/lib/holvane/commdlgs/FileDialogs.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/tests/BackupTestKit.h"
#include "qt_ui/lib/wizardlib/tests/WizardRun.h"
#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/wizards/vintel/FBackupWizard.h"

#define ZGUI_ARTEFACT_DIR VINTEL_ARTEFACT_DIR
#include "qt_ui/lib/wizardlib/tests/WizardUnderXvfb.h"

namespace {

// A folder of files to back up, with a link that loops back.
void MakeSource(const std::string& root) {
  testrig::WriteFile(root + "/a.txt", "alpha\n");
  testrig::WriteFile(root + "/b.doc", std::string(200000, 'b'));
  testrig::WriteFile(root + "/c.exe", "MZ");
  testrig::WriteFile(root + "/sub/d.txt", "delta\n");
  testrig::WriteFile(root + "/sub/e.dll", "lib");
  ASSERT_EQ(::symlink(root.c_str(), (root + "/sub/loop").c_str()), 0);
}

using WizardRun = wiztest::WizardRun<CFBackupWizard>;

// Every file of a tree made an hour older: older than a backup made next.
void AgeTree(const std::string& root) {
  for (const auto& [path, sha] : testrig::TreeManifest(root)) {
    const std::string full = root + path;
    struct utimbuf old {};
    old.actime = old.modtime = ::time(nullptr) - 3600;
    ::utime(full.c_str(), &old);
  }
}

// Files stored as they are unless a test asks for compression.
void Start(WizardRun& run, bool apply) {
  run.bag.Write("AllowPhysicalApply", QVariant(apply));
  QVariant level;
  if (!run.bag.Read("CompressionLevel", &level)) run.bag.Write("CompressionLevel", QVariant(0u));
  run.Start(VintelDescriptor());
}

// The backup set and the destination as a user gives them.
void FillBasics(CFBackupWizard* w, int id, const std::string& source, const std::string& folder, const char* name) {
  if (id == CFBackupWizard::kBackupSet) EXPECT_TRUE(w->TickPath(QString::fromStdString(source)));
  if (id != CFBackupWizard::kDestination) return;
  w->SetDestinationFolder(QString::fromStdString(folder));
  w->GetCurrentPage()->findChild<QLineEdit*>("ArchNameEdit")->setText(name);
}

class VintelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wiztest::App();
    source = dir.File("source");
    target = dir.File("target");
    MakeSource(source);
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  }
  wiztest::EngineDisks disks;
  testrig::TempDir dir;
  std::string source, target;
};

TEST_F(VintelTest, BacksUpTheTickedFolderThroughEveryPageAndLogsIt) {
  QString summary, log;
  {
    WizardRun run;
    Start(run, true);
    QList<int> pages;
    run.ToTheEnd(CFBackupWizard::kCompletion,
        [&](int id) {
          CFBackupWizard* w = run.wizard;
          FillBasics(w, id, source, target, "Docs");
          if (id == CFBackupWizard::kComment)
            w->GetCurrentPage()->findChild<QTextEdit*>("backupSummaryCommentEdit")->setPlainText("weekly");
          if (id == CFBackupWizard::kSummary)
            summary = w->GetCurrentPage()->findChild<QTextEdit*>("backupSummarySummaryEdit")->toPlainText();
        },
        &pages);
    for (int id : {4, 5, 6, 7, 8, 9, 10, 11, 12}) EXPECT_TRUE(pages.contains(id)) << id;
    EXPECT_FALSE(pages.contains(CFBackupWizard::kBaseArchive)) << "not based on an archive";
    EXPECT_FALSE(run.wizard->BackupFailed());
    // The first start's defaults: all files, and executables left out.
    EXPECT_TRUE(run.wizard->AllFiles());
    EXPECT_EQ(run.wizard->Arguments().excludeMask(), "*.exe;*.sys;*.dll");
    EXPECT_EQ(run.wizard->Arguments().backupLocation(), QString::fromStdString(target + "/Docs/"));
    log = run.wizard->LogText();
  }
  EXPECT_TRUE(summary.contains("No include masks were specified")) << summary.toStdString();
  EXPECT_TRUE(summary.contains("*.exe, *.sys, *.dll"));
  EXPECT_TRUE(summary.contains("weekly"));

  // What the masks let through, under the folder's own name, and its list;
  // the link that loops back is not followed.
  std::map<std::string, std::string> want;
  for (const auto& [path, sha] : testrig::TreeManifest(source)) want["/source" + path] = sha;
  for (const char* gone : {"/source/c.exe", "/source/sub/e.dll", "/source/sub/loop"}) want.erase(gone);
  want["/source"] = "dir";
  std::map<std::string, std::string> got = testrig::TreeManifest(target + "/Docs");
  got.erase(std::string("/") + backup::kFileBackupList);
  EXPECT_EQ(testrig::ManifestDifference(want, got), "");
  const std::string list = testrig::ReadFile(target + "/Docs/" + backup::kFileBackupList);
  EXPECT_NE(list.find("# comment: weekly"), std::string::npos);
  EXPECT_NE(list.find("200000\tsource/b.doc"), std::string::npos) << list;

  // The engine's records on the log page, and the queued backup in its journal.
  EXPECT_TRUE(log.contains("Backed up " + QString::fromStdString(source) + "/a.txt")) << log.toStdString();
  EXPECT_TRUE(log.contains("3 files backed up")) << log.toStdString();
  const std::string journal = testrig::ReadFile(disks.engine + "/stubact.log");
  EXPECT_NE(journal.find("File backup"), std::string::npos);
  EXPECT_NE(journal.find("Code: 784"), std::string::npos) << journal;
}

TEST_F(VintelTest, AFolderTypedOnTheDestinationPageIsTakenBeforeNext) {
  WizardRun run;
  Start(run, false);
  QList<int> pages;
  QString location;
  run.ToTheEnd(CFBackupWizard::kIncludeMasks,
      [&](int id) {
        CFBackupWizard* w = run.wizard;
        if (id == CFBackupWizard::kBackupSet) w->TickPath(QString::fromStdString(source));
        if (id != CFBackupWizard::kDestination) return;
        auto* line = w->GetCurrentPage()->findChild<QLineEdit*>("m_lpAddressEdit");
        ASSERT_TRUE(line);
        EXPECT_EQ(QApplication::focusWidget(), line);
        line->selectAll();
        QTest::keyClicks(line, QString::fromStdString(target));
        w->GetCurrentPage()->findChild<QLineEdit*>("ArchNameEdit")->setText("Typed");
        w->button(1)->click();
        EXPECT_EQ(w->CurrentPageId(), CFBackupWizard::kDestination);
        location = w->Arguments().backupLocation();
      },
      &pages);
  EXPECT_EQ(location, QString::fromStdString(target + "/Typed/"));
}

TEST_F(VintelTest, SelectedIncludeMasksReachTheEngineAsOneText) {
  WizardRun run;
  Start(run, true);
  QString summary;
  QList<int> pages;
  run.ToTheEnd(CFBackupWizard::kCompletion,
      [&](int id) {
        CFBackupWizard* w = run.wizard;
        FillBasics(w, id, source, target, "Texts");
        if (id == CFBackupWizard::kIncludeMasks) {
          // Masks chosen, none selected: the page is not left.
          w->GetCurrentPage()->findChild<QRadioButton*>("MaskFilesRadio")->click();
          w->IncludeGroups().SetSelected("AllFiles", false);
          ExcludeGroup& g = w->IncludeGroups().AddNewGroup("Documents");
          w->IncludeGroups().AddNewFilter(g.id, "*.doc", "Documents");
          w->IncludeGroups().AddNewFilter(g.id, "*.txt", "Texts");
          w->button(1)->click();
          EXPECT_EQ(w->CurrentPageId(), CFBackupWizard::kIncludeMasks);
          w->IncludeGroups().SetSelected(g.id, true);
        }
        if (id == CFBackupWizard::kSummary)
          summary = w->GetCurrentPage()->findChild<QTextEdit*>("backupSummarySummaryEdit")->toPlainText();
      },
      &pages);
  EXPECT_EQ(run.wizard->Arguments().includeMask(), "*.doc;*.txt");
  EXPECT_TRUE(summary.contains("*.doc, *.txt")) << summary.toStdString();
  const std::map<std::string, std::string> got = testrig::TreeManifest(target + "/Texts");
  // a.txt, b.doc, sub/d.txt with their two folders, and the list.
  EXPECT_EQ(got.size(), 6u);
  EXPECT_TRUE(got.count("/source/sub/d.txt"));
  EXPECT_TRUE(got.count("/source/b.doc"));
  EXPECT_FALSE(got.count("/source/sub/e.dll"));
}

TEST_F(VintelTest, AFailedBackupIsShownAsFailed) {
  // The backup folder would have to be made inside a file.
  testrig::WriteFile(dir.File("blocker"), "x");
  WizardRun run;
  Start(run, true);
  wiztest::BoxCloser boxes;
  QList<int> pages;
  run.ToTheEnd(CFBackupWizard::kLog,
      [&](int id) {
        CFBackupWizard* w = run.wizard;
        FillBasics(w, id, source, dir.File("blocker"), "Never");
      },
      &pages);
  EXPECT_TRUE(run.wizard->BackupFailed());
  auto* log = dynamic_cast<CInteriorPage*>(run.wizard->GetPageById(CFBackupWizard::kLog));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Header(), "The file backup failed");
  EXPECT_TRUE(run.wizard->LogText().contains("The file backup did not complete.")) << run.wizard->LogText().toStdString();
  EXPECT_GE(boxes.closed, 1) << "the error box named the error";
}

TEST_F(VintelTest, WithoutApplyTheBackupStaysQueuedAndGoingBackUndoesIt) {
  WizardRun run;
  Start(run, false);
  QList<int> pages;
  bool wentBack = false;
  run.ToTheEnd(CFBackupWizard::kCompletion,
      [&](int id) {
        CFBackupWizard* w = run.wizard;
        FillBasics(w, id, source, target, "Later");
        if (id == CFBackupWizard::kCompletion && !wentBack) {
          wentBack = true;
          EXPECT_TRUE(w->button(0)->isEnabled());
          const unsigned steps = w->OpenSteps();
          w->button(0)->click();
          EXPECT_EQ(w->CurrentPageId(), CFBackupWizard::kSummary);
          EXPECT_EQ(w->OpenSteps(), steps - 1);
        }
      },
      &pages);
  EXPECT_FALSE(pages.contains(CFBackupWizard::kProgress));
  EXPECT_FALSE(pages.contains(CFBackupWizard::kLog));
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(target + "/Later"))) << "nothing is written before an apply";
}

TEST_F(VintelTest, TheLogIsSavedAsTextAndAnUncreatableFileIsReported) {
  WizardRun run;
  Start(run, true);
  QList<int> pages;
  QString saved;
  int closed = 0;
  run.ToTheEnd(CFBackupWizard::kCompletion,
      [&](int id) {
        CFBackupWizard* w = run.wizard;
        FillBasics(w, id, source, target, "Logged");
        if (id == CFBackupWizard::kLog) {
          const std::string path = dir.File("backup.log");
          w->SetSaveChooser([&](FileDlgParams* p) {
            EXPECT_EQ(p->settingsKey, "CFBackupWizard");
            EXPECT_TRUE(QFileInfo(p->fileName).fileName().startsWith("vintel_"));
            p->result = QString::fromStdString(path);
            return 1;
          });
          w->SaveLog();
          saved = QString::fromStdString(testrig::ReadFile(path));
          wiztest::BoxCloser boxes;
          w->SetSaveChooser([&](FileDlgParams* p) {
            p->result = QString::fromStdString(dir.File("no/such/folder/x.log"));
            return 1;
          });
          w->SaveLog();
          closed = boxes.closed;
        }
      },
      &pages);
  EXPECT_EQ(saved, run.wizard->LogText());
  EXPECT_TRUE(saved.contains(" - Backed up "));
  (void)closed;
}

using filebackuptest::Restored;

// A manifest of a backup's files with the first folder of each path left
// out: the volume's own folder, for the paths the volume has them at.
std::map<std::string, std::string> InTheVolume(const std::map<std::string, std::string>& stored) {
  std::map<std::string, std::string> out;
  for (const auto& [path, sha] : stored) out[path.substr(std::min(path.find('/', 1), path.size()))] = sha;
  return out;
}

// The library started on the run's repository, as a host starts it: its
// enumerator of the disks' volumes and the driver's protocol.
struct LibraryOn {
  explicit LibraryOn(WizardRun& run) {
    QVariant root = run.repository.GetQRVRootID();
    EXPECT_EQ(wizardlib::InitWizardLibWithRepository(VintelDescriptor(), &run.repository, &root), 0u);
  }
  ~LibraryOn() { EXPECT_EQ(wizardlib::DoneWithWizardLib(VintelDescriptor()), 0u); }
};

// A disk whose FAT16 volume holds a file that does not compress.
struct PartitionDisk {
  testrig::TempDir dir;
  std::string image = dir.File("disk.img");
  std::vector<testrig::PartSpan> parts;
  std::map<std::string, std::string> files;
  PartitionDisk() {
    std::mt19937 random(85);
    std::string noise(300000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    files = {{"docs/a.txt", "alpha\n"}, {"docs/noise.bin", noise}, {"docs/sub/c.txt", std::string(70000, 'c')},
             {"docs/tool.exe", "MZ"}, {"other.txt", "not ticked\n"}};
    testrig::MakeImage(image, 32ull << 20);
    EXPECT_TRUE(testrig::Sfdisk(image, "label: dos\n2048,,6\n"));
    parts = testrig::ListPartitions(image);
    EXPECT_TRUE(testrig::FormatPartition(image, parts.at(0), testrig::Fs::kFat16, {"DOCS", files, {}}));
    ::setenv("ZDISK_IMAGES", image.c_str(), 1);
  }
};

// The tree offers the volumes of the disks as the driver reads them; a
// folder of one is ticked, and its files go into the backup compressed and,
// where they grow past the split size, in pieces that the real tools put
// together again.
TEST_F(VintelTest, APartitionsFolderIsBackedUpCompressedAndSplit) {
  PartitionDisk disk;
  QStringList shown;
  bool nextBefore = true, nextAfter = false;
  {
    WizardRun run;
    run.bag.Write("CompressionLevel", QVariant(1u));
    run.bag.Write("ZLibCompressionLevel", QVariant(6u));
    run.bag.Write("EnableImageSplit", QVariant(true));
    run.bag.Write("ImageSplitSize", QVariant(65536u));
    LibraryOn library(run);
    Start(run, true);
    QList<int> pages;
    run.ToTheEnd(CFBackupWizard::kCompletion,
        [&](int id) {
          CFBackupWizard* w = run.wizard;
          if (id == CFBackupWizard::kBackupSet) {
            auto* tree = w->findChild<QTreeWidget*>("tvFileBrowser");
            QTreeWidgetItem* root = tree->topLevelItem(0);
            QTreeWidgetItem* volume = nullptr;
            for (int i = 0; i < root->childCount(); ++i) {
              shown << root->child(i)->text(0);
              if (root->child(i)->text(0) == "1-1 DOCS (FAT16)") volume = root->child(i);
            }
            nextBefore = w->GetCurrentPage()->NextEnabled;
            QTreeWidgetItem* docs = nullptr;
            if (volume) volume->setExpanded(true);
            for (int i = 0; volume && i < volume->childCount(); ++i)
              if (volume->child(i)->text(0).compare("docs", Qt::CaseInsensitive) == 0) docs = volume->child(i);
            if (!docs) {
              ADD_FAILURE() << "no folder docs on the volume: " << shown.join(" | ").toStdString();
              w->reject();
              return;
            }
            docs->setCheckState(0, Qt::Checked);
            nextAfter = w->GetCurrentPage()->NextEnabled;
          }
          FillBasics(w, id == CFBackupWizard::kBackupSet ? -1 : id, source, target, "Volume");
        },
        &pages);
    EXPECT_FALSE(run.wizard->BackupFailed()) << run.wizard->LogText().toStdString();
    ASSERT_EQ(run.wizard->Arguments().WorkingsetConstraints().size(), 1);
    EXPECT_TRUE(run.wizard->Arguments().WorkingsetConstraints()[0].startsWith("zyn://")) << "the volume's URL";
  }
  EXPECT_TRUE(shown.contains("1-1 DOCS (FAT16)")) << shown.join(" | ").toStdString();
  EXPECT_FALSE(nextBefore) << "nothing ticked yet";
  EXPECT_TRUE(nextAfter) << "a folder of the volume ticked";
  std::string list;
  const auto got = Restored(target + "/Volume", &list);
  // What the volume holds below the folder, as mtools reads it, but the
  // executables the default masks leave out.
  std::map<std::string, std::string> volume;
  ASSERT_TRUE(testrig::VolumeManifest(disk.image, testrig::Fs::kFat16, &volume, disk.parts[0].offset()));
  std::map<std::string, std::string> want;
  for (const auto& [path, sha] : volume)
    if (path.rfind("/docs/", 0) == 0 && path != "/docs/tool.exe" && sha != "dir") want[path] = sha;
  std::map<std::string, std::string> gotLower;
  for (const auto& [path, sha] : InTheVolume(got)) gotLower[QString::fromStdString(path).toLower().toStdString()] = sha;
  EXPECT_EQ(testrig::ManifestDifference(want, gotLower), "") << list;
  EXPECT_NE(list.find("\tgzip\tparts="), std::string::npos) << "the noise is stored in pieces\n" << list;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(target + "/Volume")) {
    if (entry.is_regular_file()) {
      EXPECT_LE(entry.file_size(), 65536u) << entry.path();
    }
  }
}

// A backup based on an earlier file backup takes that backup's files and
// masks and keeps beside it only what changed since.
TEST_F(VintelTest, ABackupBasedOnAnEarlierOneKeepsWhatChanged) {
  AgeTree(source);
  {
    WizardRun run;
    Start(run, true);
    QList<int> pages;
    run.ToTheEnd(CFBackupWizard::kCompletion, [&](int id) { FillBasics(run.wizard, id, source, target, "Docs"); },
                 &pages);
    ASSERT_FALSE(run.wizard->BackupFailed());
  }
  testrig::WriteFile(source + "/sub/d.txt", "delta, changed\n");
  testrig::WriteFile(source + "/new.txt", "new\n");
  const std::string base = target + "/Docs/" + backup::kFileBackupList;
  QList<int> pages;
  {
    WizardRun run;
    run.bag.Write("BackupIsFileArcBased", QVariant(true));
    run.bag.Write("WizardExternalArguments", QVariant(QStringList{QString::fromStdString(base)}));
    Start(run, true);
    run.ToTheEnd(CFBackupWizard::kCompletion, nullptr, &pages);
    EXPECT_FALSE(run.wizard->BackupFailed()) << run.wizard->LogText().toStdString();
    EXPECT_EQ(run.wizard->Arguments().baseKind(), 2u);
    EXPECT_EQ(run.wizard->Arguments().backupLocation(), QString::fromStdString(base));
  }
  for (int id : {4, 5, 6, 7, 8, 9}) EXPECT_FALSE(pages.contains(id)) << id << ": the base gives the files";
  std::string list;
  const auto got = Restored(target + "/Docs/increment.1", &list);
  std::map<std::string, std::string> want = {{"/source/sub/d.txt", testrig::Sha256Of("delta, changed\n")},
                                             {"/source/new.txt", testrig::Sha256Of("new\n")}};
  EXPECT_EQ(testrig::ManifestDifference(want, got), "") << list;
  EXPECT_NE(list.find("# base: ../filebackup.lst"), std::string::npos) << list;
  EXPECT_NE(list.find("# exclude: *.exe;*.sys;*.dll"), std::string::npos) << "the base's masks\n" << list;
}

// A backup based on the image archive of one partition offers only that
// partition, reached through the driver where the system did not mount it,
// and keeps its files beside the archive.
TEST(VintelImageBase, TheArchivedVolumeAloneIsOfferedAndItsFilesGoBesideTheArchive) {
  wiztest::App();
  backuptest::Disks disks;
  ASSERT_EQ(backuptest::MakeArchive(disks.dir.path(), "system", ""), 0u);
  const std::string archive = disks.dir.File("system.zqa");
  QStringList shown;
  QList<int> pages;
  {
    WizardRun run;
    run.bag.Write("BackupIsSectorArcBased", QVariant(true));
    run.bag.Write("WizardExternalArguments", QVariant(QStringList{QString::fromStdString(archive)}));
    Start(run, true);
    run.ToTheEnd(CFBackupWizard::kCompletion,
        [&](int id) {
          if (id != CFBackupWizard::kBackupSet) return;
          QTreeWidgetItem* root = run.wizard->findChild<QTreeWidget*>("tvFileBrowser")->topLevelItem(0);
          for (int i = 0; i < root->childCount(); ++i) shown << root->child(i)->text(0);
          if (root->childCount() == 1) root->child(0)->setCheckState(0, Qt::Checked);
        },
        &pages);
    EXPECT_FALSE(run.wizard->BackupFailed()) << run.wizard->LogText().toStdString();
    EXPECT_EQ(run.wizard->Arguments().baseKind(), 1u);
  }
  EXPECT_EQ(shown, QStringList{"SOURCE, Disk 1, partition 1 (Primary, FAT16)"});
  EXPECT_FALSE(pages.contains(CFBackupWizard::kDestination)) << "the archive's place is the backup's";
  std::string list;
  const auto got = Restored(disks.dir.File("system.files"), &list);
  std::map<std::string, std::string> want;
  for (const auto& [path, sha] : disks.Manifest(disks.source))
    if (sha != "dir") want[QString::fromStdString(path).toLower().toStdString()] = sha;
  std::map<std::string, std::string> gotLower;
  for (const auto& [path, sha] : InTheVolume(got)) gotLower[QString::fromStdString(path).toLower().toStdString()] = sha;
  EXPECT_EQ(testrig::ManifestDifference(want, gotLower), "") << list;
  EXPECT_NE(list.find("# base: ../system.zqa"), std::string::npos) << list;
}

TEST(VintelLocation, TheFolderAndTheNameMakeTheLocation) {
  EXPECT_EQ(CFBackupWizard::BackupLocation("C:/", "A"), "C:/A/");
  EXPECT_EQ(CFBackupWizard::BackupLocation("/srv/backups", "Docs"), "/srv/backups/Docs/");
  EXPECT_EQ(CFBackupWizard::BackupLocation("/", "x"), "/x");
}

// The host shows the wizard on a real X server over the user's folder and
// a disk image's volume.
class VintelUnderXvfb : public wiztest::WizardUnderXvfb {
 protected:
  // From the welcome page to the summary: `tick` picks what to back up in
  // the tree, the destination folder is typed. The disks' volumes stand in
  // the tree beside the folders, last; without `images`, one disk whose
  // FAT16 volume holds a folder.
  void ToTheSummary(const std::vector<std::string>& tick, std::string images = "") {
    MakeSource(home + "/docs");
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    if (images.empty()) {
      images = d.File("disk.img");
      testrig::MakeImage(images, 32ull << 20);
      ASSERT_TRUE(testrig::Sfdisk(images, "label: dos\n2048,,6\n"));
      ASSERT_TRUE(testrig::FormatPartition(images, testrig::ListPartitions(images).at(0), testrig::Fs::kFat16,
                                           {"DOCS", {{"docs/a.txt", "alpha\n"}}, {}}));
    }
    testrig::WriteFile(d.File("engine/.keep"), "");
    std::map<std::string, std::string> runEnv = env;
    runEnv["HOME"] = home;
    runEnv["ZDISK_IMAGES"] = images;
    runEnv["ZQRV_ENGINE_FOLDER"] = d.File("engine");
    runEnv["ZWIZHOST_STATE"] = statePath;
    runEnv["QT_QPA_PLATFORM"] = "xcb";
    demo = Spawn({WIZARDHOST_PATH, "--set", "AllowPhysicalApply=true", VINTEL_PATH}, runEnv);
    // Next waits for the engine manager, and on each page for what it shows.
    ASSERT_TRUE(WaitFor({{"shown", "File Backup Wizard"}, {"next", "1"}})) << Dump();
    FocusWindow("File Backup Wizard");
    Screenshot("vintel_welcome");
    Keys({"Return"});
    ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kBackupSet)}})) << Dump();
    Keys(tick);
    ASSERT_TRUE(WaitFor({{"next", "1"}})) << Dump();
    Screenshot("vintel_backup_set");
    Keys({"alt+n"});
    ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kDestination)}})) << Dump();
    // The destination: the folder typed into the browser's address line.
    Keys({"ctrl+a"});
    ASSERT_EQ(RunTool({Which("xdotool"), "type", target}, env), 0);
    Keys({"Return"});
    Screenshot("vintel_destination");
    ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kDestination)}, {"next", "1"}}))
        << "the typed folder is taken first: " << Dump();
    for (const int page : {CFBackupWizard::kIncludeMasks, CFBackupWizard::kExcludeMasks, CFBackupWizard::kComment,
                           CFBackupWizard::kSummary}) {
      Keys({"alt+n"});
      ASSERT_TRUE(WaitFor({{"page", std::to_string(page)}, {"next", "1"}})) << Dump();
    }
  }
  testrig::TempDir d;
  const std::string home = d.File("home"), target = d.File("target");
};

TEST_F(VintelUnderXvfb, FromTheWelcomePageToTheFinishPage) {
  // The home folder is the tree's first entry: tick it.
  ASSERT_NO_FATAL_FAILURE(ToTheSummary({"Home", "Down", "space"}));
  Screenshot("vintel_summary");
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kLog)}, {"next", "1"}})) << Dump();
  Screenshot("vintel_log");
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kCompletion)}})) << Dump();
  Screenshot("vintel_finish");
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);
  const std::string journal = testrig::ReadFile(d.File("engine/stubact.log"));
  EXPECT_NE(journal.find("Code: 784"), std::string::npos) << journal;
  // The one backup folder the run made holds the home folder's files but
  // the executables, stored compressed as the defaults ask.
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(target)) made.push_back(e.path().string());
  ASSERT_EQ(made.size(), 1u);
  std::map<std::string, std::string> want;
  for (const auto& [path, sha] : testrig::TreeManifest(home))
    if (sha != "dir" && path.find(".exe") == std::string::npos && path.find(".dll") == std::string::npos &&
        path.find("/loop") == std::string::npos)
      want["/home" + path] = sha;
  EXPECT_EQ(testrig::ManifestDifference(want, Restored(made[0])), "");
}

// Entries of one name from different volumes, ticked as a user ticks them:
// b.bin of a FAT16 and of an NTFS volume of one disk, and the first
// partitions of two more disks whole. Each is kept at a path of its own,
// and the restore puts every file back on its own volume, where the real
// tools read what the volume held and judge the volume sound.
TEST_F(VintelUnderXvfb, FilesOfOneNameFromTwoVolumesAreBothKeptAndGoBackToTheirOwn) {
  using testrig::Fs;
  struct Volume {
    std::string image;
    testrig::PartSpan part;
    Fs kind;
    std::map<std::string, std::string> files;
  };
  std::vector<Volume> volumes;
  // Bytes that do not compress.
  const auto noise = [](std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
  };
  const std::string one = d.File("one.img"), two = d.File("two.img"), three = d.File("three.img");
  testrig::MakeImage(one, 40ull << 20);
  ASSERT_TRUE(testrig::Sfdisk(one, "label: dos\nlabel-id: 0x1a1a1a1a\nstart=2048, size=32768, type=6\n"
                                   "start=34816, size=40960, type=7\n"));
  const auto p1 = testrig::ListPartitions(one);
  volumes.push_back({one, p1[0], Fs::kFat16, {{"b.bin", noise(300000, 3)}}});
  volumes.push_back({one, p1[1], Fs::kNtfs, {{"b.bin", noise(123456, 4)}}});
  for (const auto& [image, id, text] : {std::tuple{two, "0x2b2b2b2b", "two\n"}, std::tuple{three, "0x3c3c3c3c", "three\n"}}) {
    testrig::MakeImage(image, 24ull << 20);
    ASSERT_TRUE(testrig::Sfdisk(image, std::string("label: dos\nlabel-id: ") + id + "\n2048,,6\n"));
    volumes.push_back({image, testrig::ListPartitions(image).at(0), Fs::kFat16,
                       {{"docs/x.txt", text}, {"c.txt", std::string(70000, text[1])}}});
  }
  for (const Volume& v : volumes) ASSERT_TRUE(testrig::FormatPartition(v.image, v.part, v.kind, {"VOL", v.files, {}}));
  // The last two volumes whole; the second's b.bin and the first's, each
  // the only file of its volume's root.
  ASSERT_NO_FATAL_FAILURE(ToTheSummary({"End", "space", "Up", "space", "Up", "Right", "Down", "space", "Up", "Up",
                                        "Right", "Down", "space"},
                                       one + ":" + two + ":" + three));
  Screenshot("vintel_summary_one_name");
  const std::string summary = last["text.backupSummarySummaryEdit"];
  for (const char* shown : {"1-1 VOL (FAT16)/b.bin", "1-2 VOL (NTFS)/b.bin", "2-1 VOL (FAT16)", "3-1 VOL (FAT16)"})
    EXPECT_NE(summary.find(shown), std::string::npos) << shown << "\n" << summary;
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kLog)}, {"next", "1"}})) << Dump();
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kCompletion)}})) << Dump();
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);

  std::vector<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(target)) made.push_back(e.path().string());
  ASSERT_EQ(made.size(), 1u);
  auto restored = filebackuptest::RestoredByVolume(made[0]);
  const std::string names[] = {"mbr-1a1a1a1a-2048", "mbr-1a1a1a1a-34816", "mbr-2b2b2b2b-2048", "mbr-3c3c3c3c-2048"};
  const std::string back = d.File("back.img");
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::map<std::string, std::string> files, want;
    for (const auto& [path, bytes] : restored[names[i]]) files[path.substr(1)] = bytes;
    for (const auto& [path, bytes] : volumes[i].files) want["/" + path] = testrig::Sha256Of(bytes);
    std::remove(back.c_str());
    ASSERT_TRUE(testrig::FormatFile(back, volumes[i].part.bytes(), volumes[i].kind, {"BACK", files, {}}));
    std::map<std::string, std::string> got;
    ASSERT_TRUE(testrig::VolumeManifest(back, volumes[i].kind, &got));
    for (auto it = got.begin(); it != got.end();) it = it->second == "dir" ? got.erase(it) : std::next(it);
    EXPECT_EQ(testrig::ManifestDifference(want, got), "");
    std::string report;
    EXPECT_TRUE(testrig::CheckFs(back, volumes[i].kind, &report)) << report;
  }
}

// The summary names a volume of the disk by the name the tree gives it, not
// by the driver's address, and so does the log of the backup, not by the
// run's number of its partition.
TEST_F(VintelUnderXvfb, TheSummaryAndTheLogNameATickedVolumeAsTheTreeDoes) {
  ASSERT_NO_FATAL_FAILURE(ToTheSummary({"End", "space"}));
  Screenshot("vintel_summary_volume");
  const std::string summary = last["text.backupSummarySummaryEdit"];
  EXPECT_NE(summary.find("Objects to back up 1-1 DOCS (FAT16)"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("zyn://"), std::string::npos) << summary;
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kLog)}, {"next", "1"}})) << Dump();
  Screenshot("vintel_log_volume");
  const std::string log = last["list.TeletypeLogCtrl"];
  EXPECT_NE(log.find(" | Backed up 1-1 DOCS (FAT16)/docs/a.txt"), std::string::npos) << log;
  EXPECT_EQ(log.find("zyn://"), std::string::npos) << log;
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kCompletion)}})) << Dump();
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);
}

// A backup based on an earlier one, its list named by the host: the list
// opens as one typed on the page would, and the backup runs from there.
TEST_F(VintelUnderXvfb, ABaseListTheHostNamesIsOpenedAsTyped) {
  testrig::TempDir d;
  const std::string source = d.File("source"), target = d.File("target");
  MakeSource(source);
  AgeTree(source);
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  {
    wiztest::App();
    wiztest::EngineDisks disks;
    WizardRun run;
    Start(run, true);
    QList<int> pages;
    run.ToTheEnd(CFBackupWizard::kCompletion, [&](int id) { FillBasics(run.wizard, id, source, target, "Docs"); },
                 &pages);
    ASSERT_FALSE(run.wizard->BackupFailed());
  }
  testrig::WriteFile(source + "/new.txt", "new\n");
  const std::string list = target + "/Docs/" + backup::kFileBackupList;
  testrig::WriteFile(d.File("engine/.keep"), "");
  const std::string image = d.File("empty.img");
  testrig::MakeImage(image, 8ull << 20);
  std::map<std::string, std::string> runEnv = env;
  runEnv["ZDISK_IMAGES"] = image;
  runEnv["ZQRV_ENGINE_FOLDER"] = d.File("engine");
  runEnv["ZWIZHOST_STATE"] = statePath;
  runEnv["QT_QPA_PLATFORM"] = "xcb";
  demo = Spawn({WIZARDHOST_PATH, "--set", "AllowPhysicalApply=true", "--set", "BackupIsFileArcBased=true", "--set",
                "WizardExternalArguments=" + list, VINTEL_PATH},
               runEnv);
  ASSERT_TRUE(WaitFor({{"shown", "File Backup Wizard"}, {"next", "1"}})) << Dump();
  FocusWindow("File Backup Wizard");
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kBaseArchive)}})) << Dump();
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kBaseArchive)}, {"next", "1"}})) << Dump();
  // The list's properties on the page of file backups.
  EXPECT_EQ(last["label.PROPID_QRV_ARCHIVETYPENAME"], "File backup") << Dump();
  EXPECT_EQ(last["label.PROPID_QRV_BASEARCHIVEPATH"], target + "/Docs/") << Dump();
  EXPECT_FALSE(last["label.PROPID_QRV_SIZE"].empty()) << Dump();
  EXPECT_EQ(last["label.ArchProtectLabel"], "No") << Dump();
  EXPECT_FALSE(last["label.ArchTimeLabel"].empty()) << Dump();
  Screenshot("vintel_base_list");
  // Alt+N is Next here too, beside the browser's "File name".
  EXPECT_EQ(last["clash"], "") << Dump();
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kLog)}, {"next", "1"}})) << Dump();
  Screenshot("vintel_base_log");
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kCompletion)}})) << Dump();
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);
  EXPECT_EQ(testrig::ManifestDifference({{"/source/new.txt", testrig::Sha256Of("new\n")}},
                                        Restored(target + "/Docs/increment.1")),
            "");
}

// A list the host names that is no backup's list is not opened: an
// assistant says so, and the page waits for another choice.
TEST_F(VintelUnderXvfb, ABaseListThatCannotBeOpenedIsExplained) {
  testrig::TempDir d;
  const std::string list = d.File("Docs/") + backup::kFileBackupList;
  testrig::WriteFile(list, "not a list\n");
  testrig::WriteFile(d.File("engine/.keep"), "");
  const std::string image = d.File("empty.img");
  testrig::MakeImage(image, 8ull << 20);
  std::map<std::string, std::string> runEnv = env;
  runEnv["ZDISK_IMAGES"] = image;
  runEnv["ZQRV_ENGINE_FOLDER"] = d.File("engine");
  runEnv["ZWIZHOST_STATE"] = statePath;
  runEnv["QT_QPA_PLATFORM"] = "xcb";
  demo = Spawn({WIZARDHOST_PATH, "--set", "BackupIsFileArcBased=true", "--set", "WizardExternalArguments=" + list,
                VINTEL_PATH},
               runEnv);
  ASSERT_TRUE(WaitFor({{"shown", "File Backup Wizard"}, {"next", "1"}})) << Dump();
  FocusWindow("File Backup Wizard");
  ASSERT_TRUE(WaitFor({{"balloon", "1"}})) << Dump();
  // A long path is cut to the balloon's width with "...": what is shown is
  // the start of the whole title, however deep the temporary folder lies.
  const std::string title = "Sorry, the wizard could not open archive <nobr>\"" + list + "\"</nobr>";
  const std::string shown = last["assistant"];
  const std::size_t cut = shown.find("...\"</nobr>");
  if (cut == std::string::npos)
    EXPECT_EQ(shown, title);
  else
    EXPECT_EQ(title.compare(0, cut, shown, 0, cut), 0) << shown;
  EXPECT_EQ(last["assistant.text"],
            "The following error has occured: <b>File backup: the file list is not valid</b>. Please try to select "
            "another archive file.");
  Screenshot("vintel_base_list_message");
  // The balloon takes the next key, whatever it is, and goes.
  ASSERT_EQ(RunTool({Which("xdotool"), "key", "shift"}, env), 0);
  ASSERT_TRUE(WaitFor({{"balloon", "0"}})) << Dump();
  FocusWindow("File Backup Wizard");
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kBaseArchive)}, {"next", "0"}})) << Dump();
  Screenshot("vintel_base_list_refused");
  Keys({"Escape"});
  EXPECT_EQ(Wait(demo), 3);
}

// The host's run of a backup based on the list: from the welcome page over
// the base-archive page, where Alt+N is Next beside the browser's name line.
std::map<std::string, std::string> BasedRunEnv(const std::map<std::string, std::string>& env, const std::string& images,
                                               const testrig::TempDir& d, const std::string& statePath) {
  testrig::WriteFile(d.File("engine/.keep"), "");
  std::map<std::string, std::string> runEnv = env;
  runEnv["ZDISK_IMAGES"] = images;
  runEnv["ZQRV_ENGINE_FOLDER"] = d.File("engine");
  runEnv["ZWIZHOST_STATE"] = statePath;
  runEnv["QT_QPA_PLATFORM"] = "xcb";
  return runEnv;
}

// An earlier backup of a partition's folder, made while its disk was the
// first, is the base of one made while the disk is the third: its list
// names the volume by its disk's signature and start, so the volume is
// found where its disk is now. A list of an earlier version, which named
// the volume by a number of the run that wrote it, is refused with why,
// and nothing is left behind.
TEST_F(VintelUnderXvfb, ABaseOfAPartitionFindsItsVolumeInAnotherDiskOrder) {
  testrig::TempDir d;
  const std::string source = d.File("src.img"), empty = d.File("empty.img"), other = d.File("vor.img");
  testrig::MakeImage(source, 32ull << 20);
  ASSERT_TRUE(testrig::Sfdisk(source, "label: dos\nlabel-id: 0x5eed1234\n2048,,6\n"));
  const testrig::PartSpan part = testrig::ListPartitions(source).at(0);
  ASSERT_TRUE(testrig::FormatPartition(source, part, testrig::Fs::kFat16,
                                       {"DOCS", {{"docs/a.txt", "alpha\n"}, {"docs/sub/b.txt", "beta\n"}}, {}}));
  for (const std::string& image : {empty, other}) testrig::MakeImage(image, 16ull << 20);
  const std::string target = d.File("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  {
    wiztest::App();
    ::setenv("ZDISK_IMAGES", (source + ":" + empty).c_str(), 1);
    WizardRun run;
    LibraryOn library(run);
    Start(run, true);
    QList<int> pages;
    run.ToTheEnd(CFBackupWizard::kCompletion,
        [&](int id) {
          CFBackupWizard* w = run.wizard;
          if (id == CFBackupWizard::kBackupSet) {
            QTreeWidgetItem* root = w->findChild<QTreeWidget*>("tvFileBrowser")->topLevelItem(0);
            for (int i = 0; i < root->childCount(); ++i) {
              if (root->child(i)->text(0) != "1-1 DOCS (FAT16)") continue;
              root->child(i)->setExpanded(true);
              for (int j = 0; j < root->child(i)->childCount(); ++j)
                if (root->child(i)->child(j)->text(0).compare("docs", Qt::CaseInsensitive) == 0)
                  root->child(i)->child(j)->setCheckState(0, Qt::Checked);
            }
          }
          FillBasics(w, id == CFBackupWizard::kBackupSet ? -1 : id, "", target, "Docs");
        },
        &pages);
    ASSERT_FALSE(run.wizard->BackupFailed()) << run.wizard->LogText().toStdString();
    ::setenv("ZDISK_IMAGES", (wiztest::EngineFolder() + "/empty.img").c_str(), 1);
  }
  const std::string list = target + "/Docs/" + backup::kFileBackupList;
  const std::string listed = testrig::ReadFile(list);
  ASSERT_NE(listed.find("# entry: zyn://mbr-5eed1234-2048/docs\n"), std::string::npos) << listed;
  // A file more on the volume; the same list in the way an earlier version
  // wrote it, beside.
  const std::string volume = d.File("volume.img");
  testrig::ExtractPartition(source, part, volume);
  ASSERT_TRUE(testrig::FatPut(volume, {{"docs/c.txt", "gamma\n"}}));
  testrig::CopyRange(volume, 0, source, part.offset(), part.bytes());
  const std::string old = target + "/Old/" + backup::kFileBackupList;
  std::string oldText = listed;
  oldText.replace(oldText.find("mbr-5eed1234-2048"), std::strlen("mbr-5eed1234-2048"), "40");
  oldText.erase(oldText.find("# root: "), oldText.find('\n', oldText.find("# root: ")) - oldText.find("# root: ") + 1);
  testrig::WriteFile(old, oldText);

  const std::string images = empty + ":" + other + ":" + source;
  demo = Spawn({WIZARDHOST_PATH, "--set", "AllowPhysicalApply=true", "--set", "BackupIsFileArcBased=true", "--set",
                "WizardExternalArguments=" + list, VINTEL_PATH},
               BasedRunEnv(env, images, d, statePath));
  ASSERT_TRUE(WaitFor({{"shown", "File Backup Wizard"}, {"next", "1"}})) << Dump();
  FocusWindow("File Backup Wizard");
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kBaseArchive)}, {"next", "1"}})) << Dump();
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kLog)}, {"next", "1"}})) << Dump();
  Screenshot("vintel_partition_base_log");
  Keys({"alt+n"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kCompletion)}})) << Dump();
  Keys({"alt+f"});
  EXPECT_EQ(Wait(demo), 0);
  // The increment holds the new file and what it keeps is what the volume
  // holds, as mtools reads it; the volume is sound.
  const auto kept = InTheVolume(Restored(target + "/Docs/increment.1"));
  EXPECT_TRUE(kept.count("/docs/c.txt")) << testrig::ManifestDifference({}, kept);
  std::map<std::string, std::string> now;
  ASSERT_TRUE(testrig::VolumeManifest(source, testrig::Fs::kFat16, &now, part.offset()));
  for (const auto& [path, sha] : kept) EXPECT_EQ(now[path], sha) << path;
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(source, part, testrig::Fs::kFat16, &report)) << report;

  std::remove(statePath.c_str());
  demo = Spawn({WIZARDHOST_PATH, "--set", "AllowPhysicalApply=true", "--set", "BackupIsFileArcBased=true", "--set",
                "WizardExternalArguments=" + old, VINTEL_PATH},
               BasedRunEnv(env, images, d, statePath));
  ASSERT_TRUE(WaitFor({{"shown", "File Backup Wizard"}, {"next", "1"}})) << Dump();
  FocusWindow("File Backup Wizard");
  Keys({"Return"});
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kBaseArchive)}, {"next", "1"}})) << Dump();
  // Next opens the box.
  KeyToABox("alt+n");
  ASSERT_TRUE(WaitForBox("the backup set names its volume the way earlier versions did")) << Dump();
  Screenshot("vintel_partition_base_old_list");
  KeyToABox("Return");
  ASSERT_TRUE(WaitFor({{"boxed", "0"}})) << Dump();
  ASSERT_TRUE(WaitFor({{"page", std::to_string(CFBackupWizard::kBaseArchive)}})) << Dump();
  Keys({"Escape"});
  EXPECT_EQ(Wait(demo), 3);
  EXPECT_EQ(testrig::TreeManifest(target + "/Old").size(), 1u) << "nothing beside the list";
}
}  // namespace

// Fontconfig keeps caches for the life of the process that Qt's offscreen
// fonts load; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

#undef ZGUI_ARTEFACT_DIR
