// The console's main window: construction, settings, start-up and
// shutdown, the saved expand states of its trees and its window-level
// commands. The views and panes have files of their own.
#include "ostrel/Corvane/Console.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QListWidget>
#include <QSplashScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolButton>
#include <QTreeWidget>

#include "ostrel/Corvane/Dialogs.h"
#include "ostrel/Corvane/ImageCollection.h"
#include "qt_ui/lib/holvane/ConsoleHelpers.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/TabBar.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"

namespace {

}  // namespace

CXMLSettingsBlock ConsoleSettings() {
  CVandrelApp* app = qobject_cast<CVandrelApp*>(QCoreApplication::instance());
  return app ? app->GetAppSettings() : CXMLSettingsBlock();
}

void SaveWindowState(const QString& path, const QByteArray& state) {
  CXMLSettingsBlock block = ConsoleSettings().GetFirstBlockForPath(path);
  block.PutCData(QStringLiteral("."), QString::fromLatin1(state.toBase64()));
}

QByteArray LoadWindowState(const QString& path) {
  const CXMLSettingsBlock block = ConsoleSettings().GetFirstChildBlock(path);
  if (!block.IsValid()) return QByteArray();
  return QByteArray::fromBase64(block.GetCData(QString()).toLatin1());
}

// ---- construction, settings, start and shutdown ----

COSTRELConsole::COSTRELConsole(QWidget* parent) : ConsoleForm(parent) {
  m_pApp = SafeCast<CVandrelApp>(QCoreApplication::instance());
  if (!m_pApp) qWarning("The application object is not a CVandrelApp");
  m_pKadrem = new CKadremLayer;
  m_pKadrem->SetAfterBusy([this] { PostPendingRefresh(); });
  m_pNotifier = new CChangeNotifier;
  m_pNotifyThread = new CNotifyThread(this, m_pNotifier);
  m_pSplash = new QSplashScreen(corvaneimages::Pixmap("remote_backup3.png"));
  m_pSplash->show();
  connect(m_pTaskListView->header(), &QHeaderView::sectionClicked, this, &COSTRELConsole::TaskHeaderClicked);
  connect(m_pCompListView->header(), &QHeaderView::sectionClicked, this, &COSTRELConsole::ClientHeaderClicked);
  m_pTaskListView->header()->setSortIndicatorShown(true);
  m_pCompListView->header()->setSortIndicatorShown(true);
  m_pTaskListView->setSortingEnabled(true);
  m_pCompListView->setSortingEnabled(true);
  m_pTaskListView->sortByColumn(0, Qt::AscendingOrder);
  m_pCompListView->sortByColumn(0, Qt::AscendingOrder);
  for (QWidget* w : {static_cast<QWidget*>(m_pCompListView), static_cast<QWidget*>(m_HTabBar),
                     static_cast<QWidget*>(m_pTemplatesListBox)}) {
    w->setAcceptDrops(true);
    w->installEventFilter(this);
  }
  m_pCompListView->viewport()->setAcceptDrops(true);
  m_pCompListView->viewport()->installEventFilter(this);
  m_pTemplatesListBox->viewport()->setAcceptDrops(true);
  m_pTemplatesListBox->viewport()->installEventFilter(this);
  m_HTabBar->setShape(CTabBarEx::Fine);
  m_HTabBar->setSide(CTabBarEx::Below);
  m_HTabBar->SetActiveColor(m_pTemplatesListBox->palette().color(QPalette::Base));
  m_HTabBar->removeAllTabs();
  // Until the settings say otherwise: the views get most of the height.
  splitter2->setSizes({280, 520});
  splitter3->setSizes({520, 130});
  m_acDelCategory = new QAction(tr("Delete Category..."), this);
  m_acDelCategory->setObjectName(QStringLiteral("acDelCategoryMenu"));
  m_acDelCategory->setIcon(GetActionIconSet(QStringLiteral("acDelCategory")));
  connect(m_acDelCategory, &QAction::triggered, this, &COSTRELConsole::On_tbDelPage);
  m_acRenCategory = new QAction(tr("Rename Category..."), this);
  m_acRenCategory->setObjectName(QStringLiteral("acRenCategoryMenu"));
  m_acRenCategory->setIcon(GetActionIconSet(QStringLiteral("acRenCategory")));
  connect(m_acRenCategory, &QAction::triggered, this, &COSTRELConsole::On_tbRenPage);
}

