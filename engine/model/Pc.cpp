#include "engine/model/Pc.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/Packed.h"
#include "engine/model/HardDisk.h"
#include "engine/model/DynamicVolume.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/TypeIds.h"
#include "fdisk/src/DynItem.h"
#include "fdisk/src/FDisk.h"

CPc::~CPc() { Clear(); }

EngineError CPc::GetInfo(ObjectInfo* info) {
  if (!info) return zerr::kBadParameter;
  std::memset(info, 0, sizeof *info);
  info->kind = kKindPc;
  info->pcKind = kKindPc;
  return zerr::kSuccess;
}

EngineError CPc::Init(CVObject* parentStep, CPc* source) {
  SetParent(parentStep);
  return source ? CopyDisksFrom(source) : zerr::kSuccess;
}

std::uint32_t CPc::Clear() { return DeleteAllChildren(); }

EngineError CPc::CopyDisksFrom(CPc* source) {
  Clear();
  if (!source) return zerr::kSuccess;
  // A disk that cannot be copied fails the whole copy: a computer missing a
  // disk of its source is no copy of it.
  for (CVObject* o = source->GetFirstChild(); o; o = source->GetNextChild(o)) {
    std::unique_ptr<CHardDisk> disk(new (std::nothrow) CHardDisk());
    EngineError result = disk ? disk->InitAsCopyOf(this, static_cast<CHardDisk*>(o)) : zerr::kNoMemory;
    if (result == zerr::kSuccess) result = AddChild(disk.get());
    if (result != zerr::kSuccess) {
      disk.reset();
      Clear();
      return result;
    }
    disk.release();  // the computer owns it now
  }
  return zerr::kSuccess;
}

EngineError CPc::AdoptDisk(CHardDisk* disk) {
  if (!disk) return zerr::kBadParameter;
  disk->SetOwner(this);
  const std::uint32_t b = disk->GetIndex();
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    const std::int64_t c = static_cast<CHardDisk*>(o)->GetIndex();
    CVObject* after = GetNextChild(o);
    CVObject* before = GetPrevChild(o);
    // (Widened before the choice: an unsigned -1 would never come first.)
    const std::int64_t e = after ? std::int64_t{static_cast<CHardDisk*>(after)->GetIndex()} : 1000;
    const std::int64_t f = before ? std::int64_t{static_cast<CHardDisk*>(before)->GetIndex()} : -1;
    if (c < b && b < e) return InsertChildAfter(disk, o);
    if (b < c && f < b) return InsertChildBefore(disk, o);
  }
  return AddChild(disk);
}

EngineError CPc::AddDisk(IFDiskItem* item, CHardDisk** out) {
  auto* disk = new (std::nothrow) CHardDisk();
  if (!disk) return zerr::kNoMemory;
  EngineError e = disk->Init(this, item);
  if (e == 0) e = AdoptDisk(disk);
  if (e != 0) {
    if (disk->GetListLink() == this) RemoveChild(disk);
    delete disk;
    return e;
  }
  if (out) *out = disk;
  return zerr::kSuccess;
}

EngineError CPc::LoadFromLibrary(IFDisk* library) {
  if (!library || !library->GetRoot()) return zerr::kBadParameter;
  EngineError result = zerr::kSuccess;
  for (IFDiskItem* item = library->GetRoot()->GetFirstChild(); item; item = item->GetNext()) {
    CFDiskItemInfo info(item);
    if (info.GetError() != 0) continue;
    if (info.Kind() != fdkind::kMbrDisk && info.Kind() != fdkind::kGptDisk) continue;
    CHardDisk* disk = nullptr;
    EngineError e = AddDisk(item, &disk);
    if (e != 0) {
      result = e;
      continue;
    }
    if (!disk->IsGpt()) continue;
    for (IFDiskItem* child = item->GetFirstChild(); child; child = child->GetNext()) {
      CFDiskItemInfo ci(child);
      if (ci.GetError() == 0 && ci.Kind() == fdkind::kGptPartition) {
        CPartitionBase* p = nullptr;
        // A partition the model cannot hold would be missing from the next
        // table write: the disk is then only shown.
        if (disk->LoadPartitions(child, &p) != 0) disk->SetReadOnlyView();
      }
    }
    disk->CheckGptWriteBack();
    disk->RebuildFreeSpace();
    for (CPartitionBase* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p))
      if (!p->IsFreeSpace()) p->StorePartitionRecord();
  }
  // The disks of dynamic-disk groups come with their volumes.
  for (IFDiskItem* item = library->GetRoot()->GetFirstChild(); item; item = item->GetNext()) {
    CFDiskItemInfo info(item);
    if (info.GetError() != 0 || info.Kind() != fdkind::kDynGroup) continue;
    const EngineError e = LoadDynamicVolumes(item);
    if (e != 0) result = e;
  }
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* d = static_cast<CHardDisk*>(o);
    for (CPartitionBase* p = d->GetNextPartition(nullptr, true, true); p; p = d->GetNextPartition(p, true, true))
      p->RefreshMountPath();
  }
  return result;
}

