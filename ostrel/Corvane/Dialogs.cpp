// The console's dialogs.
#include "ostrel/Corvane/Dialogs.h"

#include <QComboBox>
#include <QCompleter>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ostrel/Corvane/ImageCollection.h"
#include "qt_ui/lib/holvane/commctls/LogViewer.h"
#include "qt_ui/lib/holvane/commctls/SchedulerOptions.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/commctls/Assistant.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/StaticTip.h"
#include "qt_ui/lib/holvane/commctls/TabBar.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"

namespace {

QString ShortName() { return QObject::tr("<ProductShortName>"); }
QIcon Icon(const char* name) { return QIcon(corvaneimages::Pixmap(name)); }
const QString kNotCategorized = QStringLiteral("Not Categorized");

CTaskDlgLabel* Header(QWidget* parent, const char* name, const char* icon, const QString& caption,
                      const QString& sub) {
  auto* label = new CTaskDlgLabel(parent, name);
  label->SetIcon(icon);
  label->SetCaption(caption);
  label->SetSubCaption(sub);
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  return label;
}

QPushButton* Button(QWidget* parent, const char* name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

QLineEdit* Edit(QWidget* parent, const char* name, int maxLength = 0) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromLatin1(name));
  if (maxLength) e->setMaxLength(maxLength);
  return e;
}

QHBoxLayout* ButtonRow(QPushButton* ok, QPushButton* cancel) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  if (ok) row->addWidget(ok);
  row->addWidget(cancel);
  return row;
}

QTreeWidget* TwoColumnList(QWidget* parent, const char* name) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(QString::fromLatin1(name));
  list->setHeaderLabels({QObject::tr("Name"), QObject::tr("Description")});
  list->setRootIsDecorated(false);
  list->setAllColumnsShowFocus(true);
  list->header()->setStretchLastSection(true);
  return list;
}

void ShowShellError(QWidget* parent, const QString& program, const QString& parameter) {
  QString error;
  if (!ShellExecuteFile(program, parameter, QString(), &error)) IssueErrorMessage(parent, error);
}

QString TaskTypeText(int code) {
  switch (code) {
    case 0:
      return QObject::tr("The task will be assigned to all existing clients. Please note that common tasks are not "
                         "assigned to the newly created tasks.");
    case 1:
      return QObject::tr("The task will be assigned to all clients that belong to the specified group(s). When a new "
                         "client is added to the group, all the group tasks will be assigned to that client "
                         "automatically.");
    default:
      return QObject::tr("The task will be assigned to all specified clients.");
  }
}

// The library's scheduling control, with the schedule kinds the console's
// task record holds: no start-up, log-on, idle or cyclic triggers, and none
// of the backup wizards' shutdown and name choices.
CSchedulerOptions* NewScheduler(QWidget* parent) {
  auto* s = new CSchedulerOptions(parent, "m_pScheduler");
  s->SetAllowedTriggerTypes(CSchedulerOptions::AVAILABLE_TRIGGER_ONCE | CSchedulerOptions::AVAILABLE_TRIGGER_DAILY |
                            CSchedulerOptions::AVAILABLE_TRIGGER_WEEKLY | CSchedulerOptions::AVAILABLE_TRIGGER_MONTHLY);
  s->SetCapabilities(CSchedulerOptions::CTL_HAS_END_DATE);
  return s;
}

// The task fields the new-task and task-properties dialogs share: name,
// description, script with its button, schedule and obsolescence time,
// from the row given on.
struct TaskFields {
  QLineEdit *name, *description, *file;
  CSchedulerOptions* scheduler;
  QSpinBox* obsolete;
};

TaskFields AddTaskFields(QWidget* parent, QGridLayout* grid, int row, QPushButton* scriptButton) {
  TaskFields f;
  f.name = Edit(parent, "m_leName");
  f.description = Edit(parent, "m_leDescription");
  f.file = Edit(parent, "m_leFileName");
  grid->addWidget(new QLabel(QObject::tr("Name:"), parent), row, 0);
  grid->addWidget(f.name, row, 1, 1, 2);
  grid->addWidget(new QLabel(QObject::tr("Description:"), parent), row + 1, 0);
  grid->addWidget(f.description, row + 1, 1, 1, 2);
  grid->addWidget(new QLabel(QObject::tr("Script File:"), parent), row + 2, 0);
  grid->addWidget(f.file, row + 2, 1);
  grid->addWidget(scriptButton, row + 2, 2);
  grid->addWidget(new QLabel(QObject::tr("<nobr><b>Scheduling:</b>"), parent), row + 3, 0, 1, 3);
  f.scheduler = NewScheduler(parent);
  grid->addWidget(f.scheduler, row + 4, 0, 1, 3);
  auto* obsolete = new QHBoxLayout;
  obsolete->addWidget(new QLabel(QObject::tr("Become obsolete after:"), parent));
  f.obsolete = new QSpinBox(parent);
  f.obsolete->setObjectName(QStringLiteral("m_ObsoleteAfter"));
  f.obsolete->setRange(1, 99);
  f.obsolete->setValue(15);
  obsolete->addWidget(f.obsolete);
  obsolete->addWidget(new QLabel(QObject::tr("minute(s)"), parent));
  obsolete->addStretch();
  grid->addLayout(obsolete, row + 5, 0, 1, 3);
  return f;
}

}  // namespace

// ---- list entries ----

CTemplateItem::CTemplateItem(HKADREMTASK h, const OSTREL_TASK_INFO& r)
    : QListWidgetItem(Icon("624-business_object.png"), r.name, nullptr, kRttiTemplate), handle(h), record(r) {}

std::uint32_t CTemplateItem::Create(CKadremLayer* layer) {
  const std::uint32_t r = layer->AddTemplate(record, &handle);
  if (r == 0) {
    OSTREL_TASK_INFO stored = record;
    if (layer->GetTaskInfo(handle, &stored) == 0) record.guid = stored.guid;
  }
  return r;
}

CAssignTargetItem::CAssignTargetItem(QTreeWidget* list, void* t, bool g, const QString& name, const QString& description)
    : QTreeWidgetItem(list, kRttiAssignTarget), target(t), group(g) {
  setText(0, name);
  setText(1, description);
  setIcon(0, Icon(g ? "group16.png" : "client16.png"));
  setFlags(flags() | Qt::ItemIsUserCheckable);
  setCheckState(0, Qt::Unchecked);
}

std::uint32_t CAssignTargetItem::Assign(CKadremLayer* layer, const OSTREL_TASK_INFO& task) const {
  if (group) return target ? layer->AddTaskToGroup(static_cast<HKADREMGROUP>(target), task) : layer->AddTaskToAll(task);
  if (!target) return 87;
  HKADREMTASK handle = nullptr;
  return layer->AddTask(static_cast<HKADREMCLIENT>(target), task, &handle);
}

// ---- new task (shared part) ----

