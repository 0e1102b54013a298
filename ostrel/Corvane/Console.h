#pragma once
// The console's main window: start-up, settings and shutdown, the storage
// watcher and refresh, the clients and groups view, the tasks view and task
// pane, and the templates panel with its categories.
#include <QMap>
#include <QThread>
#include <atomic>

#include "ostrel/Corvane/ConsoleForm.h"
#include "ostrel/Corvane/Items.h"
#include "ostrel/Corvane/KadremLayer.h"

class CVandrelApp;
class CTemplateItem;
class QSplashScreen;

inline constexpr int kStartEvent = 1001;
inline constexpr int kStorageChangedEvent = 1002;

// The stop signal and the change notification the watcher waits on.
class CChangeNotifier {
 public:
  // 0, or the system error code of the handle that could not be made.
  std::uint32_t Start(const QString& folder);
  // 1 after a change (bursts merged), 2 once stopped, 0 on a failure.
  int Wait();
  void Stop() { m_stop.store(true); }
  void Close();
  int Rounds() const { return m_rounds; }

 private:
  std::atomic<bool> m_stop{false};
  void* m_change = nullptr;
  bool m_started = false;
  int m_rounds = 0;
};

class CNotifyThread : public QThread {
 public:
  CNotifyThread(QObject* console, CChangeNotifier* notifier) : m_pConsole(console), m_pLayer(notifier) {}
  void run() override;

 private:
  QObject* m_pConsole;
  CChangeNotifier* m_pLayer;
};

class COSTRELConsole : public ConsoleForm {
  Q_OBJECT
 public:
  explicit COSTRELConsole(QWidget* parent = nullptr);
  ~COSTRELConsole() override;

  void SetActionIcons();
  static QIcon GetActionIconSet(const QString& name);
  void LoadSettings();
  void SaveSettings();
  bool StartUp();
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

  CKadremLayer* Layer() const { return m_pKadrem; }
  bool WatcherRunning() const { return m_pNotifyThread && m_pNotifyThread->isRunning(); }
  int RefreshCount() const { return m_refreshes; }
  int ClientCount() const { return m_nClients; }
  int GroupCount() const { return m_nGroups; }
  int TemplateCount() const { return m_nTemplates; }
  const QMap<QString, CTaskListItem*>& TaskTreeIndex() const { return m_TaskTreeIndex; }
  const CTaskItemCollection& TaskItems() const { return m_TaskItems; }

  // The views and their operations.
  std::uint32_t FillClients();
  std::uint32_t AddGroups();
  std::uint32_t FillGroupMembers(CGroupItem* item);
  void UpdateClientSelection(unsigned mask);
  void UpdateClientActions();
  void SetTasksCaption(QTreeWidgetItem* item);
  void SaveClientTreeState();
  void RestoreClientTreeState(bool ascending);
  void RebuildTaskTree();
  void UpdateTaskSelection(unsigned mask);
  void FillTaskPane(CTaskItem* entry);
  bool FindTask(const QString& guid, CTaskItem** primary, CTaskItem** secondary);
  void EditTask(const QString& guid, bool readOnly);
  void ChangeSchedule(const QString& guid);
  void ViewLog(const QString& guid, const QString& path, const QString& name, const QString& description);
  void DeleteTask(const QString& guid);
  void DispatchLink(const QString& command, const QMap<QString, QString>& pairs);
  void SetAllExpanded(bool open);
  std::uint32_t RebuildCategoryTabs();
  std::uint32_t FillTemplates(const QStringList& categories, bool notCategorized);
  void MoveTemplateToCurrentCategory(const QString& guid);
  void NewTaskFromDroppedTemplate(const QString& guid);
  void SaveExpandStates(const QString& key, bool clients, bool withView);
  void RestoreExpandStates(const QString& key, bool clients, bool withView);