EngineError CPc::LoadDynamicVolumes(IFDiskItem* group) {
  if (!group) return zerr::kBadParameter;
  CFDiskItemInfo groupInfo(group);
  if (groupInfo.GetError() != 0 || groupInfo.Kind() != fdkind::kDynGroup) return zerr::kBadParameter;
  EngineError result = zerr::kSuccess;
  for (IFDiskItem* vi = group->GetFirstChild(); vi; vi = vi->GetNext()) {
    CFDiskItemInfo volumeInfo(vi);
    if (volumeInfo.GetError() != 0 || volumeInfo.Kind() != fdkind::kDynVolume) continue;
    LdmVolumeInfo volume{};
    std::memcpy(&volume, volumeInfo.Bytes() + 4, sizeof volume);
    // The volume's extents, over all its components.
    std::uint32_t extents = 0;
    for (IFDiskItem* ci = vi->GetFirstChild(); ci; ci = ci->GetNext())
      for (IFDiskItem* pi = ci->GetFirstChild(); pi; pi = pi->GetNext()) ++extents;
    for (IFDiskItem* ci = vi->GetFirstChild(); ci; ci = ci->GetNext()) {
      for (IFDiskItem* pi = ci->GetFirstChild(); pi; pi = pi->GetNext()) {
        CFDiskItemInfo partInfo(pi);
        IFDiskItem* di = pi->GetFirstChild();
        if (partInfo.GetError() != 0 || partInfo.Kind() != fdkind::kDynPartition || !di) break;
        CFDiskItemInfo diskInfo(di);
        if (diskInfo.GetError() != 0 || diskInfo.Kind() != fdkind::kDynDisk) break;
        LdmPartitionInfo part{};
        std::memcpy(&part, partInfo.Bytes() + 4, sizeof part);
        LdmDiskInfo ldmDisk{};
        std::memcpy(&ldmDisk, diskInfo.Bytes() + 4 + 108, sizeof ldmDisk);
        // The database names the disk; one it lists that is not among the
        // opened disks (a member that left the group, or is missing) has no
        // object here: its extents are nowhere to be read.
        constexpr std::uint32_t kMissingDisk = 0xFFFFFFFF;
        if (ldmDisk.diskNumber == kMissingDisk) continue;
        CHardDisk* disk = FindDiskByIndex(ldmDisk.diskNumber);
        if (!disk) {
          result = AddDisk(di, &disk);
          if (result != 0) continue;
        }
        disk->SetDynamic();
        if (extents > 1) disk->ForbidRebuild();
        std::uint8_t count[4] = {};
        std::uint32_t returned = 0;
        if (di->Control(kCtlDynGroupDisks, nullptr, 0, count, sizeof count, &returned) == 0)
          disk->SetDynamicGroup(zbits::GetLE32(count), ldmDisk.gpt.Get() != 0);
        disk->SetLdmLogicalDisk(ldmDisk.logicalDiskStart, ldmDisk.logicalDiskSize);
        // Starts and sizes of the database count 512-byte sectors from the
        // disk's logical start.
        const std::uint64_t first = std::uint64_t(part.start) + ldmDisk.logicalDiskStart;
        const std::uint64_t last = first + part.size - 1;
        if (part.size == 0 || last > 0xFFFFFFFFull) {
          result = merr::kSectorBeyond32Bits;
          continue;
        }
        PartitionEntry e{};
        e.typeId = part.free ? 0 : kTypeDynamic;
        e.firstSector = static_cast<std::uint32_t>(first);
        e.lastSector = static_cast<std::uint32_t>(last);
        e.flags = kEntryInMbr;
        SetEntrySlot(e, kEntryNoSlot);
        CDynamicVolume* made = nullptr;
        result = disk->AddDynamicVolumeFromEntry(&e, &made);
        if (result != 0 || !made) continue;
        result = made->AttachRWBlock(vi);
        if (result == 0) result = made->InitFromLdmVolume(volume, extents);
        // What the volume holds, through the driver over the volume device.
        if (result == 0 && made->QueryVolumeInfo(nullptr) != 0) made->ReadFsInfo(nullptr);
      }
    }
  }
  // The volumes live in the LDM database, which the engine never rewrites:
  // no table write, new partition or deletion may touch these disks.
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o))
    if (auto* d = static_cast<CHardDisk*>(o); d->IsDynamic()) d->SetReadOnlyView();
  return result;
}

