/*
 * Implements what the kinds of partition object share: the table entry, the parameter record, the
 * file-system object, and the open block device and driver. The type and flag setters change the
 * copies in memory, and of these SetTypeId goes on to have the disk write its layout. Sector calls
 * take numbers relative to the partition, check them and pass them to the disk. Block device and
 * driver are counted references, the driver holding one on the block, and an object whose m_origin
 * is another partition hands these calls to it. Parameter changes read the current record, alter a
 * field and start a job with it.
 */
#include "engine/model/PartitionBase.h"

#include <cstring>
#include <new>

#include "engine/model/ExtendedPartition.h"
#include "engine/model/FsProbe.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/Pc.h"
#include "engine/model/TypeIds.h"

CPartitionBase::CPartitionBase(std::int32_t kind) : CVContainer(kind) {
  // The entry starts without a table slot, and drive number 256 stands for no letter, as in
  // SetDriveLetter.
  m_entry.flags = static_cast<std::uint8_t>(kEntryNoSlot << kEntrySlotShift);
  m_record.handle = GetHandle();
  m_record.driveNumber = 256;
  m_fsObject.reset(new (std::nothrow) CFsObject(this));
  // A constructor has no result to return, so the failure is left in m_lastError and the object
  // lives on without a file-system object. That is why other methods test m_fsObject before using
  // it.
  if (!m_fsObject) m_lastError = zerr::kNoMemory;
}

// The driver loop runs first because the last ReleaseDriver also gives back the block reference
// the driver held; the second loop then drops those taken directly.
CPartitionBase::~CPartitionBase() {
  // The driver state and the block device go before the file-system object.
  while (m_driverRefs > 0) ReleaseDriver();
  while (m_rwBlockRefs > 0) ReleaseRWBlock();
  DetachItem();
  m_fsObject.reset();
  m_wideName.reset();
}

// ---- identity and state ---------------------------------------------------------

EngineError CPartitionBase::GetInfo(ObjectInfo* info) {
  if (!info) return zerr::kBadParameter;
  CHardDisk* disk = GetDisk();
  if (!disk) return m_lastError;
  // The disk fills the whole structure first and the partition's own values are laid over it, so
  // this call has to stay ahead of the assignments below.
  ZRETURN_IF_ERROR(disk->GetInfo(info));
  info->kind = static_cast<std::uint32_t>(GetType());
  info->partitionNumber = GetPartitionNumber();
  info->objectId = GetId();
  // The bits add up: a locked primary partition that is not extended gives 1 + 4 = 5, and a
  // primary extended one gives 1 + 2 = 3.
  std::uint32_t flags = 0;
  if (IsExtended()) flags |= 2;
  if (IsPrimary()) flags |= 1;
  if (IsLocked()) flags |= 4;
  info->flags = flags;
  if (disk->IsGpt()) {
    std::memcpy(info->gptTypeGuid, m_typeGuid, 16);
    std::memcpy(info->gptPartitionGuid, m_partitionGuid, 16);
  }
  return zerr::kSuccess;
}

// Finds out by trying: a mounted partition is really unmounted, and a failure to do so means it is
// in use. When it works, the partition is mounted again before false is returned, so the call
// disturbs the mount. Bit 8 of flags skips the IsUnmountLockActive test, and bit 2 is handed on to
// Unmount.
bool CPartitionBase::IsInUse(std::uint32_t flags) {
  if (!m_origin) return false;
  if ((!(flags & 8) && !IsUnmountLockActive()) || !IsMounted()) return false;
  if (Unmount(flags & 2) != 0) return true;
  Remount();
  return false;
}

// On null the reason is in m_lastError, which callers here return as their own result. The pointer
// is checked to be a disk object before anyone uses it.
CHardDisk* CPartitionBase::GetDisk() {
  if (!m_disk) {
    m_lastError = merr::kNoDisk;
    return nullptr;
  }
  if (!IsDiskObject(m_disk)) {
    m_lastError = merr::kNotADisk;
    return nullptr;
  }
  return m_disk;
}

