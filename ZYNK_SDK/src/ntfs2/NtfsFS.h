#pragma once
// The NTFS driver: the mounted volume, cached file records with their
// extension records, attribute data, $I30 indexes, directories and files.
#include <cstdint>
#include <cstring>

#include "ZYNK_SDK/src/api/Bitmap.h"
#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/api/FormatParams.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/RunArray.h"
#include "ZYNK_SDK/src/api/SurfaceVerify.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "ZYNK_SDK/src/ntfs2/NtfsExtents.h"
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
class CNtfsAttrList;

// Makes room for `more` items after `count` in an array of the memory
// manager, its capacity doubled (at least `first`); false without memory,
// the array then as it was.
template <typename T>
bool GrowArray(CMemoryManager* manager, T*& array, std::uint32_t count, std::uint32_t& capacity, std::uint32_t more,
               std::uint32_t first) {
  if (count + more <= capacity) return true;
  std::uint32_t grown = capacity ? capacity * 2 : first;
  while (grown < count + more) grown *= 2;
  auto* bigger = static_cast<T*>(manager->Malloc(grown * sizeof(T)));
  if (bigger == nullptr) return false;
  if (count) std::memcpy(bigger, array, count * sizeof(T));
  if (array) manager->Free(array);
  array = bigger;
  capacity = grown;
  return true;
}

// Checks an NTFS boot sector; `alternative` allows the OEM name "QUVO    ".
bool CheckNtfsBootSector(const NtfsBootSector& boot, bool alternative);

// Cluster sizes an NTFS volume of that many sectors may be formatted with;
// false when no NTFS fits it. Without a record only the answer is given.
bool GetNtfsFormatParameters(std::uint64_t sectors, std::uint16_t sectorSize, t_FormatParams* params);

class CNtfsFS : public CFileSystem {
 public:
  CNtfsFS(CMemoryManager* manager, CStrings* strings, CTime* time);
  ~CNtfsFS() override;

  std::uint32_t Mount(CRWBlock* block, std::uint32_t options) override;
  std::uint32_t OpenRoot() override;
  std::uint32_t Flush() override;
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

// A base record with its attribute list and extension records.
class CNtfsFileRecord : public CNtfsRecord {
 public:
  explicit CNtfsFileRecord(CNtfsFS* volume) : CNtfsRecord(volume) {}
  ~CNtfsFileRecord() override;

  // Reads the record, its attribute list and extension records.
  std::uint32_t Load(std::uint32_t number);

  // One piece of an attribute: the record that holds it and the attribute.
  struct t_Piece {
    const CNtfsRecord* record;
    t_NtfsAttr attr;
  };
  // Calls `visit` on every piece of the attribute in the order of the
  // attribute list (or of the record); stops at a non-zero answer.
  template <typename F>
  std::uint32_t ForEachPiece(std::uint32_t type, const std::uint16_t* name, std::uint32_t nameLength, F&& visit,
                             bool anyName = false);
  // First piece of the attribute, none when absent.
  t_Piece FindFirst(std::uint32_t type, const std::uint16_t* name, std::uint32_t nameLength);

  // The $FILE_NAME of a namespace (or the first one, for -1), copied out
  // with its name; false when there is none.
  bool FindFileNameByNamespace(int nameSpace, NtfsFileName* name, std::uint16_t* nameText,
                               std::uint32_t* nameLength);
  std::uint32_t GetFileInfo(t_FileInfo* info);
  std::uint32_t GetLinkCount() const { return Header().linkCount; }
  // Memory held by the record set (object, buffers, list, extensions).
  std::uint32_t GetMemoryUse() const;
  std::uint16_t GetSequence() const { return Header().sequenceNumber; }
  bool HasAttributeList() const { return m_pList != nullptr; }

  // ---- changing the attributes of the set ----
  // Changes between BeginEdit and CommitEdit stay in memory. The commit
  // stores the attribute list (in the base record, or in clusters of its
  // own when too large), writes the records that hold attributes, the base
  // record last, and lets emptied extension records go at the next flush.
  // AbortEdit puts every record and the list back as they were.
  std::uint32_t BeginEdit();
  std::uint32_t CommitEdit();
  void AbortEdit();
  // Commit when `rc` is 0, else abort; answers the first error.
  std::uint32_t EndEdit(std::uint32_t rc) {
    if (rc != 0) {
      AbortEdit();
      return rc;
    }
    return CommitEdit();
  }
  // A piece of the set: the record that holds it and the attribute.
  struct t_Place {
    CNtfsRecord* record;
    t_NtfsAttr attr;
    explicit operator bool() const { return bool(attr); }
  };
  // The piece of an attribute that starts at a VCN (0 for a resident one).
  t_Place FindPlace(std::uint32_t type, const std::uint16_t* name, std::uint32_t nameLength,
                    std::uint32_t lowestVcn = 0);
  // A piece of any name of that type whose `match` answers true.
  template <typename F>
  t_Place FindPlaceIf(std::uint32_t type, F&& match);
  // A new attribute: into the base record when it fits, else into an
  // extension record (the file gets an attribute list when it has none).
  std::uint32_t AddAttribute(const std::uint8_t* image, std::uint32_t length, t_Place* placed = nullptr);
  // A new image of a piece: in its record when it fits, else moved.
  std::uint32_t ReplaceAt(const t_Place& place, const std::uint8_t* image, std::uint32_t length,
                          t_Place* placed = nullptr);
  std::uint32_t RemoveAt(const t_Place& place);
  // Every piece of a non-resident attribute laid out again from the first
  // piece's image (its header up to the mapping pairs) and the runs of
  // `clusters` clusters: as many runs as fit go into each piece.
  std::uint32_t StoreNonResident(const std::uint8_t* header, std::uint32_t headerLength, const CRunArray* runs,
                                 std::uint32_t clusters, t_Place* first = nullptr);
  // Every record of the set (the base record first), extension records
  // read as needed.
  std::uint32_t LoadExtensions();
  std::uint32_t GetExtensionCount() const { return m_nExtensions; }
  CNtfsRecord* GetExtension(std::uint32_t i) const { return m_pExtensions[i]; }

