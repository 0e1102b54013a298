// The disk map's concrete items: a partition or free space, an extended
// partition, a hard disk, and a new partition's placeholder.
#include "qt_ui/lib/holvane/commctls/DiskMap.h"

#include <QApplication>
#include <QBoxLayout>
#include <QFontMetrics>
#include <QPainter>
#include <QSpacerItem>
#include <algorithm>
#include <qdrawutil.h>

#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/DiskMapHelpers.h"
#include "qt_ui/lib/holvane/commctls/FSItem.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"

using namespace diskmap;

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