CPc* CPartitionBase::GetPc() {
  CHardDisk* disk = GetDisk();
  return disk ? disk->GetPc() : nullptr;
}

std::uint32_t CPartitionBase::GetDiskIndex() const { return m_disk ? m_disk->GetIndex() : 0; }

bool CPartitionBase::IsHidden() const { return IsHiddenTypeId(m_entry.typeId); }
bool CPartitionBase::CanHide() const { return ClassOfTypeId(m_entry.typeId) != TypeIdClass::kFixed; }
bool CPartitionBase::IsExtended() const { return IsExtendedTypeId(m_entry.typeId); }
bool CPartitionBase::IsServiceType() const { return IsServiceTypeId(m_entry.typeId); }

bool CPartitionBase::IsFormatted() const {
  return (m_fsObject && m_fsObject->GetOwnerRef()) || (m_record.flagsB & kPrFormatted);
}

const UnsupportedFs* CPartitionBase::GetUnsupportedFs() const {
  if (IsFreeSpace() || IsExtended() || IsFormatted() || !m_fsObject) return nullptr;
  return m_fsObject->Unsupported();
}

// Lets a caller pass its general error and get the more telling one when the volume holds a
// recognized but unsupported file system.
EngineError CPartitionBase::NoFsRefusal(EngineError otherwise) const {
  const UnsupportedFs* u = GetUnsupportedFs();
  return u ? u->refusal : otherwise;
}

bool CPartitionBase::IsReadable() const {
  // Free space counts as readable, so a caller that needs a file system has to rule it out
  // separately.
  if (IsFreeSpace()) return true;
  if (IsServiceType() || IsGptReserved()) return false;
  if (!IsFormatted()) return false;
  // Being formatted is not enough: kinds such as HPFS, Reiser or swap fall to the default and
  // answer false.
  switch (GetFsKind()) {
    case kFsFat16: case kFsFat12: case kFsFat32: case kFsNtfs: case kFsExt2: case kFsExt3: return true;
    default: return false;
  }
}

bool CPartitionBase::IsOnDynamicDisk() const { return m_disk && IsDiskObject(m_disk) && m_disk->IsDynamic(); }

bool CPartitionBase::UsesRestartProtection() const {
  // Keyed to whether the partition lives on a disk of the machine, basic or
  // dynamic: keying it to "dynamic" would leave every basic disk unprotected.
  return m_disk && IsDiskObject(m_disk) && !m_disk->IsVirtual();
}

bool CPartitionBase::IsOnGptDisk() const { return m_disk && IsDiskObject(m_disk) && m_disk->IsGpt(); }

bool CPartitionBase::IsGptReserved() const {
  return IsOnGptDisk() && (m_entry.typeId == kTypeGptProtective || m_entry.typeId == 0xFE);
}

CVContainer* CPartitionBase::ListOwner() const {
  if (CVContainer* c = GetListLink()) return c;
  // An object may name itself as its owning extended partition; without the second test it would
  // be returned as the owner of its own list entry.
  return m_ownerExtended && m_ownerExtended != this ? static_cast<CVContainer*>(m_ownerExtended)
                                                    : static_cast<CVContainer*>(m_disk);
}

// ---- type ids ---------------------------------------------------------------------

EngineError CPartitionBase::Hide() {
  // A locked entry is left as it is and success is still returned, unlike SetActive, which
  // refuses. The change stays in memory; no table is written here.
  if (!IsLocked()) m_entry.typeId = HiddenTypeId(m_entry.typeId);
  return zerr::kSuccess;
}

EngineError CPartitionBase::Unhide() {
  if (!IsLocked()) m_entry.typeId = UnhiddenTypeId(m_entry.typeId);
  return zerr::kSuccess;
}

EngineError CPartitionBase::SetActive(bool on) {
  if (IsLocked()) return merr::kLockedEntry;
  if (on) {
    m_entry.flags |= kEntryActive;
    // The active state is held both in the entry and in the record, and the two are changed
    // together so that readers of either agree.
    m_record.flagsA |= kPrActive;
  } else {
    m_entry.flags &= static_cast<std::uint8_t>(~kEntryActive);
    m_record.flagsA &= static_cast<std::uint8_t>(~kPrActive);
  }
  return zerr::kSuccess;
}

