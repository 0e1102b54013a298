#pragma once
// The model object of one disk (kind 8): its geometry, its DiskInfo record
// and its partition objects as children in on-disk order (primaries, free
// space and at most one extended partition, which holds the logicals).
#include <cstdint>
#include <string>
#include <vector>

#include "bio/BioRecords.h"
#include "engine/model/DiskRecords.h"
#include "engine/model/Geometry.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/VObject.h"

class CPc;
class CExtendedPartition;
class CPartition;
class CDynamicVolume;
class IFDiskItem;
class CFDiskDevice;
struct StagedGoal;

// The 240-byte information record of a partition-table library item and the
// result of asking for it.
class CFDiskItemInfo {
 public:
  explicit CFDiskItemInfo(IFDiskItem* item);
  EngineError GetError() const { return m_result ? zerr::kInternal : zerr::kSuccess; }
  std::uint32_t Kind() const { return zbits::GetLE32(m_bytes); }
  const std::uint8_t* Bytes() const { return m_bytes; }
  std::uint32_t U32(std::size_t offset) const { return zbits::GetLE32(m_bytes + offset); }
  std::uint64_t U64(std::size_t offset) const { return zbits::GetLE64(m_bytes + offset); }

 private:
  std::uint8_t m_bytes[240] = {};
  std::uint32_t m_result = 87;
};

// Cancellation is held off while a table is written, so a table is never
// left half written by a user's cancel.
class CNoCancelScope {
 public:
  CNoCancelScope();
  ~CNoCancelScope();
  CNoCancelScope(const CNoCancelScope&) = delete;
  CNoCancelScope& operator=(const CNoCancelScope&) = delete;
};

// The optional timing of sector transfers: milliseconds spent, sectors
// moved and the rate (sectors per millisecond) over both.
struct IoTiming {
  std::uint32_t elapsedMs = 0;
  std::uint32_t totalSectors = 0;
  std::uint32_t rate = 0;
};

// The five words of the primary-slot record: a word the caller uses, then
// the keys (object ids) of the partitions in slots 0-3, 0 for a free slot.
struct ZPACKED PrimarySlotsRecord {
  LE32 reserved;
  LE32 keys[4];
};
ZRECORD_SIZE(PrimarySlotsRecord, 20);

class CHardDisk : public CVContainer {
 public:
  CHardDisk();
  ~CHardDisk() override;

  // ---- operations of CVObject replaced here ----
  EngineError GetInfo(ObjectInfo* info) override;
  bool IsInUse(std::uint32_t flags) override;
  // Reads every sector of the disk (applied; the core's test).
  EngineError SurfaceTest(void* request) override;
  // A new machine SID for every Windows installation on the disk (real mode).
  EngineError ChangeSid(void* request) override;

