// The tab bar.
#include "qt_ui/lib/holvane/commctls/TabBar.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QShortcut>
#include <QStyle>
#include <QToolButton>
#include <QTransform>

#include "qt_ui/lib/holvane/commctls/Painting.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {
const CClassFactoryRegistrar g_tabBarEx("CTabBarEx", [](QWidget* parent, const char* name) -> QWidget* {
  return new CTabBarEx(parent, name);
});
const CClassFactoryRegistrar g_hTabBar("CHTabBar", [](QWidget* parent, const char* name) -> QWidget* {
  return new CHTabBar(parent, name);
});
constexpr int kHSpace = 24, kOverlap = 10;
constexpr int kLabelFlags = Qt::AlignCenter | Qt::TextShowMnemonic;

int SideCode(CTabBarEx::Side side) {
  switch (side) {
    case CTabBarEx::Below: return 1;
    case CTabBarEx::OnRight: return 3;
    case CTabBarEx::OnLeft: return 2;
    default: return 0;
  }
}

std::unique_ptr<CTabShape> MakeShape(int kind, CTabBarEx::Side side) {
  if (kind != CTabBarEx::Coarse && kind != CTabBarEx::Fine) return nullptr;
  return std::make_unique<CTabShape>(kind, SideCode(side));
}

QSize SmallIcon() {
  const int s = QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize);
  return {s, s};
}
}  // namespace

// ---- shape ----

void CTabShape::SetSize(int height, int width) {
  m_height = height;
  m_width = width;
  const int h = height;
  if (m_kind == CTabBarEx::Coarse) {
    m_left = QPolygon({QPoint(0, 1), QPoint(6, h - 2), QPoint(10, h)});
    m_right = QPolygon({QPoint(-5, h), QPoint(-3, h - 3), QPoint(0, 1)});
  } else {
    m_left = QPolygon({QPoint(0, 0), QPoint(3, 3), QPoint(8, h - 3), QPoint(10, h - 1), QPoint(12, h)});
    m_right = QPolygon({QPoint(-12, h), QPoint(-10, h - 1), QPoint(-8, h - 3), QPoint(-3, 3), QPoint(0, 0)});
  }
  if (m_side != 1) {
    const QTransform flip(1, 0, 0, -1, 0, 0);
    m_left = flip.map(m_left);
    m_right = flip.map(m_right);
  }
}

QRect CTabShape::Place(int x, const QRect& bar) {
  QPolygon outline = m_left;
  outline << m_right.translated(m_width, 0);
  outline << outline.first();
  outline.translate(x, 0);
  m_labelPoints = outline;
  if (m_side != 1) m_labelPoints.translate(0, m_height + 1);
  m_labelRect = m_labelPoints.boundingRect();
  switch (m_side) {
    case 0:
      outline.translate(0, m_height + 1);
      m_gradientFlags = 5;
      break;
    case 1: m_gradientFlags = 1; break;
    case 2:
      outline = QTransform(0, -1, 1, 0, 0, 0).map(outline);
      outline.translate(m_height + 1, bar.bottom() - bar.top());
      m_gradientFlags = 5;
      break;
    default:
      outline = QTransform(0, 1, -1, 0, 0, 0).map(outline);
      outline.translate(bar.right() - bar.left() - m_height - 1, 0);
      m_gradientFlags = 5;
      break;
  }
  m_points = outline;
  QRect r = outline.boundingRect();
  if (m_side <= 1) r.setHeight(m_height + 2);
  else r.setWidth(m_height + 2);
  return r;
}

void CTabShape::Translate(int dx, int dy) {
  m_points.translate(dx, dy);
  m_labelPoints.translate(dx, dy);
  m_labelRect.translate(dx, dy);
}

bool CTabShape::Contains(const QPoint& pt) const { return QRegion(m_points).contains(pt); }

void CTabShape::Draw(QPainter* p, const QColor& active, const QColor& background, const QColor& dark,
                     bool selected) const {
  if (m_points.size() < 3) return;
  if (m_kind == CTabBarEx::Coarse) {
    p->setBrush(selected ? active : background);
    p->setPen(Qt::black);
    p->drawPolygon(m_points);
  } else {
    DrawGradientPolygon(p, m_points, selected ? active : background, selected ? background : dark, Qt::black,
                        m_gradientFlags, 1);
  }
  if (selected) {
    // Hides the base line under the current tab.
    p->setPen(active);
    p->drawLine(m_points.first() + QPoint(1, 0), m_points.at(m_points.size() - 2) - QPoint(1, 0));
  }
}

