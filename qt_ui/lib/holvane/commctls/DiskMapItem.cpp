// The base of every box of the disk map: extents, states, texts, the tree of
// items under the view, and the layouts that turn sizes into widths.
#include "qt_ui/lib/holvane/commctls/DiskMap.h"

#include <QApplication>
#include <QBoxLayout>
#include <QFontMetrics>
#include <QPainter>
#include <QSpacerItem>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <algorithm>
#include <cmath>
#include <functional>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/commctls/DiskMapHelpers.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"

using namespace diskmap;

namespace {

// Children are ordered by first sector; a placeholder goes before the item
// at the same sector, so the order does not depend on the sort.
bool ComesBefore(const CUDRItem* a, const CUDRItem* b) {
  if (!a) return b != nullptr;
  if (!b) return false;
  const quint64 fa = a->GetItemConstraint(eCurrentExtent).first, fb = b->GetItemConstraint(eCurrentExtent).first;
  if (fa != fb) return fa < fb;
  return qobject_cast<const CUDRMarkUpItem*>(a) && !qobject_cast<const CUDRMarkUpItem*>(b);
}

}  // namespace

CUDRItem::CUDRItem(QObject* parent, const char* name) : QObject(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  ReadItemColors();
  m_possible = 0x19;
  auto* parentItem = qobject_cast<CUDRItem*>(parent);
  auto* view = qobject_cast<CUDRContainer*>(parent);
  if (!parentItem && !view) return;
  if (parentItem) connect(this, &QObject::destroyed, parentItem, &CUDRItem::OnItemDestroyed);
  CUDRContainer* c = GetContainer();
  if (parentItem) {
    parentItem->m_children.append(this);
    if (c) connect(this, &QObject::destroyed, c, &CUDRContainer::OnItemDestroyed);
  } else {
    connect(this, &QObject::destroyed, view, &CUDRContainer::OnItemDestroyed);
    view->m_items.append(this);
  }
  if (c) c->RebuildFocusList();
}

CUDRItem::~CUDRItem() = default;

_ItemConstraints CUDRItem::GetItemConstraint(ITEM_CONSTAINTS which) const {
  if (which < 0 || which >= 3 || !m_constraints[which].IsSet()) return _ItemConstraints{0, 0, 0};
  return m_constraints[which];
}

void CUDRItem::SetItemConstraint(ITEM_CONSTAINTS which, const _ItemConstraints& c) {
  if (which < 0 || which >= 3) return;
  m_constraints[which] = c;
  if (which == eCurrentExtent)
    if (CUDRItem* p = GetParentItem()) p->SortChildren();
}

void CUDRItem::SortChildren() { std::stable_sort(m_children.begin(), m_children.end(), ComesBefore); }

void CUDRItem::SetItemStates(unsigned s) {
  if ((s != 0 && (s & m_possible) == 0) || s == m_states) {
    UpdateColors();
    return;
  }
  m_states = s & m_possible;
  UpdateColors();
  RepaintItem(true);
}

void CUDRItem::SetItemPossibleStates(unsigned s) {
  m_captionFlags &= ~eShowCheckIndicator;
  if (s & eStateChecked) m_captionFlags |= eShowCheckIndicator;
  const bool selectableChanged = ((m_possible ^ s) & eStateSelected) != 0;
  m_possible = s | ((s & eStateSelected) ? 0x18u : 0u);
  if (selectableChanged)
    if (CUDRContainer* c = GetContainer()) c->RebuildFocusList();
  SetItemStates(m_states);
}

bool CUDRItem::AddStates(unsigned s) {
  if ((s & m_possible) != s) return false;
  m_states |= s;
  return true;
}

bool CUDRItem::SetSelected(bool select) {
  CUDRContainer* c = GetContainer();
  if (!c) return false;
  return c->SelectItem(this, select, 0);
}

CUDRHDDItem* CUDRItem::GetHDDItem() {
  for (QObject* o = this; o; o = o->parent())
    if (auto* d = qobject_cast<CUDRHDDItem*>(o)) return d;
  return nullptr;
}

bool CUDRItem::GetIsLogical() const { return qobject_cast<CUDRExtPartItem*>(parent()) != nullptr; }

CUDRItem* CUDRItem::GetParentItem() const { return qobject_cast<CUDRItem*>(parent()); }

namespace {
const QList<CUDRItem*>* SiblingList(const CUDRItem* item) {
  if (auto* p = qobject_cast<CUDRItem*>(item->parent())) return &p->Children();
  if (auto* v = qobject_cast<CUDRContainer*>(item->parent())) return &v->Items();
  return nullptr;
}
}  // namespace

CUDRItem* CUDRItem::GetPrevSibling() const {
  const QList<CUDRItem*>* list = SiblingList(this);
  if (!list) return nullptr;
  const qsizetype i = list->indexOf(const_cast<CUDRItem*>(this));
  return i > 0 ? list->at(i - 1) : nullptr;
}