  // ---- disk operations, in slot order ----
  // Fills the disk from its item of the partition-table library.
  virtual EngineError Init(CPc* pc, IFDiskItem* item);
  // Fills the disk from the block layer's table (disk index) and reads its MBR.
  virtual EngineError InitFromDrive(CPc* pc, std::uint32_t diskIndex);
  virtual EngineError InitAsCopyOf(CPc* pc, CHardDisk* source);
  virtual EngineError InitFromDiskInfo(CPc* pc, const DiskInfo* info);
  virtual EngineError AddPartitionFromEntry(const PartitionEntry* entry, CPartitionBase** out, std::uint32_t readChain);
  virtual EngineError InsertPartition(CPartitionBase* partition);
  // Creates the object of one library partition item (MBR partition,
  // extended partition or GPT partition) and appends it.
  virtual EngineError LoadPartitions(IFDiskItem* item, CPartitionBase** out);
  virtual EngineError DeletePartition(CPartitionBase* partition, std::uint32_t ask);
  virtual EngineError DeletePartitionAt(std::int32_t n);
  virtual EngineError DeleteExtendedPartition();
  virtual EngineError ResetLayout();
  virtual EngineError CreatePartition(std::uint8_t type, std::uint32_t first, std::uint32_t length,
                                      CPartitionBase* freeObject, std::uint32_t option1, std::uint32_t option2);
  virtual EngineError CreatePartitionAt(std::uint8_t type, std::uint32_t first, std::uint32_t length,
                                        CPartitionBase** out, std::uint32_t probe);
  virtual EngineError CreateExtendedPartition(std::uint32_t first, std::uint32_t length, std::uint32_t option1,
                                              std::uint32_t option2);
  virtual EngineError CreatePartitionObject(std::uint32_t first, std::uint32_t last, CPartitionBase** out);
  virtual EngineError ReadSectors(std::uint64_t first, std::uint32_t count, void* buffer);
  virtual EngineError WriteSectors(std::uint64_t first, std::uint32_t count, const void* buffer);
  virtual EngineError WriteSectorsNow(std::uint64_t first, std::uint32_t count, const void* buffer);
  virtual EngineError ReadSectorsNow(std::uint64_t first, std::uint32_t count, void* buffer);
  virtual std::uint32_t GetSectorSize() const { return 512; }
  virtual std::uint32_t GetSectorCount() const { return m_diskInfo.chsTotal; }
  virtual std::uint32_t GetCylinderAlignedSize() const;
  virtual std::uint32_t GetLastSector() const { return GetSectorCount() - 1; }
  virtual CPc* GetPc();
  virtual EngineError ReadPartitionTable();
  virtual EngineError CopyPartitionsFrom(CHardDisk* source);
  virtual EngineError ReparentPartitions();
  virtual EngineError UnpackTableRecord(const MbrTableRecord& record, PartitionEntry* entry, bool primary,
                                        std::uint32_t parentStart, std::uint32_t parentEnd);
  // Writes the table of the disk (real mode) and rebuilds its free space.
  virtual EngineError WriteLayout(std::uint32_t tell = 0);
  virtual EngineError CommitLayout();
  // Converts a basic MBR disk to GPT; the sectors the GPT needs at both ends
  // must be free of partitions.
  virtual EngineError ConvertToGpt();
  // Converts an empty GPT disk to an empty MBR disk.
  virtual EngineError ConvertGptToMbr();
  virtual EngineError ConvertLogicalToPrimary(CPartitionBase* partition);
  virtual EngineError ConvertPrimaryToLogical(CPartitionBase* partition);
  // Primary to logical (toLogical 1) or back where the table alone cannot
  // do it: the partition moves to a place with room for its extended boot
  // record, data first, then the table.
  virtual EngineError ConvertByMoving(CPartitionBase* partition, std::uint32_t toLogical, std::uint32_t option);
  // Rebuilds the disk as a basic MBR disk: the first primaries partitions
  // (at most 4, 3 when more follow) in the table, the rest logical.
  virtual EngineError ConvertToBasicLayout(std::uint32_t primaries);
  // A dynamic disk whose volumes are all simple and lie on it alone becomes
  // a basic MBR disk, also one disk of a group of several: each volume
  // becomes a partition where it lies (the first primaries in the table,
  // the rest logical), its data untouched. Everything is checked before
  // anything is written; 65683 when a volume spans several extents (the
  // disk's rebuild is not allowed). A GPT dynamic disk becomes an MBR disk
  // too, its GPT headers cleared. A basic disk has nothing to convert.
  virtual EngineError ConvertDynamicToBasic(std::uint8_t primaries);
  // Moves the boundary between a GPT partition and the next partition; both
  // keep their file systems whole.
  virtual EngineError MoveBoundary(CPartitionBase* partition, std::uint64_t sector);
  // The type id a volume of this dynamic disk takes as a basic partition:
  // the one its file system calls for.
  std::uint8_t DynamicVolumeTypeId(CPartitionBase* volume);
  // Moves the boundary between the partition and the next allocated one so
  // that the partition gets `wanted` sectors.
  virtual EngineError RedistributeSpace(CPartitionBase* partition, std::uint32_t wanted);
  virtual EngineError MoveResizePartition(const MovePartitionParams* request);
  // A partition whose file system its driver resizes takes a new length at
  // its start: the volume and the table in the order that keeps it whole.
  EngineError ResizeByDriver(CPartitionBase* partition, std::uint32_t count);
  // A job of a moved boundary: the partition before `next` ends where
  // `boundary` begins, its volume shrunk or grown with it.
  EngineError MeetBoundary(CPartitionBase* next, std::uint32_t boundary);
  // The extended partition to a new place and size with its logical
  // partitions, which move by the same distance with their data.
  EngineError MoveExtendedPartition(CExtendedPartition* extended, std::uint64_t first, std::uint64_t length);
  // The same move by its goal (kStagedExtended, DataMove.h), from where a
  // power loss left it: the container at its first sector or at the goal's,
  // the goal's `done` logicals at their new places, the others at their old.
  EngineError MoveExtendedTo(CExtendedPartition* extended, const StagedGoal& goal);
  virtual EngineError GetPrimarySlots(PrimarySlotsRecord* out);
  virtual EngineError SetPrimarySlots(const PrimarySlotsRecord* in);
  virtual EngineError RemovePrimarySlotKey(std::uint32_t key);
  virtual EngineError ClearPrimarySlot(std::uint32_t slot);
  virtual bool IsLayoutLocked() const { return m_layoutLockCount != 0; }
  virtual std::uint32_t LockLayout(bool lock);
  virtual EngineError WritePartitionEntry(CPartitionBase* partition);
  virtual EngineError WriteLayoutLocked();
  // Copies sector 0 into the last sector of track 0 (real mode).
  virtual EngineError BackupMbr();
  // Writes 440 bytes of boot code into sector 0 (real mode).
  virtual EngineError WriteBootCode(const std::uint8_t* code);
  // Asks for the standard boot code with the next layout write.
  virtual EngineError UpdateMbrCode();
  virtual EngineError WriteMbr(const std::uint8_t* image);
  virtual CPartitionBase* GetPartitionByOrder(std::int32_t n) const;
  virtual std::int32_t GetPartitionOrder(const CPartitionBase* partition) const;
  virtual EngineError RestoreDriveLetters();
  virtual EngineError CreatePrimaryPartition(std::uint8_t type, std::uint32_t first, std::uint32_t length,
                                             CPartitionBase* freeObject, CPartitionBase** out);
  // CreatePartition in the free space at first, or in the n-th top-level free space.
  virtual EngineError CreatePartitionOfType(std::uint8_t type, std::uint32_t first, std::uint32_t length,
                                            std::uint32_t option, std::int32_t n);
  virtual EngineError ProbeSectors(std::uint32_t first);
  virtual const std::uint8_t* GetUsedDriveLetters();
  virtual CPartitionBase* GetPartitionByDriveLetter(char letter);
  virtual CPartitionBase* FindPartitionByLabel(const char* label);
  virtual bool FitsChsGeometry() const;
  virtual EngineError GetActiveMbrRange(std::uint32_t* start, std::uint32_t* length);
  virtual std::uint32_t AlignPosition(std::uint32_t position, std::uint32_t limit, std::uint32_t mode) const;
  virtual void SetAlignMode(std::uint32_t noAlignment) { m_noAlignment = noAlignment; }
  // Unmounts every top-level partition for raw access (inside the unmount-lock
  // scope); a failure mounts them all again and gives 69643.
  virtual EngineError UnmountPartitions(std::uint32_t flags);
  virtual EngineError RemountPartitions();
  virtual bool IsUnmounted() const { return m_unmountCount != 0; }
  // Moves and resizes a partition in its free space; in real mode its data
  // moves first. Its file system keeps its size, so it is never cut.
  EngineError MoveResizePartition(CPartitionBase* partition, std::uint64_t newFirst, std::uint64_t newLength);
  // A move and resize whose file system follows the new size (the core
  // resizes it): shrinking before the move, growing after it.
  EngineError MoveResizeWithFs(CPartition* partition, std::uint32_t newFirst, std::uint32_t newCount);
  virtual void EntryToTableRecord(MbrTableRecord* out, const PartitionEntry& entry) const;
  virtual CPartitionBase* GetPartitionAt(std::int32_t n) const;
  virtual CPartitionBase* GetPartitionByStart(std::uint32_t sector) const;
  virtual CPartitionBase* GetPartitionAtSector(std::uint32_t sector) const;
  virtual CExtendedPartition* GetExtendedPartition();
  virtual EngineError GetDiskInfo(DiskInfo* out);
  virtual EngineError GetDiskRecord(DiskRecord* out);
  virtual std::uint32_t GetRequiredSectors() const { return m_diskInfo.requiredSectors; }
  virtual EngineError GetAllowedOperations(std::uint8_t out[8]);
  // Writes the disk's description to a text log (null: nothing).
  virtual EngineError Dump(class CTextLog* log);
  virtual void SetDynamic() { m_dynamic = 1; }
  // A member extent of a dynamic volume (type 0x42) as a volume object of
  // this dynamic disk; it must overlap no other volume.
  EngineError AddDynamicVolumeFromEntry(const PartitionEntry* entry, CDynamicVolume** out);
  // A volume of several extents: the basic-layout rebuild must not touch the disk.
  void ForbidRebuild() { m_rebuildAllowed = 0; }
  // What the group's database says of this dynamic disk: the number of
  // disks of its group (0 unknown) and whether the disk is a GPT one.
  void SetDynamicGroup(std::uint32_t disks, bool gpt) {
    m_groupDisks = disks;
    m_dynamicGpt = gpt ? 1 : 0;
  }
  // The part of a dynamic disk its volumes may use (the database's logical
  // disk, 512-byte sectors); every sector outside it belongs to the disk's
  // tables and its LDM private headers and database.
  void SetLdmLogicalDisk(std::uint64_t first, std::uint64_t count) {
    m_ldmFirst = first;
    m_ldmCount = count;
  }
  std::uint64_t GetLdmLogicalStart() const { return m_ldmFirst; }
  std::uint64_t GetLdmLogicalCount() const { return m_ldmCount; }
  bool IsDynamicGpt() const { return m_dynamicGpt != 0; }
  virtual bool IsDynamic() const { return m_dynamic != 0; }
  virtual bool IsGpt() const { return m_gpt != 0; }
  virtual bool IsRemovable() const { return m_driveParams.deviceFlags & bio::kDevRemovable; }
  virtual bool IsWholeDiskVolume() const { return m_wholeDiskVolume != 0; }
  virtual std::uint32_t GetBootDriveNumber() const { return m_diskInfo.bootDrive; }
  // The device number of the partition the running system started from,
  // where the platform knows it (the disk layer here does not).
  void SetBootDriveNumber(std::uint16_t number) { m_diskInfo.bootDrive = number; }
  virtual std::uint32_t GetIndex() const { return m_diskIndex; }
  virtual std::uint32_t GetVolumeOrder(const CPartitionBase* partition);
  virtual std::uint32_t GetBiosNumber() const { return m_diskIndex + 128; }
  virtual bool IsVirtual() const { return m_diskInfo.flags2 & kDiskVirtual; }
  virtual const std::uint8_t* GetDiskGuid() const { return m_diskGuid; }
  virtual EngineError SetDiskGuid(const std::uint8_t* guid);