 private:
  struct t_ListEntry {
    std::uint32_t type;
    std::uint32_t lowestVcn;
    std::uint32_t record;
    std::uint16_t instance;
    std::uint8_t nameLength;
    std::uint16_t name[255];
  };
  std::uint32_t LoadAttributeList();
  const CNtfsRecord* RecordOf(std::uint32_t number) { return EditableRecordOf(number); }
  CNtfsRecord* EditableRecordOf(std::uint32_t number);
  CNtfsRecord* Editable(const CNtfsRecord* record);
  // The entries of the list as the lookups use them, taken again from the
  // list being changed.
  std::uint32_t CacheList(const CNtfsAttrList& list);
  std::uint32_t SyncList();
  std::uint32_t EnsureList();
  std::uint32_t AddEntryFor(CNtfsRecord* holder, const t_NtfsAttr& attribute);
  void RemoveEntryFor(CNtfsRecord* holder, const t_NtfsAttr& attribute);
  // Inserts into the first record of the set that takes it: the base record
  // (when asked), the extension records, a new one.
  template <typename F>
  std::uint32_t PlaceSomewhere(bool tryBase, bool distinct, std::uint32_t type, const std::uint8_t* name,
                               std::uint32_t nameLength, F&& insert, t_Place* placed);
  std::uint32_t NewExtension(CNtfsRecord** out);
  std::uint32_t StoreList();
  std::uint32_t MoveOutLargest();

  t_ListEntry* m_pList = nullptr;
  std::uint32_t m_nListCount = 0;
  CNtfsRecord** m_pExtensions = nullptr;
  std::uint32_t m_nExtensions = 0;
  // Edit state: the list being changed, every record as it was, records
  // and list clusters taken during the edit.
  CNtfsAttrList* m_pEdit = nullptr;
  std::uint8_t* m_pSnapshot = nullptr;
  std::uint32_t m_nSnapshots = 0;
  bool m_bEditing = false;
  bool m_bListChanged = false;
  static constexpr std::uint32_t kMaxNewRecords = 64;
  std::uint32_t m_newRecords[kMaxNewRecords] = {};
  std::uint32_t m_nNewRecords = 0;
  CRunArray* m_pNewListRuns = nullptr;
  // The header of a non-resident list replaced in this edit: its clusters
  // are let go only once the commit has written the new one.
  std::uint8_t* m_pRetiredList = nullptr;
  std::uint32_t RetireList(const t_NtfsAttr& old);
};

template <typename F>
CNtfsFileRecord::t_Place CNtfsFileRecord::FindPlaceIf(std::uint32_t type, F&& match) {
  t_Place found{nullptr, {}};
  (void)ForEachPiece(
      type, nullptr, 0,
      [&](const t_Piece& p) -> std::uint32_t {
        if (!match(p.attr)) return 0;
        found = t_Place{Editable(p.record), p.attr};
        return 1;
      },
      true);
  return found;
}

// Data of one attribute (resident or not, sparse or compressed).
class CNtfsAttribute : public CMemBased {
 public:
  explicit CNtfsAttribute(CNtfsFS* volume);
  ~CNtfsAttribute() override;

  // 0xA000010E when the record has no such attribute.
  std::uint32_t Open(CNtfsFileRecord* record, std::uint32_t type, const std::uint16_t* name, std::uint32_t nameLength);
  std::uint32_t Read(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done);
  // Clusters as stored (compressed data stays compressed), sparse as zeros.
  std::uint32_t ReadRaw(std::uint64_t offset, void* buffer, std::uint32_t length);
  // The device sectors behind a block of the stream (sectors of the
  // volume's size); first all ones when the block has no direct place
  // (resident, sparse, compressed, past the initialized size).
  std::uint32_t GetPhysicalLocation(std::uint64_t block, bool forWriting, std::uint64_t* first, std::uint64_t* count);

