#pragma once
// A borderless modal box with an icon, a message and, when asked for, a
// progress bar and a Cancel button, for work the calling thread does while
// the user waits; and the bar itself, which can also run as a busy
// indicator.
#include <QDialog>
#include <QProgressBar>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class CTaskDlgLabel;
class QPushButton;
class QFrame;

class HOLVANE_API CSimpleProgress : public QProgressBar {
  Q_OBJECT
  Q_PROPERTY(int TurnTime READ turnTime WRITE setTurnTime RESET resetTurnTime)
 public:
  explicit CSimpleProgress(QWidget* parent = nullptr, const char* name = nullptr);
  ~CSimpleProgress() override;
  int turnTime() const { return m_turnTime; }
  bool isRunning() const { return m_timer != 0; }
  // The step interval: at least 1 ms, also for a bar of 0 steps.
  int Interval() const;

 public slots:
  void setTurnTime(int turnTime);
  void resetTurnTime() { setTurnTime(3000); }
  void start() { setActive(true); }
  void stop() { setActive(false); }
  void setActive(bool active);

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  int m_turnTime = 3000;
  int m_timer = 0;
};

class HOLVANE_API CWaitWindow : public QDialog {
  Q_OBJECT
 public:
  explicit CWaitWindow(QWidget* parent = nullptr);
  ~CWaitWindow() override;
  void SetMessage(const QString& text);
  void SetIcon(const QString& imageName);
  void ShowProgress(bool on);
  void ShowCancel(bool on);
  void ShowNow();
  CSimpleProgress* ProgressBar() const { return m_bar; }
  CTaskDlgLabel* TaskLabel() const { return m_label; }

 public slots:
  void OnProgressStep(int step);
  void reject() override { emit CancelOperation(); }

 signals:
  void CancelOperation();

 private:
  CTaskDlgLabel* m_label;
  QFrame* m_progressFrame;
  CSimpleProgress* m_bar;
  QPushButton* m_cancel;
};
