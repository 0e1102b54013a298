// GPT layouts of a disk: the writer that hands the model's partitions to the
// partition-table library, and the conversion of an MBR disk to GPT.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "bio/BlockDevices.h"
#include "engine/model/BootConfig.h"
#include "engine/model/DynamicVolume.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/TypeIds.h"
#include "fdisk/src/DiskLayout.h"
#include "fdisk/src/FDisk.h"
#include "fdisk/src/TableIo.h"

namespace {

// Sectors a GPT needs at each end of the disk (header and entry array; the
// protective MBR and the primary header come first).
constexpr std::uint32_t kGptHeadSectors = 34;
constexpr std::uint32_t kGptTailSectors = 33;

bool IsZeroGuid(const std::uint8_t g[16]) {
  for (int i = 0; i < 16; ++i)
    if (g[i]) return false;
  return true;
}

// A random (version 4) GUID: every disk and partition needs its own.
void NewGuid(std::uint8_t out[16]) {
  std::random_device rd;
  for (int i = 0; i < 16; i += 4) {
    const std::uint32_t v = rd();
    std::memcpy(out + i, &v, 4);
  }
  out[7] = static_cast<std::uint8_t>((out[7] & 0x0F) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
}

const std::uint8_t kBasicDataGuid[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                         0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
const std::uint8_t kHfsPlusGuid[16] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                       0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
const std::uint8_t kLinuxDataGuid[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                         0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
const std::uint8_t kLinuxSwapGuid[16] = {0x6D, 0xFD, 0x57, 0x06, 0xAB, 0xA4, 0xC4, 0x43,
                                         0x84, 0xE5, 0x09, 0x33, 0xC8, 0x4B, 0x4F, 0x4F};

// The type GUID an MBR type id becomes on a converted disk.
const std::uint8_t* TypeGuidForId(std::uint8_t id) {
  switch (UnhiddenTypeId(id)) {
    case 0x83: return kLinuxDataGuid;
    case 0x82: return kLinuxSwapGuid;
    case 0xEF: return kEfiSystemTypeGuid;
    case 0xAF: return kHfsPlusGuid;
    case kTypeVorlane: return kVorlaneTypeGuid;
    default: return kBasicDataGuid;
  }
}

// The number of the GPT entry a partition was read from; 0 for one not yet
// entered.
std::uint32_t EnteredGptNumber(CPartitionBase* p) {
  const PartitionInfoEx* ex = nullptr;
  if (p->GetExtraInfo(&ex) != 0 || ex->partitionNumber < 1 || ex->partitionNumber > 128) return 0;
  return ex->partitionNumber;
}

}  // namespace

std::uint32_t CHardDisk::GptPartitionNumber(CPartitionBase* wanted) {
  std::vector<bool> used(129, false);
  for (CPartitionBase* p = GetFirstPartition(); p; p = GetNextPartition(p))
    if (!p->IsFreeSpace()) used[EnteredGptNumber(p)] = true;
  // The partitions not yet entered take the lowest numbers free, in disk
  // order, as the table write gives them.
  for (CPartitionBase* p = GetFirstPartition(); p; p = GetNextPartition(p)) {
    if (p->IsFreeSpace()) continue;
    std::uint32_t number = EnteredGptNumber(p);
    if (number == 0) {
      for (number = 1; number <= 128 && used[number]; ++number) {
      }
      if (number > 128) return 0;
      used[number] = true;
    }
    if (p == wanted) return number;
  }
  return 0;
}

EngineError CHardDisk::CommitLayout() {
  if (m_readOnlyView) return LockedRefusal();
  ZRETURN_IF_ERROR(RebuildFreeSpace());
  if (!IsRealMode() || m_layoutLockCount) return zerr::kSuccess;
  if (!m_blockDevice) return zerr::kInternal;
  std::vector<CPartitionBase*> parts;
  for (CPartitionBase* p = GetFirstPartition(); p; p = GetNextPartition(p))
    if (!p->IsFreeSpace()) parts.push_back(p);
  const std::uint32_t count = static_cast<std::uint32_t>(parts.size());
  std::vector<std::uint8_t> buffer(DriveLayoutExSize(count), 0);
  DriveLayoutEx* layout = StartDriveLayoutEx(buffer.data(), buffer.size(), count);
  if (!layout) return zerr::kNoMemory;
  layout->PartitionStyle = kStyleGpt;
  layout->PartitionCount = count;
  if (IsZeroGuid(m_diskGuid)) NewGuid(m_diskGuid);
  std::memcpy(layout->Gpt.DiskId.bytes, m_diskGuid, 16);
  layout->Gpt.StartingUsableOffset = std::uint64_t{m_firstUsableSector} * 512;
  layout->Gpt.UsableLength = (std::uint64_t{m_lastUsableSector} - m_firstUsableSector + 1) * 512;
  layout->Gpt.MaxPartitionCount = 128;
  for (std::uint32_t i = 0; i < count; ++i) {
    CPartitionBase* p = parts[i];
    DriveLayoutExEntry& e = layout->PartitionEntry[i];
    e.PartitionStyle = kStyleGpt;
    e.StartingOffset = std::uint64_t{p->GetFirstSector()} * 512;
    e.PartitionLength = std::uint64_t{p->GetSectorCount()} * 512;
    e.RewritePartition = 1;
    const PartitionInfoEx* ex = nullptr;
    if (p->GetExtraInfo(&ex) == 0) e.Gpt.Attributes = ex->gpt.attributes;
    const bool entered = EnteredGptNumber(p) != 0;
    const std::uint32_t number = GptPartitionNumber(p);
    if (number == 0) return zerr::kInternal;
    e.PartitionNumber = number;
    std::uint8_t type[16];
    std::memcpy(type, p->GetGptTypeGuid(), 16);
    if (IsZeroGuid(type))
      std::memcpy(type, p->IsVorlane() ? kVorlaneTypeGuid : p->IsHfsPlus() ? kHfsPlusGuid : kBasicDataGuid, 16);
    p->SetTypeGuid(type);
    std::memcpy(e.Gpt.PartitionType.bytes, type, 16);
    std::uint8_t id[16];
    std::memcpy(id, p->GetGuidField(), 16);
    if (IsZeroGuid(id)) {
      NewGuid(id);
      p->SetPartitionGuid(id);
    }
    std::memcpy(e.Gpt.PartitionId.bytes, id, 16);
    // A new basic-data partition is named as the table library names one
    // (one given an empty name keeps it: a restored partition, say).
    const std::uint16_t* name = p->GetWideName();
    if (!entered && !name && std::memcmp(type, kBasicDataGuid, 16) == 0) {
      std::uint16_t basic[37] = {};
      PutBasicDataName(basic);
      ZRETURN_IF_ERROR(p->SetWideName(basic));
      name = p->GetWideName();
    }
    if (name)
      for (int k = 0; k < 36 && name[k]; ++k) e.Gpt.Name[k] = name[k];
  }
  CNoCancelScope noCancel;
  if (SetDriveLayoutEx(m_blockDevice, ZYNK_GetMemoryManager(), layout) != 0) return zerr::kInternal;
  return zerr::kSuccess;
}

EngineError CHardDisk::ConvertToGpt() {
  if (IsGpt()) return zerr::kSuccess;
  if (m_readOnlyView) return LockedRefusal();
  if (IsDynamic()) return zerr::kInvalidOpcode;
  const std::uint32_t total = std::max<std::uint32_t>(m_diskInfo.fullTotal, GetSectorCount());
  if (total < kGptHeadSectors + kGptTailSectors + 2) return merr::kBadPartitionOrder;
  const std::uint32_t firstUsable = kGptHeadSectors, lastUsable = total - kGptTailSectors - 1;
  // The GPT's own sectors at both ends must be free: a partition there
  // would be overwritten by the headers and entry arrays.
  struct Kept {
    PartitionEntry entry;
    std::uint8_t typeGuid[16];
  };
  std::vector<Kept> kept;
  for (CPartitionBase* p = GetNextPartition(nullptr, true, true); p; p = GetNextPartition(p, true, true)) {
    if (p->GetFirstSector() < firstUsable || p->GetLastSector() > lastUsable) return merr::kBadPartitionOrder;
    Kept k{p->Entry(), {}};
    std::memcpy(k.typeGuid, TypeGuidForId(p->GetTypeId()), 16);
    kept.push_back(k);
  }
  if (kept.size() > 128) return merr::kBadPartitionOrder;

  const DiskInfo savedInfo = m_diskInfo;
  const std::uint32_t savedFirst = m_firstUsableSector, savedLast = m_lastUsableSector;
  ResetLayout();
  m_gpt = 1;
  m_retainedMbr = 0;
  m_firstUsableSector = firstUsable;
  m_lastUsableSector = lastUsable;
  m_diskInfo.chsTotal = total;
  NewGuid(m_diskGuid);
  EngineError e = zerr::kSuccess;
  for (std::size_t i = 0; i < kept.size() && e == 0; ++i) {
    auto* p = NewPartitionObject<CPartition>();
    if (!p) {
      e = zerr::kNoMemory;
      break;
    }
    PartitionEntry entry = kept[i].entry;
    entry.flags = static_cast<std::uint8_t>(kEntryInMbr | kEntryLba | (entry.flags & kEntryActive));
    SetEntrySlot(entry, kEntryNoSlot);
    e = p->InitFromEntry(this, &entry);
    if (e == 0) e = AddChild(p);
    if (e != 0) {
      delete p;
      break;
    }
    p->SetOwners(this, nullptr);
    p->SetTypeGuid(kept[i].typeGuid);
    std::uint8_t id[16];
    NewGuid(id);
    p->SetPartitionGuid(id);
  }
  if (e == 0) e = RebuildFreeSpace();
  if (e == 0) {
    for (CPartitionBase* p = GetFirstPartition(); p; p = GetNextPartition(p))
      if (!p->IsFreeSpace()) p->StorePartitionRecord();
    e = WriteLayout(0);
  }
  if (e != 0) {
    // The disk is still as it was read: the model goes back to it.
    m_gpt = 0;
    m_diskInfo = savedInfo;
    m_firstUsableSector = savedFirst;
    m_lastUsableSector = savedLast;
    std::memset(m_diskGuid, 0, sizeof m_diskGuid);
    ReadPartitionTable();
  }
  return e;
}

EngineError CHardDisk::ConvertGptToMbr() {
  if (!IsGpt()) return zerr::kSuccess;
  if (m_readOnlyView) return LockedRefusal();
  if (GetNextPartition(nullptr, false, true)) return zerr::kInvalidOpcode;
  if (IsRealMode()) {
    CNoCancelScope noCancel;
    const std::uint64_t deviceSectors = ::GetDiskSizeSectors(static_cast<int>(m_diskIndex));
    std::uint8_t sector[512] = {};
    std::memcpy(sector, kMbrBootCode, 440);
    std::uint32_t signature = GenerateDiskSignature();
    if (signature == 0xBBAABBAA) signature = 0;
    zbits::PutLE32(sector + 440, signature);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    ZRETURN_IF_ERROR(WriteSectorsNow(0, 1, sector));
    // No GPT header may stay behind for another tool to find.
    const std::uint8_t zero[512] = {};
    ZRETURN_IF_ERROR(WriteSectorsNow(1, 1, zero));
    if (deviceSectors > 1) ZRETURN_IF_ERROR(WriteSectorsNow(deviceSectors - 1, 1, zero));
  }
  m_gpt = 0;
  m_retainedMbr = 0;
  std::memset(m_diskGuid, 0, sizeof m_diskGuid);
  const std::uint64_t chs = std::uint64_t{GetCylinders()} * GetSectorsPerCylinder();
  if (chs && FitsIn<std::uint32_t>(chs) && !IsRemovable()) m_diskInfo.chsTotal = static_cast<std::uint32_t>(chs);
  m_firstUsableSector = 1;
  m_lastUsableSector = GetLastSector();
  return RebuildFreeSpace();
}

namespace {

// The MBR type id of a GPT partition's type GUID, for a disk rebuilt as MBR.
std::uint8_t TypeIdForGuid(const std::uint8_t* guid, std::uint8_t fallback) {
  if (std::memcmp(guid, kLinuxDataGuid, 16) == 0) return 0x83;
  if (std::memcmp(guid, kLinuxSwapGuid, 16) == 0) return 0x82;
  if (std::memcmp(guid, kEfiSystemTypeGuid, 16) == 0) return 0xEF;
  if (std::memcmp(guid, kHfsPlusGuid, 16) == 0) return 0xAF;
  if (std::memcmp(guid, kVorlaneTypeGuid, 16) == 0) return kTypeVorlane;
  return fallback ? fallback : 0x07;
}

}  // namespace

EngineError CHardDisk::ReloadGptFromLibrary() {
  ResetLayout();
  if (!m_libraryDisk) return zerr::kInternal;
  for (IFDiskItem* child = m_libraryDisk->GetFirstChild(); child; child = child->GetNext()) {
    CFDiskItemInfo ci(child);
    if (ci.GetError() != 0 || ci.Kind() != fdkind::kGptPartition) continue;
    CPartitionBase* p = nullptr;
    ZRETURN_IF_ERROR(LoadPartitions(child, &p));
  }
  ZRETURN_IF_ERROR(RebuildFreeSpace());
  for (CPartitionBase* p = GetFirstPartition(); p; p = GetNextPartition(p))
    if (!p->IsFreeSpace()) p->StorePartitionRecord();
  return zerr::kSuccess;
}

EngineError CHardDisk::ConvertToBasicLayout(std::uint32_t primaries) {
  if (!m_rebuildAllowed) return zerr::kInvalidOpcode;
  if (m_readOnlyView) return LockedRefusal();
  // A dynamic disk goes through ConvertDynamicToBasic, which checks its
  // group and volumes first.
  if (IsDynamic()) return zerr::kInvalidOpcode;
  return RebuildAsBasic(primaries);
}

EngineError CHardDisk::RebuildAsBasic(std::uint32_t primaries, const std::vector<std::uint32_t>* active,
                                      bool* changed) {
  const bool wasDynamic = IsDynamic();
  struct Kept {
    PartitionEntry entry;
    std::uint8_t type;
    std::uint8_t guid[16];
  };
  std::vector<Kept> kept;
  for (CPartitionBase* p = GetNextPartition(nullptr, true, true); p; p = GetNextPartition(p, true, true)) {
    if (p->GetType() == kKindExtended) continue;
    std::uint8_t type = 0;
    if (IsDynamicVolume(p)) {
      type = DynamicVolumeTypeId(p);
    } else {
      type = p->IsFormatted() ? p->GetTypeIdForFsKind(p->GetFsKind()) : 0;
      if (!type) type = IsGpt() ? TypeIdForGuid(p->GetGptTypeGuid(), p->GetTypeId()) : p->GetTypeId();
    }
    if (IsExtendedTypeId(type) || UnhiddenTypeId(type) == 0 || type == kTypeDynamic) type = 0x07;
    Kept k{p->Entry(), type, {}};
    if (active && std::find(active->begin(), active->end(), k.entry.firstSector) != active->end())
      k.entry.flags = static_cast<std::uint8_t>(k.entry.flags | kEntryActive);
    std::memcpy(k.guid, p->GetGuidField(), 16);
    kept.push_back(k);
  }
  const std::size_t count = kept.size();
  // Four primaries, or three and the extended partition.
  const std::size_t slots = count > 4 ? 3 : 4;
  std::size_t n = std::min<std::size_t>({primaries, slots, count});

  // Every place is checked before the model changes: the table cannot hold
  // sector 0, and each logical needs a free sector in front of it for its
  // extended boot record (on a GPT disk outside the GPT's own sectors).
  for (std::size_t k = 0; k < count; ++k) {
    const PartitionEntry& e = kept[k].entry;
    if (e.firstSector == 0 || e.lastSector < e.firstSector || e.lastSector > GetLastSector())
      return merr::kBadPartitionOrder;
    if (k && e.firstSector <= kept[k - 1].entry.lastSector) return merr::kBadPartitionOrder;
  }
  // Where the extended partition may begin when the first logical is kept[k].
  const auto extendedLow = [&](std::size_t k) {
    std::uint32_t low = k ? kept[k - 1].entry.lastSector + 1 : GetSectorsPerTrack();
    if (IsGpt()) low = std::max(low, m_firstUsableSector);
    return std::max<std::uint32_t>(low, 1);
  };
  // A partition with no sector before it for an extended boot record (one
  // on the first track, or right behind the one before it) cannot be
  // logical where it lies: it stays a primary while a slot is left, more
  // primaries than asked for rather than a refusal or a move of its data.
  while (n < count && n < slots && extendedLow(n) >= kept[n].entry.firstSector) ++n;
  std::uint32_t extFirst = 0, extLast = 0;
  if (count > n) {
    const std::uint32_t gapLow = extendedLow(n);
    const std::uint32_t f = kept[n].entry.firstSector;
    if (gapLow >= f) return merr::kBadPartitionOrder;
    extFirst = std::max(gapLow, CylinderStart(Geometry(), f - 1));
    extLast = kept[count - 1].entry.lastSector;
    for (std::size_t k = n + 1; k < count; ++k)
      if (kept[k].entry.firstSector - 1 <= kept[k - 1].entry.lastSector) return merr::kBadPartitionOrder;
  }

  // (A GPT dynamic disk's table is a GPT too, its headers to be cleared.)
  const bool wasGpt = IsGpt() || (wasDynamic && m_dynamicGpt);
  const std::uint32_t oldSignature = ReadDiskSignature();
  const std::uint32_t savedFirst = m_firstUsableSector, savedLast = m_lastUsableSector, savedRetained = m_retainedMbr;
  std::uint8_t savedGuid[16];
  std::memcpy(savedGuid, m_diskGuid, 16);
  auto rollBack = [&]() -> EngineError {
    // A dynamic disk's volumes come from its group's database, which the
    // model cannot read again by itself: the disk is only shown from now
    // on, until the model is built again from the disks.
    if (wasDynamic) {
      m_readOnlyView = 1;
      return zerr::kSuccess;
    }
    // The disk is still as it was read: the model goes back to it.
    if (!wasGpt) return ReadPartitionTable();
    m_gpt = 1;
    m_retainedMbr = savedRetained;
    m_firstUsableSector = savedFirst;
    m_lastUsableSector = savedLast;
    std::memcpy(m_diskGuid, savedGuid, 16);
    return ReloadGptFromLibrary();
  };

  if (changed) *changed = true;
  ResetLayout();
  m_gpt = 0;
  m_dynamic = 0;
  m_dynamicGpt = 0;
  m_retainedMbr = 0;
  m_firstUsableSector = 1;
  m_lastUsableSector = GetLastSector();
  std::memset(m_diskGuid, 0, sizeof m_diskGuid);
  EngineError err = zerr::kSuccess;
  for (std::size_t k = 0; k < n && err == 0; ++k) {
    PartitionEntry e = kept[k].entry;
    e.typeId = kept[k].type;
    e.flags = static_cast<std::uint8_t>(kEntryInMbr | (e.flags & kEntryActive));
    SetEntrySlot(e, static_cast<std::uint8_t>(k));
    SetEntryChs(this, e.firstSector, e.lastSector, &e);
    err = AddPartitionFromEntry(&e, nullptr, 1);
  }
  if (err == 0 && count > n) {
    PartitionEntry xe{};
    xe.typeId = GetExtendedPartitionType(this, extFirst, extLast - extFirst + 1);
    xe.flags = kEntryInMbr;
    SetEntrySlot(xe, static_cast<std::uint8_t>(n));
    SetEntryChs(this, extFirst, extLast, &xe);
    err = AddPartitionFromEntry(&xe, nullptr, 1);
    for (std::size_t k = n; k < count && err == 0; ++k) {
      PartitionEntry e = kept[k].entry;
      e.typeId = kept[k].type;
      e.flags = 0;
      SetEntrySlot(e, kEntryNoSlot);
      SetEntryChs(this, e.firstSector, e.lastSector, &e);
      err = m_extendedPartition ? m_extendedPartition->AddLogicalFromEntry(&e, nullptr) : merr::kNotAPartition;
    }
  }
  if (err == 0) err = RebuildFreeSpace();
  if (err != 0) {
    rollBack();
    return err;
  }
  for (CPartitionBase* p = GetNextPartition(nullptr, true, true); p; p = GetNextPartition(p, true, true))
    p->StorePartitionRecord();
  m_rewriteBootCode = 1;
  err = WriteLayout(1);
  if (err != 0) {
    rollBack();
    return err;
  }
  if (IsRealMode() && wasGpt) {
    // No GPT header may stay behind for another tool to find; neither lies
    // in a partition or an extended boot record.
    CNoCancelScope noCancel;
    const std::uint8_t zero[512] = {};
    const std::uint64_t deviceSectors = ::GetDiskSizeSectors(static_cast<int>(m_diskIndex));
    const std::uint32_t firstUsed = count ? std::min<std::uint32_t>(kept[0].entry.firstSector, extFirst ? extFirst : 0xFFFFFFFFu) : 0xFFFFFFFFu;
    if (firstUsed > 1) ZRETURN_IF_ERROR(WriteSectorsNow(1, 1, zero));
    const std::uint64_t lastUsed = count ? std::max<std::uint32_t>(kept[count - 1].entry.lastSector, extLast) : 0;
    if (deviceSectors > 2 && deviceSectors - 1 > lastUsed) ZRETURN_IF_ERROR(WriteSectorsNow(deviceSectors - 1, 1, zero));
    ZRETURN_IF_ERROR(EnsureDiskSignature());
  }
  // The new table is on the disk: a private header that cannot be cleared
  // fails the operation, but the references below still follow the volumes.
  const EngineError cleared = IsRealMode() && wasDynamic ? DropPrivateHeader() : zerr::kSuccess;
  if (IsRealMode() && BootConfig().fixDiskRelayout) {
    // Windows' references to the old volumes (dynamic volume ids, GPT
    // partition ids) follow them to their new table entries.
    std::vector<RelayoutVolume> volumes;
    for (const Kept& k : kept) {
      RelayoutVolume v{};
      std::memcpy(v.guid, k.guid, 16);
      v.oldOffset = std::uint64_t(k.entry.firstSector) * 512;
      volumes.push_back(v);
    }
    BootConfig().fixDiskRelayout(GetPc(), oldSignature, volumes, this);
  }
  SetDiskMark(this, 1);
  return cleared;
}