// ---- tab ----

CTab::~CTab() { delete m_icon; }

void CTab::setIconSet(const QIcon& icon) {
  delete m_icon;
  m_icon = new QIcon(icon);
}

// ---- bar ----

CTabBarEx::CTabBarEx(QWidget* parent, const char* name) : QWidget(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  m_rightB = new QToolButton(this);
  m_rightB->setObjectName("qt_right_btn");
  m_rightB->setArrowType(Qt::RightArrow);
  m_rightB->hide();
  m_leftB = new QToolButton(this);
  m_leftB->setObjectName("qt_left_btn");
  m_leftB->setArrowType(Qt::LeftArrow);
  m_leftB->hide();
  connect(m_rightB, &QToolButton::clicked, this, &CTabBarEx::scrollTabs);
  connect(m_leftB, &QToolButton::clicked, this, &CTabBarEx::scrollTabs);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  addTab(new CTab(tr("Page &one")));
  addTab(new CTab(tr("Page &two (with icon)")));
  addTab(new CTab(tr("Page t&hree")));
}

CTabBarEx::~CTabBarEx() { qDeleteAll(m_visual); }

int CTabBarEx::LabelWidth(const QString& label) const {
  const QFontMetrics fm(font());
  const int amp = fm.horizontalAdvance('&');
  return fm.horizontalAdvance(label) - int(label.count('&')) * amp + int(label.count(QLatin1String("&&"))) * amp + 5;
}

int CTabBarEx::insertTab(CTab* tab, int index) {
  tab->id = m_nextId++;
  if (!this->tab(m_focus)) m_focus = tab->id;
  tab->tb = this;
  tab->shape = MakeShape(m_shape, m_side);
  m_stack.prepend(tab);
  if (index < 0 || index > m_visual.size()) m_visual.append(tab);
  else m_visual.insert(index, tab);
  layoutTabs();
  UpdateArrowButtons();
  MakeVisible(this->tab(currentTab()));
  const QKeySequence key = QKeySequence::mnemonic(tab->label);
  if (!key.isEmpty()) {
    auto* shortcut = new QShortcut(key, this);
    shortcut->setObjectName(QString::number(tab->id));
    const int id = tab->id;
    connect(shortcut, &QShortcut::activated, this, [this, id] { setCurrentTab(id); });
    connect(shortcut, &QShortcut::activatedAmbiguously, this, [this, id] { setCurrentTab(id); });
    m_shortcuts.append(shortcut);
  }
  return tab->id;
}

void CTabBarEx::removeTab(CTab* tab) {
  if (!tab || !m_visual.contains(tab)) return;
  for (QShortcut* s : m_shortcuts)
    if (s->objectName() == QString::number(tab->id)) {
      m_shortcuts.removeOne(s);
      delete s;
      break;
    }
  if (m_pressed == tab) m_pressed = nullptr;
  const bool hadFocus = m_focus == tab->id;
  m_stack.removeOne(tab);
  m_visual.removeOne(tab);
  delete tab;
  layoutTabs();
  UpdateArrowButtons();
  MakeVisible(this->tab(currentTab()));
  if (hadFocus) m_focus = currentTab();
  update();
}

void CTabBarEx::removeAllTabs() {
  if (m_visual.isEmpty()) return;
  qDeleteAll(m_shortcuts);
  m_shortcuts.clear();
  m_stack.clear();
  qDeleteAll(m_visual);
  m_visual.clear();
  layoutTabs();
  UpdateArrowButtons();
  m_pressed = nullptr;
  m_nextId = 0;
  m_focus = 0;
  update();
}

CTab* CTabBarEx::tab(int id) const {
  for (CTab* t : m_visual)
    if (t->id == id) return t;
  return nullptr;
}

int CTabBarEx::indexOf(int id) const {
  for (int i = 0; i < m_visual.size(); ++i)
    if (m_visual[i]->id == id) return i;
  return -1;
}

int CTabBarEx::currentTab() const { return m_stack.isEmpty() ? -1 : m_stack.last()->id; }

void CTabBarEx::ResetShapes() {
  for (CTab* t : m_visual) t->shape = MakeShape(m_shape, m_side);
  layoutTabs();
  UpdateArrowButtons();
  MakeVisible(tab(currentTab()));
  update();
}

void CTabBarEx::setShape(Shape shape) {
  if (shape == m_shape) return;
  m_shape = shape;
  ResetShapes();
}

void CTabBarEx::setSide(Side side) {
  if (side == m_side) return;
  m_side = side;
  if (Vertical()) setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  else setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  ResetShapes();
}

