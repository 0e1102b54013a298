// The static tip.
#include "qt_ui/lib/holvane/commctls/StaticTip.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QStackedWidget>
#include <QToolTip>
#include <QVBoxLayout>

#include "qt_ui/lib/holvane/Resources.h"
#include "qt_ui/lib/holvane/support/ClassFactory.h"

namespace {
const CClassFactoryRegistrar g_tip("CStaticTip", [](QWidget* parent, const char* name) -> QWidget* {
  return new CStaticTip(parent, name);
});

// A text label that does not wrap for height inside a page stack, whose
// pages would otherwise grow with every width they are tried at.
class TipLabel : public QLabel {
 public:
  explicit TipLabel(QWidget* parent) : QLabel(parent) {}
  int heightForWidth(int w) const override {
    const QWidget* tip = parentWidget();
    if (tip && tip->parentWidget() && qobject_cast<QStackedWidget*>(tip->parentWidget()->parentWidget()))
      return QWidget::heightForWidth(w);
    return QLabel::heightForWidth(w);
  }
};

// The quarter arcs of an arc x arc ellipse, as the Qt 3 arc maker gave them.
QPolygon Arc(int x, int y, int size, int start) {
  QPainterPath path;
  path.arcMoveTo(QRectF(x, y, size, size), start);
  path.arcTo(QRectF(x, y, size, size), start, 90);
  QPolygon out;
  for (const QPointF& pt : path.toSubpathPolygons().value(0)) {
    const QPoint q = pt.toPoint();
    if (out.isEmpty() || out.last() != q) out << q;
  }
  return out;
}
}  // namespace

CStaticTip::CStaticTip(QWidget* parent, const char* name) : QWidget(parent) {
  if (name) setObjectName(QString::fromLatin1(name));
  setPalette(QToolTip::palette());
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::ArrowCursor);
  m_text = new TipLabel(this);
  m_text->setObjectName("tip_text");
  m_text->setPalette(QToolTip::palette());
  m_text->setWordWrap(true);
  m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  m_picture = new QLabel(this);
  m_picture->setObjectName("tip_picture");
  m_picture->setPalette(QToolTip::palette());
  m_picture->setScaledContents(false);
  m_picture->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  BuildLayout();
  UpdateMask(size());
}

CStaticTip::~CStaticTip() {
  // The layout goes with the widget; it must not be built again then.
  if (m_layout) disconnect(m_layout, &QObject::destroyed, this, &CStaticTip::OnLayoutDestroyed);
}

void CStaticTip::BuildLayout() {
  if (m_margin == -1) m_margin = m_arc / 2;
  if (m_layout) {
    m_margin = m_layout->contentsMargins().left();
    disconnect(m_layout, &QObject::destroyed, this, &CStaticTip::OnLayoutDestroyed);
    delete m_layout;
  }
  m_layout = new QVBoxLayout(this);
  m_layout->setContentsMargins(m_margin, m_margin, m_margin, m_margin);
  connect(m_layout, &QObject::destroyed, this, &CStaticTip::OnLayoutDestroyed);
  auto* row = new QHBoxLayout;
  row->addWidget(m_picture);
  row->addWidget(m_text);
  row->addItem(new QSpacerItem(m_shadow, 1, QSizePolicy::Minimum, QSizePolicy::Fixed));
  m_layout->addLayout(row);
  m_layout->addItem(new QSpacerItem(1, m_shadow, QSizePolicy::Fixed, QSizePolicy::Minimum));
}

void CStaticTip::OnLayoutDestroyed() {
  m_layout = nullptr;
  BuildLayout();
}

QString CStaticTip::TipText() const { return m_text->text(); }

void CStaticTip::SetTipText(const QString& strText) {
  m_tip = strText;
  m_text->setText(strText);
}

int CStaticTip::Alignment() const { return int(m_text->alignment()); }

void CStaticTip::SetAlignment(int value) {
  m_text->setAlignment(Qt::Alignment(value));
  m_picture->setAlignment(Qt::Alignment(value));
}

int CStaticTip::Margin() const { return m_layout ? m_layout->contentsMargins().left() : -1; }

void CStaticTip::SetMargin(int value) {
  m_margin = value;
  if (m_layout) m_layout->setContentsMargins(value, value, value, value);
}

