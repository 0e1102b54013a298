#pragma once
// What the backup wizards' tests share: a source disk with files and an
// empty target disk of the same layout, a full archive of the source made
// through the repository, a restore through the engine, a wizard library
// loaded by file name, and a driver that walks a wizard to its end.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLibrary>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QPointer>
#include <QTimer>
#include <array>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/trannic/trannic.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/RestoreWizardBase.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"
#include "qt_ui/outside/mvc/MvcArchives.h"

// The exports of the wizard this test program is built with (its own copy,
// so that its classes are this program's).
extern "C" std::uint32_t InitWizardLib(bool flag);
extern "C" std::uint32_t StartWizard(QWidget* parent, CPropertyBag* settings);
extern "C" std::uint32_t DoneWithWizardLib();

namespace backuptest {

inline const std::map<std::string, std::string> kFiles = {
    {"readme.txt", "The source volume of the backup wizards' tests.\n"},
    {"data/block.bin", std::string(300000, 'q')},
    {"data/notes.txt", "one\ntwo\nthree\n"}};

// Two disks: the source (FAT16 with files) and the target (same table,
// empty FAT16), both the engine's disks for the test.
struct Disks {
  testrig::TempDir dir;
  std::string source = dir.File("source.img"), target = dir.File("target.img");
  std::string engine = wiztest::EngineFolder();
  std::vector<testrig::PartSpan> parts;
  Disks() {
    for (const std::string& image : {source, target}) {
      testrig::MakeImage(image, 32ull << 20);
      EXPECT_TRUE(testrig::Sfdisk(image, "label: dos\n2048,,6\n"));
    }
    parts = testrig::ListPartitions(source);
    EXPECT_EQ(parts.size(), 1u);
    if (parts.empty()) return;
    EXPECT_TRUE(testrig::FormatPartition(source, parts[0], testrig::Fs::kFat16, {"SOURCE", kFiles, {}}));
    EXPECT_TRUE(testrig::FormatPartition(target, parts[0], testrig::Fs::kFat16, {"TARGET", {}, {}}));
    const std::string both = source + ":" + target;
    ::setenv("ZDISK_IMAGES", both.c_str(), 1);
    std::remove((engine + "/stubact.log").c_str());
  }
  ~Disks() {
    const std::string empty = engine + "/empty.img";
    ::setenv("ZDISK_IMAGES", empty.c_str(), 1);
  }
  std::map<std::string, std::string> Manifest(const std::string& image) const {
    std::map<std::string, std::string> m;
    EXPECT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kFat16, &m, parts.at(0).offset()));
    return m;
  }
  std::string Journal() const { return testrig::ReadFile(engine + "/stubact.log"); }
};

// The host program's environment over the disks, for a run under Xvfb.
inline std::map<std::string, std::string> HostEnv(const Disks& disks, std::map<std::string, std::string> env,
                                                  const std::string& statePath) {
  env["ZDISK_IMAGES"] = disks.source + ":" + disks.target;
  env["ZQRV_ENGINE_FOLDER"] = disks.engine;
  env["ZWIZHOST_STATE"] = statePath;
  env["QT_QPA_PLATFORM"] = "xcb";
  return env;
}

// The partition objects of the manager's disks, in disk order.
inline QList<QVariant> Partitions(CMVCRepository& r) {
  QList<QVariant> out;
  QVariant disks;
  r.GetValue(mvc::kPropChildren, r.GetQRVRootID(), &disks);
  for (const QVariant& d : disks.value<QList<QVariant>>()) {
    QVariant children;
    r.GetValue(mvc::kPropChildren, d, &children);
    for (const QVariant& c : children.value<QList<QVariant>>()) {
      QVariant type;
      r.GetValue(mvc::kPropType, c, &type);
      if (type.toUInt() == mvc::kTypePartition) out.append(c);
    }
  }
  return out;
}

