// The console end to end on a scratch store folder, offscreen: the store
// made at start, clients written by a second process and picked up by the
// watcher, a group, a template and three tasks made through the dialogs,
// the INI files checked as text, and every dialog opened from its menu or
// link and closed again. Beside it the storage layer's conversions and
// texts, the link grammar and the image collection.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QProcess>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <functional>

#include "kadrem/src/TaskFile.h"
#include "ostrel/Corvane/Console.h"
#include "ostrel/Corvane/Dialogs.h"
#include "ostrel/Corvane/ImageCollection.h"
#include "ostrel/Corvane/Items.h"
#include "ostrel/Corvane/KadremLayer.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/LogViewer.h"
#include "qt_ui/lib/holvane/commctls/SchedulerOptions.h"
#include "ostrel/Corvane/ScriptFiles.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/RichText.h"
#include "qt_ui/lib/holvane/commctls/TabBar.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"
#include "qt_ui/lib/holvane/tests/HolvaneTestApp.h"

// Qt's font lookup keeps a cache that the font library never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// Picks a schedule kind in the scheduling control's list.
void ChooseKind(CSchedulerOptions* scheduler, int kind) {
  auto* box = scheduler->findChild<QComboBox*>(QStringLiteral("type"));
  ASSERT_NE(box, nullptr);
  const int row = box->findData(kind, Qt::UserRole + 1);
  ASSERT_GE(row, 0);
  box->setCurrentIndex(row);
}

using holvanetest::OnNextModal;

std::string ReadText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::string();
  return f.readAll().toStdString();
}

// An INI file with the blanks that align its keys taken out ("Key=Value").
std::string ReadIni(const QString& path) {
  return QString::fromStdString(ReadText(path)).replace(QRegularExpression(" +="), "=").remove('\r').toStdString();
}

int RunAgent(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(KADREM_AGENT_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KADREM_AGENT_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool RunUntil(const std::function<bool()>& done, int ms = 15000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    usleep(10000);
  }
  return true;
}

// Answers the next message box with the button whose text holds the word.
void AnswerBox(const QString& word, QString* title = nullptr) {
  OnNextModal<VandrelMessageBox>([word, title](VandrelMessageBox* box) {
    if (title) *title = box->TitleText();
    for (int i = 0; i < 3; ++i)
      if (box->Button(i) && box->Button(i)->isVisible() && box->Button(i)->text().remove('&').contains(word)) {
        box->Button(i)->click();
        return;
      }
    static_cast<QDialog*>(box)->reject();
  });
}

// Opens a dialog by the trigger and closes it with its cancel button; true
// when a dialog of that class came up.
template <typename T>
bool OpensAndCloses(const std::function<void()>& trigger, const char* cancel = "m_pbCancel") {
  bool seen = false;
  OnNextModal<T>([&seen, cancel](T* d) {
    seen = true;
    if (auto* b = d->template findChild<QPushButton*>(QString::fromLatin1(cancel)))
      b->click();
    else
      static_cast<QDialog*>(d)->reject();
  });
  trigger();
  RunUntil([&] { return seen && !QApplication::activeModalWidget(); }, 5000);
  return seen;
}

QTreeWidgetItem* FindRow(QTreeWidget* view, const QString& text, int type = -1) {
  for (QTreeWidgetItemIterator it(view); *it; ++it)
    if ((*it)->text(0) == text && (type < 0 || (*it)->type() == type)) return *it;
  return nullptr;
}

void Select(QTreeWidget* view, QTreeWidgetItem* item) {
  view->clearSelection();
  view->setCurrentItem(item);
  item->setSelected(true);
}

CRTIHyperLink* FindLink(CRichTextList* list, const QString& prefix) {
  for (CRTIRoot* root : list->Roots())
    for (CRTIHyperLink* link : root->findChildren<CRTIHyperLink*>())
      if (link->HRef().startsWith(prefix)) return link;
  return nullptr;
}

struct ConsoleRig {
  QTemporaryDir dir;
  QString store, settings;
  COSTRELConsole* console = nullptr;

  ConsoleRig() {
    corvaneimages::Register();
    holvanetest::App();
    store = dir.path() + "/store";
    settings = dir.path() + "/Settings.xml";
    QDir().mkpath(store);
    static_cast<CVandrelApp*>(QCoreApplication::instance())->LoadSettings(settings, true);
    CurrentStoragePath() = store;
    PendingStoragePath().clear();
  }
  void Start(bool answerCreate) {
    console = new COSTRELConsole;
    console->SetActionIcons();
    console->LoadSettings();
    console->show();
    if (answerCreate) AnswerBox("Yes");
    QCoreApplication::postEvent(console, new QEvent(QEvent::Type(kStartEvent)));
    RunUntil([&] { return console->Layer()->Store() != nullptr; }, 5000);
  }
  ~ConsoleRig() {
    delete console;
    CurrentStoragePath().clear();
  }
};

}  // namespace

