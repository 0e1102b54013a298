// The disk map view, its items, colour schemes and drags.
#include "qt_ui/lib/holvane/commctls/DiskMap.h"

#include <QAccessible>
#include <QApplication>
#include <QBoxLayout>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QHash>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <functional>
#include <qdrawutil.h>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/XMLSettings.h"
#include "qt_ui/lib/holvane/app/VandrelApp.h"
#include "qt_ui/lib/holvane/commctls/FSItem.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {

const CClassFactoryRegistrar g_register("CUDRContainer", [](QWidget* parent, const char* name) -> QWidget* {
  return new CUDRContainer(parent, name);
});

QString T(const char* text) { return QCoreApplication::translate("CUDRItem", text); }

QPalette ActivePalette() {
  QPalette p = qApp ? QApplication::palette() : QPalette();
  p.setCurrentColorGroup(QPalette::Active);
  return p;
}

QHash<int, UDRColorScheme>& Cache() {
  static QHash<int, UDRColorScheme> cache;
  return cache;
}

QFont BoldFont() {
  QFont f = QApplication::font();
  f.setWeight(QFont::Bold);
  return f;
}

// Children are ordered by first sector; a placeholder goes before the item
// at the same sector, so the order does not depend on the sort.
bool ComesBefore(const CUDRItem* a, const CUDRItem* b) {
  if (!a) return b != nullptr;
  if (!b) return false;
  const quint64 fa = a->GetItemConstraint(eCurrentExtent).first, fb = b->GetItemConstraint(eCurrentExtent).first;
  if (fa != fb) return fa < fb;
  return qobject_cast<const CUDRMarkUpItem*>(a) && !qobject_cast<const CUDRMarkUpItem*>(b);
}

quint64 Size(const CUDRItem* item) { return item->GetItemConstraint(eCurrentExtent).size; }

void ExpandTo(QRect& r, const QSize& min, const QSize& max) {
  r.setWidth(std::clamp(r.width(), min.width(), std::max(min.width(), max.width())));
  r.setHeight(std::clamp(r.height(), min.height(), std::max(min.height(), max.height())));
}

}  // namespace

// ---- colour schemes ----

UDRColorScheme BuiltInColorScheme() {
  const QPalette pal = ActivePalette();
  UDRColorScheme s;
  s.selectedBorder = QColor(255, 200, 60);
  s.border = pal.color(QPalette::Dark);
  s.backgroundStart = QColor(255, 255, 255);
  s.backgroundEnd = QColor(214, 208, 197);
  s.highlightStart = QColor(254, 238, 186);
  s.highlightEnd = QColor(254, 213, 132);
  s.disabledStart = s.disabledEnd = s.freeSpace = QColor(245, 244, 234);
  s.freeSpaceBorder = pal.color(QPalette::Dark);
  s.text = pal.color(QPalette::ButtonText);
  s.adjustTextColor = s.adjustFreeSpaceColor = true;
  s.freeSpaceLumFactor = 105;
  s.freeSpaceBorderLumFactor = 135;
  return s;
}

bool LoadColorScheme(UDRColorScheme& scheme, int type) {
  auto* app = qobject_cast<CVandrelApp*>(QCoreApplication::instance());
  if (!app) return false;
  const CXMLSettingsBlock root = app->GetAppSettings();
  if (!root.IsValid()) return false;
  const QString hex = QString::number(static_cast<quint32>(type), 16);
  const CXMLSettingsBlock b = root.GetFirstChildBlock(QStringLiteral("UDRSettings/UDRColor[@Type='%1']").arg(hex));
  if (!b.IsValid()) return false;
  const QPalette pal = ActivePalette();
  scheme.selectedBorder = b.GetColor("SelectedBorder", QColor(255, 200, 60));
  scheme.border = b.GetColor("Border", pal.color(QPalette::Shadow));
  scheme.backgroundStart = b.GetColor("BackgroundStart", QColor(255, 255, 255));
  scheme.backgroundEnd = b.GetColor("BackgroundEnd", QColor(214, 208, 197));
  scheme.highlightStart = b.GetColor("HighlightStart", QColor(254, 238, 186));
  scheme.highlightEnd = b.GetColor("HighlightEnd", QColor(254, 213, 132));
  scheme.disabledStart = b.GetColor("DisabledStart", QColor(245, 244, 234));
  scheme.disabledEnd = b.GetColor("DisabledEnd", QColor(245, 244, 234));
  scheme.freeSpace = b.GetColor("FreeSpace", QColor(245, 244, 234));
  scheme.freeSpaceBorder = b.GetColor("FreeSpaceBorder", pal.color(QPalette::Shadow));
  scheme.text = b.GetColor("Text", pal.color(QPalette::ButtonText));
  scheme.adjustTextColor = b.GetBool("AdjustTextColor", true);
  scheme.adjustFreeSpaceColor = b.GetBool("AdjustFreeSpaceColor", true);
  scheme.freeSpaceLumFactor = b.GetInt("FreeSpaceLumFactor", 110);
  scheme.freeSpaceBorderLumFactor = b.GetInt("FreeSpaceBorderLumFactor", 130);
  return true;
}

UDRColorScheme GetColorScheme(int type) {
  auto& cache = Cache();
  if (auto it = cache.constFind(type); it != cache.constEnd()) return *it;
  UDRColorScheme s = BuiltInColorScheme();
  if (LoadColorScheme(s, type)) {
    cache.insert(type, s);
    return s;
  }
  if (!cache.contains(-1)) {
    UDRColorScheme fallback = BuiltInColorScheme();
    LoadColorScheme(fallback, -1);
    cache.insert(-1, fallback);
  }
  return cache.value(-1);
}

void ResetColorSchemeCache() { Cache().clear(); }

// ---- CUDRItem ----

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

namespace {
// A destroyed object is a QObject only by now: compared by address, never
// cast back.
bool Same(const CUDRItem* item, const QObject* object) {
  return static_cast<const void*>(item) == static_cast<const void*>(object);
}
void DropFrom(QList<CUDRItem*>& list, const QObject* object) {
  list.removeIf([object](CUDRItem* i) { return Same(i, object); });
}
}  // namespace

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

void CUDRItem::ReadItemColors() {
  const UDRColorScheme s = Scheme();
  m_gradientStart = s.backgroundStart;
  m_gradientEnd = s.backgroundEnd;
  m_textColor = s.text;
  UpdateMiddleColor();
}

void CUDRItem::UpdateColors() {
  const UDRColorScheme s = Scheme();
  if ((m_states & eStateMarked) && !(m_possible & eStateSelected)) {
    m_gradientStart = s.highlightStart;
    m_gradientEnd = s.highlightEnd;
  } else if (m_states & eStateHot) {
    m_gradientStart = s.backgroundStart.lighter(120);
    m_gradientEnd = s.backgroundEnd.lighter(120);
  } else if ((m_possible & eStateSelected) || qobject_cast<CUDRMarkUpItem*>(this)) {
    m_gradientStart = s.backgroundStart;
    m_gradientEnd = s.backgroundEnd;
  } else {
    m_gradientStart = m_gradientEnd = s.backgroundEnd;
  }
  UpdateMiddleColor();
  UpdateTextColor();
}

void CUDRItem::UpdateMiddleColor() {
  if (m_gradientStart == m_gradientEnd) {
    m_middle = m_gradientStart;
    return;
  }
  const auto mid = [](int a, int b) { return a + (b - a) / 2; };
  m_middle = QColor(mid(m_gradientStart.red(), m_gradientEnd.red()), mid(m_gradientStart.green(), m_gradientEnd.green()),
                    mid(m_gradientStart.blue(), m_gradientEnd.blue()));
}

void CUDRItem::UpdateTextColor() {
  if (!Scheme().adjustTextColor) return;
  int h, l, s, ht, lt, st;
  RGBToHLS(m_middle, &h, &l, &s);
  RGBToHLS(GetColorGroup(1).color(QPalette::Text), &ht, &lt, &st);
  int lum = (l >= 150 || (h >= 21 && h <= 130)) ? 0 : 240;
  if (!(m_possible & eStateSelected)) lum = lum == 240 ? 140 : 100;
  m_textColor = HLSToRGB(ht, lum, st);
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

QPixmap CUDRItem::CreateDragImage() {
  if (m_rect.width() <= 0 || m_rect.height() <= 0) return {};
  QImage image(m_rect.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.translate(-m_rect.topLeft());
    const bool self = m_drawSelfOnly;
    if (qobject_cast<CUDRExtPartItem*>(this) && (m_states & eStateResizing)) m_drawSelfOnly = true;
    DrawItem(&p);
    m_drawSelfOnly = self;
  }
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x)
      if (qAlpha(line[x]) == 255 && (line[x] & 0xFFFFFF) != 0) line[x] = qRgba(qRed(line[x]), qGreen(line[x]), qBlue(line[x]), 160);
  }
  return QPixmap::fromImage(image);
}

