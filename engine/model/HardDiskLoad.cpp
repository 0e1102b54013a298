// Filling a disk object from the partition-table library: the disk item's
// information record, the drive information of its device and one object per
// partition item.
#include <cstring>
#include <new>

#include "common/Packed.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/Pc.h"
#include "engine/model/TypeIds.h"
#include "fdisk/src/DynItem.h"
#include "fdisk/src/FDisk.h"

CFDiskItemInfo::CFDiskItemInfo(IFDiskItem* item) {
  if (!item) return;
  std::uint32_t returned = 0;
  m_result = item->Control(0, nullptr, 0, m_bytes, sizeof m_bytes, &returned);
}

EngineError CHardDisk::Init(CPc* pc, IFDiskItem* item) {
  if (!IsVObject(pc)) return merr::kNoComputer;
  if (!item) return zerr::kBadParameter;
  CFDiskItemInfo info(item);
  if (info.GetError() != 0) return zerr::kInternal;
  switch (info.Kind()) {
    case fdkind::kGptDisk: {
      m_diskIndex = info.U32(36);
      m_gpt = 1;
      m_dynamic = 0;
      m_retainedMbr = info.U32(148);
      const std::uint64_t first = info.U64(128) / 512;
      const std::uint64_t last = first + info.U64(136) / 512 - 1;
      if (!FitsIn<std::uint32_t>(last)) return merr::kSectorBeyond32Bits;
      m_firstUsableSector = static_cast<std::uint32_t>(first);
      m_lastUsableSector = static_cast<std::uint32_t>(last);
      std::memcpy(m_diskGuid, info.Bytes() + 112, 16);
      break;
    }
    case fdkind::kMbrDisk:
    case fdkind::kDynDisk: {
      // A disk of a dynamic-disk group: its volumes come from the group's
      // database (CPc::LoadDynamicVolumes), not from its MBR.
      m_diskIndex = info.U32(36);
      m_gpt = 0;
      m_dynamic = info.Kind() == fdkind::kDynDisk ? 1 : 0;
      const std::uint64_t total = info.U64(28);
      if (total == 0 || !FitsIn<std::uint32_t>(total - 1)) return merr::kSectorBeyond32Bits;
      m_firstUsableSector = 1;
      m_lastUsableSector = static_cast<std::uint32_t>(total - 1);
      break;
    }
    default: return zerr::kInternal;
  }
  item->AddRef();
  m_libraryDisk = item;
  m_owner = pc;
  SetParent(pc->GetParent());
  // The library's device of this disk: its drive information names the disk.
  if (IFDisk* library = item->GetLibrary()) {
    for (std::int64_t i = m_diskIndex; i >= 0; --i) {
      CFDiskDevice* d = library->GetDevice(static_cast<std::uint32_t>(i));
      if (!d) continue;
      m_blockDevice = d;
      DriveInfo di{};
      std::uint32_t returned = 0;
      if (d->IoControl(1, nullptr, 0, &di, sizeof di, &returned) == 0 && di.DiskNumber == m_diskIndex) break;
    }
  }
  ZRETURN_IF_ERROR(LoadDriveInfo());
  m_lastError = 0;
  if (m_gpt || info.Kind() == fdkind::kDynDisk) return zerr::kSuccess;
  const EngineError table = ReadPartitionTable();
  if (table == zerr::kSuccess || table == zerr::kNoMemory) return table;
  // A table the model cannot take as it stands (a record past the disk's
  // end or without sectors, a second extended partition, a sector 0 that
  // does not read) must not keep the other disks from loading: the disk is
  // shown with what was read, every object locked, and no table write or
  // conversion touches it, as a GPT that did not load is shown.
  m_lastError = table;
  SetReadOnlyView();
  ZRETURN_IF_ERROR(RebuildFreeSpace());
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    if (!p->IsFreeSpace() && p->GetFirstSector() < GetLastSector()) p->StorePartitionRecord();
  }
  return zerr::kSuccess;
}