// A full archive of the source partition through the repository: a step,
// the backup request, the commit. With a partition (an index of
// Partitions) the archive goes into that partition's volume, at the root
// ("folder" is then not used); with `wholeDisk`, the archive is the source
// disk's.
inline unsigned long MakeArchive(const std::string& folder, const QString& name, const QString& password,
                                 int intoPartition = -1, bool wholeDisk = false) {
  CMVCRepository r;
  new CQRVManager(&r, &r, "qrvmanager");
  if (const unsigned long e = r.ExecuteCommand(mvc::kOpenManager, r.GetQRVRootID(), nullptr, mvc::kSynchronous)) return e;
  if (const unsigned long e = r.ExecuteCommand(mvc::kOpenStep, r.GetQRVRootID(), nullptr, mvc::kSynchronous)) return e;
  const QList<QVariant> parts = Partitions(r);
  if (parts.isEmpty()) return mvc::kObjectNotFound;
  CPropertyBag options;
  options.Write("CompressionLevel", QVariant(1));
  options.Write("AssignNamesAutomatically", QVariant(1));
  options.Write("ImagePassword", QVariant(password));
  // Read back once written.
  options.Write("ControlImageIntegrity", QVariant(1));
  CBackUpArgs args(&r);
  args.SetPropertyBag(&options);
  args.SetBasePath(intoPartition < 0 ? QString::fromStdString(folder) : QStringLiteral("/"));
  if (intoPartition >= 0) args.destinationPartition = parts.value(intoPartition);
  args.SetArchiveLocation(name);
  args.comment = "base";
  args.requestTag = 65;
  QVariant disks;
  r.GetValue(mvc::kPropChildren, r.GetQRVRootID(), &disks);
  const QVariant object = wholeDisk ? disks.value<QList<QVariant>>().value(0) : parts.first();
  args.AddSubArchive(object, 0, object);
  if (const unsigned long e = r.ExecuteCommand(mvc::kBackup, r.GetQRVRootID(), &args, mvc::kSynchronous)) return e;
  return r.Commit(true, 0);
}

// Restores an archive onto the target disk's partition through the engine.
inline unsigned long Restore(const std::string& archive, const QString& password) {
  CMVCRepository r;
  new CQRVManager(&r, &r, "qrvmanager");
  if (const unsigned long e = r.ExecuteCommand(mvc::kOpenManager, r.GetQRVRootID(), nullptr, mvc::kSynchronous)) return e;
  if (const unsigned long e = r.ExecuteCommand(mvc::kOpenStep, r.GetQRVRootID(), nullptr, mvc::kSynchronous)) return e;
  const QList<QVariant> parts = Partitions(r);
  if (parts.size() != 2) return mvc::kObjectNotFound;
  auto* target = dynamic_cast<CMVCRepositoryObject*>(r.GetObjectByID(parts[1]));
  std::vector<std::uint8_t> rec(204 + trannic::kReferenceRoom, 0);
  const std::size_t n = trannic::MakeFileReference(rec.data() + 204, trannic::kReferenceRoom, 6, 0, "", archive.c_str());
  rec.resize(204 + n);
  const std::uint32_t length = static_cast<std::uint32_t>(rec.size()), handle = target->Handle(), mode = 4;
  std::memcpy(rec.data(), &length, 4);
  std::memcpy(rec.data() + 4, &handle, 4);
  std::memcpy(rec.data() + 16, &mode, 4);
  const QByteArray p = password.toUtf8();
  std::memcpy(rec.data() + 188, p.constData(), std::min<std::size_t>(p.size(), 15));
  auto* manager = r.Manager();
  if (const unsigned long e = manager->EngineAct(272, rec.data(), length)) return e;
  return r.Commit(true, 0);
}