TEST(CorvaneLayer, TranslatesCodesAndGivesTheirTexts) {
  holvanetest::App();
  EXPECT_EQ(CKadremLayer::Translate(0xE0040609), 0xE0050609u);
  EXPECT_EQ(CKadremLayer::Translate(0), 0u);
  EXPECT_EQ(CKadremLayer::Translate(87), 87u);
  QString text;
  EXPECT_TRUE(GetConsoleErrorText(0xE0050609, text));
  EXPECT_EQ(text, "Cannot modify running task");
  EXPECT_TRUE(GetConsoleErrorText(OSTREL_E_RUN_MISSED, text));
  EXPECT_EQ(text, "Run missed");
  EXPECT_EQ(CKadremLayer::GetStatusText(0x0A), "Assigned, Done");
  EXPECT_EQ(CKadremLayer::GetStatusText(0x40), "Unknown");
  EXPECT_EQ(CKadremLayer::GetStatusText(0), "Unknown");
  EXPECT_EQ(CKadremLayer::GetStatusText(0x1F), "Assigned, Running, Done, Failed");
}

TEST(CorvaneLayer, CutsTextsAndSkipsRunsNeverStarted) {
  holvanetest::App();
  OSTREL_TASK_INFO info;
  info.name = QString(80, 'n');
  info.description = QString::fromUtf8("é").repeated(100);  // 200 bytes
  info.schedule.data.kind = kScheduleDaily;
  info.schedule.data.kindData[0] = 1;
  KADREM_TASK t;
  CKadremLayer::ToStore(info, &t);
  EXPECT_EQ(std::string(t.name), std::string(63, 'n'));
  EXPECT_EQ(std::strlen(t.description), 126u);  // 63 whole characters in 127 bytes
  EXPECT_NE(std::string(t.time).find("every day"), std::string::npos) << t.time;
  // A 63-character name of two-byte characters is cut at the field's bytes.
  info.name = QString::fromUtf8("ü").repeated(63);
  CKadremLayer::ToStore(info, &t);
  EXPECT_EQ(QString::fromUtf8(t.name), QString::fromUtf8("ü").repeated(31));

  t.executed = 3;
  t.runs[0].kadremStatus = 0;
  t.runs[1].kadremStatus = std::int32_t(kRunNotStarted);
  t.runs[2].kadremStatus = 5;
  std::snprintf(t.runs[2].log, sizeof t.runs[2].log, "third.log");
  OSTREL_TASK_INFO back;
  CKadremLayer::FromStore(t, true, &back);
  ASSERT_EQ(back.runs.size(), 2);
  EXPECT_EQ(back.runs[1].log, "third.log");
  EXPECT_EQ(back.schedule.data.kind, kScheduleDaily);
}

TEST(CorvaneLinks, GrammarOfTheTaskPaneLinks) {
  QString command;
  QMap<QString, QString> pairs;
  EXPECT_FALSE(ParseLink("EditTask", &command, &pairs));
  ASSERT_TRUE(ParseLink(MakeLink("EditTask", "{g}", "ReadOnly=1&"), &command, &pairs));
  EXPECT_EQ(command, "EditTask");
  EXPECT_EQ(pairs.value("TaskID"), "{g}");
  EXPECT_EQ(pairs.value("ReadOnly"), "1");
  pairs.clear();
  ASSERT_TRUE(ParseLink("DeleteTask?TaskID={x}", &command, &pairs));
  EXPECT_EQ(pairs.value("TaskID"), "{x}");
  // Values are not escaped: an empty client name swallows the next key.
  pairs.clear();
  ASSERT_TRUE(ParseLink(MakeLink("ViewLog", "{g}", "LogPathTail=a/b.log&ClientName=&ClientDesc=d"), &command, &pairs));
  EXPECT_EQ(pairs.value("LogPathTail"), "a/b.log");
  EXPECT_FALSE(pairs.contains("ClientDesc"));
  EXPECT_EQ(EncodeGroupName("abc"), "YWJj");
  EXPECT_EQ(EncodeGroupName("ab"), "YW");
  EXPECT_EQ(EncodeGroupName("a"), EncodeGroupName("c"));
  EXPECT_EQ(BareGuid("{01234567-89ab-cdef-0123-456789abcdef}"), "01234567-89ab-cdef-0123-456789abcdef");
}

TEST(CorvaneImages, CollectionByNameServesTheLibrary) {
  holvanetest::App();
  corvaneimages::Register();
  EXPECT_EQ(corvaneimages::Count(), 73);
  EXPECT_TRUE(corvaneimages::Lookup("").isNull());
  EXPECT_TRUE(corvaneimages::Lookup("category_16.png").isNull());
  const int before = corvaneimages::DecodeCount();
  const QImage hot = corvaneimages::Lookup("Category_16_hot.png");
  EXPECT_EQ(hot.size(), QSize(16, 16));
  EXPECT_TRUE(hot.hasAlphaChannel());
  corvaneimages::Lookup("Category_16_hot.png");
  EXPECT_EQ(corvaneimages::DecodeCount(), before + 1);
  EXPECT_EQ(corvaneimages::Lookup("remote_backup3.png").size(), QSize(500, 400));
  EXPECT_FALSE(corvaneimages::Lookup("remote_backup3.png").hasAlphaChannel());
  EXPECT_EQ(LoadResourceImage("acDeleteGroup.png").size(), QSize(15, 16));
  // No action has a hot picture: the active icon falls back to the normal one.
  EXPECT_FALSE(COSTRELConsole::GetActionIconSet("acNewTask").isNull());
  EXPECT_TRUE(COSTRELConsole::GetActionIconSet("acNoSuchAction").isNull());
}