  // Writing. The pieces are changed wherever in the file's records they
  // live; the records are written at once. Compressed streams are written
  // by LZNT1 units. Encrypted streams hold ciphertext only their owner's
  // key makes, so writes to them are refused (0xA0000124).
  // Writes bytes, growing the attribute when they end past its size.
  std::uint32_t Write(std::uint64_t offset, const void* data, std::uint32_t length, std::uint32_t* done);
  // Bytes of clusters already allocated (used for system files, blocks and
  // records): no size changes.
  std::uint32_t WriteInPlace(std::uint64_t offset, const void* data, std::uint32_t length);
  // A new data size: a resident value grows in its record or moves to
  // clusters; a non-resident one gains or frees clusters.
  std::uint32_t SetSize(std::uint64_t size);
  // The sizes of the record's copy of the attribute, with the runs.
  std::uint32_t SaveHeader();
  // A stream's layout: its runs, header flags, compression unit, allocated
  // and valid sizes.
  struct t_Layout {
    CRunArray* runs;
    std::uint16_t flags;
    std::uint8_t unit;
    std::uint64_t allocated, initialized;
  };
  // Puts a rebuilt layout in place and writes the header; when the write
  // fails `old` is put back and the answer says why.
  std::uint32_t SaveLayout(const t_Layout& fresh, const t_Layout& old);
  // Declares the bytes up to the data size written (they were, in place).
  std::uint32_t MarkInitialized();
  // Stores the data compressed (LZNT1 units) or plain: copied into new
  // clusters, switched by one record write, the old clusters freed after
  // the next flush.
  std::uint32_t ChangeCompression(bool compress);

  // Whole-stream operations (types in NtfsExtents.h). The extents from a
  // VCN up to the data's last cluster as a retrieval pointer list of at
  // most `maxEntries` extents (0xA0000126 when more remain; the list holds
  // those that fit); `used` receives its size.
  std::uint32_t GetExtents(std::uint32_t firstVcn, std::uint8_t* list, std::uint32_t maxEntries, std::uint32_t* used);
  // Maps the list's extents from its first VCN on (the stream ends there
  // before); their clusters must be free and in the volume, each used once
  // (else 0xA0000101 and nothing changes). The stream then ends at the last
  // extent; the record is written.
  std::uint32_t PlaceExtents(const std::uint8_t* list, std::uint32_t length);
  // Every extent in order to the visitor, or, without one, the statistics
  // into `context` (a t_ExtentStats the caller zeroed).
  std::uint32_t WalkExtents(ExtentVisitor visit, void* context);
  // Moves a stream's clusters, data kept, into the free run at `lcn` (as
  // many clusters as it holds; the holes of a sparse or compressed stream
  // stay holes; 0xA0000101 when the run is not free; encrypted streams
  // answer "not supported"): the run is taken and the copy made
  // and flushed before one record write names it; the old clusters are
  // freed after the next flush. `buffer` holds `bufferClusters` clusters;
  // `progress` hears of every piece copied (AddPosition, in clusters).
  std::uint32_t MoveToRun(std::uint32_t lcn, std::uint8_t* buffer, std::uint32_t bufferClusters,
                          IMessage* progress = nullptr);
  // The two halves of a move for callers that switch the records
  // themselves. PlanRun lays the stream's runs into the run at `lcn`
  // (holes kept) in `fresh` and counts its clusters, checking that the run
  // is free; CopyIntoRun takes the run, copies the clusters into it and
  // flushes, the records untouched (the run is let go again on failure).
  std::uint32_t PlanRun(std::uint32_t lcn, CRunArray* fresh, std::uint32_t* clusters);
  // Takes runs that the caller has made the stream's record name; answers
  // the old ones, which the caller deletes.
  CRunArray* AdoptRuns(CRunArray* runs) {
    CRunArray* old = m_pRuns;
    m_pRuns = runs;
    return old;
  }
  std::uint32_t CopyIntoRun(const CRunArray* fresh, std::uint32_t lcn, std::uint32_t clusters, std::uint8_t* buffer,
                            std::uint32_t bufferClusters, IMessage* progress);
  // Makes the stream sparse: units that hold only zeros give their
  // clusters back (after the next flush); `freed` counts them.
  std::uint32_t MakeSparse(std::uint32_t* freed);
  // Makes a sparse stream plain: its holes below the end of the data get
  // clusters of zeros, and the sparse flag goes.
  std::uint32_t MakePlain();
  // Overwrites the allocated bytes past the valid data through the wipe's
  // buffer and fill; `changed` tells whether any byte was written.
  std::uint32_t WipeTail(CNtfsFS::t_WipeContext& wipe, bool* changed);

  std::uint64_t GetDataSize() const { return m_nDataSize; }
  std::uint32_t GetInstance() const { return m_nInstance; }
  std::uint64_t GetAllocatedSize() const { return m_nAllocatedSize; }
  std::uint64_t GetInitializedSize() const { return m_nInitializedSize; }
  std::uint16_t GetFlags() const { return m_nFlags; }
  bool IsResident() const { return m_bResident; }
  const CRunArray* GetRuns() const { return m_pRuns; }
  std::uint32_t GetMemoryUse() const;
  // First LCN of VCN 0, or 0xFFFFFFFF.
  std::uint32_t FirstCluster() const;
  // True when any cluster of the range lies in one of the runs.
  bool MapsAnyOf(std::uint32_t first, std::uint32_t count) const;

