#include "engine/model/DynamicVolume.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "common/Packed.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionInfo.h"
#include "engine/model/Pc.h"
#include "engine/model/VolumeDriver.h"
#include "fdisk/src/LdmApi.h"

namespace {

constexpr EngineError kRestartNeeded = 0x1100B;  // 69643 "Restart is needed for operations completion"

// "{01234567-89ab-cdef-0123-456789abcdef}" or without braces, as the 16
// bytes Windows stores (the first three groups little-endian).
bool ParseGuidText(const char* text, std::uint8_t out[16]) {
  char hex[33] = {};
  std::size_t n = 0;
  for (const char* p = text; *p && n < 32; ++p) {
    if (*p == '{' || *p == '}' || *p == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    hex[n++] = *p;
  }
  if (n != 32) return false;
  std::uint8_t raw[16];
  for (int i = 0; i < 16; ++i) {
    auto nib = [](char c) { return std::uint8_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
    raw[i] = std::uint8_t(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  }
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) out[i] = raw[order[i]];
  return true;
}

// The driver's type of the kinds a dynamic volume is formatted with.
std::uint32_t DriverTypeOf(std::uint8_t kind) {
  switch (kind) {
    case kFsFat16: return 0x20;
    case kFsFat32: return 0x40;
    case kFsNtfs: return kDriverNtfs;
    default: return 0;
  }
}

}  // namespace

EngineError CDynamicVolume::InitFromEntry(CHardDisk* disk, const PartitionEntry* entry) {
  ZRETURN_IF_ERROR(CPartitionBase::InitFromEntry(disk, entry));
  return disk->IsDynamic() ? zerr::kSuccess : zerr::kInternal;
}

EngineError CDynamicVolume::InitAsCopyOf(CHardDisk* disk, CPartitionBase* source) {
  CDynamicVolume* from = AsDynamicVolume(source);
  if (!from) return zerr::kBadParameter;
  ZRETURN_IF_ERROR(CPartitionBase::InitAsCopyOf(disk, source));
  m_size = from->m_size;
  m_secondCount = from->GetClusterCount32();
  m_volumeKind = from->m_volumeKind;
  m_extentCount = from->m_extentCount;
  std::memcpy(m_partitionGuid, from->m_partitionGuid, 16);
  if (const std::uint16_t* name = from->GetWideName()) ZRETURN_IF_ERROR(SetWideName(name));
  return zerr::kSuccess;
}

EngineError CDynamicVolume::InitFromLdmVolume(const LdmVolumeInfo& volume, std::uint32_t extents) {
  m_extentCount = 0;
  std::uint32_t kind = kDynNone;
  // Our partition-table library tells spanned volumes from simple ones
  // itself (LdmVolumeLayout); a simple one of several extents is spanned.
  switch (volume.layout.Get()) {
    case kLdmLayoutSimple: kind = extents < 2 ? kDynSimple : kDynSpanned; break;
    case kLdmLayoutSpanned: kind = kDynSpanned; break;
    case kLdmLayoutStriped: kind = kDynStriped; break;
    case kLdmLayoutMirrored: kind = kDynMirrored; break;
    case kLdmLayoutRaid5: kind = kDynRaid5; break;
    default: break;
  }
  m_volumeKind = kind;
  m_extentCount = extents;
  m_size = volume.size.Get();
  std::uint16_t name[sizeof volume.name + 1] = {};
  for (std::size_t i = 0; i < sizeof volume.name && volume.name[i]; ++i)
    name[i] = static_cast<std::uint8_t>(volume.name[i]);
  ZRETURN_IF_ERROR(SetWideName(name));
  char guid[sizeof volume.guid + 1] = {};
  std::memcpy(guid, volume.guid, sizeof volume.guid);
  std::uint8_t bytes[16] = {};
  if (ParseGuidText(guid, bytes)) SetPartitionGuid(bytes);
  return zerr::kSuccess;
}

CPartitionBase* const* CDynamicVolume::FindMemberPartition() {
  CPc* pc = GetPc();
  if (!pc) {
    m_lastError = zerr::kInternal;
    return nullptr;
  }
  if (m_members) return m_members.get();
  std::vector<CPartitionBase*> found;
  if (IsFreeSpace()) {
    found.push_back(this);
  } else {
    static const std::uint8_t kZero[16] = {};
    const bool named = std::memcmp(m_partitionGuid, kZero, 16) != 0;
    for (CVObject* o = pc->GetFirstChild(); o; o = pc->GetNextChild(o)) {
      auto* disk = static_cast<CHardDisk*>(o);
      for (CPartitionBase* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p)) {
        CDynamicVolume* v = AsDynamicVolume(p);
        if (v == this || (v && named && std::memcmp(v->m_partitionGuid, m_partitionGuid, 16) == 0)) found.push_back(p);
      }
    }
  }
  m_members.reset(new (std::nothrow) CPartitionBase*[found.size() + 1]);
  if (!m_members) {
    m_lastError = zerr::kNoMemory;
    return nullptr;
  }
  std::copy(found.begin(), found.end(), m_members.get());
  m_members[found.size()] = nullptr;
  return m_members.get();
}

EngineError CDynamicVolume::CreateRWBlock(std::uint32_t mode) {
  if (!IsInFirstStep()) return zerr::kInternal;
  // Free space of a dynamic disk is one range of its disk.
  if (IsFreeSpace()) return CPartitionBase::CreateRWBlock(mode);
  // A volume is served only by its library volume's device.
  if (!m_attachedItem) return zerr::kInternal;
  const bool readOnly = mode == 0 || (mode & 0x10000000u) || !IsRealMode();
  return OpenItemBlock(readOnly);
}

EngineError CDynamicVolume::Transfer(std::uint64_t first, std::uint32_t count, void* buffer, bool write) {
  if (!buffer) return zerr::kBadParameter;
  if (first > m_size || count > m_size - first) return zerr::kBadParameter;
  // Shares the device its other users hold, in 512-byte blocks for the call.
  ZYNK::CRWBlock* device = GetRWBlock(0);
  if (!device) return m_lastError ? m_lastError : zerr::kInternal;
  const std::uint32_t size = device->GetBlockSize();
  device->SetBlockSize(512);
  const std::uint32_t rc = write ? device->WriteBlocks(first, buffer, count) : device->ReadBlocks(first, buffer, count);
  device->SetBlockSize(size);
  ReleaseRWBlock();
  if (rc == 0) return zerr::kSuccess;
  return DriverServices().mapError ? DriverServices().mapError(rc) : zerr::kInternal;
}

EngineError CDynamicVolume::ReadSectors(std::uint64_t first, std::uint32_t count, void* buffer) {
  return IsFreeSpace() ? CPartitionBase::ReadSectors(first, count, buffer) : Transfer(first, count, buffer, false);
}

EngineError CDynamicVolume::WriteSectors(std::uint64_t first, std::uint32_t count, const void* buffer) {
  if (IsFreeSpace()) return CPartitionBase::WriteSectors(first, count, buffer);
  // Nothing is written while operations are only planned.
  if (!IsRealMode()) return zerr::kSuccess;
  return Transfer(first, count, const_cast<void*>(buffer), true);
}

EngineError CDynamicVolume::Unmount(std::uint32_t) {
  if (!IsUnmountLockActive()) return zerr::kSuccess;
  // The system holds a mounted dynamic volume through its own volume
  // manager: it lets it go only at the next start.
  if (IsMounted() && HasMountEntry()) {
    SetMountPath("");
    return kRestartNeeded;
  }
  ++m_lockDepth;
  return zerr::kSuccess;
}

EngineError CDynamicVolume::CheckFsByEngine() {
  return m_volumeKind == kDynSimple ? CPartitionBase::CheckFsByEngine() : zerr::kInvalidOpcode;
}

EngineError CDynamicVolume::ReadFsInfo(PartitionRecord*) {
  if (!m_fsObject) return zerr::kInternal;
  m_fsObject->Clear();
  PartitionRecord empty{};
  return m_fsObject->SetRecord(&empty, nullptr);
}

EngineError CDynamicVolume::GetPartitionInfo(PartitionInfo* info) {
  ZRETURN_IF_ERROR(CPartitionBase::GetPartitionInfo(info));
  if (!FindMemberPartition()) return m_lastError;
  info->moreFlags = std::uint8_t(info->moreFlags | 4);
  std::memcpy(info->partitionGuid, m_partitionGuid, 16);
  std::memset(info->typeGuid, 0, sizeof info->typeGuid);
  zbits::PutLE32(info->typeGuid, m_volumeKind);
  return zerr::kSuccess;
}

EngineError CDynamicVolume::SetVolumeSerial(const std::uint8_t serial[8]) {
  if (!serial) return zerr::kBadParameter;
  // The plan takes the new serial; writing it needs the driver's volume
  // information call, which the driver's volume interface here lacks.
  if (IsRealMode()) return zerr::kInvalidOpcode;
  SetVolumeSerialCache(serial);
  return zerr::kSuccess;
}

EngineError CDynamicVolume::DetectFsKind(PartitionRecord* record) {
  if (!record) return zerr::kBadParameter;
  const std::uint32_t type = DriverTypeOf(record->fsKind);
  std::uint32_t standard = 0, smallest = 0, largest = 0;
  if (!type || !DriverServices().formatLimits || !DriverServices().formatLimits(type, m_size, &standard, &smallest, &largest))
    return zerr::kBadParameter;
  record->sectorsPerCluster = std::uint8_t(std::min<std::uint32_t>(standard / 512, 128));
  record->clusterParam2 = std::uint8_t(std::min<std::uint32_t>(smallest / 512, 128));
  record->clusterParam1 = std::uint8_t(std::min<std::uint32_t>(largest / 512, 128));
  record->reservedSectors = 1;
  record->fatCount = 2;
  record->rootEntries = 0;
  if (record->fsKind == kFsNtfs) {
    record->reservedSectors = 8;
    record->fatCount = 0;
    record->fsParam1 = 8;
    record->fsParam2 = 8;
    record->fsParam3 = 16u << 16;  // its high half, the u16 at 70
    record->fsParam5 = 16;
    record->rootEntries = 16;
    const std::uint32_t quarter = record->fsSectors.Get() / 4;
    record->fsParam4 = quarter - (quarter & 0xF);
  } else if (record->fsKind == kFsFat16) {
    if (smallest / 512 <= 8 && largest / 512 > 15) record->sectorsPerCluster = 16;
  } else if (record->fsKind == kFsFat32) {
    if (m_size >= (1ull << 32)) return zerr::kBadParameter;
  }
  record->flagsD &= std::uint8_t(~0x10);
  return zerr::kSuccess;
}

EngineError CDynamicVolume::Format(PartitionRecord* record, std::uint32_t) {
  if (!record) return zerr::kBadParameter;
  const std::uint32_t type = DriverTypeOf(record->fsKind);
  // Only what the driver formats on a volume of several ranges.
  if (!type) return zerr::kBadParameter;
  CPartitionBase* const* members = FindMemberPartition();
  if (!members || !members[0] || !IsDynamicVolume(members[0]) || !members[0]->GetDisk()) return zerr::kInternal;
  if (!IsRealMode()) {
    // Every member shows the new file system in the plan.
    for (CPartitionBase* const* m = members; *m; ++m) {
      CDynamicVolume* v = AsDynamicVolume(*m);
      if (!v || !v->m_fsObject) continue;
      PartitionRecord r = v->m_fsObject->Record();
      r.fsKind = record->fsKind;
      r.flagsA = std::uint8_t((r.flagsA & ~0x68) | (record->flagsA & 0x68));
      r.sectorsPerCluster = record->sectorsPerCluster;
      r.fatCount = record->fatCount;
      r.reservedSectors = record->reservedSectors;
      r.rootEntries = record->rootEntries;
      r.usedSectors = record->usedSectors;
      std::memcpy(r.label, record->label, sizeof r.label);
      if (record->fsKind == kFsNtfs) v->m_ntfsVersion = 258;
      ZRETURN_IF_ERROR(v->m_fsObject->SetRecord(&r, nullptr));
    }
    return zerr::kSuccess;
  }
  if (!DriverServices().format || !HaveDriver()) return zerr::kInvalidOpcode;
  ZRETURN_IF_ERROR(UnmountForWrite(0));
  CHardDisk* disk = members[0]->GetDisk();
  std::uint8_t options[16] = {};
  zbits::PutLE32(options, members[0]->GetFirstSector());
  zbits::PutLE16(options + 4, std::uint16_t(disk->GetSectorsPerTrack()));
  zbits::PutLE16(options + 6, std::uint16_t(disk->GetHeads()));
  options[8] = 0xF8;
  char label[12] = {};
  std::memcpy(label, record->label, 11);
  EngineError e = 0;
  ZYNK::CRWBlock* device = OpenRWBlock(0, 0);
  if (!device) {
    e = m_lastError ? m_lastError : zerr::kInternal;
  } else {
    const std::uint32_t rc = DriverServices().format(type, device, 512, std::uint32_t(record->sectorsPerCluster) * 512,
                                                     label, options, !(record->flagsA & 0x20), 0);
    e = rc ? DriverServices().mapError(rc) : 0;
    ReleaseRWBlock();
  }
  Remount();
  if (e == 0) e = QueryVolumeInfo(nullptr);
  return e;
}
