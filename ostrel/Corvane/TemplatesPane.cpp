// The templates pane of the main window: its categories, the template
// commands and the drag and drop of templates onto a category or a client.
#include "ostrel/Corvane/Console.h"

#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QSplitter>
#include <QToolButton>
#include <QTreeWidget>

#include "ostrel/Corvane/DialogWidgets.h"
#include "ostrel/Corvane/Dialogs.h"
#include "qt_ui/lib/holvane/ConsoleHelpers.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/TabBar.h"
#include "qt_ui/lib/holvane/commdlgs/MessageBox.h"

namespace {
using corvanedialogs::kNotCategorized;

}  // namespace

// ---- templates panel ----

CTemplateItem* COSTRELConsole::SelectedTemplate() const {
  QListWidgetItem* item = m_pTemplatesListBox->currentItem();
  return item && item->isSelected() ? dynamic_cast<CTemplateItem*>(item) : nullptr;
}

void COSTRELConsole::OnViewTaskTemplatesPane(bool on) {
  if (on) {
    const QByteArray h = LoadWindowState(QStringLiteral("Splitters/SplitterH"));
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
  const QString current = ConsoleSettings().GetText(QStringLiteral("CurrentTemplateTab"), kNotCategorized);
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
  CXMLSettingsBlock settings = ConsoleSettings();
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
  ConsoleSettings().PutText(QStringLiteral("CurrentTemplateTab"), category.isEmpty() ? kNotCategorized : category);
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
  ConsoleSettings().PutText(QStringLiteral("CurrentTemplateTab"), name);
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
  ConsoleSettings().PutText(QStringLiteral("CurrentTemplateTab"), category.isEmpty() ? kNotCategorized : category);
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
    ConsoleSettings().PutText(QStringLiteral("CurrentTemplateTab"), category.isEmpty() ? kNotCategorized : category);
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
