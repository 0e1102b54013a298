#pragma once
// The partition objects of a disk: primary and logical partitions, free space,
// the extended partition and dynamic volumes all derive from CPartitionBase.
// Each keeps its 26-byte table entry, its own 457-byte record and a
// file-system object, and answers the engine's partition operations through
// one table of virtual operations.
//
// Operations that need a subsystem not linked into the model (file-system
// core, driver, archives, boot management) answer 65683 ("not supported")
// here; those subsystems override or replace them.
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "bio/BioRecords.h"
#include "engine/model/DataMove.h"
#include "engine/model/DiskRangeBlock.h"
#include "engine/model/FsObject.h"
#include "engine/model/PartitionEntry.h"
#include "engine/model/PartitionInfo.h"
#include "engine/model/PartitionRecord.h"
#include "engine/model/VObject.h"
#include "engine/model/WipeServices.h"

class CHardDisk;
class CPc;
class CExtendedPartition;
class IFDiskItem;
class CRWBlockEx;

// The partition-table library's extended partition information (140 bytes).
struct ZPACKED PartitionInfoEx {
  LE32 style;  // 0 MBR, 1 GPT
  LE64 startingOffset;
  LE64 length;
  LE32 partitionNumber;
  std::uint8_t rewrite;
  std::uint8_t pad[3];
  union ZPACKED {
    struct ZPACKED {
      std::uint8_t typeId;
      std::uint8_t bootIndicator;
      std::uint8_t recognized;
      std::uint8_t pad;
      LE32 hiddenSectors;
      std::uint8_t rest[104];
    } mbr;
    struct ZPACKED {
      std::uint8_t typeGuid[16];
      std::uint8_t partitionGuid[16];
      LE64 attributes;
      LE16 name[36];
    } gpt;
  };
};
ZRECORD_SIZE(PartitionInfoEx, 140);
ZRECORD_OFFSET(PartitionInfoEx, partitionNumber, 20);
ZRECORD_OFFSET(PartitionInfoEx, mbr, 28);

// A partition entry of the library's drive layout as its items report it.
struct ZPACKED LibraryExtent {
  LE64 startingOffset;  // bytes
  LE64 length;          // bytes
  LE32 hiddenSectors;
  LE32 partitionNumber;
  std::uint8_t typeId;
  std::uint8_t bootIndicator;
  std::uint8_t recognized;
  std::uint8_t rewrite;
  LE32 reserved28;
  LE32 mbrSlot;
};
ZRECORD_SIZE(LibraryExtent, 36);
ZRECORD_OFFSET(LibraryExtent, typeId, 24);
ZRECORD_OFFSET(LibraryExtent, mbrSlot, 32);

// The request of the deleted-partition scan and its result.
struct ZPACKED DeletedPartitionSearch {
  LE32 firstSector;
  LE32 lastSector;
  LE32 reserved8;
  LE32 mode;    // bit 0 every sector (else track starts), bit 2 progress window
  LE32 fsMask;  // 2 FAT, 4 NTFS, 8 ext2/ext3, 16 HPFS, 32 ReiserFS; 0 or bit 0 all
  LE32 reserved20;
  PartitionRecord record;
  PartitionInfo info;
};
ZRECORD_SIZE(DeletedPartitionSearch, 1793);
ZRECORD_OFFSET(DeletedPartitionSearch, record, 24);
ZRECORD_OFFSET(DeletedPartitionSearch, info, 481);

// The head of a request for a partition in free space (the undelete
// action's record begins so): its first and last sector.
struct ZPACKED FreeSpaceSpan {
  LE32 startSector;
  LE32 endSector;
};
ZRECORD_SIZE(FreeSpaceSpan, 8);
ZRECORD_OFFSET(FreeSpaceSpan, endSector, 4);

// The key/value writer of the request descriptions.
class IKeyValueWriter {
 public:
  virtual void BeginSection(const char* name) = 0;
  virtual void WriteNumber(const char* key, std::uint32_t value) = 0;
  virtual void WriteText(const char* key, const char* text) = 0;

 protected:
  ~IKeyValueWriter() = default;
};

// What GetClusterBitmap hands out.
struct ZPACKED ClusterBitmapOut {
  LE64 totalClusters;
  LE64 bitmap;  // address of the first bitmap byte, valid until FreeFsData
  LE32 clusterCount;
};
ZRECORD_SIZE(ClusterBitmapOut, 20);

class CPartitionBase : public CVContainer {
 public:
  ~CPartitionBase() override;

