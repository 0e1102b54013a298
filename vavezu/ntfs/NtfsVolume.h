#pragma once
// One NTFS volume as every NTFS job of the engine sees it: the geometry from
// the boot sector, the run lists of the system files, the cluster and
// MFT-record bitmaps, the buffer of the record last read, the write journal,
// the version and label, the $Secure indexes, and the state of a scan. It is
// the base of every NTFS job class; a job makes one object, opens it, runs,
// and deletes it.
//
//   auto* v = new CNtfsVolume;           // zero-filled, then constructed
//   ZNTFS_RETURN_IF_ERROR(v->Mount(0x80, 127, first, first, sectors, 0, 0, 0));
//   CMftRecord r(v); r.Read(CUInt64(5u)); ...
//   delete v;
//
// Bitmaps are chosen by kind (cluster / record): 0 the on-disk $Bitmap and
// $MFT:$BITMAP, 1 what a scan claimed, 2 the working copies allocation
// marks, 3 (clusters only) what copy mode has written to the target disk.
//
// Sector numbers and counts are 64-bit throughout; sectors are the disk
// layer's 512-byte units whatever the volume's own sector size.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "bio/BioRecords.h"
#include "bio/BlockDevices.h"
#include "common/CUInt64.h"
#include "common/EngineError.h"
#include "vavezu/core/HostCallbacks.h"
#include "vavezu/core/Restart.h"
#include "vavezu/ntfs/Attribute.h"
#include "vavezu/ntfs/ClusterSaver.h"
#include "vavezu/ntfs/NtfsIndex.h"
#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/RunList.h"

class CMftRecord;
class CNtfs2Fat;
class CNtfsProgress;
struct FsJobParams;
// A position along a FAT cluster chain of the conversion to FAT: the cluster
// the next byte goes to (end of chain once the chain is full).
struct NtfsChainPosition {
  std::uint32_t cluster = 0;
};
// The FAT layout of a conversion to FAT: type (0 FAT16, 1 FAT12, 2 FAT32),
// reserved sectors, sectors of one FAT, FAT copies, root entries (FAT12/16),
// hidden sectors, and whether the job names the label.
struct NtfsFatLayout {
  std::uint8_t kind = 2;
  std::uint32_t reservedSectors = 0, fatSectors = 0, fatCount = 2, rootEntries = 0, hiddenSectors = 0;
  bool keepLabel = false;
};

namespace ntfs {
// Operation modes: the job a volume was opened for.
enum Mode : std::uint32_t {
  kModeOpen = 0,
  kModeResize = 1,
  kModeResizeToDisk = 2,
  kModeToFat = 3,
  kModeWriter = 4,
  kModeFromFat = 5,
  kModeClusterChange = 6,
  kModeMftDefrag = 7,
  kModeCheck = 8,
  kModeDefrag = 9,
  kModeMergeSource = 10,
};
// checkFlags bits.
inline constexpr std::uint8_t kNoRecordBitmap = 0x01;
inline constexpr std::uint8_t kNoClusterChecks = 0x02;
inline constexpr std::uint8_t kNoBadClusterChecks = 0x04;
inline constexpr std::uint8_t kMftLoaded = 0x08;
inline constexpr std::uint8_t kSkipListChecks = 0x10;
// stateFlags bits.
inline constexpr std::uint32_t kSecureOpen = 0x10;
// Sector-access flags of ClusterIo and ReadRecord.
inline constexpr std::uint32_t kRead = 4;
inline constexpr std::uint32_t kWrite = 5;
inline constexpr std::uint32_t kTargetNone = 127;
inline constexpr std::uint32_t kIoBufferBytes = 1048576;
// Question to the host for the time-zone bias and the name converters.
inline constexpr int kQuestionHostCallbacks = fscore::kQuestionHostCallbacks;
// Kind under which the host registers a name converter in the handle table.
inline constexpr std::uint32_t kNameConverterKind = fscore::kNameConverterKind;
}  // namespace ntfs

// A name converter the host hands out through question 37.
using NtfsNameConverter = HostNameConverter;

