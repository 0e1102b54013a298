// The library object, creation, the scan of the disks and the root item.
#include "fdisk/src/FDiskApi.h"

#include <cstring>

#include "fdisk/src/DynItem.h"
#include "fdisk/src/GptItem.h"
#include "fdisk/src/MbrItem.h"

FDiskResult CreateFDisk(CFDiskDevice* const* devices, std::uint32_t count, ZYNK::CMemoryManager* manager,
                        IFDisk** out) {
  if (!devices || count == 0 || !manager || !out) return FDISK_FAIL(1), fdr::kBadArgument;
  *out = nullptr;
  auto* library = new (manager) CFDisk(manager);
  if (!library) return FDISK_FAIL(2), fdr::kNoMemory;
  FDiskResult rc = library->SetDevices(devices, count);
  if (rc == 0) {
    FDiskTrace("%s\n\n", kFDiskBanner);
    rc = library->Refresh();
  }
  if (rc) {
    library->Release();
    return rc;
  }
  *out = library;
  return 0;
}

CFDisk::~CFDisk() {
  if (m_pRoot) CFDiskItem::ReleaseSubtree(m_pRoot, true);
  m_pRoot = nullptr;
  FdFree(m_pMemoryManager, m_ppDevices);
}

std::uint32_t CFDisk::Release() {
  if (m_nRefCount == 0) return 0;
  const std::uint32_t left = --m_nRefCount;
  if (left == 0) delete this;
  return left;
}

FDiskResult CFDisk::SetDevices(CFDiskDevice* const* devices, std::uint32_t count) {
  m_ppDevices = static_cast<CFDiskDevice**>(FdAllocZero(m_pMemoryManager, sizeof(CFDiskDevice*) * count));
  if (!m_ppDevices) return FDISK_FAIL(fdr::kNoMemory);
  std::memcpy(m_ppDevices, devices, sizeof(CFDiskDevice*) * count);
  m_nDevices = count;
  return 0;
}

CFDiskDevice* CFDisk::GetDevice(std::uint32_t index) {
  if (!m_ppDevices || index >= m_nDevices) return nullptr;
  return m_ppDevices[index];
}

FDiskResult CFDisk::Refresh() {
  if (m_pRoot) CFDiskItem::ReleaseSubtree(m_pRoot, true);
  m_pRoot = new (m_pMemoryManager) CFDiskRoot(m_pMemoryManager, this);
  if (!m_pRoot) return FDISK_FAIL(fdr::kNoMemory);
  const FDiskResult rc = m_pRoot->Scan();
  if (rc) FDiskTrace("Scan of the disks failed. Error 0x%x\n", rc);
  return rc;
}

// ---- root item ----------------------------------------------------------------------

CFDiskRoot::~CFDiskRoot() {
  LdmClose(m_pDynamicDatabase);
  m_pDynamicDatabase = nullptr;
}

FDiskResult CFDiskRoot::Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                                std::uint32_t outputLength, std::uint32_t* returned) {
  switch (code) {
    case 0: {
      std::uint8_t data[12];
      zbits::PutLE32(data, m_nDeviceCount);
      zbits::PutLE32(data + 4, m_nDynamicCandidates);
      zbits::PutLE32(data + 8, m_nGptDiskCounter);
      return PutInfo(fdkind::kRoot, data, sizeof data, output, outputLength, returned);
    }
    case 1:
      ReleaseChildren(this, true);
      return Scan();
    default: return FDISK_FAIL(fdr::kBadArgument);
  }
}

FDiskResult CFDiskRoot::CreateDiskItem(CFDiskDevice* device, const DriveInfo& info, DriveLayoutEx* layout,
                                       bool place, CFDiskItem* after) {
  ZYNK::CMemoryManager* mm = m_pMemoryManager;
  CFDiskItem* item;
  FDiskResult rc;
  if (layout->PartitionStyle == kStyleGpt) {
    SortLayoutByStart(layout);
    auto* disk = new (mm) CGptDiskItem(mm, place ? nullptr : this, Library(), device, info);
    if (!disk) return FDISK_FAIL(fdr::kNoMemory);
    if (place) disk->InsertAfter(this, after);
    item = disk;
    rc = disk->LoadLayout(layout);
    ++m_nGptDiskCounter;
  } else {
    auto* disk = new (mm) CMbrDiskItem(mm, place ? nullptr : this, Library(), device, info);
    if (!disk) return FDISK_FAIL(fdr::kNoMemory);
    if (place) disk->InsertAfter(this, after);
    item = disk;
    rc = disk->Load(layout);
  }
  (void)item;
  return rc == fdr::kNoMemory ? rc : 0;
}

