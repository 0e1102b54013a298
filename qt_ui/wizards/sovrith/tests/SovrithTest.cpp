// The synthetic backup wizard end to end on image disks: an archive of the
// source partition, sealed with one password, is made again by the wizard
// with another password and compression in another folder; our restore
// reads the new archive back onto another disk equal to the source, with
// the new password only.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QSpinBox>
#include <QTreeWidget>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/wizardlib/tests/BackupTestKit.h"
#include "qt_ui/wizards/sovrith/RearrangePages.h"

namespace {

using backuptest::Disks;

// Types the new password on the settings page and picks the folder.
std::function<void(QWidget*)> Settings(const QString& password, const QString& folder) {
  return [=](QWidget* dialog) {
    auto* edit = dialog->findChild<QLineEdit*>("PasswordEdit");
    auto* confirm = dialog->findChild<QLineEdit*>("PasswordConfirmEdit");
    if (edit && edit->isVisible() && edit->text().isEmpty()) {
      edit->setText(password);
      confirm->setText(password);
      if (auto* level = dialog->findChild<QSpinBox*>("CompressionLevelSpin")) level->setValue(9);
    }
    // A folder of this computer, whatever kind of place the wizard proposes.
    if (auto* mounted = dialog->findChild<QAbstractButton*>("SaveToMountedRadioButton");
        mounted && mounted->isVisible() && !mounted->isChecked())
      mounted->click();
    auto* location = dialog->findChild<QLineEdit*>("backDestLocation");
    if (location && location->isVisible() && !location->text().startsWith(folder)) {
      location->setText(folder + "/");
      location->setModified(true);
      QTest::keyClick(location, Qt::Key_Return);
    }
  };
}

// An archive kept in a partition of the driver, handed over by its URL: the
// engine opens it in that partition and makes the new archive from it.
TEST(Sovrith, AnArchiveKeptInAPartitionIsMadeAgainInAFolder) {
  wiztest::App();
  Disks disks;
  ASSERT_EQ(backuptest::MakeArchive(disks.dir.path(), "kept", "", 1), 0u);
  const QString out = QString::fromStdString(disks.dir.File("synth"));
  ASSERT_TRUE(QDir().mkpath(out));
  backuptest::Library lib(SOVRITH_PATH);
  ASSERT_TRUE(lib.Ok());
  ASSERT_EQ(lib.init(false), 0u);
  CPropertyBag bag;
  bag.Write("AllowPhysicalApply", QVariant(true));
  bag.Write("WizardExternalArguments", QVariant(QStringList{"zyn://disk2.part1.partlog0.primaryyes/kept.zqa"}));
  backuptest::Walk walk;
  backuptest::Drive(&walk, QString(), "fromkept", "", Settings("", out));
  EXPECT_EQ(lib.start(nullptr, &bag), 0u);
  ASSERT_EQ(lib.done(), 0u);
  EXPECT_TRUE(walk.finished);
  EXPECT_TRUE(walk.boxes.isEmpty()) << walk.boxes.join("\n").toStdString();
  EXPECT_FALSE(walk.headers.contains("Browse for Archive")) << walk.headers.join(" | ").toStdString();
  const std::string fresh = (out + "/fromkept.zqa").toStdString();
  ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(fresh))) << walk.log.join("\n").toStdString();
  const auto source = disks.Manifest(disks.source);
  ASSERT_EQ(backuptest::Restore(fresh, QString()), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(disks.target, disks.parts[0], testrig::Fs::kFat16, &report)) << report;
  EXPECT_EQ(testrig::ManifestDifference(source, disks.Manifest(disks.target)), "");
}