  // ---- non-virtual operations ----
  IFDiskItem* GetLibraryDisk() const { return m_libraryDisk; }
  CFDiskDevice* GetBlockDevice() const { return m_blockDevice; }
  EngineError RebuildFreeSpace();
  // Lets an MBR disk reach past its last whole cylinder up to its device's
  // end, for a partition that needs sector `last` there; 65539 when the
  // device does not reach it.
  EngineError ExtendToDeviceSize(std::uint32_t last);
  // The sectors of the disk's device, whole cylinders or not.
  std::uint32_t GetDeviceSectorCount() const { return m_diskInfo.fullTotal; }
  // A disk whose table the model could not write back as it was read (a
  // GPT entry that is reversed or leaves the usable area, a partition that
  // did not load, a protective entry without a readable GPT) is a read-only
  // view: every object on it locked, and no table write or conversion.
  bool IsReadOnlyView() const { return m_readOnlyView != 0; }
  // 65541 for a change the disk's state forbids, with the reason noted for
  // the caller (a dynamic disk, a damaged table shown read only).
  EngineError LockedRefusal() const;
  // The number of a partition's GPT entry: the one it was read from, or the
  // one the next table write gives it; 0 for none.
  std::uint32_t GptPartitionNumber(CPartitionBase* p);
  void SetReadOnlyView();
  // Makes a GPT disk's view read-only when one of its partitions could not
  // be written back as it was read.
  void CheckGptWriteBack();
  // Types and active flags from the device's drive layout; a GPT partition
  // a retained MBR does not describe is locked.
  EngineError SyncWithDriveLayout();
  // Builds the retained MBR of a GPT disk of 1 to 4 partitions again.
  EngineError UpdateRetainedMbr();
  bool HasRetainedMbr() const { return m_retainedMbr != 0; }
  // Sector transfers that add their time to a timing record (null: none).
  EngineError ReadSectors(std::uint64_t first, std::uint32_t count, void* buffer, IoTiming* timing);
  EngineError WriteSectors(std::uint64_t first, std::uint32_t count, const void* buffer, IoTiming* timing);
  // A write as WriteSectors makes it, but left for the next SyncWrites to
  // make durable: a caller that orders its own writes syncs only where its
  // order needs it (a flushed write to the disk syncs these first).
  EngineError WriteSectorsUnsynced(std::uint64_t first, std::uint32_t count, const void* buffer);
  // Makes every write to the disk so far durable; 0 or the sector error.
  EngineError SyncWrites();
  bool HasActivePartition() const;
  void RemoveFreeSpaceObjects();
  std::uint32_t GetHeads() const { return m_diskInfo.heads; }
  std::uint32_t GetSectorsPerTrack() const { return m_diskInfo.sectorsPerTrack; }
  std::uint32_t GetSectorsPerCylinder() const { return m_diskInfo.sectorsPerCylinder; }
  std::uint32_t GetCylinders() const { return m_diskInfo.cylinders; }
  CChsGeometry Geometry() const { return {GetHeads(), GetSectorsPerTrack()}; }
  const DriveParams& GetDriveParams() const { return m_driveParams; }
  // While on, writes reach the device without a flush each: for a job that
  // orders its own durability and syncs (SyncWrites) before it relies on
  // what it wrote. Once off, the next flushing write syncs them first.
  void SetLazyWrites(bool on);
  std::uint8_t GetUsedPrimarySlots() const { return m_usedPrimarySlots; }
  std::uint32_t GetFirstUsableSector() const { return m_firstUsableSector; }
  std::uint32_t GetLastUsableSector() const { return m_lastUsableSector; }
  void SetUsableRange(std::uint32_t first, std::uint32_t last) {
    m_firstUsableSector = first;
    m_lastUsableSector = last;
  }
  void SetGpt(bool on) { m_gpt = on ? 1 : 0; }
  void SetOwner(CPc* pc) { m_owner = pc; }
  // New head count; cylinders follow from the CHS-addressable total.
  void SetGeometryHeads(std::uint32_t heads);
  // The MBR disk signature (bytes 440-443 of sector 0); 0 when unreadable.
  std::uint32_t ReadDiskSignature();
  // A signature no disk of the computer carries; 0xBBAABBAA when none is found.
  std::uint32_t GenerateDiskSignature();
  // Writes a signature (0: a generated one) into sector 0; real mode only.
  EngineError WriteDiskSignature(std::uint32_t signature);
  EngineError EnsureDiskSignature();
  bool IsSignatureUsed(std::uint32_t signature);
  // The description Dump writes.
  std::string DumpText();
  // Whether the layer's device behind the disk exists (virtual disks have none).
  bool HasDevice() const { return !IsVirtual(); }

