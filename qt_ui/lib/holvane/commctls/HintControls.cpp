// The hint line edit and the extended label.
#include "qt_ui/lib/holvane/commctls/HintControls.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {
// Registered during static initialisation: the factory gets a class name and a function that
// builds the widget. A non-null parent owns the result.
const CClassFactoryRegistrar g_lineEdit("CLineEdit", [](QWidget* parent, const char* name) -> QWidget* {
  return new CLineEdit(parent, name);
});
const CClassFactoryRegistrar g_label("CLabelEx", [](QWidget* parent, const char* name) -> QWidget* {
  return new CLabelEx(parent, name);
});
constexpr int kPictureGap = 3;
}  // namespace

CLineEdit::CLineEdit(QWidget* parent, const char* name) : QLineEdit(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
}

// Computed on each call from the live state, so nothing has to be kept in step; focus, any text or
// read-only mode is enough to hide the hint.
bool CLineEdit::HintShown() const { return !hasFocus() && text().isEmpty() && !m_hint.isEmpty() && !isReadOnly(); }

void CLineEdit::SetHintText(const QString& text) {
  m_hint = text;
  update();
  QAccessibleEvent e(this, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&e);
}

void CLineEdit::SetChangeBkInRoMode(bool on) {
  m_changeBk = on;
  if (isReadOnly()) update();
}

void CLineEdit::setReadOnly(bool enable) {
  if (m_changeBk) {
    QPalette p = palette();
    // The brush comes from the application's palette for this widget, not from palette(): that one
    // may already hold the Window brush of an earlier call and could not give the normal base
    // back.
    p.setBrush(QPalette::Base, QApplication::palette(this).brush(enable ? QPalette::Window : QPalette::Base));
    setPalette(p);
  }
  QLineEdit::setReadOnly(enable);
  // Must follow the base call, which picks an arrow cursor when a field turns read-only.
  setCursor(Qt::IBeamCursor);
  QAccessible::State changed;
  // In a state change event a set bit means "this state changed", not its new value, so it is true
  // in both directions.
  changed.readOnly = true;
  QAccessibleStateChangeEvent e(this, changed);
  QAccessible::updateAccessibility(&e);
}

void CLineEdit::paintEvent(QPaintEvent* event) {
  // The base paints first; its background would otherwise cover the hint.
  QLineEdit::paintEvent(event);
  if (!HintShown()) return;
  QPainter p(this);
  const QRect r = contentsRect();
  const QFontMetrics fm(font());
  p.setPen(palette().color(QPalette::Disabled, QPalette::Text).lighter(150));
  // The y value is a baseline. With contents of height 20 from top 2, a font height of 14 and an
  // ascent of 11 it is (20 - 14 + 1) / 2 + 2 + 11 = 16.
  p.drawText(r.left() + 1 + textMargins().left() + 2, (r.height() - fm.height() + 1) / 2 + r.top() + fm.ascent(), m_hint);
}

void CLineEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  update();
}

CLabelEx::CLabelEx(QWidget* parent, const char* name) : QLabel(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  // Without tracking, moves arrive only while a button is down and the hand cursor could not
  // follow the pointer.
  setMouseTracking(true);
  // Anchors of a rich text report themselves outside hyperlink mode.
  connect(this, &QLabel::linkActivated, this, [this](const QString& href) {
    if (!m_hyperLink) emit Clicked(href);
  });
}

void CLabelEx::SetHyperLinkMode(bool on) {
  m_hyperLink = on;
  // keyReleaseEvent needs the focus to act on Space, so a hyperlink is reachable by Tab and a
  // plain label is not.
  setFocusPolicy(on ? Qt::TabFocus : Qt::NoFocus);
  m_linkRect = ComputeLinkRect(contentsRect());
  updateGeometry();
  update();
}

void CLabelEx::SetHotLinkMode(bool on) {
  m_hotLink = on;
  update();
}

void CLabelEx::SetPicture(const QByteArray& name) {
  m_picture = name;
  m_pixmap = name.isEmpty() ? QPixmap() : QPixmap::fromImage(LoadResourceImage(QString::fromUtf8(name)));
  m_linkRect = ComputeLinkRect(contentsRect());
  updateGeometry();
}

bool CLabelEx::Underlined() const { return m_hyperLink && (!m_hotLink || m_hover); }