 private:
  std::uint32_t ReadRawBytes(std::uint64_t offset, std::uint8_t* out, std::uint32_t length);
  std::uint32_t ReadCompressed(std::uint64_t offset, std::uint8_t* out, std::uint32_t length);
  std::uint32_t LoadUnit(std::uint32_t unit, std::uint8_t* out);
  std::uint32_t WriteRawBytes(std::uint64_t offset, const std::uint8_t* data, std::uint32_t length);
  // The first piece of this attribute with an edit of its record set open.
  std::uint32_t FindOwnPiece(CNtfsFileRecord** record, CNtfsFileRecord::t_Place* piece);
  std::uint32_t MakeNonResident(std::uint64_t size);
  std::uint32_t ResizeResident(std::uint64_t size, bool* fitted);
  std::uint32_t ZeroRange(std::uint64_t from, std::uint64_t to);
  std::uint32_t MapHoles(std::uint64_t from, std::uint64_t to, bool* mapped);
  // Compressed streams: the unit size (refused for units other than 16
  // clusters of at most 4 KiB), one unit's data placed, writes and size
  // changes by units, and a resident value moved to compressed units.
  std::uint32_t UnitLayout(std::uint32_t* unitBytes) const;
  std::uint32_t StoreUnit(std::uint32_t unit, const std::uint8_t* data, std::uint32_t valid, std::uint8_t* packed);
  std::uint32_t WriteUnits(std::uint64_t offset, const std::uint8_t* data, std::uint32_t length);
  std::uint32_t ResizeUnits(std::uint64_t size);
  std::uint32_t MakeCompressedNonResident(std::uint64_t size);

  CNtfsFS* m_pVolume;
  std::uint16_t m_name[256] = {};
  std::uint32_t m_nNameLength = 0;
  CRunArray* m_pRuns = nullptr;
  std::uint8_t* m_pValue = nullptr;  // resident value
  std::uint32_t m_nRecord = 0, m_nType = 0, m_nInstance = 0;
  std::uint64_t m_nDataSize = 0, m_nAllocatedSize = 0, m_nInitializedSize = 0;
  std::uint16_t m_nFlags = 0;
  std::uint8_t m_nCompressionUnit = 0;
  bool m_bResident = false;
};

// The hash $Secure files descriptors under: each 32-bit word added to the
// hash rotated left by 3.
std::uint32_t SecurityHash(const std::uint8_t* descriptor, std::uint32_t length);

// Collation of view-index keys: negative, 0 or positive as the key sorts
// before, with or after the entry's key. Keys are little-endian words.
// One unsigned 32-bit word ($SII); lengths are not looked at.
std::int32_t CollateULong(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                          std::uint32_t entryKeyLength, const void* context);
// Hash, then (with a context) the security id ($SDH).
std::int32_t CollateSecurityHash(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                                 std::uint32_t entryKeyLength, const void* context);
// Unsigned 32-bit words in order over the common length; a longer key with
// an equal prefix is greater ($O, $R).
std::int32_t CollateULongs(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                           std::uint32_t entryKeyLength, const void* context);

// The index kinds: name, indexed type, collation rule and minimum key length
// each kind's root must carry.
enum t_IndexKind : std::uint32_t {
  INDEX_FILE_NAMES = 0,   // $I30
  INDEX_SECURITY_ID,      // $SII of $Secure
  INDEX_SECURITY_HASH,    // $SDH of $Secure
  INDEX_OBJECT_ID,        // $O of $Extend\$ObjId
  INDEX_REPARSE,          // $R of $Extend\$Reparse
  INDEX_KIND_COUNT,
};
struct t_IndexKindInfo {
  std::uint16_t name[4];
  std::uint32_t nameLength;
  std::uint32_t indexedType;
  std::uint32_t collation;
  std::uint32_t minimumKey;
};
const t_IndexKindInfo& GetIndexKind(t_IndexKind kind);

// An $I30 (or other) index: root in the record, blocks in $INDEX_ALLOCATION.
class CNtfsIndex : public CMemBased {
 public:
  explicit CNtfsIndex(CNtfsFS* volume);
  ~CNtfsIndex() override;

  std::uint32_t Open(CNtfsFileRecord* record, const std::uint16_t* name, std::uint32_t nameLength);
  // Opens the index of a kind; a root of another indexed type or collation
  // rule is damage.
  std::uint32_t OpenKind(CNtfsFileRecord* record, t_IndexKind kind);