  // Traversal in on-disk order; descend: step into the extended partition's
  // list; allocatedOnly: skip free space (and with descend the extended
  // partition itself).
  CPartitionBase* GetFirstPartition() const;
  CPartitionBase* GetNextPartition(CPartitionBase* p, bool descend = false, bool allocatedOnly = false) const;
  CPartitionBase* GetPrevPartition(CPartitionBase* p, bool descend = false, bool allocatedOnly = false) const;
  CPartitionBase* GetNextVolumePartition(CPartitionBase* p) const;

  // Alignment rules of the disk.
  std::uint32_t AlignPrimaryStart(std::uint32_t s) const;
  std::uint32_t AlignExtendedStart(std::uint32_t s) const;
  std::uint32_t AlignLogicalStart(std::uint32_t s) const;
  std::uint32_t AlignEnd(std::uint32_t e) const;
  std::uint32_t AlignEndBefore(std::uint32_t e) const;

 private:
  void LinkInOrder(CPartitionBase* p);
  EngineError AssignPrimarySlot(CPartitionBase* p);
  EngineError LoadDriveInfo();
  EngineError ReloadGptFromLibrary();
  // The rebuild behind ConvertToBasicLayout and ConvertDynamicToBasic; a
  // dynamic disk's volumes take the type their file system calls for, and
  // those starting at a sector of `active` become active primaries. *changed
  // tells whether the model was changed (the checks passed).
  EngineError RebuildAsBasic(std::uint32_t primaries, const std::vector<std::uint32_t>* active = nullptr,
                             bool* changed = nullptr);
  // The checks of ConvertDynamicToBasic; the first sectors of the volumes
  // whose own table entry is active are put in *active.
  EngineError CheckDynamicToBasic(std::vector<std::uint32_t>* active);
  // After the table of a former dynamic disk is on the disk: its private
  // header goes, so no reader takes the disk for dynamic any more.
  EngineError DropPrivateHeader();
  EngineError FillFromDriveParams(const DriveParams& dp, std::uint32_t diskIndex, std::uint64_t deviceSectors);
  // The table half of a conversion that moved a primary partition's data in
  // beside the extended partition: it becomes that partition's logical.
  EngineError JoinExtended(CPartitionBase* p, CExtendedPartition* ext, std::uint32_t newFirst, std::uint32_t newLast,
                           std::uint32_t extFirst, bool after);

