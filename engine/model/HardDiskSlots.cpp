// Smaller disk operations: the primary-slot order, the layout lock, boot code
// and sector 0, the BOOT.INI mark, order lookups and the loading steps that
// follow the library's items.
#include <algorithm>
#include <cstring>

#include "bio/TextLog.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/Pc.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "fdisk/src/DiskLayout.h"
#include "fdisk/src/FDisk.h"
#include "fdisk/src/TableIo.h"

#include <string>

namespace {
std::uint16_t g_diskMarks[127] = {};
// Control codes of the library's GPT disk item: whether a retained MBR can
// be built (4-byte answer), and building it.
constexpr std::uint32_t kCtlCanRetain = 29;
constexpr std::uint32_t kCtlRetain = 30;
}  // namespace

// ---- primary slots ------------------------------------------------------------------

EngineError CHardDisk::GetPrimarySlots(PrimarySlotsRecord* out) {
  if (!out) return zerr::kBadParameter;
  for (int i = 0; i < 4; ++i) out->keys[i] = m_primarySlots[i] ? m_primarySlots[i]->GetId() : 0;
  return zerr::kSuccess;
}

EngineError CHardDisk::SetPrimarySlots(const PrimarySlotsRecord* in) {
  if (!in) return zerr::kBadParameter;
  CPartitionBase* order[4] = {};
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t key = in->keys[i];
    if (!key) continue;
    CPartitionBase* found = nullptr;
    for (CPartitionBase* p : m_primarySlots)
      if (p && p->GetId() == key) found = p;
    // Only partitions already in the table can change places.
    if (!found) return merr::kLockedEntry;
    for (int j = 0; j < i; ++j)
      if (order[j] == found) return merr::kLockedEntry;
    order[i] = found;
  }
  std::uint8_t used = 0;
  for (int i = 0; i < 4; ++i) {
    m_primarySlots[i] = order[i];
    if (order[i]) {
      PartitionEntry e = order[i]->Entry();
      SetEntrySlot(e, static_cast<std::uint8_t>(i));
      order[i]->SetEntry(&e);
      ++used;
    }
  }
  // A partition left out of the new order keeps no slot of the old one.
  m_usedPrimarySlots = used;
  ZRETURN_IF_ERROR(WriteLayout(1));
  SetDiskMark(this, 1);
  return zerr::kSuccess;
}

EngineError CHardDisk::ClearPrimarySlot(std::uint32_t slot) {
  if (slot > 3 || !m_primarySlots[slot]) return zerr::kBadParameter;
  m_primarySlots[slot] = nullptr;
  if (m_usedPrimarySlots) --m_usedPrimarySlots;
  return zerr::kSuccess;
}

EngineError CHardDisk::RemovePrimarySlotKey(std::uint32_t key) {
  for (std::uint32_t i = 0; i < 4; ++i)
    if (m_primarySlots[i] && m_primarySlots[i]->GetId() == key) return ClearPrimarySlot(i);
  return zerr::kBadParameter;
}

// ---- layout lock and single-entry writes ----------------------------------------------

std::uint32_t CHardDisk::LockLayout(bool lock) {
  if (lock)
    ++m_layoutLockCount;
  else if (m_layoutLockCount)
    --m_layoutLockCount;
  return m_layoutLockCount;
}

EngineError CHardDisk::WriteLayoutLocked() {
  LockLayout(true);
  return WriteLayout(0);
}

EngineError CHardDisk::WritePartitionEntry(CPartitionBase* p) {
  if (!IsPartitionObject(p) || p->Disk() != this || p->IsFreeSpace()) return zerr::kBadParameter;
  // The table is written whole, now and unlocked.
  const std::uint32_t locks = m_layoutLockCount;
  m_layoutLockCount = 0;
  const EngineError e = WriteLayout(0);
  m_layoutLockCount = locks ? locks - 1 : 0;
  return e;
}

// ---- sector 0 and boot code -----------------------------------------------------------