void CPartitionBase::SetLocked(bool on) {
  if (on)
    m_entry.flags |= kEntryLocked;
  else
    m_entry.flags &= static_cast<std::uint8_t>(~kEntryLocked);
}

std::uint8_t CPartitionBase::FatTypeIdFor(std::uint8_t kind, bool formatted) const {
  const std::uint32_t spc = m_sectorsPerCylinder ? m_sectorsPerCylinder : 1;
  // CHS addresses reach cylinders 0 to 1023. With 16065 sectors per cylinder, last sector 16450559
  // lies in cylinder 1023 and takes the CHS form of the id, while 16450560 lies in cylinder 1024
  // and takes the LBA form. Logical partitions take the CHS form wherever they end.
  const bool below1024 = m_entry.lastSector / spc < 1024;
  const bool lowForm = below1024 || !IsPrimary();
  const std::uint32_t n = GetSectorCount();
  // A FAT12 volume under the FAT16 id would be read with 16-bit entries.
  if (formatted && kind == kFsFat12) return 0x01;
  if (formatted && kind == kFsFat32) return lowForm ? 0x0B : 0x0C;
  // An unformatted partition is judged by size alone. With the default limit of 0x400000 and an
  // end below cylinder 1024, 60000 sectors give 0x04, 3000000 give 0x06 and 5000000 give 0x0B.
  if ((!formatted || kind == kFsFat16) && n > 0xFFFF) {
    if (n < ModelSettings().fat16Limit) return lowForm ? 0x06 : 0x0E;
    return lowForm ? 0x0B : 0x0C;
  }
  return 0x04;
}

std::uint8_t CPartitionBase::ChooseFatTypeId() {
  m_entry.typeId = FatTypeIdFor(m_record.fsKind, IsFormatted());
  return m_entry.typeId;
}

std::uint8_t CPartitionBase::ChooseTypeId(std::uint8_t id) {
  // Either side being extended decides it: an extended partition stays one whatever id is asked
  // for, and only its position chooses between 0x05 and 0x0F.
  if (IsExtended() || IsExtendedTypeId(id)) {
    const std::uint32_t spc = m_sectorsPerCylinder ? m_sectorsPerCylinder : 1;
    id = m_entry.lastSector / spc < 1024 ? 0x05 : 0x0F;
  } else if (id == kTypeDynamic) {
    id = 0x04;
  }
  // A FAT id is taken as a wish for FAT in general; the exact id comes from the kind, size and
  // position, so the result can differ from what was passed in.
  if (IsFatTypeId(id)) return ChooseFatTypeId();
  m_entry.typeId = id;
  return id;
}

std::uint8_t CPartitionBase::GetTypeIdForFsKind(std::uint8_t kind) {
  switch (kind) {
    // The id of a volume of that kind here, whatever the partition holds now
    // (a conversion asks before its job).
    case kFsFat16: case kFsFat12: case kFsFat32: return FatTypeIdFor(kind, true);
    case kFsHpfs: case kFsNtfs: return 0x07;
    case kFsExt2: case kFsExt3: case kFsReiser: return 0x83;
    case kFsSwap0: case kFsSwap1: return 0x82;
    case kFsHfsPlus: return 0xAF;
    // Zero means that no id is known for the kind, so a caller has to test for it before storing
    // the result.
    default: return 0;
  }
}

EngineError CPartitionBase::SetTypeId(std::uint8_t id) {
  // A locked entry keeps what the table holds: its record is written back raw.
  if (IsLocked()) return merr::kLockedEntry;
  m_entry.typeId = id;
  m_record.typeId = id;
  if (IsKnownTypeId(id))
    m_record.flagsB |= kPrKnownType;
  else
    m_record.flagsB &= static_cast<std::uint8_t>(~kPrKnownType);
  CHardDisk* disk = m_disk && IsDiskObject(m_disk) ? m_disk : nullptr;
  // On a GPT disk, or without a disk, the new id is kept in memory only and no layout is written
  // from here.
  if (!disk || disk->IsGpt()) return zerr::kSuccess;
  // Outside real mode an extended partition may not change its type on a
  // disk whose layout already has its extended partition.
  if (!IsRealMode() && IsExtended() && disk->GetExtendedPartition()) return merr::kSecondExtended;
  return disk->WriteLayout();
}