  std::uint32_t m_rewriteBootCode = 0;
  DriveParams m_driveParams{};
  DriveParams m_biosGeometry{};
  DriveParams m_bigDriveGeometry{};
  std::uint8_t m_geometrySource = 0;
  CPartitionBase* m_primarySlots[4] = {};
  std::uint8_t m_usedPrimarySlots = 0;
  std::uint32_t m_diskIndex = 0;
  std::uint32_t m_biosCylinderSectors = 0;
  std::uint8_t m_extendedType = 0;
  std::uint8_t m_extendedSlot = 0;
  std::uint8_t m_partitionsPlaced = 0;
  std::uint32_t m_rebuildAllowed = 1;
  std::uint32_t m_groupDisks = 0;
  std::uint8_t m_dynamicGpt = 0;
  std::uint64_t m_ldmFirst = 0, m_ldmCount = 0;
  std::uint32_t m_wholeDiskVolume = 0;
  PartitionEntry m_extendedEntry{};
  CExtendedPartition* m_extendedPartition = nullptr;
  std::uint32_t m_layoutLockCount = 0;
  CPc* m_owner = nullptr;
  DiskInfo m_diskInfo{};
  std::uint8_t m_usedLetters[26] = {};
  std::uint32_t m_dynamic = 0;
  std::uint32_t m_gpt = 0;
  std::uint8_t m_readOnlyView = 0;
  std::uint32_t m_retainedMbr = 0;
  std::uint32_t m_unmountCount = 0;
  std::uint32_t m_activeRangeStart = 0;
  std::uint32_t m_activeRangeLength = 0;
  std::uint8_t m_diskGuid[16] = {};
  std::uint32_t m_noAlignment = 0;
  std::uint32_t m_cylinderAlignment = 0;
  std::uint32_t m_alignmentGap = 0;
  std::uint32_t m_firstUsableSector = 0;
  std::uint32_t m_lastUsableSector = 0;
  CFDiskDevice* m_blockDevice = nullptr;
  IFDiskItem* m_libraryDisk = nullptr;
};