void CTabBarEx::setMargin(int margin) {
  if (margin == m_margin) return;
  m_margin = margin;
  layoutTabs();
  UpdateArrowButtons();
  MakeVisible(tab(currentTab()));
  update();
}

void CTabBarEx::setBorder(bool on) {
  if (on == m_border) return;
  m_border = on;
  update();
}

void CTabBarEx::layoutTabs() {
  if (m_visual.isEmpty()) return;
  const QSize oldHint = sizeHint();
  m_btnWidth = 16;
  const QFontMetrics fm(font());
  QList<CTab*> order = m_visual;
  if (layoutDirection() == Qt::RightToLeft) std::reverse(order.begin(), order.end());
  int offset = m_scrolls ? order.first()->r.left() - m_margin : 0;
  int x = 0;
  QRect all;
  for (CTab* t : order) {
    const int lw = LabelWidth(t->label);
    const int iw = t->iconSet() ? SmallIcon().width() + 4 : 0;
    const int ih = t->iconSet() ? SmallIcon().height() : 0;
    const int h = qMax(ih, fm.height() + 2);
    t->r = QRect(x, 0, iw + lw + kHSpace, h + 2);
    x += t->r.width() - kOverlap;
    all = all.united(t->r);
  }
  const int available = m_scrolls ? m_leftB->x() : (Vertical() ? height() : width());
  if (x + kOverlap + offset < available) offset = available - x - kOverlap;
  if (offset > 0) offset = 0;
  for (CTab* t : order) {
    t->r.translate(m_margin + offset, 0);
    t->r.setHeight(all.height());
    if (!t->shape) continue;
    t->shape->SetSize(t->r.height(), t->r.width());
    t->r = t->shape->Place(t->r.left(), rect());
  }
  if (sizeHint() != oldHint) updateGeometry();
  emit layoutChanged();
}

void CTabBarEx::UpdateArrowButtons() {
  if (m_visual.isEmpty()) {
    m_scrolls = false;
    m_leftB->hide();
    m_rightB->hide();
    return;
  }
  const CTab* first = m_visual.first();
  const CTab* last = m_visual.last();
  bool scrolls = last->r.right() - first->r.left() > width();
  if (m_side == OnLeft) scrolls = first->r.bottom() - last->r.top() > height();
  if (m_side == OnRight) scrolls = last->r.bottom() - first->r.top() > height();
  if (!scrolls) {
    const bool was = m_scrolls;
    m_scrolls = false;
    m_leftB->hide();
    m_rightB->hide();
    if (was) layoutTabs();
    return;
  }
  m_scrolls = true;
  const int aw = m_btnWidth;
  if (layoutDirection() == Qt::RightToLeft) {
    m_rightB->setGeometry(0, 0, aw, height());
    m_leftB->setGeometry(aw, 0, aw, height());
  } else {
    m_rightB->setGeometry(width() - aw, 0, aw, height());
    m_leftB->setGeometry(width() - 2 * aw, 0, aw, height());
  }
  EnableButtons();
  m_leftB->show();
  m_rightB->show();
}

void CTabBarEx::EnableButtons() {
  if (m_visual.isEmpty()) return;
  m_leftB->setEnabled(m_visual.first()->r.left() < 0);
  m_rightB->setEnabled(m_visual.last()->r.right() >= m_leftB->x());
}

void CTabBarEx::MakeVisible(CTab* tab) {
  if (!tab || !m_scrolls) return;
  if (tab->r.left() >= 0 && tab->r.right() < m_leftB->x()) return;
  {
    const QSignalBlocker block(this);
    layoutTabs();
  }
  int offset;
  if (tab->r.left() < 0) offset = tab->r.left() - (tab == m_visual.first() ? 0 : 8);
  else offset = tab->r.right() - m_leftB->x() + 1;
  for (CTab* t : m_visual) {
    t->r.translate(-offset, 0);
    if (t->shape) t->shape->Translate(-offset, 0);
  }
  EnableButtons();
  m_leftB->setDown(false);
  m_rightB->setDown(false);
  update();
  emit layoutChanged();
}

void CTabBarEx::scrollTabs() {
  CTab* target = nullptr;
  if (sender() == m_leftB) {
    for (CTab* t : m_visual)
      if (t->r.left() < 0) target = t;
  } else {
    for (CTab* t : m_visual)
      if (t->r.left() < m_leftB->x() + 2) target = t;
  }
  MakeVisible(target);
}

void CTabBarEx::setCurrentTab(int id) { setCurrentTab(tab(id)); }

