#pragma once
// The file open/save and folder dialogs over local folders: when OK opens a
// typed place or a folder instead of ending, the replace question of save
// dialogs and the missing-file message of open dialogs, and the folders the
// dialogs remember in the settings under a caller's key.
#include <QDialog>
#include <QStringList>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;

// Browser control flags the dialogs read or set.
inline constexpr unsigned kShowFileNameBar = 0x4;
inline constexpr unsigned kShowAddressBar = 0x8;
inline constexpr unsigned kShowFloppyDrives = 0x20;
inline constexpr unsigned kCanAcceptFolder = 0x20000000;
inline constexpr unsigned kShowEditAddressBar = 0x10000000;
// Dialog flags of FileDlgParams.
inline constexpr unsigned kFileDlgSave = 0x1;
inline constexpr unsigned kFileDlgMustExist = 0x2;
inline constexpr unsigned kFileDlgNoReplaceQuestion = 0x4;

struct HOLVANE_API FileDlgParams {
  quint32 size = sizeof(FileDlgParams);
  quint32 controlFlags = 0;
  quint32 rootMask = 0;
  quint32 dialogFlags = 0;
  // Filters as "Images (*.zqa *.img)"; empty lists every file.
  QStringList filters;
  void* enumerator = nullptr;
  QString caption;
  QString fileName;
  // The chosen file's path.
  QString result;
  quint32 filterIndex = 0;
  QString settingsKey;
};

struct HOLVANE_API FolderDlgParams {
  quint32 size = sizeof(FolderDlgParams);
  quint32 controlFlags = 0;
  quint32 rootMask = 0;
  void* enumerator = nullptr;
  QString caption;
  QString labelCaption;
  QString labelSubCaption;
  QByteArray labelIcon;
  QString initialFolder;
  QString result;
  QString settingsKey;
};

// 1 with the path in the record's result, 0 when nothing was chosen, the
// record is not one of ours, or there is no place to browse.
HOLVANE_API int GetFileName(QWidget* parent, FileDlgParams* params);
HOLVANE_API int SelectFolder(QWidget* parent, FolderDlgParams* params);
// A network path: two backslashes, or the library's own prefix "/*".
HOLVANE_API bool IsUNCPath(const QString& path);

// The list of one folder's entries with an address line, a name line and
// the filters; the part of the file browser the dialogs need for local files.
class HOLVANE_API CLocalFolderBrowser : public QWidget {
  Q_OBJECT
 public:
  CLocalFolderBrowser(QWidget* parent, unsigned controlFlags);
  void SetFilters(const QStringList& filters, int index);
  // Opens the folder of the path and puts its file name in the name line.
  bool Start(const QString& path, bool folderOnly);
  bool OpenFolder(const QString& folder);
  QString Folder() const { return m_folder; }
  unsigned ControlFlags() const { return m_flags; }
  // The chosen entry: the typed name (or the selected entry) in the folder;
  // with combine, a name without extension gets the filter's.
  QString SelectedPath(bool combine) const;
  QString FileNameText() const;
  QLineEdit* AddressEdit() const { return m_address; }
  QLineEdit* FileNameEdit() const { return m_name; }
  QListWidget* List() const { return m_list; }
  // Opens what the address line names; false when it names no folder.
  bool returnPressed();

 signals:
  void FileNameEditChanged(const QString& text);
  void BrowserError(int code, const QString& text);

 private:
  void Fill();
  unsigned m_flags;
  bool m_folderOnly = false;
  QString m_folder;
  QStringList m_filters;
  QLineEdit* m_address;
  QListWidget* m_list;
  QLineEdit* m_name;
  QComboBox* m_filter;
};

class HOLVANE_API FileOpenSaveDlg : public QDialog {
  Q_OBJECT
 public:
  FileOpenSaveDlg(QWidget* parent, unsigned controlFlags);
  CLocalFolderBrowser* Browser() const { return m_browser; }
  QPushButton* OKButton() const { return m_ok; }
  bool save = false, mustExist = true, noReplaceQuestion = false;

 public slots:
  void OKBtn_clicked();
  void FileNameEditChanged(const QString& text);

 private:
  CLocalFolderBrowser* m_browser;
  QPushButton* m_ok;
};

class HOLVANE_API BrowseForFolderDlg : public QDialog {
  Q_OBJECT
 public:
  BrowseForFolderDlg(QWidget* parent, unsigned controlFlags);
  CLocalFolderBrowser* Browser() const { return m_browser; }
  QPushButton* OKButton() const { return m_ok; }

 public slots:
  void OKBtn_clicked();

 private:
  CLocalFolderBrowser* m_browser;
  QPushButton* m_ok;
};
