#pragma once
// The locale question before a conversion between NTFS and FAT (the file
// names' language and the time zone), and the archive password question.
#include <QDialog>
#include <QList>
#include <cstddef>
#include <cstdint>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/support/CodePages.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
struct TimeZoneEntry;

#pragma pack(push, 1)
struct NTFSConvertParams {
  std::uint32_t size;
  std::uint32_t timeZoneIndex;
  std::uint16_t codePage;
  std::uint16_t languageIndex;
  std::uint16_t chosenCodePage;
  std::uint16_t chosenLanguageIndex;
  std::int16_t chosenOffset;
  std::uint8_t chosenTimeZone;
  std::uint8_t showAgain;
  std::uint8_t languageChanged;
  std::uint8_t timeZoneChanged;
};
#pragma pack(pop)
static_assert(sizeof(NTFSConvertParams) == 22);
static_assert(offsetof(NTFSConvertParams, codePage) == 8);
static_assert(offsetof(NTFSConvertParams, chosenOffset) == 16);
static_assert(offsetof(NTFSConvertParams, timeZoneChanged) == 21);

class HOLVANE_API NTFSConvertDlg : public QDialog {
  Q_OBJECT
 public:
  explicit NTFSConvertDlg(QWidget* parent = nullptr);
  void SetTimeZone(int index);
  void SetLanguage(std::uint16_t codePage, std::uint16_t index);

  int chosenTimeZone = 0, initialTimeZone = -1;
  short chosenOffset = 0;
  std::uint16_t chosenCodePage = 0, chosenLanguage = 0;
  int initialLanguage = -1;
  bool showAgain = true, timeZoneChanged = false, languageChanged = false;

 public slots:
  void BtnOK_clicked();
  void DontShowCheck_toggled(bool fDontShowAgain) { showAgain = !fDontShowAgain; }
  void BtnCancel_clicked() { done(0); }

 private:
  QComboBox* m_languages;
  QComboBox* m_zones;
  QPushButton* m_ok;
  QList<CodePageListEntry> m_entries;
  const TimeZoneEntry* m_zoneTable = nullptr;
  int m_zoneCount = 0;
};

class HOLVANE_API PasswordDlg : public QDialog {
  Q_OBJECT
 public:
  // The archive keeps at most this many bytes of a password.
  static constexpr int kMaxPasswordBytes = 15;
  explicit PasswordDlg(QWidget* parent = nullptr);
  QLineEdit* PasswordEdit() const { return m_edit; }

 public slots:
  void BtnOK_clicked() { accept(); }
  void BtnCancel_clicked() { reject(); }

 private:
  QLineEdit* m_edit;
};

// 1 with the choices in the record, 0 on cancel or for a record that is not
// one (the record is then left alone).
HOLVANE_API int ShowNTFSConvertDlg(QWidget* parent, NTFSConvertParams* params);
HOLVANE_API bool AskArchivePassword(QWidget* parent, QString* password);