void CTabBarEx::RepaintTab(CTab* t) {
  if (t) update(t->r.adjusted(-1, -1, 1, 1));
}

void CTabBarEx::setCurrentTab(CTab* t) {
  if (!t || (!m_stack.isEmpty() && m_stack.last() == t)) return;
  CTab* old = m_stack.isEmpty() ? nullptr : m_stack.last();
  m_stack.removeOne(t);
  m_stack.append(t);
  m_focus = t->id;
  setInputMethodHints(inputMethodHints());
  if (old && old->r.intersects(t->r)) update(old->r.united(t->r));
  else {
    RepaintTab(old);
    RepaintTab(t);
  }
  MakeVisible(t);
  emit selected(t->id);
}

void CTabBarEx::setTabEnabled(int id, bool enabled) {
  CTab* t = tab(id);
  if (!t || t->enabled == enabled) return;
  t->enabled = enabled;
  for (QShortcut* s : m_shortcuts)
    if (s->objectName() == QString::number(id)) s->setEnabled(enabled);
  if (!enabled && id == currentTab()) {
    const QPoint c = t->r.center();
    CTab* best = nullptr;
    int bestDistance = 0;
    for (CTab* other : m_visual) {
      if (!other->enabled) continue;
      const QPoint d = other->r.center() - c;
      const int distance = d.x() * d.x() + d.y() * d.y();
      if (!best || distance < bestDistance) best = other, bestDistance = distance;
    }
    if (best) {
      m_stack.removeOne(best);
      m_stack.append(best);
      RepaintTab(best);
      emit selected(best->id);
    }
  }
  RepaintTab(t);
}

CTab* CTabBarEx::selectTab(const QPoint& pt) const {
  CTab* found = nullptr;
  for (CTab* t : m_stack) {
    if (!t->shape || !t->shape->Contains(pt)) continue;
    if (found) return nullptr;  // on the overlap of two tabs
    found = t;
  }
  return found;
}

void CTabBarEx::show() {
  QWidget::show();
  if (currentTab() >= 0) emit selected(currentTab());
}

QSize CTabBarEx::sizeHint() const {
  QRect all;
  for (const CTab* t : m_visual) all = all.united(t->r);
  QSize s = all.size();
  if (s.height() < 4) s.setHeight(4);
  if (s.width() < 4) s.setWidth(3);
  return s;
}

QSize CTabBarEx::minimumSizeHint() const {
  if (style()->styleHint(QStyle::SH_TabBar_PreferNoArrows, nullptr, this)) return sizeHint();
  return {2 * m_rightB->sizeHint().width() + 75, sizeHint().height() + 2};
}

void CTabBarEx::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  CTab* t = selectTab(event->position().toPoint());
  if (!t || !t->enabled) return;
  m_pressed = t;
  if (style()->styleHint(QStyle::SH_TabBar_SelectMouseType, nullptr, this) == QEvent::MouseButtonPress)
    setCurrentTab(t);
  else
    RepaintTab(t);
}

void CTabBarEx::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  CTab* t = selectTab(event->position().toPoint());
  if (m_pressed && t == m_pressed && t->enabled &&
      style()->styleHint(QStyle::SH_TabBar_SelectMouseType, nullptr, this) == QEvent::MouseButtonRelease)
    setCurrentTab(t);
  m_pressed = nullptr;
}

void CTabBarEx::keyPressEvent(QKeyEvent* event) {
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  int step = 0;
  const int key = event->key();
  if (m_side == Above || m_side == Below) {
    if (key == (rtl ? Qt::Key_Right : Qt::Key_Left)) step = -1;
    if (key == (rtl ? Qt::Key_Left : Qt::Key_Right)) step = 1;
  } else if (m_side == OnLeft) {
    if (key == Qt::Key_Down) step = -1;
    if (key == Qt::Key_Up) step = 1;
  } else {
    if (key == Qt::Key_Up) step = -1;
    if (key == Qt::Key_Down) step = 1;
  }
  if (!step || (step < 0 && m_focus <= 0)) {
    event->ignore();
    return;
  }
  int index = indexOf(m_focus);
  for (int i = index + step; i >= 0 && i < m_visual.size(); i += step)
    if (m_visual[i]->enabled) {
      index = i;
      break;
    }
  CTab* t = m_visual.value(index);
  if (t && t->id != m_focus) {
    m_focus = t->id;
    setCurrentTab(t);
  }
}

void CTabBarEx::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  RepaintTab(tab(m_focus));
}

void CTabBarEx::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  RepaintTab(tab(m_focus));
}

