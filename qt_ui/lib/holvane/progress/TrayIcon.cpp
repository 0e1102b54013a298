// The notification-area icon over Qt's system tray icon.
#include "qt_ui/lib/holvane/progress/TrayIcon.h"

#include <QCursor>
#include <QMenu>
#include <QMouseEvent>
#include <QSystemTrayIcon>

CTrayIcon::CTrayIcon(const QPixmap& icon, const QString& tip, QMenu* popup, QObject* parent, const char* name)
    : QObject(parent), m_popup(popup), m_icon(icon), m_tip(tip) {
  if (name) setObjectName(QString::fromLatin1(name));
}

CTrayIcon::~CTrayIcon() { hide(); }

QString CTrayIcon::ShownToolTip(const QString& tip) { return tip.left(kMaxToolTip); }

QByteArray CTrayIcon::IconMask(const QImage& image) {
  if (image.isNull()) return QByteArray();
  const int w = image.width(), h = image.height();
  const int rowBytes = (w + 15) / 16 * 2;
  QByteArray mask(rowBytes * h, '\0');
  const bool hasAlpha = image.hasAlphaChannel();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool opaque = !hasAlpha || qAlpha(image.pixel(x, y)) >= 128;
      if (!opaque) mask[y * rowBytes + x / 8] = static_cast<char>(mask[y * rowBytes + x / 8] | (0x80 >> (x % 8)));
    }
  return mask;
}

QEvent::Type CTrayIcon::MessageEventType(unsigned message, Qt::MouseButton* button) {
  struct Row {
    unsigned message;
    QEvent::Type type;
    Qt::MouseButton button;
  };
  static const Row rows[] = {
      {0x200, QEvent::MouseMove, Qt::NoButton},          {0x201, QEvent::MouseButtonPress, Qt::LeftButton},
      {0x202, QEvent::MouseButtonRelease, Qt::LeftButton}, {0x203, QEvent::MouseButtonDblClick, Qt::LeftButton},
      {0x204, QEvent::MouseButtonPress, Qt::RightButton},  {0x205, QEvent::MouseButtonRelease, Qt::RightButton},
      {0x206, QEvent::MouseButtonDblClick, Qt::RightButton}, {0x207, QEvent::MouseButtonPress, Qt::MiddleButton},
      {0x208, QEvent::MouseButtonRelease, Qt::MiddleButton}, {0x209, QEvent::MouseButtonDblClick, Qt::MiddleButton},
      {0x7B, QEvent::MouseButtonRelease, Qt::RightButton},
  };
  for (const Row& r : rows)
    if (r.message == message) {
      if (button) *button = r.button;
      return r.type;
    }
  if (button) *button = Qt::NoButton;
  return QEvent::None;
}

bool CTrayIcon::DeliverMessage(unsigned message, const QPoint& globalPosition) {
  Qt::MouseButton button;
  const QEvent::Type type = MessageEventType(message, &button);
  if (type == QEvent::None) return false;
  QMouseEvent e(type, QPointF(globalPosition), QPointF(globalPosition), button, button, Qt::NoModifier);
  return event(&e);
}

void CTrayIcon::SetIcon(const QPixmap& icon) {
  m_icon = icon;
  if (m_system) m_system->setIcon(QIcon(icon));
}

void CTrayIcon::SetToolTip(const QString& tip) {
  m_tip = tip;
  if (m_system) m_system->setToolTip(ShownToolTip(tip));
}

void CTrayIcon::show() {
  if (m_shown) return;
  m_shown = true;
  // A desktop without a notification area keeps the object "shown", so a
  // later hide is matched, as when the shell refuses the icon.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  m_system = new QSystemTrayIcon(QIcon(m_icon), this);
  m_system->setToolTip(ShownToolTip(m_tip));
  connect(m_system, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    const QPoint at = QCursor::pos();
    if (reason == QSystemTrayIcon::Trigger) DeliverMessage(0x202, at);
    else if (reason == QSystemTrayIcon::DoubleClick) DeliverMessage(0x203, at);
    else if (reason == QSystemTrayIcon::Context) DeliverMessage(0x7B, at);
  });
  m_system->show();
}

void CTrayIcon::hide() {
  if (!m_shown) return;
  m_shown = false;
  delete m_system;
  m_system = nullptr;
}

bool CTrayIcon::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::MouseButtonPress: mousePressEvent(static_cast<QMouseEvent*>(e)); return true;
    case QEvent::MouseButtonRelease: mouseReleaseEvent(static_cast<QMouseEvent*>(e)); return true;
    case QEvent::MouseButtonDblClick: mouseDoubleClickEvent(static_cast<QMouseEvent*>(e)); return true;
    case QEvent::MouseMove: mouseMoveEvent(static_cast<QMouseEvent*>(e)); return true;
    default: return QObject::event(e);
  }
}

void CTrayIcon::mouseMoveEvent(QMouseEvent* e) { e->ignore(); }
void CTrayIcon::mousePressEvent(QMouseEvent* e) { e->ignore(); }

void CTrayIcon::mouseReleaseEvent(QMouseEvent* e) {
  const QPoint at = e->globalPosition().toPoint();
  if (e->button() == Qt::LeftButton) {
    emit clicked(at);
  } else if (e->button() == Qt::RightButton && m_popup) {
    m_popup->activateWindow();
    m_popup->popup(at);
    m_popup->activateWindow();
    e->accept();
    return;
  }
  e->ignore();
}

void CTrayIcon::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) emit doubleClicked(e->globalPosition().toPoint());
  e->ignore();
}