CUDRItem* CUDRItem::GetNextSibling() const {
  const QList<CUDRItem*>* list = SiblingList(this);
  if (!list) return nullptr;
  const qsizetype i = list->indexOf(const_cast<CUDRItem*>(this));
  return i >= 0 && i + 1 < list->size() ? list->at(i + 1) : nullptr;
}

CUDRContainer* CUDRItem::GetContainer() {
  if (!m_containerLooked) {
    for (QObject* o = parent(); o; o = o->parent())
      if (auto* c = qobject_cast<CUDRContainer*>(o)) {
        m_container = c;
        break;
      }
    m_containerLooked = true;
  }
  return m_container;
}

bool CUDRItem::RepaintItem(bool recalc) {
  CUDRContainer* c = GetContainer();
  if (!c) return false;
  c->RepaintItem(this, recalc);
  return true;
}

void CUDRItem::SetCaptionFlags(unsigned f) {
  m_captionFlags = f;
  RepaintItem(true);
}

void CUDRItem::ClearCaptionFlags(unsigned f) {
  if (m_captionFlags & f) SetCaptionFlags(m_captionFlags & ~f);
}

void CUDRItem::SetItemColor(const QColor& color, int tag) {
  m_itemColor = color;
  m_colorTag = tag;
  RepaintItem(true);
}

void CUDRItem::SetColorType(int type) {
  m_colorType = type;
  ReadItemColors();
  UpdateColors();
}

bool CUDRItem::IsLinkedTo(const CUDRItem* other) const { return other && m_linked.contains(other->m_id); }

void CUDRItem::OnItemDestroyed(QObject* object) { DropFrom(m_children, object); }

void CUDRItem::DeleteAllChildren() {
  const QList<CUDRItem*> gone = m_children;
  m_children.clear();
  for (CUDRItem* c : gone) c->deleteLater();
  RepaintItem(true);
}

bool CUDRItem::GetTipInfo(int part, QRect* rect, QString* text) {
  if (part != 1) return false;
  *rect = m_propButtonRect;
  *text = T("Click here to view item properties");
  return true;
}

QRect CUDRItem::GetWindowRect() {
  if (m_windowRect.isEmpty()) {
    CUDRHDDItem* disk = GetHDDItem();
    if (!disk || disk == this) return {};
    m_windowRect = m_rect.translated(disk->GetWindowRect().topLeft());
  }
  return m_windowRect;
}

QString CUDRItem::GetInfoString() { return T("No information available"); }

QPalette CUDRItem::GetColorGroup(int which) {
  QPalette p = GetContainer() ? GetContainer()->palette() : ActivePalette();
  p.setCurrentColorGroup(which == 0 ? QPalette::Disabled : which == 2 ? QPalette::Inactive : QPalette::Active);
  return p;
}

QFont CUDRItem::GetItemFont() const { return QApplication::font(); }

int CUDRItem::BoldLineHeight() { return QFontMetrics(BoldFont()).height(); }
int CUDRItem::LineHeight() { return QFontMetrics(QApplication::font()).height(); }

int CUDRItem::GetScalingMode() {
  CUDRContainer* c = GetContainer();
  return c ? c->ScalingMode() : eScaleLinearReadable;
}

int CUDRItem::ScaleToPixels(int width, quint64 size) {
  const int mode = GetScalingMode();
  if (mode == eScaleLinear || mode == eScaleLinearReadable) {
    const quint64 own = Size(this);
    if (own == 0) return 0;
    // 128-bit product: sector counts past 2^44 times a width would wrap.
    const unsigned __int128 w = static_cast<unsigned __int128>(static_cast<quint64>(std::max(width, 0))) * size / own;
    return static_cast<int>(std::min<unsigned __int128>(w, 0x7FFFFFFF));
  }
  if (mode == eScaleLogarithmic) {
    if (size == 0 || m_logScaleSum <= 0) return 0;
    return static_cast<int>(std::trunc(std::log10(static_cast<double>(size)) * width * 1.5 / m_logScaleSum));
  }
  return 0;
}

QSize CUDRItem::GetButtonPanelSize() {
  if (m_captionFlags == 0) return m_buttonPanelSize = QSize(-1, -1);
  int w = 0, h = 0;
  if (m_captionFlags & eShowCheckIndicator) {
    w = QApplication::style()->pixelMetric(QStyle::PM_IndicatorWidth);
    h = QApplication::style()->pixelMetric(QStyle::PM_IndicatorHeight);
  }
  if (m_captionFlags & eShowPropButton) {
    w = std::max(w, 16);
    h += 16;
  }
  return m_buttonPanelSize = QSize(w, h);
}

