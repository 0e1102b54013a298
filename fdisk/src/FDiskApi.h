#pragma once
// The library object and the root item: creation, the scan of the disks and
// the reload of one disk after its layout changed.
#include <cstdint>

#include "fdisk/src/Item.h"

class CLdmContext;

class CFDiskRoot final : public CFDiskItem {
 public:
  CFDiskRoot(ZYNK::CMemoryManager* manager, CFDisk* library) : CFDiskItem(manager, nullptr, library) {}
  ~CFDiskRoot() override;

  FDiskResult Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                      std::uint32_t outputLength, std::uint32_t* returned) override;

  // Scans the library's device list and builds the disk items.
  FDiskResult Scan();
  // Rebuilds the item of one disk in its place (the old item is released).
  FDiskResult ReloadDisk(CFDiskDevice* device, const DriveInfo& info, CFDiskItem* item);

  std::uint32_t DeviceCount() const { return m_nDeviceCount; }
  std::uint32_t DynamicCandidates() const { return m_nDynamicCandidates; }
  std::uint32_t GptDiskCounter() const { return m_nGptDiskCounter; }
  CLdmContext* DynamicDatabase() const { return m_pDynamicDatabase; }

 private:
  // Creates the disk item for a layout as the last child (or after `after`
  // when `place` is set); 8 when it cannot be allocated.
  FDiskResult CreateDiskItem(CFDiskDevice* device, const DriveInfo& info, DriveLayoutEx* layout, bool place,
                             CFDiskItem* after);

  CLdmContext* m_pDynamicDatabase = nullptr;
  std::uint32_t m_nDeviceCount = 0;
  std::uint32_t m_nDynamicCandidates = 0;
  std::uint32_t m_nGptDiskCounter = 0;
};

class CFDisk final : public ZYNK::CMemBased, public IFDisk {
 public:
  explicit CFDisk(ZYNK::CMemoryManager* manager) : ZYNK::CMemBased(manager) {}
  ~CFDisk() override;

  std::uint32_t AddRef() override { return m_nRefCount++; }
  std::uint32_t Release() override;
  std::uint32_t GetRefCount() override { return m_nRefCount; }
  FDiskResult Refresh() override;
  IFDiskItem* GetRoot() override { return m_pRoot; }
  std::uint32_t GetVersion() override { return kFDiskVersion; }
  CFDiskDevice* GetDevice(std::uint32_t index) override;

  IFDisk* Interface() { return this; }
  CFDiskRoot* Root() const { return m_pRoot; }
  CFDiskDevice* const* Devices() const { return m_ppDevices; }
  std::uint32_t DeviceCount() const { return m_nDevices; }
  FDiskResult SetDevices(CFDiskDevice* const* devices, std::uint32_t count);

 private:
  std::uint32_t m_nRefCount = 1;
  CFDiskRoot* m_pRoot = nullptr;
  CFDiskDevice** m_ppDevices = nullptr;
  std::uint32_t m_nDevices = 0;
};
