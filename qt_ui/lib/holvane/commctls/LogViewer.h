#pragma once
// The operation log viewer: the engine's sessions, the operations of the
// selected one with their results, and the disks it logged as a table.
// Session times are the journal's UTC times, compared with the program's
// start in UTC and shown in local time.
#include <QDateTime>
#include <QWidget>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/commctls/LogParser.h"

class CUDRContainer;
class QLabel;
class QStackedWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

class HOLVANE_API CStubLogViewCtl : public QWidget {
  Q_OBJECT
 public:
  explicit CStubLogViewCtl(QWidget* parent = nullptr, const char* name = nullptr);
  ~CStubLogViewCtl() override;
  bool SetLogFile(const QString& fileName);
  QString GetLogFileName() const { return m_fileName; }
  // The sessions that started at or after this time (UTC) are the current
  // program's and always listed; the application's start by default.
  void SetCurrentSince(const QDateTime& utc) { m_currentSince = utc; }
  QString SummaryText() const;
  const LogSessionData& Session() const { return m_session; }

 public slots:
  void OnShowVirtual(bool show);
  void OnShowEmpty(bool show);
  void OnExpandAll();
  void OnCollapseAll();

 private slots:
  void OnNextSession(const QRV_SESSION_TAG* tag);
  void OnSelectSession();
  void OnParsingError(quint32 code, qint64 offset);

 private:
  bool IsCurrent(const QRV_SESSION_TAG& tag) const;
  void ApplyFilters();
  void RefreshOperations();
  void FillDisks();
  void FillDiskMap();

  CLogParser m_parser;
  LogSessionData m_session;
  QString m_fileName;
  QDateTime m_currentSince;
  QList<QRV_SESSION_TAG> m_tags;
  bool m_showVirtual = true;
  bool m_showEmpty = false;
  bool m_collapsed = false;
  bool m_contentRead = false;
  QTreeWidget* m_sessions;
  QStackedWidget* m_operationsStack;
  QLabel* m_emptyMessage;
  QTreeWidget* m_operations;
  QTreeWidget* m_objects;
  QStackedWidget* m_diskPages;
  CUDRContainer* m_diskMap;
  QToolButton* m_mapButton;
  QLabel* m_details;
  QToolButton* m_virtualButton;
  QToolButton* m_emptyButton;
};
