// The console's main window.
#include "ostrel/Corvane/Console.h"

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QHeaderView>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QSplashScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextStream>
#include <QTreeWidget>

#include "ostrel/Corvane/Dialogs.h"
#include "ostrel/Corvane/ImageCollection.h"
#include "ostrel/Corvane/ScriptFiles.h"
#include "platform/win32/Notify.h"
#include "qt_ui/lib/holvane/ConsoleHelpers.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/RichText.h"
#include "qt_ui/lib/holvane/commctls/TabBar.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"

namespace {

const QString kNotCategorized = QStringLiteral("Not Categorized");
constexpr unsigned kBtnYes = 3, kBtnNo = 4;

CXMLSettingsBlock Settings() {
  CVandrelApp* app = qobject_cast<CVandrelApp*>(QCoreApplication::instance());
  return app ? app->GetAppSettings() : CXMLSettingsBlock();
}

QString HandleKey(const void* handle) { return QStringLiteral("%1").arg(quintptr(handle), 8, 16, QLatin1Char('0')); }

QString CurrentKey(QTreeWidgetItem* item) {
  auto* tree = dynamic_cast<CTreeItem*>(item);
  if (!tree) return QString();
  const void* handle = item->type() == kRttiClient
                           ? (item->parent() ? dynamic_cast<CItem*>(item->parent())->GetHandle() : nullptr)
                           : tree->GetHandle();
  return HandleKey(handle) + QLatin1Char('+') + tree->GetFolderName();
}

// Window-state texts: a splitter or a main window's layout kept as text.
void SaveState(const QString& path, const QByteArray& state) {
  CXMLSettingsBlock block = Settings().GetFirstBlockForPath(path);
  block.PutCData(QStringLiteral("."), QString::fromLatin1(state.toBase64()));
}

QByteArray LoadState(const QString& path) {
  const CXMLSettingsBlock block = Settings().GetFirstChildBlock(path);
  if (!block.IsValid()) return QByteArray();
  return QByteArray::fromBase64(block.GetCData(QString()).toLatin1());
}

}  // namespace

// ---- watcher ----

std::uint32_t CChangeNotifier::Start(const QString& folder) {
  m_stop.store(false);
  m_change = FindFirstChangeNotificationA(QFile::encodeName(folder).constData(), TRUE,
                                          FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                              FILE_NOTIFY_CHANGE_LAST_WRITE);
  if (m_change == INVALID_HANDLE_VALUE || !m_change) {
    m_change = nullptr;
    return GetLastError() ? GetLastError() : 2;
  }
  m_started = true;
  return 0;
}

int CChangeNotifier::Wait() {
  if (!m_change) return 0;
  // The stop signal is looked at between short waits on the change.
  for (;;) {
    if (m_stop.load()) return 2;
    const DWORD r = WaitForChangeNotification(m_change, 50);
    if (r == WAIT_TIMEOUT) continue;
    if (r != WAIT_OBJECT_0) return 0;
    break;
  }
  if (!FindNextChangeNotification(m_change)) return 0;
  m_rounds = 0;
  while (WaitForChangeNotification(m_change, 1) == WAIT_OBJECT_0) {
    QThread::msleep(500);
    if (!FindNextChangeNotification(m_change)) qWarning("ASSERT: FindNextChangeNotification failed");
    if (++m_rounds >= 10 || m_stop.load()) break;
  }
  return m_stop.load() ? 2 : 1;
}

void CChangeNotifier::Close() {
  if (m_change) FindCloseChangeNotification(m_change);
  m_change = nullptr;
}

void CNotifyThread::run() {
  if (!m_pConsole || !m_pLayer) qWarning("ASSERT: notifyThread has no console or notifier");
  if (!m_pConsole || !m_pLayer) return;
  while (m_pLayer->Wait() == 1) QCoreApplication::postEvent(m_pConsole, new QEvent(QEvent::Type(kStorageChangedEvent)));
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
  const CXMLSettingsBlock settings = Settings();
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
  const QByteArray v = LoadState(QStringLiteral("Splitters/SplitterV"));
  if (!v.isEmpty()) splitter2->restoreState(v);
  if (templates) {
    const QByteArray h = LoadState(QStringLiteral("Splitters/SplitterH"));
    if (!h.isEmpty()) splitter3->restoreState(h);
  }
  const QByteArray toolbars = LoadState(QStringLiteral("Toolbars"));
  if (!toolbars.isEmpty()) restoreState(toolbars);
}

void COSTRELConsole::SaveSettings() {
  CXMLSettingsBlock settings = Settings();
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
  SaveState(QStringLiteral("Splitters/SplitterV"), splitter2->saveState());
  if (acViewTaskTemplates->isChecked()) SaveState(QStringLiteral("Splitters/SplitterH"), splitter3->saveState());
  SaveState(QStringLiteral("Toolbars"), saveState());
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
  CXMLSettingsBlock block = Settings().GetFirstBlockForPath(key);
  QTreeWidget* view = clients ? m_pCompListView : m_pTaskListView;
  for (int i = 0; i < view->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = view->topLevelItem(i);
    if (auto* t = dynamic_cast<CTreeItem*>(item)) t->SaveExpandState(block, withView);
    if (auto* r = dynamic_cast<CTaskListItem*>(item)) r->SaveExpandState(block, withView);
  }
}