 public slots:
  void OnViewClients() override;
  void OnShowStatusBar(bool on) override;
  void OnClientSelectionChanged() override { UpdateClientSelection(4); }
  void helpContents() override;
  void helpAbout() override;
  void OnTaskSelectionChanged() override { UpdateTaskSelection(4); }
  void OnSwitchView(bool tasks) override;
  void OnViewTasks() override;
  void OnViewTaskTemplatesPane(bool on) override;
  void On_rightButtonPressed(const QPoint& pos) override;
  void On_rightButtonClicked(const QPoint& pos) override;
  void On_NewBasicTask() override;
  void On_ChangeBasicTask() override;
  void On_FromTemplate() override;
  void On_DeleteBasicTask() override;
  void On_NewGroup() override;
  void On_EditGroup() override;
  void On_DeleteGroup() override;
  void On_NewTask() override;
  void On_CloseButtonClicked() override;
  void On_TemplatesList_selectionChanged() override;
  void On_DeleteAllTasks() override;
  void On_RtLinkClicked(const QString& link) override;
  void On_ChangeClient() override;
  void On_Refresh(unsigned int mask) override;
  void On_Refresh_m() override { On_Refresh(15); }
  void On_Settings_activated() override;
  void On_TaskListView_rightButtonClicked(const QPoint& pos) override;
  void On_ChangeTask() override;
  void On_DeleteTask() override;
  void On_doubleClicked(QListWidgetItem*) override { On_ChangeBasicTask(); }
  void On_doubleClickedClients(QTreeWidgetItem* item) override;
  void On_doubleClickedTasks(QTreeWidgetItem* item) override;
  void On_ScriptEditor() override;
  void On_ExploreClient() override;
  void On_ExpandAll() override { SetAllExpanded(true); }
  void On_CollapseAll() override { SetAllExpanded(false); }
  void On_tbAddPage() override;
  void On_tbDelPage() override;
  void On_tbRenPage();
  void On_HTabSelected(int id) override;
  void TaskHeaderClicked(int section);
  void ClientHeaderClicked(int section);

 private:
  CTreeItem* SelectedTreeItem() const;
  CTaskListItem* SelectedTaskRow() const;
  CTemplateItem* SelectedTemplate() const;
  bool DirectAssignment() const;
  void AssignNewTask(OSTREL_TASK_INFO record, const QList<class CAssignTargetItem*>& targets);
  void SelectTaskRowNamed(const QString& name);
  // Every template of the current tab into the category (empty: none).
  void MoveListedTemplates(const QString& category);

  CVandrelApp* m_pApp = nullptr;
  CKadremLayer* m_pKadrem = nullptr;
  CTaskItemCollection m_TaskItems;
  QMap<QString, CTaskListItem*> m_TaskTreeIndex;
  bool m_bTasksDirty = true;
  CNotifyThread* m_pNotifyThread = nullptr;
  CChangeNotifier* m_pNotifier = nullptr;
  int m_nClients = 0, m_nGroups = 0, m_nTemplates = 0;
  bool m_bClientsView = false;
  bool m_bRefreshing = false;
  // A refresh asked for while one runs, or while a store call waits on a
  // client's lock, comes once afterwards, never from inside either.
  bool m_bInRefresh = false;
  bool m_bRefreshPending = false;
  unsigned m_pendingMask = 0;
  void PostPendingRefresh();
  QSplashScreen* m_pSplash = nullptr;
  bool m_bTaskSortAscending = true, m_bClientSortAscending = true;
  bool m_bDragArmed = false;
  int m_nDragSourceTab = 0;
  bool m_bDragTabChanged = false;
  int m_refreshes = 0;
  QAction* m_acDelCategory = nullptr;
  QAction* m_acRenCategory = nullptr;
  // Transient state of the clients tree across a rebuild.
  struct TreeState {
    QMap<QString, bool> open;
    QString current;
    int column = 0;
    bool ascending = true;
  } m_clientState;
};

// The console's settings block, and the window-state texts kept in it: a
// splitter's or the main window's layout as text.
CXMLSettingsBlock ConsoleSettings();
void SaveWindowState(const QString& path, const QByteArray& state);
QByteArray LoadWindowState(const QString& path);