// ---- drive letters, labels, small accessors -----------------------------------------

std::int32_t CPartitionBase::SetDriveLetter(std::int32_t n) {
  // Numbers 1 to 26 are letters and anything else becomes 256: 3 is stored as 3, while 0 and 27
  // both give 256. The stored value is returned, so a caller can see whether its letter was taken.
  const std::uint16_t stored = (n >= 1 && n <= 26) ? static_cast<std::uint16_t>(n) : 256;
  m_record.driveNumber = stored;
  // The file-system object keeps a record of its own, which has to follow the change.
  if (m_fsObject) m_fsObject->MutableRecord().driveNumber = stored;
  return stored;
}

EngineError CPartitionBase::GetLabel(char* out, std::uint32_t size) {
  if (!out || size == 0) return zerr::kBadParameter;
  const PartitionRecord& r = m_fsObject ? m_fsObject->Record() : m_record;
  // The stored label may fill its field without a terminator, so the scan is bound by the field as
  // well as by the caller's buffer. A longer label is cut: "BACKUP" into 4 bytes gives "BAC" and
  // the terminator.
  std::uint32_t n = 0;
  while (n < sizeof r.label && r.label[n] && n + 1 < size) ++n;
  std::memcpy(out, r.label, n);
  out[n] = 0;
  return zerr::kSuccess;
}

void CPartitionBase::SetMountPath(const char* path) {
  // Clearing the field first and copying one byte less than its size keeps the path terminated
  // even when it is cut.
  std::memset(m_mountPath, 0, sizeof m_mountPath);
  if (path) std::strncpy(m_mountPath, path, sizeof m_mountPath - 1);
}

void CPartitionBase::SetVolumeSerialCache(const std::uint8_t serial[8]) {
  std::memcpy(m_volumeSerial, serial, 8);
  m_serialCached = 1;
}

EngineError CPartitionBase::SetWideName(const std::uint16_t* name) {
  // The old name goes first, so null or a failed allocation leaves no name at all. The argument
  // must therefore not point into the name stored here. Names longer than 4096 units are cut.
  m_wideName.reset();
  if (!name) return zerr::kSuccess;
  std::size_t n = 0;
  while (name[n] && n < 4096) ++n;
  m_wideName.reset(new (std::nothrow) std::uint16_t[n + 1]);
  if (!m_wideName) return zerr::kNoMemory;
  std::memcpy(m_wideName.get(), name, n * 2);
  m_wideName[n] = 0;
  return zerr::kSuccess;
}

void CPartitionBase::SetPartitionGuid(const std::uint8_t guid[16]) {
  if (guid) std::memcpy(m_partitionGuid, guid, 16);
}

void CPartitionBase::SetTypeGuid(const std::uint8_t guid[16]) {
  if (guid) std::memcpy(m_typeGuid, guid, 16);
}

std::uint32_t CPartitionBase::GetHiddenSectors() const {
  // A logical partition counts from its own boot record, not from the start of the disk: with 63
  // sectors per track it gives 63 wherever it lies, while a primary one gives its first sector.
  return IsPrimary() ? static_cast<std::uint32_t>(m_entry.firstSector) : static_cast<std::uint32_t>(m_driveParams.sectorsPerTrack);
}

std::uint32_t CPartitionBase::GetUsedSectors() {
  if (IsExtended() || !IsFormatted()) return 0;
  PartitionInfo info{};
  info.size = sizeof info;
  info.partition = GetHandle();
  // A failed query also gives 0, so this result does not tell an empty volume from one that could
  // not be examined.
  if (GetPartitionInfo(&info) != 0) return 0;
  return info.usedSectors;
}

