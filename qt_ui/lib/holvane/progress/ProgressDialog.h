#pragma once
// The progress dialog the bridge runs while the engine carries out a list of
// operations, the widget that turns progress events into its controls, and
// the cluster map of a defragmentation.
#include <QByteArray>
#include <QDialog>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <cstdint>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/XMLSettings.h"

class CProgressImpl;
class CQRVEvent;
class CTrayIcon;
class QMovie;
class QPoint;

// The cluster map of event 1515 (kind 8): the number of cells at 0, the
// source function at 8.
struct ClusterMapSource {
  std::uint32_t cells;
  std::uint32_t reserved;
  std::uint8_t (*state)(const ClusterMapSource* source, std::uint32_t index);
  void* context;
};
static_assert(offsetof(ClusterMapSource, state) == 8);

// The 15 statistics words of event 1517.
struct ProgressStatistics {
  std::uint32_t readTime, writeTime, readSpeed, writeSpeed, readWriteSpeed;
  std::uint32_t dataRead, dataWritten, dataProcessed, dataToProcess;
  std::uint32_t elapsedH, elapsedM, elapsedS, remainingH, remainingM, remainingS;
};
static_assert(sizeof(ProgressStatistics) == 60);

// The operations block of event 1518: a word not used here, the count, then
// the engine action codes.
struct ProgressOperations {
  std::uint32_t size;
  std::uint32_t count;
  std::uint32_t codes[1];
};

class HOLVANE_API CDefragBitmap : public QFrame {
  Q_OBJECT
 public:
  explicit CDefragBitmap(QWidget* parent = nullptr, const char* name = nullptr);
  void SetMessage(const QString& text);
  bool Update(const ClusterMapSource* source, bool repaint);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return QSize(0, 0); }
  // The cells that fit in a contents rectangle of w x h, and the state
  // index the k-th one shows for n states.
  static int CellCount(int w, int h);
  static std::uint32_t StateIndex(std::uint32_t states, int k, int cells);
  static QColor StateColor(std::uint8_t state);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool m_empty = true;
  bool m_showMessage = true;
  QString m_message;
  QByteArray m_states;
};

class HOLVANE_API CProgressWidget : public QWidget {
  Q_OBJECT
 public:
  enum State { kRunning = 0, kCancelConfirmed = 1, kFinished = 2 };
  CProgressWidget(CProgressImpl* bridge, QWidget* parent, const QString& formFile, const QString& animation,
                  const CQRVEvent* begin);
  ~CProgressWidget() override;
  int GetState() const { return m_state; }
  static QString BuildStatisticsHtml(const ProgressStatistics& statistics);
  static bool ReadCloseOnFinish(bool* found);
  static void WriteCloseOnFinish(bool on);

 public slots:
  void ProgressCancelBtn_clicked();
  void MinimizeToTray_Clicked();

 signals:
  void CancelButtonStateChanged(bool enable);

 private slots:
  void OnEventNotification(QEvent* event);
  void ProgressCloseAutoCheckBox_toggled(bool on);
  void MoreOptionsSwitch_StateChanged(bool on);
  void DoRestoreFromTray();
  void DoRestoreFromTray(const QPoint& point);
  void ShutdownOnCompleteCheckBox_toggled(bool on);

 private:
  template <class T>
  T* Child(const char* name) const;
  void SetPercent(int level, int percent);
  void SetComment(int level, const QString& text);
  void UpdateOverallCaption(const QString& operation, int percent);
  void AddLogLine(const QString& text, bool transient, int kind);
  void BeginOperations(const void* block);
  void BeginStep(int index);
  void SetTimes(const ProgressStatistics& s, int level);
  void SetStatistics(int level, const void* block);
  void ShowClusterMap(const ClusterMapSource* map);
  void EndOperations();
  void SetCancelFunction(int (*cancel)(int));
  void SetCancelEnabled(bool on);
  void ConfirmCancel(CQRVEvent* event);

  CProgressImpl* m_bridge;
  int m_current = -1;
  QMovie* m_movie = nullptr;
  int (*m_cancel)(int) = nullptr;
  int m_state = kRunning;
  CXMLSettingsBlock m_settings;
  int m_overall = 0;
  QPointer<CTrayIcon> m_tray;
  bool m_transient = false;
};

class HOLVANE_API CProgressDialog : public QDialog {
  Q_OBJECT
 public:
  CProgressDialog(CProgressImpl* bridge, QWidget* parent, const QString& formFile, const QString& animation,
                  const CQRVEvent* begin, unsigned flags);
  // Closes; with honourSetting and flag 4 only when the close-on-finish
  // option is on.
  void Finish(bool honourSetting);
  CProgressWidget* Widget() const { return m_widget; }
  unsigned Flags() const { return m_flags; }

 public slots:
  void reject() override;

 private slots:
  void OnTimer();

 private:
  CProgressWidget* m_widget;
  unsigned m_flags;
};

// The progress widget for a wizard's own progress page; 0 on success.
extern "C" HOLVANE_API int GetEmbeddedProgressWidget(QWidget* parent, int reserved1, int reserved2, QWidget** result);
