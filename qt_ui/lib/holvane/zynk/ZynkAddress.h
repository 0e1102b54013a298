#pragma once
// Partition addresses ("disk%1.part%2.partlog%3.primary%4") and the
// repository look-ups that turn one into an object, an engine handle and a
// block device.
#include <QList>
#include <cstdint>
#include <QString>
#include <QVariant>

#include "platform/win32/Win32Types.h"
#include <QObject>
#include <QPointer>

#include "qt_ui/lib/holvane/HolvaneExport.h"
#include "qt_ui/lib/holvane/Paths.h"
#include "qt_ui/lib/holvane/Repository.h"

namespace ZYNK {
class CStrings;
}

class IZYNKAddress {
 public:
  virtual void AddRef() = 0;
  virtual bool Release() = 0;
  virtual bool QueryInterface(const GUID& id, void** out) = 0;
  virtual unsigned GetDiskNumber() = 0;
  virtual unsigned GetPartitionNumber() = 0;
  virtual unsigned GetLogicalNumber() = 0;
  virtual bool IsPrimary() = 0;
  virtual bool Parse(const char16_t* text) = 0;
  // New copies, freed with FreeText.
  virtual char16_t* GetText() = 0;
  virtual bool IsValid() = 0;
  virtual char16_t* GetDisplayText() = 0;
  virtual void FreeText(char16_t* text) = 0;

 protected:
  virtual ~IZYNKAddress() = default;
};

class HOLVANE_API CZynkAddress final : public IZYNKAddress {
 public:
  void AddRef() override { ++m_refs; }
  bool Release() override;
  bool QueryInterface(const GUID& id, void** out) override;
  unsigned GetDiskNumber() override { return m_disk; }
  unsigned GetPartitionNumber() override { return m_partition; }
  unsigned GetLogicalNumber() override { return m_logical; }
  bool IsPrimary() override { return m_primary; }
  bool Parse(const char16_t* text) override;
  char16_t* GetText() override;
  bool IsValid() override { return m_valid; }
  char16_t* GetDisplayText() override;
  void FreeText(char16_t* text) override;
  int RefCount() const { return m_refs; }

 private:
  friend HOLVANE_API IZYNKAddress* CreateZynkAddress(const QString& text);
  int m_refs = 0;
  unsigned m_disk = 0, m_partition = 0, m_logical = 0;
  bool m_primary = false;
  bool m_valid = false;
};

// A block device held for its users (through CRWBlockMPtr) and given back
// by its kind when the last reference goes:
//  2 a repository object's partition device: the driver is told the device
//    goes away, the repository releases the object's device (command 330),
//    and the device object, a CEngineHandleBlock, is deleted; a repository
//    that is gone by then is not called;
//  3 an archive's engine reader handle (engine action 321; `length` is
//    passed on);
//  4 an image's engine block handle (engine action 564 with {1, 0, handle}).
// Other kinds are dropped: their owners free them.
class HOLVANE_API CRWBlockHolder final : public IRWBlockHolder {
 public:
  enum Kind : int { kRepositoryDevice = 2, kEngineReader = 3, kEngineImage = 4 };
  CRWBlockHolder(void* handle, int kind, CMVCRepositoryBase* repository, std::uintptr_t length, const QVariant& id);
  void* GetBlock() override { return m_handle; }
  void AddRef() override { ++m_refs; }
  bool Release() override;
  int Kind() const { return m_kind; }
  QVariant ObjectId() const { return m_id; }

 private:
  int m_refs = 0;
  void* m_handle;
  int m_kind;
  CMVCRepositoryBase* m_repository;
  QPointer<QObject> m_guard;  // the repository, when it is a QObject
  bool m_guarded;
  std::uintptr_t m_length;
  QVariant m_id;
};

// A new address with one reference, valid when the text parsed.
HOLVANE_API IZYNKAddress* CreateZynkAddress(const QString& text);

// Repository walk: the callback answers 0 to go on, kWalkSkipChildren, kAborted
// to stop with success, anything else to stop with that error.
using WalkCallback = unsigned long (*)(CMVCRepositoryBase* repository, const QVariant& id, void* context);
HOLVANE_API unsigned long WalkObjectTree(CMVCRepositoryBase* repository, const QVariant& start, WalkCallback callback,
                                         void* context, unsigned flags);
using ObjectPredicate = bool (*)(CMVCRepositoryBase* repository, const QVariant& id, void* context);
// The first object below the root the predicate accepts.
HOLVANE_API bool FindObjects(CMVCRepositoryBase* repository, ObjectPredicate predicate, void* context,
                             QList<QVariant>* result);
HOLVANE_API bool GetObjectHandle(CMVCRepositoryBase* repository, const QVariant& id, void** handle);
// The repository's partition object an address names and its engine handle.
HOLVANE_API bool GetPartObject(CMVCRepositoryBase* repository, IZYNKAddress* address, QVariant* id, void** handle);
// The same, and the partition's block device for raw reads.
HOLVANE_API bool GetPartInfo(CMVCRepositoryBase* repository, IZYNKAddress* address, QVariant* id, void** handle,
                             CRWBlockMPtr* block);

// Starts the file-system driver library once per process with the
// library's string service (OEM conversions in the system's code page),
// then the engine's one start through the engine library; 0, or
// kCannotInitialize when the driver's manager could not be made.
HOLVANE_API unsigned long StartDriverLibrary();
// The library's string service the driver is started with.
HOLVANE_API ZYNK::CStrings* GetHolvaneStringService();
HOLVANE_API bool IsDriverLibraryStarted();