std::uint32_t CPartitionBase::GetClusterCount() {
  GetPartitionRecord(nullptr);
  // The result is in sectors, not clusters: the file system's own count when the record has one,
  // else the size of the partition.
  return m_record.fsSectors ? static_cast<std::uint32_t>(m_record.fsSectors) : GetSectorCount();
}

std::uint32_t CPartitionBase::GetVolumeSectorCount() {
  // The partition's size is the fallback, kept when the volume is not readable or the query fails.
  std::uint32_t n = GetSectorCount();
  if (IsReadable()) {
    PartitionInfo info{};
    info.size = sizeof info;
    info.partition = GetHandle();
    if (GetPartitionInfo(&info) == 0) n = info.sectorCount;
  }
  return n;
}

std::uint8_t CPartitionBase::GetSectorsPerCluster() {
  // Zero means not known. Outside real mode it is returned as it stands; in real mode the value is
  // asked for, and a failed query gives 0 again.
  if (m_record.sectorsPerCluster != 0 || !IsRealMode()) return m_record.sectorsPerCluster;
  PartitionRecord scratch{};
  if (QueryFsParams(&scratch) != 0) return 0;
  return scratch.sectorsPerCluster;
}

EngineError CPartitionBase::GetExtraInfo(const PartitionInfoEx** out) {
  if (!out) return zerr::kBadParameter;
  if (!m_origin || !IsOnGptDisk()) return zerr::kInternal;
  // A length of 0 marks layout information that was never filled in. On success the caller gets a
  // pointer into this object, valid only while the object lives, and must not free it.
  if (m_layoutInfo.length == 0) return zerr::kBadObjectType;
  *out = &m_layoutInfo;
  return zerr::kSuccess;
}

// ---- sectors ------------------------------------------------------------------------

EngineError CPartitionBase::ReadOwnSectors(std::uint64_t first, std::uint32_t count, void* buffer) {
  if (!buffer) return zerr::kBadParameter;
  CHardDisk* disk = GetDisk();
  if (!disk) return m_lastError;
  const std::uint64_t size = GetSectorCount();
  // Comparing against what remains avoids the sum first + count, which could wrap around. With
  // 1000 sectors, first 990 with count 10 passes and count 11 is refused; first 1000 passes only
  // with count 0.
  if (first > size || count > size - first) return zerr::kBadParameter;
  return disk->ReadSectorsNow(std::uint64_t{m_entry.firstSector} + first, count, buffer);
}

EngineError CPartitionBase::ReadSectors(std::uint64_t first, std::uint32_t count, void* buffer) {
  return ReadOwnSectors(first, count, buffer);
}

EngineError CPartitionBase::WriteSectors(std::uint64_t first, std::uint32_t count, const void* buffer) {
  if (!buffer) return zerr::kBadParameter;
  CHardDisk* disk = GetDisk();
  if (!disk) return m_lastError;
  const std::uint64_t size = GetSectorCount();
  if (first > size || count > size - first) return zerr::kBadParameter;
  // WriteSectors of the disk writes nothing outside real mode.
  return disk->WriteSectors(std::uint64_t{m_entry.firstSector} + first, count, buffer);
}

EngineError CPartitionBase::GetVolumeSerial64(std::uint8_t out[8]) {
  EngineError result = zerr::kSuccess;
  // In real mode the serial is read afresh at each call, since an operation may have changed it on
  // the disk; otherwise the cached bytes are enough once there are any.
  if (IsRealMode() || !m_serialCached) {
    const std::uint8_t kind = GetFsKind();
    // Clearing first makes an unformatted or unreadable volume report zeros, not the serial of an
    // earlier state. For Reiser the bytes set through SetVolumeSerialCache are kept, because the
    // boot sector is not used as their source.
    if (kind != kFsReiser) std::memset(m_volumeSerial, 0, 8);
    if (!IsFreeSpace() && IsFormatted()) {
      std::uint8_t sector[512];
      result = ReadOwnSectors(0, 1, sector);
      if (result == 0 && kind != kFsReiser) SerialFromBootSector(sector, kind, m_volumeSerial);
    }
    m_serialCached = 1;
  }
  if (out) std::memcpy(out, m_volumeSerial, 8);
  return result;
}

