// The differential backup wizard end to end on image disks: a full archive
// of the source partition is the base; files change; the wizard, loaded by
// file name, walks from the welcome page to Finish and makes a differential
// archive beside the base, which our restore reads back onto another disk
// equal to the changed source.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTextBrowser>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/wizardlib/BackupWizardBase.h"
#include "qt_ui/lib/wizardlib/tests/BackupTestKit.h"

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

}  // namespace

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