  // ---- operations of CVObject replaced here ----
  EngineError Wipe(void* request) override { return zerr::kInvalidOpcode; }
  // A wipe by method (WipeServices.h; real mode): without the request's
  // reset word the unused blocks, then a zero pass of the driver over free
  // space; with it every block.
  EngineError ExtendedWipe(void* request) override;
  EngineError ExtendedWipeUnusedSpace(void* request) override;
  // The machine SID of the Windows installations on the partition: no
  // changer is built, so "not supported" (65556 without disks).
  EngineError ChangeSid(void* request) override;
  // The Windows on the partition made ready for other hardware: nothing
  // while a step is planned, the patch of the boot configuration's
  // adaptation when applied; 65683 without it.
  virtual EngineError AdaptToNewHardware();
  EngineError Backup(void* request) override { return zerr::kInvalidOpcode; }
  EngineError GetInfo(ObjectInfo* info) override;
  bool IsInUse(std::uint32_t flags) override;
  // Reads every sector of the partition (applied; the core's test).
  EngineError SurfaceTest(void* request) override;
  std::uint64_t EstimateBackupSizeKb() override { return 0; }
  std::uint64_t EstimateBackupSize(std::uint8_t compression, std::uint8_t mode) override { return 0; }

  // ---- partition operations, in slot order ----
  virtual EngineError InitFromEntry(CHardDisk* disk, const PartitionEntry* entry);
  virtual EngineError InitFromExtent(CHardDisk* disk, void* unused, const LibraryExtent* extent);
  virtual EngineError InitFromGptEntry(CHardDisk* disk, void* blockProvider, const PartitionInfoEx* entry);
  virtual EngineError InitAsCopyOf(CHardDisk* disk, CPartitionBase* source);
  virtual EngineError SetActive(bool on);
  virtual EngineError Hide();
  virtual EngineError Unhide();
  // The active flag of the entry. While a step is planned, a second active
  // partition on the disk, or none left, is asked about first; a no leaves
  // the flag as it was (65681).
  virtual EngineError MakeActive();
  virtual EngineError MakeInactive();
  virtual void SetLocked(bool on);
  virtual EngineError LinkNeighbourEntries();
  virtual EngineError Resize(void* request) { return zerr::kInvalidOpcode; }
  virtual EngineError SetSectorCount(std::uint32_t count) { return zerr::kInvalidOpcode; }
  virtual EngineError SetBounds(std::uint32_t first, std::uint32_t last, std::uint32_t unused);
  virtual CPartitionBase* GetNextPartition();
  virtual CPartitionBase* GetPrevPartition();
  virtual EngineError Format(PartitionRecord* record, std::uint32_t flag) { return zerr::kInvalidOpcode; }
  virtual EngineError MoveResizeData(PartitionRecord* record, std::uint32_t flag) { return zerr::kInvalidOpcode; }
  virtual EngineError ConvertFs(PartitionRecord* record, std::uint32_t flag) { return zerr::kInvalidOpcode; }
  virtual EngineError SetLabel(void* request) { return zerr::kInvalidOpcode; }
  virtual EngineError ChangeClusterSize(PartitionRecord* record) { return zerr::kInvalidOpcode; }
  virtual EngineError SetRootEntries(const PartitionRecord* request);
  virtual EngineError SetReservedSectors(const PartitionRecord* request);
  virtual EngineError ConvertToNtfs(std::uint8_t clusterSize);
  virtual EngineError ConvertNtfsToFat();
  virtual EngineError ConvertNtfsToFat32();
  virtual EngineError CreateVorlane() { return zerr::kInvalidOpcode; }
  virtual EngineError CheckFsByEngine() { return zerr::kInvalidOpcode; }
  // The driver's check of an NTFS or HFS+ volume (FAT: the engine's);
  // real mode only.
  virtual EngineError CheckFs(std::uint32_t write, std::uint32_t option, std::uint32_t noMessage);
  virtual EngineError SetStartAndSize(std::uint32_t* start, std::uint32_t size);
  virtual EngineError MoveTo(std::uint32_t* start);
  // The driver's defragmentation; real mode only.
  virtual EngineError DefragmentFs(void* request);
  // The driver's MFT compaction of an NTFS volume (flags at byte 160).
  virtual EngineError DriverControl155(void* request);
  virtual EngineError GetPartitionRecord(PartitionRecord* out);
  virtual EngineError GetAvailableOperations(std::uint8_t out[8]);
  virtual EngineError ReadFsInfo(PartitionRecord* record) { return zerr::kInvalidOpcode; }
  virtual EngineError GetPartitionInfo(PartitionInfo* info);
  virtual EngineError RecordToPartitionInfo(PartitionInfo* info, const PartitionRecord* record);
  virtual EngineError GetExtraInfo(const PartitionInfoEx** out);
  virtual EngineError SetFromPartitionRecord(const PartitionRecord* record);
  virtual EngineError CheckPartitionRecord(const PartitionRecord* record) { return zerr::kInvalidOpcode; }
  virtual EngineError StorePartitionRecord();
  virtual EngineError GetPartitionRecordFull(PartitionRecord* record);
  virtual EngineError GetEntry(PartitionEntry* out);
  virtual EngineError SetEntry(const PartitionEntry* in);
  virtual EngineError QueryFsParams(PartitionRecord* record);
  virtual EngineError QueryFsDefaults(PartitionRecord* record) { return zerr::kInvalidOpcode; }
  virtual EngineError QueryConvertParams(PartitionRecord* record) { return zerr::kInvalidOpcode; }
  virtual EngineError GetConversionOptions(PartitionRecord* record);
  virtual CHardDisk* GetDisk();
  virtual CPc* GetPc();
  virtual bool IsFreeSpace() const { return m_entry.flags & kEntryFree; }
  virtual bool IsPrimary() const { return m_entry.flags & kEntryInMbr; }
  virtual bool IsActive() const { return m_entry.flags & kEntryActive; }
  virtual bool IsHidden() const;
  virtual bool CanHide() const;
  virtual bool IsLocked() const { return m_entry.flags & kEntryLocked; }
  virtual bool IsExtended() const;
  virtual bool IsUnmounted() const { return m_lockDepth != 0; }
  virtual bool IsMountPending() const { return m_lockDepth != 0; }
  virtual bool IsFormatted() const;
  virtual bool IsReadable() const;
  virtual bool HasMountEntry() const { return m_mountPath[0] != 0; }
  virtual bool IsOnDynamicDisk() const;
  virtual bool IsHpfs() const { return GetFsKind() == kFsHpfs; }
  virtual bool IsNtfs() const { return GetFsKind() == kFsNtfs; }
  virtual bool IsHfsPlus() const { return GetFsKind() == kFsHfsPlus; }
  virtual bool IsSwap() const { return GetFsKind() == kFsSwap0 || GetFsKind() == kFsSwap1; }
  virtual bool IsType12() const { return m_entry.typeId == 0x12; }
  virtual bool IsReiserFs() const { return GetFsKind() == kFsReiser; }
  virtual bool IsExt2() const { return GetFsKind() == kFsExt2; }
  virtual bool IsExt3() const { return GetFsKind() == kFsExt3; }
  virtual bool IsExt2Or3() const { return IsExt2() || IsExt3(); }
  virtual bool IsFat32() const { return GetFsKind() == kFsFat32; }
  virtual bool IsFat() const { return IsFormatted() && GetFsKind() <= kFsFat32; }
  virtual bool IsVorlane() const { return m_isVorlane != 0; }
  virtual bool IsSpecial() const { return false; }
  virtual bool IsOnGptDisk() const;
  virtual bool IsGptReserved() const;
  virtual std::uint32_t GetConversionFlag() const { return m_conversionFlag; }
  virtual std::uint32_t GetConversionFlag2() const { return m_conversionFlag2; }
  // Mounts the partition at the request's path or unmounts it (real mode);
  // the request is the mount record of at least 176 bytes.
  virtual EngineError MountAtPath(const std::uint8_t* request, std::uint32_t length);
  virtual std::uint32_t GetReserved109() { return 0; }
  virtual EngineError QueryMountInfo(void* out) { return zerr::kInvalidOpcode; }
  virtual std::int32_t SetDriveLetter(std::int32_t n);
  virtual std::int32_t GetDriveNumber() const { return static_cast<std::int8_t>(m_record.driveNumber & 0xFF); }
  virtual std::int32_t GetIndex() const { return m_index; }
  virtual EngineError ConfirmOperation(std::uint32_t warnings) { return zerr::kInvalidOpcode; }
  virtual std::uint32_t PassThrough115(std::uint32_t value) { return value; }
  virtual EngineError Unmount(std::uint32_t flags);
  virtual EngineError UnmountNoFlags() { return Unmount(0); }
  virtual EngineError UnmountForWrite(std::uint32_t flags);
  virtual EngineError Remount();
  virtual EngineError UnmountAll() { return UnmountForWrite(0); }
  virtual EngineError CloseAndRemount(std::uint32_t unused);
  virtual void IncLockDepth() { ++m_lockDepth; }
  virtual void DecLockDepth() { --m_lockDepth; }
  virtual EngineError CloseMountEntry() { return 0; }
  virtual void SetFlag() { m_mountQuestionFlag = 1; }
  virtual void ClearFlag() { m_mountQuestionFlag = 0; }
  virtual std::uint32_t GetSectorSize() const { return 512; }
  virtual std::uint32_t GetSectorCount() const { return m_entry.lastSector - m_entry.firstSector + 1; }
  virtual std::uint32_t GetUsedSectors();
  virtual std::uint32_t GetClusterCount();
  virtual void SetRecordSectorCount(std::uint64_t count) { m_record.sectorCount = static_cast<std::uint32_t>(count); }
  virtual std::uint64_t GetSectorCount32() const { return GetSectorCount(); }
  virtual void SetRecordFsSectors(std::uint64_t count) { m_record.fsSectors = static_cast<std::uint32_t>(count); }
  virtual std::uint64_t GetClusterCount32() { return GetClusterCount(); }
  virtual EngineError GetLabel(char* out, std::uint32_t size);
  virtual std::uint16_t GetNtfsVersion() { return 0; }
  virtual std::uint32_t GetFirstSector() const { return m_entry.firstSector; }
  virtual std::uint32_t GetLastSector() const { return m_entry.lastSector; }
  virtual std::uint64_t GetEndSector() const { return std::uint64_t{m_entry.lastSector} + 1; }
  virtual std::uint32_t GetSectorsPerCylinder() const { return m_sectorsPerCylinder; }
  virtual std::uint8_t GetTypeId() const { return m_entry.typeId; }
  virtual std::uint8_t ChooseFatTypeId();
  // The FAT type id of this place and size for a volume of `kind` (an
  // unformatted one takes FAT16's by size); the entry is left as it is.
  std::uint8_t FatTypeIdFor(std::uint8_t kind, bool formatted) const;
  virtual std::uint8_t ChooseTypeId(std::uint8_t id);
  virtual std::uint8_t GetTypeIdForFsKind(std::uint8_t kind);
  virtual EngineError SetTypeId(std::uint8_t id);
  virtual const std::uint8_t* GetGptTypeGuid() const { return m_typeGuid; }
  virtual std::uint8_t GetFsKind() const { return m_fsObject ? m_fsObject->Record().fsKind : m_record.fsKind; }
  // The mount name of the partition's file-system kind; null when it has none.
  virtual const char* GetFsName();
  virtual std::uint8_t GetEntryFlagsHigh() const { return EntrySlot(m_entry); }
  virtual std::uint8_t GetPartitionNumber() const;
  virtual std::uint32_t GetDiskIndex() const;
  virtual std::uint32_t GetHiddenSectors() const;
  virtual std::uint32_t GetMinimumSectors(CHardDisk* disk);
  virtual std::uint32_t GetVolumeSectorCount();
  virtual std::uint8_t GetSectorsPerCluster();
  virtual EngineError ReadSectors(std::uint64_t first, std::uint32_t count, void* buffer);
  virtual EngineError WriteSectors(std::uint64_t first, std::uint32_t count, const void* buffer);
  virtual void DescribeShort(IKeyValueWriter* writer);
  virtual void Describe(IKeyValueWriter* writer, const PartitionRecord* request);
  virtual EngineError Reserved160() { return zerr::kInvalidOpcode; }
  virtual EngineError ReadSectorsAbs(std::uint64_t first, std::uint32_t count, void* buffer, void* resultMap) {
    return zerr::kInvalidOpcode;
  }
  virtual EngineError WriteSectorsAbs(std::uint64_t first, std::uint32_t count, const void* buffer) {
    return zerr::kInvalidOpcode;
  }
  virtual EngineError CreatePartition(void* request) { return zerr::kInvalidOpcode; }
  virtual EngineError SearchDeletedPartitions(void* request) { return zerr::kInvalidOpcode; }
  // The driver's free-space pass: every free cluster written with the fill
  // byte, passes times (at least once), stopping at the first failure.
  virtual EngineError FsControl32(std::uint8_t fill, std::uint8_t passes, std::uint32_t option);
  virtual ZYNK::CRWBlock* GetRWBlock(std::uint32_t mode);
  virtual ZYNK::CRWBlock* OpenRWBlock(std::uint32_t readOnly, std::uint32_t unmount);
  virtual void ReleaseRWBlock();
  // Defers the syncs of the open device's writes to its Flush() (on), or
  // syncs what is pending and writes each durably again (off): for a writer
  // that flushes wherever its order needs it. A device of its own kind (an
  // item's) keeps its way. 0 or the sector error.
  EngineError DeferBlockSyncs(bool on);
  virtual void* GetDriver();
  virtual void ReleaseDriver();
  // The driver forgets what it mounted on the device about to be deleted.
  virtual void InformRWBlockDestroy();
  // A record of the volume as the driver sees it: kind, place, cluster
  // size, used and total sectors, label, flags and the short information
  // record. 65683 without the driver, 65555 unformatted.
  virtual EngineError GetRecordFromDriver(PartitionRecord* record);
  // The cached used-cluster bitmap (read once), its cluster count and the
  // volume's first data sector.
  virtual EngineError GetFsData(std::uint32_t* dataStart, const std::uint8_t** bitmap, std::uint32_t* clusters);
  virtual void FreeFsData();
  // Clears the clusters of a file (a path of the volume) in the cached bitmap.
  virtual EngineError ExcludeFileFromBitmap(const char* path);
  virtual std::uint32_t Reserved176() { return 0; }
  // Lists of NUL-ended entries ("C:\\folder\\mask"), ended by an empty one;
  // entries of other drives are skipped. An exclusion's mask matches in
  // every sub-folder, a deletion's in its own folder only.
  virtual EngineError ExcludeFilesFromBitmap(const char* list);
  virtual EngineError DeleteFiles(const char* list);
  // Marks the last boot clean in the Windows folder's bootstat.dat (null:
  // "\\WINDOWS").
  virtual EngineError WriteBootStat(const char* windowsFolder = nullptr);
  virtual std::uint32_t Reserved180() { return 0; }
  virtual EngineError FsControl13(std::uint32_t* bytesPerCluster, std::uint32_t* dataStart);
  // The status map of the cached cluster bitmap for a display of
  // request->cells cells (WipeServices.h); 69658 with the size needed.
  virtual EngineError GetBlockStatusMap(BlockStatusMapRequest* request);
  virtual EngineError GetVolumeSerial64(std::uint8_t out[8]);
  virtual EngineError SetVolumeSerial(const std::uint8_t serial[8]) { return zerr::kInvalidOpcode; }
  virtual EngineError SetNtfsVersion(std::uint16_t version) { return zerr::kInvalidOpcode; }
  virtual EngineError UpdateBootSectDos() { return zerr::kInvalidOpcode; }
  virtual EngineError WriteNtfsBootFile() { return zerr::kInvalidOpcode; }
  virtual const std::uint16_t* GetWideName() const { return m_wideName.get(); }
  virtual const std::uint8_t* GetGuidField() const { return m_partitionGuid; }
  // The partition's name for the driver ("zyn://disk0.part1.partlog1.primaryyes");
  // *length is the buffer's size in, the text's length out (0 and 65562
  // when it does not fit).
  virtual EngineError GetDriverPath(char* buffer, std::uint32_t* length);
  // An HFS+ volume of a GPT disk: its own sectors, with the spare space of
  // the FAT or NTFS neighbour, and the neighbour's handle.
  virtual EngineError FsControl33(std::uint32_t* sectors, std::uint32_t* combined, std::uint32_t* neighbour);
  // The driver shrinks or grows the volume in place to `sectors` (real
  // mode; the partition's own extent is the caller's). 65683 for a volume
  // the driver does not resize.
  virtual EngineError ResizeFsByDriver(std::uint64_t sectors);
  bool ResizeFsByDriverPossible() const { return IsHfsPlus() && !IsFreeSpace() && IsFormatted(); }
  virtual EngineError Reserved192() { return 0x1100B; }
  virtual EngineError Reserved193() { return 0x1100B; }
  virtual std::uint32_t Reserved194() { return 0; }
  // Refreshes kind, cluster size, used and free sectors, serial and label
  // from the driver; a volume no driver takes loses its file-system fields.
  virtual EngineError QueryVolumeInfo(void* out);
  virtual void BuildTableEntry(MbrTableRecord* out, std::uint8_t type, bool active, std::uint32_t first,
                               std::uint32_t relativeStart, std::uint32_t count);
  virtual std::uint32_t AlignStart(std::uint32_t sector, std::uint32_t lowerBound);
  virtual std::uint32_t AlignEnd(std::uint32_t sector);
  virtual void SetExtraFlag(std::uint32_t value) { m_extraFlag = value; }
  virtual EngineError SetWideName(const std::uint16_t* name);
  virtual void SetPartitionGuid(const std::uint8_t guid[16]);
  virtual void SetTypeGuid(const std::uint8_t guid[16]);
  // A partition-table library item (IFDiskItem) whose block device serves
  // the partition from now on; an MBR item that starts elsewhere is not
  // kept.
  virtual EngineError AttachRWBlock(void* provider);
  virtual EngineError Reserved204() { return zerr::kInvalidOpcode; }
  virtual ZYNK::CRWBlock* GetOpenRWBlock();
  virtual EngineError CreateRWBlock(std::uint32_t mode);
  virtual EngineError MountVolume();
  // Reads the used-cluster bitmap (out: a ClusterBitmapOut, may be null).
  virtual EngineError GetClusterBitmap(void* out);
  virtual CPartitionBase* GetOrigin() const { return m_origin; }
  virtual bool IsMounted() const { return m_origin && m_mountPath[0]; }
  virtual EngineError DescribeBackup(void* out) { return zerr::kInvalidOpcode; }
  virtual EngineError BackupToArchive(void* request) { return zerr::kInvalidOpcode; }
  virtual EngineError RestoreFromHeader(void* request) { return zerr::kInvalidOpcode; }
  virtual EngineError RestoreVerify(void* request) { return zerr::kInvalidOpcode; }
  virtual EngineError RestoreFiles(void* request) { return zerr::kInvalidOpcode; }
  virtual EngineError PrepareRestore(void* request) { return zerr::kInvalidOpcode; }
  virtual void FreeArchiveState() {}
  virtual EngineError ApplySettingsForBackup(void* settings) { return zerr::kInvalidOpcode; }
  virtual EngineError RefreshBootSector() { return zerr::kInvalidOpcode; }