// ---- block device and driver references ------------------------------------------------

ZYNK::CRWBlock* CPartitionBase::GetRWBlock(std::uint32_t mode) {
  if (!m_origin) return nullptr;
  // The origin owns the block and its count. Its error is copied over so that the caller can ask
  // the object it called.
  if (m_origin != this) {
    ZYNK::CRWBlock* b = m_origin->GetRWBlock(mode);
    m_lastError = m_origin->GetLastError();
    return b;
  }
  // Mode 0 accepts the block however it is open; another mode must match the one it was opened
  // with. The bit 0x10000000, which OpenRWBlock sets for read only, is left out of the comparison,
  // so 0x10000001 and 1 share one block.
  if (m_rwBlock && mode != 0 && (mode & ~0x10000000u) != (m_openFlags & ~0x10000000u)) {
    m_lastError = merr::kDeviceInUse;
    return nullptr;
  }
  if (!m_rwBlock) {
    m_lastError = CreateRWBlock(mode);
    if (m_lastError != 0 || !m_rwBlock) return nullptr;
    m_openFlags = mode;
  }
  // Each block handed out counts once and needs its own ReleaseRWBlock; the null returns above
  // take no reference.
  ++m_rwBlockRefs;
  return m_rwBlock;
}

ZYNK::CRWBlock* CPartitionBase::OpenRWBlock(std::uint32_t readOnly, std::uint32_t unmount) {
  std::uint32_t mode = readOnly ? 0x10000001u : 1u;
  if (unmount) {
    // The mounts go before the block is opened, and only for writing: a read-only open leaves the
    // partition mounted. The flag set below makes the last ReleaseRWBlock mount it again.
    if (!readOnly && IsMounted()) {
      EngineError e = UnmountForWrite(0);
      if (e != 0) {
        m_lastError = e;
        return nullptr;
      }
      m_remountOnRelease = 1;
    }
  } else {
    m_remountOnRelease = 0;
  }
  return GetRWBlock(mode);
}

void CPartitionBase::ReleaseRWBlock() {
  if (m_origin && m_origin != this) {
    m_origin->ReleaseRWBlock();
    return;
  }
  if (m_rwBlockRefs <= 0) return;
  // Only the last reference closes the block. Its users are told while it still exists, and the
  // plain pointer is cleared before the owned object is destroyed, so m_rwBlock does not point at
  // freed memory in between.
  if (m_rwBlockRefs == 1) {
    InformRWBlockDestroy();
    m_rwBlock = nullptr;
    m_ownBlock.reset();
    ReleaseItemBlock();
    m_openFlags = 0;
    // Mounting waits until the block is closed, and the flag is cleared first so that one unmount
    // leads to one remount.
    if (m_remountOnRelease) {
      m_remountOnRelease = 0;
      Remount();
    }
  }
  --m_rwBlockRefs;
}

EngineError CPartitionBase::DeferBlockSyncs(bool on) {
  if (m_origin && m_origin != this) return m_origin->DeferBlockSyncs(on);
  // Only a block this object owns can defer its syncs; with one from elsewhere, or none open, the
  // call does nothing and reports success.
  if (!m_ownBlock || m_rwBlock != m_ownBlock.get()) return zerr::kSuccess;
  return m_ownBlock->DeferSyncs(on);
}

void* CPartitionBase::GetDriver() {
  if (!m_origin) {
    m_lastError = zerr::kInternal;
    return nullptr;
  }
  if (m_origin != this) return m_origin->GetDriver();
  if (!m_driver) {
    // The first call takes one block reference for the driver's whole life and later calls only
    // count. After three GetDriver calls there are three driver references but one on the block,
    // given back by the third ReleaseDriver.
    if (!GetRWBlock(0)) return nullptr;
    EngineError e = MountVolume();
    // A mount that reports success without setting a driver still counts as a failure and gets an
    // error number of its own.
    if (e != 0 || !m_driver) {
      m_lastError = e ? e : zerr::kInvalidOpcode;
      ReleaseRWBlock();
      return nullptr;
    }
  }
  ++m_driverRefs;
  return m_driver;
}

