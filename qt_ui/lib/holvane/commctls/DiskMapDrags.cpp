// Moving and resizing disk map items by dragging: the ranges an item may
// take, its drag image, the feedback while the drag runs, and the results in
// sectors.
#include "qt_ui/lib/holvane/commctls/DiskMap.h"

#include <QAccessible>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "qt_ui/lib/holvane/commctls/DiskMapHelpers.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"

using namespace diskmap;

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