CNewTaskDlgBase::CNewTaskDlgBase(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Form1"));
  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(11, 11, 11, 11);
  top->setSpacing(6);
  m_pWidgetStack = new QStackedWidget(this);
  m_pWidgetStack->setObjectName(QStringLiteral("m_pWidgetStack"));
  top->addWidget(m_pWidgetStack);
  m_firstPage = new QWidget(m_pWidgetStack);
  m_firstPage->setObjectName(QStringLiteral("WStackPage"));
  auto* grid = new QGridLayout(m_firstPage);
  grid->setContentsMargins(0, 0, 0, 0);
  cTaskDlgLabel1 = Header(m_firstPage, "cTaskDlgLabel1", "new_task32.png", tr("Create a new task"),
                          tr("Please specify task name, script, scheduling and other properties."));
  grid->addWidget(cTaskDlgLabel1, 0, 0, 1, 3);
  grid->addWidget(new QLabel(tr("<nobr><b>Name and Script:</b>"), m_firstPage), 1, 0, 1, 3);
  m_pbBrowse = Button(m_firstPage, "pushButton1", tr("&Browse..."));
  const TaskFields fields = AddTaskFields(m_firstPage, grid, 3, m_pbBrowse);
  m_leName = fields.name;
  m_leDescription = fields.description;
  m_leFileName = fields.file;
  m_pScheduler = fields.scheduler;
  m_ObsoleteAfter = fields.obsolete;
  grid->setRowStretch(9, 1);
  m_firstGrid = m_firstPage;
  m_pWidgetStack->addWidget(m_firstPage);

  auto* second = new QWidget(m_pWidgetStack);
  second->setObjectName(QStringLiteral("WStackPage_2"));
  auto* sl = new QVBoxLayout(second);
  sl->setContentsMargins(0, 0, 0, 0);
  m_TaskDlgLabel = Header(second, "m_TaskDlgLabel", "_043-doc_add.png", tr("Assign the task"), QString());
  sl->addWidget(m_TaskDlgLabel);
  sl->addWidget(new QLabel(tr("Please specify a type of the task:"), second));
  m_cbTaskType = new QComboBox(second);
  m_cbTaskType->setObjectName(QStringLiteral("m_cbTaskType"));
  m_cbTaskType->addItems({tr("Common Task"), tr("Group Task"), tr("Individual Task")});
  sl->addWidget(m_cbTaskType);
  m_lbTaskDescription = new QLabel(TaskTypeText(1), second);
  m_lbTaskDescription->setObjectName(QStringLiteral("m_lbTaskDescription"));
  m_lbTaskDescription->setWordWrap(true);
  m_lbTaskDescription->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  sl->addWidget(m_lbTaskDescription);
  m_pWidgetStack2 = new QStackedWidget(second);
  m_pWidgetStack2->setObjectName(QStringLiteral("m_pWidgetStack2"));
  m_ctlCheckList = TwoColumnList(m_pWidgetStack2, "m_ctlCheckList");
  m_pWidgetStack2->addWidget(m_ctlCheckList);
  auto* notice = new QLabel(tr("No groups nor clients can be selected for common tasks"), m_pWidgetStack2);
  notice->setObjectName(QStringLiteral("textLabel2_2"));
  notice->setAlignment(Qt::AlignCenter);
  m_pWidgetStack2->addWidget(notice);
  sl->addWidget(m_pWidgetStack2, 1);
  m_pWidgetStack->addWidget(second);

  m_pbOk = Button(this, "m_pbOk", tr("C&reate"));
  m_pbOk->setEnabled(false);
  m_pbOk->setDefault(true);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Cancel"));
  top->addLayout(ButtonRow(m_pbOk, m_pbCancel));
  setMinimumSize(464, 568);

  connect(m_leName, &QLineEdit::textChanged, this, &CNewTaskDlgBase::On_NameChanged);
  connect(m_pbBrowse, &QPushButton::clicked, this, &CNewTaskDlgBase::On_Browse);
  connect(m_pbCancel, &QPushButton::clicked, this, &CNewTaskDlgBase::On_Cancel);
  connect(m_pbOk, &QPushButton::clicked, this, &CNewTaskDlgBase::On_Ok);
  connect(m_leFileName, &QLineEdit::textChanged, this, &CNewTaskDlgBase::On_FileName_textChanged);
  connect(m_cbTaskType, &QComboBox::activated, this, &CNewTaskDlgBase::On_cbTaskType_activated);
  connect(m_ctlCheckList, &QTreeWidget::itemChanged, this, &CNewTaskDlgBase::On_CheckList);
}

void CNewTaskDlgBase::InitCommon(CKadremLayer* layer, bool assignDirectly, bool clientsExist, bool groupsExist) {
  setWindowTitle(ShortName());
  m_leName->setMaxLength(63);
  m_leDescription->setMaxLength(127);
  m_layer = layer;
  m_assignDirectly = assignDirectly;
  if (!assignDirectly) {
    m_ctlCheckList->setSortingEnabled(true);
    m_ctlCheckList->sortByColumn(0, Qt::DescendingOrder);
    m_ctlCheckList->header()->setSortIndicatorShown(true);
    m_pbOk->setText(tr("&Assign"));
  }
  m_cbTaskType->clear();
  m_cbTaskType->addItem(tr("Common task"), 0);
  if (clientsExist && groupsExist) m_cbTaskType->addItem(tr("Group task"), 1);
  if (clientsExist) m_cbTaskType->addItem(tr("Individual task"), 2);
  // A new task starts with its name.
  m_pWidgetStack->setCurrentIndex(0);
  m_leName->setFocus(Qt::OtherFocusReason);
}

void CNewTaskDlgBase::On_NameChanged(const QString& text) {
  m_pbOk->setEnabled(!text.trimmed().isEmpty() && !m_leFileName->text().isEmpty());
}

void CNewTaskDlgBase::On_FileName_textChanged(const QString& text) {
  m_pbOk->setEnabled(!text.isEmpty() && !m_leName->text().trimmed().isEmpty());
}

void CNewTaskDlgBase::On_Browse() { BrowseScript(this, m_leFileName, m_pbOk, &m_script); }

void CNewTaskDlgBase::On_Ok() {
  if (m_onTargetPage) {
    accept();
    return;
  }
  QString script;
  if (!ScriptOkStep(this, m_leFileName, m_pbOk, &m_script, &script)) return;
  m_task.name = m_leName->text().trimmed();
  m_task.description = m_leDescription->text();
  m_task.timeSlice = std::uint32_t(m_ObsoleteAfter->value());
  m_task.status = KADREM_STATUS_ASSIGNED;
  m_task.script = script;
  if (!m_pScheduler->GetSchedule(&m_task.schedule.data)) return;
  if (m_assignDirectly) {
    accept();
    return;
  }
  m_TaskDlgLabel->SetCaption(tr("Please specify clients or groups to assign the <b>\"%1\"</b> task to:").arg(m_task.name));
  m_pbOk->setText(tr("C&reate"));
  m_pWidgetStack->setCurrentIndex(1);
  m_cbTaskType->setCurrentIndex(0);
  On_cbTaskType_activated(0);
  m_onTargetPage = true;
}