void CPartitionBase::ReleaseDriver() {
  if (m_origin && m_origin != this) {
    m_origin->ReleaseDriver();
    return;
  }
  if (m_driverRefs <= 0) return;
  if (--m_driverRefs == 0) {
    // The driver's volume goes before the block reference, because it works on that block.
    DropDriverVolume();
    ReleaseRWBlock();
  }
}

ZYNK::CRWBlock* CPartitionBase::GetOpenRWBlock() {
  // The error is set even when a block is returned, so callers have to test the pointer. No
  // reference is taken, and the result must not be paired with ReleaseRWBlock.
  m_lastError = merr::kLastErrorOpenDevice;
  return m_rwBlock;
}

EngineError CPartitionBase::UnmountForWrite(std::uint32_t flags) {
  // Asked before Unmount, so that the answer describes the state found. The entry is then closed
  // even if the unmount fails, and it is the unmount's error that is returned.
  const bool hadPath = HasMountEntry();
  EngineError e = Unmount(1);
  if (hadPath) CloseMountEntry();
  return e;
}

EngineError CPartitionBase::CloseAndRemount(std::uint32_t) {
  if (m_index && m_lockDepth == 1) m_index = 0;
  return Remount();
}

// ---- descriptions -----------------------------------------------------------------

void CPartitionBase::DescribeShort(IKeyValueWriter* writer) {
  if (!writer) return;
  writer->WriteNumber("PartitionNumber", GetPartitionNumber());
}

void CPartitionBase::Describe(IKeyValueWriter* writer, const PartitionRecord* r) {
  if (!writer || !r) return;
  auto ids = [&](const char* section, const ObjectInfo& o) {
    writer->BeginSection(section);
    writer->WriteNumber("DiskNumber", o.diskIndex);
    writer->WriteNumber("PartitionNumber", o.partitionNumber);
    writer->WriteNumber("Primary", o.flags & 1);
  };
  ids("SOURCE", r->source);
  ids("TARGET", r->target);
  writer->BeginSection("PARAMETERS");
  writer->WriteNumber("Extended", r->flagsB & kPrExtended);
  writer->WriteNumber("Bootable", r->flagsA & kPrActive);
  writer->WriteNumber("Hidden", (r->flagsA & kPrHidden) ? 1 : 0);
  writer->WriteNumber("Move", (r->flagsB & kPrMove) ? 1 : 0);
  writer->WriteNumber("Autoresize", (r->flagsC & kPrAutoresize) ? 1 : 0);
  writer->WriteNumber("SurfaceTest", (r->flagsA & kPrSurfaceTest) ? 1 : 0);
  writer->WriteNumber("Verify", (r->flagsA & kPrVerify) ? 1 : 0);
  writer->WriteNumber("Begin", r->flagsC & kPrBegin);
  writer->WriteNumber("Size", r->sectorCount);
  writer->WriteNumber("FSType", r->fsKind);
  writer->WriteNumber("FATCount", r->fatCount);
  writer->WriteNumber("ReservedSectors", r->reservedSectors);
  writer->WriteNumber("RootEnries", r->rootEntries);
  writer->WriteNumber("ClusterSize", r->sectorsPerCluster);
  writer->WriteNumber("NewStart", r->newStart);
  // The record's label is 11 bytes without a sure terminator; the twelfth byte, zero from the
  // start, ends the text.
  char label[12] = {};
  std::memcpy(label, r->label, 11);
  writer->WriteText("VolumeLabel", label);
}

// ---- file-system parameter changes ----------------------------------------------------

EngineError CPartitionBase::SetRootEntries(const PartitionRecord* request) {
  if (!request) return zerr::kBadParameter;
  PartitionRecord r{};
  ZRETURN_IF_ERROR(GetPartitionRecord(&r));
  // FAT32 is refused as well, since its root directory is an ordinary cluster chain with no fixed
  // number of entries.
  if (r.fsKind != kFsFat16 && r.fsKind != kFsFat12) return merr::kFsNotSupported;
  r.rootEntries = request->rootEntries;
  EngineError e = MoveResizeData(&r, 0);
  // The file-system object's record follows only after a real change; while a step is planned it
  // keeps describing the volume as it is.
  if (e == 0 && IsRealMode() && m_fsObject) m_fsObject->MutableRecord().rootEntries = request->rootEntries;
  return e;
}