  // An entry copied out of its node (header, key, and child VCN when any).
  struct t_Entry {
    std::uint8_t bytes[4096 + 64];
    std::uint32_t length;
    std::uint64_t FileReference() const { return zbits::GetLE64(bytes); }
    std::uint32_t KeyLength() const { return zbits::GetLE16(bytes + 10); }
    const std::uint8_t* Key() const { return bytes + 16; }
  };
  // Key-order walk with an explicit path; false at the end.
  struct t_Path {
    struct Frame {
      std::int64_t vcn;  // -1 for the root
      std::uint32_t offset;
      bool childDone;
    } frames[32];
    std::uint32_t depth = 0;
    bool started = false;
  };
  std::uint32_t Next(t_Path& path, t_Entry* entry);
  // Physical-order walk: the root's entries, then those of every block in
  // use (its bit set in the index bitmap) by rising VCN. Every entry comes
  // once, in no key order; cheaper than the key-order walk for scans.
  struct t_PhysicalPath {
    std::int64_t vcn = -1;  // -1: the root
    std::uint32_t offset = 0;
    std::uint64_t vcnCount = 0;  // taken once when the walk starts
    bool started = false;
  };
  std::uint32_t NextPhysical(t_PhysicalPath& path, t_Entry* entry);
  // Positions a path so that Next gives the first entry whose name is not
  // below `name` ($I30 order).
  std::uint32_t SeekName(t_Path& path, const std::uint16_t* name, std::uint32_t length);
  // $I30 lookup of a name; 0xA000010E when absent.
  std::uint32_t FindName(const std::uint16_t* name, std::uint32_t length, bool exact, t_Entry* entry);
  // Lookup in a view index keyed by one little-endian u32 ($SII).
  std::uint32_t FindU32(std::uint32_t key, t_Entry* entry);
  // Exact lookup of a view-index key by the index's own collation rule
  // (0x10, 0x12 or 0x13); 0xA000010E when absent. `context` makes $SDH
  // compare the security id after the hash.
  std::uint32_t FindKey(const void* key, std::uint32_t keyLength, bool context, t_Entry* entry);
  // $SDH: the first entry with a hash, then the following ones while the
  // hash stays the same (0xA000010E past them).
  std::uint32_t FindHash(t_Path& path, std::uint32_t hash, t_Entry* entry);
  std::uint32_t NextWithHash(t_Path& path, std::uint32_t hash, t_Entry* entry);
  // $O by its 16-byte object id; $R by tag and file reference.
  std::uint32_t FindObjectId(const std::uint8_t id[16], t_Entry* entry);
  std::uint32_t FindReparse(std::uint32_t tag, std::uint64_t reference, t_Entry* entry);
  std::uint32_t BlockCount() const;
  // Allocation size in VCN units (0 for a root-only index).
  std::uint64_t VcnCount() const;
  std::uint32_t GetMemoryUse() const;
  std::uint32_t GetIndexedType() const { return m_nIndexedType; }
  std::uint32_t GetCollation() const { return m_nCollation; }

  // Changing a file-name index. From the first change its entries are held
  // in memory in key order (lookups and walks use them); Save lays the tree
  // out again, writes the nodes that differ from the tree on disk into
  // blocks that tree does not use (a node holding the very same entries and
  // children keeps its block, unwritten), then switches root and bitmap in
  // one record write, so that a write cut short leaves the old tree or the
  // new one.
  // Adds an entry (header and $FILE_NAME key, no child); 0xA000010F when
  // that exact name is there.
  std::uint32_t InsertEntry(const std::uint8_t* entry, std::uint32_t length);
  // Removes the entry of a name that refers to the record.
  std::uint32_t RemoveEntry(const std::uint16_t* name, std::uint32_t length, std::uint32_t record);
  // Replaces the key of the entry of a name (same name, new times or sizes).
  std::uint32_t UpdateEntry(const std::uint8_t* entry, std::uint32_t length);
  // View indexes ($O, $R, $SII, $SDH) take InsertEntry with their own keys;
  // this removes the entry of a key (0xA000010E when absent).
  std::uint32_t RemoveKey(const std::uint8_t* key, std::uint32_t keyLength);
  std::uint32_t Save(CNtfsFileRecord* record);
  bool IsChanged() const { return m_bChanged; }
  // A digest of the record's sequence number and of every piece of the
  // index's attributes: equal digests, the index describes the record.
  std::uint64_t Fingerprint(CNtfsFileRecord* record);
  std::uint64_t GetFingerprint() const { return m_nFingerprint; }
  void SetFingerprint(std::uint64_t value) { m_nFingerprint = value; }
  bool IsHeld() const { return m_bLoaded; }
  std::uint32_t HeldCount() const { return m_nEntries; }

