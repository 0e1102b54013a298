// The operations the user interface may offer for a partition, extended
// partition or free-space object, as an 8-byte bit set.
#include <cstring>

#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/DriverGlue.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/TypeIds.h"

namespace {

struct CBits {
  std::uint8_t b[8] = {};
  void Set(int byte, int bit, bool on = true) {
    if (on)
      b[byte] |= static_cast<std::uint8_t>(1u << bit);
    else
      b[byte] &= static_cast<std::uint8_t>(~(1u << bit));
  }
  void Clear(int byte, int bit) { Set(byte, bit, false); }
  bool Get(int byte, int bit) const { return b[byte] & (1u << bit); }
};

bool Bit(std::uint32_t word, int byte, int bit) { return (word >> (8 * byte + bit)) & 1; }

// The nearest neighbour on one side that is not free space; one with the
// hidden-backup flag does not count.
CPartitionBase* Neighbour(CPartitionBase* p, bool next) {
  CPartitionBase* q = next ? GetNextAllocatedPartition(p) : GetPrevAllocatedPartition(p);
  return q && !q->IsVorlane() ? q : nullptr;
}

bool Mergeable(CPartitionBase* a, CPartitionBase* b) {
  if (!b || !b->IsFormatted()) return false;
  if (a->IsFat() && b->IsFat()) return true;
  return a->IsNtfs() && b->IsNtfs() && a->GetNtfsVersion() == b->GetNtfsVersion();
}

}  // namespace