EngineError CHardDisk::BackupMbr() {
  if (!IsRealMode()) return zerr::kSuccess;
  std::uint8_t sector[512];
  ZRETURN_IF_ERROR(ReadSectorsNow(0, 1, sector));
  const std::uint32_t target = GetSectorsPerTrack() ? GetSectorsPerTrack() - 1 : 0;
  if (target == 0) return zerr::kBadParameter;
  // The copy goes to the last sector of track 0, which no partition uses.
  CPartitionBase* first = GetNextPartition(nullptr, false, true);
  if (first && first->GetFirstSector() <= target) return merr::kBadPartitionOrder;
  return WriteSectors(target, 1, sector);
}

EngineError CHardDisk::WriteBootCode(const std::uint8_t* code) {
  if (!code) return zerr::kBadParameter;
  if (!IsRealMode()) return zerr::kSuccess;
  std::uint8_t sector[512];
  ZRETURN_IF_ERROR(ReadSectorsNow(0, 1, sector));
  // The loader area ends where the disk signature begins.
  std::memcpy(sector, code, 440);
  return WriteSectors(0, 1, sector);
}

EngineError CHardDisk::WriteMbr(const std::uint8_t* image) {
  if (!image) return zerr::kBadParameter;
  return WriteSectors(0, 1, image);
}

EngineError CHardDisk::UpdateMbrCode() {
  if (!IsRealMode()) {
    // Another boot manager's loader names its file in sector 0.
    std::uint8_t sector[512];
    if (ReadSectorsNow(0, 1, sector) == 0) {
      static const char kMark[] = "SYSCMNDRSYS";
      for (std::size_t i = 0; i + sizeof kMark - 1 <= sizeof sector; ++i)
        if (std::memcmp(sector + i, kMark, sizeof kMark - 1) == 0) {
          if (CallCritAns(273, 0xD800003F) == 0) return zerr::kAborted;
          break;
        }
    }
  }
  m_rewriteBootCode = 1;
  return WriteLayout(0);
}

// ---- order lookups --------------------------------------------------------------------

CPartitionBase* CHardDisk::GetPartitionByOrder(std::int32_t n) const {
  std::int32_t i = 0;
  for (CPartitionBase* p = GetNextPartition(nullptr, true, false); p; p = GetNextPartition(p, true, false))
    if (i++ == n) return p;
  return nullptr;
}

std::int32_t CHardDisk::GetPartitionOrder(const CPartitionBase* partition) const {
  std::int32_t i = 0;
  for (CPartitionBase* p = GetNextPartition(nullptr, true, false); p; p = GetNextPartition(p, true, false), ++i)
    if (p == partition) return i;
  return -1;
}

// ---- loading steps ----------------------------------------------------------------------

EngineError CHardDisk::RestoreDriveLetters() {
  for (CPartitionBase* p = GetNextPartition(nullptr, true, true); p; p = GetNextPartition(p, true, true)) {
    if (p->GetFirstSector() < GetLastSector()) p->StorePartitionRecord();
    if (!p->HasMountEntry()) p->RefreshMountPath();
  }
  return zerr::kSuccess;
}

