// The new-task dialog and the new-task-from-template dialog, with the
// assignment targets they list.
#include "ostrel/Corvane/Dialogs.h"

#include <QComboBox>
#include <QDate>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTime>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ostrel/Corvane/DialogWidgets.h"
#include "ostrel/Corvane/ImageCollection.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/SchedulerOptions.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"

using namespace corvanedialogs;

namespace {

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

}  // namespace

// ---- assignment targets ----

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
