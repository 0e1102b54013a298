// The dynamic-disk items.
#include "fdisk/src/DynItem.h"

#include <cstring>

#include "fdisk/src/DiskLayout.h"
#include "fdisk/src/FDiskApi.h"

namespace {
// Commands answered for the disk of the first partition below.
FDiskResult Forward(CFDiskItem* item, std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                    std::uint32_t outputLength, std::uint32_t* returned) {
  CFDiskItem* child = item->FirstChild();
  if (!child) return FDISK_FAIL(fdr::kBadArgument);
  return child->Control(code, input, inputLength, output, outputLength, returned);
}

template <typename Child, typename Handle, typename First, typename Next, typename Info, typename Build>
FDiskResult BuildLevel(CFDiskItem* parent, void* parentHandle, First first, Next next, Info info, Build build) {
  if (!parentHandle) return FDISK_FAIL(fdr::kBadArgument);
  ZYNK::CMemoryManager* mm = parent->GetMemoryManager();
  Handle h = nullptr;
  ZRETURN_IF_ERROR(first(&h));
  while (h) {
    auto* item = new (mm) Child(mm, parent, parent->Library());
    if (!item) return FDISK_FAIL(fdr::kNoMemory);
    if (info(item, h) != 0 || build(item) != 0) CFDiskItem::ReleaseSubtree(item, false);
    if (next(&h) != 0) break;
  }
  return 0;
}
}  // namespace

// ---- group ----------------------------------------------------------------------------

FDiskResult CDynGroupItem::Init(CLdmGroupEntry* group) {
  if (!group) return FDISK_FAIL(fdr::kBadArgument);
  m_pGroup = group;
  return LdmGetGroupInfo(group, &m_info);
}

FDiskResult CDynGroupItem::BuildVolumeItems() {
  CLdmGroupEntry* g = m_pGroup;
  return BuildLevel<CDynVolumeItem, CLdmVolume*>(
      this, g, [&](CLdmVolume** v) { return LdmGetFirstVolume(g, v); },
      [&](CLdmVolume** v) { return LdmGetNextVolume(g, v); },
      [](CDynVolumeItem* item, CLdmVolume* v) {
        item->m_pVolume = v;
        return LdmGetVolumeInfo(v, &item->m_info);
      },
      [](CDynVolumeItem* item) { return item->BuildComponentItems(); });
}

FDiskResult CDynGroupItem::Control(std::uint32_t code, const void*, std::uint32_t, void* output,
                                   std::uint32_t outputLength, std::uint32_t* returned) {
  switch (code) {
    case 0: return PutInfo(fdkind::kDynGroup, &m_info, sizeof m_info, output, outputLength, returned);
    case 1: ReleaseChildren(this, true); return BuildVolumeItems();
    default: return FDISK_FAIL(fdr::kBadArgument);
  }
}

// ---- volume ----------------------------------------------------------------------------

FDiskResult CDynVolumeItem::BuildComponentItems() {
  CLdmVolume* v = m_pVolume;
  return BuildLevel<CDynComponentItem, CLdmComponent*>(
      this, v, [&](CLdmComponent** c) { return LdmGetFirstComponent(v, c); },
      [&](CLdmComponent** c) { return LdmGetNextComponent(v, c); },
      [](CDynComponentItem* item, CLdmComponent* c) {
        item->m_pComponent = c;
        return LdmGetComponentInfo(c, &item->m_info);
      },
      [](CDynComponentItem* item) { return item->BuildPartitionItems(); });
}

FDiskResult CDynVolumeItem::OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) {
  return LdmCreateVolumeDevice(m_pVolume, out, readOnly != 0);
}