EngineError CHardDisk::SyncWithDriveLayout() {
  ZRETURN_IF_ERROR(RebuildFreeSpace());
  if ((IsGpt() && !m_retainedMbr) || (IsGpt() && IsDynamic())) return zerr::kSuccess;
  if (!m_blockDevice) return zerr::kInternal;
  ZYNK::CMemoryManager* mm = ZYNK_GetMemoryManager();
  DriveLayout* layout = nullptr;
  std::uint32_t size = 0;
  if (GetDriveLayout(m_blockDevice, mm, &layout, &size) != 0 || !layout) return zerr::kInternal;
  // The buffer's own size bounds the entries read, whatever the count says.
  const std::uint64_t room = size > sizeof(DriveLayout) ? (size - sizeof(DriveLayout)) / sizeof(DriveLayoutEntry) : 0;
  const std::uint64_t count = std::min<std::uint64_t>(layout->PartitionCount, room);
  const bool dynamicMbr = IsDynamic() && !IsGpt();
  bool remembered = false;
  DriveLayoutEntry kept{};
  CPartitionBase* firstTop = GetNextPartition(nullptr, false, true);
  for (CPartitionBase* p = GetNextPartition(nullptr, true, true); p; p = GetNextPartition(p, true, true)) {
    const std::uint64_t expected = IsGpt() && p == firstTop ? 512 : std::uint64_t{p->GetFirstSector()} * 512;
    bool matched = false;
    for (std::uint64_t i = 0; i < count && !matched; ++i) {
      const DriveLayoutEntry& e = layout->PartitionEntry[i];
      if (e.PartitionType == 0) continue;
      if (dynamicMbr && (e.StartingOffset + e.PartitionLength) / 512 <= m_firstUsableSector) {
        // A partition in front of the dynamic disk's usable area.
        kept = e;
        remembered = true;
        m_firstUsableSector = static_cast<std::uint32_t>(e.StartingOffset / 512);
        break;
      }
      if (e.StartingOffset != expected) continue;
      PartitionEntry pe = p->Entry();
      pe.typeId = e.PartitionType;
      if (e.BootIndicator & 1)
        pe.flags |= kEntryActive;
      else
        pe.flags &= static_cast<std::uint8_t>(~kEntryActive);
      p->SetEntry(&pe);
      matched = true;
    }
    if (IsGpt() && !IsDynamic() && !matched) p->SetLocked(true);
  }
  mm->Free(layout);
  if (remembered && kept.PartitionLength >= 512) {
    const std::uint64_t first = kept.StartingOffset / 512;
    const std::uint64_t last = (kept.StartingOffset + kept.PartitionLength) / 512 - 1;
    if (!FitsIn<std::uint32_t>(last)) return merr::kSectorBeyond32Bits;
    PartitionEntry e{};
    e.typeId = kept.PartitionType;
    e.flags = static_cast<std::uint8_t>(kEntryInMbr | ((kept.BootIndicator & 1) ? kEntryActive : 0));
    SetEntrySlot(e, kEntryNoSlot);
    SetEntryChs(this, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last), &e);
    CPartitionBase* added = nullptr;
    ZRETURN_IF_ERROR(AddPartitionFromEntry(&e, &added, 1));
    if (added) added->StorePartitionRecord();
  }
  return zerr::kSuccess;
}

EngineError CHardDisk::UpdateRetainedMbr() {
  if (!IsGpt()) return zerr::kInvalidOpcode;
  if (m_readOnlyView) return LockedRefusal();
  // A retained MBR holds the protective entry and up to three partitions;
  // the plan is refused as the write would be.
  const std::uint32_t used = CountUsedChildPartitions(this);
  if (used < 1 || used > 4) return zerr::kBadParameter;
  if (!IsRealMode()) {
    m_retainedMbr = 1;
    return zerr::kSuccess;
  }
  if (!m_libraryDisk) return zerr::kInternal;
  std::uint8_t answer[4] = {};
  std::uint32_t returned = 0;
  if (m_libraryDisk->Control(kCtlCanRetain, nullptr, 0, answer, sizeof answer, &returned) != 0)
    return zerr::kInternal;
  if (zbits::GetLE32(answer) == 0) return zerr::kBadParameter;
  {
    CNoCancelScope noCancel;
    if (m_libraryDisk->Control(kCtlRetain, nullptr, 0, nullptr, 0, &returned) != 0) return zerr::kInternal;
  }
  CFDiskItemInfo info(m_libraryDisk);
  if (info.GetError() != 0) return zerr::kInternal;
  m_retainedMbr = info.U32(148);
  if (!m_retainedMbr) {
    // The item's record can lag its own write: sector 0 tells whether it
    // now holds partitions besides the protective entry.
    std::uint8_t sector[512];
    ZRETURN_IF_ERROR(ReadSectorsNow(0, 1, sector));
    int used = 0;
    for (int slot = 0; slot < 4; ++slot) used += sector[446 + 16 * slot + 4] != 0;
    m_retainedMbr = sector[510] == 0x55 && sector[511] == 0xAA && used > 1 ? 1 : 0;
  }
  m_activeRangeLength = 0;
  return zerr::kSuccess;
}

// ---- free functions ------------------------------------------------------------------------

