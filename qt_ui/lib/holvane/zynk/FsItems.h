#pragma once
// One set of small reference-counted interfaces for a file or folder,
// whether it lies on this machine or inside a volume only the file-system
// driver reads (a partition, or the file system of an image file): an
// item, a directory, a list of directory entries and an open file; their
// local implementation over Qt's file classes, the driver one over the
// driver's entries, and the factory that picks one for a browsing place.
#include <QIODevice>
#include <QString>
#include <functional>
#include <memory>

#include "qt_ui/lib/holvane/HolvaneExport.h"

class CFSItem;
class IZYNKAddress;
class IFsDir;
class IFsFile;
namespace ZYNK {
class CRWBlock;
}

// Items, directories and files start with no reference (the receiver adds
// the first); entry lists start with one. Release destroys the object when
// it held the last reference and then answers true.
class HOLVANE_API IFsItem {
 public:
  virtual ~IFsItem() = default;
  virtual void AddRef() = 0;
  virtual bool Release() = 0;
  // A new item of the same kind for the path (empty: this item's path).
  virtual IFsItem* CreateItem(const QString& path) = 0;
  virtual QString GetName() = 0;
  virtual QString GetPath() = 0;
  virtual QString GetDirPath() = 0;
  virtual quint64 GetSize() = 0;
  virtual bool Exists() = 0;
  virtual bool IsFile() = 0;
  virtual bool IsDir() = 0;
  virtual IFsDir* OpenDir() = 0;
  virtual IFsFile* OpenFile() = 0;
  virtual bool IsZynk() = 0;
  virtual QString GetAuxText() = 0;
  virtual void SetAuxText(const QString& text) = 0;
};

// The list owns its items: they live as long as the list, whatever their
// own counts. First, Current and Next give null past the end.
class HOLVANE_API IFsItemList {
 public:
  virtual ~IFsItemList() = default;
  virtual void AddRef() = 0;
  virtual bool Release() = 0;
  virtual bool IsValid() = 0;
  virtual IFsItem* First() = 0;
  virtual IFsItem* Current() = 0;
  virtual IFsItem* Next() = 0;
};

class HOLVANE_API IFsDir {
 public:
  virtual ~IFsDir() = default;
  virtual void AddRef() = 0;
  virtual bool Release() = 0;
  virtual IFsItemList* Enumerate() = 0;
  virtual bool MakeDir(const QString& name) = 0;
  virtual bool IsZynk() = 0;
  // The driver's last result; -1 for local directories.
  virtual int GetLastError() = 0;
};

class HOLVANE_API IFsFile {
 public:
  virtual ~IFsFile() = default;  // closes the file
  virtual void AddRef() = 0;
  virtual bool Release() = 0;
  virtual bool Open(QIODevice::OpenMode mode) = 0;
  virtual long ReadBlock(char* data, unsigned long length) = 0;
  virtual long WriteBlock(const char* data, unsigned long length) = 0;
  virtual QString GetErrorString() = 0;
  virtual bool IsZynk() = 0;
  virtual int GetLastError() = 0;
  virtual void SetControlText(const QString& text) = 0;
};

// The item for a browsing place (no reference held): partitions and the
// hidden backup partition through the driver over the partition's block
// device, places inside an image file through the driver over the image's
// volume, anything else a local file or folder. Null for an invalid place.
HOLVANE_API IFsItem* CreateFsItem(const CFSItem& place);
// A local item for a path (no reference held).
HOLVANE_API IFsItem* CreateLocalFsItem(const QString& path);

// The volume of a partition for the driver's calls (in the programs over
// our engine, the engine host's instance of it, ZynDriver.h); set by the
// program that knows its disks (null: partitions cannot be reached, and
// their items do not exist).
using ZynPartitionProvider = std::function<std::shared_ptr<ZYNK::CRWBlock>(IZYNKAddress* address)>;
HOLVANE_API void SetZynPartitionProvider(ZynPartitionProvider provider);
HOLVANE_API bool HasZynPartitionProvider();
// The block device of the partition the address names, or null.
HOLVANE_API std::shared_ptr<ZYNK::CRWBlock> OpenZynPartition(IZYNKAddress* address);