bool CUDRItem::IsNeighbour(const CUDRItem* other) const {
  return other && (other == GetPrevSibling() || other == GetNextSibling());
}

bool CUDRItem::HasFreeSpaceNeighbour() const {
  const CUDRItem* p = GetPrevSibling();
  const CUDRItem* n = GetNextSibling();
  return (p && p->m_objectType == kUdrFreeSpace) || (n && n->m_objectType == kUdrFreeSpace);
}

QRect CUDRItem::GetExtentRectWithFreeSpace() {
  QRect r = GetWindowRect();
  if (CUDRItem* p = GetPrevSibling(); p && p->m_objectType == kUdrFreeSpace) r |= p->GetWindowRect();
  if (CUDRItem* n = GetNextSibling(); n && n->m_objectType == kUdrFreeSpace) r |= n->GetWindowRect();
  return r;
}

_ItemConstraints CUDRItem::GetMoveRange() const {
  _ItemConstraints r = GetItemConstraint(eCurrentExtent);
  if (const CUDRItem* p = GetPrevSibling(); p && p->m_objectType == kUdrFreeSpace)
    r.first = p->GetItemConstraint(eMaximumExtent).first;
  if (const CUDRItem* n = GetNextSibling(); n && n->m_objectType == kUdrFreeSpace)
    r.last = n->GetItemConstraint(eMaximumExtent).last;
  r.size = r.last - r.first + 1;
  return r;
}

QRect CUDRItem::GetMinResizeRect(int mode) {
  const QRect own = GetWindowRect();
  if (m_objectType == kUdrExtended) {
    QRect u;
    for (CUDRItem* c : m_children)
      if (c->m_objectType == kUdrPartition) u |= c->GetWindowRect();
    if (u.isEmpty()) {
      QRect r = own;
      r.setWidth(2 * m_border);
      if (mode == 4) r.moveRight(own.right());
      return r;
    }
    return u.adjusted(-m_border, 0, m_border, 0).intersected(own);
  }
  QRect r = own;
  const quint64 current = Size(this);
  quint64 m = current;
  for (int i = 1; i < 3; ++i)
    if (m_constraints[i].IsSet()) m = std::min(m, m_constraints[i].size);
  // An item of no size has nothing to shrink to.
  int w = current ? static_cast<int>(std::trunc(static_cast<double>(m) / static_cast<double>(current) * own.width())) : 0;
  w = std::max(w, 2 * m_border);
  if (w < own.width()) {
    r.setWidth(w);
    if (mode == 4) r.moveLeft(own.right() - w + 1);
  }
  return r;
}

QRect CUDRItem::GetMaxResizeRect(int mode) {
  QRect e = GetExtentRectWithFreeSpace();
  const _ItemConstraints range = GetMoveRange();
  const quint64 m = GetItemConstraint(eMaximumExtent).size;
  if (range.size < m) {
    int w;
    if (e.width() > 3 * m_border) {
      w = static_cast<int>(std::trunc(static_cast<double>(m) / static_cast<double>(range.size) * e.width()));
    } else {
      CUDRItem* parentItem = GetParentItem();
      w = parentItem ? parentItem->ScaleToPixels(parentItem->GetRect().width(), m) : e.width();
    }
    const int right = e.right();
    e.setWidth(w);
    if (mode == 4) e.moveRight(right);
  }
  return e;
}

// ---- CUDRPartItem ----

CUDRPartItem::CUDRPartItem(QObject* parent, const char* name) : CUDRItem(parent, name) { m_objectType = kUdrPartition; }

void CUDRPartItem::SetFreeSectors(quint64 n) {
  m_free = n;
  if (m_captionFlags & eShowUsageBar) RepaintItem(true);
}

void CUDRPartItem::SetSectorSize(int n) {
  m_sectorSize = n;
  if (m_captionFlags & eShowUsageBar) RepaintItem(true);
}

QString CUDRPartItem::GetSizeText() const {
  QString text = GetFormattedSize(static_cast<quint64>(m_sectorSize) * m_total);
  if (!m_fileSystem.isEmpty()) text += QLatin1Char(' ') + m_fileSystem;
  return text;
}

quint64 CUDRPartItem::GetTotalSize() { return static_cast<quint64>(m_sectorSize) * m_total; }
quint64 CUDRPartItem::GetFreeSize() { return static_cast<quint64>(m_sectorSize) * std::min(m_free, m_total); }

void CUDRPartItem::SetUpItemLayout(QVBoxLayout* v, QHBoxLayout* row, int width) {
  const QSize panel = GetButtonPanelSize();
  int h = BoldLineHeight();
  if (!GetSizeText().isEmpty()) h += LineHeight();
  const int minH = std::max(panel.height(), h + m_border);
  int minW = 1;
  const int mode = GetScalingMode();
  if (mode == eScaleLinearReadable) {
    minW = m_colorBoxWidth + m_border + std::max(panel.width(), 0);
    if (!m_caption.isEmpty()) {
      if (minW != 0) minW += m_border;
      const QFontMetrics bold(BoldFont());
      minW += std::min(bold.horizontalAdvance(m_caption), bold.horizontalAdvance(QStringLiteral("(C:)")));
    }
  } else if (mode == eScaleLinear) {
    minW = (m_possible & eStateResizing) ? 1 : m_border + 5;
  }
  auto* bounded = new CBoundedLayoutItem;
  bounded->SetMinimumSize(QSize(minW, minH));
  bounded->SetMaximumSize(QSize(std::max(width, minW), 524287));
  row->addItem(bounded);
  v->addLayout(row);
}

