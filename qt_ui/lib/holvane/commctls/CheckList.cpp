// The check-list control.
#include "qt_ui/lib/holvane/commctls/CheckList.h"

#include <QAccessible>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPalette>

#include "qt_ui/lib/holvane/Repository.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {

const CClassFactoryRegistrar g_registerCheckListControl("CCheckListControl", [](QWidget* parent, const char* name) -> QWidget* {
  return new CCheckListControl(parent, name);
});

// Raises the control's toggling flag and holds its updates for a scope.
class ToggleScope {
 public:
  explicit ToggleScope(CCheckListControl* control, bool& flag) : m_control(control), m_flag(flag) {
    m_flag = true;
    if (m_control) m_control->setUpdatesEnabled(false);
  }
  ~ToggleScope() {
    if (m_control) m_control->setUpdatesEnabled(true);
    m_flag = false;
  }

 private:
  CCheckListControl* m_control;
  bool& m_flag;
};

bool g_noControlFlag = false;

}  // namespace

CCheckListControl::CCheckListControl(QWidget* parent, const char* name) : QTreeWidget(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  setColumnCount(0);
  connect(this, &QTreeWidget::currentItemChanged, this, [this] {
    QAccessibleValueChangeEvent e(this, QVariant());
    QAccessible::updateAccessibility(&e);
  });
  connect(this, &QTreeWidget::itemSelectionChanged, this, [this] {
    QAccessibleValueChangeEvent e(this, QVariant());
    QAccessible::updateAccessibility(&e);
  });
}

CCheckListControl::~CCheckListControl() {
  // Items leave the object map as they go, so they must go while it exists.
  DeleteAllItems();
}

void CCheckListControl::AddColumn(unsigned propId, const QString& caption, int alignment) {
  const int column = columnCount();
  setColumnCount(column + 1);
  headerItem()->setText(column, caption);
  headerItem()->setTextAlignment(column, Qt::Alignment(alignment));
  m_columnProperties.append(propId);
}

void CCheckListControl::BindToController(QObject*, CMVCRepositoryBase* repository) {
  m_repository = repository;
  m_bound = repository != nullptr;
}

void CCheckListControl::DeleteAllItems() {
  while (topLevelItemCount() > 0) delete takeTopLevelItem(topLevelItemCount() - 1);
  m_objects.clear();
}

void CCheckListControl::SetColMargin(int margin) {
  m_colMargin = margin;
  setStyleSheet(QStringLiteral("QTreeView::item { padding-left: %1px; padding-right: %1px; }").arg(margin));
}

void CCheckListControl::SetDrawLines(bool draw) {
  m_drawLines = draw;
  viewport()->update();
}

void CCheckListControl::SetLogMode(bool on) {
  if (on == m_logMode) return;
  m_logMode = on;
  if (!on) return;
  m_bound = false;
  AddColumn(kNoProperty, QObject::tr("State"), 0);
  AddColumn(kNoProperty, QObject::tr("Message"), 0);
  header()->setStretchLastSection(true);
  setSortingEnabled(false);
  header()->setSectionsClickable(false);
}

void CCheckListControl::OnObjectChanged(const QVariant& id, quint32 flags) {
  if (!m_bound) return;
  CCheckListItem* item = FindItem(id);
  if (!item) return;
  if (flags & 0x2) item->ReadContent();
  if (flags & 0x4) emit ReadObjectContent(item);
}

void CCheckListControl::ApplyBackground() {
  QPalette p = viewport()->palette();
  if (m_drawBkMode == eDrawBkModeGradient && !m_background.isNull())
    p.setBrush(QPalette::Base, QBrush(m_background));
  else
    p.setBrush(QPalette::Base, palette().brush(QPalette::Base));
  viewport()->setPalette(p);
  viewport()->update();
}

void CCheckListControl::SetDrawBkMode(DRAW_MODE mode) {
  if (mode == m_drawBkMode) return;
  if (mode == eDrawBkModeGradient && (m_background.isNull() || m_background.height() != height()))
    MakeGradientBackground(height(), &m_background);
  m_drawBkMode = mode;
  ApplyBackground();
}

void CCheckListControl::resizeEvent(QResizeEvent* event) {
  // A height of 1 is a passing state of a layout, not worth a new picture.
  if (m_drawBkMode == eDrawBkModeGradient &&
      (m_background.isNull() || (height() != m_background.height() && height() > 1))) {
    MakeGradientBackground(height(), &m_background);
    ApplyBackground();
  }
  QTreeWidget::resizeEvent(event);
}

void CCheckListControl::mouseDoubleClickEvent(QMouseEvent* event) {
  if (m_toggleOnDblClick) {
    QTreeWidget::mouseDoubleClickEvent(event);
    return;
  }
  QTreeWidgetItem* item = itemAt(event->position().toPoint());
  CCheckListItem* checkItem = CCheckListItem::GetItem(item);
  const bool wasEnabled = checkItem ? checkItem->IsItemEnabled() : (item && (item->flags() & Qt::ItemIsEnabled));
  // Neither opened, closed nor toggled: the click only reports itself.
  const bool expands = expandsOnDoubleClick();
  setExpandsOnDoubleClick(false);
  if (checkItem) checkItem->SetItemEnabled(false);
  QTreeWidget::mouseDoubleClickEvent(event);
  if (checkItem) checkItem->SetItemEnabled(wasEnabled);
  setExpandsOnDoubleClick(expands);
  if (!item || wasEnabled) emit doubleClicked(item, viewport()->mapToGlobal(event->position().toPoint()), 0);
}

// Items.