// Update-sequence protection of one structure (MFT record or index block)
// of `size` bytes in place. Removal after a read fails, changing nothing,
// when the structure is torn or its sequence array does not fit; application
// before a write takes the next update sequence number.
bool RemoveStructureFixups(std::uint8_t* buffer, std::uint32_t size);
bool ApplyStructureFixups(std::uint8_t* buffer, std::uint32_t size, bool advance = true);

class CNtfsVolume {
 public:
  CNtfsVolume();
  virtual ~CNtfsVolume();
  CNtfsVolume(const CNtfsVolume&) = delete;
  CNtfsVolume& operator=(const CNtfsVolume&) = delete;
  // Volume objects are allocated zero-filled and freed with free.
  static void* operator new(std::size_t size);
  static void operator delete(void* p);

  // ---- virtual operations, in table order ----
  virtual EngineError CheckBootSector(const std::uint8_t* bootSector, std::uint64_t sizeLimit);
  virtual EngineError ClusterIo(const CUInt64& firstLcn, const CUInt64& count, void* buffer, std::uint32_t flags,
                                std::uint32_t useJournal);
  // Writes clusters every byte of which is `byte`, as ClusterIo writes
  // them; on the disk by the next sync of the target (the disk may go on
  // writing them meanwhile).
  [[nodiscard]] EngineError FillClusters(const CUInt64& firstLcn, const CUInt64& count, std::uint8_t byte);
  virtual bool HasFreeClusters(const CUInt64& firstLcn, const CUInt64& count, int kind);
  virtual bool HasUsedClusters(const CUInt64& firstLcn, const CUInt64& count, int kind);
  virtual EngineError ReadRecord(const CUInt64& recordNumber, std::uint32_t flags, std::uint32_t useJournal,
                                 CRunList* runList);
  virtual void MarkClustersUsed(const CUInt64& firstLcn, const CUInt64& count, int kind);
  virtual void MarkClustersFree(const CUInt64& firstLcn, const CUInt64& count, int kind);
  virtual EngineError OnScanRecord(CMftRecord& record);
  virtual EngineError FindFreeRun(CUInt64& start, CUInt64& count, bool exact, bool accept16, bool longest);
  virtual EngineError AllocateRecord(NtfsFileRef& reference, bool system);
  virtual EngineError PrepareRecordWrite(const CUInt64& recordNumber);
  virtual void FillBootSector(std::uint8_t* bootSector);
  virtual EngineError PrepareRestart(const FsJobParams* job);
  virtual EngineError FindFreeRangeAtEnd(CUInt64& first, const CUInt64& count);
  virtual EngineError CommitSaved();
  virtual EngineError WriteSequential(const void* buffer, std::uint32_t length, NtfsChainPosition* position);
  virtual std::uint32_t GetClusterSize() { return clusterSize; }
  virtual std::uint32_t GetBitmapSize() { return volumeBitmapSize; }
  virtual CUInt64* GetClusterLimit() { return &clusterLimit; }
  // The allocation limit under its other name.
  CUInt64* GetLastCluster() { return GetClusterLimit(); }

  // ---- opening ----
  [[nodiscard]] EngineError OpenBootSector(int disk, std::uint64_t start, std::uint64_t sizeLimit,
                                           std::uint64_t partitionSize);
  [[nodiscard]] EngineError Mount(int disk, int targetDisk, std::uint64_t start, std::uint64_t targetStart,
                                  std::uint64_t partitionSize, std::uint16_t flags, std::uint32_t mode,
                                  std::uint8_t restart);
  [[nodiscard]] EngineError OpenForFileAccess(int disk, std::uint64_t start, std::uint64_t partitionSize);
  [[nodiscard]] EngineError LoadMft(bool clearFlag, bool trim);
  [[nodiscard]] EngineError LoadBadClusters(bool clearFlag);
  [[nodiscard]] EngineError LoadBitmap(bool clearFlag);
  [[nodiscard]] EngineError LoadMftMirror();
  [[nodiscard]] EngineError LoadVolumeInformation();
  [[nodiscard]] EngineError WriteBootSectors(bool updateMirror, bool announce);
  [[nodiscard]] EngineError InitHostCallbacks(bool save, bool fromRestart);

