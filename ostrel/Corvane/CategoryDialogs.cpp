// The new-category and rename-category dialogs of the templates pane.
#include "ostrel/Corvane/Dialogs.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ostrel/Corvane/DialogWidgets.h"
#include "ostrel/Corvane/ImageCollection.h"
#include "qt_ui/lib/holvane/commctls/Assistant.h"
#include "qt_ui/lib/holvane/commctls/HintControls.h"
#include "qt_ui/lib/holvane/commctls/TabBar.h"
#include "qt_ui/lib/holvane/commctls/TitleBar.h"
#include "qt_ui/lib/holvane/commdlgs/Dialogs.h"

using namespace corvanedialogs;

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