void COSTRELConsole::RestoreExpandStates(const QString& key, bool clients, bool withView) {
  const CXMLSettingsBlock block = Settings().GetFirstChildBlock(key);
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

// ---- refresh ----

void COSTRELConsole::PostPendingRefresh() {
  if (!m_bRefreshPending || m_bInRefresh || m_pKadrem->Busy()) return;
  m_bRefreshPending = false;
  QCoreApplication::postEvent(this, new QEvent(QEvent::Type(kStorageChangedEvent)));
}

void COSTRELConsole::On_Refresh(unsigned int mask) {
  if (m_bInRefresh || m_pKadrem->Busy()) {
    m_bRefreshPending = true;
    m_pendingMask |= mask;
    return;
  }
  struct InRefresh {
    COSTRELConsole* c;
    explicit InRefresh(COSTRELConsole* console) : c(console) { c->m_bInRefresh = true; }
    ~InRefresh() {
      c->m_bInRefresh = false;
      c->PostPendingRefresh();
    }
  } inRefresh(this);
  CWaitCursor wait{QCursor(Qt::WaitCursor)};
  ++m_refreshes;
  unsigned changes = 0;
  const std::uint32_t error = m_pKadrem->Refresh(&changes);
  mask |= changes;
  if (error != 0) {
    IssueConsoleError(this, error);
    return;
  }
  if (mask & 3) {
    SaveClientTreeState();
    SaveExpandStates(QStringLiteral("ClientExpandState"), true, false);
    if (mask & 2) {
      m_pCompListView->clear();
      FillClients();
      AddGroups();
    } else {
      FillClients();
    }
    m_bRefreshing = true;
    RestoreClientTreeState(m_bClientSortAscending);
    RestoreExpandStates(QStringLiteral("ClientExpandState"), true, false);
    m_bRefreshing = false;
    acNewGroup->setEnabled(m_nClients > 0);
    m_lblNewGroup->setEnabled(m_nClients > 0);
    textLabel1->setPixmap(corvaneimages::Pixmap(m_nClients >= 1 ? "acNewGroup.png" : "acNewGroup_disabled.png"));
    acNewTask->setEnabled(m_nClients > 0);
    acInheritTask->setEnabled(m_nTemplates > 0 && m_nClients > 0);
    acRefresh->setEnabled(m_nTemplates > 0 || m_nClients > 0);
  }
  if (mask & 12) SaveExpandStates(QStringLiteral("TasksExpandState"), false, false);
  if (mask & 4) {
    m_bTasksDirty = true;
    RebuildTaskTree();
  }
  if (mask & 8) RebuildCategoryTabs();
  if (mask & 12) RestoreExpandStates(QStringLiteral("TasksExpandState"), false, false);
  UpdateClientSelection(mask);
  UpdateTaskSelection(mask);
}

// ---- clients view ----

std::uint32_t COSTRELConsole::FillClients() {
  CAllClientsItem* all = nullptr;
  for (int i = 0; i < m_pCompListView->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = m_pCompListView->topLevelItem(i);
    if (item->text(0) == tr("All Clients") && item->type() == kRttiAllClients) all = static_cast<CAllClientsItem*>(item);
  }
  if (all)
    qDeleteAll(all->takeChildren());
  else
    all = new CAllClientsItem(m_pCompListView);
  m_nClients = 0;
  all->setExpanded(true);
  HKADREMCLIENT c = nullptr;
  OSTREL_CLIENT_INFO info;
  std::uint32_t r = m_pKadrem->FindFirstClient(&c, &info);
  for (; r == 0; r = m_pKadrem->FindNextClient(&c, &info)) {
    new CClientItem(all, c, info);
    ++m_nClients;
  }
  m_pCompListView->sortItems(m_pCompListView->sortColumn(), m_pCompListView->header()->sortIndicatorOrder());
  m_pCompListView->resizeColumnToContents(0);
  return r == OSTREL_E_NO_MORE_ITEMS ? 0 : r;
}

std::uint32_t COSTRELConsole::AddGroups() {
  m_nGroups = 0;
  HKADREMGROUP g = nullptr;
  OSTREL_GROUP_INFO info;
  std::uint32_t r = m_pKadrem->FindFirstGroup(&g, &info);
  for (; r == 0; r = m_pKadrem->FindNextGroup(&g, &info)) {
    auto* item = new CGroupItem(m_pCompListView, g, info);
    FillGroupMembers(item);
    ++m_nGroups;
  }
  m_pCompListView->resizeColumnToContents(0);
  return r == OSTREL_E_NO_MORE_ITEMS ? 0 : r;
}

std::uint32_t COSTRELConsole::FillGroupMembers(CGroupItem* item) {
  qDeleteAll(item->takeChildren());
  HKADREMCLIENT c = nullptr;
  OSTREL_CLIENT_INFO info;
  auto* group = static_cast<HKADREMGROUP>(item->GetHandle());
  std::uint32_t r = m_pKadrem->FindFirstGroupClient(group, &c, &info);
  for (; r == 0; r = m_pKadrem->FindNextGroupClient(group, &c, &info)) new CClientItem(item, c, info);
  return r == OSTREL_E_NO_MORE_ITEMS ? 0 : r;
}

CTreeItem* COSTRELConsole::SelectedTreeItem() const {
  const QList<QTreeWidgetItem*> items = m_pCompListView->selectedItems();
  return items.isEmpty() ? nullptr : dynamic_cast<CTreeItem*>(items.first());
}

CTaskListItem* COSTRELConsole::SelectedTaskRow() const {
  const QList<QTreeWidgetItem*> items = m_pTaskListView->selectedItems();
  return items.isEmpty() ? nullptr : dynamic_cast<CTaskListItem*>(items.first());
}

CTemplateItem* COSTRELConsole::SelectedTemplate() const {
  QListWidgetItem* item = m_pTemplatesListBox->currentItem();
  return item && item->isSelected() ? dynamic_cast<CTemplateItem*>(item) : nullptr;
}

bool COSTRELConsole::DirectAssignment() const { return m_bClientsView && SelectedTreeItem(); }

void COSTRELConsole::UpdateClientSelection(unsigned mask) {
  if (mask == 0 || m_bRefreshing || !m_bClientsView) return;
  acChangeTask->setVisible(false);
  acDeleteTask->setVisible(false);
  acNewGroup->setEnabled(m_nClients > 0);
  CTreeItem* item = SelectedTreeItem();
  if (!item) {
    lbNoSelection->setText(tr("There is no client or group selected.<br>Please select client or group on the left to "
                              "view assigned tasks."));
    wsTasksPane->setCurrentIndex(1);
    for (QAction* a : {acChangeClient, acExploreClient, acDeleteAllTasks, acEditGroup, acDeleteGroup, acExpandAll,
                       acCollapseAll})
      a->setEnabled(false);
    return;
  }
  const int type = item->type();
  acChangeClient->setEnabled(type == kRttiClient);
  acExploreClient->setEnabled(type == kRttiClient);
  acEditGroup->setEnabled(type == kRttiGroup);
  acDeleteGroup->setEnabled(type == kRttiGroup);
  acDeleteAllTasks->setEnabled(m_nClients > 0);
  m_TaskItems.Clear();
  item->LoadTasks(m_pKadrem, &m_TaskItems);
  m_TaskItems.Sort();
  FillTaskPane(nullptr);
  SetTasksCaption(item);
  wsTasksPane->setCurrentIndex(0);
}

void COSTRELConsole::UpdateClientActions() {
  const bool selected = SelectedTreeItem() != nullptr;
  acChangeClient->setEnabled(m_nClients > 0 && selected);
  acExploreClient->setEnabled(m_nClients > 0 && selected);
  for (QAction* a : {acNewTask, acNewGroup, acDeleteAllTasks}) a->setEnabled(m_nClients > 0);
  m_lblNewGroup->setEnabled(m_nClients > 0);
  textLabel1->setPixmap(corvaneimages::Pixmap(m_nClients > 0 ? "acNewGroup.png" : "acNewGroup_disabled.png"));
  acInheritTask->setEnabled(m_nClients >= 1 && m_nTemplates >= 1);
  acNewBasicTask->setEnabled(true);
  const bool group = selected && SelectedTreeItem()->type() == kRttiGroup;
  acEditGroup->setEnabled(m_nClients > 0 && m_nGroups > 0 && group);
  acDeleteGroup->setEnabled(m_nClients > 0 && m_nGroups > 0 && group);
  acChangeBasicTask->setEnabled(m_nTemplates > 0 && SelectedTemplate());
  acDeleteBasicTask->setEnabled(m_nTemplates > 0 && SelectedTemplate());
  acRefresh->setEnabled(m_nTemplates > 0 || m_nClients > 0);
  acExpandAll->setEnabled(false);
  acCollapseAll->setEnabled(false);
}

void COSTRELConsole::SetTasksCaption(QTreeWidgetItem* item) {
  cTitleBar1->SetCaptionString(item->text(1).isEmpty() ? tr("Tasks on %1").arg(item->text(0))
                                                      : tr("Tasks on %1 (%2)").arg(item->text(0), item->text(1)));
}

void COSTRELConsole::SaveClientTreeState() {
  m_clientState = TreeState();
  for (int i = 0; i < m_pCompListView->topLevelItemCount(); ++i) {
    auto* item = dynamic_cast<CTreeItem*>(m_pCompListView->topLevelItem(i));
    if (item) m_clientState.open.insert(HandleKey(item->GetHandle()), item->isExpanded());
  }
  if (QTreeWidgetItem* current = m_pCompListView->currentItem()) m_clientState.current = CurrentKey(current);
  m_clientState.column = m_pCompListView->sortColumn();
  m_clientState.ascending = m_pCompListView->header()->sortIndicatorOrder() == Qt::AscendingOrder;
}

void COSTRELConsole::RestoreClientTreeState(bool ascending) {
  bool found = false;
  for (QTreeWidgetItemIterator it(m_pCompListView); *it; ++it) {
    auto* item = dynamic_cast<CTreeItem*>(*it);
    if (!item) continue;
    const QString key = HandleKey(item->GetHandle());
    if (!item->parent() && m_clientState.open.contains(key)) item->setExpanded(m_clientState.open[key]);
    if (!found && !m_clientState.current.isEmpty() && CurrentKey(item) == m_clientState.current) {
      m_pCompListView->setCurrentItem(item);
      item->setSelected(true);
      found = true;
    }
  }
  if (!found && m_pCompListView->topLevelItemCount()) {
    m_pCompListView->setCurrentItem(m_pCompListView->topLevelItem(0));
    m_pCompListView->topLevelItem(0)->setSelected(true);
  }
  m_pCompListView->header()->setSortIndicatorShown(true);
  if (m_clientState.column != 0) m_pCompListView->sortItems(0, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
  m_pCompListView->sortItems(m_clientState.column, m_clientState.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void COSTRELConsole::ClientHeaderClicked(int section) {
  if (section == 0) m_bClientSortAscending = m_pCompListView->header()->sortIndicatorOrder() == Qt::AscendingOrder;
}

void COSTRELConsole::TaskHeaderClicked(int section) {
  if (section == 0) m_bTaskSortAscending = m_pTaskListView->header()->sortIndicatorOrder() == Qt::AscendingOrder;
}

void COSTRELConsole::On_rightButtonPressed(const QPoint& pos) {
  QTreeWidgetItem* item = m_pCompListView->itemAt(pos);
  QMenu menu(this);
  if (!item) {
    menu.addActions({acNewTask, acInheritTask});
    menu.addSeparator();
    menu.addAction(acNewGroup);
  } else if (item->type() == kRttiAllClients) {
    menu.addActions({acNewGroup, acNewTask, acInheritTask});
  } else if (item->type() == kRttiClient) {
    menu.addActions({acNewTask, acInheritTask});
    menu.addSeparator();
    menu.addActions({acChangeClient, acExploreClient});
  } else if (item->type() == kRttiGroup) {
    menu.addActions({acNewTask, acInheritTask});
    menu.addSeparator();
    menu.addActions({acEditGroup, acDeleteGroup});
  } else {
    return;
  }
  if (item && !m_TaskTreeIndex.isEmpty()) {
    menu.addSeparator();
    menu.addAction(acDeleteAllTasks);
  }
  menu.exec(m_pCompListView->viewport()->mapToGlobal(pos));
}

void COSTRELConsole::On_doubleClickedClients(QTreeWidgetItem* item) {
  if (!item) return;
  if (item->type() == kRttiClient) On_ChangeClient();
  if (item->type() == kRttiGroup) On_EditGroup();
}

void COSTRELConsole::On_NewGroup() {
  CCreateGroupDlg dialog(this);
  dialog.Init(m_pKadrem, nullptr);
  if (dialog.exec() != QDialog::Accepted) return;
  auto* item = new CGroupItem(m_pCompListView, dialog.group, OSTREL_GROUP_INFO{dialog.name, dialog.description});
  FillGroupMembers(item);
  m_pCompListView->setCurrentItem(item);
  item->setSelected(true);
  ++m_nGroups;
}

void COSTRELConsole::On_EditGroup() {
  CTreeItem* selected = SelectedTreeItem();
  if (!selected || selected->type() != kRttiGroup) return;
  auto* item = static_cast<CGroupItem*>(selected);
  CCreateGroupDlg dialog(this);
  dialog.Init(m_pKadrem, item);
  if (dialog.exec() != QDialog::Accepted) return;
  item->SetInfo(dialog.name, dialog.description);
  const std::uint32_t r = item->Save(m_pKadrem);
  if (r != 0) {
    IssueConsoleError(this, r);
    return;
  }
  if (dialog.membersChanged) FillGroupMembers(item);
  SetTasksCaption(item);
  m_bTasksDirty = true;
  RebuildTaskTree();
}

void COSTRELConsole::On_DeleteGroup() {
  CTreeItem* selected = SelectedTreeItem();
  if (!selected || selected->type() != kRttiGroup) return;
  if (AskDelete(this, tr("Do you want to delete group \"%1\" ?").arg(selected->GetName()),
                tr("The group of clients is about to be deleted. All group tasks assigned to the group members will "
                   "be removed.")) &&
      selected->Remove(m_pKadrem) == 0) {
    delete selected;
    --m_nGroups;
  }
  QTreeWidgetItem* firstGroup = nullptr;
  for (int i = 0; i < m_pCompListView->topLevelItemCount() && !firstGroup; ++i)
    if (m_pCompListView->topLevelItem(i)->type() == kRttiGroup) firstGroup = m_pCompListView->topLevelItem(i);
  if (firstGroup) {
    m_pCompListView->setCurrentItem(firstGroup);
    firstGroup->setSelected(true);
  }
  acEditGroup->setEnabled(firstGroup != nullptr);
  acDeleteGroup->setEnabled(firstGroup != nullptr);
}

void COSTRELConsole::On_ChangeClient() {
  CTreeItem* selected = SelectedTreeItem();
  if (!selected || selected->type() != kRttiClient) return;
  auto* item = static_cast<CClientItem*>(selected);
  CChangeClientDlg dialog(this);
  dialog.changed = false;
  dialog.Init(item);
  if (dialog.exec() != QDialog::Accepted) return;
  item->Info() = dialog.client;
  if (!dialog.changed) return;
  const std::uint32_t r = item->Save(m_pKadrem);
  if (r != 0) {
    // The other commands report a failed write; so does this one.
    IssueConsoleError(this, r);
    return;
  }
  SaveClientTreeState();
  m_pCompListView->clear();
  FillClients();
  AddGroups();
  m_bRefreshing = true;
  RestoreClientTreeState(m_bClientSortAscending);
  m_bRefreshing = false;
  UpdateClientSelection(1);
  m_bTasksDirty = true;
  RebuildTaskTree();
}

void COSTRELConsole::On_ExploreClient() {
  CTreeItem* selected = SelectedTreeItem();
  if (!selected || selected->type() != kRttiClient) return;
  QString error;
  const QString path = CurrentStoragePath() + QDir::separator() + selected->GetFolderName();
  if (!ShellExecuteFile(QStringLiteral("explorer.exe"), path, QString(), &error)) IssueErrorMessage(this, error);
}

void COSTRELConsole::On_DeleteAllTasks() {
  if (CTreeItem* item = SelectedTreeItem()) {
    const int r = item->DeleteAllTasks(m_pKadrem, this);
    if (r != 0) IssueConsoleError(this, std::uint32_t(r));
  }
  m_bTasksDirty = true;
  RebuildTaskTree();
  OnClientSelectionChanged();
}

// ---- tasks view ----

void COSTRELConsole::RebuildTaskTree() {
  if (!m_bTasksDirty) return;
  m_TaskTreeIndex.clear();
  QMap<QString, bool> open;
  QString current;
  for (int i = 0; i < m_pTaskListView->topLevelItemCount(); ++i) {
    auto* row = static_cast<CTaskListItem*>(m_pTaskListView->topLevelItem(i));
    open.insert(row->Task()->GuidText(), row->isExpanded());
  }
  if (auto* row = dynamic_cast<CTaskListItem*>(m_pTaskListView->currentItem())) current = row->Task()->GuidText();
  const int column = m_pTaskListView->sortColumn();
  const bool ascending = m_pTaskListView->header()->sortIndicatorOrder() == Qt::AscendingOrder;
  m_pTaskListView->setSortingEnabled(false);
  m_pTaskListView->clear();

  OSTREL_TASK_INFO pinnedRecord;
  pinnedRecord.name = tr("Not Categorized");
  auto* notCategorized = new CTaskListItem(m_pTaskListView, nullptr, new CTaskItem(nullptr, nullptr, nullptr, pinnedRecord),
                                           kRowPinned);
  notCategorized->setExpanded(true);
  QMap<QString, OSTREL_TASK_INFO> templates;
  HKADREMTASK t = nullptr;
  OSTREL_TASK_INFO record;
  for (std::uint32_t r = m_pKadrem->FindFirstTask(m_pKadrem->Store(), true, &t, &record); r == 0;
       r = m_pKadrem->FindNextTask(&t, &record))
    templates.insert(GuidText(record.guid), record);
  QMap<QString, CTaskListItem*> templateRows;
  QTreeWidgetItem* lastTemplateRow = notCategorized;
  QList<ClientTaskRuns*> clients;
  HKADREMCLIENT c = nullptr;
  OSTREL_CLIENT_INFO info;
  for (std::uint32_t r = m_pKadrem->FindFirstClient(&c, &info); r == 0; r = m_pKadrem->FindNextClient(&c, &info)) {
    auto* entry = new ClientTaskRuns;
    entry->client = info;
    clients.append(entry);
    for (std::uint32_t q = m_pKadrem->FindFirstTask(c, false, &t, &record); q == 0;
         q = m_pKadrem->FindNextTask(&t, &record)) {
      const QString guid = GuidText(record.guid);
      record.clientText = CKadremLayer::GetStatusText(record.status);
      TaskRuns runs;
      runs.guidText = guid;
      for (const OSTREL_RUN_INFO& run : record.runs) runs.runs.insert(run.schedTime.GetDateTimeText(), run);
      entry->tasks.insert(guid, runs);
      if (CTaskListItem* row = m_TaskTreeIndex.value(guid)) {
        OSTREL_TASK_INFO& shared = row->Task()->Record();
        shared.clients << info.folder;
        shared.status |= record.status;
        shared.clientText = CKadremLayer::GetStatusText(shared.status);
        row->setText(1, shared.clientText);
        continue;
      }
      QTreeWidgetItem* parent = notCategorized;
      const QString base = GuidText(record.baseGuid);
      if (!GuidIsNull(record.baseGuid) && templates.contains(base)) {
        CTaskListItem* templateRow = templateRows.value(base);
        if (!templateRow) {
          templateRow = new CTaskListItem(m_pTaskListView, lastTemplateRow,
                                          new CTaskItem(nullptr, nullptr, nullptr, templates[base]), kRowTemplate);
          templateRow->setText(1, QString());
          templateRows.insert(base, templateRow);
          lastTemplateRow = templateRow;
        }
        parent = templateRow;
      }
      OSTREL_TASK_INFO copy = record;
      copy.clients = QStringList{info.folder};
      auto* row = new CTaskListItem(parent, parent->child(parent->childCount() - 1),
                                    new CTaskItem(c, nullptr, nullptr, copy), kRttiTaskRow);
      m_TaskTreeIndex.insert(guid, row);
    }
  }
  for (CTaskListItem* row : m_TaskTreeIndex) {
    OSTREL_TASK_INFO& shared = row->Task()->Record();
    shared.runs.clear();
    shared.runCount = 0;
    CTaskItem::MergeSharedRuns(&shared, clients);
  }
  qDeleteAll(clients);
  m_bTasksDirty = false;
  m_pTaskListView->setSortingEnabled(true);
  m_pTaskListView->resizeColumnToContents(0);
  bool found = false;
  for (QTreeWidgetItemIterator it(m_pTaskListView); *it; ++it) {
    auto* row = static_cast<CTaskListItem*>(*it);
    const QString guid = row->Task()->GuidText();
    if (!row->parent() && open.contains(guid)) row->setExpanded(open[guid]);
    if (!found && !current.isEmpty() && guid == current) {
      m_pTaskListView->setCurrentItem(row);
      row->setSelected(true);
      found = true;
    }
  }
  if (!found) {
    m_pTaskListView->setCurrentItem(notCategorized);
    notCategorized->setSelected(true);
  }
  if (column != 0) m_pTaskListView->sortItems(0, m_bTaskSortAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
  m_pTaskListView->sortItems(column < 0 ? 0 : column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void COSTRELConsole::UpdateTaskSelection(unsigned mask) {
  if (mask == 0 || m_bClientsView) return;
  acChangeTask->setVisible(true);
  acDeleteTask->setVisible(true);
  acDeleteAllTasks->setEnabled(false);
  CTaskListItem* row = SelectedTaskRow();
  if (!row) {
    lbNoSelection->setText(tr("There are no tasks selected.<br>Please select a task on the left to view the clients "
                              "this task has been assigned to."));
    wsTasksPane->setCurrentIndex(1);
    for (QAction* a : {acChangeTask, acScriptEditor, acDeleteTask, acChangeClient, acExploreClient, acNewGroup,
                       acEditGroup, acDeleteGroup, acExpandAll, acCollapseAll})
      a->setEnabled(false);
    return;
  }
  cTitleBar1->SetCaptionString(tr("%1 properties").arg(row->Task()->GetName()));
  wsTasksPane->setCurrentIndex(0);
  const bool child = row->parent() != nullptr;
  acChangeTask->setEnabled(child);
  acScriptEditor->setEnabled(child);
  const std::uint32_t flags = child ? row->Task()->Record().flags : KADREM_TASK_CAN_EDIT;
  const bool editable = flags & KADREM_TASK_CAN_EDIT;
  acChangeTask->setIcon(GetActionIconSet(editable ? QStringLiteral("acChangeTask") : QStringLiteral("task16")));
  acChangeTask->setText(editable ? tr("Change Task...") : tr("Task Properties..."));
  acChangeTask->setToolTip(editable ? tr("Change Task") : tr("Task Properties"));
  acChangeTask->setStatusTip(acChangeTask->toolTip());
  acDeleteTask->setEnabled(child && (flags & KADREM_TASK_CAN_DELETE));
  FillTaskPane(row->Task());
}

void COSTRELConsole::FillTaskPane(CTaskItem* entry) {
  CWaitCursor wait{QCursor(Qt::WaitCursor)};
  m_pRichTextList->Clear();
  acExpandAll->setEnabled(false);
  acCollapseAll->setEnabled(false);
  bool filled = false;
  if (!m_bClientsView) {
    if (entry) {
      CTaskListItem* row = SelectedTaskRow();
      if (!row || row->parent()) {
        if (row)
          row->FillRichText(&row->states, m_pRichTextList, m_pKadrem, m_bClientsView);
        else
          entry->FillRichText(nullptr, m_pRichTextList, m_pKadrem, m_bClientsView);
      } else {
        for (int i = 0; i < row->childCount(); ++i)
          static_cast<CTaskListItem*>(row->child(i))->FillRichText(&row->states, m_pRichTextList, m_pKadrem,
                                                                    m_bClientsView);
      }
      filled = true;
    }
  } else {
    CTreeItem* holder = SelectedTreeItem();
    for (CTaskItem* item : m_TaskItems.List())
      item->FillRichText(holder ? &holder->states : nullptr, m_pRichTextList, m_pKadrem, m_bClientsView);
    filled = !m_TaskItems.IsEmpty();
  }
  acExpandAll->setEnabled(filled);
  acCollapseAll->setEnabled(filled);
  m_pRichTextList->RepaintAll(true, true);
}

bool COSTRELConsole::FindTask(const QString& guid, CTaskItem** primary, CTaskItem** secondary) {
  CTaskItem* a = m_TaskItems.Find(guid);
  CTaskListItem* row = m_TaskTreeIndex.value(guid);
  CTaskItem* b = row ? row->Task() : nullptr;
  *primary = m_bClientsView ? a : b;
  *secondary = m_bClientsView ? b : a;
  return *primary != nullptr;
}

void COSTRELConsole::SelectTaskRowNamed(const QString& name) {
  for (QTreeWidgetItemIterator it(m_pTaskListView); *it; ++it)
    if ((*it)->text(0) == name && (*it)->parent()) {
      m_pTaskListView->setCurrentItem(*it);
      (*it)->setSelected(true);
      return;
    }
}

void COSTRELConsole::AssignNewTask(OSTREL_TASK_INFO record, const QList<CAssignTargetItem*>& targets) {
  std::uint32_t r = NewTaskGuid(&record.guid);
  if (r != 0) {
    IssueConsoleError(this, r);
    return;
  }
  if (DirectAssignment()) {
    r = SelectedTreeItem()->AddTask(m_pKadrem, record);
    if (r != 0) {
      IssueConsoleError(this, r);
      return;
    }
  } else {
    for (CAssignTargetItem* target : targets) {
      r = target->Assign(m_pKadrem, record);
      if (r != 0) {
        IssueConsoleError(this, r);
        break;
      }
    }
  }
  m_bTasksDirty = true;
  RebuildTaskTree();
}

void COSTRELConsole::On_NewTask() {
  CNewTaskDlg dialog(this);
  dialog.Init(m_pKadrem, DirectAssignment(), m_nClients > 0, m_nGroups > 0);
  if (dialog.exec() != QDialog::Accepted) return;
  AssignNewTask(dialog.Task(), dialog.CheckedTargets());
  SelectTaskRowNamed(dialog.Task().name);
  OnClientSelectionChanged();
}

void COSTRELConsole::EditTask(const QString& guid, bool readOnly) {
  CTaskItem *primary = nullptr, *secondary = nullptr;
  if (!FindTask(guid, &primary, &secondary)) return;
  OSTREL_TASK_INFO copy = primary->Record();
  copy.runs.clear();
  CTaskItem temporary(primary->ParentHandle(), primary->TaskHandle(), nullptr, copy);
  CEditTaskDlg dialog(this);
  dialog.Init(&temporary, readOnly);
  if (dialog.exec() != QDialog::Accepted) return;
  temporary.Record() = dialog.record;
  temporary.Record().runs.clear();
  const std::uint32_t r = temporary.Save(m_pKadrem);
  if (r != 0) {
    IssueConsoleError(this, r);
    return;
  }
  m_bTasksDirty = true;
  RebuildTaskTree();
  OnTaskSelectionChanged();
  OnClientSelectionChanged();
}

void COSTRELConsole::ChangeSchedule(const QString& guid) {
  CTaskItem *primary = nullptr, *secondary = nullptr;
  if (!FindTask(guid, &primary, &secondary)) return;
  CChangeSchedulingDlg dialog(this);
  dialog.Init(primary);
  if (dialog.exec() != QDialog::Accepted) return;
  primary->Record() = dialog.record;
  primary->Record().runs.clear();
  // A failed write is reported as the other task commands report it.
  const std::uint32_t r = primary->Save(m_pKadrem);
  if (r != 0) IssueConsoleError(this, r);
  m_bTasksDirty = true;
  RebuildTaskTree();
  OnTaskSelectionChanged();
  OnClientSelectionChanged();
}

void COSTRELConsole::ViewLog(const QString& guid, const QString& path, const QString& name, const QString& description) {
  CTaskItem *primary = nullptr, *secondary = nullptr;
  if (!FindTask(guid, &primary, &secondary)) return;
  CViewLogsDlg dialog(this);
  if (dialog.Init(primary->Record(), path, name, description) == 0) dialog.exec();
}

void COSTRELConsole::DeleteTask(const QString& guid) {
  CTaskItem *primary = nullptr, *secondary = nullptr;
  if (!FindTask(guid, &primary, &secondary)) return;
  if (!AskDelete(this, tr("Delete task \"%1\"?").arg(primary->GetName()),
                 tr("This task is about to be deleted. All history entries and log files will be removed.")))
    return;
  if (primary->Remove(m_pKadrem) != 0) return;
  m_TaskItems.Remove(guid);
  m_TaskItems.Sort();
  CTaskListItem* row = m_TaskTreeIndex.value(guid);
  if (!row) {
    FillTaskPane(nullptr);
    return;
  }
  QTreeWidgetItem* above = m_pTaskListView->itemAbove(row);
  if (!m_bClientsView) {
    QTreeWidgetItem* parent = row->parent();
    m_TaskTreeIndex.remove(guid);
    delete row;
    if (parent && static_cast<CTaskListItem*>(parent)->Kind() == kRowTemplate && parent->childCount() == 0 && above) {
      above = m_pTaskListView->itemAbove(parent);
      delete parent;
    }
    if (above) {
      m_pTaskListView->setCurrentItem(above);
      above->setSelected(true);
    }
  } else {
    const QString aboveGuid = above ? static_cast<CTaskListItem*>(above)->Task()->GuidText() : QString();
    m_bTasksDirty = true;
    RebuildTaskTree();
    if (!m_TaskTreeIndex.contains(aboveGuid)) {
      if (m_pTaskListView->topLevelItemCount()) m_pTaskListView->setCurrentItem(m_pTaskListView->topLevelItem(0));
      FillTaskPane(nullptr);
      return;
    }
    above = m_TaskTreeIndex.value(aboveGuid);
    m_pTaskListView->setCurrentItem(above);
  }
  if (auto* a = dynamic_cast<CTaskListItem*>(above)) FillTaskPane(a->Task());
}

void COSTRELConsole::SetAllExpanded(bool open) {
  m_pRichTextList->SetAutoLayout(false);
  for (CRTIRoot* root : m_pRichTextList->Roots())
    if (auto* area = root->findChild<CRTIExpandArea*>(QStringLiteral("MainExpandArea"))) area->SetExpanded(open);
  m_pRichTextList->SetAutoLayout(true);
  m_pRichTextList->RepaintAll(true, true);
}

void COSTRELConsole::On_ChangeTask() {
  if (CTaskListItem* row = SelectedTaskRow())
    EditTask(row->Task()->GuidText(), !(row->Task()->Record().flags & KADREM_TASK_CAN_EDIT));
}

void COSTRELConsole::On_DeleteTask() {
  if (CTaskListItem* row = SelectedTaskRow()) DeleteTask(row->Task()->GuidText());
}

void COSTRELConsole::On_doubleClickedTasks(QTreeWidgetItem* item) {
  if (auto* row = dynamic_cast<CTaskListItem*>(item); row && row->Kind() == kRttiTaskRow && row->parent())
    On_ChangeTask();
}

void COSTRELConsole::On_ScriptEditor() {
  CTaskListItem* row = SelectedTaskRow();
  if (!row) return;
  QString error;
  if (!ShellExecuteFile(QStringLiteral("notepad.exe"), row->Task()->GetScript(), QString(), &error))
    IssueErrorMessage(this, error);
}

void COSTRELConsole::On_TaskListView_rightButtonClicked(const QPoint& pos) {
  QMenu menu(this);
  menu.addActions({acNewTask, acInheritTask});
  auto* row = dynamic_cast<CTaskListItem*>(m_pTaskListView->itemAt(pos));
  if (row && row->parent()) {
    menu.addSeparator();
    menu.addAction(acChangeTask);
    if (row->Task()->Record().flags & KADREM_TASK_CAN_DELETE) menu.addAction(acDeleteTask);
  }
  menu.exec(m_pTaskListView->viewport()->mapToGlobal(pos));
}

void COSTRELConsole::On_RtLinkClicked(const QString& link) {
  QString command;
  QMap<QString, QString> pairs;
  if (ParseLink(link, &command, &pairs)) DispatchLink(command, pairs);
}

void COSTRELConsole::DispatchLink(const QString& command, const QMap<QString, QString>& pairs) {
  const QString id = pairs.value(QStringLiteral("TaskID"));
  if (command == QStringLiteral("ViewLog")) {
    const QString path = QStringLiteral("%1%2%3").arg(CurrentStoragePath(), QDir::separator(),
                                                       pairs.value(QStringLiteral("LogPathTail")));
    ViewLog(id, path, pairs.value(QStringLiteral("ClientName")), pairs.value(QStringLiteral("ClientDesc")));
  } else if (command == QStringLiteral("EditTask")) {
    EditTask(id, pairs.value(QStringLiteral("ReadOnly")).toInt() != 0);
  } else if (command == QStringLiteral("TaskSchedule")) {
    ChangeSchedule(id);
  } else if (command == QStringLiteral("DeleteTask")) {
    DeleteTask(id);
  }
}

// ---- templates panel ----

void COSTRELConsole::OnViewTaskTemplatesPane(bool on) {
  if (on) {
    const QByteArray h = LoadState(QStringLiteral("Splitters/SplitterH"));
    if (!h.isEmpty()) splitter3->restoreState(h);
  }
  fmTaskTemplatesFrame->setVisible(on);
}

void COSTRELConsole::On_CloseButtonClicked() {
  fmTaskTemplatesFrame->hide();
  acViewTaskTemplates->setChecked(false);
}

void COSTRELConsole::On_TemplatesList_selectionChanged() {
  if (SelectedTemplate()) {
    acInheritTask->setEnabled(m_nTemplates > 0 && m_nClients > 0);
    acChangeBasicTask->setEnabled(m_nTemplates > 0);
    acDeleteBasicTask->setEnabled(m_nTemplates > 0);
  } else {
    acInheritTask->setEnabled(false);
  }
}

void COSTRELConsole::On_rightButtonClicked(const QPoint& pos) {
  QMenu menu(this);
  if (m_pTemplatesListBox->itemAt(pos)) {
    const QString text = acInheritTask->text();
    acInheritTask->setText(tr("Create Task from This Template"));
    menu.addAction(acInheritTask);
    menu.addSeparator();
    acChangeBasicTask->setEnabled(true);
    acDeleteBasicTask->setEnabled(true);
    menu.addActions({acChangeBasicTask, acDeleteBasicTask});
    menu.exec(m_pTemplatesListBox->viewport()->mapToGlobal(pos));
    acInheritTask->setText(text);
  } else {
    menu.addAction(acNewBasicTask);
    menu.exec(m_pTemplatesListBox->viewport()->mapToGlobal(pos));
  }
}

std::uint32_t COSTRELConsole::RebuildCategoryTabs() {
  m_HTabBar->removeAllTabs();
  QStringList names;
  HKADREMTASK t = nullptr;
  OSTREL_TASK_INFO record;
  std::uint32_t r = m_pKadrem->FindFirstTask(m_pKadrem->Store(), true, &t, &record);
  for (; r == 0; r = m_pKadrem->FindNextTask(&t, &record))
    if (!record.category.isEmpty() && !names.contains(record.category)) names << record.category;
  std::sort(names.begin(), names.end());
  names.prepend(kNotCategorized);
  const QString current = Settings().GetText(QStringLiteral("CurrentTemplateTab"), kNotCategorized);
  int currentId = 0;
  for (const QString& name : names) {
    auto* tab = new CTab(name);
    tab->setIconSet(GetActionIconSet(QStringLiteral("Category_16")));
    const int id = m_HTabBar->addTab(tab);
    if (name == current) currentId = id;
  }
  m_HTabBar->setCurrentTab(currentId);
  m_HTabBar->update();
  if (m_HTabBar->indexOf(currentId) == 0) On_HTabSelected(currentId);
  return r == OSTREL_E_NO_MORE_ITEMS ? 0 : r;
}

void COSTRELConsole::On_HTabSelected(int id) {
  const int index = m_HTabBar->indexOf(id);
  if (index < 0) return;
  m_tbDelPage->setEnabled(index != 0);
  QStringList names;
  CXMLSettingsBlock settings = Settings();
  if (index == 0) {
    for (int i = 1; i < m_HTabBar->count(); ++i) names << m_HTabBar->tabAt(i)->label;
    settings.PutText(QStringLiteral("CurrentTemplateTab"), kNotCategorized);
    FillTemplates(names, true);
  } else {
    names << m_HTabBar->tab(id)->label;
    settings.PutText(QStringLiteral("CurrentTemplateTab"), names.first());
    FillTemplates(names, false);
  }
}

std::uint32_t COSTRELConsole::FillTemplates(const QStringList& categories, bool notCategorized) {
  m_pTemplatesListBox->clear();
  m_nTemplates = 0;
  HKADREMTASK t = nullptr;
  OSTREL_TASK_INFO record;
  std::uint32_t r = m_pKadrem->FindFirstTask(m_pKadrem->Store(), true, &t, &record);
  for (; r == 0; r = m_pKadrem->FindNextTask(&t, &record)) {
    const bool listed = categories.contains(record.category);
    if (listed ? notCategorized : !(record.category.isEmpty() && notCategorized)) continue;
    m_pTemplatesListBox->addItem(new CTemplateItem(t, record));
    ++m_nTemplates;
  }
  m_pTemplatesListBox->sortItems(Qt::AscendingOrder);
  if (m_pTemplatesListBox->count()) m_pTemplatesListBox->setCurrentRow(0);
  return r == OSTREL_E_NO_MORE_ITEMS ? 0 : r;
}

void COSTRELConsole::On_NewBasicTask() {
  CTemplateItem entry(nullptr, OSTREL_TASK_INFO());
  CNewTaskTemplateDlg dialog(this);
  dialog.Init(m_pKadrem, &entry, m_HTabBar);
  if (dialog.exec() == QDialog::Accepted) RebuildCategoryTabs();
}

void COSTRELConsole::On_ChangeBasicTask() {
  CTemplateItem* item = SelectedTemplate();
  if (!item) return;
  CNewTaskTemplateDlg dialog(this);
  dialog.Init(m_pKadrem, item, m_HTabBar);
  if (dialog.exec() != QDialog::Accepted) return;
  const QString category = dialog.ChosenCategory();
  m_pTemplatesListBox->sortItems(Qt::AscendingOrder);
  m_bTasksDirty = true;
  RebuildTaskTree();
  Settings().PutText(QStringLiteral("CurrentTemplateTab"), category.isEmpty() ? kNotCategorized : category);
  RebuildCategoryTabs();
}

void COSTRELConsole::On_DeleteBasicTask() {
  CTemplateItem* item = SelectedTemplate();
  if (!item) return;
  if (!AskDelete(this, tr("Delete Task Template \"%1\" ?").arg(item->GetName()),
                tr("The Task Template is about to be deleted. Please note that the script file associated with the "
                   "template will not be deleted."))) return;
  const std::uint32_t r = item->Remove(m_pKadrem);
  if (r != 0) {
    IssueConsoleError(this, r);
    return;
  }
  delete item;
  --m_nTemplates;
  acChangeBasicTask->setEnabled(m_nTemplates > 0);
  acDeleteBasicTask->setEnabled(m_nTemplates > 0);
  if (m_nTemplates < 1) {
    acInheritTask->setEnabled(false);
    acRefresh->setEnabled(m_nClients > 0);
  }
  m_bTasksDirty = true;
  RebuildTaskTree();
  RebuildCategoryTabs();
}

void COSTRELConsole::On_FromTemplate() {
  if (m_pTemplatesListBox->count() == 0) return;
  CNewTaskFfomTemplateDlg dialog(this);
  dialog.Init(m_pKadrem, m_pTemplatesListBox, DirectAssignment(), m_nClients > 0, m_nGroups > 0);
  if (dialog.exec() != QDialog::Accepted) return;
  OSTREL_TASK_INFO record = dialog.Task();
  record.baseGuid = record.guid;
  const QString templateName = dialog.m_Combo->currentText();
  AssignNewTask(record, dialog.CheckedTargets());
  for (int i = 0; i < m_pTaskListView->topLevelItemCount(); ++i)
    if (m_pTaskListView->topLevelItem(i)->text(0) == templateName) m_pTaskListView->topLevelItem(i)->setExpanded(true);
  SelectTaskRowNamed(record.name);
  OnClientSelectionChanged();
}

void COSTRELConsole::On_tbAddPage() {
  CNewCategoryDlg dialog(this);
  dialog.Init(m_pKadrem, m_HTabBar);
  if (dialog.exec() != QDialog::Accepted) return;
  const QString name = dialog.m_leName->text();
  for (CTemplateCheckItem* item : dialog.CheckedTemplates()) {
    const std::uint32_t r = m_pKadrem->SetTemplateCategory(item->handle, name);
    if (r != 0) {
      IssueConsoleError(this, r);
      break;
    }
  }
  Settings().PutText(QStringLiteral("CurrentTemplateTab"), name);
  RebuildCategoryTabs();
}

void COSTRELConsole::MoveListedTemplates(const QString& category) {
  for (int i = 0; i < m_pTemplatesListBox->count(); ++i) {
    auto* item = static_cast<CTemplateItem*>(m_pTemplatesListBox->item(i));
    const std::uint32_t r = m_pKadrem->SetTemplateCategory(item->handle, category);
    if (r != 0) {
      IssueConsoleError(this, r);
      break;
    }
  }
  Settings().PutText(QStringLiteral("CurrentTemplateTab"), category.isEmpty() ? kNotCategorized : category);
  RebuildCategoryTabs();
}

void COSTRELConsole::On_tbDelPage() {
  CTab* tab = m_HTabBar->tab(m_HTabBar->currentTab());
  if (!tab) return;
  if (!AskDelete(this, tr("Do you want to delete category \"%1\" ?").arg(tab->label),
                tr("The category of templates is about to be deleted. All templates from this category will be moved "
                   "into \"%1\" item.")
                    .arg(kNotCategorized))) return;
  MoveListedTemplates(QString());
}

void COSTRELConsole::On_tbRenPage() {
  CRenameCategoryDlg dialog(this);
  dialog.Init(m_HTabBar);
  if (dialog.exec() != QDialog::Accepted) return;
  MoveListedTemplates(dialog.m_leName->text());
}

void COSTRELConsole::MoveTemplateToCurrentCategory(const QString& guid) {
  CTab* tab = m_HTabBar->tab(m_HTabBar->currentTab());
  const QString category = !tab || tab->label == kNotCategorized ? QString() : tab->label;
  HKADREMTASK t = nullptr;
  OSTREL_TASK_INFO record;
  for (std::uint32_t r = m_pKadrem->FindFirstTask(m_pKadrem->Store(), true, &t, &record); r == 0;
       r = m_pKadrem->FindNextTask(&t, &record)) {
    if (GuidText(record.guid) != guid) continue;
    const std::uint32_t e = m_pKadrem->SetTemplateCategory(t, category);
    if (e != 0) {
      IssueConsoleError(this, e);
      return;
    }
    Settings().PutText(QStringLiteral("CurrentTemplateTab"), category.isEmpty() ? kNotCategorized : category);
    RebuildCategoryTabs();
    for (int i = 0; i < m_pTemplatesListBox->count(); ++i)
      if (m_pTemplatesListBox->item(i)->text().startsWith(record.name)) m_pTemplatesListBox->setCurrentRow(i);
    return;
  }
}

void COSTRELConsole::NewTaskFromDroppedTemplate(const QString& guid) {
  CTemplateItem* item = SelectedTemplate();
  if (SelectedTreeItem() && item && item->GuidText() == guid) On_FromTemplate();
}

bool COSTRELConsole::eventFilter(QObject* watched, QEvent* e) {
  const auto type = e->type();
  if (watched == m_pCompListView->viewport()) {
    if (type == QEvent::DragEnter) {
      static_cast<QDragEnterEvent*>(e)->acceptProposedAction();
      return false;
    }
    if (type == QEvent::DragMove) {
      auto* d = static_cast<QDragMoveEvent*>(e);
      QTreeWidgetItem* item = m_pCompListView->itemAt(d->position().toPoint());
      if (item) {
        m_pCompListView->setCurrentItem(item);
        d->setDropAction(Qt::CopyAction);
        d->accept();
      } else {
        d->ignore();
      }
      return true;
    }
    if (type == QEvent::Drop) {
      auto* d = static_cast<QDropEvent*>(e);
      if (d->mimeData()->hasText()) NewTaskFromDroppedTemplate(d->mimeData()->text());
      return true;
    }
  }
  if (watched == m_pTemplatesListBox->viewport()) {
    if (type == QEvent::MouseButtonPress) m_bDragArmed = true;
    if (type == QEvent::MouseButtonRelease) m_bDragArmed = false;
    if (type == QEvent::MouseMove && m_bDragArmed) {
      if (CTemplateItem* item = SelectedTemplate()) {
        m_nDragSourceTab = m_HTabBar->currentTab();
        auto* drag = new QDrag(m_pTemplatesListBox);
        auto* data = new QMimeData;
        data->setText(item->GuidText());
        drag->setMimeData(data);
        drag->setPixmap(item->icon().pixmap(16, 16));
        drag->setHotSpot(QPoint(-5, -7));
        m_bDragArmed = false;
        m_bDragTabChanged = false;
        drag->exec(Qt::MoveAction | Qt::CopyAction);
      }
      return true;
    }
    if (type == QEvent::DragEnter || type == QEvent::DragMove) {
      auto* d = static_cast<QDragMoveEvent*>(e);
      d->setDropAction(Qt::MoveAction);
      if (m_bDragTabChanged) d->accept();
      else d->ignore();
      return false;
    }
    if (type == QEvent::Drop) {
      auto* d = static_cast<QDropEvent*>(e);
      if (d->mimeData()->hasText() && m_bDragTabChanged) MoveTemplateToCurrentCategory(d->mimeData()->text());
      return true;
    }
  }
  if (watched == m_HTabBar) {
    if (type == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(e)->button() == Qt::RightButton) {
      CTab* tab = m_HTabBar->selectTab(static_cast<QMouseEvent*>(e)->position().toPoint());
      if (tab) {
        m_HTabBar->setCurrentTab(tab);
        if (m_HTabBar->indexOf(tab->id) != 0) {
          QMenu menu(this);
          menu.addActions({m_acDelCategory, m_acRenCategory});
          menu.exec(QCursor::pos());
        }
      }
      return true;
    }
    if (type == QEvent::DragEnter) {
      auto* d = static_cast<QDragEnterEvent*>(e);
      d->setDropAction(Qt::MoveAction);
      d->accept();
      return false;
    }
    if (type == QEvent::DragMove) {
      auto* d = static_cast<QDragMoveEvent*>(e);
      CTab* tab = m_HTabBar->selectTab(d->position().toPoint());
      if (!tab) return true;
      if (tab->id != m_nDragSourceTab) {
        m_HTabBar->setCurrentTab(tab);
        m_bDragTabChanged = true;
        d->setDropAction(Qt::MoveAction);
        d->accept();
      } else {
        d->ignore();
      }
      return true;
    }
    if (type == QEvent::Drop) {
      auto* d = static_cast<QDropEvent*>(e);
      if (d->mimeData()->hasText()) MoveTemplateToCurrentCategory(d->mimeData()->text());
      return true;
    }
  }
  return ConsoleForm::eventFilter(watched, e);
}