void CNewTaskDlgBase::On_cbTaskType_activated(int index) {
  const int code = m_cbTaskType->itemData(index).toInt();
  QSignalBlocker block(m_ctlCheckList);
  m_ctlCheckList->clear();
  m_lbTaskDescription->setText(TaskTypeText(code));
  if (code == 1) {
    m_pWidgetStack2->setCurrentIndex(0);
    HKADREMGROUP g = nullptr;
    OSTREL_GROUP_INFO info;
    std::uint32_t r = m_layer->FindFirstGroup(&g, &info);
    for (; r == 0; r = m_layer->FindNextGroup(&g, &info))
      new CAssignTargetItem(m_ctlCheckList, g, true, info.name, info.description);
    if (r != OSTREL_E_NO_MORE_ITEMS) IssueConsoleError(this, r);
  } else if (code == 2) {
    m_pWidgetStack2->setCurrentIndex(0);
    HKADREMCLIENT c = nullptr;
    OSTREL_CLIENT_INFO info;
    std::uint32_t r = m_layer->FindFirstClient(&c, &info);
    for (; r == 0; r = m_layer->FindNextClient(&c, &info))
      new CAssignTargetItem(m_ctlCheckList, c, false, info.displayName, info.description);
    if (r != OSTREL_E_NO_MORE_ITEMS) IssueConsoleError(this, r);
  } else {
    m_pWidgetStack2->setCurrentIndex(1);
    auto* all = new CAssignTargetItem(m_ctlCheckList, nullptr, true, tr("All Clients"), QString());
    all->setCheckState(0, Qt::Checked);
  }
  On_CheckList();
}

void CNewTaskDlgBase::On_CheckList() {
  bool any = false;
  for (int i = 0; i < m_ctlCheckList->topLevelItemCount(); ++i)
    any |= m_ctlCheckList->topLevelItem(i)->checkState(0) == Qt::Checked;
  m_pbOk->setEnabled(any);
}

QList<CAssignTargetItem*> CNewTaskDlgBase::CheckedTargets() const {
  QList<CAssignTargetItem*> out;
  for (int i = 0; i < m_ctlCheckList->topLevelItemCount(); ++i) {
    auto* item = static_cast<CAssignTargetItem*>(m_ctlCheckList->topLevelItem(i));
    if (item->IsOn()) out.append(item);
  }
  return out;
}

CNewTaskDlg::CNewTaskDlg(QWidget* parent) : CNewTaskDlgBase(parent) { setObjectName(QStringLiteral("CNewTaskDlg")); }

std::uint32_t CNewTaskDlg::Init(CKadremLayer* layer, bool assignDirectly, bool clientsExist, bool groupsExist) {
  InitCommon(layer, assignDirectly, clientsExist, groupsExist);
  return 0;
}

// ---- new task from template ----

CNewTaskFfomTemplateDlg::CNewTaskFfomTemplateDlg(QWidget* parent) : CNewTaskDlgBase(parent) {
  setObjectName(QStringLiteral("CNewTaskFfomTemplateDlg"));
  setWindowTitle(QStringLiteral("Create new task FromTemplate"));
  m_leName->setObjectName(QStringLiteral("m_leTaskName"));
  m_pbBrowse->setObjectName(QStringLiteral("m_pbBrowse"));
  m_pbCancel->setObjectName(QStringLiteral("m_bpCancel"));
  m_pbCancel->setAutoDefault(false);
  cTaskDlgLabel1->SetIcon("_033-copy.png");
  cTaskDlgLabel1->SetCaption(tr("Create a new task from task template"));
  cTaskDlgLabel1->SetSubCaption(tr("Please specify task name and scheduling"));
  auto* grid = static_cast<QGridLayout*>(m_firstGrid->layout());
  m_Combo = new QComboBox(m_firstGrid);
  m_Combo->setObjectName(QStringLiteral("m_Combo"));
  grid->addWidget(new QLabel(tr("Task template:"), m_firstGrid), 2, 0);
  grid->addWidget(m_Combo, 2, 1, 1, 2);
  setMinimumSize(464, 606);
  const QLocale locale;
  m_suffix = QStringLiteral(" - %1 %2")
                 .arg(locale.toString(QDate::fromJulianDay(std::uint32_t(m_default.data.startDate)), QLocale::ShortFormat),
                      locale.toString(QTime::fromMSecsSinceStartOfDay(int(std::uint32_t(m_default.data.startTime))),
                                      QLocale::ShortFormat)
                          .left(5));
  connect(m_Combo, &QComboBox::activated, this, &CNewTaskFfomTemplateDlg::On_Combo_activated);
}

std::uint32_t CNewTaskFfomTemplateDlg::Init(CKadremLayer* layer, QListWidget* templates, bool assignDirectly,
                                            bool clientsExist, bool groupsExist) {
  m_templates = templates;
  int start = templates->currentRow();
  if (start < 0 || !templates->currentItem() || !templates->currentItem()->isSelected()) start = 0;
  m_Combo->clear();
  for (int i = 0; i < templates->count(); ++i)
    if (auto* t = dynamic_cast<CTemplateItem*>(templates->item(i))) m_Combo->addItem(t->GetName());
  m_Combo->setCurrentIndex(start);
  On_Combo_activated(start);
  InitCommon(layer, assignDirectly, clientsExist, groupsExist);
  return 0;
}

void CNewTaskFfomTemplateDlg::On_Combo_activated(int index) {
  auto* t = (m_templates && index >= 0 && index < m_templates->count())
                ? dynamic_cast<CTemplateItem*>(m_templates->item(index))
                : nullptr;
  if (t) {
    m_task = t->record;
    m_leName->setText(t->GetName() + m_suffix);
    m_leDescription->setText(t->GetDescription());
    m_leFileName->setText(t->GetScript());
    m_script.chosenPath = t->GetScript();
  } else {
    m_task = OSTREL_TASK_INFO();
    m_leName->clear();
    m_leDescription->clear();
    m_leFileName->clear();
    m_script.chosenPath.clear();
  }
  m_pScheduler->SetSchedule(&m_default.data);
}

// ---- task template ----