EngineError CPartitionBase::SetReservedSectors(const PartitionRecord* request) {
  if (!request) return zerr::kBadParameter;
  PartitionRecord r{};
  ZRETURN_IF_ERROR(GetPartitionRecord(&r));
  // The test relies on the numbering of the kinds: whatever is numbered up to kFsFat32 passes, so
  // a new kind placed below it would be let through.
  if (r.fsKind > kFsFat32) return merr::kFsNotSupported;
  r.reservedSectors = request->reservedSectors;
  EngineError e = MoveResizeData(&r, 0);
  if (e == 0 && IsRealMode() && m_fsObject) m_fsObject->MutableRecord().reservedSectors = request->reservedSectors;
  return e;
}

EngineError CPartitionBase::ConvertToNtfs(std::uint8_t clusterSize) {
  PartitionRecord r{};
  ZRETURN_IF_ERROR(GetPartitionRecord(&r));
  // One call does one job. A volume of another kind is converted; one already NTFS has its cluster
  // size changed, and if it has that size already, success is returned without any job.
  if (!IsNtfs()) {
    r.fsKind = kFsNtfs;
    return ConvertFs(&r, 1);
  }
  if (clusterSize != GetSectorsPerCluster()) {
    r.sectorsPerCluster = clusterSize;
    return ChangeClusterSize(&r);
  }
  return zerr::kSuccess;
}

EngineError CPartitionBase::ConvertNtfsToFat() {
  // A volume that is not NTFS needs no conversion, so the call succeeds without starting one.
  if (!IsNtfs()) return zerr::kSuccess;
  PartitionRecord r{};
  ZRETURN_IF_ERROR(GetPartitionRecord(&r));
  r.fsKind = kFsFat16;
  return ConvertFs(&r, 1);
}

EngineError CPartitionBase::ConvertNtfsToFat32() {
  if (!IsNtfs()) return zerr::kSuccess;
  PartitionRecord r{};
  ZRETURN_IF_ERROR(GetPartitionRecord(&r));
  r.fsKind = kFsFat32;
  return ConvertFs(&r, 1);
}

EngineError CPartitionBase::QueryFsParams(PartitionRecord* record) {
  if (!record) return zerr::kBadParameter;
  // The record is both input and output, and the call below may overwrite the caller's minimum. It
  // is put back only if none was found: 2048 passed in survives a 0 but gives way to 4096.
  const std::uint32_t keepMin = record->minSectorCount;
  ZRETURN_IF_ERROR(GetPartitionRecord(record));
  if (record->minSectorCount == 0) record->minSectorCount = keepMin;
  record->flagsD &= static_cast<std::uint8_t>(~0x10);
  return zerr::kSuccess;
}

// ---- tests and lookups -------------------------------------------------------------

bool IsPartitionOrExtended(const CVObject* object) {
  // The pointer is checked to be a live object before its type is read.
  if (!IsVObject(object)) return false;
  return object->GetType() == kKindPartition || object->GetType() == kKindExtended;
}

CPartitionBase* ResolvePartition(ZHandle handle) {
  return AsPartition(ResolveVObject(handle));
}

CPartitionBase* GetNextAllocatedPartition(CPartitionBase* p) {
  // Free-space objects never follow each other, but a bound keeps a damaged
  // list from looping.
  for (int guard = 0; p && guard < 4096; ++guard) {
    p = p->GetNextPartition();
    if (!p || !p->IsFreeSpace()) return p;
  }
  return nullptr;
}

// Mirrors GetNextAllocatedPartition with the same bound; the start of the list and a spent bound
// both give null.
CPartitionBase* GetPrevAllocatedPartition(CPartitionBase* p) {
  for (int guard = 0; p && guard < 4096; ++guard) {
    p = p->GetPrevPartition();
    if (!p || !p->IsFreeSpace()) return p;
  }
  return nullptr;
}