FDiskResult CDynVolumeItem::Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                                    std::uint32_t outputLength, std::uint32_t* returned) {
  switch (code) {
    case 0: return PutInfo(fdkind::kDynVolume, &m_info, sizeof m_info, output, outputLength, returned);
    case 1: ReleaseChildren(this, true); return BuildComponentItems();
    case 3:
    case 4:
    case 5: return Forward(this, code, input, inputLength, output, outputLength, returned);
    case 0x13:
    case 0x14: {
      const bool range = code == 0x14;
      if (!output || outputLength < 24 || (range && (!input || inputLength < 16))) return FDISK_FAIL(fdr::kBufferTooSmall);
      std::uint64_t first = 0, count = static_cast<std::uint64_t>(m_info.size) & 0xFFFFFFFFull;
      if (range) {
        first = zbits::GetLE64(input);
        count = zbits::GetLE64(static_cast<const std::uint8_t*>(input) + 8);
        if (count > 0xFFFFFFFFull) return FDISK_FAIL(fdr::kBadArgument);
      }
      CRWBlockEx* dev = nullptr;
      ZRETURN_IF_ERROR(LdmCreateVolumeDevice(m_pVolume, &dev, true));
      LdmExtent* list = nullptr;
      const FDiskResult rc = LdmGetVolumeExtents(dev, first, count, m_pMemoryManager, &list);
      dev->Release();
      if (rc) return rc;
      auto* o = static_cast<std::uint8_t*>(output);
      std::memset(o, 0, 24);
      std::uint32_t n = 0, written = 0;
      FDiskResult answer = 0;
      while (list) {
        LdmExtent* next = list->next;
        std::uint8_t* e = o + 4 + 20 * written;
        if (4 + 20 * (written + 1) <= outputLength) {
          if (range) {
            zbits::PutLE32(e, list->diskNumber);
            zbits::PutLE64(e + 4, list->start);
            zbits::PutLE32(e + 12, list->count);
            zbits::PutLE32(e + 16, 0);
          } else {
            zbits::PutLE64(e, list->start * 512);
            zbits::PutLE64(e + 8, static_cast<std::uint64_t>(list->count) * 512);
            zbits::PutLE32(e + 16, list->diskNumber);
          }
          ++written;
        } else if (!range) {
          answer = 234;
        }
        ++n;
        Free(list);
        list = next;
      }
      zbits::PutLE32(o, n);
      SetReturned(returned, 4 + 20 * written);
      return answer;
    }
    default: return FDISK_FAIL(fdr::kBadArgument);
  }
}

// ---- component --------------------------------------------------------------------------

FDiskResult CDynComponentItem::BuildPartitionItems() {
  CLdmComponent* c = m_pComponent;
  return BuildLevel<CDynPartitionItem, CLdmPartition*>(
      this, c, [&](CLdmPartition** p) { return LdmGetFirstPartition(c, p); },
      [&](CLdmPartition** p) { return LdmGetNextPartition(c, p); },
      [](CDynPartitionItem* item, CLdmPartition* p) {
        item->m_pPartition = p;
        return LdmGetPartitionInfo(p, &item->m_info);
      },
      [](CDynPartitionItem* item) { return item->BuildDiskItem(); });
}

FDiskResult CDynComponentItem::Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                                       std::uint32_t outputLength, std::uint32_t* returned) {
  switch (code) {
    case 0: return PutInfo(fdkind::kDynComponent, &m_info, sizeof m_info, output, outputLength, returned);
    case 1: ReleaseChildren(this, true); return BuildPartitionItems();
    case 3:
    case 4:
    case 5: return Forward(this, code, input, inputLength, output, outputLength, returned);
    default: return FDISK_FAIL(fdr::kBadArgument);
  }
}

// ---- partition ---------------------------------------------------------------------------

FDiskResult CDynPartitionItem::BuildDiskItem() {
  CLdmDisk* disk = nullptr;
  ZRETURN_IF_ERROR(LdmGetPartitionDisk(m_pPartition, &disk));
  if (!disk) return 0;
  auto* item = new (m_pMemoryManager) CDynDiskItem(m_pMemoryManager, this, Library());
  if (!item) return FDISK_FAIL(fdr::kNoMemory);
  return item->Init(disk);
}

FDiskResult CDynPartitionItem::OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) {
  auto* disk = static_cast<CDynDiskItem*>(FirstChild());
  if (!disk || !disk->m_pDevice) return FDISK_FAIL(fdr::kBadArgument);
  std::uint32_t s = disk->m_drive.BytesPerSector;
  if (s < 512) s = 512;
  // The logical disk start counts the disk's sectors; partition starts and
  // sizes count 512-byte sectors, also on disks of larger sectors.
  const std::uint64_t start = static_cast<std::uint64_t>(disk->m_info.logicalDiskStart) * s + m_info.start * 512;
  return CreatePrtRWBlock(disk->m_pDevice, m_pMemoryManager, start, m_info.size * 512, readOnly != 0, out);
}