TEST(CorvaneScripts, InsideTheStoreIsTheFolderItselfNotASibling) {
  holvanetest::App();
  QTemporaryDir dir;
  const QString store = dir.path() + "/store";
  QDir().mkpath(store);
  QDir().mkpath(dir.path() + "/store2");
  QFile inside(store + "/a.qtv"), sibling(dir.path() + "/store2/a.qtv");
  ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
  ASSERT_TRUE(sibling.open(QIODevice::WriteOnly));
  inside.write("x");
  sibling.write("y");
  inside.close();
  sibling.close();
  CurrentStoragePath() = store;
  bool pending = false;
  QString source;
  EXPECT_EQ(CheckScriptFile(store + "/./a.qtv", nullptr, nullptr, pending, source), store + "/a.qtv");
  EXPECT_FALSE(pending);
  // The sibling is copied in after the user agrees; an existing script of
  // that name is replaced only then.
  AnswerBox("Yes");
  EXPECT_EQ(CheckScriptFile(dir.path() + "/store2/a.qtv", nullptr, nullptr, pending, source), store + "/a.qtv");
  EXPECT_TRUE(pending);
  EXPECT_TRUE(CopyScriptToStorage(source, store + "/a.qtv", nullptr));
  EXPECT_EQ(ReadText(store + "/a.qtv"), "y");
  // A script over 512 KiB is refused and nothing is written.
  QFile big(dir.path() + "/big.qtv");
  ASSERT_TRUE(big.open(QIODevice::WriteOnly));
  big.write(QByteArray(524289, 'b'));
  big.close();
  AnswerBox("OK");
  EXPECT_FALSE(CopyScriptToStorage(big.fileName(), store + "/big.qtv", nullptr));
  EXPECT_FALSE(QFile::exists(store + "/big.qtv"));
  CurrentStoragePath().clear();
}

// The program's own command line: --help prints the usage and opens
// nothing; a console at work writes no trace unless KADREM_TRACE is set.
TEST(CorvaneProgram, HelpPrintsTheUsageAndTheTraceIsQuiet) {
  QTemporaryDir dir;
  QProcess help;
  help.setWorkingDirectory(dir.path());
  help.start(CORVANE_PROGRAM, {"--help"});
  ASSERT_TRUE(help.waitForFinished(30000));
  EXPECT_EQ(help.exitCode(), 0);
  EXPECT_TRUE(help.readAllStandardOutput().startsWith("Usage: Corvane")) << help.readAllStandardError().toStdString();
  EXPECT_FALSE(QFileInfo::exists(dir.path() + "/--help"));
  QDir().mkpath(dir.path() + "/store/pc1");
  QFile ini(dir.path() + "/store/kadrem.ini");
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
  ini.write("[Vandrel Shared Directory]\n");
  ini.close();
  for (bool traced : {false, true}) {
    QProcess console;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", dir.path());
    if (traced) env.insert("KADREM_TRACE", "1");
    else env.remove("KADREM_TRACE");
    console.setProcessEnvironment(env);
    console.start(CORVANE_PROGRAM, {"--settings", dir.path() + "/Settings.xml", dir.path() + "/store"});
    ASSERT_TRUE(console.waitForStarted(30000));
    QTest::qWait(3000);
    console.terminate();
    console.waitForFinished(30000);
    const QByteArray err = console.readAllStandardError();
    EXPECT_EQ(err.contains(":::KADREMTrace"), traced) << err.left(400).toStdString();
  }
}

// A group task while one member's agent holds its lock: the other member
// gets it, the window keeps painting while the console tries five times,
// the refusal names the client and comes while the lock is still held; the
// lock let go, the unchanged store is not refreshed again and again.
TEST(CorvaneConsole, AHeldClientLockIsReportedByNameWhileTheWindowLives) {
  ConsoleRig rig;
  rig.Start(true);
  COSTRELConsole* c = rig.console;
  ASSERT_EQ(RunAgent({"client", rig.store.toStdString(), "pc1", "Accounting PC"}), 0);
  ASSERT_EQ(RunAgent({"client", rig.store.toStdString(), "pc2", "Reception PC"}), 0);
  ASSERT_TRUE(RunUntil([&] { return c->ClientCount() == 2; }));
  OnNextModal<CCreateGroupDlg>([](CCreateGroupDlg* d) {
    d->m_leName->setText("Office");
    d->On_Add();
    d->On_Add();
    d->m_pbOk->click();
  });
  c->acNewGroup->trigger();
  QFile script(rig.store + "/job.qtv");
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("job\n");
  script.close();
  SetKadremLockRetry(5, 300);
  QProcess holder;
  holder.start(KADREM_AGENT_PATH, {"hold", rig.store + "/pc2", "6"});
  ASSERT_TRUE(holder.waitForReadyRead(10000));
  QElapsedTimer held;
  held.start();
  int ticks = 0;
  QTimer painter;
  QObject::connect(&painter, &QTimer::timeout, [&ticks] { ++ticks; });
  painter.start(50);
  QString error;
  qint64 errorAt = -1;
  Select(c->m_pCompListView, FindRow(c->m_pCompListView, "Office", kRttiGroup));
  OnNextModal<CNewTaskDlg>([&](CNewTaskDlg* d) {
    EXPECT_EQ(d->focusWidget(), d->m_leName);
    d->m_leName->setText("Nightly");
    d->m_leFileName->setText(rig.store + "/job.qtv");
    OnNextModal<VandrelMessageBox>([&](VandrelMessageBox* box) {
      error = box->MessageText();
      errorAt = held.elapsed();
      box->Button(0)->click();
    });
    d->m_pbOk->click();
  });
  c->acNewTask->trigger();
  painter.stop();
  EXPECT_TRUE(error.contains("Reception PC")) << error.toStdString();
  EXPECT_GE(errorAt, 1200);
  EXPECT_LT(errorAt, 6000) << "the refusal waited for the lock to go";
  EXPECT_GE(ticks, 10) << "the window stood still while the store waited";
  EXPECT_NE(ReadIni(rig.store + "/pc1/task.ini").find("Name=Nightly"), std::string::npos);
  holder.waitForFinished(15000);
  const int before = c->RefreshCount();
  RunUntil([] { return false; }, 3000);
  EXPECT_LE(c->RefreshCount() - before, 3) << "refreshed again and again";
  SetKadremLockRetry(5, 1000);
}

