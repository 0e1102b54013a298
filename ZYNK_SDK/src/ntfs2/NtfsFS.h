#pragma once
// The mounted NTFS volume: geometry, system files, the record cache, the
// cluster and record bitmaps, transfers, allocation and the flush.
#include <cstdint>

#include "ZYNK_SDK/src/api/Bitmap.h"
#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/RunArray.h"
#include "ZYNK_SDK/src/api/SurfaceVerify.h"
#include "ZYNK_SDK/src/ntfs2/NtfsRecord.h"

namespace ZYNK {

// Mount options the NTFS driver gives a meaning.
enum : std::uint32_t {
  NTFS_OPT_DOS_NAMES = 0x1,
  NTFS_OPT_CASE_SENSITIVE = 0x4,  // decided by Mount itself
  NTFS_OPT_LIST_SYSTEM = 0x8,
  NTFS_OPT_MAX_COMPRESSION = 0x10,
  NTFS_OPT_ALT_OEM_NAME = 0x20,
  NTFS_OPT_NO_SHORT_NAMES = 0x40,
  NTFS_OPT_KEEP_DIRTY = 0x20000000,
  // Mounts a dirty or hibernated volume writable all the same.
  NTFS_OPT_FORCE = 0x40000000,
};

class CNtfsFileRecord;
class CNtfsAttribute;
class CNtfsIndex;
class CNtfsSecurity;

// Checks an NTFS boot sector; `alternative` allows the OEM name "QUVO    ".
bool CheckNtfsBootSector(const NtfsBootSector& boot, bool alternative);

class CNtfsFS : public CFileSystem {
 public:
  CNtfsFS(CMemoryManager* manager, CStrings* strings, CTime* time);
  ~CNtfsFS() override;

