// The section delimiter and the task button.
#include "qt_ui/lib/holvane/commctls/Delimiter.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QHelpEvent>
#include <QKeyEvent>
#include <qdrawutil.h>
#include <QPainter>
#include <QPaintEvent>
#include <QStyle>
#include <QStyleOption>
#include <QTextDocument>
#include <QToolTip>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/Utils.h"
#include "qt_ui/lib/holvane/commctls/Painting.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {
const CClassFactoryRegistrar g_delimiter("CHDelimeter", [](QWidget* parent, const char* name) -> QWidget* {
  return new CHDelimeter(parent, name);
});
const CClassFactoryRegistrar g_taskButton("CTaskButton", [](QWidget* parent, const char* name) -> QWidget* {
  return new CTaskButton(parent, name);
});
constexpr int kCaptionFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic;
constexpr int kTaskMargin = 8;

QPixmap Image(const QString& name) { return QPixmap::fromImage(LoadResourceImage(name)); }
}  // namespace

// ---- CHDelimeter ----

CHDelimeter::CHDelimeter(QWidget* parent, const char* name) : QWidget(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  setMouseTracking(true);
  setFocusPolicy(Qt::TabFocus);
  m_collapsedCaption = QStringLiteral("Delimeter text");
}

void CHDelimeter::Invalidate() {
  m_layoutValid = false;
  updateGeometry();
  update();
}

void CHDelimeter::SetIsExpandable(bool on) { m_expandable = on, Invalidate(); }
void CHDelimeter::SetHasCaption(bool on) { m_hasCaption = on, Invalidate(); }
void CHDelimeter::SetHasLine(bool on) { m_hasLine = on, Invalidate(); }
void CHDelimeter::SetExpandedCaption(const QString& text) { m_expandedCaption = text, Invalidate(); }
void CHDelimeter::SetCollapsedCaption(const QString& text) { m_collapsedCaption = text, Invalidate(); }
void CHDelimeter::SetExpandedTip(const QString& text) { m_expandedTip = text; }
void CHDelimeter::SetCollapsedTip(const QString& text) { m_collapsedTip = text; }
void CHDelimeter::SetInvertedShevron(bool on) { m_inverted = on, Invalidate(); }

QString CHDelimeter::CurrentCaption() const {
  if (m_expandable && m_expanded && !m_expandedCaption.isEmpty()) return m_expandedCaption;
  return m_collapsedCaption;
}

QString CHDelimeter::ChevronName() const {
  const bool up = m_expanded != m_inverted;
  if (up) return m_hot ? QStringLiteral("shevron_up_hot") : QStringLiteral("shevron_up.png");
  return m_hot ? QStringLiteral("shevron_down_hot") : QStringLiteral("shevron_down.png");
}

QSize CHDelimeter::ChevronSize() const {
  const QPixmap collapsed = Image(m_inverted ? QStringLiteral("shevron_up.png") : QStringLiteral("shevron_down.png"));
  return collapsed.isNull() ? QSize(16, 16) : collapsed.size();
}

void CHDelimeter::LayoutInto(const QRect& r, QRect* chevron, QRect* caption, QRect* line) const {
  *chevron = *caption = *line = QRect();
  int x = r.isNull() ? 0 : r.left();
  const int height = r.isNull() ? fontMetrics().height() : r.height();
  int space = r.isNull() ? 10000 : r.width();
  if (m_expandable) {
    const QSize s = ChevronSize();
    *chevron = QRect(QPoint(x, (height - s.height()) / 2), s);
    x += s.width() + 6;
    space -= s.width() + 6;
  }
  const QString text = CurrentCaption();
  if (m_hasCaption && !text.isEmpty()) {
    const QString shown = GetDottedString(text, font(), space + 6, 0);
    QRect b = fontMetrics().boundingRect(QRect(0, r.isNull() ? 0 : r.top(), space + 6, height), kCaptionFlags, shown);
    b.translate(x, 0);
    *caption = b;
    x += b.width();
    space -= b.width();
  }
  if (space > 0 && !r.isNull()) *line = QRect(x, r.top(), space, r.height());
}

void CHDelimeter::Layout(const QRect& r) {
  if (m_layoutValid) return;
  LayoutInto(r, &m_chevronRect, &m_captionRect, &m_lineRect);
  m_layoutValid = true;
}

QSize CHDelimeter::sizeHint() const {
  QRect chevron, caption, line;
  LayoutInto(QRect(), &chevron, &caption, &line);
  return chevron.united(caption).size();
}

bool CHDelimeter::OverHead(const QPoint& pos) {
  Layout(rect());
  return m_chevronRect.contains(pos) || m_captionRect.contains(pos);
}

void CHDelimeter::SetHot(bool hot) {
  if (!m_expandable || hot == m_hot) return;
  if (!hot && hasFocus()) return;
  m_hot = hot;
  update();
}