// Restores an archive kept in a partition's volume (its index among
// Partitions, the path there) onto the target disk's partition through the
// engine: the engine finds the archive in that partition (getArchiveHandle
// with the partition's handle), then restores it.
inline unsigned long RestoreFromPartition(int holder, const std::string& path, const QString& password) {
  CMVCRepository r;
  new CQRVManager(&r, &r, "qrvmanager");
  if (const unsigned long e = r.ExecuteCommand(mvc::kOpenManager, r.GetQRVRootID(), nullptr, mvc::kSynchronous)) return e;
  if (const unsigned long e = r.ExecuteCommand(mvc::kOpenStep, r.GetQRVRootID(), nullptr, mvc::kSynchronous)) return e;
  const QList<QVariant> parts = Partitions(r);
  auto* location = dynamic_cast<CMVCRepositoryObject*>(r.GetObjectByID(parts.value(holder)));
  auto* target = dynamic_cast<CMVCRepositoryObject*>(r.GetObjectByID(parts.value(1)));
  if (!location || !target) return mvc::kObjectNotFound;
  const QByteArray p = password.toUtf8();
  std::vector<std::uint8_t> ah(185 + path.size(), 0);
  const std::uint32_t ahLength = static_cast<std::uint32_t>(ah.size()), holderHandle = location->Handle();
  std::memcpy(ah.data(), &ahLength, 4);
  std::memcpy(ah.data() + 8, p.constData(), std::min<std::size_t>(p.size(), 13));
  std::memcpy(ah.data() + 24, &holderHandle, 4);
  std::memcpy(ah.data() + 184, path.data(), path.size());
  auto* manager = r.Manager();
  if (const unsigned long e = manager->EngineAct(278, ah.data(), ahLength)) return e;
  std::vector<std::uint8_t> rec(205, 0);
  const std::uint32_t length = 205, handle = target->Handle(), mode = 4;
  std::memcpy(rec.data(), &length, 4);
  std::memcpy(rec.data() + 4, &handle, 4);
  std::memcpy(rec.data() + 12, ah.data() + 4, 4);
  std::memcpy(rec.data() + 16, &mode, 4);
  std::memcpy(rec.data() + 188, p.constData(), std::min<std::size_t>(p.size(), 15));
  if (const unsigned long e = manager->EngineAct(272, rec.data(), length)) return e;
  return r.Commit(true, 0);
}

// The seven exports of a wizard library.
struct Library {
  explicit Library(const char* path) : library(QString::fromLatin1(path)) {
    library.load();
    init = reinterpret_cast<InitWizardLibProc>(library.resolve("InitWizardLib"));
    start = reinterpret_cast<StartWizardProc>(library.resolve("StartWizard"));
    done = reinterpret_cast<DoneWithWizardLibProc>(library.resolve("DoneWithWizardLib"));
    info = reinterpret_cast<GetWizardInfoProc>(library.resolve("GetWizardInfo"));
    version = reinterpret_cast<GetWizardLibVersionInfoProc>(library.resolve("GetWizardLibVersionInfo"));
    can = reinterpret_cast<CanExecuteWizardProc>(library.resolve("CanExecuteWizard"));
    initWith = reinterpret_cast<InitWizardLibWithRepositoryProc>(library.resolve("InitWizardLibWithRepository"));
  }
  bool Ok() const { return init && start && done && info && version && can && initWith; }
  QLibrary library;
  InitWizardLibProc init = nullptr;
  StartWizardProc start = nullptr;
  DoneWithWizardLibProc done = nullptr;
  GetWizardInfoProc info = nullptr;
  GetWizardLibVersionInfoProc version = nullptr;
  CanExecuteWizardProc can = nullptr;
  InitWizardLibWithRepositoryProc initWith = nullptr;
};

// A click after the driver's tick: a tick that runs a message box's loop
// would hold the driver's own timer.
// One click at a time: a second one queued before the first ran would act
// on the page the first one opens.
inline bool& ClickPending() {
  static bool pending = false;
  return pending;
}
inline void Click(QPushButton* b) {
  if (ClickPending()) return;
  ClickPending() = true;
  QTimer::singleShot(0, qApp, [b = QPointer<QPushButton>(b)] {
    ClickPending() = false;
    if (b && b->isVisible() && b->isEnabled()) b->click();
  });
}

// What a walk through a wizard saw.
struct Walk {
  QStringList headers;   // the interior pages' headers, in the order shown
  QString summary;       // the summary page's text
  QStringList log;       // the progress page's lines
  QStringList boxes;     // the message boxes that came up
  bool finished = false;
};

// The name line of the archive page's file browser, when it is shown.
inline QLineEdit* ArchiveNameLine(QWidget* dialog) {
  auto* control = dialog->findChild<QWidget*>("OpenArchiveCtrl");
  auto* line = control ? control->findChild<QLineEdit*>("m_lpFileNameEdit") : nullptr;
  return line && line->isVisible() ? line : nullptr;
}

// A path typed into a line and taken with Return, as a user types it.
inline void TypeInto(QLineEdit* line, const QString& text) {
  line->setFocus();
  line->selectAll();
  QTest::keyClicks(line, text);
  QTest::keyClick(line, Qt::Key_Return);
}

