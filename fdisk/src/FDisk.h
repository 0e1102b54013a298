#pragma once
// Public interface of the partition-table library: the library object, the
// item tree and the layout functions the engine calls directly.
//
//   IFDisk* fdisk = nullptr;
//   if (CreateFDisk(devices, count, ZYNK_GetMemoryManager(), &fdisk) == 0) {
//     for (IFDiskItem* disk = fdisk->GetRoot()->GetFirstChild(); disk; disk = disk->GetNext()) ...
//     fdisk->Release();
//   }
#include <cstdint>

#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "fdisk/src/DiskLayout.h"
#include "fdisk/src/FDiskRecords.h"
#include "fdisk/src/FDiskResult.h"
#include "fdisk/src/RWBlockEx.h"

inline constexpr std::uint32_t kFDiskVersion = 0x20000;
inline constexpr const char* kFDiskBanner = "FDisk version 2.0 + Base + LDM + SCO + GPT (Sep 26 2008, 18:10:54)";

class IFDisk;

// Item events given to listeners.
inline constexpr std::uint32_t kItemEventChanged = 0;
inline constexpr std::uint32_t kItemEventReleased = 1;

// Kinds of the item information record (its first 32-bit word).
namespace fdkind {
inline constexpr std::uint32_t kRoot = 1;
inline constexpr std::uint32_t kMbrDisk = 2;
inline constexpr std::uint32_t kMbrPrimary = 3;
inline constexpr std::uint32_t kMbrExtended = 4;
inline constexpr std::uint32_t kMbrLogical = 5;
inline constexpr std::uint32_t kScoPartition = 11;
inline constexpr std::uint32_t kScoSlice = 12;
inline constexpr std::uint32_t kGptDisk = 13;
inline constexpr std::uint32_t kGptPartition = 14;
}  // namespace fdkind
inline constexpr std::uint32_t kItemInfoSize = 240;

// An observer of items; only the fourth operation is called.
class IFDiskListener {
 public:
  virtual std::uint32_t AddRef() { return 0; }
  virtual std::uint32_t Release() { return 0; }
  virtual std::uint32_t GetRefCount() { return 0; }
  virtual void OnItemEvent(std::uint32_t event, std::uint32_t argument) = 0;

 protected:
  ~IFDiskListener() = default;
};

class IFDiskItem {
 public:
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
  virtual std::uint32_t GetRefCount() = 0;
  virtual IFDiskItem* GetFirstChild() = 0;
  virtual IFDiskItem* GetParent() = 0;
  virtual IFDiskItem* GetNext() = 0;
  virtual IFDiskItem* GetPrev() = 0;
  virtual IFDisk* GetLibrary() = 0;
  virtual FDiskResult Advise(IFDiskListener* listener) = 0;
  virtual FDiskResult Unadvise(IFDiskListener* listener) = 0;
  virtual FDiskResult OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) = 0;
  virtual FDiskResult Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                              std::uint32_t outputLength, std::uint32_t* returned) = 0;

 protected:
  ~IFDiskItem() = default;
};

class IFDisk {
 public:
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
  virtual std::uint32_t GetRefCount() = 0;
  virtual FDiskResult Refresh() = 0;
  virtual IFDiskItem* GetRoot() = 0;
  virtual std::uint32_t GetVersion() = 0;
  virtual CFDiskDevice* GetDevice(std::uint32_t index) = 0;

 protected:
  ~IFDisk() = default;
};

// Creates the library over `count` devices (kept, not owned; they must
// outlive it) and scans them. 87 for a missing argument or a zero count.
FDiskResult CreateFDisk(CFDiskDevice* const* devices, std::uint32_t count, ZYNK::CMemoryManager* manager,
                        IFDisk** out);