std::uint32_t ReadDiskSignature(CHardDisk* disk) { return IsDiskObject(disk) ? disk->ReadDiskSignature() : 0; }

std::uint32_t SetDiskMark(CVObject* object, std::uint16_t mark) {
  std::uint32_t index = 0;
  if (IsDiskObject(object))
    index = static_cast<CHardDisk*>(object)->GetIndex();
  else if (IsPartitionObject(object))
    index = static_cast<CPartitionBase*>(object)->GetDiskIndex();
  else
    return 0;
  if (index > 126) return 0;
  // Outside real mode nothing was changed on the disk to be marked.
  if (mark && !IsRealMode()) return 1;
  g_diskMarks[index] = mark;
  return 0;
}

std::uint16_t GetDiskMark(std::uint32_t index) { return index > 126 ? 0 : g_diskMarks[index]; }

EngineError CheckBootIni(CHardDisk* disk) {
  if (!IsDiskObject(disk)) return zerr::kBadParameter;
  const std::uint32_t index = disk->GetIndex();
  // Files are rewritten only when the change is applied; a mark only exists then.
  if (index > 126 || !IsRealMode()) return zerr::kSuccess;
  BootIniCheckFn check = GetBootIniCheckHook();
  if (!check) return zerr::kSuccess;
  bool corrected = false;
  ZRETURN_IF_ERROR(check(disk, &corrected));
  if (corrected) CallLogMessage(651, index);
  g_diskMarks[index] = 0;
  return zerr::kSuccess;
}

std::uint32_t AlignDownToCylinder(const CHardDisk* disk, std::uint32_t lba) {
  if (!disk) return lba;
  const std::uint32_t spc = disk->GetSectorsPerCylinder();
  if (!spc) return lba;
  const std::uint32_t start = lba / spc * spc;
  return start < spc ? spc : start;
}

std::uint32_t CountUsedChildPartitions(const CVContainer* container) {
  if (!container) return 0;
  std::uint32_t n = 0;
  for (CVObject* o = container->GetFirstChild(); o; o = const_cast<CVContainer*>(container)->GetNextChild(o))
    if (IsPartitionObject(o) && !static_cast<CPartitionBase*>(o)->IsFreeSpace()) ++n;
  return n;
}

CPartitionBase* GetChildPartitionAt(const CVContainer* container, std::int32_t n) {
  if (!container) return nullptr;
  return AsPartition(container->GetChildAt(n));
}

// ---- small queries ----------------------------------------------------------------------

EngineError CHardDisk::ProbeSectors(std::uint32_t first) {
  std::uint8_t buffer[4096];
  ReadSectorsNow(std::uint64_t{first} + 128, 1, buffer);
  ReadSectorsNow(std::uint64_t{first} + 16, 1, buffer);
  return ReadSectorsNow(first, 8, buffer);
}

const std::uint8_t* CHardDisk::GetUsedDriveLetters() {
  std::memset(m_usedLetters, 0, sizeof m_usedLetters);
  for (CPartitionBase* p = GetNextPartition(nullptr, true, true); p; p = GetNextPartition(p, true, true)) {
    const std::int32_t n = p->GetDriveNumber();
    if (p->HasMountEntry() && n >= 1 && n <= 26) m_usedLetters[n - 1] = 1;
  }
  return m_usedLetters;
}

CPartitionBase* CHardDisk::GetPartitionByDriveLetter(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return nullptr;
  for (CPartitionBase* p = GetNextPartition(nullptr, true, true); p; p = GetNextPartition(p, true, true))
    if (p->GetDriveNumber() == letter - 'A' + 1) return p;
  return nullptr;
}

CPartitionBase* CHardDisk::FindPartitionByLabel(const char* label) {
  if (!label) return nullptr;
  auto trimmed = [](const char* t, std::size_t max) {
    std::size_t n = 0;
    while (n < max && t[n]) ++n;
    while (n > 0 && t[n - 1] == ' ') --n;
    return std::string(t, n);
  };
  const std::string wanted = trimmed(label, 256);
  for (CPartitionBase* p = GetNextPartition(nullptr, true, true); p; p = GetNextPartition(p, true, true)) {
    char text[12] = {};
    p->GetLabel(text, sizeof text);
    if (trimmed(text, sizeof text) == wanted) return p;
  }
  return nullptr;
}

