#pragma once
// The form of the console's main window: the clients/tasks selector, the
// task pane, the templates panel, the actions, menus and the toolbar. It
// holds no logic; its slots are the main window's to implement.
#include <QMainWindow>

class CLabelEx;
class CRichTextList;
class CTabBarEx;
class CTitleBar;
class QAction;
class QActionGroup;
class QFrame;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QSplitter;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

class ConsoleForm : public QMainWindow {
  Q_OBJECT
 public:
  explicit ConsoleForm(QWidget* parent = nullptr, const char* name = nullptr);
  ~ConsoleForm() override;

  QSplitter* splitter3;
  QSplitter* splitter2;
  QStackedWidget* wsSelectorView;
  CTitleBar* cTitleBar1_2;
  QTreeWidget* m_pCompListView;
  QLabel* textLabel1;
  CLabelEx* m_lblNewGroup;
  CTitleBar* cTitleBar1_2_2;
  QTreeWidget* m_pTaskListView;
  QStackedWidget* wsTasksPane;
  CTitleBar* cTitleBar1;
  CRichTextList* m_pRichTextList;
  QLabel* lbNoSelection;
  QFrame* fmTaskTemplatesFrame;
  CTitleBar* cTitleBar1_2_3;
  QListWidget* m_pTemplatesListBox;
  QToolButton* m_tbAddPage;
  QToolButton* m_tbDelPage;
  CTabBarEx* m_HTabBar;
  QToolBar* toolBar;
  QMenu* menuTask;
  QMenu* menuClient;
  QMenu* menuView;
  QMenu* menuHelp;

  QAction *acNewTask, *acInheritTask, *acChangeTask, *acDeleteTask, *acNewBasicTask, *acChangeBasicTask,
      *acDeleteBasicTask, *acExit, *acChangeClient, *acExploreClient, *acNewGroup, *acEditGroup, *acDeleteGroup,
      *acDeleteAllTasks, *acRefresh, *acExpandAll, *acCollapseAll, *acShowClients, *acShowTasks, *acShowStatusBar,
      *acViewTaskTemplates, *acSettingsAction, *acScriptEditor, *helpContentsAction, *helpAboutAction, *fileOpenAction,
      *fileSaveAction, *fileSaveAsAction, *filePrintAction, *helpIndexAction, *Action, *Action_2;
  QActionGroup* agSwitchView;

 public slots:
  virtual void OnViewClients() = 0;
  virtual void OnShowStatusBar(bool) = 0;
  virtual void fileSave() {}
  virtual void fileSaveAs() {}
  virtual void filePrint() {}
  virtual void OnClientSelectionChanged() = 0;
  virtual void helpIndex() {}
  virtual void helpContents() {}
  virtual void helpAbout() {}
  virtual void OnTaskSelectionChanged() {}
  virtual void OnSwitchView(bool) = 0;
  virtual void OnViewTasks() = 0;
  virtual void OnViewTaskTemplatesPane(bool) = 0;
  virtual void On_rightButtonPressed(const QPoint&) = 0;
  virtual void On_rightButtonClicked(const QPoint&) {}
  virtual void On_NewBasicTask() {}
  virtual void On_ChangeBasicTask() {}
  virtual void On_FromTemplate() {}
  virtual void On_DeleteBasicTask() {}
  virtual void On_NewGroup() {}
  virtual void On_EditGroup() {}
  virtual void On_DeleteGroup() {}
  virtual void On_NewTask() {}
  virtual void On_CloseButtonClicked() {}
  virtual void On_TemplatesList_selectionChanged() {}
  virtual void On_DeleteAllTasks() {}
  virtual void On_RtLinkClicked(const QString&) {}
  virtual void On_ChangeClient() {}
  virtual void On_Refresh(unsigned int) {}
  virtual void On_Refresh_m() {}
  virtual void On_Settings_activated() {}
  virtual void On_TaskListView_rightButtonClicked(const QPoint&) {}
  virtual void On_ChangeTask() {}
  virtual void On_DeleteTask() {}
  virtual void On_doubleClicked(QListWidgetItem*) {}
  virtual void On_doubleClickedClients(QTreeWidgetItem*) {}
  virtual void On_doubleClickedTasks(QTreeWidgetItem*) {}
  virtual void On_ScriptEditor() {}
  virtual void On_ExploreClient() {}
  virtual void On_ExpandAll() {}
  virtual void On_CollapseAll() {}
  virtual void On_tbAddPage() {}
  virtual void On_tbDelPage() {}
  virtual void On_HTabSelected(int) {}

 protected slots:
  virtual void languageChange();

 protected:
  // Connections are made once the derived window exists, so its overrides
  // are what the signals reach.
  void ConnectForm();
};