  // ---- records and attributes ----
  // The record buffer's record must be in use with a sound header first.
  std::uint8_t* FirstAttribute();
  std::uint8_t* NextAttribute(std::uint8_t* attribute);
  std::uint8_t* FindAttribute(std::uint32_t type, const void* name, std::uint32_t nameLength);
  std::uint8_t* FindNextAttribute(std::uint8_t* after, std::uint32_t type, const void* name, std::uint32_t nameLength);
  [[nodiscard]] EngineError TransferAttrValue(std::uint8_t* attribute, std::uint8_t** buffer, std::uint32_t* size,
                                              CRunList* runList, std::uint32_t flags);
  [[nodiscard]] EngineError WriteNewRecord(const CUInt64& recordNumber, std::uint16_t nextAttributeId,
                                           std::uint32_t bytesInUse, std::uint16_t sequenceNumber,
                                           std::uint16_t linkCount, std::uint16_t recordFlags,
                                           const NtfsFileRef& baseReference, std::uint16_t firstAttributeOffset,
                                           bool header31, std::uint32_t useJournal);
  [[nodiscard]] EngineError WriteMftRecord(const CUInt64& recordNumber, std::uint16_t nextAttributeId,
                                           std::uint32_t bytesInUse, std::uint16_t sequenceNumber,
                                           std::uint16_t linkCount, std::uint16_t recordFlags,
                                           const NtfsFileRef& baseReference, std::uint16_t firstAttributeOffset,
                                           bool header31, std::uint32_t useJournal) {
    return WriteNewRecord(recordNumber, nextAttributeId, bytesInUse, sequenceNumber, linkCount, recordFlags,
                          baseReference, firstAttributeOffset, header31, useJournal);
  }
  // An empty, not-in-use record in the scratch buffer.
  void FormatEmptyRecord();
  std::uint8_t* MakeEmptyRecordImage() {
    FormatEmptyRecord();
    return recordScratch;
  }
  [[nodiscard]] EngineError UpdateMftMirror(CRunList* source, CRunList* destination);
  // While a write batch is open, cluster writes are gathered in memory into
  // runs of consecutive sectors and go to the disk as one transfer per run:
  // when a run cannot grow, when the batch holds too much, when a read or
  // a differing write overlaps it, and at FlushWrites or EndWriteBatch. A
  // job opens one only over writes that no restart step relies on until it
  // ends the batch (a sync point always comes after EndWriteBatch).
  void BeginWriteBatch() { m_batching = true; }
  [[nodiscard]] EngineError FlushWrites();
  [[nodiscard]] EngineError EndWriteBatch();
  // Drops what the batch holds unwritten (a job that failed before its
  // batch mattered) and closes it.
  void DiscardWriteBatch();
  // The record batch of the data-moving pass of a resize in place with
  // restart support. Moved data only ever goes to clusters free on disk
  // before the pass began, so the records that point at it need not be
  // written one by one, each after a sync of its data and followed by its
  // own: their writes are held in memory (reads see them) and go out
  // together: one sync for the data of every file of the batch, then the
  // records, which become durable with the next batch's data (or before
  // the next flushed write) in that batch's sync. A power loss at any
  // write leaves each record
  // naming either its old clusters, untouched, or its new ones, durable;
  // the resumed job rebuilds the bitmaps from the records and repeats the
  // pass. A batch commits between files once it holds many records (and,
  // in a long pass, rarely by time, to bound what a resume repeats), before
  // a save through the write journal, before a transfer that overlaps a
  // held record only in part, and at its end: one sync of the moved data
  // per pass, not per batch.
  // Without restart support, or with verified writes, nothing is held.
  void BeginRecordBatch();
  // Between two files: commits the batch when it is due.
  [[nodiscard]] EngineError RecordBatchPoint();
  // Makes the held records durable (a no-op with none held).
  [[nodiscard]] EngineError FlushHeldRecords();
  // Commits what is held and closes the batch.
  [[nodiscard]] EngineError EndRecordBatch();
  // Closes the batch with what it holds dropped: a pass that failed, whose
  // resumed job finds the records as the last commit left them.
  void DropRecordBatch();
  [[nodiscard]] EngineError GetClusterScratch();
  [[nodiscard]] EngineError GetClusterBuffer() { return GetClusterScratch(); }
  bool IsSystemRecord(const CUInt64& recordNumber) const;
  std::uint64_t GetLastSector() const;
  std::uint8_t* GetRecordBuffer(bool clear = false);
  // Makes the scratch record a save lays records out in.
  [[nodiscard]] EngineError EnsureRecordScratch();
  std::uint8_t* CurrentRecord() const { return currentRecord; }
  // Update-sequence protection over `count` records of `size` bytes in the
  // record buffer: removal after a read marks torn records (and answers
  // their count); application before a write gives record `written` the
  // next update sequence number and the others their own again.
  std::uint32_t RemoveFixups(std::uint8_t* buffer, std::uint32_t count, std::uint32_t size);
  bool ApplyFixups(std::uint8_t* buffer, std::uint32_t count, std::uint32_t size, std::uint32_t written);

