#pragma once
// Folders of the program (resources, settings, temporary and user data),
// drives as the shell shows them, ejecting media, and opening documents.
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QVariant>

#include "qt_ui/lib/holvane/HolvaneExport.h"

// A folder by number (1-14: resource folders, temporary, documents, user
// data, the parent of the program's folder, the system drive) or by text
// (relative to the program's folder unless absolute). Folders end in "/".
HOLVANE_API QString GetAppSubDirectory(const QVariant& folder);
HOLVANE_API QString GetAbsFileName(const QVariant& folder, const QString& fileName);
// base folder + subFolder + fileName; with create, the folder is made first
// (a null string when it cannot be).
HOLVANE_API QString GetAbsFileNameEx(const QVariant& folder, const QString& subFolder, const QString& fileName,
                                     bool create);
HOLVANE_API bool EnsureDirectory(const QString& path);

HOLVANE_API bool GetFolderPath(int csidl, QString* path);
HOLVANE_API QString GetUserDataDirectory(bool common, bool create, const QString& vendor, const QString& product);
HOLVANE_API QString GetDocumentsFolder();
HOLVANE_API QString GetTempDirectory();
HOLVANE_API QString GetSystemDriveRoot();
HOLVANE_API QString GetAppBaseModuleName();
// The name of a program file without its folder and its extension
// ("C:/App/corvane.exe" -> "corvane"); a path without "/" comes back whole.
HOLVANE_API QString BaseModuleNameOf(const QString& path);

// The system's text for an error number.
HOLVANE_API QString GetSystemErrorText(unsigned error);
// Opens a document or starts a program; false with the reason in *error.
HOLVANE_API bool ShellExecuteFile(const QString& file, const QString& parameters, const QString& noAssociationNote,
                                  QString* error);

// Drive type flags: 0x01 no root, 0x02 removable, 0x04 CD/DVD, 0x08 RAM disk,
// 0x10 fixed, 0x20 network letter, 0x40 floppy, 0x80 UNC path; 0 unknown.
HOLVANE_API unsigned GetDriveTypeFlags(const QString& path);
// The roots of the drives ("C:\"), upper-cased, in letter order.
HOLVANE_API QList<QFileInfo> GetLogicalDriveList();
HOLVANE_API QString GetDriveDisplayName(const QString& path, const QString& fallbackPattern);

HOLVANE_API void EjectVolume(char driveLetter, bool onlyWithMedium);
HOLVANE_API void EjectAllCDs(bool onlyWithMedium);
HOLVANE_API bool HasCDDrive();
HOLVANE_API unsigned DeviceIoControlNoData(void* device, unsigned code);

HOLVANE_API bool IsPartitionPathName(const QString& text);

// The repository's partition block: slot 1 adds a reference, slot 2 drops
// one and answers true for the last, after which its holder deletes it.
class IRWBlockHolder {
 public:
  virtual void* GetBlock() = 0;
  virtual void AddRef() = 0;
  virtual bool Release() = 0;
  virtual ~IRWBlockHolder() = default;
};

// Owner of one reference of a partition block.
class HOLVANE_API CRWBlockMPtr {
 public:
  explicit CRWBlockMPtr(IRWBlockHolder* block = nullptr);
  CRWBlockMPtr(const CRWBlockMPtr& other);
  CRWBlockMPtr& operator=(const CRWBlockMPtr& other);
  virtual ~CRWBlockMPtr();
  IRWBlockHolder* get() const { return m_block; }

 private:
  IRWBlockHolder* m_block;
};

// Tests: the program folder as if the program were installed there.
HOLVANE_API void SetAppFolderForTest(const QString& folder);