// Measures with the underline always on, so hovering can't change the area. Example: a 16 pixel
// picture moves the text to x = 19; for left-aligned text 40 wide, setLeft then pulls the edge
// back to 0 and the width becomes 59.
QRect CLabelEx::ComputeLinkRect(const QRect& contents) const {
  QFont f = font();
  f.setUnderline(true);
  const QFontMetrics fm(f);
  const int picture = m_pixmap.isNull() ? 0 : m_pixmap.width() + kPictureGap;
  QRect area = contents.adjusted(picture, 0, 0, 0);
  QRect r = fm.boundingRect(area, int(alignment()) | Qt::TextWordWrap, text());
  // Text taller than the label may start above it, and empty text has no height: keep the top
  // inside and at least one line high.
  if (contents.height() > 0) {
    if (r.top() < contents.top()) r.moveTop(contents.top());
    if (r.height() < fm.height()) r.setHeight(fm.height());
  }
  if (picture) {
    r.setHeight(qMax(r.height(), m_pixmap.height()));
    r.setLeft(r.left() - picture);
  }
  if (r.width() > contents.width()) r.setWidth(contents.width());
  return r;
}

QSize CLabelEx::sizeHint() const {
  QSize s = QLabel::sizeHint();
  // The base class doesn't know m_pixmap, so its width and gap are added here.
  if (!m_pixmap.isNull()) s.rwidth() += m_pixmap.width() + kPictureGap;
  return s;
}

QSize CLabelEx::minimumSizeHint() const {
  QSize s = QLabel::minimumSizeHint();
  if (!m_pixmap.isNull()) s.rwidth() += m_pixmap.width() + kPictureGap;
  return s;
}

void CLabelEx::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  m_linkRect = ComputeLinkRect(contentsRect());
}

void CLabelEx::paintEvent(QPaintEvent* event) {
  if (!m_hyperLink) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter p(this);
  QFont f = font();
  f.setUnderline(Underlined());
  p.setFont(f);
  const QRect contents = contentsRect();
  const int picture = m_pixmap.isNull() ? 0 : m_pixmap.width() + kPictureGap;
  p.setPen(QApplication::palette().color(QPalette::Active, QPalette::Link));
  QRect drawn;
  // The rectangle really used comes back in drawn, which lets the picture line up with the text's
  // top under any vertical alignment.
  p.drawText(contents.adjusted(picture, 0, 0, 0), int(alignment()) | Qt::TextWordWrap, text(), &drawn);
  if (!m_pixmap.isNull()) p.drawPixmap(contents.left(), drawn.top(), m_pixmap);
  if (hasFocus()) {
    QStyleOptionFocusRect o;
    o.initFrom(this);
    o.rect = m_linkRect;
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &o, &p, this);
  }
}

void CLabelEx::EmitClicked() {
  emit Clicked();
  // With an address set, one click emits both signals, the plain one first.
  if (!m_href.isEmpty()) emit Clicked(QString::fromUtf8(m_href));
}

void CLabelEx::mouseMoveEvent(QMouseEvent* event) {
  QLabel::mouseMoveEvent(event);
  const QPoint at = event->position().toPoint();
  const bool overLink = m_hyperLink ? m_linkRect.contains(at) : false;
  if (isEnabled() && overLink)
    setCursor(Qt::PointingHandCursor);
  else if (m_hyperLink)
    unsetCursor();
}

void CLabelEx::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (m_hyperLink && m_linkRect.contains(event->position().toPoint())) EmitClicked();
}

void CLabelEx::keyReleaseEvent(QKeyEvent* event) {
  if (m_hyperLink && event->key() == Qt::Key_Space && hasFocus()) {
    EmitClicked();
    return;
  }
  QLabel::keyReleaseEvent(event);
}

void CLabelEx::enterEvent(QEnterEvent* event) {
  QLabel::enterEvent(event);
  // Tracked outside hot mode too, so switching that mode on under the pointer underlines at once.
  m_hover = true;
  if (m_hotLink) update();
}

void CLabelEx::leaveEvent(QEvent* event) {
  QLabel::leaveEvent(event);
  m_hover = false;
  unsetCursor();
  if (m_hotLink) update();
}

void CLabelEx::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // A disabled label gets no more moves, so the hand must go now.
  if (event->type() == QEvent::EnabledChange && !isEnabled()) unsetCursor();
}