CHardDisk* CPc::FindDiskByIndex(std::uint32_t index) const {
  for (CVObject* o = GetFirstChild(); o; o = const_cast<CPc*>(this)->GetNextChild(o))
    if (static_cast<CHardDisk*>(o)->GetIndex() == index) return static_cast<CHardDisk*>(o);
  return nullptr;
}

CHardDisk* CPc::FindDisk(const ObjectInfo* info, bool exactSignature) {
  if (!info) return nullptr;
  const std::uint32_t signature = info->diskSignature;
  if (signature != 0) {
    CHardDisk* match = nullptr;
    int matches = 0;
    for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
      auto* d = static_cast<CHardDisk*>(o);
      if (d->ReadDiskSignature() == signature) {
        match = d;
        ++matches;
      }
    }
    if (matches == 1 || exactSignature) return match;
  }
  return FindDiskByIndex(info->diskIndex);
}

EngineError CPc::AddVirtualDisk() {
  auto* disk = new (std::nothrow) CHardDisk();
  if (!disk) {
    Clear();
    return zerr::kNoMemory;
  }
  DiskInfo info{};
  info.reserved0 = 462;
  info.handle = disk->GetHandle();
  info.biosNumber = 128;
  info.cylinders = 14593;
  info.heads = 255;
  info.sectorsPerTrack = 63;
  info.sectorsPerCylinder = 16065;
  info.chsTotal = 14593u * 16065u;
  info.fullTotal = info.chsTotal;
  info.targetSectors = info.chsTotal;
  info.bootDrive = 255;
  info.flags2 = kDiskVirtual;
  // The serial text is one byte longer than its field, which it fills without a terminator.
  static const char kSerial[] = "Virtual Serial Number";
  static const char kModel[] = "Virtual Hard Disk";
  std::memcpy(info.serial, kSerial, std::min(sizeof info.serial, sizeof kSerial - 1));
  std::memcpy(info.model, kModel, sizeof kModel - 1);
  EngineError e = disk->InitFromDiskInfo(this, &info);
  if (e == 0) e = disk->RebuildFreeSpace();
  const EngineError added = AddChild(disk);
  if (added != 0) {
    delete disk;
    return added;
  }
  return e;
}

const std::uint8_t* CPc::GetUsedDriveLetters() {
  std::memset(m_usedLetters, 0, sizeof m_usedLetters);
  CollectDiskEntries(m_usedLetters);
  return m_usedLetters;
}

void CPc::CollectDiskEntries(std::uint8_t out[26]) {
  std::memset(out, 0, 26);
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* d = static_cast<CHardDisk*>(o);
    for (CPartitionBase* p = d->GetNextPartition(nullptr, true, true); p; p = d->GetNextPartition(p, true, true)) {
      const std::int32_t n = p->GetDriveNumber();
      if (n >= 1 && n <= 26) out[n - 1] = 1;
    }
  }
}

CPartitionBase* CPc::FindPartitionByDriveLetter(std::uint8_t letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<std::uint8_t>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return nullptr;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* d = static_cast<CHardDisk*>(o);
    for (CPartitionBase* p = d->GetNextPartition(nullptr, true, true); p; p = d->GetNextPartition(p, true, true))
      if (p->GetDriveNumber() == letter - 'A' + 1) return p;
  }
  return nullptr;
}

namespace {
std::string Trimmed(const char* text, std::size_t max) {
  std::size_t n = 0;
  while (n < max && text[n]) ++n;
  while (n > 0 && text[n - 1] == ' ') --n;
  return std::string(text, n);
}
}  // namespace

CPartitionBase* CPc::FindPartitionByLabel(const char* label) {
  if (!label) return nullptr;
  const std::string wanted = Trimmed(label, 256);
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* d = static_cast<CHardDisk*>(o);
    for (CPartitionBase* p = d->GetNextPartition(nullptr, true, true); p; p = d->GetNextPartition(p, true, true)) {
      char text[12] = {};
      p->GetLabel(text, sizeof text);
      if (Trimmed(text, sizeof text) == wanted) return p;
    }
  }
  return nullptr;
}

// The special partition of a disk is its hidden backup partition (its
// copy-target flag is the hidden-backup flag).
CPartitionBase* CPc::FindFirstSpecialPartition() {
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) {
    auto* d = static_cast<CHardDisk*>(o);
    for (CPartitionBase* p = d->GetNextPartition(nullptr, true, true); p; p = d->GetNextPartition(p, true, true))
      if (p->IsVorlane()) return p;
  }
  return nullptr;
}

void CPc::DumpDisks(CTextLog* log) {
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o)) static_cast<CHardDisk*>(o)->Dump(log);
}