COSTRELConsole::~COSTRELConsole() {
  m_pNotifier->Stop();
  m_pNotifyThread->wait();
  delete m_pNotifyThread;
  m_pNotifier->Close();
  delete m_pNotifier;
  if (m_pKadrem->Store()) m_pKadrem->Close(true);
  m_pKadrem->Done();
  SaveSettings();
  delete m_pKadrem;
  m_TaskItems.Clear();
  m_pCompListView->clear();
  m_pTaskListView->clear();
  m_pTemplatesListBox->clear();
  delete m_pSplash;
}

// The library's icon sets (normal, "_hot", "_disabled") find the console's
// pictures first.
QIcon COSTRELConsole::GetActionIconSet(const QString& name) { return LoadIconSet(name); }

void COSTRELConsole::SetActionIcons() {
  for (QAction* a : findChildren<QAction*>()) {
    const QIcon icon = GetActionIconSet(a->objectName());
    if (!icon.isNull()) a->setIcon(icon);
  }
  m_tbDelPage->setIcon(GetActionIconSet(QStringLiteral("acDelCategory")));
}

void COSTRELConsole::LoadSettings() {
  if (m_pApp && !m_pApp->GetRootSettings().IsValid()) m_pApp->LoadSettings(QString(), true);
  const CXMLSettingsBlock settings = ConsoleSettings();
  QString path = QDir::toNativeSeparators(
      settings.GetText(QStringLiteral("SharedDirectory"), QStringLiteral("C:\\OSTRELStorage")));
  if (path.size() > 1 && path.endsWith(QDir::separator())) path.chop(1);
  if (CurrentStoragePath().isEmpty()) CurrentStoragePath() = path;
  if (m_pApp) m_pApp->ReadWidgetSizePos(this, QStringLiteral("ConsoleWindow"), 800, 600);
  const CXMLSettingsBlock states = settings.GetFirstChildBlock(QStringLiteral("AppActionsStates"));
  const bool templates = states.GetBool(QStringLiteral("acViewTaskTemplates"), true);
  acViewTaskTemplates->setChecked(templates);
  fmTaskTemplatesFrame->setVisible(templates);
  acShowStatusBar->setChecked(states.GetBool(QStringLiteral("acShowStatusBar"), true));
  statusBar()->setVisible(acShowStatusBar->isChecked());
  if (states.GetBool(QStringLiteral("acShowTasks"), true)) {
    wsSelectorView->setCurrentIndex(1);
    acShowTasks->setChecked(true);
    m_bClientsView = false;
  }
  if (states.GetBool(QStringLiteral("acShowClients"), true)) {
    wsSelectorView->setCurrentIndex(0);
    acShowClients->setChecked(true);
    m_bClientsView = true;
  }
  const QByteArray v = LoadWindowState(QStringLiteral("Splitters/SplitterV"));
  if (!v.isEmpty()) splitter2->restoreState(v);
  if (templates) {
    const QByteArray h = LoadWindowState(QStringLiteral("Splitters/SplitterH"));
    if (!h.isEmpty()) splitter3->restoreState(h);
  }
  const QByteArray toolbars = LoadWindowState(QStringLiteral("Toolbars"));
  if (!toolbars.isEmpty()) restoreState(toolbars);
}

void COSTRELConsole::SaveSettings() {
  CXMLSettingsBlock settings = ConsoleSettings();
  if (!settings.IsValid()) return;
  settings.PutText(QStringLiteral("SharedDirectory"),
                   PendingStoragePath().isEmpty() ? CurrentStoragePath() : PendingStoragePath());
  if (m_pKadrem->Store()) {
    SaveExpandStates(QStringLiteral("ClientExpandState"), true, true);
    SaveExpandStates(QStringLiteral("TasksExpandState"), false, true);
  }
  CXMLSettingsBlock states = settings.GetFirstBlockForPath(QStringLiteral("AppActionsStates"));
  for (QAction* a : {acShowClients, acShowTasks, acShowStatusBar, acViewTaskTemplates})
    states.PutText(a->objectName(), a->isChecked());
  SaveWindowState(QStringLiteral("Splitters/SplitterV"), splitter2->saveState());
  if (acViewTaskTemplates->isChecked()) SaveWindowState(QStringLiteral("Splitters/SplitterH"), splitter3->saveState());
  SaveWindowState(QStringLiteral("Toolbars"), saveState());
  if (m_pApp) {
    m_pApp->WriteWidgetSizePos(this, QStringLiteral("ConsoleWindow"));
    m_pApp->GetSettingsDocument().SaveDocument(true);
  }
}

bool COSTRELConsole::event(QEvent* e) {
  if (e->type() == QEvent::Type(kStartEvent)) {
    const bool r = StartUp();
    if (m_pSplash) {
      m_pSplash->close();
      delete m_pSplash;
      m_pSplash = nullptr;
    }
    return r;
  }
  if (e->type() == QEvent::Type(kStorageChangedEvent)) {
    const unsigned mask = m_pendingMask;
    m_pendingMask = 0;
    m_bRefreshPending = false;
    On_Refresh(mask);
    return true;
  }
  return ConsoleForm::event(e);
}