QHBoxLayout* CUDRItem::BuildLayout(int width) {
  if (GetScalingMode() == eScaleLogarithmic) {
    m_logScaleSum = 0;
    for (CUDRItem* c : m_children)
      if (Size(c) != 0) m_logScaleSum += std::log10(static_cast<double>(Size(c)));
  }
  auto* row = new QHBoxLayout;
  row->setContentsMargins(m_border, m_border, m_border, m_border);
  row->setSpacing(2);
  const quint64 ownFirst = GetItemConstraint(eCurrentExtent).first;
  int pos = 0;
  for (CUDRItem* c : m_children) {
    const int w = ScaleToPixels(width, Size(c));
    const quint64 cf = c->GetItemConstraint(eCurrentExtent).first;
    const int offset = GetScalingMode() == eScaleLogarithmic ? pos : ScaleToPixels(width, cf > ownFirst ? cf - ownFirst : 0);
    if (!qobject_cast<CUDRMarkUpItem*>(c) && offset - pos > 10)
      row->addSpacerItem(new QSpacerItem(offset - pos, 1, QSizePolicy::Maximum, QSizePolicy::Minimum));
    pos = offset + w;
    row->addLayout(c->BuildLayout(w));
  }
  auto* outer = new QHBoxLayout;
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addSpacerItem(new QSpacerItem(0, m_minSize.height(), QSizePolicy::Fixed, QSizePolicy::Minimum));
  auto* v = new QVBoxLayout;
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  v->addSpacerItem(new QSpacerItem(m_minSize.width(), 0, QSizePolicy::Minimum, QSizePolicy::Fixed));
  outer->addLayout(v);
  m_layout = outer;
  SetUpItemLayout(v, row, width);
  m_windowRect = QRect();
  return outer;
}

void CUDRItem::ApplyGeometry() {
  if (!m_layout) return;
  QRect r = m_layout->geometry();
  ExpandTo(r, m_layout->minimumSize(), m_layout->maximumSize());
  m_rect = r;
  CalculateClientArea();
  for (CUDRItem* c : m_children) c->ApplyGeometry();
}

QRect CUDRItem::ComputeGeometry(int width, int height) {
  QHBoxLayout* outer = BuildLayout(width);
  outer->setGeometry(QRect(0, 0, width, std::max(height, outer->minimumSize().height())));
  ApplyGeometry();
  delete outer;
  std::function<void(CUDRItem*)> clear = [&](CUDRItem* i) {
    i->m_layout = nullptr;
    for (CUDRItem* c : i->m_children) clear(c);
  };
  clear(this);
  return m_rect;
}

void CUDRItem::DrawItem(QPainter* p) {
  DrawItemBackground(p);
  DrawItemState(p);
  DrawItemElements(p);
  if (!m_drawSelfOnly)
    for (CUDRItem* c : m_children) c->DrawItem(p);
}

void CUDRItem::DrawItemBackground(QPainter* p) {
  DrawGradientRoundRect(p, m_rect.adjusted(1, 1, -1, -1), m_gradientStart, m_gradientEnd, Scheme().border,
                        (GetEffectiveStates() & eStateSelected) ? 5 : 1, 0);
  p->setBackground(m_middle);
}

void CUDRItem::DrawItemState(QPainter* p) {
  const int h = m_border / 2;
  const QRect a = m_rect.adjusted(h, h, -h, -h);
  const QRect b = m_rect.adjusted(h, h, -(h - 1), -(h - 1));
  if (GetEffectiveStates() & (eStateMarked | eStateSelected)) DrawRoundRect(p, b, QColor(), Scheme().selectedBorder, 2);
  CUDRContainer* c = GetContainer();
  if ((GetEffectiveStates() & eStateFocused) && c && c->hasFocus()) {
    QStyleOptionFocusRect o;
    o.rect = a;
    o.palette = GetColorGroup(1);
    o.backgroundColor = m_middle;
    c->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &o, p, c);
  }
}

void CUDRItem::DrawItemElements(QPainter* p) {
  if (!(m_captionFlags & eShowPropButton) || m_propButtonRect.isNull()) return;
  const QImage image = LoadResourceImage(QStringLiteral("question"));
  if (!image.isNull()) p->drawImage(m_propButtonRect, image);
}

bool CUDRItem::InternalHitTest(QPoint point, int* cursor, int* part, CUDRItem** item) {
  for (CUDRItem* c : m_children)
    if (c->InternalHitTest(point, cursor, part, item)) return true;
  *item = nullptr;
  *cursor = GetDefaultCursor();
  *part = 0;
  if (!m_rect.contains(point)) return false;
  *item = this;
  if (m_propButtonRect.contains(point)) {
    *cursor = 13;
    *part = 1;
  } else {
    *part = 6;
  }
  return true;
}

int CUDRItem::GetDefaultCursor() {
  CUDRContainer* c = GetContainer();
  return (m_possible & eStateSelected) || (c && c->PropagateSelection()) ? -1 : 14;
}
