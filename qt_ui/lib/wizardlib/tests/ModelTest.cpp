// The model object over repository trees, and the wizard base's engine
// event handling, with repositories of the test's own making.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QRadioButton>

#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/outside/davire/Davire.h"

#include "qt_ui/lib/holvane/support/PropertyBag.h"
#include "qt_ui/lib/wizardlib/QRVWizard.h"
#include "qt_ui/lib/wizardlib/WizardModel.h"
#include "qt_ui/lib/wizardlib/tests/WizardTestApp.h"
#include "qt_ui/outside/mvc/MvcRepository.h"

namespace {

// A repository whose manager is loaded and whose steps always close, so
// the wizard's step handling can be watched without an engine.
class TreeRepository : public CMVCRepository {
 public:
  TreeRepository() { new CQRVManager(this, this, "qrvmanager"); }
  unsigned long GetValue(unsigned property, const QVariant& id, QVariant* value) override {
    if (id == CQRVManager::RootId() && property == mvc::kPropChildren) {
      *value = QVariant::fromValue(disks);
      return 0;
    }
    if (id == CQRVManager::RootId() && property == mvc::kPropLoaded) {
      *value = true;
      return 0;
    }
    return CMVCRepository::GetValue(property, id, value);
  }
  unsigned long ExecuteCommand(unsigned command, const QVariant& id, const CMVCCommandArg* arg,
                               unsigned flags) override {
    // The manager opens without an engine here.
    if (command == mvc::kOpenManager) {
      Complete(command, 0, id, flags & mvc::kSynchronous);
      return 0;
    }
    // The script generator writes its file.
    if (command == mvc::kGenerateScript) {
      if (const auto* g = dynamic_cast<const CGenerateScriptArgs*>(arg)) {
        QFile f(g->GetPath());
        if (f.open(QIODevice::WriteOnly)) f.write("script\n");
        scriptOptions = g->GetOptions();
      }
      Complete(command, 0, id, flags & mvc::kSynchronous);
      return 0;
    }
    if (command == mvc::kCloseStep) {
      commands.append(command);
      Complete(command, 0, id, flags & mvc::kSynchronous);
      return 0;
    }
    return CMVCRepository::ExecuteCommand(command, id, arg, flags);
  }
  CMVCRepositoryObject* Disk(unsigned id, bool erroneous = false) {
    CMVCRepositoryObject* o = AddObject(id, QVariant(), mvc::kTypeDisk);
    QBitArray state(8);
    state.setBit(3, erroneous);
    o->Set(mvc::kPropDiskState, state);
    o->Set(mvc::kPropName, QString("Disk %1").arg(id));
    disks.append(id);
    return o;
  }
  CMVCRepositoryObject* Partition(unsigned id, unsigned disk, unsigned type = mvc::kTypePartition) {
    CMVCRepositoryObject* o = AddObject(id, disk, type);
    o->Set(271, 0u);
    o->Set(282, 0u);
    return o;
  }
  QList<QVariant> disks;
  QList<unsigned> commands;
  unsigned scriptOptions = 0;
};

class TestWizard : public CQRVWizard {
 public:
  TestWizard(QWidget* parent, CWizardModelCore* model, bool) : CQRVWizard(parent, model, 0, 0, flagsForNext) {}
  static inline unsigned flagsForNext = 0;
  void OnBeforePageChanged(int, int, bool&) override {}
  void OnAfterPageChanged(int, int) override {}
  QString GetLoadingText() override { return "Loading"; }
  bool CreatePages() override {
    AddDecorativePage("Welcome", "", true, "", QString(), this, nullptr);
    AddDecorativePage("Done", "", false, "", QString(), this, nullptr);
    return true;
  }
  void Complete(unsigned command, unsigned long result, const QVariant& sender) {
    CCommandComplete e(command, result, sender);
    QCoreApplication::sendEvent(this, &e);
  }
};

// The visitor's partition checks, and a capability every context object needs.
class TestModel : public CWizardModelImpl<TestWizard> {
 public:
  static TestModel* New() {
    auto* m = new TestModel;
    m->AddRef();
    return m;
  }
  QVector<unsigned> objectCaps;
  QList<QVariant> partitionsSeen;
  void GetRequiredObjectCaps(QVector<unsigned>* out) override { *out = objectCaps; }
  bool CheckPartition(const PartitionCheckRecord& r) override {
    partitionsSeen.append(r.id);
    return true;
  }
};

struct Context {
  TreeRepository repository;
  CPropertyBag bag;
  WIZARD_CONTEXT c;
  Context() {
    c.Repository = &repository;
    c.RootId = repository.GetQRVRootID();
    c.Settings = &bag;
    c.OwnRepository = false;
  }
};

// A wizard made by its model over one disk, with the manager's opening
// delivered.
struct WizardRun {
  Context ctx;
  TestModel* model;
  TestWizard* wizard;
  WizardRun() {
    ctx.repository.Disk(10);
    TestWizard::flagsForNext = 0;
    model = TestModel::New();
    EXPECT_EQ(model->Init(&ctx.c), 0u);
    EXPECT_EQ(model->CreateWizard(nullptr), 0u);
    wizard = static_cast<TestWizard*>(model->Wizard());
    QCoreApplication::sendPostedEvents(wizard);
  }
  ~WizardRun() {
    model->Done();
    model->Release();
  }
};

TEST(WizardModel, ContextReferenceAndInterfaces) {
  wiztest::App();
  Context ctx;
  ctx.c.RootId = QVariant();
  TestModel* m = TestModel::New();
  EXPECT_EQ(m->Init(&ctx.c), wizres::kBadArgument);
  EXPECT_EQ(ctx.c.UseCount, 1) << "the reference stays";
  EXPECT_FALSE(m->IsContextValid());
  EXPECT_EQ(m->CreateWizard(nullptr), wizres::kNoContext);
  EXPECT_EQ(m->Run(), wizres::kNotInitialised);
  m->Done();
  EXPECT_EQ(ctx.c.UseCount, 0);
  void* out = reinterpret_cast<void*>(1);
  const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_FALSE(m->QueryInterface(&other, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(m->QueryInterface(&kIID_WizardModel, nullptr));
  ASSERT_TRUE(m->QueryInterface(&kIID_WizardModel2, &out));
  EXPECT_EQ(out, static_cast<IWizardModel*>(m));
  EXPECT_FALSE(m->Release());
  EXPECT_TRUE(m->Release());
}

TEST(WizardModel, ErroneousDiskIsUnusableAndItsPartitionsAreNotVisited) {
  wiztest::App();
  Context ctx;
  ctx.repository.Disk(10);
  ctx.repository.Partition(11, 10);
  ctx.repository.Disk(20, true);
  ctx.repository.Partition(21, 20);
  TestModel* m = TestModel::New();
  ASSERT_EQ(m->Init(&ctx.c), 0u);
  EXPECT_TRUE(m->HasSuitableObjects());
  QSharedPointer<QVector<QVariant>> suitable;
  m->GetSuitableObjects(&suitable);
  EXPECT_EQ(*suitable, QVector<QVariant>{QVariant(10u)});
  QSharedPointer<UnusableObjects> unusable;
  m->GetUnusableObjects(&unusable);
  ASSERT_EQ(unusable->size(), 1);
  EXPECT_EQ(unusable->first().first, QVariant(20u));
  EXPECT_TRUE(unusable->first().second.contains("erroneous volumes"));
  EXPECT_EQ(m->partitionsSeen, QList<QVariant>{QVariant(11u)});
  m->Done();
  m->Release();
}

TEST(WizardModel, NoDisksIsAskedAgainAndContextObjectsAreChecked) {
  wiztest::App();
  Context ctx;
  TestModel* m = TestModel::New();
  ASSERT_EQ(m->Init(&ctx.c), 0u);
  EXPECT_FALSE(m->HasSuitableObjects());
  ctx.repository.Disk(10);
  EXPECT_TRUE(m->HasSuitableObjects()) << "a false answer is not remembered";

  EXPECT_TRUE(m->CanExecute());
  QBitArray caps(8);
  caps.setBit(5);
  CMVCRepositoryObject* two = ctx.repository.AddObject(30u, QVariant(), 2);
  two->Set(mvc::kPropCaps, caps);
  CMVCRepositoryObject* part = ctx.repository.AddObject(31u, QVariant(), 0x20);
  part->Set(mvc::kPropCaps, caps);
  part->Set(mvc::kPropExcluded, true);
  m->objectCaps = {5};
  ctx.bag.Write("UseContextInfo", QVariant(true));
  ctx.bag.Write("WizardContextInfo", QVariant(30u));
  EXPECT_FALSE(m->CanExecute()) << "type 2";
  ctx.bag.Write("WizardContextInfo", QVariant(31u));
  EXPECT_FALSE(m->CanExecute()) << "excluded partition";
  part->Set(mvc::kPropExcluded, false);
  EXPECT_TRUE(m->CanExecute());
  m->objectCaps = {6};
  EXPECT_FALSE(m->CanExecute()) << "lacks the capability";
  ctx.bag.Write("WizardContextInfo", QVariant(99u));
  EXPECT_FALSE(m->CanExecute()) << "no such object";
  m->Done();
  m->Release();
}

TEST(QRVWizard, StepCountFollowsTheCompletionsAndAcceptClosesThem) {
  wiztest::App();
  for (unsigned flags : {unsigned(wizflags::kCloseStepsOnAccept), unsigned(wizflags::kCloseStepsOnReject)}) {
    Context ctx;
    ctx.repository.Disk(10);
    TestWizard::flagsForNext = flags;
    TestModel* m = TestModel::New();
    ASSERT_EQ(m->Init(&ctx.c), 0u);
    ASSERT_EQ(m->CreateWizard(nullptr), 0u);
    EXPECT_EQ(m->CreateWizard(nullptr), 0u) << "a second call makes nothing";
    auto* w = static_cast<TestWizard*>(m->Wizard());
    // The manager's opening, posted by the start, counts its step.
    QCoreApplication::sendPostedEvents(w);
    EXPECT_EQ(w->OpenSteps(), 1u);
    // Command 1 from another object counts nothing.
    w->Complete(mvc::kOpenManager, 0, QVariant(10u));
    EXPECT_EQ(w->OpenSteps(), 1u);
    w->Complete(mvc::kOpenStep, 0, w->RootId());
    w->Complete(mvc::kOpenStep, 0, w->RootId());
    {
      wiztest::BoxCloser boxes;
      w->Complete(mvc::kCloseStep, 65683, w->RootId());
      EXPECT_EQ(boxes.closed, 1) << "the failure is shown once";
      EXPECT_EQ(w->OpenSteps(), 3u) << "a failed close lowers nothing";
      w->Complete(mvc::kApply, 1, w->RootId());
    }
    EXPECT_EQ(w->OpenSteps(), 0u) << "apply resets the count, failed or not";
    w->Complete(mvc::kOpenStep, 0, w->RootId());
    w->Complete(mvc::kOpenStep, 0, w->RootId());
    ctx.repository.commands.clear();
    w->accept();
    EXPECT_EQ(ctx.repository.commands.size(), flags == wizflags::kCloseStepsOnAccept ? 2 : 0);
    EXPECT_EQ(w->OpenSteps(), flags == wizflags::kCloseStepsOnAccept ? 0u : 2u);
    m->Done();
    EXPECT_EQ(ctx.repository.EventHandler(), nullptr);
    m->Release();
  }
}

TEST(QRVWizard, CompletionPageWarnsOfUncommittedSteps) {
  wiztest::App();
  WizardRun run;
  Context& ctx = run.ctx;
  TestWizard* w = run.wizard;
  w->show();
  w->Complete(mvc::kOpenStep, 0, w->RootId());
  w->OnNextPage();
  auto* notes = w->findChild<QLabel*>("FinalNotesText");
  ASSERT_NE(notes, nullptr);
  EXPECT_TRUE(notes->text().contains("did not commit")) << notes->text().toStdString();
  EXPECT_FALSE(w->GetCurrentPage()->CancelEnabled);
  // With physical apply allowed there is nothing to warn of.
  ctx.bag.Write("AllowPhysicalApply", QVariant(true));
  notes->clear();
  w->OnPrevPage();
  w->OnNextPage();
  EXPECT_TRUE(notes->text().isEmpty());
  w->hide();
}

TEST(QRVWizard, ScheduleAndConfirmationServices) {
  wiztest::App();
  WizardRun run;
  Context& ctx = run.ctx;
  TestWizard* w = run.wizard;

  // Without scheduler mode the scheduler is not asked.
  ::unsetenv("ZDAVIRE_TASKS");
  QString reason;
  EXPECT_TRUE(w->IsSchedulerAvailable(&reason));
  ctx.bag.Write("UseSchedulerMode", QVariant(true));
  EXPECT_FALSE(w->IsSchedulerAvailable(&reason));
  EXPECT_FALSE(reason.isEmpty());

  // A task the scheduler refuses leaves no script behind.
  scheduler::widget_trigger trigger(nullptr, nullptr, "When");
  const QStringList before = QDir(GetTempDirectory()).entryList({"script_*.qtv"});
  EXPECT_EQ(w->ScheduleTask(&trigger, "Task", "Archive", "Now", false), wizres::kScheduleFailed);
  EXPECT_EQ(ctx.repository.scriptOptions, 142u);
  EXPECT_EQ(QDir(GetTempDirectory()).entryList({"script_*.qtv"}), before);
  // With a task folder the task is written, without its password.
  testrig::TempDir tasks;
  ::setenv("ZDAVIRE_TASKS", tasks.path().c_str(), 1);
  EXPECT_EQ(w->ScheduleTask(&trigger, "Task", "Archive", "Now", false), 0u);
  const QStringList written = QDir(QString::fromStdString(tasks.path())).entryList({"*.task"});
  ASSERT_EQ(written.size(), 1);
  const std::string task = testrig::ReadFile(tasks.File(written[0].toStdString()));
  EXPECT_NE(task.find("name=Task"), std::string::npos) << task;
  ::unsetenv("ZDAVIRE_TASKS");
  // The scheduled script is the task's; this test's goes.
  for (const QString& f : QDir(GetTempDirectory()).entryList({"script_*.qtv"}))
    if (!before.contains(f)) QFile::remove(GetTempDirectory() + f);

  // The confirmation page: Next only after button 0.
  constexpr int kConfirmPage = 5;
  CInteriorPage* page = w->AddInteriorPage(kConfirmPage, "Confirm", "", QString(), "ConfirmPage");
  auto* group = new QButtonGroup(page);
  group->setObjectName("ConfirmGroup");
  group->addButton(new QRadioButton("Yes", page), 0);
  group->addButton(new QRadioButton("No", page), 1);
  w->show();
  ASSERT_TRUE(w->ShowPageById(kConfirmPage));
  w->ResetConfirmation(kConfirmPage, kConfirmPage, "ConfirmGroup");
  EXPECT_FALSE(page->NextEnabled);
  EXPECT_TRUE(group->button(1)->isChecked());
  w->ConfirmationButtonGroup_clicked(0);
  EXPECT_TRUE(page->NextEnabled);
  w->ConfirmationButtonGroup_clicked(1);
  EXPECT_FALSE(page->NextEnabled);
  w->hide();
}

TEST(MvcRepository, CompletionsArriveAsTheFlagsSayAndUnknownCommandsAreRefused) {
  wiztest::App();
  CMVCRepository repository;
  new CQRVManager(&repository, &repository, "qrvmanager");
  struct Sink : QObject {
    QList<unsigned long> results;
    void customEvent(QEvent* e) override {
      if (static_cast<int>(e->type()) == mvc::kEventComplete) results.append(static_cast<CCommandComplete*>(e)->GetResult());
    }
  } sink;
  repository.SetEventHandler(&sink);
  EXPECT_EQ(repository.ExecuteCommand(mvc::kShowStepBefore, repository.GetQRVRootID(), nullptr, mvc::kSynchronous),
            mvc::kNotSupported);
  ASSERT_EQ(sink.results.size(), 1) << "delivered before the call returned";
  EXPECT_EQ(repository.ExecuteCommand(mvc::kOpenStep, repository.GetQRVRootID(), nullptr, 0), mvc::kObjectNotFound)
      << "no step without an open manager";
  EXPECT_EQ(sink.results.size(), 1);
  QCoreApplication::sendPostedEvents(&sink);
  EXPECT_EQ(sink.results.size(), 2);
  repository.RestoreEventHandler();
}

}  // namespace
