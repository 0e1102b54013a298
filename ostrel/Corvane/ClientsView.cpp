// The clients and groups view of the main window and its commands.
#include "ostrel/Corvane/Console.h"

#include <QDir>
#include <QHeaderView>
#include <QMenu>
#include <QStackedWidget>
#include <QTreeWidget>

#include "ostrel/Corvane/Dialogs.h"
#include "ostrel/Corvane/ImageCollection.h"
#include "qt_ui/lib/holvane/ConsoleHelpers.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"

namespace {

QString HandleKey(const void* handle) { return QStringLiteral("%1").arg(quintptr(handle), 8, 16, QLatin1Char('0')); }

QString CurrentKey(QTreeWidgetItem* item) {
  auto* tree = dynamic_cast<CTreeItem*>(item);
  if (!tree) return QString();
  const void* handle = item->type() == kRttiClient
                           ? (item->parent() ? dynamic_cast<CItem*>(item->parent())->GetHandle() : nullptr)
                           : tree->GetHandle();
  return HandleKey(handle) + QLatin1Char('+') + tree->GetFolderName();
}

}  // namespace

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
