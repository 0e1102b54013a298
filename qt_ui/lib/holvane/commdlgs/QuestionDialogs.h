#pragma once
// Small question dialogs whose answers go back to the engine: the restart
// question, the not-empty rewritable disc, and the drive for hot-backup data.
#include <QDialog>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class QComboBox;
class QLabel;
class QPushButton;

class HOLVANE_API RebootRequiredDlg : public QDialog {
  Q_OBJECT
 public:
  enum { kRestart = 0, kRetry = 1, kCancel = 2 };
  static constexpr unsigned short kNoVolume = 256;
  explicit RebootRequiredDlg(QWidget* parent = nullptr);
  void SetOperationName(const QString& name);
  // The low byte is the drive letter; 256 names no volume.
  void SetVolumeName(unsigned short volume);
  void SetUsedFilesToken(quint32 token);
  QString CaptionText() const;
  QString SubCaptionText() const;
  QString DetailsText() const;

 public slots:
  void DetailsPane_linkClicked(const QString& href);

 protected:
  // Esc and the close box cancel; they never mean "restart".
  void reject() override { done(kCancel); }

 private:
  void BuildTexts();
  QLabel* m_caption;
  QLabel* m_subCaption;
  QLabel* m_details;
  QString m_name;
  unsigned short m_volume = kNoVolume;
  quint32 m_token = 0;
};

class HOLVANE_API EmptyMediaDlg : public QDialog {
  Q_OBJECT
 public:
  enum { kCancel = 0, kQuickErase = 1, kFullErase = 2, kNewMedia = 3 };
  explicit EmptyMediaDlg(QWidget* parent = nullptr);
};

class HOLVANE_API HotBackupLetter : public QDialog {
  Q_OBJECT
 public:
  explicit HotBackupLetter(QWidget* parent = nullptr);
  // 0 is C:, 23 is Z:.
  int LetterIndex() const;
  QComboBox* Combo() const { return m_combo; }

 private:
  QComboBox* m_combo;
};

// 0 restart, 1 retry, 2 cancel.
HOLVANE_API int ShowRebootRequiredDlg(QWidget* parent, const QString& caption, const QString& operation,
                                      unsigned short volume, quint32 usedFilesToken);
// 0 cancel, 1 quick erase, 2 full erase, 3 new media.
HOLVANE_API int ShowEmptyMediaDlg(QWidget* parent, const QString& caption);
// 1 with the chosen index (0 = C:), 0 on cancel; the index is 0 until chosen.
HOLVANE_API int AskHotBackupDriveLetter(QWidget* parent, const QString& caption, int* index);
