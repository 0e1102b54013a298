#pragma once
// Two questions a running operation asks: what to do when a transfer cannot
// write to its destination, and what to do after a failed disk read or write.
#include <QDialog>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class CTaskButton;
class CTaskDlgLabel;

class HOLVANE_API CTransferErrorDlg : public QDialog {
  Q_OBJECT
 public:
  enum { kClosed = 0, kAbort = 1, kIgnore = 2, kSelectDestination = 3 };
  explicit CTransferErrorDlg(QWidget* parent = nullptr);
  CTaskDlgLabel* Caption() const { return m_lpCaption; }

 public slots:
  void AbortExecute() { done(kAbort); }
  void IgnoreExecute() { done(kIgnore); }
  void SelectDestinationExecute() { done(kSelectDestination); }

 private:
  CTaskDlgLabel* m_lpCaption;
};

class HOLVANE_API CDiskIOFailure : public QDialog {
  Q_OBJECT
 public:
  enum { kCancel = 0, kRetry = 1, kIgnore = 2 };
  explicit CDiskIOFailure(QWidget* parent = nullptr);
  void SetDriveNumber(quint32 number);
  CTaskDlgLabel* Caption() const { return m_lpCaption; }
  CTaskDlgLabel* DetailsPane() const { return m_details; }

 public slots:
  void DoRetry_clicked() { done(kRetry); }
  void DoIgnore_clicked() { done(kIgnore); }
  void DoCancel_clicked() { done(kCancel); }
  void DetailsPane_linkClicked(const QString& href);

 private:
  CTaskDlgLabel* m_lpCaption;
  CTaskDlgLabel* m_details;
};

// 1 abort, 2 ignore, 3 select a new destination, 0 closed.
HOLVANE_API int ShowTransferErrorDlg(QWidget* parent, const QString& caption);
// 1 retry, 2 ignore, 0 cancel or closed.
HOLVANE_API int ShowDiskIOFailureDlg(QWidget* parent, quint32 disk);