CNewTaskTemplateDlg::CNewTaskTemplateDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CNewTaskTemplateDlg"));
  setWindowTitle(QStringLiteral("Property of Task Template"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(11, 11, 11, 11);
  grid->setSpacing(6);
  cTaskDlgLabel1 = Header(this, "cTaskDlgLabel1", "_624-business_object.png", tr("Create a new  task template"),
                          tr("Please specify task name, script and category "));
  grid->addWidget(cTaskDlgLabel1, 0, 0, 1, 3);
  grid->addWidget(new QLabel(tr("<nobr><b>Name and Script:</b>"), this), 1, 0, 1, 3);
  m_leName = Edit(this, "m_leName");
  m_leName->setMinimumWidth(300);
  m_leDescription = Edit(this, "m_leDescription");
  m_cbCategory = new QComboBox(this);
  m_cbCategory->setObjectName(QStringLiteral("m_cbCategory"));
  m_cbCategory->setDuplicatesEnabled(false);
  m_leFileName = Edit(this, "m_leFileName");
  m_pbBrowse = Button(this, "m_pbBrowse", tr("&Browse..."));
  grid->addWidget(new QLabel(tr("Name:"), this), 2, 0);
  grid->addWidget(m_leName, 2, 1, 1, 2);
  grid->addWidget(new QLabel(tr("Description:"), this), 3, 0);
  grid->addWidget(m_leDescription, 3, 1, 1, 2);
  grid->addWidget(new QLabel(tr("Category:"), this), 4, 0);
  grid->addWidget(m_cbCategory, 4, 1, 1, 2);
  grid->addWidget(new QLabel(tr("Script File:"), this), 5, 0);
  grid->addWidget(m_leFileName, 5, 1);
  grid->addWidget(m_pbBrowse, 5, 2);
  m_pbView = Button(this, "m_pbView", tr("&Edit Script..."));
  m_pbOk = Button(this, "m_pbOk", tr("C&reate"));
  m_pbOk->setEnabled(false);
  m_pbOk->setDefault(true);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Cancel"));
  auto* row = ButtonRow(m_pbOk, m_pbCancel);
  row->insertWidget(0, m_pbView);
  grid->addLayout(row, 7, 0, 1, 3);
  setMinimumSize(519, 248);
  connect(m_pbCancel, &QPushButton::clicked, this, &CNewTaskTemplateDlg::On_Cancel);
  connect(m_pbOk, &QPushButton::clicked, this, &CNewTaskTemplateDlg::On_Ok);
  connect(m_leName, &QLineEdit::textChanged, this, &CNewTaskTemplateDlg::On_NameChanged);
  connect(m_pbBrowse, &QPushButton::clicked, this, &CNewTaskTemplateDlg::On_Browse);
  connect(m_leFileName, &QLineEdit::textChanged, this, &CNewTaskTemplateDlg::On_FileName_textChanged);
  connect(m_pbView, &QPushButton::clicked, this, &CNewTaskTemplateDlg::On_EditScript);
}

std::uint32_t CNewTaskTemplateDlg::Init(CKadremLayer* layer, CTemplateItem* entry, CTabBarEx* tabs) {
  setWindowTitle(ShortName());
  m_leName->setMaxLength(63);
  m_leDescription->setMaxLength(127);
  m_layer = layer;
  m_entry = entry;
  if (entry->GetHandle()) {
    cTaskDlgLabel1->SetCaption(tr("Change the Task Template"));
    m_pbOk->setText(tr("&Change"));
    m_leName->setText(entry->GetName());
    m_leDescription->setText(entry->GetDescription());
    m_script.scriptPath = entry->GetScript();
    m_leFileName->setText(m_script.scriptPath);
    m_record = entry->record;
  } else {
    m_record.status = KADREM_STATUS_ASSIGNED;
    m_create = true;
  }
  m_pbOk->setEnabled(!m_create);
  m_pbView->setVisible(!m_create);
  for (int i = 0; tabs && i < tabs->count(); ++i) m_cbCategory->addItem(tabs->tabAt(i)->label);
  m_cbCategory->setEditable(true);
  m_cbCategory->completer()->setCompletionMode(QCompleter::InlineCompletion);
  m_cbCategory->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[^<>&]+")), m_cbCategory));
  m_cbCategory->setCurrentText(entry->GetCategory().isEmpty() ? kNotCategorized : entry->GetCategory());
  return 0;
}

void CNewTaskTemplateDlg::On_NameChanged(const QString& text) {
  m_pbOk->setEnabled(!m_leFileName->text().isEmpty() && !text.trimmed().isEmpty());
}

void CNewTaskTemplateDlg::On_FileName_textChanged(const QString& raw) {
  const QString text = raw.trimmed();
  m_pbOk->setEnabled(!text.isEmpty() && !m_leName->text().trimmed().isEmpty());
  m_pbView->setEnabled(!text.isEmpty());
}

void CNewTaskTemplateDlg::On_EditScript() { ShowShellError(this, QStringLiteral("notepad.exe"), m_leFileName->text()); }

void CNewTaskTemplateDlg::On_Ok() {
  QString script;
  if (!ScriptOkStep(this, m_leFileName, m_pbOk, &m_script, &script)) return;
  m_record.script = script;
  m_record.name = m_leName->text().trimmed();
  m_record.description = m_leDescription->text();
  const QString category = m_cbCategory->currentText();
  m_record.category = category == kNotCategorized ? QString() : category;
  m_entry->record = m_record;
  m_entry->setText(m_record.name);
  std::uint32_t r;
  if (!m_create) {
    r = m_entry->Save(m_layer);
  } else {
    r = m_entry->Create(m_layer);
    if (r == 0 && !m_record.category.isEmpty()) r = m_layer->SetTemplateCategory(m_entry->handle, m_record.category);
  }
  if (r == 0) {
    accept();
    return;
  }
  IssueConsoleError(this, r);
  m_pbOk->setEnabled(false);
  m_script.scriptPath.clear();
}

// ---- change client ----

CChangeClientDlg::CChangeClientDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CChangeClientDlg"));
  setWindowTitle(QStringLiteral("Change"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(11, 11, 11, 11);
  grid->setSpacing(6);
  cTaskDlgLabel1 = Header(this, "cTaskDlgLabel1", "change_client32.png", tr("Change client properties?"),
                          tr("Please specify client name and description"));
  grid->addWidget(cTaskDlgLabel1, 0, 0, 1, 2);
  m_leName = Edit(this, "m_leName");
  m_leDescription = Edit(this, "m_leDescription");
  grid->addWidget(new QLabel(tr("Name:"), this), 1, 0);
  grid->addWidget(m_leName, 1, 1);
  grid->addWidget(new QLabel(tr("Description:"), this), 2, 0);
  grid->addWidget(m_leDescription, 2, 1);
  m_pbOk = Button(this, "m_pbOk", tr("C&hange"));
  m_pbOk->setEnabled(false);
  m_pbOk->setDefault(true);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Cancel"));
  grid->addLayout(ButtonRow(m_pbOk, m_pbCancel), 4, 0, 1, 2);
  setMinimumSize(301, 165);
}

std::uint32_t CChangeClientDlg::Init(CClientItem* item) {
  setWindowTitle(ShortName());
  m_leName->setMaxLength(63);
  m_leDescription->setMaxLength(127);
  client = item->Info();
  connect(m_leName, &QLineEdit::textChanged, this, &CChangeClientDlg::On_NameChanged);
  connect(m_pbOk, &QPushButton::clicked, this, &CChangeClientDlg::On_Ok);
  connect(m_pbCancel, &QPushButton::clicked, this, &CChangeClientDlg::On_Cancel);
  connect(m_leDescription, &QLineEdit::textChanged, this, &CChangeClientDlg::On_DescriptionChanged);
  m_leName->setText(client.displayName);
  m_leDescription->setText(client.description);
  return 0;
}

void CChangeClientDlg::On_NameChanged(const QString& text) {
  m_pbOk->setEnabled(!text.trimmed().isEmpty());
  changed = true;
}

void CChangeClientDlg::On_Ok() {
  client.displayName = m_leName->text().trimmed();
  client.description = m_leDescription->text();
  accept();
}

// ---- group ----

namespace {
class CGroupMemberItem : public QTreeWidgetItem {
 public:
  CGroupMemberItem(QTreeWidget* list, HKADREMCLIENT c, const QString& name, const QString& description)
      : QTreeWidgetItem(list), client(c) {
    setText(0, name);
    setText(1, description);
    setIcon(0, Icon("client16.png"));
  }
  HKADREMCLIENT client;
};
}  // namespace

CCreateGroupDlg::CCreateGroupDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CCreateGroupDlg"));
  setWindowTitle(QStringLiteral("Properties of Group"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(11, 11, 11, 11);
  grid->setSpacing(6);
  cTaskDlgLabel1 = Header(this, "cTaskDlgLabel1", "new_group32.png", tr("Create new group"),
                          tr("Please specify group name, description and computers that make up the group."));
  grid->addWidget(cTaskDlgLabel1, 0, 0, 1, 3);
  grid->addWidget(new QLabel(tr("<nobr><b>Name and Description:</b>"), this), 1, 0, 1, 3);
  m_leName = Edit(this, "m_leName");
  m_leDescription = Edit(this, "m_leDescription");
  auto* nameRow = new QFormLayout;
  nameRow->addRow(tr("Name:"), m_leName);
  nameRow->addRow(tr("Description:"), m_leDescription);
  grid->addLayout(nameRow, 2, 0, 2, 3);
  grid->addWidget(new QLabel(tr("<nobr><b>Available clients:</b>"), this), 4, 0);
  grid->addWidget(new QLabel(tr("<nobr><b>Clients in the group:</b>"), this), 4, 2);
  m_listViewAvailable = TwoColumnList(this, "m_listViewAvailable");
  m_listViewGroups = TwoColumnList(this, "m_listViewGroups");
  m_pbAdd = Button(this, "m_pbAdd", tr("&Add   >"));
  m_pbDelete = Button(this, "m_pbDelete", tr("<  &Remove"));
  m_pbAdd->setEnabled(false);
  m_pbDelete->setEnabled(false);
  auto* middle = new QVBoxLayout;
  middle->addStretch();
  middle->addWidget(m_pbAdd);
  middle->addWidget(m_pbDelete);
  middle->addStretch();
  grid->addWidget(m_listViewAvailable, 5, 0);
  grid->addLayout(middle, 5, 1);
  grid->addWidget(m_listViewGroups, 5, 2);
  m_pbOk = Button(this, "m_pbOk", tr("C&reate"));
  m_pbOk->setDefault(true);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Cancel"));
  grid->addLayout(ButtonRow(m_pbOk, m_pbCancel), 7, 0, 1, 3);
  setMinimumSize(551, 425);
  connect(m_leName, &QLineEdit::textChanged, this, &CCreateGroupDlg::On_leName_textChanged);
  connect(m_pbCancel, &QPushButton::clicked, this, &CCreateGroupDlg::OnCancel);
  connect(m_pbOk, &QPushButton::clicked, this, &CCreateGroupDlg::OnOk);
  connect(m_pbAdd, &QPushButton::clicked, this, &CCreateGroupDlg::On_Add);
  connect(m_pbDelete, &QPushButton::clicked, this, &CCreateGroupDlg::On_Delete);
  connect(m_listViewAvailable, &QTreeWidget::itemDoubleClicked, this, &CCreateGroupDlg::On_Add);
  connect(m_listViewGroups, &QTreeWidget::itemDoubleClicked, this, &CCreateGroupDlg::On_Delete);
}

std::uint32_t CCreateGroupDlg::Init(CKadremLayer* layer, CGroupItem* item) {
  setWindowTitle(ShortName());
  m_leName->setMaxLength(63);
  m_leDescription->setMaxLength(127);
  m_layer = layer;
  if (item) {
    cTaskDlgLabel1->SetCaption(tr("Change the group"));
    cTaskDlgLabel1->SetIcon("group32.png");
    m_pbOk->setText(tr("&Change"));
    name = item->GetName();
    description = item->GetDescription();
    m_leName->setText(name);
    m_leDescription->setText(description);
    group = static_cast<HKADREMGROUP>(item->GetHandle());
  } else {
    m_leName->clear();
    m_pbOk->setEnabled(false);
    createMode = true;
  }
  m_listViewGroups->clear();
  QStringList members;
  HKADREMCLIENT c = nullptr;
  OSTREL_CLIENT_INFO info;
  if (group)
    for (std::uint32_t r = layer->FindFirstGroupClient(group, &c, &info); r == 0;
         r = layer->FindNextGroupClient(group, &c, &info)) {
      new CGroupMemberItem(m_listViewGroups, c, info.displayName, info.description);
      members << info.displayName;
    }
  if (m_listViewGroups->topLevelItemCount()) {
    m_listViewGroups->setCurrentItem(m_listViewGroups->topLevelItem(0));
    m_pbDelete->setEnabled(true);
  }
  m_listViewAvailable->clear();
  for (std::uint32_t r = layer->FindFirstClient(&c, &info); r == 0; r = layer->FindNextClient(&c, &info))
    if (!members.contains(info.displayName))
      new CGroupMemberItem(m_listViewAvailable, c, info.displayName, info.description);
  if (m_listViewAvailable->topLevelItemCount()) {
    m_listViewAvailable->setCurrentItem(m_listViewAvailable->topLevelItem(0));
    m_pbAdd->setEnabled(true);
  }
  return 0;
}

void CCreateGroupDlg::On_leName_textChanged(const QString& text) { m_pbOk->setEnabled(!text.trimmed().isEmpty()); }

void CCreateGroupDlg::Move(QTreeWidget* from, QTreeWidget* to, bool add) {
  auto* row = static_cast<CGroupMemberItem*>(from->currentItem());
  if (!row) return;
  auto* moved = new CGroupMemberItem(to, row->client, row->text(0), row->text(1));
  to->setCurrentItem(moved);
  if (group) {
    if (add)
      m_layer->AddClientToGroup(group, row->client);
    else
      m_layer->RemoveClientFromGroup(group, row->client);
    membersChanged = true;
  }
  delete row;
  (add ? m_pbDelete : m_pbAdd)->setEnabled(true);
  QTreeWidgetItem* next = from->currentItem();
  if (next) next->setSelected(true);
  (add ? m_pbAdd : m_pbDelete)->setEnabled(next != nullptr);
}

void CCreateGroupDlg::On_Add() { Move(m_listViewAvailable, m_listViewGroups, true); }
void CCreateGroupDlg::On_Delete() { Move(m_listViewGroups, m_listViewAvailable, false); }

void CCreateGroupDlg::OnOk() {
  name = m_leName->text().trimmed();
  description = m_leDescription->text();
  if (createMode) {
    OSTREL_GROUP_INFO info{name, description};
    const std::uint32_t r = m_layer->CreateGroup(info, &group);
    if (r != 0) {
      group = nullptr;
      IssueConsoleError(this, r);
      return;
    }
    for (int i = 0; i < m_listViewGroups->topLevelItemCount(); ++i) {
      m_layer->AddClientToGroup(group, static_cast<CGroupMemberItem*>(m_listViewGroups->topLevelItem(i))->client);
      membersChanged = true;
    }
  }
  accept();
}

// ---- task properties ----

CEditTaskDlg::CEditTaskDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CEditTaskDlg"));
  setWindowTitle(QStringLiteral("Form1"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(11, 11, 11, 11);
  grid->setSpacing(6);
  m_TaskDlgLabel = Header(this, "m_TaskDlgLabel", "change_task32.png", tr("Change task"),
                          tr("Please specify new name and scheduling for <b>System Partition Backup</b> task."));
  grid->addWidget(m_TaskDlgLabel, 0, 0, 1, 3);
  grid->addWidget(new QLabel(tr("<nobr><b>Name and Script:</b>"), this), 1, 0, 1, 3);
  m_pbView = Button(this, "m_pbView", tr("&Edit Script..."));
  m_pbView->setEnabled(false);
  const TaskFields fields = AddTaskFields(this, grid, 2, m_pbView);
  m_leName = fields.name;
  m_leDescription = fields.description;
  m_leFileName = fields.file;
  m_leFileName->setReadOnly(true);
  m_pScheduler = fields.scheduler;
  m_ObsoleteAfter = fields.obsolete;
  m_pbOk = Button(this, "m_pbOk", tr("C&hange"));
  m_pbOk->setEnabled(false);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Cancel"));
  grid->addLayout(ButtonRow(m_pbOk, m_pbCancel), 8, 0, 1, 3);
  grid->setRowStretch(9, 1);
  setMinimumSize(497, 621);
  connect(m_pbOk, &QPushButton::clicked, this, &CEditTaskDlg::On_Ok);
  connect(m_pbView, &QPushButton::clicked, this, &CEditTaskDlg::On_View);
  connect(m_pbCancel, &QPushButton::clicked, this, &CEditTaskDlg::On_Cancel);
  connect(m_leName, &QLineEdit::textChanged, this, &CEditTaskDlg::On_NameChanged);
}

std::uint32_t CEditTaskDlg::Init(CTaskItem* entry, bool readOnly) {
  setWindowTitle(ShortName());
  m_leName->setMaxLength(63);
  m_leDescription->setMaxLength(127);
  record = entry->Record();
  if (readOnly) {
    m_leName->setReadOnly(true);
    m_leDescription->setReadOnly(true);
    m_pScheduler->setEnabled(false);
    m_pbOk->hide();
    m_pbCancel->setText(tr("Close"));
    m_TaskDlgLabel->SetIcon("task32.png");
    m_TaskDlgLabel->SetCaption(tr("Task Properties"));
    m_TaskDlgLabel->SetSubCaption(QString());
  } else {
    m_TaskDlgLabel->SetSubCaption(tr("Please specify new name and scheduling for <b>\"%1\"</b> task.").arg(record.name));
  }
  m_pbView->setEnabled(true);
  m_leName->setText(record.name);
  m_leDescription->setText(record.description);
  m_leFileName->setText(record.script);
  m_ObsoleteAfter->setValue(int(record.timeSlice));
  m_pScheduler->SetSchedule(&record.schedule.data);
  return 0;
}

void CEditTaskDlg::On_NameChanged(const QString& text) { m_pbOk->setEnabled(!text.trimmed().isEmpty()); }

void CEditTaskDlg::On_View() { ShowShellError(this, QStringLiteral("notepad.exe"), record.script); }

void CEditTaskDlg::On_Ok() {
  record.name = m_leName->text().trimmed();
  record.description = m_leDescription->text();
  record.timeSlice = std::uint32_t(m_ObsoleteAfter->value());
  if (m_pScheduler->GetSchedule(&record.schedule.data)) accept();
}

// ---- change scheduling ----

CChangeSchedulingDlg::CChangeSchedulingDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CChangeSchedulingDlg"));
  setWindowTitle(QStringLiteral("Form4"));
  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(11, 11, 11, 11);
  top->setSpacing(6);
  m_TaskDlgLabel = Header(this, "m_TaskDlgLabel", "_031-clock.png", tr("Change task scheduling?"),
                          tr("Please specify new scheduling for <b>System Partition Backup</b> task."));
  top->addWidget(m_TaskDlgLabel);
  m_pScheduler = NewScheduler(this);
  top->addWidget(m_pScheduler);
  top->addStretch();
  m_pbOk = Button(this, "m_pbOk", tr("C&hange"));
  m_pbOk->setDefault(true);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Cancel"));
  top->addLayout(ButtonRow(m_pbOk, m_pbCancel));
  setMinimumSize(420, 484);
  connect(m_pbOk, &QPushButton::clicked, this, &CChangeSchedulingDlg::On_Ok);
  connect(m_pbCancel, &QPushButton::clicked, this, &CChangeSchedulingDlg::On_Cancel);
  connect(m_pScheduler, &CSchedulerOptions::OnDataValidate, m_pbOk, &QPushButton::setEnabled);
}

std::uint32_t CChangeSchedulingDlg::Init(CTaskItem* entry) {
  setWindowTitle(ShortName());
  record = entry->Record();
  m_TaskDlgLabel->SetSubCaption(tr("Please specify new scheduling scenario for <b>\"%1\"</b> task.").arg(record.name));
  m_pScheduler->SetSchedule(&record.schedule.data);
  return 0;
}

void CChangeSchedulingDlg::On_Ok() {
  if (m_pScheduler->GetSchedule(&record.schedule.data)) accept();
}

// ---- options ----

COptionsDlg::COptionsDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("COptionsDlg"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(11, 11, 11, 11);
  grid->setSpacing(6);
  cTaskDlgLabel1 = Header(this, "cTaskDlgLabel1", "setting32.png", tr("Change console settings"),
                          tr("Change the options that affect console behavior."));
  grid->addWidget(cTaskDlgLabel1, 0, 0, 1, 2);
  grid->addWidget(new QLabel(tr("Path to the OSTREL Storage:"), this), 1, 0, 1, 2);
  m_leFilePath = Edit(this, "m_leFilePath");
  m_pbBrowse = Button(this, "m_pbBrowse", tr("&Browse..."));
  grid->addWidget(m_leFilePath, 2, 0);
  grid->addWidget(m_pbBrowse, 2, 1);
  auto* tip = new CStaticTip(this, "cStaticTip1");
  tip->SetTipText(tr("This setting will not take effect until next time the program is started"));
  grid->addWidget(tip, 3, 0, 1, 2);
  m_pbOk = Button(this, "m_pbOk", tr("&OK"));
  m_pbOk->setEnabled(false);
  m_pbOk->setDefault(true);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Cancel"));
  grid->addLayout(ButtonRow(m_pbOk, m_pbCancel), 4, 0, 1, 2);
  setMinimumSize(448, 215);
  connect(m_pbOk, &QPushButton::clicked, this, &COptionsDlg::On_Ok);
  connect(m_pbCancel, &QPushButton::clicked, this, &COptionsDlg::On_Cancel);
  connect(m_pbBrowse, &QPushButton::clicked, this, &COptionsDlg::On_Browse);
  connect(m_leFilePath, &QLineEdit::textChanged, this, &COptionsDlg::On_textChanged);
  m_start = PendingStoragePath().isEmpty() ? CurrentStoragePath() : PendingStoragePath();
  m_leFilePath->setText(m_start);
  On_textChanged(m_start);
  setWindowTitle(ShortName());
}

void COptionsDlg::On_textChanged(const QString& text) { m_pbOk->setEnabled(!text.isEmpty() && QFileInfo::exists(text)); }

void COptionsDlg::On_Browse() {
  if (m_start.isEmpty()) {
    m_start = QDir::homePath();
    if (!CurrentStoragePath().isEmpty()) m_start = CurrentStoragePath();
  }
  const QString folder = QFileDialog::getExistingDirectory(this, tr("Choose a Ostrev Storage"),
                                                           QFileInfo(m_start).absoluteFilePath(),
                                                           QFileDialog::ShowDirsOnly);
  if (!folder.isEmpty()) m_leFilePath->setText(folder);
}

void COptionsDlg::On_Ok() {
  PendingStoragePath() = m_leFilePath->text();
  accept();
}

// ---- view log ----

CViewLogsDlg::CViewLogsDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CViewLogsDlg"));
  setWindowTitle(QStringLiteral("Form1"));
  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(11, 11, 11, 11);
  top->setSpacing(6);
  cTaskDlgLabel1 = Header(this, "cTaskDlgLabel1", "print_preview32.png", tr("View log"), QString());
  top->addWidget(cTaskDlgLabel1);
  m_pLogView = new CStubLogViewCtl(this, "m_pLogView");
  top->addWidget(m_pLogView, 1);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Close"));
  m_pbCancel->setDefault(true);
  top->addLayout(ButtonRow(nullptr, m_pbCancel));
  resize(610, 470);
  connect(m_pbCancel, &QPushButton::clicked, this, &CViewLogsDlg::On_Close);
}

std::uint32_t CViewLogsDlg::Init(const OSTREL_TASK_INFO& task, const QString& logPath, const QString& clientName,
                                 const QString& clientDescription) {
  m_task = task;
  setWindowTitle(ShortName());
  const QLocale locale;
  const QString when = tr("%1 %2").arg(
      locale.toString(QDate::fromJulianDay(std::uint32_t(task.schedule.data.startDate)), QLocale::ShortFormat),
      locale.toString(QTime::fromMSecsSinceStartOfDay(int(std::uint32_t(task.schedule.data.startTime))),
                      QLocale::ShortFormat));
  const QString header =
      clientDescription.isEmpty()
          ? tr("<b>%1</b> log. The task has been run on <b>%2</b>, on %3").arg(task.name, clientName, when)
          : tr("<b>%1</b> log.The task has been run on <b>%2</b> (%3), on %4")
                .arg(task.name, clientName, clientDescription, when);
  cTaskDlgLabel1->SetSubCaption(header);
  // The log lies in the store; an empty path, a folder, a missing file or
  // one the log viewer cannot read is no log.
  if (logPath.isEmpty() || !QFileInfo(logPath).isFile()) return 87;
  return m_pLogView->SetLogFile(logPath) ? 0 : 87;
}

// ---- about ----

CAboutDialog::CAboutDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CAboutDialog"));
  setWindowTitle(tr("About <ProductName>"));
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(11, 11, 11, 11);
  grid->setSpacing(6);
  grid->setSizeConstraint(QLayout::SetFixedSize);
  m_DlgLabel = Header(this, "m_DlgLabel", "_623-application.png", QString(), QString());
  grid->addWidget(m_DlgLabel, 0, 0, 1, 3);
  m_CopyrightText = new QLabel(this);
  m_CopyrightText->setObjectName(QStringLiteral("m_CopyrightText"));
  grid->addItem(new QSpacerItem(16, 16, QSizePolicy::Fixed, QSizePolicy::Minimum), 1, 0);
  grid->addWidget(m_CopyrightText, 1, 1, 1, 2);
  grid->addWidget(new QLabel(tr("<b>Version: information:</b>"), this), 2, 0, 1, 3);
  m_VersionText = new QLabel(this);
  m_VersionText->setObjectName(QStringLiteral("m_VersionText"));
  grid->addWidget(m_VersionText, 3, 1, 1, 2);
  grid->addWidget(new QLabel(tr("<b>Contact information:</b>"), this), 4, 0, 1, 3);
  m_URL = new CLabelEx(this, "m_URL");
  m_URL->SetHyperLinkMode(true);
  m_EMail = new CLabelEx(this, "m_EMail");
  m_EMail->SetHyperLinkMode(true);
  m_Phone = new CLabelEx(this, "m_Phone");
  grid->addWidget(new QLabel(tr("Company home page:"), this), 5, 1);
  grid->addWidget(m_URL, 5, 2);
  grid->addWidget(new QLabel(tr("Sales e-mail:"), this), 6, 1);
  grid->addWidget(m_EMail, 6, 2);
  grid->addWidget(new QLabel(tr("Sales phone:"), this), 7, 1);
  grid->addWidget(m_Phone, 7, 2);
  pushButton5 = Button(this, "pushButton5", tr("&Close"));
  grid->addLayout(ButtonRow(nullptr, pushButton5), 9, 0, 1, 3);
  m_DlgLabel->setMinimumSize(std::max(350, m_DlgLabel->ComputedSize(350).width()), m_DlgLabel->ComputedSize(350).height());
  const QString bundle = tr("<BundleName>");
  if (!bundle.isEmpty() && bundle != QStringLiteral("<BundleName>")) {
    m_DlgLabel->SetCaption(bundle + QLatin1Char(' ') + tr("<BundleVersion>"));
    m_DlgLabel->SetSubCaption(tr("<ProductName>"));
  } else {
    m_DlgLabel->SetCaption(tr("<ProductName>"));
    m_DlgLabel->SetHasSubCaption(false);
  }
  m_CopyrightText->setText(tr("<ProductCopyright>"));
  m_VersionText->setText(QStringLiteral("%1 %2.%3").arg(ShortName()).arg(1).arg(2));
  m_URL->setText(tr("<CompanyHomeURL>"));
  m_EMail->setText(tr("<SalesEmail>"));
  m_Phone->setText(tr("<SalesPhone>"));
  connect(m_URL, qOverload<>(&CLabelEx::Clicked), this, &CAboutDialog::OnHomeURL);
  connect(m_EMail, qOverload<>(&CLabelEx::Clicked), this, &CAboutDialog::OnSalesEMail);
  connect(pushButton5, &QPushButton::clicked, this, &CAboutDialog::OnClose);
}

void CAboutDialog::OnHomeURL() { ShowShellError(this, m_URL->text(), QString()); }
void CAboutDialog::OnSalesEMail() { ShowShellError(this, QStringLiteral("mailto:") + m_EMail->text(), QString()); }

// ---- categories ----

CTemplateCheckItem::CTemplateCheckItem(QTreeWidget* list, const QString& category, bool p)
    : QTreeWidgetItem(list, kRttiCategoryTemplate), pinned(p) {
  setText(0, category);
  setExpanded(true);
}

CTemplateCheckItem::CTemplateCheckItem(QTreeWidgetItem* parent, HKADREMTASK h, const OSTREL_TASK_INFO& r)
    : QTreeWidgetItem(parent, kRttiCategoryTemplate), record(r), handle(h) {
  setText(0, r.name);
  setText(1, r.description);
  setIcon(0, Icon("624-business_object.png"));
  setFlags(flags() | Qt::ItemIsUserCheckable);
  setCheckState(0, Qt::Unchecked);
}

bool CTemplateCheckItem::operator<(const QTreeWidgetItem& other) const {
  const auto* o = dynamic_cast<const CTemplateCheckItem*>(&other);
  const bool asc = !treeWidget() || treeWidget()->header()->sortIndicatorOrder() == Qt::AscendingOrder;
  if (o)
    if (const int p = PinnedCompare(pinned, o->pinned, asc)) return p < 0;
  return QTreeWidgetItem::operator<(other);
}

CNewCategoryDlg::CNewCategoryDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CNewCategoryDlg"));
  setWindowTitle(QStringLiteral("Form2"));
  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(11, 11, 11, 11);
  top->setSpacing(6);
  m_TaskDlgLabel = Header(this, "m_TaskDlgLabel", "_2033-copy_Add.png", tr("Create new template category"), QString());
  top->addWidget(m_TaskDlgLabel);
  auto* nameRow = new QHBoxLayout;
  nameRow->addWidget(new QLabel(tr("Name of category:"), this));
  m_leName = Edit(this, "m_leName", 127);
  nameRow->addWidget(m_leName);
  top->addLayout(nameRow);
  auto* note = new QLabel(tr("The new category of templates will be created and existing template(s) being selected "
                             "below will be moved into this category."),
                          this);
  note->setObjectName(QStringLiteral("m_lbTaskDescription"));
  note->setWordWrap(true);
  top->addWidget(note);
  m_ctlCheckList = TwoColumnList(this, "m_ctlCheckList");
  m_ctlCheckList->setRootIsDecorated(true);
  top->addWidget(m_ctlCheckList, 1);
  m_pbOk = Button(this, "m_pbOk", tr("C&reate"));
  m_pbOk->setEnabled(false);
  m_pbOk->setDefault(true);
  m_pbCancel = Button(this, "m_pbCancel", tr("&Cancel"));
  top->addLayout(ButtonRow(m_pbOk, m_pbCancel));
  resize(447, 550);
  connect(m_pbOk, &QPushButton::clicked, this, &CNewCategoryDlg::On_Ok);
  connect(m_leName, &QLineEdit::textChanged, this, &CNewCategoryDlg::On_textChanged);
  connect(m_pbCancel, &QPushButton::clicked, this, &CNewCategoryDlg::On_Cancel);
  connect(m_ctlCheckList, &QTreeWidget::itemChanged, this, &CNewCategoryDlg::On_CheckListClicked);
}

