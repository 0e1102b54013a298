#pragma once
// The assistant: a small balloon in the tool-tip colours that points at a
// widget or a screen point, shows a title, a rich text with links and a
// small icon, closes on a time-out, a click or key elsewhere or its close
// button, and can remember "Don't show this notification again" under a key.
// Balloons wait in one queue per process and never overlap.
#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QRegion>
#include <QWidget>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/XMLSettings.h"

class QCheckBox;
class QEventLoop;
class QTimer;
class CTaskDlgLabel;
class CTitleButton;

// Flags.
inline constexpr unsigned kAssistantCheckBox = 0x01;
inline constexpr unsigned kAssistantModal = 0x04;
// Placement.
inline constexpr int kAssistantKeepOnScreen = 0x01;
inline constexpr int kAssistantRightAlign = 0x02;
inline constexpr int kAssistantAbove = 0x10;

class HOLVANE_API CAssistant : public QWidget {
  Q_OBJECT
 public:
  CAssistant();
  ~CAssistant() override;
  void SetTitle(const QString& title) { m_title = title; }
  void SetText(const QString& text) { m_text = text; }
  void SetIconName(const QByteArray& name) { m_iconName = name; }
  // Builds and shows the balloon; called by the queue.
  void Show(QWidget* target, QObject* receiver, const QPoint& position, const QString& key, unsigned flags,
            int placement);
  unsigned TimeOut() const { return m_timeOut; }
  bool CheckBoxShown() const { return m_checkShown; }
  QCheckBox* CheckBox() const { return m_check; }
  CTitleButton* CloseButton() const { return m_close; }
  CTaskDlgLabel* TaskLabel() const { return m_label; }
  // Where the balloon was put, as asked of the window system.
  QPoint PlacedAt() const { return m_placed; }
  // The time-out of a flag word: the lowest time-out bit counts.
  static unsigned TimeOutOf(unsigned flags);

 public slots:
  void CloseAssistant();

 signals:
  void linkClicked(const QString& href);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void OnLinkClicked(const QString& href);

 private:
  void BuildContents();
  CTaskDlgLabel* m_label = nullptr;
  CTitleButton* m_close = nullptr;
  unsigned m_timeOut = 0;
  bool m_modal = false;
  bool m_checkShown = false;
  bool m_guard = false;
  QRegion m_region;
  CXMLSettingsBlock m_settings;
  QCheckBox* m_check = nullptr;
  QTimer* m_timer = nullptr;
  QString m_clickedLink;
  QString m_title, m_text;
  QByteArray m_iconName;
  QEventLoop* m_loop = nullptr;
  bool m_closed = false;
  QPoint m_placed;
};

class HOLVANE_API CAssistantQueue : public QObject {
  Q_OBJECT
 public:
  static CAssistantQueue* Instance();
  ~CAssistantQueue() override;
  void Enqueue(QWidget* target, QObject* receiver, CAssistant* balloon, const QPoint& position, const QString& key,
               unsigned flags, int placement);
  int Waiting() const { return int(m_requests.size()); }
  bool IsShowing() const { return m_showing; }

 public slots:
  void AssistantDeleted();

 private:
  CAssistantQueue() = default;
  void ShowNext();
  struct Request {
    QPointer<QWidget> target;
    QPointer<QObject> receiver;
    CAssistant* balloon;
    int placement;
    unsigned flags;
    QPoint position;
    QString key;
  };
  QList<Request> m_requests;
  bool m_showing = false;
  bool m_closing = false;
};

HOLVANE_API void ShowAssistantTextFor(QWidget* target, QObject* receiver, const QString& title, const QString& text,
                                      const QString& key, unsigned iconKind, unsigned flags, int placement);
// The wizards' form: the balloon points at the target's child of that name
// (the target itself when it has none).
HOLVANE_API void ShowAssistantTextFor(QWidget* target, QObject* receiver, const char* childName, const QString& title,
                                      const QString& text, const QString& key, unsigned iconKind, unsigned flags,
                                      int placement);
