// The differential backup wizard end to end on image disks: a full archive
// of the source partition is the base; files change; the wizard, loaded by
// file name, walks from the welcome page to Finish and makes a differential
// archive beside the base, which our restore reads back onto another disk
// equal to the changed source.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProgressBar>
#include <QRadioButton>
#include <QTextBrowser>
#include <QTreeWidget>

#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/wizardlib/BackupWizardBase.h"
#include "qt_ui/lib/wizardlib/tests/BackupTestKit.h"
#include "qt_ui/wizards/quarnel/ImageBackupPages.h"

namespace {

using backuptest::Disks;

TEST(Quarnel, DifferentialArchiveOfAChangedPartitionRestoresEqual) {
  wiztest::App();
  Disks disks;
  const QString password = "base-secret";
  ASSERT_EQ(backuptest::MakeArchive(disks.dir.path(), "base", password), 0u);
  const std::string base = disks.dir.File("base.zqa");
  ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(base)));

  // The partition changes after the base: one file more, one rewritten.
  {
    const std::string volume = disks.dir.File("volume.img");
    testrig::ExtractPartition(disks.source, disks.parts[0], volume);
    ASSERT_TRUE(testrig::FatPut(volume, {{"added.txt", "made after the base\n"}, {"data/notes.txt", "four\n"}}));
    testrig::CopyRange(volume, 0, disks.source, disks.parts[0].offset(), disks.parts[0].sectors * 512);
    std::remove(volume.c_str());
  }
  const auto changed = disks.Manifest(disks.source);
  ASSERT_EQ(changed.count("/added.txt"), 1u);

  backuptest::Library lib(QUARNEL_PATH);
  ASSERT_TRUE(lib.Ok()) << lib.library.errorString().toStdString();
  WIZARD_INFO info;
  ASSERT_EQ(lib.info(&info), 0u);
  EXPECT_EQ(info.Title, "Differential Backup Wizard");
  WIZARD_LIB_VERSION_INFO v{20, 0, 0, 0, 0};
  ASSERT_EQ(lib.version(&v), 0u);
  EXPECT_EQ(v.Version, 2u);
  EXPECT_EQ(v.Flags, 0x20000u);
  ASSERT_EQ(lib.init(false), 0u);

  CPropertyBag bag;
  bag.Write("AllowPhysicalApply", QVariant(true));
  backuptest::Walk walk;
  backuptest::Drive(&walk, QString::fromStdString(base), "diff1", password);
  EXPECT_EQ(lib.start(nullptr, &bag), 0u);
  ASSERT_EQ(lib.done(), 0u);
  EXPECT_TRUE(walk.finished);
  EXPECT_TRUE(walk.boxes.isEmpty()) << walk.boxes.join("\n").toStdString();
  for (const char* h : {"Browse for Archive", "Archive content", "Backup destination - choose a partition",
                        "Backup comment and mode", "Backup summary"})
    EXPECT_TRUE(walk.headers.contains(h)) << h << ": " << walk.headers.join(" | ").toStdString();
  EXPECT_TRUE(walk.summary.contains("Archive is protected with password")) << walk.summary.toStdString();
  EXPECT_TRUE(walk.summary.contains("diff1")) << walk.summary.toStdString();
  EXPECT_TRUE(walk.log.contains("The backup is complete.")) << walk.log.join("|").toStdString();

  // Beside the base.
  const std::string diff = disks.dir.File("diff1.zqa");
  ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(diff))) << walk.headers.join(" | ").toStdString();
  const std::string journal = disks.Journal();
  EXPECT_NE(journal.find("Backup partition or disk"), std::string::npos) << journal;
  EXPECT_EQ(journal.find(password.toStdString()), std::string::npos) << "the password reached the journal";

  ASSERT_EQ(backuptest::Restore(diff, password), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(disks.target, disks.parts[0], testrig::Fs::kFat16, &report)) << report;
  const auto restored = disks.Manifest(disks.target);
  EXPECT_EQ(testrig::ManifestDifference(changed, restored), "");
  EXPECT_EQ(testrig::ManifestDifference(changed, disks.Manifest(disks.source)), "") << "the backup changed its source";
  EXPECT_EQ(restored.count("/added.txt"), 1u);
}