void CUDRPartItem::CalculateClientArea() {
  const int L = m_rect.left(), T = m_rect.top(), R = m_rect.right(), B = m_rect.bottom();
  int x = L + m_border;
  const int rightLimit = R - m_border;
  int y = T + m_border + 2;
  m_propButtonRect = QRect();
  m_colorBoxRect = m_captionRect = m_sizeRect = m_usageRect = QRect();
  QRect box(QPoint(L + m_border + 1, T + m_border + 1), QPoint(L + m_colorBoxWidth + 2 * m_border + 2, B - m_border - 1));
  if (m_colorBoxWidth + 1 > 4)
    while (!m_rect.contains(box) && box.width() - m_border > 4) box.setRight(box.right() - 1);
  if (m_rect.contains(box)) {
    box.setRight(box.right() - (m_border + 1));
    m_colorBoxRect = box;
    x = box.right() + m_border;
  }
  if (m_captionFlags & eShowPropButton) {
    const QRect button(L + m_colorBoxWidth + 2 * m_border, y, 16, 16);
    if (m_rect.contains(button.adjusted(0, 0, m_border, 0))) {
      m_propButtonRect = button;
      x = button.right() + m_border;
    }
  }
  if ((m_captionFlags & eShowUsageBar) && m_total != 0) {
    const quint64 used = m_total - std::min(m_free, m_total);
    const int width = std::max(m_rect.width() - m_border, 0);
    const int u = static_cast<int>(static_cast<unsigned __int128>(used) * static_cast<quint64>(width) / m_total);
    if (u > 2) m_usageRect = QRect(QPoint(L + m_border / 2, T + m_border / 2), QPoint(L + m_border / 2 + u - 1, B - m_border / 2));
  }
  const QFontMetrics bold(BoldFont());
  const QString shown = m_caption.isEmpty() ? QStringLiteral("A") : m_caption;
  QRect c = bold.boundingRect(QRect(0, 0, std::max(rightLimit - x, 0), m_rect.height()),
                              Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
  c.moveTo(x, y);
  if (c.right() > rightLimit) c.setRight(rightLimit);
  m_captionRect = c;
  y += c.height() + m_border;
  const QString size = GetSizeText();
  if (!size.isEmpty()) {
    QRect s = QFontMetrics(QApplication::font()).boundingRect(size);
    s.moveTo(L + m_colorBoxWidth + 2 * m_border, y);
    if (s.right() > rightLimit) s.setRight(rightLimit);
    m_sizeRect = s;
  }
  CalculateHandleAreas();
}

void CUDRPartItem::CalculateHandleAreas() {
  m_leftHandle = m_rightHandle = m_moveRect = QRect();
  if (!(m_objectType & (kUdrPartition | kUdrExtended))) return;
  const _ItemConstraints mn = GetItemConstraint(eMinimumExtent), mx = GetItemConstraint(eMaximumExtent);
  if (mx.first < mn.first) m_leftHandle = QRect(m_rect.left(), m_rect.top(), m_border, m_rect.height());
  if (mx.last > mn.last) m_rightHandle = QRect(QPoint(m_rect.right() - m_border, m_rect.top()), m_rect.bottomRight());
  if (!qobject_cast<CUDRExtPartItem*>(this)) m_moveRect = m_rect.adjusted(m_border, 0, -m_border, 0);
}

void CUDRPartItem::DrawItemBackground(QPainter* p) {
  CUDRItem::DrawItemBackground(p);
  if (!(m_captionFlags & eShowUsageBar) || m_usageRect.isEmpty()) return;
  const UDRColorScheme s = Scheme();
  const QRect bar = m_usageRect.adjusted(1, 1, -1, -1);
  if (s.adjustFreeSpaceColor)
    DrawRoundRect(p, bar, m_middle.darker(s.freeSpaceLumFactor), m_middle.darker(s.freeSpaceBorderLumFactor), 0);
  else
    DrawRoundRect(p, bar, s.freeSpace, s.freeSpaceBorder, 0);
}

void CUDRPartItem::DrawItemElements(QPainter* p) {
  const QPalette active = GetColorGroup(1);
  if (!m_colorBoxRect.isEmpty()) {
    const QBrush fill(m_itemColor);
    qDrawShadePanel(p, m_colorBoxRect, active, true, 1, m_itemColor.isValid() ? &fill : nullptr);
  }
  const int emboss = (m_possible & eStateSelected) ? 0 : 1;
  if (!m_caption.isEmpty() && !m_captionRect.isEmpty()) {
    p->setFont(BoldFont());
    DrawShadowedText(p, GetDottedString(m_caption, BoldFont(), m_captionRect.width(), 0), m_captionRect, active,
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, m_textColor, emboss);
  }
  const QString size = GetSizeText();
  if (!size.isEmpty() && !m_sizeRect.isEmpty()) {
    p->setFont(QApplication::font());
    DrawShadowedText(p, GetDottedString(size, QApplication::font(), m_sizeRect.width(), 0), m_sizeRect, active,
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, m_textColor, emboss);
  }
  CUDRItem::DrawItemElements(p);
}

bool CUDRPartItem::InternalHitTest(QPoint point, int* cursor, int* part, CUDRItem** item) {
  if (!CUDRItem::InternalHitTest(point, cursor, part, item)) return false;
  if (*item != this || *part != 6) return *part != 0;
  if (m_captionRect.contains(point)) *part = 16;
  else if (m_sizeRect.contains(point)) *part = 17;
  else if (m_colorBoxRect.contains(point)) *part = 6;
  else if ((m_possible & (eStateMoving | eStateShifting | eStateResizing)) && (m_states & (eStateSelected | eStateMarked))) {
    if ((m_possible & (eStateMoving | eStateShifting)) && !m_moveRect.isEmpty() && m_moveRect.contains(point) &&
        !m_leftHandle.contains(point) && !m_rightHandle.contains(point)) {
      *part = 3;
      *cursor = 9;
    } else if (m_possible & eStateResizing) {
      if (!m_leftHandle.isEmpty() && m_leftHandle.contains(point)) {
        *part = 4;
        *cursor = 6;
      } else if (!m_rightHandle.isEmpty() && m_rightHandle.contains(point)) {
        *part = 5;
        *cursor = 6;
      }
    }
  }
  return *part != 0;
}

bool CUDRPartItem::GetTipInfo(int part, QRect* rect, QString* text) {
  switch (part) {
    case 3: *rect = m_moveRect; *text = T("<qt>Click and drag here to move partiton</qt>"); return true;
    case 4: *rect = m_leftHandle; *text = T("<qt>Click and drag here to resize partiton</qt>"); return true;
    case 5: *rect = m_rightHandle; *text = T("<qt>Click and drag here to resize partiton</qt>"); return true;
    case 6: {
      const quint64 ss = static_cast<quint64>(m_sectorSize), free = std::min(m_free, m_total);
      *rect = m_rect;
      *text = T("<qt><nobr>Total size: %1</nobr><br><nobr>Used: %2</nobr><br><nobr>Free: %3</nobr></qt>")
                  .arg(GetFormattedSize(ss * m_total), GetFormattedSize((m_total - free) * ss), GetFormattedSize(ss * free));
      return true;
    }
    case 16: *rect = m_captionRect; *text = m_caption; return true;
    case 17: *rect = m_sizeRect; *text = GetSizeText(); return true;
    default: return CUDRItem::GetTipInfo(part, rect, text);
  }
}

QString CUDRPartItem::GetInfoString() {
  const quint64 total = GetTotalSize(), free = GetFreeSize();
  const QString kind = GetIsLogical() ? T("Logical") : T("Primary");
  if (m_objectType == kUdrPartition) {
    QString s = T("%1. Type: %2. Total size: %3, used: %4,  free: %5.")
                    .arg(m_caption, kind, GetFormattedSize(total), GetFormattedSize(total - std::min(free, total)), GetFormattedSize(free));
    if (!m_fileSystem.isEmpty()) s += T(" File system: %1.").arg(m_fileSystem);
    return s;
  }
  if (m_objectType == kUdrFreeSpace) return T("%1. Type: %2. Total size: %3.").arg(m_caption, kind, GetFormattedSize(total));
  return T("%1. Total size: %2.").arg(m_caption, GetFormattedSize(total));
}

// ---- CUDRExtPartItem ----

CUDRExtPartItem::CUDRExtPartItem(QObject* parent, const char* name) : CUDRPartItem(parent, name) { m_objectType = kUdrExtended; }

quint64 CUDRExtPartItem::SumOfChildren(quint64 (CUDRPartItem::*size)()) {
  quint64 sum = 0;
  for (CUDRItem* c : m_children)
    if (auto* p = qobject_cast<CUDRPartItem*>(c)) sum += (p->*size)();
  return sum;
}

quint64 CUDRExtPartItem::GetTotalSize() {
  return m_children.isEmpty() ? CUDRPartItem::GetTotalSize() : SumOfChildren(&CUDRPartItem::GetTotalSize);
}

quint64 CUDRExtPartItem::GetFreeSize() {
  return m_children.isEmpty() ? CUDRPartItem::GetFreeSize() : SumOfChildren(&CUDRPartItem::GetFreeSize);
}

namespace {
void AddPanelRow(QVBoxLayout* v, QHBoxLayout* row, const QSize& panel, bool addBorder, int border) {
  auto* h = new QHBoxLayout;
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  const int w = std::max(panel.width(), 0) + (addBorder ? border : 0);
  h->addSpacerItem(new QSpacerItem(w, std::max(panel.height(), 0), QSizePolicy::Fixed, QSizePolicy::MinimumExpanding));
  h->addLayout(row);
  v->addLayout(h);
}
}  // namespace

void CUDRExtPartItem::SetUpItemLayout(QVBoxLayout* v, QHBoxLayout* row, int width) {
  if (m_children.isEmpty()) {
    CUDRPartItem::SetUpItemLayout(v, row, width);
    return;
  }
  const QSize panel = GetButtonPanelSize();
  AddPanelRow(v, row, panel, panel.width() > 0 && panel.height() > 0, m_border);
}

void CUDRExtPartItem::CalculateClientArea() {
  m_propButtonRect = m_colorBoxRect = m_captionRect = m_sizeRect = m_usageRect = QRect();
  CalculateHandleAreas();
}
void CUDRExtPartItem::DrawItemElements(QPainter*) {}
void CUDRExtPartItem::DrawItemBackground(QPainter* p) { CUDRItem::DrawItemBackground(p); }

// ---- CUDRHDDItem ----

CUDRHDDItem::CUDRHDDItem(QObject* parent, const char* name) : CUDRItem(parent, name) {
  m_objectType = kUdrDisk;
  m_minSize = QSize(0, 0);
}

void CUDRHDDItem::SetUpItemLayout(QVBoxLayout* v, QHBoxLayout* row, int) {
  const int bold = BoldLineHeight();
  if (m_captionMode == 1 && !m_caption.isEmpty())
    v->addSpacerItem(new QSpacerItem(1, bold + m_border, QSizePolicy::Expanding, QSizePolicy::Fixed));
  auto* h = new QHBoxLayout;
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  if (m_captionMode == 2 && !m_caption.isEmpty())
    h->addSpacerItem(new QSpacerItem(90, bold * m_captionLines, QSizePolicy::Fixed, QSizePolicy::MinimumExpanding));
  const QSize panel = GetButtonPanelSize();
  const int w = std::max(panel.width(), 0) + (!m_children.isEmpty() ? m_border : 0);
  h->addSpacerItem(new QSpacerItem(w, std::max(panel.height(), 0), QSizePolicy::Fixed, QSizePolicy::MinimumExpanding));
  h->addLayout(row);
  v->addLayout(h);
}

QRect CUDRHDDItem::GetCaptionRect(bool adjust) {
  QRect r = m_rect;
  if (m_captionMode == 1) {
    r.setHeight(BoldLineHeight() + m_border);
    if (adjust) {
      m_propButtonRect.translate(0, r.height());
      r.adjust(m_border, m_border, -m_border, 0);
    } else {
      r.adjust(0, 0, 0, m_border);
    }
    return r;
  }
  if (m_captionMode == 2) {
    r.setWidth(90);
    if (adjust) {
      m_propButtonRect.translate(r.width(), 0);
      r.adjust(m_border, m_border, -m_border, -m_border);
    }
    return r;
  }
  return {};
}

void CUDRHDDItem::CalculateClientArea() {
  m_propButtonRect = QRect();
  if (m_captionFlags & eShowPropButton) m_propButtonRect = QRect(m_rect.left() + m_border, m_rect.top() + m_border, 16, 16);
  m_captionRect = GetCaptionRect(true);
}

void CUDRHDDItem::DrawItemElements(QPainter* p) {
  if (m_captionMode != 0) {
    p->setFont(BoldFont());
    const int align = m_captionMode == 1 ? (Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine)
                                         : (Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap);
    DrawShadowedText(p, m_caption, m_captionRect, GetColorGroup(1), align, m_textColor, (m_possible & eStateSelected) ? 0 : 1);
    if (m_captionMode == 2) {
      p->setPen(Qt::black);
      const int x = m_captionRect.right() + m_border + 1;
      p->drawLine(x, m_captionRect.top(), x, m_captionRect.bottom());
    }
  }
  CUDRItem::DrawItemElements(p);
}

bool CUDRHDDItem::InternalHitTest(QPoint point, int* cursor, int* part, CUDRItem** item) {
  if (m_rect.contains(point) && m_captionRect.contains(point)) {
    *item = this;
    *part = 256;
    *cursor = GetDefaultCursor();
    return true;
  }
  return CUDRItem::InternalHitTest(point, cursor, part, item);
}

bool CUDRHDDItem::CanBeHot(const QPoint& point) {
  return GetCaptionRect(false).contains(point - GetWindowRect().topLeft());
}

bool CUDRHDDItem::GetTipInfo(int part, QRect* rect, QString* text) {
  if (part == 256) {
    *rect = m_captionRect;
    *text = m_caption;
    return true;
  }
  return CUDRItem::GetTipInfo(part, rect, text);
}

QString CUDRHDDItem::GetInfoString() {
  if (m_children.isEmpty()) return T("Hard Disk is empty");
  quint64 total = 0, free = 0;
  for (CUDRItem* c : m_children)
    if (auto* p = qobject_cast<CUDRPartItem*>(c)) {
      total += p->GetTotalSize();
      free += p->GetFreeSize();
    }
  return T("%1. Total size: %2, used: %3,  Free: %4.")
      .arg(m_caption, GetFormattedSize(total), GetFormattedSize(total - std::min(free, total)), GetFormattedSize(free));
}

// ---- CUDRMarkUpItem ----

CUDRMarkUpItem::CUDRMarkUpItem(QObject* parent, const char* name, QObject* after)
    : CUDRItem(parent, name ? name : "markup") {
  m_objectType = 0;
  // Stand right after `after` (or first) in the parent's order.
  QList<CUDRItem*>* list = nullptr;
  if (auto* p = qobject_cast<CUDRItem*>(parent)) list = &p->m_children;
  if (list) {
    list->removeAll(this);
    const qsizetype at = after ? list->indexOf(static_cast<CUDRItem*>(after)) + 1 : 0;
    list->insert(std::max<qsizetype>(at, 0), this);
  }
  SetItemPossibleStates(eStateMoving);
  UpdateColors();
}

CUDRMarkUpItem::~CUDRMarkUpItem() = default;

QVariant CUDRMarkUpItem::GetParentOrBeforeSiblingID() const {
  if (CUDRItem* before = GetPrevSibling()) return before->GetItemID();
  if (CUDRItem* p = GetParentItem()) return p->GetItemID();
  return {};
}

bool CUDRMarkUpItem::GetTipInfo(int part, QRect* rect, QString* text) {
  if (part != 3 && part != 6) return false;
  *rect = m_rect;
  *text = T("<qt>Drag to place the new partition</qt>");
  return true;
}

QString CUDRMarkUpItem::GetInfoString() { return T("New partition"); }

bool CUDRMarkUpItem::InternalHitTest(QPoint point, int* cursor, int* part, CUDRItem** item) {
  *item = nullptr;
  *part = 0;
  *cursor = -1;
  if (!m_rect.contains(point)) return false;
  *item = this;
  *part = 3;
  *cursor = 9;
  return true;
}

void CUDRMarkUpItem::SetUpItemLayout(QVBoxLayout* v, QHBoxLayout* row, int width) {
  auto* bounded = new CBoundedLayoutItem;
  bounded->SetMinimumSize(QSize(4 * m_border, BoldLineHeight() + LineHeight() + m_border));
  bounded->SetMaximumSize(QSize(std::max(width, 4 * m_border), 524287));
  row->addItem(bounded);
  v->addLayout(row);
}

void CUDRMarkUpItem::DrawItemBackground(QPainter* p) {
  DrawGradientRoundRect(p, m_rect.adjusted(1, 1, -1, -1), m_gradientStart, m_gradientEnd, Scheme().selectedBorder, 1, 0);
}

void CUDRMarkUpItem::DrawItemElements(QPainter* p) {
  p->setPen(QPen(Scheme().selectedBorder, 1, Qt::DashLine));
  p->drawRect(m_rect.adjusted(m_border / 2, m_border / 2, -m_border / 2, -m_border / 2));
}

// ---- CUDRContainer ----

CUDRContainer::CUDRContainer(QWidget* parent, const char* name) : QAbstractScrollArea(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  viewport()->setMouseTracking(true);
  viewport()->setBackgroundRole(QPalette::Button);
  viewport()->setAutoFillBackground(false);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::NoFocus);
  setMinimumHeight(1);
  ResetDrag();
}