TEST(CorvaneConsole, DecliningToCreateAStoreLeavesAnEmptyWindow) {
  ConsoleRig rig;
  rig.console = new COSTRELConsole;
  rig.console->LoadSettings();
  QString title;
  AnswerBox("No", &title);
  QCoreApplication::postEvent(rig.console, new QEvent(QEvent::Type(kStartEvent)));
  RunUntil([&] { return !title.isEmpty(); }, 5000);
  QApplication::processEvents();
  EXPECT_TRUE(title.contains("Create a Ostrel Storage?")) << title.toStdString();
  // The window carries the console's own product name, never a key.
  EXPECT_EQ(rig.console->windowTitle(), "Ostrel Console");
  EXPECT_EQ(GetProductInfoString(17), "Vandrel Ostrel Console");
  EXPECT_EQ(QCoreApplication::translate("CAboutDlg", "About <ProductName>"), "About Vandrel Ostrel Console");
  EXPECT_EQ(rig.console->Layer()->Store(), nullptr);
  EXPECT_FALSE(rig.console->acNewTask->isEnabled());
  EXPECT_FALSE(rig.console->acNewGroup->isEnabled());
  EXPECT_FALSE(rig.console->WatcherRunning());
  EXPECT_FALSE(QFile::exists(rig.store + "/kadrem.ini"));
}