bool COSTRELConsole::StartUp() {
  for (QAction* a : {acChangeClient, acExploreClient, acNewTask, acNewGroup, acNewBasicTask, acDeleteAllTasks,
                     acInheritTask, acEditGroup, acDeleteGroup, acChangeBasicTask, acDeleteBasicTask})
    a->setEnabled(false);
  m_lblNewGroup->setEnabled(false);
  textLabel1->setPixmap(corvaneimages::Pixmap("acNewGroup_disabled.png"));
  OnClientSelectionChanged();
  const QString path = CurrentStoragePath();
  std::uint32_t result = m_pKadrem->Open(path, false);
  if (result == 87 || result == OSTREL_E_NO_MORE_ITEMS) {
    const QString shown = GetDottedString(path, font(), 250, 1);
    const int answer = VandrelMsgBox(
        this, tr("Create a Ostrel Storage?"),
        tr("<nobr><b>%1</b></nobr> does not seem to be a valid Ostrel Storage. Would you like to create it now?")
            .arg(shown),
        QString(), QString(), kIconWarning, kBtnYes, kBtnNo | kMsgBtnDefault | kMsgBtnEscape, 0, QString(), nullptr);
    if (answer != int(kBtnYes)) return false;
    result = m_pKadrem->Open(path, true);
    if (result != 0) {
      IssueConsoleError(this, result);
      return false;
    }
  }
  if (result != 0) {
    IssueConsoleError(this, result);
    return false;
  }
  if (m_pNotifier->Start(path) == 0) m_pNotifyThread->start(QThread::IdlePriority);
  FillClients();
  AddGroups();
  RebuildCategoryTabs();
  UpdateClientActions();
  RestoreExpandStates(QStringLiteral("ClientExpandState"), true, true);
  OnClientSelectionChanged();
  m_bTasksDirty = true;
  RebuildTaskTree();
  RestoreExpandStates(QStringLiteral("TasksExpandState"), false, true);
  OnTaskSelectionChanged();
  return false;
}

void COSTRELConsole::SaveExpandStates(const QString& key, bool clients, bool withView) {
  CXMLSettingsBlock block = ConsoleSettings().GetFirstBlockForPath(key);
  QTreeWidget* view = clients ? m_pCompListView : m_pTaskListView;
  for (int i = 0; i < view->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = view->topLevelItem(i);
    if (auto* t = dynamic_cast<CTreeItem*>(item)) t->SaveExpandState(block, withView);
    if (auto* r = dynamic_cast<CTaskListItem*>(item)) r->SaveExpandState(block, withView);
  }
}

void COSTRELConsole::RestoreExpandStates(const QString& key, bool clients, bool withView) {
  const CXMLSettingsBlock block = ConsoleSettings().GetFirstChildBlock(key);
  QTreeWidget* view = clients ? m_pCompListView : m_pTaskListView;
  for (int i = 0; i < view->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = view->topLevelItem(i);
    if (auto* t = dynamic_cast<CTreeItem*>(item)) t->RestoreExpandState(block, view, withView);
    if (auto* r = dynamic_cast<CTaskListItem*>(item)) r->RestoreExpandState(block, view, withView);
  }
}

// ---- window-level slots ----

void COSTRELConsole::OnSwitchView(bool tasks) {
  wsSelectorView->setCurrentIndex(tasks ? 1 : 0);
  m_bClientsView = !tasks;
  acExpandAll->setEnabled(false);
  acCollapseAll->setEnabled(false);
}

void COSTRELConsole::OnViewClients() {
  OnSwitchView(false);
  OnClientSelectionChanged();
}

void COSTRELConsole::OnViewTasks() {
  RebuildTaskTree();
  OnSwitchView(true);
  OnTaskSelectionChanged();
}

void COSTRELConsole::OnShowStatusBar(bool on) { statusBar()->setVisible(on); }

void COSTRELConsole::On_Settings_activated() {
  COptionsDlg dialog(this);
  dialog.exec();
}

void COSTRELConsole::helpAbout() {
  CAboutDialog dialog(this);
  dialog.exec();
}

void COSTRELConsole::helpContents() {
  const QString path = GetAppSubDirectory(6) + QStringLiteral("help.html");
  if (!QFileInfo::exists(path)) {
    IssueErrorMessage(this, tr("Help file not found. Please reinstall the application."));
    return;
  }
  QString error;
  if (!ShellExecuteFile(path, QString(), QString(), &error)) IssueErrorMessage(this, error);
}