  std::uint32_t Mount(CRWBlock* block, std::uint32_t options) override;
  std::uint32_t OpenRoot() override;
  std::uint32_t Flush() override;
  // Flush, then the device's own: everything written so far is on the disk
  // before anything written later (for a device that defers its syncs).
  std::uint32_t FlushDurably();
  // Moves $MFT's data into the free run at `lcn` (as many clusters as it
  // has). Every check is made first; `refused` names why $MFT is left as
  // it is. The records are copied and flushed, record 0 naming the new run
  // is written into it, then the boot sector points there: only once that
  // write is on the disk do records go through the new run. The mirror's
  // record 0 and the boot sector's copy follow, and the old clusters are
  // freed last. After a failed write past the copy nothing more is written.
  std::uint32_t MoveMftToRun(std::uint32_t lcn, std::uint8_t* buffer, std::uint32_t bufferClusters,
                             IMessage* progress, const char** refused);
  std::uint32_t GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters, std::uint32_t& clusterSize,
                              unsigned char* serial, STRType labelType, void* label, std::uint32_t labelSize,
                              VolumeState* state, std::uint32_t* bytesPerSector) override;
  std::uint32_t SetVolumeInfo(const unsigned char* serial, STRType labelType, const void* label,
                              VolumeState state) override;
  std::uint32_t FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                            std::uint32_t outSize, std::uint32_t* returned) override;
  bool CompareNames(STRType type, const void* a, const void* b, std::uint32_t n, bool caseInsensitive) override;
  std::uint32_t OpenById(std::uint32_t number, CFSObject** out) override;

  // What a check counts: records, files, directories, errors (clusters used
  // twice or not marked, runs past the volume, unreadable records), lost
  // clusters (marked but unused), bad clusters, bytes of system files and
  // of $LogFile.
  struct t_CheckCounts {
    std::uint32_t records, files, directories, errors, lost, badClusters;
    std::uint64_t metaBytes, logBytes;
  };
  std::uint32_t CheckClusters(IMessage* message, t_CheckCounts* counts);

  // Sets up a volume of the given geometry on a device without reading a
  // boot sector or system files: records are read from the device's start.
  // For structures built in memory (unit tests and fuzzers).
  std::uint32_t MountGeometry(CRWBlock* block, std::uint32_t recordSize, std::uint32_t clusterSize,
                              std::uint32_t indexBlockSize);

  virtual bool IsRecordFree(std::uint32_t number);
  virtual std::uint32_t TransferSectors(const std::uint64_t* first, std::uint32_t count, void* buffer, bool write);
  virtual std::uint32_t TransferClusters(std::uint32_t first, std::uint32_t count, void* buffer, bool write);
  virtual std::uint32_t TransferRecord(std::uint32_t number, void* buffer, bool write);

  // Reads bytes of the volume at any byte offset (whole sectors underneath).
  std::uint32_t ReadVolumeBytes(std::uint64_t offset, void* buffer, std::uint32_t length);
  bool IsBadRange(std::uint32_t first, std::uint32_t count);
  bool IsProtectedRecord(std::uint32_t number) const;
  // Records whose security lives in the store on NTFS 3.x.
  static bool UsesSecurityId(std::uint32_t number) { return number != 3 && number != 4 && number != 5 && number != 7; }
  // The 160-byte $AttrDef entry of a type (null when none); loaded once.
  const std::uint8_t* FindAttrDef(std::uint32_t type);
  // Record numbers of $ObjId, $Quota and $Reparse in $Extend (0 when absent).
  std::uint32_t GetExtendRecord(int which) const { return m_nExtendIds[which]; }
  bool IsReadOnly() const { return m_bReadOnly; }
  // Whether a writing driver could mount this volume writable: not when the
  // device is read-only, nor when the volume is dirty or hibernated (unless
  // forced).
  bool IsWritableState() const { return m_bWritable; }
  std::uint32_t GetFreeClusters() const;
  CWindowBitmap* GetClusterBitmap() const { return m_pClusterBitmap; }
  CStoredBitmap* GetRecordBitmap() const { return m_pRecordBitmap; }

  // The volume's own $UpCase (the built-in table when it has none).
  std::uint16_t Upcase(std::uint16_t c) const { return m_pUpcase != nullptr ? m_pUpcase[c] : UpcaseBuiltIn(c); }
  // Name order of $I30: upper-case units by the volume's table, then length.
  std::int32_t CollateNames(const std::uint16_t* a, std::uint32_t la, const std::uint16_t* b, std::uint32_t lb,
                            bool exact) const;

  // The security store of NTFS 3.x ($Secure), opened on first use.
  std::uint32_t OpenSecurity();
  // A security id for a descriptor (NTFS 3.x: stored once in $Secure).
  std::uint32_t AddSecurity(const std::uint8_t* descriptor, std::uint32_t length, std::uint32_t* id, bool* created);
  // A descriptor by its id, allocated through the memory manager (the
  // caller frees it).
  std::uint32_t ReadSecurity(std::uint32_t id, std::uint8_t** descriptor, std::uint32_t* length);

  // File records shared through a 256-bucket cache; every Get is paired
  // with a Release.
  std::uint32_t GetFileRecord(std::uint32_t number, CNtfsFileRecord** out);
  void ReleaseFileRecord(CNtfsFileRecord* record);

  // One decompressed unit of one stream (key: record, type, instance), so
  // that two streams of one file never see each other's data.
  struct t_UnitCache {
    std::uint32_t record = 0xFFFFFFFF, type = 0, instance = 0, unit = 0xFFFFFFFF;
    std::uint32_t generation = 0;
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
  };
  t_UnitCache& UnitCache() { return m_unitCache; }
  void InvalidateUnitCache() { m_unitCache.record = 0xFFFFFFFF; }

  // Memory held by the mounted volume; the record, when given, receives the
  // total and the sums of the open directories and files (u32 each, then a
  // zero word). Total in the low half of the answer, directories in the high.
  std::uint64_t GetFootprint(std::uint8_t* record16);
  // Whether $MFTMirr held the same bytes as the start of $MFT at mount.
  bool MirrorMatches() const { return m_bMirrorMatches; }
  std::uint32_t GetMirroredRecordCount() const { return m_nMirroredRecords; }

  // The 224-byte statistics block of the volume's own transfers.
  static constexpr std::uint32_t kStatisticsSize = 224;
  const std::uint8_t* GetStatistics() const { return m_statistics; }
  // Raises a counter of the block (unsigned, wrapping).
  void AddStatistic32(std::uint32_t offset, std::uint32_t n) {
    zbits::PutLE32(m_statistics + offset, zbits::GetLE32(m_statistics + offset) + n);
  }
  void AddStatistic64(std::uint32_t offset, std::uint64_t n) {
    zbits::PutLE64(m_statistics + offset, zbits::GetLE64(m_statistics + offset) + n);
  }

  std::uint32_t GetRecordSize() const { return m_nRecordSize; }
  std::uint32_t GetClusterSize() const { return m_nClusterSize; }
  std::uint32_t GetSectorSize() const { return m_nBytesPerSector; }
  std::uint32_t GetIndexBlockSize() const { return m_nIndexBlockSize; }
  std::uint32_t GetClusterCount() const { return m_nClusterCount; }
  std::uint32_t GetOptions() const { return m_nOptions; }
  std::uint16_t GetVersion() const { return m_nVersion; }
  std::uint32_t GetMftRecordCount() const { return m_nMftRecords; }
  bool WasDirtyAtMount() const { return m_bDirtyAtMount != 0; }
  bool IsHibernated() const { return m_bHibernated; }
  std::uint64_t GetSerialNumber() const { return m_nSerial; }
  CNtfsAttribute* GetMftData() const { return m_pMftData; }
  CTime* GetTimeService() const { return m_pTime; }
  // Bias of the time service, in 100-ns units.
  std::int64_t TimeBias() const;
  // The current time as NTFS stores it (UTC, 100-ns units).
  std::uint64_t NowUtc() const;

  // ---- writing ----
  // Called before any change reaches the disk: refuses a read-only volume
  // and marks the volume dirty (once) before its first write.
  std::uint32_t BeginWrite();
  // Writes bytes of the volume at any byte offset (partial sectors are read
  // first).
  std::uint32_t WriteVolumeBytes(std::uint64_t offset, const void* buffer, std::uint32_t length);
  // Free clusters as runs added to `runs` from `vcn` on, near `hint`; all or
  // nothing (0xA0000123 when the volume has too few).
  std::uint32_t AllocateClusters(std::uint32_t count, std::uint32_t hint, CRunArray* runs, std::uint32_t vcn);
  // Clusters stay taken until the next flush has written every structure
  // that could still name them; only then are they free for reuse.
  std::uint32_t FreeClustersLater(std::uint32_t lcn, std::uint32_t count);
  // The clusters one non-resident piece maps, freed the same way.
  std::uint32_t FreePieceLater(const t_NtfsAttr& piece);
  // A free record number, the MFT grown when none is left; the bit is set.
  std::uint32_t AllocateRecord(std::uint32_t* number);
  // A free record for a piece of $MFT's own attributes: one of the records
  // kept free below the first user record, inside $MFT's first run, so that
  // a reader finds it before it knows the later runs. Never grows the MFT.
  std::uint32_t AllocateMftExtension(std::uint32_t* number);
  // The record is marked unused and its number freed at the next flush,
  // after the indexes that named it were written.
  std::uint32_t FreeRecordLater(std::uint32_t number);
  // Formats a new base or extension record in a record object.
  std::uint32_t FormatRecord(CNtfsRecord* record, std::uint32_t number, std::uint16_t flags,
                             const std::uint64_t* baseReference);
  // Writes a record through its cache object.
  std::uint32_t SaveRecord(CNtfsRecord* record) { return record->Flush(); }
  // Indexes of directories changed in memory and written at the next flush.
  std::uint32_t GetDirIndex(std::uint32_t number, CNtfsIndex** out);
  // Any index of a kind on a record ($O of $ObjId, $R of $Reparse), held
  // and written the same way.
  std::uint32_t GetIndex(std::uint32_t number, std::uint32_t kind, CNtfsIndex** out);
  // The object-id and reparse stores' entries of a file (the kinds asked):
  // dropped when the file goes, moved to a new file reference when its
  // record moves.
  static constexpr std::uint32_t kStoredObjectId = 1, kStoredReparse = 2;
  std::uint32_t UpdateStoredIds(CNtfsFileRecord* record, const std::uint64_t* newReference,
                                std::uint32_t kinds = kStoredObjectId | kStoredReparse);
  // Enters a file's new object id (its first 16 bytes) or reparse tag in
  // its store; `taken` is false when another file holds that object id.
  std::uint32_t EnterStoredId(CNtfsFileRecord* record, std::uint32_t kind, const std::uint8_t* value, bool* taken);
  // A file attribute bit of the file's standard information (reparse
  // point 0x400, compressed 0x800).
  std::uint32_t SetAttributeBit(CNtfsFileRecord* record, std::uint32_t bit, bool set);
  // The sparse file bit (0x200) set when any data stream of the file is
  // sparse, cleared when none is.
  std::uint32_t FollowSparseBit(CNtfsFileRecord* record);
  void ReleaseDirIndex(CNtfsIndex* index);
  // Indexes nothing holds stay in memory, the last ones opened first, so
  // that the next change of the same folder need not read it whole again; `keep`
  // of them stay, changed ones always until they are written. One whose
  // record changed meanwhile (its clusters moved, the record reused) is
  // opened afresh when it is asked for again.
  void KeepIndexes(std::uint32_t keep);
  void ForgetIndex(std::uint32_t number);
  // The security id given to new files: the parent's.
  bool HasSecurityIds() const { return m_nVersion >= 0x300; }
  // The dirty flag on disk, set or cleared.
  std::uint32_t WriteDirtyFlag(bool dirty);
  // The volume's state as a caller sets it: kept until a caller changes it
  // again, so that the unmount leaves a volume set dirty dirty. Clean only
  // once everything changed is on disk.
  std::uint32_t SetDirtyState(bool dirty);
  // Moves records in use down into free ones (when asked) and truncates
  // the MFT's free tail. The report: records and free records from 24 on,
  // before; records moved; records and free records after.
  std::uint32_t CompactMft(bool move, bool truncate, std::uint32_t report[5]);
  // Moves the records of a file that lie at or above `limit` to the lowest
  // free numbers, with every reference to them (index entries, a folder's
  // children, base references, the attribute list, the object-id and
  // reparse stores). System files and open objects stay; `moved` counts
  // the records that moved.
  std::uint32_t MoveFileBelow(std::uint32_t number, std::uint32_t limit, std::uint32_t* moved);
  bool IsOpenObject(std::uint32_t number);
  // The label in $Volume; the serial number in both boot sectors.
  std::uint32_t WriteLabel(const std::uint16_t* units, std::uint32_t n);
  std::uint32_t WriteSerial(std::uint64_t serial);
  // Whether every change was written without error (the volume is then
  // marked clean when it is closed).
  bool HadWriteError() const { return m_bWriteError; }
  void NoteWriteError() { m_bWriteError = true; }

 private:
  std::uint32_t ExtendMft();
  // The children of a folder name it by a new reference.
  std::uint32_t RetargetChildren(std::uint32_t folder, std::uint64_t newReference);
  // Whether a move can carry every reference to the file over: each of its
  // names in its folder's index, each child's name of a folder, and its
  // attribute list. 0xA000011C when not; nothing is changed.
  std::uint32_t CheckMoveReferences(CNtfsFileRecord* record, std::uint32_t number, bool baseMoves);
  std::uint32_t FlushPending();
  std::uint32_t VolumeBytes(std::uint64_t offset, std::uint8_t* data, std::uint32_t length, bool write);
  struct t_DirIndex {
    CNtfsIndex* index;
    std::uint32_t number;
    std::uint32_t kind;
    std::uint32_t refs;
    t_DirIndex* next;
  };
  t_DirIndex* m_pDirIndexes = nullptr;
  static constexpr std::uint32_t kIndexesKept = 4;
  bool m_bSavingIndexes = false;
  struct t_FreeRun {
    std::uint32_t lcn, count;
  };
  t_FreeRun* m_pFreeRuns = nullptr;
  std::uint32_t m_nFreeRuns = 0, m_nFreeRunCap = 0;
  // Clusters and records taken since their bitmaps were last written: their
  // bits reach the disk before any record is written that could name them,
  // so that a cut in between never leaves a used cluster or record free.
  t_FreeRun* m_pNewRuns = nullptr;
  std::uint32_t m_nNewRuns = 0, m_nNewRunCap = 0;
  std::uint32_t* m_pNewRecords = nullptr;
  std::uint32_t m_nNewRecords = 0, m_nNewRecordCap = 0;
  bool m_bWritingAllocations = false;
  std::uint32_t WriteNewAllocations();
  void NoteNewRun(std::uint32_t lcn, std::uint32_t count);
  void NoteNewRecord(std::uint32_t number);
  // The byte of the record's bit, from the bitmap in memory to $MFT:$BITMAP.
  std::uint32_t StoreRecordBit(std::uint32_t number);
  std::uint32_t* m_pFreeRecords = nullptr;
  std::uint32_t m_nFreeRecords = 0, m_nFreeRecordCap = 0;
  std::uint32_t m_nAllocHint = 0;
  bool m_bDirtyMarked = false;
  bool m_bWriteError = false;
  bool m_bChanged = false;
  // While set, clusters a stream takes are marked in $Bitmap on disk before
  // its record names them (a cut in between leaves no used cluster free).
  bool m_bAllocationsFirst = false;
  std::uint32_t FlushClusterBitmap();
  std::uint8_t* m_pRecordScratch = nullptr;

  static std::uint16_t UpcaseBuiltIn(std::uint16_t c);
  std::uint32_t ReadBootSector();
  std::uint32_t OpenMft();
  std::uint32_t OpenMftMirr(bool compare);
  std::uint32_t CompareMftMirr();
  // One control call: buffers, and for per-object codes the object named
  // by the record's first word with its file record.
  struct t_ControlCall {
    const std::uint8_t* in;
    std::uint32_t inSize;
    std::uint8_t* out;
    std::uint32_t outSize;
    std::uint32_t* returned;
    CFSObject* object;
    CNtfsFileRecord* record;
  };
  std::uint32_t ControlStatistics(t_ControlCall& call);
  // Query codes of the volume (ControlVolume.cpp), per-object queries
  // (ControlObject.cpp), growing, shrinking, sizing and wiping
  // (NtfsMaintenance.cpp).
  std::uint32_t ControlHere(t_ControlCall& call, std::uint32_t code);
  std::uint32_t ControlVolume(t_ControlCall& call, std::uint32_t code);
  std::uint32_t ControlFileCounts(t_ControlCall& call);
  std::uint32_t ControlObject(t_ControlCall& call, std::uint32_t code);
  std::uint32_t ObjectDescriptor(CNtfsFileRecord* record, std::uint8_t** descriptor, std::uint32_t* length);
  std::uint32_t ObjectInfo(t_ControlCall& call);
  std::uint32_t StreamList(t_ControlCall& call);
  std::uint32_t FileRecords(t_ControlCall& call);
  // Per-object changes (ControlChange.cpp): the codes, a descriptor stored
  // for a record (none: removed), its object id taken away, a new hard link
  // named by a path.
  std::uint32_t ControlChange(t_ControlCall& call, std::uint32_t code);
  std::uint32_t SetObjectSecurity(CNtfsFileRecord* record, const std::uint8_t* descriptor, std::uint32_t length);
  std::uint32_t DeleteObjectId(CNtfsFileRecord* record);
  std::uint32_t LinkByPath(CFSObject* object, std::uint32_t type, const std::uint8_t* path, std::uint32_t bytes);
  std::uint32_t ControlMaintenance(t_ControlCall& call, std::uint32_t code);
  std::uint32_t ControlWipe(t_ControlCall& call);
  bool HasOpenObjects() const;
  std::uint32_t RefuseWhenBusy(IMessage* message);
  // The cluster count and $Bitmap, $BadClus:$Bad follow a new sector count;
  // `bad` lists unreadable added sectors.
  std::uint32_t ResizeVolume(std::uint64_t sectors, const t_BadRange* bad);
  // Sector 0, checked, into the sector buffer, with its sector count.
  std::uint32_t LoadBootSector(std::uint64_t* totalSectors);
  // Both boot sectors with the volume's sector count.
  std::uint32_t WriteBootSectors();
  // Bytes [from, to) of the cluster map into $Bitmap.
  std::uint32_t StoreBitmapBytes(std::uint64_t from, std::uint64_t to);
  // A copy of the boot sector as it stands at a sector past the volume.
  std::uint32_t CopyBootSectorTo(std::uint64_t sector);
  std::uint32_t SystemFilesEnd(std::uint64_t* end);

 public:
  struct t_WipeContext {
    IMessage* message;
    t_FillFunction* fill;
    std::uint8_t* buffer;
    std::uint32_t bufferClusters;
    std::uint32_t failures;
    std::uint32_t report[6];
  };

 private:
  // Attributes wipe their own tails through it.
  friend class CNtfsAttribute;
  std::uint32_t WipeClusters(std::uint32_t first, std::uint32_t count, t_WipeContext& w);
  std::uint32_t WipeTails(t_WipeContext& w);
  std::uint32_t WipeStreamTail(CNtfsFileRecord* record, const t_NtfsAttr& attr, t_WipeContext& w, bool* wiped);
  std::uint32_t WipeIndexSlack(CNtfsFileRecord* record, const t_NtfsAttr& attr, t_WipeContext& w);
  // Reads, writes or deletes one stream of an object.
  std::uint32_t ControlStream(t_ControlCall& call, std::uint32_t code);
  std::uint32_t ControlAttributeBit(t_ControlCall& call, std::uint32_t bit);
  std::uint32_t OpenBadClus();
  std::uint32_t ReadVolumeInformation();
  std::uint32_t OpenBitmap();
  std::uint32_t LoadUpcase();
  void DetectHibernation();
  void FindExtendRecords();
  std::uint32_t LoadAttrDef();
  std::uint32_t CheckSystemName(CNtfsFileRecord* record, const char* name);
  void DropCache(bool all);
  // A record freed or taken again is read afresh: its cached set goes.
  void ForgetRecord(std::uint32_t number);

  std::uint32_t m_nOptions = 0;
  CRWBlock* m_pBlock = nullptr;
  std::uint64_t m_nTotalSectors = 0;
  std::uint64_t m_nDeviceSectors = 0;
  std::uint32_t m_nRecordSize = 0;
  std::uint32_t m_nBytesPerSector = 0;
  std::uint32_t m_nSectorsPerCluster = 0;
  std::uint32_t m_nIndexBlockSize = 0;
  std::uint32_t m_nClusterSize = 0;
  std::uint32_t m_nMftCluster = 0;
  std::uint32_t m_nMftMirrCluster = 0;
  std::uint32_t m_nClusterCount = 0;
  std::uint32_t m_nMftRecords = 0;
  std::uint64_t m_nSerial = 0;

  struct t_CacheEntry {
    CNtfsFileRecord* record;
    t_CacheEntry* next;
    std::uint32_t refs;
  };
  t_CacheEntry* m_buckets[256] = {};
  std::uint32_t m_nCached = 0;

  CNtfsFileRecord* m_pMftRecord = nullptr;
  CNtfsAttribute* m_pMftData = nullptr;
  CNtfsAttribute* m_pMftBitmap = nullptr;
  CNtfsAttribute* m_pBadClus = nullptr;
  CNtfsAttribute* m_pMftMirrData = nullptr;
  std::uint32_t m_nMirroredRecords = 0;
  bool m_bMirrorMatches = true;
  CNtfsAttribute* m_pBitmapData = nullptr;
  CStoredBitmap* m_pRecordBitmap = nullptr;
  CWindowBitmap* m_pClusterBitmap = nullptr;
  std::uint8_t* m_pSectorBuffer = nullptr;
  std::uint16_t* m_pUpcase = nullptr;

  std::uint16_t m_nVersion = 0x300;
  std::uint16_t* m_pLabel = nullptr;
  std::uint32_t m_nLabelLength = 0;
  std::uint8_t m_bDirtyAtMount = 0;
  std::uint8_t m_bDirtyNow = 0;
  bool m_bHibernated = false;
  bool m_bReadOnly = true;
  bool m_bWritable = false;  // what the volume state would allow
  bool m_bMftOpen = false;
  std::uint32_t m_nExtendIds[3] = {};
  CNtfsSecurity* m_pSecurity = nullptr;
  std::uint8_t* m_pAttrDef = nullptr;
  std::uint32_t m_nAttrDefCount = 0;
  bool m_bAttrDefTried = false;
  bool m_bExtendDone = false;
  bool m_bSecurityTried = false;
  t_UnitCache m_unitCache;
  std::uint8_t m_statistics[kStatisticsSize] = {};
};

}  // namespace ZYNK