FDiskResult CDynPartitionItem::Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                                       std::uint32_t outputLength, std::uint32_t* returned) {
  switch (code) {
    case 0: return PutInfo(fdkind::kDynPartition, &m_info, sizeof m_info, output, outputLength, returned);
    case 3:
    case 4: return Forward(this, code, input, inputLength, output, outputLength, returned);
    case 5: {
      if (!output || outputLength < 12) return FDISK_FAIL(fdr::kBufferTooSmall);
      CFDiskItem* disk = FirstChild();
      std::uint8_t info[kItemInfoSize];
      if (!disk || disk->Control(0, nullptr, 0, info, sizeof info, nullptr) != 0 ||
          zbits::GetLE32(info) != fdkind::kDynDisk)
        return FDISK_FAIL(fdr::kBadArgument);
      auto* d = static_cast<CDynDiskItem*>(disk);
      std::uint32_t s = d->m_drive.BytesPerSector;
      if (s < 512) s = 512;
      // In 512-byte sectors, like the partition start.
      const std::uint64_t sector = static_cast<std::uint64_t>(d->m_info.logicalDiskStart) * (s / 512) + m_info.start;
      zbits::PutLE64(output, sector);
      zbits::PutLE32(static_cast<std::uint8_t*>(output) + 8, d->m_drive.DiskNumber);
      SetReturned(returned, 12);
      return 0;
    }
    default: return FDISK_FAIL(fdr::kBadArgument);
  }
}

// ---- disk ---------------------------------------------------------------------------------

FDiskResult CDynDiskItem::Init(CLdmDisk* disk) {
  m_pDisk = disk;
  CRWBlockEx* device = nullptr;
  ZRETURN_IF_ERROR(LdmGetDiskDevice(disk, &device));
  // The LDM context keeps the library's own disk devices; find which one.
  if (device && Library()) {
    for (std::uint32_t i = 0; i < Library()->DeviceCount(); ++i)
      if (static_cast<CRWBlockEx*>(Library()->Devices()[i]) == device) m_pDevice = Library()->Devices()[i];
  }
  if (m_pDevice) ZRETURN_IF_ERROR(QueryDriveInfo(m_pDevice, &m_drive));
  return LdmGetDiskInfo(disk, &m_info);
}

FDiskResult CDynDiskItem::OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) {
  if (!m_pDevice) return FDISK_FAIL(fdr::kBadArgument);
  std::uint32_t s = m_drive.BytesPerSector;
  if (s < 512) s = 512;
  return CreatePrtRWBlock(m_pDevice, m_pMemoryManager, static_cast<std::uint64_t>(m_info.logicalDiskStart) * s,
                          static_cast<std::uint64_t>(m_info.logicalDiskSize) * s, readOnly != 0, out);
}

FDiskResult CDynDiskItem::Control(std::uint32_t code, const void*, std::uint32_t, void* output,
                                  std::uint32_t outputLength, std::uint32_t* returned) {
  switch (code) {
    case 0: {
      std::uint8_t data[236];
      std::memcpy(data, &m_drive, 108);
      std::memcpy(data + 108, &m_info, 128);
      return PutInfo(fdkind::kDynDisk, data, sizeof data, output, outputLength, returned);
    }
    case 1: ReleaseChildren(this, true); return 0;
    case 3: return PutU32(m_drive.DiskNumber, output, outputLength, returned);
    case 4: return PutU32(m_drive.BytesPerSector, output, outputLength, returned);
    case 0x15:
    case 0x17:
    case 0x19: {
      if (!output || outputLength < 4) return FDISK_FAIL(fdr::kBufferTooSmall);
      CLdmPartition* first = nullptr;
      ZRETURN_IF_ERROR(LdmGetFirstDiskPartition(m_pDisk, &first));
      const bool empty = first && first->m_bFree && !first->m_pDiskNext;
      return PutU32(empty ? 0 : 1, output, outputLength, returned);
    }
    case 0x1B: return PutU32(0, output, outputLength, returned);
    case kCtlDynGroupDisks: {
      // The number of disks of this disk's group: a disk may leave the
      // group only when no other disk's database lists it.
      for (IFDiskItem* up = GetParent(); up; up = up->GetParent())
        if (auto* group = dynamic_cast<CDynGroupItem*>(up)) {
          std::uint32_t count = 0;
          ZRETURN_IF_ERROR(LdmGetGroupDiskCount(group->m_pGroup, &count));
          return PutU32(count, output, outputLength, returned);
        }
      return FDISK_FAIL(fdr::kBadArgument);
    }
    case 0x16:
    case 0x1A: {
      if (!m_pDevice) return FDISK_FAIL(fdr::kBadArgument);
      const FDiskResult rc = code == 0x16 ? FormatMbrBasic(m_pDevice, m_pMemoryManager, &m_drive)
                                          : ReinitializeDisk(m_pDevice, m_pMemoryManager, &m_drive);
      if (rc) return rc;
      ReleaseSubtree(this, true);
      return 0;
    }
    default: return FDISK_FAIL(fdr::kBadArgument);
  }
}
