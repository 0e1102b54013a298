#pragma once
// The file open/save and folder dialogs over the file browser control (local
// drives, network places, the driver's partitions, archives and recorders):
// when OK opens a typed place or a folder instead of ending, the replace
// question of save dialogs and the missing-file message of open dialogs, and
// the folders the dialogs remember in the settings under a caller's key.
#include <QDialog>
#include <QStringList>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class CFileBrowserCtl;
class QPushButton;
class QTreeWidgetItem;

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
  // The caller's IFsItemEnum for partitions, recorders and Vorlane volumes.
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

class HOLVANE_API FileOpenSaveDlg : public QDialog {
  Q_OBJECT
 public:
  explicit FileOpenSaveDlg(QWidget* parent);
  CFileBrowserCtl* Browser() const { return m_browser; }
  QPushButton* OKButton() const { return m_ok; }
  bool save = false, mustExist = true, noReplaceQuestion = false;

 public slots:
  void FileBrowser_BrowserError(int code, const QString& text);
  void OKBtn_clicked();
  void m_lpFileBrowser_FileNameEditChanged(const QString& text);
  void m_lpFileBrowser_SelectionChanged(QTreeWidgetItem* item);

 private:
  CFileBrowserCtl* m_browser;
  QPushButton* m_ok;
};

class HOLVANE_API BrowseForFolderDlg : public QDialog {
  Q_OBJECT
 public:
  explicit BrowseForFolderDlg(QWidget* parent);
  CFileBrowserCtl* Browser() const { return m_browser; }
  QPushButton* OKButton() const { return m_ok; }

 public slots:
  void FileBrowser_BrowserError(int code, const QString& text);
  void OKBtn_clicked();
  void m_lpFileBrowser_SelectionChanged(QTreeWidgetItem* item);

 private:
  CFileBrowserCtl* m_browser;
  QPushButton* m_ok;
};