  // ---- non-virtual helpers ----
  const PartitionEntry& Entry() const { return m_entry; }
  const PartitionRecord& Record() const { return m_record; }
  CFsObject* GetFsObject() const { return m_fsObject.get(); }
  // The volume of the partition the probes know by its signature but do not
  // take (ext4, a damaged volume): null when it has a file system they take
  // or none. Such a partition is never cut, moved over or wiped as free.
  const UnsupportedFs* GetUnsupportedFs() const;
  // The refusal of work that needs a file system the partition lacks: the
  // one naming its unsupported volume, else `otherwise`.
  EngineError NoFsRefusal(EngineError otherwise) const;
  // The partition number of the information record: the GPT entry's, else
  // the MBR slot + 1 of a primary partition or 5 + the logical's position.
  std::uint32_t InfoPartitionNumber(bool primary, std::uint32_t slot);
  CHardDisk* Disk() const { return m_disk; }
  CExtendedPartition* GetOwnerExtended() const { return m_ownerExtended; }
  void SetOwners(CHardDisk* disk, CExtendedPartition* extended) {
    m_disk = disk;
    m_ownerExtended = extended;
  }
  const char* GetMountPath() const { return m_mountPath; }
  void SetMountPath(const char* path);
  // Looks the partition's mount directory up in the system's mount table.
  void RefreshMountPath();
  // Where the running system has a mount over any of the partition's
  // sectors, whatever names its source (a node of the partition, a loop
  // device over its range); "" when none has.
  std::string SystemMountPoint() const;
  const std::uint8_t* GetVolumeSerialBytes() const { return m_volumeSerial; }
  void SetVolumeSerialCache(const std::uint8_t serial[8]);
  void SetRecordProbed(bool on) { m_recordProbed = on ? 1 : 0; }
  void InvalidateSerialCache() { m_serialCached = 0; }
  bool IsRecordProbed() const { return m_recordProbed != 0; }
  bool IsServiceType() const;
  // Whether operations on this partition keep restart data: every partition
  // of a disk of the machine (basic or dynamic); not a disk that exists only
  // in the model.
  bool UsesRestartProtection() const;
  // The container whose list holds the partition: the disk for primaries and
  // free space at the top level, the extended partition for logicals.
  CVContainer* ListOwner() const;
  // The raw 16-byte record the entry was read from, kept for dumps.
  void SetRawRecord(const MbrTableRecord& r) { m_rawRecord = r; }
  const MbrTableRecord& RawRecord() const { return m_rawRecord; }
  // Reads count sectors at a sector relative to the partition start, refusing
  // any that lie outside the partition.
  EngineError ReadOwnSectors(std::uint64_t first, std::uint32_t count, void* buffer);
  // The last sector of the cylinder of a sector, of the cylinder before it,
  // and the first sector of the next cylinder.
  std::uint32_t CylinderEndOf(std::uint32_t sector) const;
  // Free sectors as the driver last reported them.
  std::uint64_t GetFreeSectors() const { return m_freeSectors; }
  // Re-reads the saved DOS boot sector (BOOTSECT.DOS) and gives it the
  // partition's boot-sector parameters; nothing without the file.
  EngineError RefreshBootSectDosFile();
  std::uint32_t CylinderEndBefore(std::uint32_t sector) const;
  std::uint32_t NextCylinderOf(std::uint32_t sector) const;

