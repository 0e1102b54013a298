// The storage watcher: a thread waits on changes in the store's folder and
// posts a refresh to the main window, which reloads what changed.
#include "ostrel/Corvane/Console.h"

#include <QFile>
#include <QHeaderView>
#include <QTreeWidget>

#include "ostrel/Corvane/ImageCollection.h"
#include "platform/win32/Notify.h"
#include "qt_ui/lib/holvane/ConsoleHelpers.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"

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