std::uint32_t CNewCategoryDlg::Init(CKadremLayer* layer, CTabBarEx* tabs) {
  setWindowTitle(ShortName());
  m_ctlCheckList->setSortingEnabled(true);
  m_ctlCheckList->sortByColumn(0, Qt::DescendingOrder);
  m_ctlCheckList->header()->setSortIndicatorShown(true);
  m_leName->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[^<>&]+")), m_leName));
  QSignalBlocker block(m_ctlCheckList);
  for (int i = 0; tabs && i < tabs->count(); ++i) {
    auto* item = new CTemplateCheckItem(m_ctlCheckList, tabs->tabAt(i)->label, i == 0);
    m_categories.insert(tabs->tabAt(i)->label.toLower(), item);
  }
  HKADREMTASK t = nullptr;
  OSTREL_TASK_INFO record;
  std::uint32_t r = layer->FindFirstTask(layer->Store(), true, &t, &record);
  for (; r == 0; r = layer->FindNextTask(&t, &record)) {
    const QString category = record.category.isEmpty() ? kNotCategorized : record.category;
    CTemplateCheckItem* parent = m_categories.value(category.toLower());
    if (!parent) continue;
    new CTemplateCheckItem(parent, t, record);
    parent->setExpanded(true);
  }
  return r == OSTREL_E_NO_MORE_ITEMS ? 0 : r;
}