// Holds a disk's table writes back while its model changes: the table is
// written once, after the data it points at.
class CLayoutLockScope {
 public:
  explicit CLayoutLockScope(CHardDisk* disk) : m_disk(disk) { m_disk->LockLayout(true); }
  ~CLayoutLockScope() { m_disk->LockLayout(false); }
  CLayoutLockScope(const CLayoutLockScope&) = delete;
  CLayoutLockScope& operator=(const CLayoutLockScope&) = delete;

 private:
  CHardDisk* m_disk;
};

// The disk that a record's handle names (kinds 8, 9, 10, 12), or null.
CHardDisk* ResolveDisk(ZHandle handle);
std::uint32_t ReadDiskSignature(CHardDisk* disk);
// The BOOT.INI mark of the object's disk (indexes up to 126); a non-zero mark
// is stored only in real mode (else 1 is returned).
std::uint32_t SetDiskMark(CVObject* object, std::uint16_t mark);
std::uint16_t GetDiskMark(std::uint32_t diskIndex);
// Corrects the partition numbers in the BOOT.INI files of the disk's boot
// partitions (real mode, through the engine's check) and clears the mark; a
// failed or missing check keeps it.
EngineError CheckBootIni(CHardDisk* disk);
// A partition of `count` sectors at `first` that grew past its NTFS volume
// (which keeps its size without a file-system resize) gets a copy of the
// boot sector in its last sector, where the checkers look for the backup.
EngineError PlaceNtfsBackupBootSector(CHardDisk* disk, std::uint32_t first, std::uint32_t count);
// The first sector of the cylinder that holds the sector, not below cylinder 1.
std::uint32_t AlignDownToCylinder(const CHardDisk* disk, std::uint32_t lba);
// Children of a disk or extended partition that are not free space.
std::uint32_t CountUsedChildPartitions(const CVContainer* container);
CPartitionBase* GetChildPartitionAt(const CVContainer* container, std::int32_t n);