 private:
  std::uint32_t LoadEntries();
  // Position of a name among the held entries: the first not below it,
  // and whether it equals it exactly.
  std::uint32_t Position(const std::uint16_t* name, std::uint32_t length, bool* exact) const;
  std::uint32_t PositionOfKey(const std::uint8_t* key, std::uint32_t keyLength, bool* exact) const;
  // A key against a held entry's, by the index's rule.
  std::int32_t CompareHeld(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entry) const;
  std::uint32_t NextBlockSlot(const std::uint8_t* used, std::uint32_t usedBytes, std::uint8_t* taken,
                              std::uint32_t* slot);
  std::uint32_t WriteBlock(std::uint32_t slot, const std::uint8_t* entries, std::uint32_t length, bool children);
  std::uint32_t EnsureAllocation(CNtfsFileRecord* record);
  std::uint32_t SaveRoot(CNtfsFileRecord* record, const std::uint8_t* entries, std::uint32_t length, bool children,
                         const std::uint8_t* bitmap, std::uint32_t bitmapBytes);
  std::uint8_t** m_pEntries = nullptr;
  std::uint32_t m_nEntries = 0, m_nEntryCap = 0;
  // Beside each held entry the id it was given when it was loaded, added
  // or changed: equal ids are equal entries.
  std::uint32_t* m_pIds = nullptr;
  std::uint32_t m_nNextId = 1;
  std::uint64_t m_nFingerprint = 0;
  // The nodes of the tree on disk: those the last save laid out, or the
  // leaves the entries were loaded from. A node is its entries (by id) with
  // the child left of each, and the child of its end entry.
  struct t_NodeItem {
    std::uint32_t id;
    std::int64_t child;
  };
  struct t_Node {
    std::uint32_t depth, firstId, at, count, slot;
    std::int64_t end;
  };
  struct t_Layout {
    t_Node* nodes = nullptr;
    std::uint32_t nodeCount = 0, nodeCap = 0;
    t_NodeItem* items = nullptr;
    std::uint32_t itemCount = 0, itemCap = 0;
  } m_layout;
  void FreeLayout(t_Layout& layout);
  // Adds a node (its items from `items`); false without memory.
  bool AddNode(t_Layout& layout, const t_Node& node, const t_NodeItem* items);
  // Sorts the layout's nodes by depth and first id for FindNode.
  void SortLayout(t_Layout& layout);
  const t_Node* FindNode(std::uint32_t depth, std::uint32_t firstId) const;
  // Makes room for one more held entry; drops the held entry at a position.
  std::uint32_t GrowEntries();
  void RemoveHeld(std::uint32_t at);
  bool m_bLoaded = false, m_bChanged = false;
  std::uint16_t m_name[8] = {};
  std::uint32_t m_nNameLength = 0;
  std::uint8_t m_nClustersPerBlock = 0;
  template <typename C>
  std::uint32_t SeekTo(t_Path& path, C&& notBelow);
  // Whether a block number's bit is set in the index bitmap.
  std::uint32_t IsBlockInUse(std::uint64_t block, bool* used);
  // A node's entry area: bytes and the length of valid entries.
  std::uint32_t Node(std::int64_t vcn, const std::uint8_t** entries, std::uint32_t* length);
  std::uint32_t EntryAt(const std::uint8_t* entries, std::uint32_t length, std::uint32_t offset,
                        std::uint32_t* entryLength, std::uint16_t* flags);
  template <typename C>
  std::uint32_t Find(C&& compare, t_Entry* entry);

  CNtfsFS* m_pVolume;
  CNtfsAttribute* m_pAlloc = nullptr;
  CNtfsAttribute* m_pBitmap = nullptr;
  std::uint64_t m_nBitmapByteAt = ~0ULL;  // one byte of the bitmap kept
  std::uint8_t m_nBitmapByte = 0;
  std::uint32_t m_nIndexedType = 0;
  std::uint32_t m_nMinimumKey = 0;
  bool m_bRootIndex = false;  // counts into the root directory's statistics
  std::uint8_t* m_pRoot = nullptr;  // entries of the root node
  std::uint32_t m_nRootLength = 0;
  std::uint32_t m_nBlockSize = 0;
  std::uint32_t m_nVcnSize = 0;
  std::uint32_t m_nCollation = 0;
  struct t_Block {
    std::int64_t vcn = -2;
    std::uint32_t stamp = 0;
    std::uint8_t* data = nullptr;
    std::uint32_t entriesOffset = 0, entriesLength = 0;
  } m_blocks[8];
  std::uint32_t m_nStamp = 0;
  std::uint32_t m_nLastBlock = 0;  // the slot Node answered from last
};

// The names a rename has just added (a long name and its DOS name, or
// none), which the removal of the old ones leaves alone.
struct t_NameList {
  const std::uint16_t* name[2];
  std::uint32_t length[2];
  std::uint16_t dos[13];
};

class CNtfsDir : public CDir {
 public:
  CNtfsDir(CNtfsFS* volume);
  ~CNtfsDir() override;

  // Opens the directory on a record (the root: no parent).
  std::uint32_t Open(CFSObject* parent, std::uint32_t number);

  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) override;
  std::uint32_t GetId() override { return m_nRecord; }
  std::uint32_t Flush(bool release) override;
  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;