CUDRContainer::~CUDRContainer() {
  // Items go with the object tree; none may call back into a dying view.
  for (CUDRItem* item : m_items) disconnect(item, nullptr, this, nullptr);
  std::function<void(CUDRItem*)> detach = [&](CUDRItem* i) {
    disconnect(i, nullptr, this, nullptr);
    i->m_container = nullptr;
    for (CUDRItem* c : i->m_children) detach(c);
  };
  for (CUDRItem* item : m_items) detach(item);
  // Items deleted with DeleteAllItems wait for the event loop and are no
  // longer listed; they go with the object tree too.
  for (CUDRItem* item : findChildren<CUDRItem*>()) disconnect(item, nullptr, this, nullptr);
  m_items.clear();
  m_focusList.clear();
  m_current = m_hot = m_hover = nullptr;
}

QPoint CUDRContainer::ContentsOffset() const { return {horizontalScrollBar()->value(), verticalScrollBar()->value()}; }

void CUDRContainer::SetLines(int lines) {
  m_lines = lines;
  RecalcLayout();
}

void CUDRContainer::SetScalingMode(int mode) {
  m_scaling = mode;
  RepaintUDR(true);
}

CUDRItem* CUDRContainer::GetItemByID(const QVariant& id) const {
  if (!id.isValid()) return nullptr;
  std::function<CUDRItem*(CUDRItem*)> find = [&](CUDRItem* i) -> CUDRItem* {
    if (i->GetItemID() == id) return i;
    for (CUDRItem* c : i->Children())
      if (CUDRItem* f = find(c)) return f;
    return nullptr;
  };
  for (CUDRItem* d : m_items)
    if (CUDRItem* f = find(d)) return f;
  return nullptr;
}

