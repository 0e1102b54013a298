// The restore base: what the host gave, the open with a wrong and a right
// password, and which of its pages take part.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>

#include "qt_ui/lib/holvane/commctls/FileBrowser.h"
#include "qt_ui/lib/holvane/progress/ProgressDialog.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/RestoreWizardBase.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"
#include "qt_ui/outside/mvc/MvcRepository.h"

namespace {

// Archives open with the password "right" as object 500 of type 3.
class ArchiveRepository : public CMVCRepository {
 public:
  ArchiveRepository() {
    new CQRVManager(this, this, "qrvmanager");
    AddObject(10u, QVariant(), mvc::kTypeDisk);
    disks = {10u};
  }
  unsigned long GetValue(unsigned property, const QVariant& id, QVariant* value) override {
    if (id == CQRVManager::RootId() && property == mvc::kPropChildren) {
      *value = QVariant::fromValue(disks);
      return 0;
    }
    return CMVCRepository::GetValue(property, id, value);
  }
  unsigned long ExecuteCommand(unsigned command, const QVariant& id, const CMVCCommandArg* arg,
                               unsigned flags) override {
    commands.append(command);
    unsigned long result = 0;
    QList<QVariant> results;
    if (command == mvc::kOpenArchive) {
      const auto* open = dynamic_cast<const COpenArchiveArgs*>(arg);
      paths.append(open ? open->GetFileName() : QString());
      if (open && open->GetFileName().endsWith("broken.zqa")) {
        result = 0x1000;
      } else if (open && open->GetPassword() == "right") {
        AddObject(500u, QVariant(), 0x200000)->Set(314, 3u);
        results = {QVariant(500u)};
      } else {
        result = 65590;
      }
    } else if (command != mvc::kOpenManager && command != mvc::kCloseArchive) {
      return CMVCRepository::ExecuteCommand(command, id, arg, flags);
    }
    Complete(command, result, id, flags & mvc::kSynchronous, results);
    return result;
  }
  QList<QVariant> disks;
  QList<unsigned> commands;
  QStringList paths;
};

class RestoreWizard : public CRestoreWizardBase {
 public:
  RestoreWizard(QWidget* parent, CWizardModelCore* model, bool) : CRestoreWizardBase(parent, model, 0, 0, 0) {}
  // The restore pages from 10 on, in the order of their indexes.
  static constexpr int kFirstRestorePage = 10, kArchivePage = kFirstRestorePage + kArchiveIndex, kProgressPage = 6;
  int GetRestorePageId(int index) override { return kFirstRestorePage + index; }
  void OnBeforePageChanged(int, int, bool&) override {}
  void OnAfterPageChanged(int, int) override {}
  QString GetLoadingText() override { return "Loading"; }
  bool CreatePages() override {
    AddDecorativePage("Welcome", "", true, "", QString(), this, nullptr);
    // The archive page as its form would make it: the stack of the choice,
    // the properties, the error and the password.
    CInteriorPage* archive = AddInteriorPage(kArchivePage, "Archive", "", QString(), nullptr);
    auto* stack = new QStackedWidget;
    stack->setObjectName("ArchPropsStack");
    for (int i = 0; i < 4; ++i) stack->addWidget(new QWidget);
    auto* error = new QLabel(stack->widget(2));
    error->setObjectName("ArchErrText");
    auto* edit = new QLineEdit(stack->widget(3));
    edit->setObjectName("PasswdLineEdit");
    archive->AddPageWidget(stack);
    progressMade = AddProgressPage(kProgressPage, "Verifying", "The wizard is verifying the archive.", "avw_progresspage.ui",
                                   "nambril_progress");
    return true;
  }
  bool progressMade = false;
  void OnCommandComplete(CCommandComplete* e) override {
    if (OnOpenArchiveComplete(e)) return;
    CQRVWizard::OnCommandComplete(e);
  }
};

struct RestoreRun {
  ArchiveRepository repository;
  CPropertyBag bag;
  WIZARD_CONTEXT c;
  IWizardModel* model = nullptr;
  RestoreWizard* wizard = nullptr;
  void Start() {
    c.Repository = &repository;
    c.RootId = repository.GetQRVRootID();
    c.Settings = &bag;
    c.OwnRepository = false;
    model = CWizardModelImpl<RestoreWizard>::Create();
    ASSERT_EQ(model->Init(&c), 0u);
    ASSERT_EQ(model->CreateWizard(nullptr), 0u);
    wizard = static_cast<RestoreWizard*>(static_cast<CWizardModelCore*>(model)->Wizard());
    QCoreApplication::sendPostedEvents(wizard);
    ASSERT_EQ(wizard->InitRestore(), 0u);
  }
  ~RestoreRun() {
    if (!model) return;
    model->Done();
    model->Release();
  }
};

TEST(RestoreWizardBase, ArchiveContextWithAWrongPasswordLeavesOnlyThePasswordPage) {
  wiztest::App();
  testrig::TempDir d;
  testrig::WriteFile(d.File("base.zqa"), "archive");
  RestoreRun run;
  CMVCRepositoryObject* archive = run.repository.AddObject(600u, QVariant(), 0x2000000);
  archive->Set(20495, QString::fromStdString(d.path()));
  archive->Set(20496, QString::fromStdString(d.File("base.zqa")));
  run.bag.Write("UseContextInfo", QVariant(true));
  run.bag.Write("WizardContextInfo", QVariant(600u));
  run.Start();
  RestoreWizard* w = run.wizard;
  EXPECT_FALSE(w->ChooseArchive());
  // The host named the archive: the password page takes over.
  EXPECT_TRUE(w->InitArchivePage());
  EXPECT_FALSE(w->ArchiveId().isValid());
  EXPECT_EQ(w->LastOpenResult(), 65590u);
  EXPECT_FALSE(w->ChooseArchive());
  bool handled = false;
  EXPECT_FALSE(w->IsRestorePageAppropriate(RestoreWizard::kArchivePage, &handled));
  EXPECT_TRUE(handled);
  EXPECT_TRUE(w->IsRestorePageAppropriate(11, &handled));
  EXPECT_FALSE(w->IsRestorePageAppropriate(10, &handled));
  EXPECT_FALSE(w->IsRestorePageAppropriate(5, &handled));
  EXPECT_FALSE(handled);
  ASSERT_EQ(run.repository.paths.size(), 1);
  EXPECT_EQ(run.repository.paths[0].toStdString(), d.File("base.zqa"));

  w->OpenArguments().SetPassword("right");
  ASSERT_EQ(w->OpenArchive(), 0u);
  EXPECT_EQ(w->ArchiveId(), QVariant(500u));
  EXPECT_EQ(w->ArchiveType(), 3u);
  ASSERT_EQ(w->CloseArchive(), 0u);
  EXPECT_FALSE(w->ArchiveId().isValid());
  run.repository.commands.clear();
  EXPECT_EQ(w->CloseArchive(), 0u);
  EXPECT_TRUE(run.repository.commands.isEmpty()) << "nothing open, no command";
}

TEST(RestoreWizardBase, ExternalArgumentsNamingNoFileLeaveTheChoiceToTheUser) {
  wiztest::App();
  RestoreRun run;
  run.bag.Write("WizardExternalArguments", QVariant(QStringList{"  /nonexistent/a.zqa ", ""}));
  run.Start();
  EXPECT_FALSE(run.wizard->ChooseArchive()) << "the host named an archive";
  EXPECT_FALSE(run.wizard->InitArchivePage());
  EXPECT_TRUE(run.wizard->ChooseArchive());
  bool handled = false;
  EXPECT_TRUE(run.wizard->IsRestorePageAppropriate(RestoreWizard::kArchivePage, &handled));
  EXPECT_TRUE(run.repository.paths.isEmpty());
}

TEST(RestoreWizardBase, ProgressPageHoldsTheEmbeddedProgressWidgetWithItsButtonsOff) {
  wiztest::App();
  RestoreRun run;
  run.Start();
  RestoreWizard* w = run.wizard;
  EXPECT_TRUE(w->progressMade);
  CWizardPage* page = w->GetPageById(RestoreWizard::kProgressPage);
  ASSERT_NE(page, nullptr);
  auto* progress = page->findChild<CProgressWidget*>("nambril_progress");
  ASSERT_NE(progress, nullptr) << "the wizard finds the widget by its own name";
  EXPECT_EQ(progress->GetState(), CProgressWidget::kRunning);
  EXPECT_FALSE(page->NextEnabled);
  EXPECT_FALSE(page->BackEnabled);
  EXPECT_FALSE(page->CancelEnabled);
  ASSERT_TRUE(w->ShowPageById(RestoreWizard::kProgressPage));
  EXPECT_FALSE(w->button(1)->isEnabled()) << "Next";
  // The library's progress form is in the widget, not a placeholder text.
  EXPECT_NE(progress->findChild<QWidget*>("TeletypeListCtrl"), nullptr);
}

TEST(RestoreWizardBase, ArchivePickedOnThePageOpensAfterTheTimerAndShowsItsOutcome) {
  wiztest::App();
  testrig::TempDir d;
  testrig::WriteFile(d.File("a.zqa"), "archive");
  testrig::WriteFile(d.File("broken.zqa"), "junk");
  RestoreRun run;
  run.Start();
  RestoreWizard* w = run.wizard;
  ASSERT_TRUE(w->ChooseArchive());
  ASSERT_TRUE(w->ShowPageById(RestoreWizard::kArchivePage));
  CWizardPage* page = w->GetPageById(RestoreWizard::kArchivePage);
  auto* stack = page->findChild<QStackedWidget*>("ArchPropsStack");
  ASSERT_NE(stack, nullptr);
  stack->setCurrentIndex(1);

  // A name that is not there: back to the choice, no open, Next off.
  const CFSItem folder(QString::fromStdString(d.path()) + "/");
  ASSERT_TRUE(folder.IsDir());
  w->OnArchiveSelectionChanged(folder, "missing.zqa");
  EXPECT_FALSE(w->SelectionTimer().isActive());
  EXPECT_EQ(stack->currentIndex(), 0);
  EXPECT_FALSE(page->NextEnabled);
  // An invalid item is no location either.
  CFSItem invalid(QString::fromStdString(d.File("a.zqa")));
  invalid.SetValid(false);
  w->OnArchiveSelectionChanged(invalid, QString());
  EXPECT_FALSE(w->SelectionTimer().isActive());

  // A file in the folder: opened when the timer fires; the wrong password
  // shows the password widget with its field cleared.
  page->findChild<QLineEdit*>("PasswdLineEdit")->setText("typed");
  w->OnArchiveSelectionChanged(folder, "a.zqa");
  EXPECT_TRUE(w->SelectionTimer().isActive());
  EXPECT_TRUE(run.repository.paths.isEmpty()) << "nothing opens before the timer";
  QTRY_COMPARE_WITH_TIMEOUT(run.repository.paths.size(), 1, 2000);
  EXPECT_EQ(run.repository.paths[0].toStdString(), d.File("a.zqa"));
  EXPECT_EQ(stack->currentIndex(), 3);
  EXPECT_TRUE(page->findChild<QLineEdit*>("PasswdLineEdit")->text().isEmpty());
  EXPECT_FALSE(page->NextEnabled);

  // The right password: the properties, and Next on.
  w->OpenArguments().SetPassword("right");
  ASSERT_EQ(w->OpenArchive(), 0u);
  EXPECT_EQ(stack->currentIndex(), 1);
  EXPECT_TRUE(page->NextEnabled);
  EXPECT_EQ(w->ArchiveType(), 3u);

  // Another failure: its text on the error widget; the open archive was
  // closed first.
  run.repository.commands.clear();
  w->OnArchiveSelectionChanged(CFSItem(QString::fromStdString(d.File("broken.zqa"))), QString());
  QTRY_COMPARE_WITH_TIMEOUT(run.repository.paths.size(), 3, 2000);
  EXPECT_EQ(run.repository.commands.value(0), unsigned(mvc::kCloseArchive));
  EXPECT_EQ(stack->currentIndex(), 2);
  EXPECT_FALSE(page->findChild<QLabel*>("ArchErrText")->text().isEmpty());
  EXPECT_EQ(page->findChild<QLabel*>("ArchErrText")->text(), w->OpenErrorText());
  EXPECT_FALSE(w->ArchiveId().isValid());

  // The password typed on the page: verified by opening again; the focus
  // goes to the archive control.
  auto* control = new QWidget;
  control->setObjectName("OpenArchiveCtrl");
  control->setFocusPolicy(Qt::StrongFocus);
  static_cast<CInteriorPage*>(page)->AddPageWidget(control);
  w->OnArchiveSelectionChanged(folder, "a.zqa");
  QTRY_COMPARE_WITH_TIMEOUT(run.repository.paths.size(), 4, 2000);
  ASSERT_EQ(stack->currentIndex(), 3);
  auto* password = page->findChild<QLineEdit*>("PasswdLineEdit");
  password->setText("right");
  w->OnVerifyPassword();
  EXPECT_EQ(w->ArchiveId(), QVariant(500u));
  EXPECT_EQ(stack->currentIndex(), 1);
  EXPECT_EQ(w->CurrentPageId(), RestoreWizard::kArchivePage) << "the page stays for the user to go on";
  EXPECT_TRUE(page->NextEnabled);

  // What needs the open-archive control answers "not supported".
  EXPECT_EQ(w->OnDeleteArchive(QVariant(500u)), 65683u);
  // A form that does not load makes no archive page.
  EXPECT_FALSE(w->AddArchivePage("Archive", "", "no-such-form.ui"));
}

TEST(RestoreWizardBase, ArchiveLocationNeedsAnExistingFileAndNoDriverAddress) {
  wiztest::App();
  testrig::TempDir d;
  testrig::WriteFile(d.File("a.zqa"), "archive");
  COpenArchiveArgs args;
  args.SetPassword("old");
  const QString file = QString::fromStdString(d.File("a.zqa"));
  ASSERT_TRUE(CRestoreWizardBase::ResolveArchiveLocation(&args, nullptr, CFSItem(file), QString()));
  EXPECT_EQ(args.GetFileName(), file);
  EXPECT_TRUE(args.GetPassword().isEmpty()) << "a new file starts without the last password";
  EXPECT_FALSE(CRestoreWizardBase::ResolveArchiveLocation(&args, nullptr, CFSItem(file + ".gone"), QString()));
  EXPECT_TRUE(args.GetFileName().isEmpty());
  // A file on a partition of our driver: the partition object is not known.
  CFSItem driver(CFSItem::kZynk);
  driver.SetPath(file);
  EXPECT_FALSE(CRestoreWizardBase::ResolveArchiveLocation(&args, nullptr, driver, QString()));
}

TEST(RestoreWizardBase, TypedPathThatIsNotTheSelectionKeepsTheArchivePage) {
  wiztest::App();
  testrig::TempDir d;
  RestoreRun run;
  run.Start();
  RestoreWizard* w = run.wizard;
  CWizardPage* page = w->GetPageById(RestoreWizard::kArchivePage);
  auto* control = new QWidget;
  control->setObjectName("OpenArchiveCtrl");
  auto* browser = new CFileBrowserCtl(control);
  browser->SetControlFlags(CFileBrowserCtl::eShowEditAddressBar | CFileBrowserCtl::eShowFileNameBar);
  static_cast<CInteriorPage*>(page)->AddPageWidget(control);
  ASSERT_TRUE(w->ShowPageById(RestoreWizard::kArchivePage));
  page->SetNextEnabled(true);
  // Not modified: Next goes on as always.
  auto* name = browser->findChild<QLineEdit*>("m_lpFileNameEdit");
  ASSERT_NE(name, nullptr);
  w->OnNextPage();
  EXPECT_NE(w->CurrentPageId(), RestoreWizard::kArchivePage);
  ASSERT_TRUE(w->ShowPageById(RestoreWizard::kArchivePage));
  page->SetNextEnabled(true);
  // A bare name the browser cannot select as typed.
  name->setText("typed.zqa");
  name->setModified(true);
  w->OnNextPage();
  EXPECT_EQ(w->CurrentPageId(), RestoreWizard::kArchivePage);
  EXPECT_FALSE(page->NextEnabled);
}

}  // namespace
