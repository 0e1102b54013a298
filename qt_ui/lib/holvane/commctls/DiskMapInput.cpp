// The disk map view's interactive side: the current and selected items,
// focus and keyboard, the mouse with its hot tracking and cursors, context
// menus and tooltips.
#include "qt_ui/lib/holvane/commctls/DiskMap.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <QToolTip>
#include <functional>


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