bool CUDRContainer::SelectItem(CUDRItem* item, bool select, unsigned flags) {
  if (!item || item->GetContainer() != this) return false;
  if (!select) {
    if (item != m_current) {
      item->RemoveStates(eStateSelected);
      RepaintItem(item, false);
      return true;
    }
    item->RemoveStates(eStateSelected | eStateFocused);
    SyncLinkedSelection(item, false);
    m_current = nullptr;
    RepaintItem(item, false);
    return true;
  }
  return SetCurrentItem(item, flags | 0x2);
}

void CUDRContainer::EnableUpdates(bool enable) {
  if (enable == m_updates) return;
  setUpdatesEnabled(enable);
  m_updates = enable;
  if (enable) RepaintUDR(true);
}

void CUDRContainer::RepaintUDR(bool recalc) {
  if (recalc) RecalcLayout();
  viewport()->update();
}

void CUDRContainer::RecalcLayout() {
  const int W = viewport()->width() - 2 * m_margin;
  int H = 0, M = 0;
  for (CUDRItem* d : m_items) {
    d->SetMinSize(0, 0);
    const QRect r = d->ComputeGeometry(W, 0);
    H = std::max(H, r.height());
    M = std::max(M, r.width());
  }
  QRect bounds;
  int y = m_margin;
  for (CUDRItem* d : m_items) {
    d->SetMinSize(M, H);
    QRect r = d->ComputeGeometry(std::max(W, M), H);
    r.moveTo(m_margin, y);
    y += r.height() + m_margin;
    static_cast<CUDRHDDItem*>(d)->SetWindowRect(r);
    std::function<void(CUDRItem*)> clear = [&](CUDRItem* i) {
      for (CUDRItem* c : i->m_children) {
        c->m_windowRect = QRect();
        clear(c);
      }
    };
    clear(d);
    bounds |= r;
  }
  if (width() < bounds.width() + 2 * m_margin) H += horizontalScrollBar()->sizeHint().height();
  m_rowHeight = H;
  m_contents = QSize(bounds.width() + 2 * m_margin, bounds.height() + 2 * m_margin);
  if (m_items.isEmpty()) m_contents = QSize(2 * m_margin, 2 * m_margin);
  UpdateScrollBars();
  setMinimumHeight(H + 2 * frameWidth() + 2 * m_margin);
  if (m_updates) viewport()->update();
}

void CUDRContainer::UpdateScrollBars() {
  const QSize view = viewport()->size();
  horizontalScrollBar()->setRange(0, std::max(0, m_contents.width() - view.width()));
  horizontalScrollBar()->setPageStep(view.width());
  verticalScrollBar()->setRange(0, std::max(0, m_contents.height() - view.height()));
  verticalScrollBar()->setPageStep(view.height());
}

QSize CUDRContainer::sizeHint() const {
  auto* self = const_cast<CUDRContainer*>(this);
  if (m_rowHeight == -1) {
    const bool was = self->m_updates;
    self->m_updates = false;
    self->RecalcLayout();
    self->m_updates = was;
  }
  if (m_lines <= 0) return {-1, -1};
  const int L = m_showMinLines ? std::min<int>(m_lines, static_cast<int>(m_items.size())) : m_lines;
  return {width(), m_margin + L * (m_margin + m_rowHeight) + 2 * frameWidth()};
}

void CUDRContainer::DeleteAllItems() {
  m_focusList.clear();
  m_current = nullptr;
  const QList<CUDRItem*> gone = m_items;
  m_items.clear();
  for (CUDRItem* d : gone) d->deleteLater();
  viewport()->update();
}

void CUDRContainer::TrySetFocus() {
  if (focusPolicy() != Qt::NoFocus && isEnabled()) setFocus(Qt::OtherFocusReason);
}

void CUDRContainer::OnItemDestroyed(QObject* object) {
  DropFrom(m_items, object);
  qsizetype at = -1;
  for (qsizetype i = 0; i < m_focusList.size(); ++i)
    if (Same(m_focusList[i], object)) at = i;
  DropFrom(m_focusList, object);
  if (Same(m_hover, object)) m_hover = nullptr;
  if (Same(m_hot, object)) m_hot = nullptr;
  if (Same(m_current, object)) {
    m_current = nullptr;
    if (at >= 0 && at < m_focusList.size()) SetCurrentItem(m_focusList[at], 3);
  }
}

void CUDRContainer::RepaintItem(CUDRItem* item, bool recalc) {
  if (!m_updates) return;
  if (recalc) RecalcLayout();
  if (item) viewport()->update(item->GetWindowRect().translated(-ContentsOffset()));
}

bool CUDRContainer::HitTest(const QPoint& p, int* cursor, int* part, CUDRItem** item) {
  int c = -1, pt = 0;
  CUDRItem* it = nullptr;
  for (CUDRItem* d : m_items) {
    const QRect r = d->GetWindowRect();
    if (r.contains(p) && d->InternalHitTest(p - r.topLeft(), &c, &pt, &it)) {
      if (cursor) *cursor = c;
      if (part) *part = pt;
      if (item) *item = it;
      return true;
    }
  }
  if (item) *item = nullptr;
  if (part) *part = 0;
  if (cursor) *cursor = -1;
  return false;
}

CUDRItem* CUDRContainer::FindSelectableItem(CUDRItem* item) const {
  if (!m_propagate) return item;
  for (CUDRItem* i = item; i; i = i->GetParentItem())
    if (i->GetPossibleStates() & eStateSelected) return i;
  return nullptr;
}

bool CUDRContainer::SetCurrentItem(CUDRItem* item, unsigned flags) {
  if (flags & 0x4) {
    m_focusGuard = true;
    setFocus(Qt::OtherFocusReason);
    m_focusGuard = false;
  }
  CUDRItem* target = (flags & 0x8) ? FindSelectableItem(item) : item;
  if (!target) return false;
  bool linked = false;
  if (target != m_current) {
    if (!target->AddStates(eStateSelected | eStateFocused)) return false;
    if (CUDRItem* old = m_current) {
      old->RemoveStates(eStateFocused);
      linked = old->IsLinkedTo(target);
      if (!linked) {
        old->RemoveStates(eStateSelected);
        SyncLinkedSelection(old, false);
      }
      old->UpdateColors();
      RepaintItem(old, false);
      if (flags & 0x1) emit ItemStateChanged(old);
    }
    m_current = target;
  }
  QPointer<CUDRItem> guardItem(item), guardCurrent(m_current);
  if (flags & 0x1) {
    emit ItemStateChanged(m_current);
    if (guardCurrent) emit SelectionChanged(m_current);
  }
  QAccessibleValueChangeEvent change(this, QVariant());
  QAccessible::updateAccessibility(&change);
  if (!guardItem) return false;
  if (!guardCurrent) {
    m_current = nullptr;
    return false;
  }
  if (parentWidget()) QCoreApplication::sendPostedEvents(parentWidget(), QEvent::LayoutRequest);
  QCoreApplication::sendPostedEvents(this, QEvent::Resize);
  if (!(flags & 0x10)) RepaintItem(m_current, false);
  if (!linked) SyncLinkedSelection(target, true);
  if (flags & 0x2) EnsureItemVisible(target);
  return true;
}

void CUDRContainer::SyncLinkedSelection(CUDRItem* item, bool select) {
  if (!item) return;
  for (const QVariant& id : item->m_linked) {
    if (id == item->GetItemID()) continue;
    CUDRItem* other = GetItemByID(id);
    if (!other) continue;
    if (select) other->AddStates(eStateSelected);
    else other->RemoveStates(eStateSelected);
    RepaintItem(other, false);
  }
}