EngineError CPartitionBase::GetAvailableOperations(std::uint8_t out[8]) {
  if (!out) return zerr::kBadParameter;
  std::memset(out, 0, 8);
  PartitionRecord r{};
  ZRETURN_IF_ERROR(GetPartitionRecord(&r));
  CBits o;
  o.Set(4, 2);
  o.Set(3, 6);
  o.Clear(3, 7);
  o.Set(5, 3);
  o.Set(5, 4);
  CHardDisk* disk = m_disk && IsDiskObject(m_disk) ? m_disk : nullptr;
  const std::uint32_t av = r.availability;
  const std::uint32_t usedSlots = disk ? disk->GetUsedPrimarySlots() : 0;
  const bool vorlane = IsVorlane();

  if (IsLocked()) {
    std::memset(o.b, 0, 8);
    o.Set(0, 3);
    o.Set(4, 0);
  } else if (disk && disk->IsRemovable() && disk->IsWholeDiskVolume()) {
    o.Set(4, 0);
    o.Set(0, 3);
    o.Clear(2, 4);
  } else if (IsFreeSpace()) {
    o.Set(0, 0);
    o.Set(1, 6);
    o.Set(5, 2);
    o.Clear(3, 6);
    if (IsPrimary() && disk) {
      if (usedSlots < 4) {
        o.Set(0, 1, !disk->GetExtendedPartition());
      } else {
        o.Clear(0, 0);
        o.Clear(1, 6);
        o.Clear(5, 2);
      }
    }
    o.Set(0, 6);
    o.Set(0, 4);
    o.Set(1, 2, Bit(av, 1, 6));
    o.Set(1, 3, Bit(av, 1, 6));
    o.Set(4, 0);
  } else if (IsExtended()) {
    o.Set(4, 0);
    o.Set(0, 4);
    o.Set(0, 3);
    o.Set(2, 0);
    o.Set(3, 7);
    o.Set(1, 0, Bit(av, 0, 6));
    o.Set(1, 1, Bit(av, 0, 5));
    o.Clear(1, 5);
    o.Clear(1, 7);
  } else {
    o.Set(0, 3);
    o.Set(0, 4);
    o.Set(0, 2);
    o.Set(4, 0);
    o.Set(2, 1, CanHide());
    o.Set(1, 6, !vorlane);
    o.Set(1, 5);
    o.Set(1, 7);
    o.Set(1, 0, Bit(av, 0, 6));
    o.Set(1, 1, Bit(av, 0, 5));
    o.Clear(2, 4);
    const std::uint8_t kind = GetFsKind();
    if (IsFormatted() && IsFsKindMountable(kind)) {
      o.Set(4, 3, HasMountEntry());
      o.Set(2, 4, !HasMountEntry());
    } else {
      o.Clear(2, 4);
      o.Clear(4, 3);
    }
    o.Set(2, 6, Bit(av, 2, 5));
    o.Set(2, 7, Bit(av, 2, 6));
    if (usedSlots > 3) {
      o.Clear(2, 6);
      CExtendedPartition* ext = GetOwnerExtended();
      if (ext && ext != this && m_sectorsPerCylinder && ext->GetSectorCount() % m_sectorsPerCylinder < m_sectorsPerCylinder)
        o.Set(2, 6);
    }
    // Room to grow: free space on both sides and, for a readable volume, the
    // part of the partition its file system does not use.
    std::uint64_t room = 0;
    CPartitionBase* prev = CPartitionBase::GetPrevPartition();
    CPartitionBase* next = CPartitionBase::GetNextPartition();
    if (prev && prev->IsFreeSpace()) room += prev->GetSectorCount();
    if (next && next->IsFreeSpace()) room += next->GetSectorCount();
    if (IsReadable() && r.fsSectors && r.fsSectors < GetSectorCount()) room += GetSectorCount() - r.fsSectors;
    if (m_sectorsPerCylinder && room >= m_sectorsPerCylinder) {
      o.Set(5, 2);
      if (IsPrimary() && usedSlots > 3) o.Clear(5, 2);
    }
    if (IsPrimary()) o.Set(2, 2);
    if (IsFormatted()) {
      if ((IsFat() || IsNtfs()) && !vorlane) {
        o.Set(5, 0, Mergeable(this, Neighbour(this, false)));
        o.Set(5, 1, Mergeable(this, Neighbour(this, true)));
      }
      o.Set(3, 7);
      o.Set(2, 3, Bit(av, 2, 0) && m_fsObject && m_fsObject->GetOwnerRef() == m_fsObject.get());
      o.Set(2, 5, Bit(av, 2, 4));
      switch (kind) {
        case kFsFat16:
        case kFsFat12:
        case kFsFat32:
          if (kind != kFsFat32 && (r.fsParam4 & 0xFF)) o.Set(3, 1);
          if (r.fsParam1 & 0xFF) o.Set(3, 2);
          if (r.clusterParam1) o.Set(3, 0);
          o.Set(3, 3); o.Set(4, 1); o.Set(2, 0); o.Set(1, 4); o.Set(3, 4); o.Set(4, 4); o.Set(0, 5);
          o.Set(3, 5, HasMountEntry());
          break;
        case kFsNtfs:
          if (r.clusterParam1) o.Set(3, 0);
          o.Set(3, 3); o.Set(4, 1); o.Set(6, 3); o.Set(2, 0); o.Set(1, 4); o.Set(3, 4); o.Set(4, 4);
          o.Set(4, 5); o.Set(4, 7); o.Set(0, 5);
          o.Set(4, 6, GetNtfsVersion() > 0x0102);
          o.Set(3, 5, HasMountEntry());
          break;
        case kFsExt2:
        case kFsExt3:
          o.Set(2, 0); o.Set(1, 4);
          o.Set(3, 5, HasMountEntry());
          o.Clear(3, 4); o.Clear(4, 4);
          o.Set(0, 5);
          break;
        case kFsSwap0:
        case kFsSwap1:
          o.Clear(2, 5); o.Clear(2, 2); o.Clear(4, 4);
          break;
        case kFsReiser:
          o.Clear(2, 0); o.Clear(1, 4); o.Clear(2, 5); o.Clear(4, 4);
          o.Set(3, 5, HasMountEntry());
          break;
        case kFsHfsPlus:
          o.Clear(2, 5);
          o.Set(3, 4); o.Set(6, 3); o.Set(4, 1);
          o.Clear(1, 0); o.Clear(1, 1);
          break;
        default: break;
      }
    }
  }

  if (vorlane)
    for (auto [byte, bit] : {std::pair{0, 2}, {0, 3}, {0, 4}, {2, 0}, {2, 3}, {2, 4}, {2, 6}, {2, 7}, {1, 1}})
      o.Clear(byte, bit);
  if (GetConversionFlag()) o.Clear(2, 3);

  if (IsOnGptDisk()) {
    // The disk's GPT layout flag: a disk of the machine read through the
    // partition-table library.
    const bool gptLayout = disk && disk->GetLibraryDisk() != nullptr;
    if (IsFreeSpace()) {
      o.Set(0, 0);
      if (disk && gptLayout && usedSlots > 3) o.Clear(0, 0);
      o.Set(1, 6, o.Get(0, 0));
      o.Clear(5, 2);
      o.Clear(0, 6);
    } else {
      o.Set(0, 3);
      o.Clear(2, 4);
      o.Clear(4, 3);
      o.Clear(2, 3);
      if (disk) {
        o.Set(2, 2, gptLayout);
        o.Set(2, 1, gptLayout);
        o.Set(3, 6, gptLayout);
      }
      if (IsFormatted() && (IsNtfs() || IsFat())) o.Set(2, 3);
      if (IsGptReserved()) o.Clear(3, 6);
    }
    o.Clear(3, 7);
    o.Clear(2, 6);
    o.Clear(2, 7);
    o.Clear(2, 5);
  }

  if (IsFormatted() && !IsLocked() && !IsFreeSpace() && !IsExtended() && !IsServiceType() && !vorlane) {
    CPartitionBase* next = GetNextAllocatedPartition(this);
    if (next && next->IsFormatted() && !next->IsLocked() && !next->IsExtended() && !next->IsServiceType() &&
        !next->IsVorlane())
      o.Set(5, 5, IsOnGptDisk() && GetFsKind() == kFsHfsPlus && (next->IsFat() || next->IsNtfs()));
  }
  o.b[7] = 0;
  o.b[6] &= 0x08;
  std::memcpy(out, o.b, 8);
  return zerr::kSuccess;
}
