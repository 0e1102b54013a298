// A host loads the sample wizard library by its file name and drives its
// seven exports as the wizard libraries expect, on its own repository over
// our engine.
#include <gtest/gtest.h>

#include <QDir>
#include <QLibrary>
#include <QPushButton>
#include <QTreeWidget>

#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/WizardLib.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"
#include "qt_ui/outside/mvc/MvcRepository.h"
#include "qt_ui/outside/mvc/OutsideServices.h"

namespace {

struct Exports {
  QLibrary library{QStringLiteral(WIZSAMPLE_PATH)};
  GetWizardLibVersionInfoProc version = nullptr;
  GetWizardInfoProc info = nullptr;
  InitWizardLibProc init = nullptr;
  InitWizardLibWithRepositoryProc initWith = nullptr;
  CanExecuteWizardProc can = nullptr;
  StartWizardProc start = nullptr;
  DoneWithWizardLibProc done = nullptr;
  bool Load() {
    if (!library.load()) return false;
    version = reinterpret_cast<GetWizardLibVersionInfoProc>(library.resolve("GetWizardLibVersionInfo"));
    info = reinterpret_cast<GetWizardInfoProc>(library.resolve("GetWizardInfo"));
    init = reinterpret_cast<InitWizardLibProc>(library.resolve("InitWizardLib"));
    initWith = reinterpret_cast<InitWizardLibWithRepositoryProc>(library.resolve("InitWizardLibWithRepository"));
    can = reinterpret_cast<CanExecuteWizardProc>(library.resolve("CanExecuteWizard"));
    start = reinterpret_cast<StartWizardProc>(library.resolve("StartWizard"));
    done = reinterpret_cast<DoneWithWizardLibProc>(library.resolve("DoneWithWizardLib"));
    return version && info && init && initWith && can && start && done;
  }
};

QPushButton* Button(QWidget* dialog, const char* name) { return dialog->findChild<QPushButton*>(name); }

TEST(WizardLibExports, HostDrivesTheSevenExportsAndTheOperationReachesTheEngine) {
  wiztest::App();
  wiztest::EngineDisks disks;
  std::remove((disks.engine + "/stubact.log").c_str());
  Exports x;
  ASSERT_TRUE(x.Load()) << x.library.errorString().toStdString();

  // The records, with their argument checks.
  WIZARD_LIB_VERSION_INFO v{24, 7, 7, 7, 7};
  EXPECT_EQ(x.version(&v), wizres::kBadArgument);
  EXPECT_EQ(v.Version, 7u);  // nothing written
  EXPECT_EQ(x.version(nullptr), wizres::kBadArgument);
  v = {20, 7, 7, 7, 7};
  ASSERT_EQ(x.version(&v), 0u);
  EXPECT_EQ(v.Size, 20u);
  EXPECT_EQ(v.Version, 2u);
  EXPECT_EQ(v.Reserved1, 0u);
  EXPECT_EQ(v.Reserved2, 0u);
  EXPECT_EQ(v.Flags, 0x20000u);
  EXPECT_EQ(x.info(nullptr), wizres::kBadArgument);
  WIZARD_INFO wi;
  wi.Reserved = 0xABCD;
  ASSERT_EQ(x.info(&wi), 0u);
  EXPECT_EQ(wi.Title, "Sample Wizard");
  EXPECT_EQ(wi.Caption, wi.Title);
  EXPECT_FALSE(wi.Description.isEmpty());
  EXPECT_EQ(wi.Reserved, 0xABCDu);

  // Before any initialisation.
  CPropertyBag bag;
  EXPECT_EQ(x.start(nullptr, nullptr), wizres::kBadArgument);
  EXPECT_EQ(x.start(nullptr, &bag), wizres::kNotInitialised);
  EXPECT_EQ(x.done(), wizres::kNotInitialised);

  auto* repository = new CMVCRepository;
  QPointer<CMVCRepository> alive(repository);
  new CQRVManager(repository, repository, "qrvmanager");
  QVariant invalid;
  EXPECT_EQ(x.initWith(repository, &invalid), wizres::kBadArgument);
  EXPECT_EQ(x.initWith(nullptr, &invalid), wizres::kBadArgument);
  // The check works uninitialised and leaves the host's repository alone.
  EXPECT_TRUE(x.can(repository, &bag));
  EXPECT_FALSE(x.can(repository, nullptr));
  EXPECT_FALSE(x.can(nullptr, &bag));
  ASSERT_TRUE(alive);

  QVariant root = repository->GetQRVRootID();
  // The host's manager opens over the image's disk.
  ASSERT_EQ(repository->ExecuteCommand(mvc::kOpenManager, root, nullptr, mvc::kSynchronous), 0u);
  QVariant top;
  ASSERT_EQ(repository->GetValue(mvc::kPropChildren, root, &top), 0u);
  ASSERT_EQ(top.value<QList<QVariant>>().size(), 1);
  ASSERT_EQ(x.initWith(repository, &root), 0u);
  EXPECT_EQ(x.initWith(repository, &root), wizres::kAlreadyInitialised);
  EXPECT_EQ(x.init(false), wizres::kAlreadyInitialised);

  // The run: Next once the engine manager has opened, the disk page lists
  // the image's disk and partition, Finish hands the label operation over.
  bag.Write("SampleLabel", QVariant(QStringLiteral("WIZARD")));
  const QString before = QDir::currentPath();
  int disksListed = 0;
  wiztest::Until([&] {
    auto* dialog = QApplication::activeModalWidget();
    if (!dialog || !dialog->inherits("CWizard97")) return false;
    QPushButton* next = Button(dialog, "next");
    QPushButton* finish = Button(dialog, "finish");
    if (auto* list = dialog->findChild<QTreeWidget*>("DiskList"); list && list->topLevelItemCount() > 0)
      disksListed = list->topLevelItemCount() * 10 + list->topLevelItem(0)->childCount();
    if (finish && finish->isVisible() && finish->isEnabled()) {
      finish->click();
      return true;
    }
    if (next && next->isVisible() && next->isEnabled()) next->click();
    return false;
  });
  EXPECT_EQ(x.start(nullptr, &bag), 0u);
  EXPECT_EQ(QDir::currentPath(), before);
  EXPECT_EQ(disksListed, 11) << "one disk with one partition";
  EXPECT_EQ(repository->EventHandler(), nullptr) << "the wizard gave the event handler back";

  ASSERT_EQ(x.done(), 0u);
  EXPECT_EQ(x.done(), wizres::kNotInitialised);
  ASSERT_TRUE(alive) << "a host's repository is the host's";
  EXPECT_EQ(CRepositoryItemEnum::LiveCount(), 0);
  // The host ends its repository; its manager stops the engine, which
  // writes its journal.
  delete repository;
  const std::string journal = testrig::ReadFile(disks.engine + "/stubact.log");
  EXPECT_NE(journal.find("Set partition label"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Virtual"), std::string::npos) << journal;
  // Only the model changed: the volume still has its label.
  const auto parts = testrig::ListPartitions(disks.image);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_NE(testrig::ReadRange(disks.image, parts[0].offset() + 43, 11).find("SAMPLE"), std::string::npos);
}

TEST(WizardLibExports, OwnRepositoryIsMadeAndDeletedByTheLibrary) {
  wiztest::App();
  Exports x;
  ASSERT_TRUE(x.Load());
  ASSERT_EQ(x.init(true), 0u);
  EXPECT_EQ(x.init(false), wizres::kAlreadyInitialised);
  ASSERT_EQ(x.done(), 0u);
  EXPECT_EQ(CRepositoryItemEnum::LiveCount(), 0);
  // Initialisable again after the end.
  ASSERT_EQ(x.init(false), 0u);
  ASSERT_EQ(x.done(), 0u);
}

}  // namespace

// Fontconfig keeps caches for the life of the process that Qt's offscreen
// fonts load; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