CCheckListItem::CCheckListItem(QTreeWidget* parent, const QVariant& id, QTreeWidgetItem* after)
    : QTreeWidgetItem(kType), m_id(id), m_control(qobject_cast<CCheckListControl*>(parent)) {
  if (parent) {
    const int at = after ? parent->indexOfTopLevelItem(after) + 1 : parent->topLevelItemCount();
    parent->insertTopLevelItem(at, this);
  }
  Init(after);
}

CCheckListItem::CCheckListItem(QTreeWidgetItem* parent, const QVariant& id, QTreeWidgetItem* after)
    : QTreeWidgetItem(kType), m_id(id) {
  if (parent) {
    const int at = after ? parent->indexOfChild(after) + 1 : parent->childCount();
    parent->insertChild(at, this);
    m_control = qobject_cast<CCheckListControl*>(parent->treeWidget());
  }
  // A new child takes over a decided parent's state, and says so.
  CCheckListItem* up = GetItem(parent);
  if (up && up->state() != NoChange) {
    ToggleScope scope(m_control, m_control ? m_control->m_toggling : g_noControlFlag);
    setState(up->state());
  }
  Init(after);
}

void CCheckListItem::Init(QTreeWidgetItem*) {
  m_internal = true;
  setFlags(flags() | Qt::ItemIsUserCheckable);
  if (data(0, Qt::CheckStateRole).isNull()) setCheckState(0, Qt::Unchecked);
  m_internal = false;
  if (m_control && m_id.isValid()) m_control->m_objects.insert(m_id.toString(), this);
  ReadContent();
}

CCheckListItem::~CCheckListItem() {
  if (m_control && m_id.isValid()) m_control->m_objects.remove(m_id.toString());
}

CCheckListItem* CCheckListItem::GetItem(QTreeWidgetItem* item) {
  if (!item || item->type() < 0x10000 || item->type() > 0x1FFFF) return nullptr;
  return static_cast<CCheckListItem*>(item);
}

void CCheckListItem::ReadContent() {
  CCheckListControl* c = Control();
  if (!m_id.isValid() || !c || !c->m_bound || !c->m_repository) return;
  QVector<QVariant> values;
  c->m_repository->GetValues(c->m_columnProperties, m_id, values);
  for (int i = 0; i < values.size(); ++i) setText(i, values[i].toString());
  QVariant v;
  if (c->m_repository->GetValue(kPropSmallIcon, m_id, &v) == 0 && v.typeId() == QMetaType::QPixmap)
    setIcon(0, QIcon(v.value<QPixmap>()));
  if (c->m_repository->GetValue(kPropHasChildren, m_id, &v) == 0)
    setChildIndicatorPolicy(v.toBool() ? ShowIndicator : DontShowIndicatorWhenChildless);
}

void CCheckListItem::SetItemEnabled(bool enabled) {
  m_enabled = enabled;
  m_internal = true;
  setFlags(enabled ? (flags() | Qt::ItemIsEnabled) : (flags() & ~Qt::ItemIsEnabled));
  m_internal = false;
}

void CCheckListItem::setData(int column, int role, const QVariant& value) {
  if (column == 0 && role == Qt::CheckStateRole && !m_internal) {
    // The view toggles the box on a click or a key: that is the user's toggle.
    if (value.toInt() != state()) activate();
    return;
  }
  const bool stateChanged = column == 0 && role == Qt::CheckStateRole && value != data(0, role);
  QTreeWidgetItem::setData(column, role, value);
  if (stateChanged) stateChange(isOn());
}

void CCheckListItem::RemoveCheckBox() {
  m_internal = true;
  setFlags(flags() & ~Qt::ItemIsUserCheckable);
  QTreeWidgetItem::setData(0, Qt::CheckStateRole, QVariant());
  m_internal = false;
}

void CCheckListItem::setState(State s) {
  m_internal = true;
  setCheckState(0, static_cast<Qt::CheckState>(s));
  m_internal = false;
}

void CCheckListItem::setOn(bool on) {
  setState(on ? On : Off);
  Propagate();
}

void CCheckListItem::stateChange(bool) {
  CCheckListControl* c = Control();
  if (c && c->m_toggling) emit c->ItemStateChanged(this);
}

void CCheckListItem::activate() {
  CCheckListControl* c = Control();
  ToggleScope scope(c, c ? c->m_toggling : g_noControlFlag);
  const State before = state();
  // A plain two-state toggle: a click never leaves NoChange behind.
  setState(before == On ? Off : On);
  if (state() != before) Propagate();
}

void CCheckListItem::Propagate() {
  const bool autoParent = Control() ? Control()->m_autoParentState : true;
  CCheckListItem* x = this;
  for (CCheckListItem* p = GetItem(x->parent()); p; x = p, p = GetItem(p->parent())) {
    State a = x->state();
    bool differs = false;
    for (int i = 0; i < p->childCount(); ++i) {
      CCheckListItem* child = GetItem(p->child(i));
      QTreeWidgetItem* raw = p->child(i);
      const bool enabled = child ? child->m_enabled : bool(raw->flags() & Qt::ItemIsEnabled);
      if (!enabled && raw->childCount() == 0) continue;
      if (child && child->state() != a) {
        differs = true;
        break;
      }
    }
    if (differs) a = NoChange;
    else if (a == On && !autoParent) a = NoChange;
    p->setState(a);
  }
  const State s = state();
  if (s == NoChange) return;
  QList<QTreeWidgetItem*> work{this};
  while (!work.isEmpty()) {
    CCheckListItem* node = GetItem(work.takeFirst());
    if (!node) continue;
    if (node->m_enabled) node->setState(s);
    for (int i = node->childCount() - 1; i >= 0; --i) work.prepend(node->child(i));
  }
}