void CHDelimeter::Expand(bool expanded) {
  if (!m_expandable) return;
  bool allow = true;
  emit AboutChangeState(expanded, allow);
  if (!allow) return;
  m_expanded = expanded;
  m_layoutValid = false;
  repaint();
  updateGeometry();
  if (parentWidget()) {
    QAccessibleEvent shown(parentWidget(), expanded ? QAccessible::ObjectShow : QAccessible::ObjectHide);
    QAccessible::updateAccessibility(&shown);
  }
  QAccessibleEvent named(this, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&named);
  emit StateChanged(expanded);
}

bool CHDelimeter::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::FocusIn: SetHot(true); break;
    case QEvent::FocusOut:
      if (m_expandable && m_hot) m_hot = false, update();
      break;
    case QEvent::Leave: SetHot(false); break;
    case QEvent::Enter: {
      const QPoint pos = mapFromGlobal(QCursor::pos());
      if (OverHead(pos)) SetHot(true);
      break;
    }
    case QEvent::Resize: m_layoutValid = false; break;
    case QEvent::ToolTip: {
      auto* help = static_cast<QHelpEvent*>(event);
      const QString tip = m_expanded ? m_expandedTip : m_collapsedTip;
      if (OverHead(help->pos()) && !tip.isEmpty()) QToolTip::showText(help->globalPos(), tip, this);
      else QToolTip::hideText();
      return true;
    }
    default: break;
  }
  return QWidget::event(event);
}

void CHDelimeter::mouseMoveEvent(QMouseEvent* event) {
  const bool over = OverHead(event->position().toPoint()) && isEnabled();
  SetHot(over);
  if (over && m_expandable) setCursor(Qt::PointingHandCursor);
  else unsetCursor();
  QWidget::mouseMoveEvent(event);
}

void CHDelimeter::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) Toggle();
  QWidget::mouseReleaseEvent(event);
}

void CHDelimeter::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space) Toggle();
  QWidget::keyPressEvent(event);
}

void CHDelimeter::paintEvent(QPaintEvent* event) {
  Layout(rect());
  QPainter p(this);
  p.setClipRegion(event->region());
  p.fillRect(rect(), palette().brush(QPalette::Window));
  if (m_expandable) {
    const QPixmap chevron = Image(ChevronName());
    if (!chevron.isNull()) {
      p.drawPixmap(m_chevronRect, chevron);
    } else {
      QStyleOption o;
      o.initFrom(this);
      o.rect = m_chevronRect;
      o.state = QStyle::State_Enabled | QStyle::State_AutoRaise | (m_hot ? QStyle::State_MouseOver : QStyle::State_None);
      if (m_hot) style()->drawPrimitive(QStyle::PE_PanelButtonTool, &o, &p, this);
      const bool up = m_expanded != m_inverted;
      style()->drawPrimitive(up ? QStyle::PE_IndicatorArrowUp : QStyle::PE_IndicatorArrowDown, &o, &p, this);
    }
  }
  if (m_hasCaption && !m_captionRect.isNull()) {
    p.setPen(palette().color(m_expandable && m_hot ? QPalette::Link : QPalette::WindowText));
    p.drawText(m_captionRect, kCaptionFlags, GetDottedString(CurrentCaption(), font(), m_captionRect.width() + 6, 0));
  }
  if (m_hasLine && !m_lineRect.isNull()) {
    const int y = m_lineRect.top() + m_lineRect.height() / 2;
    qDrawShadeLine(&p, m_lineRect.left(), y, m_lineRect.right(), y, palette(), true, 1, 0);
  }
  if (hasFocus()) {
    QStyleOptionFocusRect f;
    f.initFrom(this);
    f.rect = m_chevronRect.united(m_captionRect);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &f, &p, this);
  }
}

// ---- CTaskButton ----

CTaskButton::CTaskButton(QWidget* parent, const char* name) : QPushButton(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
}

void CTaskButton::setText(const QString& text) {
  m_caption = text;
  QPushButton::setText(text);
  updateGeometry();
  update();
}

void CTaskButton::SetSubCaption(const QString& text) {
  m_subCaption = text;
  updateGeometry();
  update();
}

void CTaskButton::SetIcon(const QByteArray& name) {
  m_iconName = name;
  m_icon = QPixmap::fromImage(LoadResourceImage(QString::fromUtf8(name)));
  updateGeometry();
  update();
}

void CTaskButton::SetNoWrap(bool on) {
  m_noWrap = on;
  updateGeometry();
  update();
}