void CStaticTip::SetShadowWidth(int value) {
  if (value < 0 || value > 6) return;
  m_shadow = value;
  BuildLayout();
  UpdateMask(size());
  update();
}

void CStaticTip::SetFrameWidth(FrameWidth value) {
  m_frame = value;
  update();
}

void CStaticTip::SetArcSize(int value) {
  if (value < 0 || value > 45) return;
  m_arc = value;
  BuildLayout();
  UpdateMask(size());
  update();
}

QPixmap CStaticTip::Pixmap() const { return m_picture->pixmap(); }
void CStaticTip::SetPixmap(const QPixmap& objPixmap) { m_picture->setPixmap(objPixmap); }
void CStaticTip::SetPixmapByName(const QString& name) { SetPixmap(QPixmap::fromImage(LoadResourceImage(name))); }

QPolygon CStaticTip::RoundPolygon(const QRect& r) const {
  QPolygon p;
  if (r.width() < 2 * m_arc) {
    p << r.topLeft() << r.bottomLeft() << r.bottomRight() << r.topRight();
  } else {
    p << Arc(r.left(), r.top(), m_arc, 90) << Arc(r.left(), r.bottom() - m_arc + 1, m_arc, 180)
      << Arc(r.right() - m_arc + 1, r.bottom() - m_arc + 1, m_arc, 270) << Arc(r.right() - m_arc + 1, r.top(), m_arc, 0);
  }
  if (!p.isEmpty()) p << p.first();
  return p;
}

void CStaticTip::UpdateMask(const QSize& size) {
  clearMask();
  const QRect all(QPoint(0, 0), size);
  const QRect body = all.adjusted(0, 0, -m_shadow, -m_shadow);
  const QRect shadow = all.adjusted(m_shadow, m_shadow, 0, 0);
  QRegion mask(RoundPolygon(body));
  if (m_shadow) mask += QRegion(RoundPolygon(shadow));
  setMask(mask);
}

void CStaticTip::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  UpdateMask(size());
}

bool CStaticTip::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest && m_layout) m_margin = m_layout->contentsMargins().left();
  return QWidget::event(event);
}

void CStaticTip::paintEvent(QPaintEvent* event) {
  if (!event) return;
  QPainter p(this);
  p.setClipRegion(event->region());
  const int s = m_shadow;
  if (s && parentWidget()) {
    p.fillRect(rect(), parentWidget()->palette().brush(QPalette::Active, QPalette::Window));
    p.setPen(palette().color(QPalette::Shadow));
    const int x0 = width() - s - 5, y0 = height() - s - 5;
    int y = 0;
    for (; y < y0; y += 2) p.drawLine(x0, y, x0 + s + 5, y + s + 5);
    for (int x = x0 - (y - y0); x > 0; x -= 2) p.drawLine(x, y0, x + s + 5, y0 + s + 5);
  }
  const QRect body = rect().adjusted(0, 0, -s, -s);
  p.setClipRegion(QRegion(RoundPolygon(body)) & event->region());
  p.fillRect(rect(), palette().color(QPalette::ToolTipBase));
  p.setClipping(false);
  if (m_frame != NoFrame) {
    p.setPen(palette().color(QPalette::ToolTipText));
    p.drawPolyline(RoundPolygon(body.adjusted(0, 0, -1, -1)));
    if (m_frame == BoldFrame) {
      p.setPen(palette().color(QPalette::Mid));
      p.drawPolyline(RoundPolygon(body.adjusted(1, 1, -2, -2)));
    }
  }
}

void CStaticTip::ShowHelpFor(QWidget* widget) {
  const QString help = widget ? widget->whatsThis() : QString();
  m_text->setText(help);
  if (help.isEmpty() && m_hideOnKillFocus) hide();
  else show();
}

bool CStaticTip::eventFilter(QObject* watched, QEvent* event) {
  if (!m_tip.isNull()) return false;
  if (event->type() == QEvent::FocusIn) ShowHelpFor(qobject_cast<QWidget*>(watched));
  else if (event->type() == QEvent::FocusOut && m_hideOnKillFocus) hide();
  return false;
}

void CStaticTip::OnRadioClicked(int nID) {
  auto* group = qobject_cast<QButtonGroup*>(sender());
  if (!group || !m_tip.isNull()) return;
  ShowHelpFor(group->button(nID));
}
