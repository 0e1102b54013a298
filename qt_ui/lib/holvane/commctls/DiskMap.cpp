// The disk map view: its rows of disks, their layout and painting, and
// keeping the picture current. Selection and input, the items, their colours
// and the drags are files of their own.
#include "qt_ui/lib/holvane/commctls/DiskMap.h"

#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <functional>

#include "qt_ui/lib/holvane/commctls/DiskMapHelpers.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

using namespace diskmap;

namespace {

const CClassFactoryRegistrar g_registerUDRContainer("CUDRContainer", [](QWidget* parent, const char* name) -> QWidget* {
  return new CUDRContainer(parent, name);
});

}  // namespace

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

void CUDRContainer::changeEvent(QEvent* e) {
  QAbstractScrollArea::changeEvent(e);
  if (e->type() == QEvent::FontChange) RecalcLayout();
}

void CUDRContainer::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  RecalcLayout();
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