QString CTaskButton::Markup() const {
  QString out;
  if (!m_caption.isEmpty()) {
    QString caption = m_caption;
    const int amp = caption.indexOf('&');
    if (amp >= 0) {
      caption.replace(amp, 1, QStringLiteral("<u>"));
      const int after = amp + 3 + 1;
      if (after <= caption.size()) caption.insert(after, QStringLiteral("</u>"));
    }
    caption = QStringLiteral("<b>") + caption + QStringLiteral("</b>");
    if (m_noWrap) caption = QStringLiteral("<nobr>") + caption + QStringLiteral("</nobr>");
    out = caption;
  }
  if (!m_subCaption.isEmpty()) {
    if (!out.isEmpty()) out += QStringLiteral("<br>");
    out += m_noWrap ? QStringLiteral("<nobr>") + m_subCaption + QStringLiteral("</nobr>") : m_subCaption;
  }
  return out;
}

namespace {
QSizeF RichSize(const QString& html, const QFont& font, qreal width) {
  QTextDocument doc;
  doc.setDefaultFont(font);
  doc.setDocumentMargin(0);
  doc.setHtml(html);
  if (width > 0) doc.setTextWidth(width);
  return {doc.idealWidth(), doc.size().height()};
}
}  // namespace

void CTaskButton::Layout(const QRect& r, QRect* icon, QRect* text) const {
  const QRect inner = r.adjusted(kTaskMargin, kTaskMargin, -kTaskMargin, -kTaskMargin);
  *icon = *text = QRect();
  QRect area = inner;
  if (!m_icon.isNull()) {
    *icon = QRect(inner.topLeft(), m_icon.size());
    area.setLeft(inner.left() + m_icon.width() + 6);
  }
  const QString markup = Markup();
  if (markup.isEmpty()) return;
  const QSizeF s = RichSize(markup, font(), qMax(area.width(), 1));
  *text = QRect(area.topLeft(), QSize(int(s.width() + 0.99), int(s.height() + 0.99)));
  if (!m_icon.isNull()) {
    const QString first = m_caption.isEmpty() ? m_subCaption : QStringLiteral("<b>") + m_caption + "</b>";
    const int h = int(RichSize(first, font(), 0).height()) / 2, d = m_icon.height() / 2;
    if (h < d) text->translate(0, d - h);
    else icon->translate(0, h - d);
  }
}

QSize CTaskButton::sizeHint() const {
  QRect icon, text;
  Layout(rect().isValid() && width() > 2 * kTaskMargin ? rect() : QRect(0, 0, 400, 100), &icon, &text);
  return icon.united(text).adjusted(-kTaskMargin, -kTaskMargin, kTaskMargin, kTaskMargin).size();
}

bool CTaskButton::event(QEvent* event) {
  if (event->type() == QEvent::Enter || event->type() == QEvent::HoverEnter) {
    if (isEnabled()) m_hover = true, update();
  } else if (event->type() == QEvent::Leave || event->type() == QEvent::HoverLeave) {
    if (isEnabled()) m_hover = false, update();
  }
  return QPushButton::event(event);
}

void CTaskButton::paintEvent(QPaintEvent*) {
  QPixmap buffer(size());
  const QPalette& pal = palette();
  buffer.fill(pal.color(QPalette::Window));
  {
    QPainter p(&buffer);
    const QColor bg = pal.color(QPalette::Window);
    const bool lit = isEnabled() && (m_hover || isDown());
    if (lit)
      DrawGradientRoundRect(&p, rect(), bg.lighter(150), bg.darker(110), pal.color(QPalette::Mid),
                            isDown() ? 0x5 : 0x1, 0);
    if (hasFocus()) {
      if (!lit) DrawRoundRect(&p, rect(), QColor(), pal.color(QPalette::Mid).lighter(120), 0);
      QStyleOptionFocusRect f;
      f.initFrom(this);
      f.rect = rect().adjusted(4, 4, -4, -4);
      style()->drawPrimitive(QStyle::PE_FrameFocusRect, &f, &p, this);
    }
    QRect icon, text;
    Layout(rect(), &icon, &text);
    if (!m_icon.isNull()) p.drawPixmap(icon.topLeft(), m_icon);
    const QString markup = Markup();
    if (!markup.isEmpty()) {
      QTextDocument doc;
      doc.setDefaultFont(font());
      doc.setDocumentMargin(0);
      doc.setHtml(markup);
      doc.setTextWidth(text.width());
      QAbstractTextDocumentLayout::PaintContext ctx;
      QColor c = pal.color(QPalette::Disabled, QPalette::WindowText);
      if (isEnabled()) c = m_hover ? pal.color(QPalette::Link) : pal.color(QPalette::Link).darker(160);
      ctx.palette.setColor(QPalette::Text, c);
      p.translate(text.topLeft());
      doc.documentLayout()->draw(&p, ctx);
    }
  }
  QPainter(this).drawPixmap(0, 0, buffer);
}
