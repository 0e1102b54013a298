// The form of the console's main window.
#include "ostrel/Corvane/ConsoleForm.h"

#include <QAction>
#include <QActionGroup>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ostrel/Corvane/ImageCollection.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/RichText.h"
#include "qt_ui/lib/holvane/commctls/TabBar.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"

namespace {

QFrame* Frame(QWidget* parent, const char* name, QFrame::Shape shape, QFrame::Shadow shadow) {
  auto* f = new QFrame(parent);
  f->setObjectName(QString::fromLatin1(name));
  f->setFrameShape(shape);
  f->setFrameShadow(shadow);
  return f;
}

CTitleBar* Title(QWidget* parent, const char* name, const char* icon) {
  auto* t = new CTitleBar(parent, name);
  t->SetHorizontalGradiend(true);
  t->SetAutoRaiseBtn(false);
  if (icon) t->SetCaptionIcon(corvaneimages::Pixmap(icon));
  t->SetTrackFocus(false);
  return t;
}

QTreeWidget* List(QWidget* parent, const char* name) {
  auto* l = new QTreeWidget(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setColumnCount(2);
  l->setRootIsDecorated(true);
  l->header()->setStretchLastSection(true);
  l->setContextMenuPolicy(Qt::CustomContextMenu);
  return l;
}
}  // namespace

ConsoleForm::ConsoleForm(QWidget* parent, const char* name) : QMainWindow(parent) {
  setObjectName(QString::fromLatin1(name ? name : "ConsoleForm"));
  setWindowIcon(QIcon(corvaneimages::Pixmap("623-application.png")));
  statusBar();
  auto* central = new QWidget(this);
  central->setObjectName(QStringLiteral("qt_central_widget"));
  auto* centralLayout = new QVBoxLayout(central);
  centralLayout->setObjectName(QStringLiteral("ConsoleFormLayout"));
  centralLayout->setContentsMargins(7, 7, 7, 7);
  centralLayout->setSpacing(6);
  setCentralWidget(central);

  splitter3 = new QSplitter(Qt::Vertical, central);
  splitter3->setObjectName(QStringLiteral("splitter3"));
  centralLayout->addWidget(splitter3);
  splitter2 = new QSplitter(Qt::Horizontal, splitter3);
  splitter2->setObjectName(QStringLiteral("splitter2"));

  wsSelectorView = new QStackedWidget(splitter2);
  wsSelectorView->setObjectName(QStringLiteral("wsSelectorView"));
  wsSelectorView->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  wsSelectorView->setMaximumWidth(300);
  auto* WStackPage = new QWidget(wsSelectorView);
  WStackPage->setObjectName(QStringLiteral("WStackPage"));
  auto* WStackPageLayout = new QVBoxLayout(WStackPage);
  WStackPageLayout->setContentsMargins(0, 0, 0, 0);
  WStackPageLayout->setSpacing(0);
  QFrame* TemplatesFrame = Frame(WStackPage, "TemplatesFrame", QFrame::StyledPanel, QFrame::Sunken);
  WStackPageLayout->addWidget(TemplatesFrame);
  auto* TemplatesFrameLayout = new QVBoxLayout(TemplatesFrame);
  TemplatesFrameLayout->setContentsMargins(1, 1, 1, 1);
  TemplatesFrameLayout->setSpacing(0);
  cTitleBar1_2 = Title(TemplatesFrame, "cTitleBar1_2", "017-computer.png");
  TemplatesFrameLayout->addWidget(cTitleBar1_2);
  m_pCompListView = List(TemplatesFrame, "m_pCompListView");
  m_pCompListView->setFrameShape(QFrame::NoFrame);
  TemplatesFrameLayout->addWidget(m_pCompListView);
  TemplatesFrameLayout->addWidget(Frame(TemplatesFrame, "line1", QFrame::HLine, QFrame::Sunken));
  QFrame* frame5_2 = Frame(TemplatesFrame, "frame5_2", QFrame::NoFrame, QFrame::Plain);
  auto* frame5_2Layout = new QHBoxLayout(frame5_2);
  frame5_2Layout->setContentsMargins(5, 5, 5, 5);
  frame5_2Layout->setSpacing(2);
  textLabel1 = new QLabel(frame5_2);
  textLabel1->setObjectName(QStringLiteral("textLabel1"));
  textLabel1->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
  m_lblNewGroup = new CLabelEx(frame5_2, "m_lblNewGroup");
  m_lblNewGroup->SetHyperLinkMode(true);
  frame5_2Layout->addWidget(textLabel1);
  frame5_2Layout->addWidget(m_lblNewGroup);
  TemplatesFrameLayout->addWidget(frame5_2);
  wsSelectorView->addWidget(WStackPage);

  auto* WStackPage_2 = new QWidget(wsSelectorView);
  WStackPage_2->setObjectName(QStringLiteral("WStackPage_2"));
  auto* WStackPageLayout_2 = new QVBoxLayout(WStackPage_2);
  WStackPageLayout_2->setContentsMargins(0, 0, 0, 0);
  QFrame* frame6 = Frame(WStackPage_2, "frame6", QFrame::StyledPanel, QFrame::Sunken);
  WStackPageLayout_2->addWidget(frame6);
  auto* frame6Layout = new QVBoxLayout(frame6);
  frame6Layout->setContentsMargins(1, 1, 1, 1);
  frame6Layout->setSpacing(0);
  cTitleBar1_2_2 = Title(frame6, "cTitleBar1_2_2", "623-application.png");
  frame6Layout->addWidget(cTitleBar1_2_2);
  m_pTaskListView = List(frame6, "m_pTaskListView");
  m_pTaskListView->setAllColumnsShowFocus(true);
  frame6Layout->addWidget(m_pTaskListView);
  wsSelectorView->addWidget(WStackPage_2);

  wsTasksPane = new QStackedWidget(splitter2);
  wsTasksPane->setObjectName(QStringLiteral("wsTasksPane"));
  auto* WStackPage_3 = new QWidget(wsTasksPane);
  WStackPage_3->setObjectName(QStringLiteral("WStackPage_3"));
  auto* WStackPageLayout_3 = new QVBoxLayout(WStackPage_3);
  WStackPageLayout_3->setContentsMargins(0, 0, 0, 0);
  QFrame* frame5 = Frame(WStackPage_3, "frame5", QFrame::StyledPanel, QFrame::Sunken);
  WStackPageLayout_3->addWidget(frame5);
  auto* frame5Layout = new QVBoxLayout(frame5);
  frame5Layout->setContentsMargins(1, 1, 1, 1);
  frame5Layout->setSpacing(0);
  cTitleBar1 = Title(frame5, "cTitleBar1", "624-business_object.png");
  frame5Layout->addWidget(cTitleBar1);
  m_pRichTextList = new CRichTextList(frame5, "m_pRichTextList");
  m_pRichTextList->setFrameShape(QFrame::NoFrame);
  frame5Layout->addWidget(m_pRichTextList);
  wsTasksPane->addWidget(WStackPage_3);
  auto* WStackPage_4 = new QWidget(wsTasksPane);
  WStackPage_4->setObjectName(QStringLiteral("WStackPage_4"));
  auto* WStackPageLayout_4 = new QVBoxLayout(WStackPage_4);
  WStackPageLayout_4->setContentsMargins(0, 0, 0, 0);
  lbNoSelection = new QLabel(WStackPage_4);
  lbNoSelection->setObjectName(QStringLiteral("lbNoSelection"));
  lbNoSelection->setFrameShape(QFrame::StyledPanel);
  lbNoSelection->setFrameShadow(QFrame::Sunken);
  lbNoSelection->setAlignment(Qt::AlignCenter);
  lbNoSelection->setWordWrap(true);
  WStackPageLayout_4->addWidget(lbNoSelection);
  wsTasksPane->addWidget(WStackPage_4);

  fmTaskTemplatesFrame = Frame(splitter3, "fmTaskTemplatesFrame", QFrame::StyledPanel, QFrame::Sunken);
  auto* fmTaskTemplatesFrameLayout = new QGridLayout(fmTaskTemplatesFrame);
  fmTaskTemplatesFrameLayout->setContentsMargins(1, 1, 1, 1);
  fmTaskTemplatesFrameLayout->setSpacing(0);
  cTitleBar1_2_3 = Title(fmTaskTemplatesFrame, "cTitleBar1_2_3", nullptr);
  cTitleBar1_2_3->SetCanClose(true);
  cTitleBar1_2_3->SetTitleDirection(CTitleBar::TITLE_VERTICAL);
  fmTaskTemplatesFrameLayout->addWidget(cTitleBar1_2_3, 0, 0, 2, 1);
  m_pTemplatesListBox = new QListWidget(fmTaskTemplatesFrame);
  m_pTemplatesListBox->setObjectName(QStringLiteral("m_pTemplatesListBox"));
  m_pTemplatesListBox->setFrameShape(QFrame::NoFrame);
  m_pTemplatesListBox->setFlow(QListView::TopToBottom);
  m_pTemplatesListBox->setWrapping(true);
  m_pTemplatesListBox->setResizeMode(QListView::Adjust);
  m_pTemplatesListBox->setContextMenuPolicy(Qt::CustomContextMenu);
  fmTaskTemplatesFrameLayout->addWidget(m_pTemplatesListBox, 0, 1);
  auto* layout4 = new QHBoxLayout;
  layout4->setContentsMargins(0, 0, 0, 0);
  layout4->setSpacing(0);
  m_tbAddPage = new QToolButton(fmTaskTemplatesFrame);
  m_tbAddPage->setObjectName(QStringLiteral("m_tbAddPage"));
  m_tbAddPage->setIcon(QIcon(corvaneimages::Pixmap("002-folder_add.png")));
  m_tbDelPage = new QToolButton(fmTaskTemplatesFrame);
  m_tbDelPage->setObjectName(QStringLiteral("m_tbDelPage"));
  m_tbDelPage->setIcon(QIcon(corvaneimages::Pixmap("acDelCategory.png")));
  QFrame* frame18 = Frame(fmTaskTemplatesFrame, "frame18", QFrame::NoFrame, QFrame::Plain);
  frame18->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  frame18->setMinimumHeight(19);
  auto* frame18Layout = new QGridLayout(frame18);
  frame18Layout->setContentsMargins(0, 0, 0, 0);
  m_HTabBar = new CTabBarEx(frame18, "m_HTabBar");
  m_HTabBar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  m_HTabBar->setMinimumHeight(20);
  m_HTabBar->setShape(CTabBarEx::Fine);
  m_HTabBar->setSide(CTabBarEx::Below);
  m_HTabBar->setMargin(11);
  frame18Layout->addWidget(m_HTabBar, 0, 0);
  layout4->addWidget(m_tbAddPage);
  layout4->addWidget(m_tbDelPage);
  layout4->addWidget(frame18);
  fmTaskTemplatesFrameLayout->addLayout(layout4, 1, 1);

  const auto action = [this](const char* name) {
    auto* a = new QAction(this);
    a->setObjectName(QString::fromLatin1(name));
    return a;
  };
  acNewTask = action("acNewTask");
  acInheritTask = action("acInheritTask");
  acInheritTask->setEnabled(false);
  acChangeTask = action("acChangeTask");
  acChangeTask->setEnabled(false);
  acDeleteTask = action("acDeleteTask");
  acDeleteTask->setEnabled(false);
  acNewBasicTask = action("acNewBasicTask");
  acChangeBasicTask = action("acChangeBasicTask");
  acChangeBasicTask->setEnabled(false);
  acDeleteBasicTask = action("acDeleteBasicTask");
  acDeleteBasicTask->setEnabled(false);
  acExit = action("acExit");
  acChangeClient = action("acChangeClient");
  acExploreClient = action("acExploreClient");
  acNewGroup = action("acNewGroup");
  acEditGroup = action("acEditGroup");
  acEditGroup->setEnabled(false);
  acDeleteGroup = action("acDeleteGroup");
  acDeleteGroup->setEnabled(false);
  acDeleteAllTasks = action("acDeleteAllTasks");
  acRefresh = action("acRefresh");
  acRefresh->setEnabled(false);
  acExpandAll = action("acExpandAll");
  acCollapseAll = action("acCollapseAll");
  agSwitchView = new QActionGroup(this);
  agSwitchView->setObjectName(QStringLiteral("agSwitchView"));
  agSwitchView->setExclusive(true);
  acShowClients = new QAction(agSwitchView);
  acShowClients->setObjectName(QStringLiteral("acShowClients"));
  acShowClients->setCheckable(true);
  acShowClients->setChecked(true);
  acShowTasks = new QAction(agSwitchView);
  acShowTasks->setObjectName(QStringLiteral("acShowTasks"));
  acShowTasks->setCheckable(true);
  acShowStatusBar = action("acShowStatusBar");
  acShowStatusBar->setCheckable(true);
  acShowStatusBar->setChecked(true);
  acViewTaskTemplates = action("acViewTaskTemplates");
  acViewTaskTemplates->setCheckable(true);
  acViewTaskTemplates->setChecked(true);
  acSettingsAction = action("acSettingsAction");
  acScriptEditor = action("acScriptEditor");
  acScriptEditor->setEnabled(false);
  helpContentsAction = action("helpContentsAction");
  helpAboutAction = action("helpAboutAction");
  fileOpenAction = action("fileOpenAction");
  fileSaveAction = action("fileSaveAction");
  fileSaveAsAction = action("fileSaveAsAction");
  filePrintAction = action("filePrintAction");
  helpIndexAction = action("helpIndexAction");
  Action = action("Action");
  Action_2 = action("Action_2");
  // Accelerators of the actions without a menu entry are live on the window.
  addActions({fileOpenAction, fileSaveAction, fileSaveAsAction, filePrintAction, helpIndexAction, acScriptEditor});

  toolBar = new QToolBar(this);
  toolBar->setObjectName(QStringLiteral("Toolbar"));
  addToolBar(Qt::TopToolBarArea, toolBar);
  toolBar->addActions({acNewTask, acInheritTask, acChangeTask, acDeleteTask});
  toolBar->addSeparator();
  toolBar->addActions({acNewGroup, acEditGroup, acDeleteGroup});
  toolBar->addSeparator();
  toolBar->addActions({acExpandAll, acCollapseAll, acRefresh});
  toolBar->addSeparator();
  toolBar->addActions({acShowClients, acShowTasks});

  menuTask = menuBar()->addMenu(QString());
  menuTask->setObjectName(QStringLiteral("menuTask"));
  menuTask->addActions({acNewTask, acInheritTask, acChangeTask, acDeleteTask});
  menuTask->addSeparator();
  menuTask->addActions({acNewBasicTask, acChangeBasicTask, acDeleteBasicTask});
  menuTask->addSeparator();
  menuTask->addAction(acExit);
  menuClient = menuBar()->addMenu(QString());
  menuClient->setObjectName(QStringLiteral("menuClient"));
  menuClient->addActions({acChangeClient, acExploreClient});
  menuClient->addSeparator();
  menuClient->addActions({acNewGroup, acEditGroup, acDeleteGroup});
  menuClient->addSeparator();
  menuClient->addAction(acDeleteAllTasks);
  menuView = menuBar()->addMenu(QString());
  menuView->setObjectName(QStringLiteral("menuView"));
  menuView->addActions({acRefresh, acExpandAll, acCollapseAll});
  menuView->addSeparator();
  menuView->addActions({acShowClients, acShowTasks});
  menuView->addSeparator();
  menuView->addActions({acShowStatusBar, acViewTaskTemplates});
  menuView->addSeparator();
  menuView->addAction(acSettingsAction);
  menuHelp = menuBar()->addMenu(QString());
  menuHelp->setObjectName(QStringLiteral("menuHelp"));
  menuHelp->addAction(helpContentsAction);
  menuHelp->addSeparator();
  menuHelp->addAction(helpAboutAction);

  languageChange();
  resize(QSize(781, 701).expandedTo(minimumSizeHint()));
  ConnectForm();
}

ConsoleForm::~ConsoleForm() = default;

void ConsoleForm::ConnectForm() {
  connect(m_pTaskListView, &QTreeWidget::itemSelectionChanged, this, &ConsoleForm::OnTaskSelectionChanged);
  connect(fileSaveAction, &QAction::triggered, this, &ConsoleForm::fileSave);
  connect(fileSaveAsAction, &QAction::triggered, this, &ConsoleForm::fileSaveAs);
  connect(filePrintAction, &QAction::triggered, this, &ConsoleForm::filePrint);
  connect(helpIndexAction, &QAction::triggered, this, &ConsoleForm::helpIndex);
  connect(helpContentsAction, &QAction::triggered, this, &ConsoleForm::helpContents);
  connect(helpAboutAction, &QAction::triggered, this, &ConsoleForm::helpAbout);
  connect(m_pCompListView, &QTreeWidget::itemSelectionChanged, this, &ConsoleForm::OnClientSelectionChanged);
  connect(acShowClients, &QAction::triggered, this, &ConsoleForm::OnViewClients);
  connect(acShowTasks, &QAction::triggered, this, &ConsoleForm::OnViewTasks);
  connect(acShowStatusBar, &QAction::toggled, this, &ConsoleForm::OnShowStatusBar);
  connect(acExit, &QAction::triggered, this, &QWidget::close);
  connect(acViewTaskTemplates, &QAction::toggled, this, &ConsoleForm::OnViewTaskTemplatesPane);
  connect(m_pCompListView, &QWidget::customContextMenuRequested, this, &ConsoleForm::On_rightButtonPressed);
  connect(m_pTemplatesListBox, &QWidget::customContextMenuRequested, this, &ConsoleForm::On_rightButtonClicked);
  connect(acNewBasicTask, &QAction::triggered, this, &ConsoleForm::On_NewBasicTask);
  connect(acChangeBasicTask, &QAction::triggered, this, &ConsoleForm::On_ChangeBasicTask);
  connect(acInheritTask, &QAction::triggered, this, &ConsoleForm::On_FromTemplate);
  connect(acDeleteBasicTask, &QAction::triggered, this, &ConsoleForm::On_DeleteBasicTask);
  connect(acNewGroup, &QAction::triggered, this, &ConsoleForm::On_NewGroup);
  connect(acEditGroup, &QAction::triggered, this, &ConsoleForm::On_EditGroup);
  connect(acDeleteGroup, &QAction::triggered, this, &ConsoleForm::On_DeleteGroup);
  connect(acNewTask, &QAction::triggered, this, &ConsoleForm::On_NewTask);
  connect(cTitleBar1_2_3, &CTitleBar::CloseButtonClicked, this, &ConsoleForm::On_CloseButtonClicked);
  connect(m_pTemplatesListBox, &QListWidget::itemSelectionChanged, this, &ConsoleForm::On_TemplatesList_selectionChanged);
  connect(acDeleteAllTasks, &QAction::triggered, this, &ConsoleForm::On_DeleteAllTasks);
  connect(m_lblNewGroup, qOverload<>(&CLabelEx::Clicked), this, &ConsoleForm::On_NewGroup);
  connect(m_pRichTextList, &CRichTextList::OnLinkClicked, this, &ConsoleForm::On_RtLinkClicked);
  connect(acChangeClient, &QAction::triggered, this, &ConsoleForm::On_ChangeClient);
  connect(acRefresh, &QAction::triggered, this, &ConsoleForm::On_Refresh_m);
  connect(acSettingsAction, &QAction::triggered, this, &ConsoleForm::On_Settings_activated);
  connect(m_pTaskListView, &QWidget::customContextMenuRequested, this, &ConsoleForm::On_TaskListView_rightButtonClicked);
  connect(acChangeTask, &QAction::triggered, this, &ConsoleForm::On_ChangeTask);
  connect(acDeleteTask, &QAction::triggered, this, &ConsoleForm::On_DeleteTask);
  connect(m_pTemplatesListBox, &QListWidget::itemDoubleClicked, this, &ConsoleForm::On_doubleClicked);
  connect(m_pCompListView, &QTreeWidget::itemDoubleClicked, this, &ConsoleForm::On_doubleClickedClients);
  connect(m_pTaskListView, &QTreeWidget::itemDoubleClicked, this, &ConsoleForm::On_doubleClickedTasks);
  connect(acScriptEditor, &QAction::triggered, this, &ConsoleForm::On_ScriptEditor);
  connect(acExploreClient, &QAction::triggered, this, &ConsoleForm::On_ExploreClient);
  connect(acExpandAll, &QAction::triggered, this, &ConsoleForm::On_ExpandAll);
  connect(acCollapseAll, &QAction::triggered, this, &ConsoleForm::On_CollapseAll);
  connect(m_tbAddPage, &QToolButton::clicked, this, &ConsoleForm::On_tbAddPage);
  connect(m_tbDelPage, &QToolButton::clicked, this, &ConsoleForm::On_tbDelPage);
  connect(m_HTabBar, &CTabBarEx::selected, this, &ConsoleForm::On_HTabSelected);
}

void ConsoleForm::languageChange() {
  setWindowTitle(tr("<ProductShortName>"));
  cTitleBar1_2->SetCaptionString(tr("Clients and Groups"));
  m_pCompListView->setHeaderLabels({tr("Computer"), tr("Description")});
  textLabel1->clear();
  m_lblNewGroup->setText(tr("New Group"));
  m_lblNewGroup->setToolTip(tr("Use this hyperlink to create a new group"));
  cTitleBar1_2_2->SetCaptionString(tr("Tasks"));
  m_pTaskListView->setHeaderLabels({tr("Name"), tr("Status")});
  cTitleBar1->SetCaptionString(tr("Tasks on FILESERVER (the file server)"));
  lbNoSelection->setText(
      tr("There is no client or group selected.<br>Please select client or group on the right to view assigned tasks."));
  cTitleBar1_2_3->SetCaptionString(tr("Task Templates"));
  m_tbAddPage->setToolTip(tr("Add Category"));
  m_tbDelPage->setToolTip(tr("Delete Category"));
  toolBar->setWindowTitle(tr("Toolbar"));
  menuTask->setTitle(tr("&Task"));
  menuClient->setTitle(tr("Client"));
  menuView->setTitle(tr("&View"));
  menuHelp->setTitle(tr("&Help"));
  const struct {
    QAction* a;
    const char *text, *menu, *tip, *key;
  } kTexts[] = {
      {acNewTask, "New", "&New Task...", "New task", "Ctrl+N"},
      {acInheritTask, "Creat From Task Template", "Create From Task Template", "Create From Task Template", nullptr},
      {acChangeTask, "Change", "&Change Task...", "Change task", "Ctrl+E"},
      {acDeleteTask, "Delete", "&Delete Task...", "Delete task", "Del"},
      {acNewBasicTask, "New Task Template", "New Task Template...", nullptr, nullptr},
      {acChangeBasicTask, "Change Task Template", "Change Task Template...", nullptr, nullptr},
      {acDeleteBasicTask, "Delete Task Template", "Delete Task Template...", nullptr, nullptr},
      {acExit, "Exit", "E&xit", nullptr, "Alt+X"},
      {acChangeClient, "Change", "Change Client...", "Change client", nullptr},
      {acExploreClient, "Explore Client", "Explore Client", nullptr, nullptr},
      {acNewGroup, "New Group", "New Group...", nullptr, nullptr},
      {acEditGroup, "Change Group", "Change Group...", nullptr, nullptr},
      {acDeleteGroup, "Delete Group", "Delete Group...", nullptr, nullptr},
      {acDeleteAllTasks, "Delete All Tasks", "Delete All Tasks...", nullptr, nullptr},
      {acRefresh, "Refresh", "Refresh", nullptr, "F5"},
      {acExpandAll, "Expand All", "Expand All", nullptr, "Ctrl++"},
      {acCollapseAll, "Collapse All", "Collapse All", nullptr, "Ctrl+-"},
      {acShowClients, "Clients and Groups", "&Clients and Groups", "Show Clients and Groups view", nullptr},
      {acShowTasks, "Tasks", "&Tasks", "Show Tasks View", nullptr},
      {acShowStatusBar, "Status Bar", "&Status Bar", "Display Status Bar", nullptr},
      {acViewTaskTemplates, "Task Templates", nullptr, "View Task Templates panel", nullptr},
      {acSettingsAction, "Settings...", "Settings...", nullptr, nullptr},
      {acScriptEditor, "Script Editor", "Script Editor", nullptr, nullptr},
      {helpContentsAction, "Contents", "&Contents", nullptr, "F1"},
      {helpAboutAction, "About", "&About", nullptr, nullptr},
      {fileOpenAction, "Open", "&Open...", nullptr, "Ctrl+O"},
      {fileSaveAction, "Save", "&Save", nullptr, "Ctrl+S"},
      {fileSaveAsAction, "Save As", "Save &As...", nullptr, nullptr},
      {filePrintAction, "Print", "&Print...", nullptr, "Ctrl+P"},
      {helpIndexAction, "Index", "&Index...", nullptr, nullptr},
      {Action, "Unnamed", "System Partition Backup", nullptr, nullptr},
      {Action_2, "Unnamed", "System Partition Defragmentation", nullptr, nullptr},
  };
  // Qt keeps one text for an action: the menu text, which menus show and
  // toolbars strip of its mnemonic and dots; the short text is the icon text.
  for (const auto& t : kTexts) {
    t.a->setIconText(tr(t.text));
    t.a->setText(tr(t.menu ? t.menu : t.text));
    if (t.tip) t.a->setToolTip(tr(t.tip));
    if (t.key) t.a->setShortcut(QKeySequence(QString::fromLatin1(t.key)));
  }
  acShowStatusBar->setWhatsThis(tr("Use this item to display or hide the status bar"));
}