bool CTabBarEx::event(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    layoutTabs();
    UpdateArrowButtons();
    MakeVisible(tab(currentTab()));
  } else if (event->type() == QEvent::FontChange) {
    layoutTabs();
  }
  return QWidget::event(event);
}

void CTabBarEx::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutTabs();
  UpdateArrowButtons();
  MakeVisible(tab(currentTab()));
}

void CTabBarEx::paint(QPainter* p, CTab* t, bool isSelected) const {
  if (!t->shape) return;
  const QPalette& pal = palette();
  p->setFont(font());
  t->shape->Draw(p, m_activeColor, pal.color(QPalette::Window), pal.color(QPalette::Dark), isSelected);
  const QFontMetrics fm(font());
  const int iw = t->iconSet() ? SmallIcon().width() + 4 : 0;
  const int ih = t->iconSet() ? SmallIcon().height() : 0;
  const QRect lr = Vertical() ? t->shape->Points().boundingRect() : t->shape->LabelRect();
  const QSize block(LabelWidth(t->label) + iw + 4, qMax(ih, fm.height() + 4));
  QRect b(QPoint(0, 0), block);
  b.moveCenter(lr.center() - QPoint(2, 0));
  if (t->iconSet()) {
    const QIcon::Mode mode = !t->enabled ? QIcon::Disabled : (isSelected && isEnabled() ? QIcon::Active : QIcon::Normal);
    const QPixmap pm = t->iconSet()->pixmap(SmallIcon(), mode, QIcon::Off);
    p->drawPixmap(b.left() + 2, b.center().y() - pm.height() / 2 + (isSelected ? 2 : 1), pm);
  }
  QRect text(QPoint(0, 0), QSize(qMax(LabelWidth(t->label), fm.height() + 1), fm.height()));
  text.moveCenter(lr.center() + QPoint(iw / 2 - 2, isSelected ? 1 : 0));
  int flags = kLabelFlags;
  if (!style()->styleHint(QStyle::SH_UnderlineShortcut, nullptr, this)) flags |= Qt::TextHideMnemonic;
  DrawShadowedText(p, t->label, text, pal, flags, QColor(), t->enabled ? 0 : 1);
  if (t->id == keyboardFocusTab() && !t->label.isEmpty()) {
    p->setPen(QPen(Qt::black, 1, Qt::DotLine));
    p->setBrush(Qt::NoBrush);
    p->drawRect(QRect(QPoint(text.left() + iw / 2 + 1, text.top() + 1),
                      QPoint(text.right() - (iw - iw / 2), text.bottom() - 1)));
  }
}

void CTabBarEx::paintEvent(QPaintEvent* event) {
  if (event->rect().isEmpty()) return;
  // Vertical bars have their outlines turned already and are drawn as they lie.
  const QSize s = size();
  QPixmap buffer(s);
  buffer.fill(palette().color(QPalette::Window));
  {
    QPainter p(&buffer);
    if (m_border) {
      p.setPen(palette().color(QPalette::Dark));
      if (m_side == OnRight) p.drawLine(0, 0, 0, s.height() - 1);
      else if (m_side == OnLeft) p.drawLine(s.width() - 1, 0, s.width() - 1, s.height() - 1);
      else {
        const int y = m_side == Below ? 0 : s.height() - 1;
        p.drawLine(0, y, s.width() - 1, y);
      }
    }
    for (CTab* t : m_stack) paint(&p, t, t == m_stack.last());
    if (m_scrolls && !m_visual.isEmpty() && m_visual.first()->r.left() < 0) {
      const int h = s.height();
      const bool coarse = m_shape == Coarse;
      p.fillRect(0, coarse ? 3 : 2, 4, h - 5, palette().color(QPalette::Window));
      const QPolygon zigzag = coarse ? QPolygon({QPoint(0, 2), QPoint(3, h / 4), QPoint(0, h / 2), QPoint(3, 3 * h / 4), QPoint(0, h)})
                                     : QPolygon({QPoint(0, 0), QPoint(3, h / 4), QPoint(0, h / 2), QPoint(3, 3 * h / 4), QPoint(0, h - 3)});
      p.setPen(palette().color(QPalette::Light));
      p.drawPolyline(zigzag);
      p.setPen(palette().color(QPalette::Midlight));
      p.drawPolyline(zigzag.translated(1, 0));
    }
  }
  QPainter(this).drawPixmap(0, 0, buffer);
}

CHTabBar::CHTabBar(QWidget* parent, const char* name) : QTabBar(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
}
