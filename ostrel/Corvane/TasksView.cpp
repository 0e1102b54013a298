// The tasks view of the main window, the task pane beside both views, the
// task commands and the links of the pane's texts.
#include "ostrel/Corvane/Console.h"

#include <QDir>
#include <QHeaderView>
#include <QMenu>
#include <QStackedWidget>
#include <QTreeWidget>

#include "ostrel/Corvane/Dialogs.h"
#include "qt_ui/lib/holvane/ConsoleHelpers.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/RichText.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"

// ---- tasks view ----

CTaskListItem* COSTRELConsole::SelectedTaskRow() const {
  const QList<QTreeWidgetItem*> items = m_pTaskListView->selectedItems();
  return items.isEmpty() ? nullptr : dynamic_cast<CTaskListItem*>(items.first());
}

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