  std::uint32_t OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t CreateDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t CreateFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t Delete(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) override;
  std::uint32_t GetNextEntry(CEnum* e, t_FileInfo* info) override;
  std::uint32_t GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) override;
  std::uint32_t SetEntryInfo(STRType type, const void* name, std::uint32_t length, const t_FileInfo* info,
                             std::uint32_t fieldMask) override;
  std::uint32_t Rename(STRType type, const void* oldName, std::uint32_t oldLength, STRType newType,
                       CFSObject* target, const void* newName, std::uint32_t newLength) override;
  std::uint32_t GetIdByName(STRType type, const void* name, std::uint32_t length, std::uint32_t* number) override;

  // The entry of a name (any string type); 0xA000010E when absent.
  std::uint32_t Lookup(STRType type, const void* name, std::uint32_t length, CNtfsIndex::t_Entry* entry);
  std::uint32_t FillNames(const CNtfsIndex::t_Entry& entry, int mode, t_FileInfo* info);
  CNtfsIndex* GetIndex() const { return m_pIndex; }
  CNtfsFS* GetVolume() const { return m_pVolume; }

 private:
  std::uint32_t OpenChild(const CNtfsIndex::t_Entry& entry, bool directory, CFSObject** out);
  std::uint32_t CreateObject(STRType type, const void* name, std::uint32_t length, bool directory, CFSObject** out);
  // Adds a $FILE_NAME naming this directory to a record and the entry for
  // it to this index.
  // With `dosName`, on a volume that keeps DOS names, the name gets its
  // 8.3 partner (or is its own, namespace 3).
  std::uint32_t AddName(CNtfsFileRecord* record, const std::uint16_t* name, std::uint32_t length, bool directory,
                        bool dosName, t_NameList* added = nullptr);
  // The namespace of a long name (3: its own 8.3 name; 1: `dos` is its
  // partner, unique in this folder; 0: no DOS name).
  std::uint8_t MakeDosName(const std::uint16_t* name, std::uint32_t n, std::uint16_t* dos, std::uint32_t* dosLength);
  // Takes a name of a record out of this directory: the index entry and the
  // record's $FILE_NAME (with its DOS partner).
  std::uint32_t RemoveName(CNtfsFileRecord* record, const std::uint16_t* name, std::uint32_t length,
                           const t_NameList* keep = nullptr);
  std::uint32_t FreeFile(CNtfsFileRecord* record);

 public:
  std::uint32_t CreateLink(CFSObject* existing, STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetSequence() const { return m_nSequence; }
  std::uint32_t ListEaNames(void* buffer, std::uint32_t size, std::uint32_t* length) override;
  std::uint32_t GetEa(const void* name, std::uint32_t nameLength, void* buffer, std::uint32_t size,
                      std::uint32_t* length) override;
  std::uint32_t SetEa(const void* name, std::uint32_t nameLength, const void* value, std::uint32_t valueLength,
                      std::uint32_t flags) override;
  std::uint32_t RemoveEa(const void* name, std::uint32_t nameLength) override;

 public:
  // Listing positions remembered after an enumerator closes, so that a host
  // that reopens a listing at position n resumes near it.
  void SavePosition(class CNtfsDirEnum* e);
  void SeekEnum(class CNtfsDirEnum* e, std::uint32_t position);
  void TrimCache() override;

 private:
  struct t_PositionSlot {
    std::uint32_t stamp, position;
    std::uint16_t* name;
    std::uint32_t length;
  } m_positions[8] = {};

  CNtfsFS* m_pVolume;
  std::uint32_t m_nRecord = 0;
  std::uint16_t m_nSequence = 0;
  CNtfsIndex* m_pIndex = nullptr;
};

class CNtfsFile : public CFile {
 public:
  explicit CNtfsFile(CNtfsFS* volume);
  ~CNtfsFile() override;

  std::uint32_t Open(CFSObject* parent, std::uint32_t number);
  // Makes Read and GetSize work on a named $DATA stream (none: the unnamed).
  std::uint32_t SelectStream(const std::uint16_t* name, std::uint32_t length);
  // Names of the $DATA streams, each NUL-terminated, unnamed one left out.
  std::uint32_t ListStreams(std::uint16_t* buffer, std::uint32_t units, std::uint32_t* used);
  // The selected stream's attribute (null for a file without data).
  CNtfsAttribute* GetData() const { return m_pData; }

  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) override;
  std::uint32_t GetId() override { return m_nRecord; }
  std::uint32_t Flush(bool release) override;
  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetSize(std::uint64_t* size, std::uint64_t* validSize) override;
  std::uint32_t SetSize(const std::uint64_t* size, const std::uint64_t* validSize) override;
  std::uint32_t Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) override;
  std::uint32_t Write(const std::uint64_t* position, std::uint32_t* done, const void* data,
                      std::uint32_t length) override;
  std::uint32_t MapClusters(const std::uint64_t* vcn, bool allocate, std::uint32_t* length,
                            std::uint64_t* lcn) override;
  // Extended attributes: names compared exactly; SetEa flags 0x1 create
  // when absent, 0x2 replace when present, 0x4 mark as needed.
  std::uint32_t ListEaNames(void* buffer, std::uint32_t size, std::uint32_t* length) override;
  std::uint32_t GetEa(const void* name, std::uint32_t nameLength, void* buffer, std::uint32_t size,
                      std::uint32_t* length) override;
  std::uint32_t SetEa(const void* name, std::uint32_t nameLength, const void* value, std::uint32_t valueLength,
                      std::uint32_t flags) override;
  std::uint32_t RemoveEa(const void* name, std::uint32_t nameLength) override;
  // Swaps the unnamed data of two files of the volume (names stay).
  std::uint32_t ExchangeData(CFSObject* other) override;
  // Compresses or uncompresses the unnamed data, with the file's attribute
  // bit.
  std::uint32_t SetCompression(bool compress);
  // Makes the unnamed data sparse (all-zero units freed) with the file's
  // attribute bit; `sink` hears how many clusters went.
  std::uint32_t MakeSparse(IMessage* sink, std::uint32_t* freed);
  // Makes the unnamed data plain (its holes filled with clusters of zeros)
  // and clears the file's sparse bit.
  std::uint32_t MakePlain();

 private:
  // The sizes of the unnamed data that the file's names carry in their
  // folders' indexes: taken at open, written to every entry when the data
  // has changed them (at a flush and at the close).
  std::uint32_t NoteNamedSizes();
  std::uint32_t SyncNamedSizes();

  CNtfsFS* m_pVolume;
  std::uint32_t m_nRecord = 0;
  CNtfsAttribute* m_pData = nullptr;
  std::uint64_t m_nNamedSize = 0, m_nNamedAllocated = 0;
};

