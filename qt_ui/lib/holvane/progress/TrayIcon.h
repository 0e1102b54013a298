#pragma once
// One icon with a tooltip in the desktop's notification area, whose clicks
// come back as the signals clicked and doubleClicked.
#include <QByteArray>
#include <QEvent>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QString>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class QMenu;
class QMouseEvent;
class QSystemTrayIcon;

class HOLVANE_API CTrayIcon : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString toolTip READ toolTip WRITE SetToolTip)
  Q_PROPERTY(QPixmap icon READ icon WRITE SetIcon)
 public:
  // The longest tooltip the notification area shows.
  static constexpr int kMaxToolTip = 63;
  CTrayIcon(const QPixmap& icon, const QString& tip, QMenu* popup, QObject* parent = nullptr, const char* name = nullptr);
  ~CTrayIcon() override;
  QString toolTip() const { return m_tip; }
  QPixmap icon() const { return m_icon; }
  bool IsShown() const { return m_shown; }
  // The text the notification area gets.
  static QString ShownToolTip(const QString& tip);
  // The one-bit AND mask of an icon as the shell wants it: rows padded to
  // 16 bits, a set bit where the picture is transparent.
  static QByteArray IconMask(const QImage& image);
  // The mouse event a shell message of the icon stands for (QEvent::None
  // for others) and its button.
  static QEvent::Type MessageEventType(unsigned message, Qt::MouseButton* button);
  // Delivers a shell mouse message as it came from the icon.
  bool DeliverMessage(unsigned message, const QPoint& globalPosition);

 public slots:
  void SetIcon(const QPixmap& icon);
  void SetToolTip(const QString& tip);
  void show();
  void hide();

 signals:
  void clicked(const QPoint& position);
  void doubleClicked(const QPoint& position);

 protected:
  bool event(QEvent* event) override;
  virtual void mouseMoveEvent(QMouseEvent* event);
  virtual void mousePressEvent(QMouseEvent* event);
  virtual void mouseReleaseEvent(QMouseEvent* event);
  virtual void mouseDoubleClickEvent(QMouseEvent* event);

 private:
  QMenu* m_popup;
  QPixmap m_icon;
  QString m_tip;
  QSystemTrayIcon* m_system = nullptr;
  bool m_shown = false;
};