EngineError CHardDisk::LoadDriveInfo() {
  if (!m_blockDevice) return zerr::kInternal;
  DriveInfo di{};
  std::uint32_t returned = 0;
  if (m_blockDevice->IoControl(1, nullptr, 0, &di, sizeof di, &returned) != 0) return zerr::kInternal;
  DriveParams dp{};
  dp.cylinders = static_cast<std::uint32_t>(di.Cylinders);
  dp.heads = di.TracksPerCylinder;
  dp.sectorsPerTrack = di.SectorsPerTrack;
  dp.bytesPerSector = di.BytesPerSector ? static_cast<std::uint32_t>(di.BytesPerSector) : 512u;
  dp.ioFlags = 1;
  if (di.MediaType == kMediaRemovable) dp.deviceFlags = bio::kDevRemovable;
  const std::uint32_t lastUsable = m_lastUsableSector;
  ZRETURN_IF_ERROR(FillFromDriveParams(dp, m_diskIndex, di.TotalSectors));
  std::memcpy(m_diskInfo.serial, di.SerialNumber, sizeof m_diskInfo.serial);
  std::memcpy(m_diskInfo.model, di.Model, sizeof m_diskInfo.model);
  // GPT disks keep the usable range of their header; MBR disks end with the
  // CHS-addressable area unless the table reaches past it.
  if (!m_gpt) m_lastUsableSector = std::min(lastUsable, GetLastSector());
  return zerr::kSuccess;
}

EngineError CHardDisk::LoadPartitions(IFDiskItem* item, CPartitionBase** out) {
  CFDiskItemInfo info(item);
  if (info.GetError() != 0) return zerr::kInternal;
  CPartitionBase* p = nullptr;
  EngineError e = zerr::kSuccess;
  switch (info.Kind()) {
    case fdkind::kMbrPrimary:
    case fdkind::kMbrExtended: {
      LibraryExtent extent{};
      if (!LoadRecord(extent, info.Bytes(), 240, 4)) return zerr::kInternal;
      if (info.Kind() == fdkind::kMbrExtended) {
        if (m_extendedPartition) return merr::kSecondExtended;
        auto* ext = new (std::nothrow) CExtendedPartition();
        if (!ext) return zerr::kNoMemory;
        // Only an extended type id makes an extended partition.
        e = IsExtendedTypeId(extent.typeId) ? ext->InitFromExtent(this, item, &extent) : zerr::kBadParameter;
        if (e == 0) {
          ext->SetOwners(this, ext);
          e = ext->LoadLogicals(0);
        }
        p = ext;
      } else {
        auto* part = new (std::nothrow) CPartition();
        if (!part) return zerr::kNoMemory;
        e = part->InitFromExtent(this, item, &extent);
        p = part;
      }
      break;
    }
    case fdkind::kGptPartition: {
      PartitionInfoEx entry{};
      if (!LoadRecord(entry, info.Bytes(), 240, 4)) return zerr::kInternal;
      auto* part = new (std::nothrow) CPartition();
      if (!part) return zerr::kNoMemory;
      e = part->InitFromGptEntry(this, item, &entry);
      p = part;
      break;
    }
    default: return zerr::kInternal;
  }
  if (e != 0) {
    delete p;
    return e;
  }
  // The library lists MBR partitions in table order; the model keeps sector order.
  if (IsGpt()) {
    e = AddChild(p);
    if (e != 0) {
      delete p;
      return e;
    }
  } else {
    RemoveFreeSpaceObjects();
    LinkInOrder(p);
  }
  if (p->GetType() == kKindExtended) {
    m_extendedPartition = static_cast<CExtendedPartition*>(p);
    p->SetOwners(this, m_extendedPartition);
  } else {
    p->SetOwners(this, nullptr);
  }
  const std::uint8_t slot = EntrySlot(p->Entry());
  if (!IsGpt() && slot <= 3 && !m_primarySlots[slot]) {
    m_primarySlots[slot] = p;
    ++m_usedPrimarySlots;
  }
  if (out) *out = p;
  return zerr::kSuccess;
}