// Estimating only: the progress page shows the estimate even where the
// host allows no applying, nothing is written, and the step that held the
// request is closed, so no later apply can carry out a backup the user
// only estimated.
TEST(Quarnel, EstimateOnlyWritesNothingAndLeavesNoStep) {
  wiztest::App();
  Disks disks;
  ASSERT_EQ(backuptest::MakeArchive(disks.dir.path(), "base", ""), 0u);
  std::remove((disks.engine + "/stubact.log").c_str());
  backuptest::Library lib(QUARNEL_PATH);
  ASSERT_TRUE(lib.Ok());
  auto* repository = new CMVCRepository;
  new CQRVManager(repository, repository, "qrvmanager");
  QVariant root = repository->GetQRVRootID();
  ASSERT_EQ(lib.initWith(repository, &root), 0u);
  CPropertyBag bag;
  bag.Write("BackupWizardFeatures", QVariant(QStringLiteral("Estimate")));
  backuptest::Walk walk;
  backuptest::Drive(&walk, QString::fromStdString(disks.dir.File("base.zqa")), "estimated", QString());
  EXPECT_EQ(lib.start(nullptr, &bag), 0u);
  ASSERT_EQ(lib.done(), 0u);
  EXPECT_TRUE(walk.finished);
  EXPECT_TRUE(walk.headers.contains("Estimation in progress")) << walk.headers.join(" | ").toStdString();
  ASSERT_EQ(walk.log.size(), 1) << walk.log.join("|").toStdString();
  EXPECT_TRUE(walk.log[0].startsWith("Estimated archive size:")) << walk.log[0].toStdString();
  EXPECT_TRUE(walk.summary.contains("Estimate only")) << walk.summary.toStdString();
  // The host's manager has no step of the wizard's left to apply.
  auto* manager = repository->Manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_LE(manager->OpenSteps(), 1u);
  EXPECT_EQ(repository->Commit(true, 0), 0u);
  delete repository;
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(disks.dir.File("estimated.zqa"))));
  const std::string journal = disks.Journal();
  EXPECT_EQ(journal.find("Backup partition or disk"), std::string::npos) << journal;
}

// The other three kinds of destination: a partition of the driver (the
// target disk's FAT16 volume), a recorder (the engine's one that writes disc
// images), and the hidden backup partition (an NTFS volume of its type on
// a third disk). Each archive is taken out by the real tools (mcopy, an
// ISO extraction, an ntfs-3g mount), restored through the engine and
// compared with the source file by file; the volume that held it passes
// its checker. The progress page shows the engine's progress on the way.
TEST(Quarnel, ArchivesGoToAPartitionARecorderAndTheHiddenBackupPartition) {
  wiztest::App();
  Disks disks;
  const std::string third = disks.dir.File("vorlane.img");
  testrig::MakeImage(third, 64ull << 20);
  ASSERT_TRUE(testrig::Sfdisk(third, "label: dos\n2048,,bc\n"));
  const testrig::PartSpan vorlane = testrig::ListPartitions(third).at(0);
  ASSERT_TRUE(testrig::FormatPartition(third, vorlane, testrig::Fs::kNtfs, {"VORLANE", {}, {}}));
  const std::string images = disks.source + ":" + disks.target + ":" + third;
  ::setenv("ZDISK_IMAGES", images.c_str(), 1);
  ASSERT_EQ(backuptest::MakeArchive(disks.dir.path(), "base", ""), 0u);
  const std::string base = disks.dir.File("base.zqa");
  const auto source = disks.Manifest(disks.source);
  const QString isoFolder = GetAppSubDirectory(4);

  struct Case {
    const char* button;  // on the kind-of-destination page
    const char* name;
    const char* header;
  } const cases[] = {
      {"SaveToZYNKRadioButton", "onpart", "Backup destination - choose a partition"},
      {"BurnToCDRadioButton", "ondisc", "Backup destination - choose a recorder"},
      {"SaveToVorlaneRadioButton", "invorlane", "Archive name on the Backup Vorlane"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    backuptest::Library lib(QUARNEL_PATH);
    ASSERT_TRUE(lib.Ok());
    ASSERT_EQ(lib.init(false), 0u);
    CPropertyBag bag;
    bag.Write("AllowPhysicalApply", QVariant(true));
    backuptest::Walk walk;
    int lastPercent = -1, onDestination = 0;
    bool progressShot = false;
    QDir().mkpath(QUARNEL_ARTEFACT_DIR);
    backuptest::Drive(&walk, QString::fromStdString(base), c.name, QString(), [&](QWidget* dialog) {
      if (auto* b = dialog->findChild<QRadioButton*>(c.button); b && b->isVisible() && !b->isChecked()) b->click();
      // The driver partition of the target disk, not the source's own.
      if (auto* tree = dialog->findChild<QTreeWidget*>("DestFoldersTreeView"); tree && tree->isVisible()) {
        QTreeWidgetItem* root = tree->topLevelItem(0);
        for (int i = 0; root && i < root->childCount(); ++i)
          if (root->child(i)->text(0).startsWith("2-1 TARGET") && tree->currentItem() != root->child(i))
            tree->setCurrentItem(root->child(i));
      }
      if (auto* bar = dialog->findChild<QProgressBar*>("OverallProgress"); bar && bar->isVisible()) {
        lastPercent = std::max(lastPercent, bar->value());
        // The progress page as the user sees it while the engine works.
        if (bar->value() > 0 && (!progressShot || bar->value() < 100))
          progressShot = dialog->grab().save(QStringLiteral(QUARNEL_ARTEFACT_DIR "/quarnel_progress_%1.png").arg(c.name));
      }
      // The destination page as it is when Next leaves it.
      if (auto* header = dialog->findChild<QLabel*>("InteriorHeaderLabel");
          header && header->isVisible() && header->text() == c.header) {
        ++onDestination;
        dialog->grab().save(QStringLiteral(QUARNEL_ARTEFACT_DIR "/quarnel_destination_%1.png").arg(c.name));
      }
    });
    EXPECT_EQ(lib.start(nullptr, &bag), 0u);
    ASSERT_EQ(lib.done(), 0u);
    EXPECT_TRUE(walk.finished);
    EXPECT_TRUE(walk.boxes.isEmpty()) << walk.boxes.join("\n").toStdString();
    EXPECT_TRUE(walk.headers.contains(c.header)) << walk.headers.join(" | ").toStdString();
    EXPECT_TRUE(walk.log.contains("The backup is complete.")) << walk.log.join("|").toStdString();
    // The engine's own lines reached the page while it worked, and so did
    // its percentages.
    EXPECT_GT(walk.log.size(), 1) << walk.log.join("|").toStdString();
    EXPECT_EQ(lastPercent, 100);
    EXPECT_GT(onDestination, 0);
    EXPECT_TRUE(progressShot);

    // Taken out by the real tools.
    const std::string out = disks.dir.File(std::string("out_") + c.name);
    std::string report;
    std::string archive;
    if (std::string(c.name) == "onpart") {
      EXPECT_TRUE(testrig::CheckPartition(disks.target, disks.parts[0], testrig::Fs::kFat16, &report)) << report;
      ASSERT_TRUE(testrig::ExtractVolume(disks.target, testrig::Fs::kFat16, out, disks.parts[0].offset()));
      archive = out + "/onpart.zqa";
    } else if (std::string(c.name) == "ondisc") {
      const std::string iso = (isoFolder + "/ondisc_0.iso").toStdString();
      ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(iso))) << iso;
      auto info = testrig::RunTool({"isoinfo", "-d", "-i", iso});
      EXPECT_NE(info.out.find("Application id: VANDREL_CD;"), std::string::npos) << info.out;
      // The part fills the disc with zeros: they stay holes in the copy.
      auto x = testrig::RunTool({"xorriso", "-osirrox", "on:sparse=1m", "-indev", iso, "-extract", "/", out});
      ASSERT_TRUE(x.ok()) << x.err;
      QDir(QString::fromStdString(iso)).removeRecursively();
      std::remove(iso.c_str());
      for (const QString& f : QDir(QString::fromStdString(out)).entryList({"*.ZQA", "*.zqa"}, QDir::Files))
        archive = out + "/" + f.toStdString();
    } else {
      EXPECT_TRUE(testrig::CheckPartition(third, vorlane, testrig::Fs::kNtfs, &report)) << report;
      ASSERT_TRUE(testrig::ExtractVolume(third, testrig::Fs::kNtfs, out, vorlane.offset()));
      archive = out + "/invorlane.zqa";
    }
    ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(archive))) << archive;
    ASSERT_EQ(backuptest::Restore(archive, QString()), 0u);
    EXPECT_TRUE(testrig::CheckPartition(disks.target, disks.parts[0], testrig::Fs::kFat16, &report)) << report;
    EXPECT_EQ(testrig::ManifestDifference(source, disks.Manifest(disks.target)), "");
  }
}