  // ---- bitmaps and allocation ----
  // The bitmap of a kind and its size in bytes; null for a kind without one.
  std::uint8_t* ClusterBitmapOf(int kind, std::uint64_t& bytes);
  std::uint8_t* RecordBitmapOf(int kind, std::uint64_t& bytes);
  bool IsRecordFree(const CUInt64& recordNumber, int kind, bool force);
  void MarkRecordUsed(const CUInt64& recordNumber, int kind, bool force);
  void MarkRecordFree(const CUInt64& recordNumber, int kind);
  void ClearRecordBit(const CUInt64& recordNumber, int kind) { MarkRecordFree(recordNumber, kind); }
  CUInt64 CountUsedRecords(int kind);
  bool IsBadClusterRange(const CUInt64& lcn, const CUInt64& count) const;
  bool IsInBadClusterList(const CUInt64& lcn, const CUInt64& count) const;
  // Raises the spare-record peak after a record save.
  void UpdateRecordPeak();
  // The record and list space a planning save needs.
  void NotePlanNeeds(const CUInt64& records, std::uint32_t listBytes);

  // ---- names ----
  // UTF-8 to UTF-16 (at most `maximum` units, terminated): the units
  // written, -1 when the text does not convert.
  int NameToUnicode(const char* text, std::uint32_t maximum, std::uint16_t* out);
  int NameToUtf8(const std::uint16_t* name, std::uint32_t size, char* out);

  // ---- conversion to FAT: the FAT cluster of an NTFS cluster, 0 outside the data area ----
  std::uint32_t LcnToFatCluster(const CUInt64& lcn) const;
  // An entry of the conversion's FAT (nothing outside a conversion).
  void SetFatEntry(std::uint32_t cluster, std::uint32_t value);
  std::uint32_t GetFirstFatCluster(const CUInt64& recordNumber) const;

  bool IsNtfs1x() const { return (ntfsVersion >> 8) == 1; }
  bool IsNtfs3x() const { return (ntfsVersion >> 8) != 1; }