void CUDRContainer::RebuildFocusList() {
  m_focusList.clear();
  std::function<void(CUDRItem*)> collect = [&](CUDRItem* i) {
    if (i->GetPossibleStates() & eStateSelected) m_focusList.append(i);
    for (CUDRItem* c : i->Children()) collect(c);
  };
  for (CUDRItem* d : m_items) collect(d);
  setFocusPolicy(m_focusList.isEmpty() ? Qt::NoFocus : Qt::WheelFocus);
  if (m_current && !m_focusList.contains(m_current)) {
    CUDRItem* old = m_current;
    old->RemoveStates(eStateSelected | eStateFocused);
    m_current = nullptr;
    if (!m_focusList.isEmpty()) SetCurrentItem(m_focusList.first(), 3);
  }
}

bool CUDRContainer::EnsureItemVisible(CUDRItem* item) {
  CUDRHDDItem* disk = item ? item->GetHDDItem() : nullptr;
  if (!disk) return false;
  const QRect row = disk->GetWindowRect();
  if (row.isEmpty()) return false;
  const QRect visible(ContentsOffset(), viewport()->size());
  if (visible.contains(row)) return false;
  const int x = item->GetWindowRect().left(), y = row.center().y();
  // As ensureVisible with its default margins of 50 pixels.
  const int mx = 50, my = 50;
  QScrollBar* h = horizontalScrollBar();
  QScrollBar* v = verticalScrollBar();
  if (x < h->value() + mx) h->setValue(x - mx);
  else if (x > h->value() + viewport()->width() - mx) h->setValue(x + mx - viewport()->width());
  if (y < v->value() + my) v->setValue(y - my);
  else if (y > v->value() + viewport()->height() - my) v->setValue(y + my - viewport()->height());
  return true;
}

quint64 CUDRContainer::SizeFromWidth(CUDRItem* item, int width, int referenceWidth) const {
  if (referenceWidth == 0 || !item) return 0;
  const quint64 max = item->GetItemConstraint(eMaximumExtent).size;
  if (m_scaling == eScaleLinear || m_scaling == eScaleLinearReadable) {
    const double v = std::trunc(static_cast<double>(max) * width / referenceWidth);
    return v >= static_cast<double>(max) ? max : static_cast<quint64>(std::max(v, 0.0));
  }
  if (m_scaling == eScaleLogarithmic) {
    CUDRItem* p = item->GetParentItem();
    const double sum = p ? p->LogScaleSum() : 0;
    const double v = std::trunc(std::pow(10.0, sum * width / referenceWidth * 2.0 / 3.0));
    // Held to the maximum as the linear modes are.
    return max && v >= static_cast<double>(max) ? max : static_cast<quint64>(v);
  }
  return 0;
}

bool CUDRContainer::event(QEvent* e) {
  if (e->type() == QEvent::Leave) {
    if (m_hot) {
      m_hot->RemoveStates(eStateHot);
      m_hot->UpdateColors();
      RepaintItem(m_hot, false);
    }
    m_hot = nullptr;
    return true;
  }
  return QAbstractScrollArea::event(e);
}

bool CUDRContainer::viewportEvent(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    const QPoint p = help->pos() + ContentsOffset();
    int cursor, part;
    CUDRItem* item = nullptr;
    QRect r;
    QString text;
    if (HitTest(p, &cursor, &part, &item) && item && item->GetTipInfo(part, &r, &text)) {
      const QRect window = item->GetWindowRect();
      if (!window.isEmpty()) {
        r.translate(window.topLeft() - item->GetRect().topLeft());
        r.translate(-ContentsOffset());
        QToolTip::showText(help->globalPos(), text, viewport(), r);
        return true;
      }
    }
    QToolTip::hideText();
    e->ignore();
    return true;
  }
  if (e->type() == QEvent::Leave) {
    event(e);
    return true;
  }
  return QAbstractScrollArea::viewportEvent(e);
}

void CUDRContainer::StepFocus(int delta) {
  if (m_focusList.isEmpty()) return;
  qsizetype at = m_current ? m_focusList.indexOf(m_current) : -1;
  qsizetype next;
  if (at < 0) next = delta > 0 ? 0 : m_focusList.size() - 1;
  else next = at + delta;
  if (next < 0 || next >= m_focusList.size()) return;
  SetCurrentItem(m_focusList[next], 3);
}

void CUDRContainer::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Space:
      if (m_current) emit SpacePressed(m_current);
      e->accept();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (!m_current) return;
      emit ReturnPressed(m_current);
      e->ignore();
      return;
    case Qt::Key_Left:
    case Qt::Key_Up:
      StepFocus(-1);
      e->accept();
      return;
    case Qt::Key_Right:
    case Qt::Key_Down:
      StepFocus(1);
      e->accept();
      return;
    default:
      e->ignore();
  }
}

void CUDRContainer::focusInEvent(QFocusEvent* e) {
  if (!m_focusGuard) {
    if (m_current) RepaintItem(m_current, false);
    else if (!m_focusList.isEmpty()) SetCurrentItem(m_focusList.first(), 3);
  }
  QAbstractScrollArea::focusInEvent(e);
}

void CUDRContainer::focusOutEvent(QFocusEvent* e) {
  if (m_current) RepaintItem(m_current, false);
  QAbstractScrollArea::focusOutEvent(e);
}

void CUDRContainer::changeEvent(QEvent* e) {
  QAbstractScrollArea::changeEvent(e);
  if (e->type() == QEvent::FontChange) RecalcLayout();
}

void CUDRContainer::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  RecalcLayout();
}

void CUDRContainer::SetCursorShape(int shape) {
  if (shape < 0) viewport()->unsetCursor();
  else viewport()->setCursor(QCursor(static_cast<Qt::CursorShape>(shape)));
}

void CUDRContainer::mousePressEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint() + ContentsOffset();
  int cursor, part;
  CUDRItem* item = nullptr;
  if (!HitTest(p, &cursor, &part, &item)) return;
  if (e->button() != Qt::LeftButton && e->button() != Qt::RightButton) return QAbstractScrollArea::mousePressEvent(e);
  if (part == 1 && e->button() == Qt::LeftButton) {
    emit RequestProperties(item);
    return QAbstractScrollArea::mousePressEvent(e);
  }
  if (part == 0) return QAbstractScrollArea::mousePressEvent(e);
  if (e->button() == Qt::LeftButton) {
    m_dragMode = part;
    bool started = false;
    const unsigned possible = item->GetPossibleStates();
    if ((possible & (eStateMoving | eStateShifting)) && part == 3) {
      BeginMove(item, p);
      started = true;
    } else if ((possible & eStateResizing) && (part == 4 || part == 5)) {
      BeginResize(item);
      started = Dragging();
    }
    if (!started) SetCurrentItem(item, 15);
  } else {
    SetCurrentItem(item, 15);
  }
  QAbstractScrollArea::mousePressEvent(e);
}

void CUDRContainer::mouseReleaseEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint() + ContentsOffset();
  if (e->button() == Qt::LeftButton && m_drag.item) {
    if (m_dragMode == 3) FinishMove();
    else FinishResize();
    return;
  }
  if (e->button() != Qt::LeftButton && e->button() != Qt::RightButton) return QAbstractScrollArea::mouseReleaseEvent(e);
  int cursor, part;
  CUDRItem* item = nullptr;
  if (!HitTest(p, &cursor, &part, &item) || !item) return;
  if (e->button() == Qt::LeftButton) emit Clicked(item, p);
  else emit RightButtonClicked(item, p);
  QAbstractScrollArea::mouseReleaseEvent(e);
}

void CUDRContainer::mouseDoubleClickEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint() + ContentsOffset();
  int cursor, part;
  CUDRItem* item = nullptr;
  if (!HitTest(p, &cursor, &part, &item)) return;
  if (e->button() == Qt::LeftButton && part && item) {
    QPointer<CUDRItem> guard(item);
    SetCurrentItem(item, 7);
    if (guard) emit DoubleClicked(item, p);
  }
  QAbstractScrollArea::mouseDoubleClickEvent(e);
}