TEST(CorvaneConsole, ClientsGroupTemplateAndTasksEndToEnd) {
  ConsoleRig rig;
  rig.Start(true);
  COSTRELConsole* c = rig.console;
  ASSERT_NE(c->Layer()->Store(), nullptr);
  ASSERT_TRUE(QFile::exists(rig.store + "/kadrem.ini"));
  EXPECT_TRUE(c->WatcherRunning());
  EXPECT_EQ(c->m_HTabBar->count(), 1);
  EXPECT_FALSE(c->m_tbDelPage->isEnabled());

  // Two client agents start up in processes of their own; the watcher
  // brings them into the view.
  ASSERT_EQ(RunAgent({"client", rig.store.toStdString(), "pc1", "Accounting PC"}), 0);
  ASSERT_EQ(RunAgent({"client", rig.store.toStdString(), "pc2", "Reception PC"}), 0);
  ASSERT_TRUE(RunUntil([&] { return c->ClientCount() == 2; })) << c->ClientCount();
  EXPECT_TRUE(c->acNewGroup->isEnabled());
  EXPECT_TRUE(c->acNewTask->isEnabled());

  // A group of both.
  OnNextModal<CCreateGroupDlg>([](CCreateGroupDlg* d) {
    EXPECT_FALSE(d->m_pbOk->isEnabled());
    d->m_leName->setText("  Office  ");
    d->m_leDescription->setText("First floor");
    d->On_Add();
    d->On_Add();
    EXPECT_FALSE(d->m_pbAdd->isEnabled());
    d->m_pbOk->click();
  });
  c->acNewGroup->trigger();
  EXPECT_EQ(c->GroupCount(), 1);
  const std::string main = ReadIni(rig.store + "/kadrem.ini");
  EXPECT_NE(main.find("[Group0]"), std::string::npos) << main;
  EXPECT_NE(main.find("Name=Office\n"), std::string::npos) << main;
  EXPECT_NE(main.find("Description=First floor"), std::string::npos) << main;

  // A template in a new category, with its script in the store.
  QFile script(rig.store + "/backup.qtv");
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write("backup\n");
  script.close();
  OnNextModal<CNewTaskTemplateDlg>([&](CNewTaskTemplateDlg* d) {
    EXPECT_FALSE(d->m_pbView->isVisible());
    d->m_leName->setText("Backup");
    d->m_leDescription->setText("Image of the system disk");
    d->m_cbCategory->setCurrentText("Nightly");
    d->m_leFileName->setText(rig.store + "/backup.qtv");
    d->m_pbOk->click();
  });
  c->acNewBasicTask->trigger();
  ASSERT_EQ(c->m_HTabBar->count(), 2);
  EXPECT_EQ(c->m_HTabBar->tabAt(0)->label, "Not Categorized");
  EXPECT_EQ(c->m_HTabBar->tabAt(1)->label, "Nightly");
  const std::string withTemplate = ReadIni(rig.store + "/kadrem.ini");
  EXPECT_NE(withTemplate.find("Name=Backup\n"), std::string::npos) << withTemplate;
  EXPECT_NE(withTemplate.find("Path=Nightly"), std::string::npos) << withTemplate;
  EXPECT_NE(withTemplate.find("backup.qtv"), std::string::npos) << withTemplate;
  c->m_HTabBar->setCurrentTab(c->m_HTabBar->tabAt(1));
  RunUntil([&] { return c->TemplateCount() == 1; }, 3000);
  ASSERT_EQ(c->m_pTemplatesListBox->count(), 1);
  c->m_pTemplatesListBox->setCurrentRow(0);
  c->m_pTemplatesListBox->item(0)->setSelected(true);

  // Task 1: from the template, for all clients, every Monday.
  QTreeWidgetItem* all = FindRow(c->m_pCompListView, "All Clients");
  ASSERT_NE(all, nullptr);
  Select(c->m_pCompListView, all);
  OnNextModal<CNewTaskFfomTemplateDlg>([](CNewTaskFfomTemplateDlg* d) {
    EXPECT_TRUE(d->m_leName->text().startsWith("Backup - ")) << d->m_leName->text().toStdString();
    EXPECT_EQ(d->m_pbOk->text(), "C&reate");
    d->m_leName->setText("Weekly backup");
    ChooseKind(d->m_pScheduler, kScheduleWeekly);
    d->m_pScheduler->findChild<QCheckBox*>("monday")->setChecked(true);
    d->m_pbOk->click();
  });
  ASSERT_TRUE(c->acInheritTask->isEnabled());
  c->acInheritTask->trigger();

  // Task 2: for the group, daily.
  Select(c->m_pCompListView, FindRow(c->m_pCompListView, "Office", kRttiGroup));
  OnNextModal<CNewTaskDlg>([&](CNewTaskDlg* d) {
    d->m_leName->setText("Defragment");
    d->m_leFileName->setText(rig.store + "/backup.qtv");
    ChooseKind(d->m_pScheduler, kScheduleDaily);
    d->m_ObsoleteAfter->setValue(30);
    d->m_pbOk->click();
  });
  c->acNewTask->trigger();

  // Task 3: for one client, once.
  QTreeWidgetItem* pc1 = nullptr;
  for (int i = 0; i < all->childCount(); ++i)
    if (all->child(i)->text(0) == "Accounting PC") pc1 = all->child(i);
  ASSERT_NE(pc1, nullptr);
  Select(c->m_pCompListView, pc1);
  OnNextModal<CNewTaskDlg>([&](CNewTaskDlg* d) {
    d->m_leName->setText("Check disk");
    d->m_leDescription->setText("Surface scan");
    d->m_leFileName->setText(rig.store + "/backup.qtv");
    d->m_pbOk->click();
  });
  c->acNewTask->trigger();

  const std::string pc1Ini = ReadIni(rig.store + "/pc1/task.ini");
  const std::string pc2Ini = ReadIni(rig.store + "/pc2/task.ini");
  EXPECT_NE(pc1Ini.find("Tasks=3"), std::string::npos) << pc1Ini;
  EXPECT_NE(pc2Ini.find("Tasks=2"), std::string::npos) << pc2Ini;
  for (const char* key : {"Name=Weekly backup", "Name=Defragment", "Name=Check disk", "Description=Surface scan",
                          "every Mon of every week", "every day", "TimeSlice=30 min", "BaseGuid={",
                          "Script=..\\backup.qtv"})
    EXPECT_NE(pc1Ini.find(key), std::string::npos) << key << "\n" << pc1Ini;
  EXPECT_EQ(pc2Ini.find("Check disk"), std::string::npos) << pc2Ini;
  EXPECT_EQ(c->TaskTreeIndex().size(), 3);
  // The template task sits under its template row in the tasks view.
  QTreeWidgetItem* templateRow = FindRow(c->m_pTaskListView, "Backup");
  ASSERT_NE(templateRow, nullptr);
  ASSERT_EQ(templateRow->childCount(), 1);
  EXPECT_EQ(templateRow->child(0)->text(0), "Weekly backup");

  // The pane of the client lists its three tasks with their links.
  Select(c->m_pCompListView, pc1);
  EXPECT_EQ(c->TaskItems().List().size(), 3);
  EXPECT_EQ(c->m_pRichTextList->Roots().size(), 3);
  EXPECT_NE(FindLink(c->m_pRichTextList, "EditTask?TaskID="), nullptr);

  // A screenshot of the window as it stands (under Xvfb when DISPLAY is set).
  c->resize(1000, 720);
  QApplication::processEvents();
  const QString shot = qEnvironmentVariable("CORVANE_SCREENSHOT", "corvane-main-window.png");
  EXPECT_TRUE(c->grab().save(shot));

  // A second process changes the store: the agent runs pc1's tasks once.
  const int refreshes = c->RefreshCount();
  ASSERT_EQ(RunAgent({"agent", (rig.store + "/pc1").toStdString(), "1"}), 0);
  ASSERT_TRUE(RunUntil([&] { return c->RefreshCount() > refreshes; }));
  QTreeWidgetItem* checkRow = FindRow(c->m_pTaskListView, "Check disk");
  ASSERT_NE(checkRow, nullptr);
  EXPECT_TRUE(checkRow->text(1).contains("Failed")) << checkRow->text(1).toStdString();

  // The settings keep the store folder and the views' state.
  delete c;
  rig.console = nullptr;
  const std::string settings = ReadText(rig.settings);
  EXPECT_NE(settings.find("<SharedDirectory>" + rig.store.toStdString()), std::string::npos) << settings;
  EXPECT_NE(settings.find("ClientExpandState"), std::string::npos);
  EXPECT_NE(settings.find("CurrentTemplateTab"), std::string::npos);
}