  // ---- the stages of the jobs ----
  [[nodiscard]] EngineError CheckVersionSupported(std::uint16_t version);
  // Opens $Secure's descriptor stream and its two indexes (their trees
  // loaded when asked); NTFS 1.x has none. One attempt per volume.
  [[nodiscard]] EngineError OpenSecure(bool loadTrees);
  [[nodiscard]] EngineError LoadSecure() { return OpenSecure(false); }
  // The $SII entry of a security id, null in *entry when there is none.
  [[nodiscard]] EngineError FindSecurityDescriptor(std::uint32_t securityId, std::uint8_t** entry);
  [[nodiscard]] EngineError ScanMftClusters(std::uint32_t mode, bool progress);
  [[nodiscard]] EngineError SurfaceTestNewArea(bool test);
  [[nodiscard]] EngineError BuildNewStructures();
  [[nodiscard]] EngineError MoveData();
  [[nodiscard]] EngineError CloseJournal();
  [[nodiscard]] EngineError SetVersion(std::uint16_t version);
  [[nodiscard]] EngineError SetVolumeLabel(const std::uint16_t* label, bool flag);
  [[nodiscard]] EngineError MarkDirty(bool updateMirror);
  [[nodiscard]] EngineError ResumeResize(int disk, int targetDisk, std::uint64_t start, std::uint64_t targetStart,
                                         std::uint64_t size, std::uint16_t flags, std::uint32_t mode);
  // The conversion to FAT (Ntfs2Fat.h) after a power loss in its finishing
  // step: the state saved in free clusters read back and checked, and the
  // layout it was made for handed back for ConvertToFat's finishing stage.
  [[nodiscard]] EngineError ResumeFatConversion(int disk, int targetDisk, std::uint64_t start,
                                                std::uint64_t targetStart, std::uint64_t size, std::uint16_t flags,
                                                std::uint32_t mode, NtfsFatLayout* layout);
  // Converts the mounted volume to FAT with the layout given: stage 0 a new
  // job, 1 one that starts over after a power loss, 2 the finishing step of
  // one ResumeFatConversion took up.
  [[nodiscard]] EngineError ConvertToFat(std::uint32_t kind, std::uint32_t reservedSectors, std::uint32_t fatLength,
                                         std::uint32_t fatCount, std::uint32_t rootEntries, std::uint32_t hidden,
                                         bool keepLabel, const FsJobParams* job, std::uint32_t stage);
  [[nodiscard]] EngineError CopyClusters(const CUInt64& source, const CUInt64& count, const CUInt64& target);
  [[nodiscard]] EngineError FlushClusterBuffer();
  std::uint8_t* CopyClusterBitmap(bool excludePagingFiles);
  // The chain of `bytes` for a record of the conversion to FAT: with the
  // record's run list every cluster that lies in the FAT data area stays,
  // the others (and the whole chain without runs) come from clusters NTFS
  // does not use. The first cluster goes to the record's table entry.
  [[nodiscard]] EngineError ReserveFatChain(const CUInt64& bytes, const CUInt64& record, CRunList* runs);
  // Copies the data of the runs that do not lie where their chain runs.
  [[nodiscard]] EngineError MoveRunsToFatChain(CRunList& runs, const CUInt64& bytes, std::uint32_t firstCluster);
  // Writes bytes along the chain from `cluster` on (the last cluster padded
  // with zeros); `cluster` moves past what was written. checkStart refuses
  // a chain already at its end.
  [[nodiscard]] EngineError WriteFatChain(const void* buffer, std::uint64_t bytes, std::uint32_t& cluster,
                                          bool checkStart);
  [[nodiscard]] EngineError FlushRestartRecord();
  // The planned state and its run lists into the restart record (each list
  // into free clusters from the save-area top), and back: a record that
  // does not fit this volume's geometry, or whose lists cannot be read, is
  // refused (52) and changes nothing. Without takeState the record is only
  // checked and its storage noted (a job that plans again from the disk).
  [[nodiscard]] EngineError SaveRestartArea();
  [[nodiscard]] EngineError LoadRestartArea(bool takeState = true);
  // This job's run-list storage free again in the bitmap it writes.
  void FreeRestartStorage();

  // ---- volume walks ----
  // The restart walk: a record not yet used in $MFT:$BITMAP, its clusters
  // and, for a directory, everything below it become used (kind 0).
  [[nodiscard]] EngineError MarkTreeInUse(const NtfsFileRef& reference);