TEST(Sovrith, SynthesizedArchiveWithANewPasswordRestoresEqual) {
  wiztest::App();
  Disks disks;
  ASSERT_EQ(backuptest::MakeArchive(disks.dir.path(), "old", "old-secret"), 0u);
  const std::string old = disks.dir.File("old.zqa");
  const QString out = QString::fromStdString(disks.dir.File("synth"));
  ASSERT_TRUE(QDir().mkpath(out));

  backuptest::Library lib(SOVRITH_PATH);
  ASSERT_TRUE(lib.Ok()) << lib.library.errorString().toStdString();
  WIZARD_INFO info;
  ASSERT_EQ(lib.info(&info), 0u);
  EXPECT_EQ(info.Title, "Synthetic Backup Wizard");
  EXPECT_EQ(info.Description, "Backup archive synthesizing");
  WIZARD_LIB_VERSION_INFO v{20, 0, 0, 0, 0};
  ASSERT_EQ(lib.version(&v), 0u);
  EXPECT_EQ(v.Version, 1u);
  EXPECT_EQ(v.Flags, 0u);
  ASSERT_EQ(lib.init(false), 0u);

  CPropertyBag bag;
  bag.Write("AllowPhysicalApply", QVariant(true));
  backuptest::Walk walk;
  backuptest::Drive(&walk, QString::fromStdString(old), "fresh", "old-secret", Settings("new-secret", out));
  EXPECT_EQ(lib.start(nullptr, &bag), 0u);
  ASSERT_EQ(lib.done(), 0u);
  EXPECT_TRUE(walk.finished);
  EXPECT_TRUE(walk.boxes.isEmpty()) << walk.boxes.join("\n").toStdString();
  for (const char* h : {"Browse for Archive", "Synthesis settings", "Synthetic Archive destination - choose a partition",
                        "Archive comment", "Synthesis summary"})
    EXPECT_TRUE(walk.headers.contains(h)) << h << ": " << walk.headers.join(" | ").toStdString();
  EXPECT_TRUE(walk.summary.contains("Existing archive")) << walk.summary.toStdString();
  EXPECT_TRUE(walk.summary.contains("Protected")) << walk.summary.toStdString();

  const std::string fresh = (out + "/fresh.zqa").toStdString();
  ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(fresh)))
      << walk.headers.join(" | ").toStdString() << "\n" << walk.log.join("\n").toStdString() << "\n"
      << walk.summary.toStdString();
  const std::string journal = disks.Journal();
  EXPECT_NE(journal.find("Transform archive"), std::string::npos) << journal;
  for (const char* secret : {"old-secret", "new-secret"})
    EXPECT_EQ(journal.find(secret), std::string::npos) << secret << " reached the journal";
  // The new password was used for this run only.
  CPropertyBag stored;
  ASSERT_EQ(stored.ReadSettingsData(), 0u);
  EXPECT_TRUE(stored.ReadString("ImagePassword", QString()).isEmpty());

  EXPECT_NE(backuptest::Restore(fresh, "old-secret"), 0u) << "the old password opened the new archive";
  ASSERT_EQ(backuptest::Restore(fresh, "new-secret"), 0u);
  std::string report;
  EXPECT_TRUE(testrig::CheckPartition(disks.target, disks.parts[0], testrig::Fs::kFat16, &report)) << report;
  EXPECT_EQ(testrig::ManifestDifference(disks.Manifest(disks.source), disks.Manifest(disks.target)), "");
}

// A password the engine's archives cannot hold whole is refused on the
// settings page, never cut: Next and Back stay off until it fits.
TEST(Sovrith, OverlongPasswordKeepsTheSettingsPageClosed) {
  wiztest::App();
  Disks disks;
  ASSERT_EQ(backuptest::MakeArchive(disks.dir.path(), "old", ""), 0u);
  backuptest::Library lib(SOVRITH_PATH);
  ASSERT_TRUE(lib.Ok());
  ASSERT_EQ(lib.init(false), 0u);
  CPropertyBag bag;
  bag.Write("AllowPhysicalApply", QVariant(true));
  bool refused = false, accepted = false;
  QStringList seen;
  wiztest::Until([&] {
    auto* dialog = QApplication::activeModalWidget();
    if (dialog && !dialog->inherits("CWizard97")) {
      for (auto* l : dialog->findChildren<QLabel*>()) seen << l->text();
      qobject_cast<QDialog*>(dialog)->done(0);
      return false;
    }
    if (!dialog) return false;
    if (auto* h = dialog->findChild<QLabel*>("InteriorHeaderLabel"); h && (seen.isEmpty() || seen.last() != h->text()))
      seen << h->text();
    if (auto* path = backuptest::ArchiveNameLine(dialog); path && path->text().isEmpty()) {
      backuptest::TypeInto(path, QString::fromStdString(disks.dir.File("old.zqa")));
      return false;
    }
    auto* next = dialog->findChild<QPushButton*>("next");
    auto* back = dialog->findChild<QPushButton*>("back");
    auto* edit = dialog->findChild<QLineEdit*>("PasswordEdit");
    if (edit && edit->isVisible()) {
      auto* confirm = dialog->findChild<QLineEdit*>("PasswordConfirmEdit");
      if (!refused) {
        edit->setText("fourteen-chars");
        confirm->setText("fourteen-chars");
        refused = !next->isEnabled() && !back->isEnabled();
        EXPECT_TRUE(refused) << next->isEnabled() << back->isEnabled();
        return false;
      }
      edit->setText("thirteen-char");
      confirm->setText("thirteen-char");
      accepted = next->isEnabled() && back->isEnabled();
      dialog->close();
      return true;
    }
    if (next && next->isVisible() && next->isEnabled()) backuptest::Click(next);
    return false;
  });
  EXPECT_EQ(lib.start(nullptr, &bag), wizres::kClosed);
  ASSERT_EQ(lib.done(), 0u);
  EXPECT_TRUE(refused) << seen.join(" | ").toStdString();
  EXPECT_TRUE(accepted);
}

TEST(Sovrith, TheRestorePagesStandUnderTheWizardsOwnPageIds) {
  backuptest::ExpectRestorePageIds({rearrange::kOpenErrorPage, rearrange::kPasswordPage, rearrange::kArchivePage});
}

}  // namespace

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