TEST(CorvaneConsole, EveryDialogOpensAndClosesFromItsMenuOrLink) {
  ConsoleRig rig;
  ASSERT_EQ(RunAgent({"client", rig.store.toStdString(), "pc1", "Accounting PC"}), 0);
  rig.Start(true);
  COSTRELConsole* c = rig.console;
  ASSERT_NE(c->Layer()->Store(), nullptr);
  ASSERT_EQ(c->ClientCount(), 1);
  QFile script(rig.store + "/s.qtv");
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.close();
  // A template and a group to work on.
  OSTREL_TASK_INFO tmpl;
  tmpl.name = "Wipe";
  tmpl.script = rig.store + "/s.qtv";
  tmpl.category = "Tools";
  HKADREMTASK handle = nullptr;
  ASSERT_EQ(c->Layer()->AddTemplate(tmpl, &handle), 0u);
  ASSERT_EQ(c->Layer()->SetTemplateCategory(handle, "Tools"), 0u);
  HKADREMGROUP group = nullptr;
  ASSERT_EQ(c->Layer()->CreateGroup({"Lab", ""}, &group), 0u);
  c->On_Refresh_m();
  ASSERT_EQ(c->GroupCount(), 1);
  ASSERT_EQ(c->m_HTabBar->count(), 2);

  QTreeWidgetItem* pc1 = FindRow(c->m_pCompListView, "Accounting PC", kRttiClient);
  ASSERT_NE(pc1, nullptr);
  Select(c->m_pCompListView, pc1);
  // A task with a run and its log, for the task pane's links.
  OnNextModal<CNewTaskDlg>([&](CNewTaskDlg* d) {
    d->m_leName->setText("Scan");
    d->m_leFileName->setText(rig.store + "/s.qtv");
    d->m_pbOk->click();
  });
  c->acNewTask->trigger();
  ASSERT_EQ(RunAgent({"agent", (rig.store + "/pc1").toStdString(), "2"}), 0);
  // The agent's logs are operation logs, as the engine writes them.
  const QByteArray hashes(80, '#');
  const QByteArray journal = hashes + "\nNew initialisation of stub engine.\nTime: 01.02.2026 10:00:00 (GM)\n"
                                      "OS Version: Linux\nStub Version: 1\n" + hashes + "\n\n" + hashes +
                             "\nClosing stub engine.\nTime: 01.02.2026 10:05:00 (GM)\n" + hashes + "\n";
  for (const char* name : {"/pc1/run1.log", "/pc1/run2.log"}) {
    QFile log(rig.store + name);
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    log.write(journal);
  }
  c->On_Refresh_m();
  Select(c->m_pCompListView, FindRow(c->m_pCompListView, "Accounting PC", kRttiClient));
  ASSERT_EQ(c->TaskItems().List().size(), 1);

  EXPECT_TRUE(OpensAndCloses<CNewTaskDlg>([&] { c->acNewTask->trigger(); }));
  c->m_HTabBar->setCurrentTab(c->m_HTabBar->tabAt(1));
  ASSERT_EQ(c->m_pTemplatesListBox->count(), 1);
  c->m_pTemplatesListBox->setCurrentRow(0);
  c->m_pTemplatesListBox->item(0)->setSelected(true);
  EXPECT_TRUE(OpensAndCloses<CNewTaskFfomTemplateDlg>([&] { c->acInheritTask->trigger(); }, "m_bpCancel"));
  EXPECT_TRUE(OpensAndCloses<CNewTaskTemplateDlg>([&] { c->acNewBasicTask->trigger(); }));
  EXPECT_TRUE(OpensAndCloses<CNewTaskTemplateDlg>([&] { c->acChangeBasicTask->trigger(); }));
  EXPECT_TRUE(OpensAndCloses<CChangeClientDlg>([&] { c->acChangeClient->trigger(); }));
  EXPECT_TRUE(OpensAndCloses<CCreateGroupDlg>([&] { c->acNewGroup->trigger(); }));
  EXPECT_TRUE(OpensAndCloses<CCreateGroupDlg>([&] { c->m_lblNewGroup->Clicked(); }));
  Select(c->m_pCompListView, FindRow(c->m_pCompListView, "Lab", kRttiGroup));
  EXPECT_TRUE(OpensAndCloses<CCreateGroupDlg>([&] { c->acEditGroup->trigger(); }));
  EXPECT_TRUE(OpensAndCloses<VandrelMessageBox>([&] { c->acDeleteGroup->trigger(); }));
  EXPECT_EQ(c->GroupCount(), 1);
  EXPECT_TRUE(OpensAndCloses<COptionsDlg>([&] { c->acSettingsAction->trigger(); }));
  EXPECT_TRUE(OpensAndCloses<CAboutDialog>([&] { c->helpAboutAction->trigger(); }, "pushButton5"));
  EXPECT_TRUE(OpensAndCloses<CNewCategoryDlg>([&] { c->m_tbAddPage->click(); }));
  c->m_HTabBar->setCurrentTab(c->m_HTabBar->tabAt(1));
  EXPECT_TRUE(OpensAndCloses<CRenameCategoryDlg>(
      [&] { c->findChild<QAction*>("acRenCategoryMenu")->trigger(); }));
  EXPECT_TRUE(OpensAndCloses<VandrelMessageBox>([&] { c->m_tbDelPage->click(); }));
  EXPECT_TRUE(OpensAndCloses<VandrelMessageBox>([&] { c->acDeleteBasicTask->trigger(); }));
  EXPECT_EQ(c->TemplateCount(), 1);

  // The task pane's links, clicked as the list clicks them.
  Select(c->m_pCompListView, FindRow(c->m_pCompListView, "Accounting PC", kRttiClient));
  ASSERT_NE(FindLink(c->m_pRichTextList, "EditTask?"), nullptr);
  EXPECT_TRUE(OpensAndCloses<CEditTaskDlg>([&] { FindLink(c->m_pRichTextList, "EditTask?")->OnMousePress(); }));
  ASSERT_NE(FindLink(c->m_pRichTextList, "TaskSchedule?"), nullptr);
  EXPECT_TRUE(OpensAndCloses<CChangeSchedulingDlg>(
      [&] { FindLink(c->m_pRichTextList, "TaskSchedule?")->OnMousePress(); }));
  CRTIHyperLink* viewLog = FindLink(c->m_pRichTextList, "ViewLog?");
  ASSERT_NE(viewLog, nullptr) << "no run link";
  EXPECT_NE(viewLog->HRef().indexOf("LogPathTail=pc1/run"), -1) << viewLog->HRef().toStdString();
  // The run's log opens in the library's log viewer, its session listed.
  QString shownLog;
  QString summary;
  OnNextModal<CViewLogsDlg>([&](CViewLogsDlg* d) {
    shownLog = d->m_pLogView->GetLogFileName();
    auto* sessions = d->m_pLogView->findChild<QTreeWidget*>("m_lpSessionList");
    summary = sessions ? QString::number(sessions->topLevelItemCount()) : QStringLiteral("no list");
    d->m_pbCancel->click();
  });
  FindLink(c->m_pRichTextList, "ViewLog?")->OnMousePress();
  RunUntil([&] { return !shownLog.isEmpty() && !QApplication::activeModalWidget(); }, 5000);
  EXPECT_TRUE(shownLog.startsWith(rig.store + QDir::separator() + "pc1")) << shownLog.toStdString();
  EXPECT_EQ(summary, "1");
  EXPECT_TRUE(OpensAndCloses<VandrelMessageBox>([&] { FindLink(c->m_pRichTextList, "DeleteTask?")->OnMousePress(); }));
  EXPECT_EQ(c->TaskItems().List().size(), 1);

  // The tasks page: properties from the menu, and the delete question.
  c->acShowTasks->trigger();
  Select(c->m_pTaskListView, FindRow(c->m_pTaskListView, "Scan"));
  EXPECT_TRUE(OpensAndCloses<CEditTaskDlg>([&] { c->acChangeTask->trigger(); }));
  EXPECT_TRUE(OpensAndCloses<VandrelMessageBox>([&] { c->acDeleteTask->trigger(); }));
  c->acShowClients->trigger();
  Select(c->m_pCompListView, FindRow(c->m_pCompListView, "Accounting PC", kRttiClient));
  EXPECT_TRUE(OpensAndCloses<VandrelMessageBox>([&] { c->acDeleteAllTasks->trigger(); }));
  EXPECT_NE(ReadIni(rig.store + "/pc1/task.ini").find("Name=Scan"), std::string::npos);

  // A new category with the template ticked, then renamed: the template's
  // Path follows, and so do the tabs.
  OnNextModal<CNewCategoryDlg>([](CNewCategoryDlg* d) {
    d->m_leName->setText("Disks");
    EXPECT_FALSE(d->m_pbOk->isEnabled());
    for (QTreeWidgetItemIterator it(d->m_ctlCheckList); *it; ++it)
      if ((*it)->text(0) == "Wipe") (*it)->setCheckState(0, Qt::Checked);
    EXPECT_TRUE(d->m_pbOk->isEnabled());
    d->m_pbOk->click();
  });
  c->m_tbAddPage->click();
  EXPECT_NE(ReadIni(rig.store + "/kadrem.ini").find("Path=Disks"), std::string::npos);
  ASSERT_EQ(c->m_HTabBar->count(), 2);  // "Tools" had only this template
  EXPECT_EQ(c->m_HTabBar->tab(c->m_HTabBar->currentTab())->label, "Disks");
  OnNextModal<CRenameCategoryDlg>([](CRenameCategoryDlg* d) {
    EXPECT_EQ(d->m_leName->text(), "Disks");
    d->m_leName->setText("Media");
    d->m_pbOk->click();
  });
  c->findChild<QAction*>("acRenCategoryMenu")->trigger();
  EXPECT_NE(ReadIni(rig.store + "/kadrem.ini").find("Path=Media"), std::string::npos);
  EXPECT_EQ(c->m_HTabBar->tabAt(1)->label, "Media");
}