void CUDRContainer::mouseMoveEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint() + ContentsOffset();
  int cursor = -1, part = 0;
  CUDRItem* item = nullptr;
  HitTest(p, &cursor, &part, &item);
  if (m_drag.item) {
    if (!Dragging()) return;
    if (m_dragMode == 3) UpdateMove(p, item);
    else UpdateResize(p);
    return;
  }
  if (item) {
    if (item != m_hover) QToolTip::hideText();
    m_hover = item;
    SetCursorShape(cursor);
  } else {
    SetCursorShape(-1);
  }
  CUDRItem* candidate = FindSelectableItem(item);
  const bool propagated = candidate != item;
  if (candidate == m_hot) return;
  if (m_hot) {
    m_hot->RemoveStates(eStateHot);
    m_hot->UpdateColors();
    RepaintItem(m_hot, false);
    m_hot = nullptr;
  }
  if (candidate && (propagated || candidate->CanBeHot(p)) && candidate->AddStates(eStateHot)) {
    m_hot = candidate;
    m_hot->UpdateColors();
    RepaintItem(m_hot, false);
  }
}

void CUDRContainer::contextMenuEvent(QContextMenuEvent* e) {
  e->accept();
  if (!m_current) return;
  QPoint viewportPoint;
  if (e->reason() == QContextMenuEvent::Mouse) viewportPoint = viewport()->mapFrom(this, e->pos());
  else viewportPoint = m_current->GetWindowRect().topLeft() + QPoint(5, 5) - ContentsOffset();
  emit InvokeContextMenu(m_current, viewport()->mapToGlobal(viewportPoint));
}

void CUDRContainer::PaintContents(QPainter& p, const QRect&) {
  p.fillRect(QRect(QPoint(0, 0), QSize(std::max(m_contents.width(), viewport()->width()),
                                       std::max(m_contents.height(), viewport()->height()))),
             viewport()->palette().brush(viewport()->backgroundRole()));
  p.setPen(palette().color(QPalette::WindowText));
  p.setBackground(viewport()->palette().color(viewport()->backgroundRole()));
  for (CUDRItem* d : m_items) {
    p.save();
    p.translate(d->GetWindowRect().topLeft());
    d->DrawItem(&p);
    p.restore();
  }
  if (Dragging()) DrawDragFeedback(p);
}

void CUDRContainer::paintEvent(QPaintEvent* e) {
  if (!m_updates) return;
  const QSize size(std::max(m_contents.width(), viewport()->width()), std::max(m_contents.height(), viewport()->height()));
  QPixmap buffer(size);
  {
    QPainter p(&buffer);
    PaintContents(p, e->rect());
  }
  QPainter out(viewport());
  out.setClipRegion(e->region());
  out.drawPixmap(-ContentsOffset(), buffer);
}

QImage CUDRContainer::RenderContents() {
  QImage image(std::max(m_contents.width(), 1), std::max(m_contents.height(), 1), QImage::Format_ARGB32);
  QPainter p(&image);
  PaintContents(p, image.rect());
  return image;
}

// ---- drags ----

void CUDRContainer::ResetDrag() {
  m_drag.item = nullptr;
  m_drag.disk = nullptr;
  m_drag.image = QPixmap();
  m_drag.limitRect = m_drag.imageRect = m_drag.minRect = QRect(0, 0, -1, -1);
  m_drag.pressOffset = QPoint();
  m_drag.site = DROP_SITE{};
  m_drag.site.rect = QRect(0, 0, -1, -1);
}

void CUDRContainer::BeginMove(CUDRItem* item, const QPoint& point) {
  m_drag.item = item;
  m_drag.image = item->CreateDragImage();
  m_drag.imageRect = item->GetWindowRect();
  m_drag.pressOffset = point - m_drag.imageRect.topLeft();
  m_drag.disk = item->GetHDDItem();
  m_drag.limitRect = QRect();
  if (item->GetPossibleStates() & eStateMoving) {
    m_drag.limitRect = m_drag.disk ? m_drag.disk->GetWindowRect() : QRect();
    item->SetItemStates(item->GetStates() | eStateMoving);
  } else {
    m_drag.limitRect = item->GetExtentRectWithFreeSpace();
    item->SetItemStates(item->GetStates() | eStateShifting);
  }
}

void CUDRContainer::UpdateMove(const QPoint& point, CUDRItem* hitItem) {
  CUDRItem* item = m_drag.item;
  DROP_SITE& site = m_drag.site;
  QRect rect;
  int kind = 0;
  if (!(item->GetStates() & eStateMoving) || !m_drag.limitRect.contains(point)) {
    if (item->GetStates() & eStateShifting) {
      rect = m_drag.limitRect;
      kind = 1;
    }
  } else {
    site.point = point;
    if (hitItem) {
      bool gap = qobject_cast<CUDRMarkUpItem*>(item) != nullptr;
      if (!gap) {
        if (hitItem == item) {
          if (item->HasFreeSpaceNeighbour()) {
            rect = item->GetExtentRectWithFreeSpace();
            kind = 1;
          }
          site.parent = hitItem;
        } else if (hitItem->GetObjectType() == kUdrFreeSpace) {
          rect = hitItem->GetWindowRect();
          if (item->IsNeighbour(hitItem)) {
            rect |= item->GetWindowRect();
            kind = 1;
          } else if (Size(hitItem) >= Size(item)) {
            kind = 1;
          } else {
            rect = QRect();
          }
          site.parent = hitItem;
        } else {
          gap = true;
        }
      }
      if (gap) {
        CUDRHDDItem* disk = hitItem->GetHDDItem();
        const QPoint probe(point.x(), disk ? disk->GetWindowRect().center().y() : point.y());
        int c, pt;
        CUDRItem* container = nullptr;
        HitTest(probe, &c, &pt, &container);
        if (container && container->GetObjectType() != kUdrDisk && container->GetObjectType() != kUdrExtended)
          container = container->GetParentItem();
        CUDRItem *after = nullptr, *before = nullptr;
        QRect gapRect;
        if (container) ComputeInsertionGap(probe, hitItem, container, after, before, gapRect);
        if (!gapRect.isEmpty()) {
          site.parent = container;
          site.after = after;
          site.before = before;
          rect = gapRect;
        } else {
          rect = site.rect;
        }
        kind = rect.isEmpty() ? 0 : 2;
      }
    }
  }
  site.rect = rect;
  site.kind = kind;
  if (kind != 0) emit ValidateDropSite(&site);
  if (Dragging()) MoveImage(point);
}

void CUDRContainer::MoveImage(const QPoint& point) {
  QRect& r = m_drag.imageRect;
  const QRect& lim = m_drag.limitRect;
  const int left = std::clamp(point.x() - m_drag.pressOffset.x(), lim.left(), std::max(lim.left(), lim.right() - r.width() + 1));
  r.moveLeft(left);
  const unsigned states = m_drag.item->GetStates();
  if (states & eStateMoving)
    r.moveTop(std::clamp(point.y() - m_drag.pressOffset.y(), lim.top(), std::max(lim.top(), lim.bottom() - r.height() + 1)));
  else if (states & eStateShifting)
    r.moveTop(lim.top());
  viewport()->update();
}

void CUDRContainer::ComputeInsertionGap(const QPoint& point, CUDRItem* pointed, CUDRItem*& container, CUDRItem*& after,
                                        CUDRItem*& before, QRect& rect) {
  after = before = nullptr;
  rect = QRect();
  for (int guard = 0; guard < 4096; ++guard) {
    if (guard == 0) {
      int x0 = container->GetWindowRect().left();
      for (CUDRItem* c : container->Children()) {
        if (qobject_cast<CUDRMarkUpItem*>(c)) continue;
        const QRect r = c->GetWindowRect();
        if (point.x() >= x0 && point.x() <= r.left() + r.width() / 2) {
          before = c;
          break;
        }
        after = c;
        x0 = r.right() - r.width() / 2;
      }
      if (!after && !before) return;
    }
    DROP_SITE probe;
    probe.rect = QRect();
    probe.parent = container;
    probe.after = after;
    probe.before = before;
    probe.kind = 2;
    emit ValidateDropSite(&probe);
    if (probe.kind == 2) {
      const QRect cr = container->GetWindowRect();
      const int left = after ? after->GetWindowRect().right() : cr.left() + container->GetBorder() / 2;
      const int right = before ? before->GetWindowRect().left() : cr.right() - container->GetBorder() / 2;
      CUDRHDDItem* disk = container->GetHDDItem();
      const QRect row = disk ? disk->GetWindowRect() : cr;
      rect = QRect(QPoint(std::min(left, right), row.top()), QPoint(std::max(left, right), row.bottom()));
      return;
    }
    bool towardStart = true;
    if (pointed && pointed->GetObjectType() != kUdrFreeSpace) {
      const QRect pr = pointed->GetWindowRect();
      towardStart = point.x() < pr.left() + pr.width() / 2;
    }
    CUDRItem* p = container;
    CUDRItem* a = after;
    if (!FindNewInserionPos(towardStart, p, a) || (p == container && a == after)) {
      after = before = nullptr;
      rect = QRect();
      return;
    }
    container = p;
    after = a;
    const QList<CUDRItem*>& kids = container->Children();
    qsizetype at = a ? kids.indexOf(a) + 1 : 0;
    if (at < kids.size() && qobject_cast<CUDRMarkUpItem*>(kids[at])) ++at;
    before = at < kids.size() ? kids[at] : nullptr;
  }
}