 protected:
  explicit CPartitionBase(std::int32_t kind);
  void DropDriverVolume();
  // The driver's type bit of the mounted volume: the origin's, which holds
  // the driver for the objects of later steps.
  std::uint32_t DriverFsType() const { return m_origin && m_origin != this ? m_origin->m_driverFsType : m_driverFsType; }
  // The attached library item's device and reference, given back.
  void ReleaseItemBlock();
  void DetachItem();
  EngineError OpenItemBlock(bool readOnly);
  EngineError ClusterFigures(std::uint32_t* bytesPerCluster, std::uint64_t* total, std::uint64_t* used,
                             std::uint64_t* dataStart);
  EngineError ForEachListedFile(const char* list, bool deleting);
  void RefreshEntryChs();
  void RebuildContainer();

  std::uint32_t m_plannedSize = 0;
  std::uint32_t m_plannedStart = 0;
  std::uint8_t m_volumeSerial[8] = {};
  std::uint32_t m_serialCached = 0;
  char m_mountPath[256] = {};
  PartitionRecord m_record{};
  std::unique_ptr<CFsObject> m_fsObject;
  PartitionEntry m_entry{};
  std::int32_t m_lockDepth = 0;
  std::uint16_t m_windowsLetterCode = 0;
  std::uint32_t m_conversionFlag = 0;
  std::uint32_t m_conversionFlag2 = 0;
  std::uint32_t m_isVorlane = 0;
  std::uint32_t m_mountQuestionFlag = 1;
  std::uint32_t m_rawWritesEnabled = 1;
  CHardDisk* m_disk = nullptr;
  DriveParams m_driveParams{};
  CExtendedPartition* m_ownerExtended = nullptr;
  std::uint32_t m_openFlags = 0;
  ZYNK::CRWBlock* m_rwBlock = nullptr;
  std::int32_t m_rwBlockRefs = 0;
  std::uint32_t m_remountOnRelease = 0;
  void* m_driver = nullptr;
  std::int32_t m_driverRefs = 0;
  std::uint32_t m_driverFsType = 0;
  void* m_fsData = nullptr;
  std::uint32_t m_sectorsPerCylinder = 0;
  std::unique_ptr<std::uint16_t[]> m_wideName;
  std::uint8_t m_partitionGuid[16] = {};
  std::uint8_t m_typeGuid[16] = {};
  std::uint32_t m_recordProbed = 0;
  std::unique_ptr<CDiskRangeBlock> m_ownBlock;
  std::unique_ptr<std::uint8_t[]> m_clusterBitmap;  // 8-byte head, then one bit per cluster
  std::uint32_t m_bitmapClusters = 0;
  std::uint64_t m_freeSectors = 0;
  std::uint32_t m_extraFlag = 0;
  void* m_blockProvider = nullptr;
  CPartitionBase* m_origin = nullptr;
  PartitionInfoEx m_layoutInfo{};
  std::int8_t m_index = 0;
  std::uint16_t m_ntfsVersion = 0;
  MbrTableRecord m_rawRecord{};
  IFDiskItem* m_attachedItem = nullptr;  // referenced while attached
  CRWBlockEx* m_itemBlock = nullptr;     // the item's device while open
};