// $Secure: descriptors by id through $SII, stored in the $SDS stream.
class CNtfsSecurity : public CMemBased {
 public:
  explicit CNtfsSecurity(CNtfsFS* volume);
  ~CNtfsSecurity() override;
  std::uint32_t Open();
  std::uint32_t Read(std::uint32_t id, std::uint8_t** descriptor, std::uint32_t* length);
  // The id of a self-relative descriptor: the one stored with the same
  // bytes, or a new id with the entry written twice in $SDS (block and
  // mirror block) and entered in $SII and $SDH (`created`).
  std::uint32_t Add(const std::uint8_t* descriptor, std::uint32_t length, std::uint32_t* id, bool* created);
  std::uint32_t GetMemoryUse() const;

 private:
  CNtfsFS* m_pVolume;
  CNtfsAttribute* m_pSds = nullptr;
};

// The listing of one directory.
class CNtfsDirEnum : public CEnum {
 public:
  CNtfsDirEnum(CMemoryManager* manager, CNtfsDir* dir) : CEnum(manager), m_pDir(dir) { m_nPosition = 0xFFFFFFFF; }
  ~CNtfsDirEnum() override;
  void SetPosition(std::uint32_t position) override;
  void Reset() override;

  void SetPositionRaw(std::uint32_t position) { m_nPosition = position; }

  CNtfsIndex::t_Path m_path;
  CNtfsIndex::t_Entry* m_pEntry = nullptr;  // scratch of the walk, kept between calls
  std::uint32_t m_nSkip = 0;  // matching entries still to pass over
  CNtfsDir* m_pDir;
  std::uint16_t m_current[256];  // name of the last entry returned
  std::uint32_t m_nCurrentLength = 0;
  std::uint16_t* m_pMask = nullptr;  // null when the mask is "*"
  std::uint32_t m_nMaskLength = 0;
  std::uint32_t m_nReturned = 0;
  int m_nShortMode = 2;
  bool m_bSkipSystem = false;
  bool m_bError = false;
};

// A host name as UTF-16 units; 206 for names of 256 characters or more.
std::uint32_t ToUnits(CStrings* strings, STRType type, const void* name, std::uint32_t length, std::uint16_t* units,
                      std::uint32_t* count);
// The $I30 entry (no child) of a $FILE_NAME value; answers its length.
std::uint32_t MakeNameEntry(std::uint8_t* out, std::uint64_t reference, const std::uint8_t* key,
                            std::uint32_t keyLength);
// The $FILE_NAME key of an $I30 entry and its name's units.
bool KeyName(const CNtfsIndex::t_Entry& e, NtfsFileName* fn, const std::uint8_t** text);

// Fills the times, sizes and attributes of an entry from a $FILE_NAME (sizes
// only for a file) or from $STANDARD_INFORMATION.
void FillFileInfo(CNtfsFS* volume, const NtfsFileName* name, const NtfsStandardInformation* info, bool directory,
                  t_FileInfo* out);

template <typename F>
std::uint32_t CNtfsFileRecord::ForEachPiece(std::uint32_t type, const std::uint16_t* name, std::uint32_t nameLength,
                                            F&& visit, bool anyName) {
  // The list never names itself: it always lies in the base record.
  if (m_pList == nullptr || type == NTFS_AT_ATTRIBUTE_LIST) {
    for (t_NtfsAttr a = NextAttribute({}); a; a = NextAttribute(a)) {
      if (a.Type() != type || (!anyName && !a.NameEquals(name, nameLength))) continue;
      if (std::uint32_t rc = visit(t_Piece{this, a})) return rc;
    }
    return 0;
  }
  for (std::uint32_t i = 0; i < m_nListCount; ++i) {
    const t_ListEntry& e = m_pList[i];
    if (e.type != type) continue;
    if (!anyName) {
      if (e.nameLength != nameLength) continue;
      bool same = true;
      for (std::uint32_t k = 0; k < nameLength && same; ++k) same = m_pVolume->Upcase(e.name[k]) == m_pVolume->Upcase(name[k]);
      if (!same) continue;
    }
    const CNtfsRecord* holder = RecordOf(e.record);
    if (holder == nullptr) return ZYNK_ERR_INCONSISTENT;
    t_NtfsAttr found{};
    for (t_NtfsAttr a = holder->NextAttribute({}); a; a = holder->NextAttribute(a)) {
      if (a.Type() == type && a.Instance() == e.instance) {
        found = a;
        break;
      }
    }
    if (!found) return ZYNK_ERR_INCONSISTENT;
    if (std::uint32_t rc = visit(t_Piece{holder, found})) return rc;
  }
  return 0;
}

}  // namespace ZYNK