TEST(CorvaneTaskItems, SharedRunsMergeByScheduledTimeAndMarkMissedRuns) {
  holvanetest::App();
  OSTREL_TASK_INFO task;
  task.guid.Data1 = 7;
  task.clients = QStringList{"pc1", "pc2"};
  const QString guid = GuidText(task.guid);
  ClientTaskRuns a, b, other;
  a.client.folder = "pc1";
  a.client.displayName = "One";
  a.client.description = "first";
  b.client.folder = "pc2";
  b.client.displayName = "Two";
  other.client.folder = "pc3";
  OSTREL_RUN_INFO ok;
  ok.log = "r.log";
  TaskRuns ra;
  ra.guidText = guid;
  ra.runs.insert("k1", ok);
  a.tasks.insert(guid, ra);
  b.tasks.insert(guid, TaskRuns{guid, {}});
  CTaskItem::MergeSharedRuns(&task, {&a, &b, &other});
  ASSERT_EQ(task.runs.size(), 1);
  EXPECT_EQ(task.runCount, 1u);
  const OSTREL_RUN_INFO& merged = task.runs[0];
  ASSERT_EQ(merged.rows.size(), 2);  // pc3 holds no copy: no row
  EXPECT_EQ(merged.rows[0].firstCell, "One (first)");
  EXPECT_EQ(merged.rows[0].logPathTail, QString("pc1") + QDir::separator() + "r.log");
  EXPECT_EQ(merged.rows[1].firstCell, "Two");
  EXPECT_EQ(std::uint32_t(merged.rows[1].storeStatus), OSTREL_E_RUN_MISSED);
  EXPECT_TRUE(merged.failed);

  // In a group's list (no client list) a member holding the task that did
  // not run it missed it too: not every client succeeded.
  OSTREL_TASK_INFO group;
  group.guid = task.guid;
  CTaskItem::MergeSharedRuns(&group, {&a, &b, &other});
  ASSERT_EQ(group.runs.size(), 1);
  ASSERT_EQ(group.runs[0].rows.size(), 2);
  EXPECT_TRUE(group.runs[0].failed);
  // Every client ran it, one whose script failed: not all succeeded; all
  // with success: they did.
  OSTREL_RUN_INFO failedScript = ok;
  failedScript.scriptStatus = 5;
  TaskRuns rb{guid, {}};
  rb.runs.insert("k1", failedScript);
  b.tasks.insert(guid, rb);
  OSTREL_TASK_INFO both;
  both.guid = task.guid;
  CTaskItem::MergeSharedRuns(&both, {&a, &b});
  ASSERT_EQ(both.runs.size(), 1);
  EXPECT_TRUE(both.runs[0].failed);
  rb.runs["k1"] = ok;
  b.tasks.insert(guid, rb);
  OSTREL_TASK_INFO good;
  good.guid = task.guid;
  CTaskItem::MergeSharedRuns(&good, {&a, &b});
  ASSERT_EQ(good.runs.size(), 1);
  EXPECT_FALSE(good.runs[0].failed);

  // Entries sort by status, highest first, then by name, highest first.
  CTaskItemCollection items;
  OSTREL_TASK_INFO r;
  for (auto [status, name] : {std::pair{2u, "b"}, std::pair{8u, "a"}, std::pair{2u, "c"}}) {
    r.status = status;
    r.name = name;
    r.guid.Data1++;
    items.Add(new CTaskItem(nullptr, nullptr, nullptr, r));
  }
  items.Sort();
  ASSERT_EQ(items.List().size(), 3);
  EXPECT_EQ(items.List()[0]->GetName(), "a");
  EXPECT_EQ(items.List()[1]->GetName(), "c");
  EXPECT_EQ(items.List()[2]->GetName(), "b");
}

