// The restore base: what the host gave, the open with a wrong and a right
// password, and which of its pages take part.
#include <gtest/gtest.h>

#include "platform/mvc/MvcRepository.h"
#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/RestoreWizardBase.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"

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
      if (open && open->GetPassword() == "right") {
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
  int GetRestorePageId(int index) override { return 10 + index; }
  void OnBeforePageChanged(int, int, bool&) override {}
  void OnAfterPageChanged(int, int) override {}
  QString GetLoadingText() override { return "Loading"; }
  bool CreatePages() override {
    AddDecorativePage("Welcome", "", true, "", QString(), this, nullptr);
    return true;
  }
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
  EXPECT_FALSE(w->IsRestorePageAppropriate(12, &handled));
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
  EXPECT_TRUE(run.wizard->IsRestorePageAppropriate(12, &handled));
  EXPECT_TRUE(run.repository.paths.isEmpty());
}

}  // namespace