// Walks the running wizard as a user would: the archive's path is typed
// into the name line of the archive page's browser and taken, the archive name typed, a password typed
// where one is asked, Next until Finish. `act` may do more on each tick.
inline void Drive(Walk* walk, const QString& archive, const QString& name, const QString& password,
                  std::function<void(QWidget*)> act = {}) {
  auto ticks = std::make_shared<int>(0);
  ClickPending() = false;
  wiztest::Until([=] {
    auto* dialog = QApplication::activeModalWidget();
    // A wizard that goes nowhere for 30 s is stuck: it is cancelled, and
    // the test sees where.
    if (++*ticks > 3000) {
      ADD_FAILURE() << "the wizard is stuck after " << walk->headers.join(" | ").toStdString();
      if (dialog) dialog->close();
      return true;
    }
    if (dialog && !dialog->inherits("CWizard97") && dialog->isVisible()) {
      // A message box: what it says is kept, and it is answered with its
      // default button.
      QStringList texts;
      for (auto* l : dialog->findChildren<QLabel*>())
        if (!l->text().isEmpty()) texts << l->text();
      walk->boxes << (walk->headers.isEmpty() ? QString() : walk->headers.last()) + ": " + texts.join(" / ");
      if (auto* d = qobject_cast<QDialog*>(dialog)) d->done(0);
      else dialog->close();
      return false;
    }
    if (!dialog || !dialog->inherits("CWizard97")) return false;
    if (act) act(dialog);
    if (auto* header = dialog->findChild<QLabel*>("InteriorHeaderLabel"); header && header->isVisible())
      if (walk->headers.isEmpty() || walk->headers.last() != header->text()) walk->headers << header->text();
    if (auto* path = ArchiveNameLine(dialog); path && path->text().isEmpty()) {
      TypeInto(path, archive);
      return false;
    }
    for (auto* edit : dialog->findChildren<QLineEdit*>("PasswdLineEdit"))
      if (edit->isVisible() && edit->text().isEmpty() && !password.isEmpty()) {
        edit->setText(password);
        if (auto* b = edit->parentWidget()->findChild<QPushButton*>("VerifyPasswdButton")) Click(b);
        return false;
      }
    for (auto* edit : dialog->findChildren<QLineEdit*>("ArchiveNameEdit"))
      if (edit->isVisible() && edit->isEnabled() && edit->text() != name) {
        edit->setText(name);
        return false;
      }
    if (auto* s = dialog->findChild<QWidget*>("backupSummarySummaryEdit"); s && s->isVisible())
      walk->summary = s->property("plainText").toString();
    if (auto* list = dialog->findChild<QListWidget*>("OperationList"); list && list->count() > 0) {
      walk->log.clear();
      for (int i = 0; i < list->count(); ++i) walk->log << list->item(i)->text();
    }
    QPushButton* finish = dialog->findChild<QPushButton*>("finish");
    if (finish && finish->isVisible() && finish->isEnabled()) {
      walk->finished = true;
      Click(finish);
      return true;
    }
    QPushButton* next = dialog->findChild<QPushButton*>("next");
    if (next && next->isVisible() && next->isEnabled()) Click(next);
    return false;
  });
}


// The wizard this program is built with gives the restore base's
// open-error, password and archive pages the ids `ids`, and a page of its
// own stands under each, none of them the welcome page.
inline void ExpectRestorePageIds(const std::array<int, 3>& ids) {
  wiztest::App();
  Disks disks;
  ASSERT_EQ(InitWizardLib(false), 0u);
  CPropertyBag bag;
  bool seen = false;
  wiztest::Until([&] {
    auto* dialog = QApplication::activeModalWidget();
    if (!dialog) return false;
    auto* w = qobject_cast<CRestoreWizardBase*>(dialog);
    if (!w) {
      qobject_cast<QDialog*>(dialog)->done(0);
      return false;
    }
    CWizardPage* welcome = w->GetPageById(0);
    for (int index : {CRestoreWizardBase::kOpenErrorIndex, CRestoreWizardBase::kPasswordIndex,
                      CRestoreWizardBase::kArchiveIndex}) {
      EXPECT_EQ(w->GetRestorePageId(index), ids[index]) << index;
      CWizardPage* page = w->GetPageById(ids[index]);
      EXPECT_TRUE(page && page != welcome && page->PageId() == ids[index]) << ids[index];
    }
    seen = true;
    w->reject();
    return true;
  });
  EXPECT_EQ(StartWizard(nullptr, &bag), wizres::kClosed);
  EXPECT_EQ(DoneWithWizardLib(), 0u);
  EXPECT_TRUE(seen);
}
}  // namespace backuptest