TEST(CorvaneConsole, ExpandStateOfATaskSurvivesARestart) {
  ConsoleRig rig;
  ASSERT_EQ(RunAgent({"client", rig.store.toStdString(), "pc1", "Accounting PC"}), 0);
  rig.Start(true);
  HKADREMCLIENT client = nullptr;
  ASSERT_EQ(rig.console->Layer()->FindFirstClient(&client, nullptr), 0u);
  OSTREL_TASK_INFO task;
  task.name = "Scan";
  task.script = rig.store + "/s.qtv";
  task.status = KADREM_STATUS_ASSIGNED;
  HKADREMTASK handle = nullptr;
  ASSERT_EQ(rig.console->Layer()->AddTask(client, task, &handle), 0u);
  rig.console->On_Refresh_m();
  QTreeWidgetItem* pc1 = FindRow(rig.console->m_pCompListView, "Accounting PC", kRttiClient);
  ASSERT_NE(pc1, nullptr);
  Select(rig.console->m_pCompListView, pc1);
  ASSERT_EQ(rig.console->m_pRichTextList->Roots().size(), 1);
  auto* area = rig.console->m_pRichTextList->Roots()[0]->findChild<CRTIExpandArea*>("MainExpandArea");
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(area->IsExpanded());  // never shown before: expanded
  area->SetExpanded(false);
  delete rig.console;
  rig.console = nullptr;
  const std::string settings = ReadText(rig.settings);
  EXPECT_NE(settings.find("<CL_pc1"), std::string::npos) << settings;
  EXPECT_NE(settings.find("Expanded=\"false\""), std::string::npos) << settings;

  rig.Start(false);
  pc1 = FindRow(rig.console->m_pCompListView, "Accounting PC", kRttiClient);
  ASSERT_NE(pc1, nullptr);
  Select(rig.console->m_pCompListView, pc1);
  ASSERT_EQ(rig.console->m_pRichTextList->Roots().size(), 1);
  area = rig.console->m_pRichTextList->Roots()[0]->findChild<CRTIExpandArea*>("MainExpandArea");
  ASSERT_NE(area, nullptr);
  EXPECT_FALSE(area->IsExpanded());
}