// A primary or logical partition, or a stretch of free space (kind 13).
class CPartition : public CPartitionBase {
 public:
  CPartition() : CPartitionBase(kKindPartition) {}

  EngineError InitFromEntry(CHardDisk* disk, const PartitionEntry* entry) override;
  EngineError SetSectorCount(std::uint32_t count) override;

  // Operations of CPartition appended after those of CPartitionBase.
  EngineError SearchDeletedPartitions(void* request) override;

  virtual EngineError InitFromPartition(CPartitionBase* extended, const PartitionEntry* entry);
  virtual EngineError InitFromExtentOf(CPartitionBase* extended, void* unused, const LibraryExtent* extent);
  virtual EngineError InitAsCopyOfOther(CPartitionBase* partition, CPartitionBase* source);
  virtual EngineError ResizeEntry(std::uint32_t* size, bool align);
  virtual EngineError Reserved225() { return zerr::kInvalidOpcode; }

  // The file-system changes through the file-system core (FsServices.h):
  // "not supported" where the core, or its engine for the kind, is absent.
  EngineError Format(PartitionRecord* request, std::uint32_t confirm) override;
  EngineError QueryFsDefaults(PartitionRecord* record) override;
  EngineError SetLabel(void* request) override;
  EngineError CheckFsByEngine() override;
  EngineError MoveResizeData(PartitionRecord* record, std::uint32_t noRestart) override;
  EngineError ConvertFs(PartitionRecord* request, std::uint32_t confirm) override;
  EngineError ChangeClusterSize(PartitionRecord* request) override;
  // Rewrites the geometry and hidden sectors of a FAT or NTFS boot sector
  // and of its backup (FAT32's in the reserved area, NTFS's behind the
  // volume) from the partition's place.
  EngineError UpdateBootSectDos() override;
  // After a copy's data reached its new place (applied only): the boot
  // sectors and the DOS boot-sector file name that place, and a Windows on
  // the volume finds its last boot marked clean. A volume without those
  // files is left as it is.
  EngineError FinishCopy();
  // While planned: a FAT16 or FAT12 volume that a new size takes to the
  // FAT16 limit goes on as FAT32 only when the user agrees (question 7).
  EngineError ConfirmFat32Growth(std::uint32_t sectors);
  // Refuses the reset of extended partitions and free space; a reset
  // partition keeps no file system (type id 0x04).
  EngineError ExtendedWipe(void* request) override;
  // After a wipe of all its sectors: no file system is left, the record
  // says unformatted and an MBR entry takes type id 0x04. Refused (65556)
  // for extended partitions, free space and locked entries.
  EngineError ForgetFileSystem();
  // FAT through the core's defragmenter, NTFS through the driver.
  EngineError DefragmentFs(void* request) override;
  // NTFS, HFS+ and every volume of a GPT disk through the driver; the
  // other volumes through the core's used-block map.
  EngineError GetClusterBitmap(void* out) override;
  // The version word of an NTFS volume (69642 for other kinds), through
  // the NTFS engine when applied.
  EngineError SetNtfsVersion(std::uint16_t version) override;
  std::uint16_t GetNtfsVersion() override;
  // The type id the partition's kind calls for, or the hidden backup
  // partition's; a hidden partition stays hidden. Service partitions and
  // type 0xBC keep theirs. Runs after every change of the file system.
  virtual EngineError MarkVorlaneType();
  // Makes the partition the hidden backup partition (an unformatted one is
  // formatted as NTFS first).
  EngineError CreateVorlane() override;
  // Resizes at the present start: with tolerance a change below one
  // cylinder is none; a size below the used sectors by less than a cylinder
  // is raised to them, by more refused; a FAT16 volume reaching the FAT16
  // limit asks first. Options: the verify and surface-test bits. The
  // disk's move runs it, with restart protection where the disk has it.
  // On free space: a partition from the request's first to its last sector
  // (FreeSpaceSpan, inside the free space, else 69642), or over the volume
  // found at that start, with the volume's type id and size. In an extended
  // partition a start on the free space's first sector moves to the logical
  // start (69645 when no room is left there).
  EngineError CreatePartition(void* request) override;
  using CPartitionBase::Resize;
  EngineError Resize(std::uint32_t sectors, bool option6, bool option5, bool tolerance);