bool CUDRContainer::FindNewInserionPos(bool towardStart, CUDRItem*& parent, CUDRItem*& after) {
  if (!parent || parent->Children().isEmpty()) return false;
  const auto isExt = [](CUDRItem* i) { return qobject_cast<CUDRExtPartItem*>(i) != nullptr; };
  if (towardStart) {
    if (after) {
      if (!isExt(after)) {
        after = after->GetPrevSibling();
        return true;
      }
      if (after->Children().isEmpty()) return false;
      parent = after;
      after = after->Children().last();
      return true;
    }
    if (!isExt(parent)) return false;
    CUDRItem* ext = parent;
    after = ext->GetPrevSibling();
    parent = ext->GetParentItem();
    return parent != nullptr;
  }
  CUDRItem* n = after ? after->GetNextSibling() : parent->Children().first();
  if (n) {
    if (isExt(n)) {
      parent = n;
      after = nullptr;
    } else {
      after = n;
    }
    return true;
  }
  if (!isExt(parent)) return false;
  after = parent;
  parent = parent->GetParentItem();
  return parent != nullptr;
}

void CUDRContainer::FinishMove() {
  QPointer<CUDRItem> item = m_drag.item;
  if (item) item->SetItemStates(item->GetStates() & ~(eStateMoving | eStateShifting));
  if (item && Dragging() && m_drag.site.kind != 0) {
    if (item->GetPossibleStates() & eStateMoving) {
      emit ItemDropped(item, &m_drag.site);
      QAccessibleValueChangeEvent change(this, QVariant());
      QAccessible::updateAccessibility(&change);
    } else {
      const _ItemConstraints R = item->GetMoveRange();
      const QRect X = item->GetExtentRectWithFreeSpace();
      const quint64 size = Size(item);
      quint64 first;
      if (m_drag.imageRect.left() == X.left()) first = R.first;
      else if (m_drag.imageRect.left() + item->GetRect().width() >= X.right()) first = R.last - size + 1;
      else
        first = R.first + static_cast<quint64>(std::trunc(static_cast<double>(m_drag.imageRect.left() - X.left()) /
                                                          X.width() * static_cast<double>(R.size)));
      // Never past the last place the partition fits.
      if (first > R.last - size + 1) first = R.last - size + 1;
      emit ItemMoved(item, first);
    }
  }
  m_dragMode = 0;
  ResetDrag();
  viewport()->update();
}

void CUDRContainer::BeginResize(CUDRItem* item) {
  if (!(item->GetPossibleStates() & eStateResizing)) return;
  item->SetItemStates(item->GetStates() | eStateResizing);
  m_drag.item = item;
  m_drag.disk = item->GetHDDItem();
  m_drag.image = item->CreateDragImage();
  m_drag.imageRect = m_drag.site.rect = item->GetWindowRect();
  m_drag.minRect = item->GetMinResizeRect(m_dragMode);
  m_drag.limitRect = item->GetMaxResizeRect(m_dragMode);
  m_drag.site.kind = 3;
}

void CUDRContainer::UpdateResize(const QPoint& point) {
  const QRect D = m_drag.disk->GetWindowRect();
  QRect& r = m_drag.site.rect;
  if (m_dragMode == 4) {
    const int lo = std::max(D.left(), m_drag.limitRect.left()), hi = m_drag.minRect.left();
    r.setLeft(std::clamp(point.x(), std::min(lo, hi), hi));
  } else {
    const int lo = m_drag.minRect.right(), hi = std::min(D.right(), m_drag.limitRect.right());
    r.setRight(std::clamp(point.x(), lo, std::max(lo, hi)));
  }
  RefreshResizeImage();
}

void CUDRContainer::RefreshResizeImage() {
  CUDRItem* item = m_drag.item;
  const QRect saved = item->GetRect();
  QRect temp = saved;
  temp.setWidth(m_drag.site.rect.width());
  item->SetRect(temp);
  m_drag.image = item->CreateDragImage();
  item->SetRect(saved);
  viewport()->update();
}

void CUDRContainer::FinishResize() {
  QPointer<CUDRItem> item = m_drag.item;
  if (item) item->SetItemStates(item->GetStates() & ~eStateResizing);
  const QRect orig = m_drag.imageRect, now = m_drag.site.rect;
  if (item && Dragging() && !orig.isEmpty()) {
    const _ItemConstraints C = item->GetItemConstraint(eCurrentExtent), N = item->GetItemConstraint(eMinimumExtent),
                           X = item->GetItemConstraint(eMaximumExtent);
    const bool ext = item->GetObjectType() == kUdrExtended;
    quint64 first = C.first, size = C.size;
    if (m_dragMode == 4 && now.left() != orig.left()) {
      if (now.left() == m_drag.limitRect.left()) {
        first = X.first;
        size = C.last - first + 1;
      } else if (now.left() == m_drag.minRect.left()) {
        if (ext && N.first < C.last) {
          first = N.first;
          size = C.last - first + 1;
        } else {
          size = N.size;
          first = C.last - N.size + 1;
        }
      } else {
        size = std::min(SizeFromWidth(item, now.width(), m_drag.limitRect.width()), C.last + 1);
        first = C.last - size + 1;
        if (first < X.first) {
          first = X.first;
          size = C.last - first + 1;
        }
      }
      // The left edge never crosses the smallest size.
      if (!ext && size < N.size) {
        size = N.size;
        first = C.last - size + 1;
      }
    } else if (m_dragMode == 5 && now.right() != orig.right()) {
      if (now.right() == m_drag.limitRect.right()) {
        size = X.last - C.first + 1;
      } else if (now.right() == m_drag.minRect.right()) {
        size = ext && C.first < N.last ? N.last - C.first + 1 : N.size;
      } else {
        size = SizeFromWidth(item, now.width(), m_drag.limitRect.width());
        if (C.first + size > X.last) size = X.last - C.first + 1;
      }
    }
    if (first != C.first || size != C.size) {
      emit ItemResized(item, first, size);
      QAccessibleValueChangeEvent change(this, QVariant());
      QAccessible::updateAccessibility(&change);
    }
  }
  m_dragMode = 0;
  ResetDrag();
  viewport()->update();
}

void CUDRContainer::DrawDragFeedback(QPainter& p) {
  const DROP_SITE& site = m_drag.site;
  const QColor color = m_drag.item->GetItemColor().isValid() ? m_drag.item->GetItemColor() : QColor(Qt::blue);
  if (m_dragMode == 3) {
    if (!site.rect.isEmpty() && site.kind == 2) {
      const int x = site.rect.left() + site.rect.width() / 2 - 1;
      const int top = site.rect.top() + m_margin, bottom = site.rect.bottom() - m_margin;
      p.fillRect(QRect(QPoint(x, top), QPoint(x + 1, bottom)), Qt::red);
      p.setPen(Qt::red);
      for (int i = 0; i < m_margin / 2; ++i) {
        p.drawLine(x - i, top - i, x + 1 + i, top - i);
        p.drawLine(x - i, bottom + i, x + 1 + i, bottom + i);
      }
    } else if (!site.rect.isEmpty() && site.kind == 1) {
      DrawRoundRect(&p, site.rect, QColor(), color, 1);
    }
    p.drawPixmap(m_drag.imageRect.topLeft(), m_drag.image);
    return;
  }
  if (!site.rect.isEmpty()) {
    DrawRoundRect(&p, site.rect, QColor(), color, 1);
    p.drawPixmap(site.rect.topLeft(), m_drag.image);
  }
}