  // ---- fields (in the roles every job reads and writes) ----
  std::uint32_t clusterSize = 0;
  std::uint64_t startSector = 0;
  std::uint64_t targetStartSector = 0;
  std::uint64_t bootSectorCount = 0;  // the boot sector's sector count, in 512-byte sectors
  std::uint64_t partitionSectors = 0;
  std::uint32_t newMftBitmapSize = 0;
  std::uint32_t sectorsPerCluster = 0;  // 512-byte sectors per cluster
  std::uint32_t bytesPerSector = 512;   // the volume's own sector size
  std::uint32_t mftRecordSize = 0;
  std::uint32_t indexBlockSize = 0;
  std::uint32_t clustersPerRecord = 0;
  std::uint32_t recordsPerCluster = 0;
  CUInt64 mftRecordCount{0u};
  CUInt64 mftRecordLimit{0u};
  CUInt64 totalClusters{0u};
  CUInt64 clusterLimit{0u};
  CUInt64 mftLcn{0u};
  CUInt64 mftMirrLcn{0u};
  CUInt64 mftClusters{0u};
  DriveParams sourceDrive{};
  DriveParams targetDrive{};
  std::uint8_t* recordBuffer = nullptr;
  std::uint8_t* currentRecord = nullptr;
  CUInt64 cachedRecord = CUInt64::AllOnes();
  CUInt64 cachedBufferVcn = CUInt64::AllOnes();
  CRunList mftRuns;
  CRunList savedMftRuns;
  CRunList badClusterRuns;
  CRunList knownBadRuns;
  CRunList bitmapRuns;
  CRunList mftBitmapRuns;
  CRunList mftMirrRuns;
  std::uint8_t* volumeBitmap = nullptr;
  std::uint32_t volumeBitmapSize = 0;
  std::uint8_t* mftBitmap = nullptr;
  std::uint32_t mftBitmapSize = 0;
  std::uint8_t* workBitmap = nullptr;
  std::uint8_t* newMftBitmap = nullptr;
  std::int32_t recordBalance = 0;
  std::uint32_t spareRecords = 0;
  CUInt64 usedRecordCount{0u};
  CUInt64 claimedRecords{0u};
  CUInt64 claimedAtRoot{0u};
  std::uint8_t* visitedRecords = nullptr;
  std::uint8_t* claimedClusters = nullptr;
  std::uint32_t listExtendRecords = 0;
  std::uint16_t scanPath[1024] = {};
  std::uint16_t scanPathLength = 0;
  CUInt64 freeRunCursor{0u};
  CUInt64 recordCursor{0u};
  CUInt64 recordSkipFrom{0u};
  std::uint32_t recordsToSkip = 0;
  std::uint32_t firstUserRecord = 24;
  std::uint32_t firstSweepRecord = 11;
  std::uint8_t* ioBuffer = nullptr;
  CUInt64 ioBufferClusters{0u};
  CUInt64 pendingReadFill{0u}, pendingReadCount{0u}, pendingReadLcn{0u}, pendingWriteCount{0u}, pendingWriteLcn{0u};
  std::uint8_t* targetWritten = nullptr;
  CUInt64 journalRecords{0u};
  std::uint32_t journalBytes = 0;
  CUInt64 saveAreaTop{0u};
  std::uint8_t restartWanted = 0;
  // The conversion to FAT.
  std::uint8_t fatKind = 0;
  std::uint8_t fatLabelFlag = 0;
  std::uint32_t volumeSerial = 0;
  std::uint64_t fatDataSector = 0;
  CUInt64 fatDataLcn{0u};
  std::uint32_t fatClusterCount = 0;
  std::uint8_t* fatTable = nullptr;
  std::uint32_t* firstFatCluster = nullptr;
  std::uint32_t firstFatClusterCount = 0;
  CNtfs2Fat* fatConversion = nullptr;            // the plan while a conversion runs
  std::vector<std::uint8_t> fatFinishState;     // a finishing step taken up after a power loss
  std::int64_t localTimeOffset = 0;
  std::uint32_t hostUserData = 0;
  const NtfsNameConverter* utf16ToUtf8 = nullptr;
  const NtfsNameConverter* utf8ToUtf16 = nullptr;
  // Two buffers of 16 clusters for compressed data.
  std::uint8_t* compressedBuffer = nullptr;
  std::uint8_t* expandedBuffer = nullptr;
  CClusterSaver saver;
  std::uint8_t* recordScratch = nullptr;
  CUInt64 reservedRecordCount{0u}, directoryCount{0u}, fileCount{0u}, encryptedCount{0u};
  std::uint32_t mode = 0;
  CNtfsProgress* scanProgress = nullptr;
  std::uint32_t stateFlags = 0;
  std::uint32_t extendRecordCount = 0;
  CUInt64* extendRecords = nullptr;
  CAttribute sdsAttribute;
  CIndexSII securityIdIndex;
  CIndexSDH securityHashIndex;
  std::uint8_t* clusterScratch = nullptr;
  std::uint16_t ntfsVersion = 0;
  std::uint16_t volumeLabel[129] = {};
  std::uint8_t checkFlags = 0x1F;
  std::uint8_t rootWalked = 0;
  std::uint16_t writeFlags = 0;
  // The planning save's needs and the new $MFT extension records it wants.
  CUInt64 plannedRecords{0u};
  std::uint32_t plannedListBytes = 0;
  std::uint32_t newMftExtensions = 0;
  // Records below this may be reused as extension records.
  CUInt64 reuseLimit = CUInt64::AllOnes();
  // First of the reserved records (up to 15).
  std::uint32_t firstReservedRecord = 16;
  // The scan flag the restart preparation carries.
  std::uint8_t scanFlag = 0;
  // Where the run lists of this job's restart record are kept (in use
  // until the job is done), and those of the record found after a reboot
  // (kept out of use until the job has saved anew).
  StoredRunsLocation restartStorage[6] = {};
  StoredRunsLocation formerRestartStorage[6] = {};
  // Records of the record buffer whose update sequence did not match.
  std::uint8_t tornRecords[128] = {};