  // Resizes the entry and lets the disk rewrite its layout.
  EngineError SetSize(std::uint32_t size, bool align);
  // Whether the core can bring this partition's file system to a new size.
  bool CanResizeFs() const;
  // Brings the file system to a new sector count at its present start; commit
  // (the table for the new size, may be null) runs once the file system has
  // it, inside the job's restart protection. While a step is planned only
  // commit runs and the model takes the new size.
  EngineError ResizeFsInPlace(std::uint32_t sectors, bool noRestart, PartitionCommitFn commit, void* context);
  // Whether ResizeFsInPlace to `sectors` would be taken, judged by the core
  // on the volume as it stands, reading only: asked before the first write
  // of an operation whose later job resizes it. 0 while a step is planned.
  EngineError CheckFsResize(std::uint32_t sectors);
  // While a step is planned: the model takes the size a job gives the
  // volume.
  void NoteFsSize(std::uint32_t sectors);

 private:
  enum : std::uint32_t { kConfirmFormat = 516, kConfirmConvert = 105 };
  // The questions before a format or conversion (planning only).
  EngineError ConfirmChange(std::uint32_t action, const PartitionRecord& request);
  // Runs a job of the core on the record, unmounted, with restart protection
  // unless noRestart or the disk exists only in the model.
  EngineError RunFsJob(PartitionRecord* record, bool noRestart, PartitionCommitFn commit, void* context);
  // The type id of a new kind, the hidden-backup flag that follows from it,
  // then MarkVorlaneType.
  EngineError TakeKindType(std::uint8_t kind);
  // Where the settings ask for it, the hidden backup partition's boot
  // sector carries its OEM name (applied only).
  EngineError WriteVorlaneOemName();
};

// Model-object tests of the partition kinds (null accepted).
bool IsPartitionOrExtended(const CVObject* object);
// The model object as a partition (kinds 13, 17 and 21), or null.
inline CPartitionBase* AsPartition(CVObject* object) {
  return IsPartitionObject(object) ? static_cast<CPartitionBase*>(object) : nullptr;
}
// The partition object behind a record's handle (kinds 13, 17 and 21), or null.
CPartitionBase* ResolvePartition(ZHandle handle);
// The next or previous partition object that is not free space.
CPartitionBase* GetNextAllocatedPartition(CPartitionBase* partition);
CPartitionBase* GetPrevAllocatedPartition(CPartitionBase* partition);

// A new partition object of type T, or null when it, or the file-system
// object every partition carries, could not be allocated: a partition
// without one would pass for one of no known file system.
template <class T>
T* NewPartitionObject() {
  std::unique_ptr<T> p(new (std::nothrow) T());
  if (!p || !p->GetFsObject()) return nullptr;
  return p.release();
}