bool CHardDisk::FitsChsGeometry() const {
  CPartitionBase* last = GetPrevPartition(nullptr, false, true);
  if (!last) return true;
  return std::uint64_t{last->GetLastSector()} <= std::uint64_t{GetCylinders()} * GetSectorsPerCylinder() - 1;
}

bool CHardDisk::HasActivePartition() const {
  for (CVObject* o = GetFirstChild(); o; o = const_cast<CHardDisk*>(this)->GetNextChild(o))
    if (static_cast<CPartitionBase*>(o)->IsActive()) return true;
  return false;
}

EngineError CHardDisk::GetActiveMbrRange(std::uint32_t* start, std::uint32_t* length) {
  if (start) *start = 0;
  if (length) *length = 0;
  if (m_activeRangeLength == 0) {
    std::uint8_t sector[512];
    ZRETURN_IF_ERROR(ReadSectorsNow(0, 1, sector));
    m_activeRangeLength = 0xFFFFFFFF;
    for (int slot = 0; slot < 4; ++slot) {
      MbrTableRecord rec{};
      if (!LoadRecord(rec, sector, sizeof sector, 446 + 16 * slot) || rec.type == 0) continue;
      if (rec.bootIndicator == 0x80 && rec.sectorCount) {
        m_activeRangeStart = rec.relativeSector;
        m_activeRangeLength = rec.sectorCount;
      }
    }
  }
  if (m_activeRangeLength != 0xFFFFFFFF) {
    if (start) *start = m_activeRangeStart;
    if (length) *length = m_activeRangeLength;
  }
  return zerr::kSuccess;
}

std::uint32_t CHardDisk::AlignPosition(std::uint32_t position, std::uint32_t limit, std::uint32_t mode) const {
  if (limit == 0 || position >= limit) return 0;
  const std::uint32_t spc = GetSectorsPerCylinder();
  if (mode == 2) {
    // An end: the sector before the limit, or a cylinder or gap boundary.
    if (m_noAlignment) return limit - 1;
    if (m_cylinderAlignment && spc) {
      const std::uint32_t c = (limit - 1) / spc * spc;
      if (c >= position) return c;
    } else if (m_alignmentGap && limit > m_alignmentGap && limit - m_alignmentGap >= position) {
      return limit - m_alignmentGap;
    }
    return limit - 1;
  }
  if (m_noAlignment) return position;
  if (m_cylinderAlignment && spc) {
    if (position % spc == 0) return position;
    const std::uint64_t next = (std::uint64_t{position} / spc + 1) * spc;
    if (next > position && next < limit) return static_cast<std::uint32_t>(next);
  } else if (m_alignmentGap) {
    const std::uint64_t next = std::uint64_t{position} + m_alignmentGap;
    if (next > position && next < limit) return static_cast<std::uint32_t>(next);
  }
  return position;
}

// ---- mounts ---------------------------------------------------------------------------

EngineError CHardDisk::UnmountPartitions(std::uint32_t flags) {
  if (!IsUnmountLockActive() || IsUnmounted()) return zerr::kSuccess;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* p = static_cast<CPartitionBase*>(o);
    if (p->IsFreeSpace()) continue;
    EngineError e;
    if ((flags & 4) && p->IsVorlane())
      e = p->CloseMountEntry();
    else
      e = (flags & 2) ? p->UnmountForWrite(0) : p->UnmountNoFlags();
    if (e != 0) {
      for (CVObject* q = GetFirstChild(); q; q = GetNextChild(q)) static_cast<CPartitionBase*>(q)->Remount();
      return merr::kUnmountFailed;
    }
  }
  ++m_unmountCount;
  return zerr::kSuccess;
}

EngineError CHardDisk::RemountPartitions() {
  if (!m_unmountCount) return zerr::kSuccess;
  EngineError result = zerr::kSuccess;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    const EngineError e = static_cast<CPartitionBase*>(o)->Remount();
    if (result == 0) result = e;
  }
  --m_unmountCount;
  return result;
}