TEST(Quarnel, ModeAndDestinationWordLists) {
  EXPECT_EQ(backupwiz::ParseModes("Estimate|ScriptGen"), backupwiz::kEstimate | backupwiz::kScriptGen);
  EXPECT_EQ(backupwiz::ParseModes("Nothing|Else"), 0u);
  EXPECT_EQ(backupwiz::ParseModes(""), 0u);
  EXPECT_EQ(backupwiz::ParseDestinations("Burner"), backupwiz::kBurner);
  EXPECT_EQ(backupwiz::ParseDestinations("MountedPart|BackupVorlane|ZYNKPart"), 11u);
}

// The options the wizard keeps for the next run never hold the archive
// password: not in the stored settings, not in the settings' XML.
TEST(Quarnel, ArchivePasswordIsNeverStoredWithTheOptions) {
  wiztest::App();
  CPropertyBag options;
  options.Write("CompressionLevel", QVariant(3));
  options.Write("ImagePassword", QVariant(QStringLiteral("kept-secret")));
  ASSERT_EQ(options.WriteSettingsData(), 0u);
  CPropertyBag again;
  ASSERT_EQ(again.ReadSettingsData(), 0u);
  EXPECT_EQ(again.ReadUInt("CompressionLevel", 0), 3u);
  EXPECT_TRUE(again.ReadString("ImagePassword", QString()).isEmpty());
  QDomDocument document = CreateRootDocument();
  options.AppendToDocument(document);
  EXPECT_FALSE(document.toString().contains("kept-secret")) << document.toString().toStdString();
  for (const QFileInfo& f : QDir(QString::fromStdString(wiztest::EngineFolder() + "/..")).entryInfoList(QDir::Files))
    EXPECT_EQ(testrig::ReadFile(f.absoluteFilePath().toStdString()).find("kept-secret"), std::string::npos)
        << f.absoluteFilePath().toStdString();
}

TEST(Quarnel, TheRestorePagesStandUnderTheWizardsOwnPageIds) {
  backuptest::ExpectRestorePageIds({ibackup::kOpenErrorPage, ibackup::kPasswordPage, ibackup::kArchivePage});
}

}  // namespace

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