 protected:
  // What one walk does at each record: claim and fix (scan before a job),
  // claim only (check), relocate and save (data-moving pass), mark used
  // (after a restart).
  enum class WalkKind { kScan, kCheck, kMove, kMark };
  EngineError WalkRecord(const NtfsFileRef& reference, std::uint16_t sequence, bool reachedByIndex, WalkKind kind,
                         int depth);
  // The used base records from firstSweepRecord to 15 not reached yet.
  EngineError WalkSweep(WalkKind kind);
  // Performs the cluster mover's pending read into the buffer.
  EngineError ReadPending();
  // Writes a bitmap over the clusters of a system file's runs, zero-padded.
  EngineError WriteBitmapOver(CRunList& runs, const std::uint8_t* bits, std::uint64_t bytes);
  // The sectors of a cluster range on the volume's disk; false when the range
  // does not fit 64-bit sector numbers.
  bool ClusterSectors(const CUInt64& lcn, const CUInt64& count, std::uint64_t base, std::uint64_t& sector,
                      std::uint32_t& sectors) const;
  // The sectors of a transfer of clusters, checked to stay inside the
  // partition.
  EngineError ClusterSpan(std::uint32_t flags, std::uint64_t base, const CUInt64& lcn, const CUInt64& count,
                          std::uint64_t& sector, std::uint32_t& sectors) const;
  EngineError TransferClusters(std::uint32_t flags, const DriveParams& drive, std::uint64_t base, const CUInt64& lcn,
                               const CUInt64& count, std::uint8_t* buffer);
  // The write batch: one pending run of consecutive sectors of a disk.
  struct PendingRun {
    DriveParams drive;
    std::uint32_t flags;
    std::uint64_t sector;
    std::vector<std::uint8_t> data;  // whole sectors
  };
  // Queues a write (answers false when the batch cannot take it), or serves
  // a read that lies inside a pending run; a read that only overlaps one
  // flushes the batch first.
  [[nodiscard]] EngineError BatchTransfer(std::uint32_t flags, const DriveParams& drive, std::uint64_t sector,
                                          std::uint32_t sectors, std::uint8_t* buffer, bool& done);
  std::vector<PendingRun> m_pendingRuns;
  std::size_t m_pendingBytes = 0;
  bool m_batching = false;
  // Holds a record write of the record batch, serves a read that lies
  // inside one held write, and commits the batch first when a transfer
  // overlaps held writes otherwise.
  [[nodiscard]] EngineError HeldTransfer(std::uint32_t flags, const DriveParams& drive, std::uint64_t sector,
                                         std::uint32_t sectors, std::uint8_t* buffer, bool& done);
  struct HeldWrite {
    std::uint32_t flags;
    std::vector<std::uint8_t> data;  // whole sectors
  };
  std::map<std::uint64_t, HeldWrite> m_heldWrites;  // by first sector, none overlapping
  std::size_t m_heldBytes = 0;
  std::uint64_t m_batchMovedSectors = 0;  // moved since the last point between files
  bio::CWritebackPace m_movedWriteback;   // of the data-moving pass's unflushed writes
  // The pass may be repeated whole: its batches are committed rarely.
  CRecordPace m_batchPace{CRecordPace::kRepeatableTime};
  bool m_recordBatch = false;
  bool m_holdRecordWrite = false;  // the transfer under way is a record write the batch may hold
  // Reads the cluster(s) of a record into the record buffer (unless held) or
  // writes them, without judging the record.
  EngineError LoadRecordBuffer(const CUInt64& recordNumber, std::uint32_t flags, std::uint32_t useJournal,
                               CRunList* runList);
  EngineError LoadSystemFile(std::uint32_t record, const char* name, std::uint32_t type, const char* attrName,
                             CRunList& runs, std::uint8_t** value, std::uint32_t* valueSize, bool lenient);
};