FDiskResult CFDiskRoot::Scan() {
  CFDisk* library = Library();
  if (!library) return FDISK_FAIL(fdr::kBadArgument);
  ZYNK::CMemoryManager* mm = m_pMemoryManager;
  const std::uint32_t count = library->DeviceCount();
  m_nDeviceCount = count;
  LdmClose(m_pDynamicDatabase);
  m_pDynamicDatabase = nullptr;
  m_nDynamicCandidates = 0;
  m_nGptDiskCounter = 0;
  auto** candidates = static_cast<CFDiskDevice**>(FdAllocZero(mm, sizeof(void*) * count));
  auto** layouts = static_cast<DriveLayoutEx**>(FdAllocZero(mm, sizeof(void*) * count));
  if (!candidates || !layouts) {
    FdFree(mm, candidates);
    FdFree(mm, layouts);
    return FDISK_FAIL(fdr::kNoMemory);
  }
  FDiskResult result = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    CFDiskDevice* device = library->Devices()[i];
    if (!device) continue;
    DriveInfo info;
    FDiskResult rc = QueryDriveInfo(device, &info);
    if (rc) {
      // One unreadable disk is left out; it does not stop the others, nor
      // the engine start, wherever it stands in the list.
      FDiskTrace("Impossible to get drive info of disk %u from %u. Error 0x%x\n", i, count, rc);
      continue;
    }
    DumpDriveInfo(info);
    DriveLayoutEx* layout = nullptr;
    std::uint32_t size = 0;
    rc = QueryDriveLayoutEx(device, mm, &info, &layout, &size);
    if (rc) {
      FDiskTrace("Impossible to get drive layout of disk %u from %u. Error 0x%x\n", i, count, rc);
      FdFree(mm, layout);
      continue;
    }
    DumpDriveLayoutEx(info.DiskNumber, layout, TableSectorSize(info));
    rc = CreateDiskItem(device, info, layout, false, nullptr);
    if (rc == fdr::kNoMemory) {
      FdFree(mm, layout);
      result = rc;
      break;
    }
    if (IsDynamicLayout(layout)) {
      candidates[i] = device;
      layouts[i] = layout;
      ++m_nDynamicCandidates;
    } else {
      FdFree(mm, layout);
    }
  }
  // The disks of dynamic-disk groups are shown through the group items in
  // place of their basic disk items.
  if (result == 0 && m_nDynamicCandidates) {
    CLdmContext* context = nullptr;
    auto** blocks = static_cast<CRWBlockEx**>(FdAllocZero(mm, sizeof(void*) * count));
    if (blocks)
      for (std::uint32_t i = 0; i < count; ++i) blocks[i] = candidates[i];
    const FDiskResult ldm = blocks ? LdmOpen(blocks, layouts, count, mm, &context) : fdr::kNoMemory;
    FdFree(mm, blocks);
    if (ldm == 0 && context) {
      m_pDynamicDatabase = context;
      CLdmGroupEntry* group = nullptr;
      for (LdmGetFirstGroup(context, &group); group; LdmGetNextGroup(context, &group)) {
        auto* item = new (mm) CDynGroupItem(mm, this, Library());
        if (!item) {
          result = FDISK_FAIL(fdr::kNoMemory);
          break;
        }
        if (item->Init(group) != 0 || item->BuildVolumeItems() != 0) ReleaseSubtree(item, false);
      }
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!candidates[i] || LdmGetDiskStatus(context, i) != 0) continue;
        CFDiskItem* basic = nullptr;
        for (CFDiskItem* c = FirstChild(); c && !basic; c = c->Next())
          if ((c->AsMbrDisk() || c->AsGptDisk()) && c->GetDiskDevice() == candidates[i]) basic = c;
        if (basic)
          ReleaseSubtree(basic, false);
        else
          FDiskTrace("Can't delete prototype of dynamic disk %u\n", i);
      }
    }
  }
  for (std::uint32_t i = 0; i < count; ++i) FdFree(mm, layouts[i]);
  FdFree(mm, candidates);
  FdFree(mm, layouts);
  return result;
}

FDiskResult CFDiskRoot::ReloadDisk(CFDiskDevice* device, const DriveInfo& givenInfo, CFDiskItem* item) {
  if (!device || !item) return FDISK_FAIL(fdr::kBadArgument);
  const DriveInfo info = givenInfo;
  CFDiskItem* after = item->Prev();
  ReleaseSubtree(item, true);
  DriveLayoutEx* layout = nullptr;
  std::uint32_t size = 0;
  FDiskResult rc = QueryDriveLayoutEx(device, m_pMemoryManager, &info, &layout, &size);
  if (rc) {
    FDiskTrace("Impossible to get drive layout of disk %u. Error 0x%x\n", static_cast<unsigned>(info.DiskNumber), rc);
    FdFree(m_pMemoryManager, layout);
    return rc;
  }
  rc = CreateDiskItem(device, info, layout, true, after);
  if (layout->PartitionStyle != kStyleGpt) ++m_nGptDiskCounter;
  FdFree(m_pMemoryManager, layout);
  return rc;
}