void CNewCategoryDlg::UpdateOk() { m_pbOk->setEnabled(!m_nameEmpty && m_ticked); }

void CNewCategoryDlg::On_textChanged(const QString& raw) {
  const QString text = raw.trimmed();
  m_nameExists = m_categories.contains(text.toLower());
  m_nameEmpty = text.isEmpty();
  UpdateOk();
}

QList<CTemplateCheckItem*> CNewCategoryDlg::CheckedTemplates() const {
  QList<CTemplateCheckItem*> out;
  for (QTreeWidgetItemIterator it(m_ctlCheckList); *it; ++it)
    if ((*it)->checkState(0) == Qt::Checked) out.append(static_cast<CTemplateCheckItem*>(*it));
  return out;
}

void CNewCategoryDlg::On_CheckListClicked() {
  m_ticked = !CheckedTemplates().isEmpty();
  UpdateOk();
}

void CNewCategoryDlg::On_Ok() {
  if (!m_nameExists) {
    accept();
    return;
  }
  ShowAssistantTextFor(m_leName, this, tr("Category already exists"),
                       tr("Name <b>%1</b> can not be applied for new category.").arg(m_leName->text()), QString(),
                       kIconWarning, 8, 0);
}

CRenameCategoryDlg::CRenameCategoryDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CRenameCategoryDlg"));
  setWindowTitle(QStringLiteral("Rename Category"));
  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(11, 11, 11, 11);
  cTaskDlgLabel3 = Header(this, "cTaskDlgLabel3", "_006-category_edit.png", tr("Rename category"),
                          tr("Please specify new unique name of category"));
  top->addWidget(cTaskDlgLabel3);
  m_leName = Edit(this, "m_leName");
  top->addWidget(m_leName);
  m_pbOk = Button(this, "m_pbOk", tr("OK"));
  m_pbOk->setDefault(true);
  m_pbCancel = Button(this, "m_pbCancel", tr("Cancel"));
  top->addLayout(ButtonRow(m_pbOk, m_pbCancel));
  resize(334, 148);
  connect(m_pbOk, &QPushButton::clicked, this, &CRenameCategoryDlg::On_Ok);
  connect(m_pbCancel, &QPushButton::clicked, this, &CRenameCategoryDlg::On_Cancel);
  connect(m_leName, &QLineEdit::textChanged, this, &CRenameCategoryDlg::On_NameCanged);
}

std::uint32_t CRenameCategoryDlg::Init(CTabBarEx* tabs) {
  setWindowTitle(ShortName());
  m_leName->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[^<>&]+")), m_leName));
  if (tabs && tabs->tab(tabs->currentTab())) m_leName->setText(tabs->tab(tabs->currentTab())->label);
  On_NameCanged(m_leName->text());
  m_leName->setFocus();
  return 0;
}

void CRenameCategoryDlg::On_NameCanged(const QString& text) {
  m_nameEmpty = text.trimmed().isEmpty();
  m_pbOk->setEnabled(!m_nameEmpty);
}
