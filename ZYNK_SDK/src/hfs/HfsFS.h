#pragma once
// The HFS+ driver: the volume (header, wrapper, bitmap, forks, extents and
// allocation), its two B-trees (extents overflow and catalog), the catalog's
// folders, files, threads and hard links, the journal that makes metadata
// changes all-or-nothing, the control codes with extension and shrinking,
// and the directory, file and search objects.
#include <cstdint>

#include "ZYNK_SDK/src/api/Bitmap.h"
#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/api/IMessage.h"
#include "ZYNK_SDK/src/api/RunArray.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "ZYNK_SDK/src/hfs/HfsRecords.h"

namespace ZYNK {

class CHfsFS;
class CHfsDir;

// Mount options of this driver.
enum : std::uint32_t {
  kHfsOptionReplayJournal = 0x10000000,
  kHfsOptionAccessTime = 0x40000000,
};

// Special files' CNIDs.
enum : std::uint32_t {
  kHfsRootParentId = 1,
  kHfsRootFolderId = 2,
  kHfsExtentsFileId = 3,
  kHfsCatalogFileId = 4,
  kHfsBadBlockFileId = 5,
  kHfsAllocationFileId = 6,
  kHfsStartupFileId = 7,
  kHfsAttributesFileId = 8,
  kHfsFirstUserId = 16,
};

constexpr std::uint8_t kHfsDataFork = 0;
constexpr std::uint8_t kHfsResourceFork = 0xFF;

// ---------------------------------------------------------------- journal

class CHfsJournal : public CMemBased {
 public:
  CHfsJournal(CMemoryManager* manager, CRWBlock* device);
  ~CHfsJournal() override;

  // infoSector is relative to the volume, volumeStart a device sector.
  std::uint32_t Open(std::uint32_t sectorShift, std::uint64_t infoSector, std::uint64_t volumeStart);
  bool IsEmpty() const { return m_nStart == m_nEnd || NeedsInit(); }
  std::uint32_t Initialize(bool readOnly);
  std::uint32_t Replay();
  std::uint32_t StartTransaction();
  std::uint32_t EndTransaction();
  std::uint32_t AbortTransaction();
  bool HasTransaction() const { return m_pFirst != nullptr; }
  int GetNesting() const { return m_nNesting; }
  std::uint32_t AddBlocks(std::uint64_t block, const void* data, std::uint32_t count);
  std::uint32_t OverlayRead(std::uint64_t block, void* buffer, std::uint32_t count);
  std::uint64_t GetInfoOffset() const { return m_info.offset; }
  std::uint64_t GetInfoSize() const { return m_info.size; }
  bool IsUnusable() const { return m_bUnusable; }

 private:
  struct Buffer {
    Buffer* next;
    std::uint8_t* data;  // block list header followed by block data
  };
  bool NeedsInit() const { return (std::uint32_t(m_info.flags) & 4) != 0; }
  // Calls f(first block, block count, data) for every block run of the open
  // transaction, in the order they were added; stops at f's first error.
  template <typename F>
  std::uint32_t ForEachEntry(F&& f) {
    for (Buffer* b = m_pFirst; b != nullptr; b = b->next) {
      const std::uint32_t n = zbits::GetLE16(b->data + 2);
      std::uint32_t at = m_nListHeaderSize;
      for (std::uint32_t i = 1; i < n; ++i) {
        const std::uint8_t* e = b->data + 16 * (i + 1);
        const std::uint64_t count = zbits::GetLE32(e + 8) >> m_nShift;
        ZYNK_RETURN_IF_ERROR(f(zbits::GetLE64(e), count, b->data + at));
        at += std::uint32_t(count << m_nShift);
      }
    }
    return 0;
  }
  std::uint32_t JournalIo(std::uint64_t offset, void* buffer, std::uint64_t count, bool write,
                          std::uint64_t* after);
  std::uint32_t WriteHeader();
  std::uint32_t WriteInfo();
  void SizeBuffers();
  Buffer* NewBuffer(bool first);
  void FreeTransaction();
  std::uint32_t Commit();
  std::uint64_t FreeJournalBlocks() const;

  CRWBlock* m_pDevice;
  std::uint64_t m_nVolumeStart = 0;
  std::uint64_t m_nInfoBlock = 0;
  std::uint64_t m_nJournalStart = 0;
  std::uint32_t m_nShift = 9;
  std::uint32_t m_nBlock = 512;
  HfsJournalInfo m_info{};
  std::uint8_t* m_pInfoBuffer = nullptr;
  // Header in host order, start/end/size in journal blocks.
  std::uint64_t m_nStart = 0, m_nEnd = 0, m_nSize = 0;
  std::uint32_t m_nSequence = 0;
  std::uint32_t m_nListHeaderSize = 0;
  std::uint32_t m_nBufferSize = 0;
  bool m_bUnusable = false;
  bool m_bInitPending = false;
  bool m_bOtherOrder = false;
  std::uint32_t m_nTransactionSequence = 0;
  Buffer* m_pFirst = nullptr;
  std::uint64_t m_nTransactionBlocks = 0;
  int m_nNesting = 0;
};

// ---------------------------------------------------------------- B-tree

// One tree file of the volume (extents overflow or catalog), nodes kept in
// disk order in a small cache; every change is written at once through the
// volume's fork I/O (and so into the open journal transaction).
class CHfsBTree : public CMemBased {
 public:
  CHfsBTree(CMemoryManager* manager, CHfsFS* volume, std::uint32_t cnid);
  ~CHfsBTree() override;

  std::uint32_t Open();
  // Searches the leaf record with this key (disk form, length word first).
  // Found: data copied (at most size bytes), *length set, 0. Not found:
  // 0xA000010E; the position for a following Next is where the key would go.
  std::uint32_t Find(const std::uint8_t* key, void* data, std::uint32_t size, std::uint32_t* length);
  // Steps from the position of the last Find or Next (delta +1 or -1).
  std::uint32_t Next(int delta, void* data, std::uint32_t size, std::uint32_t* length, std::uint8_t* key,
                     std::uint32_t keySize);
  // Overwrites the data of the record the last Find found (same length).
  std::uint32_t ReplaceData(const void* data, std::uint32_t length);
  std::uint32_t Insert(const std::uint8_t* key, const void* data, std::uint32_t length);
  std::uint32_t Delete(const std::uint8_t* key);
  std::uint32_t Flush();
  // After an aborted transaction: header and nodes read again.
  std::uint32_t Reload();
  bool IsEmpty() const { return m_nDepth == 0; }
  std::uint32_t GetNodeSize() const { return m_nNodeSize; }
  std::uint32_t GetCnid() const { return m_nCnid; }
  CRunArray* GetRuns() { return &m_runs; }
  std::uint32_t GetLeafRecords() const { return m_nLeafRecords; }
  // Checks every node of the tree: order of keys, links, counts. 0 when sound.
  std::uint32_t Verify(std::uint32_t* records);
  bool BinaryNames() const { return m_bBinary; }

 private:
  struct Node {
    std::uint32_t number;
    std::uint32_t age;
    std::uint8_t* data;
  };
  struct PathEntry {
    std::uint32_t node;
    int index;
  };
  int Compare(const std::uint8_t* a, const std::uint8_t* b) const;
  std::uint32_t GetNode(std::uint32_t n, std::uint8_t** data);
  std::uint8_t* NewNodeBuffer(std::uint32_t n);
  std::uint32_t WriteNode(std::uint32_t n, std::uint8_t* data);
  std::uint32_t ReadHeader();
  std::uint32_t WriteHeader();
  std::uint32_t CheckNode(const std::uint8_t* d, std::uint32_t number) const;
  std::uint32_t Search(const std::uint8_t* key, bool* found);
  // Node n of a search path at this level, its kind and height checked.
  std::uint32_t LevelNode(std::uint32_t n, std::uint32_t level, std::uint8_t** data);
  // Where the key stands in a node: its record (*hit) or the insert position.
  int Position(const std::uint8_t* d, const std::uint8_t* key, bool* hit) const;
  std::uint32_t AllocateNode(std::uint32_t* n);
  std::uint32_t FreeNode(std::uint32_t n);
  std::uint32_t SetMapBit(std::uint32_t n, bool used);
  std::uint32_t IsNodeUsed(std::uint32_t n, bool* used);
  std::uint32_t Extend(std::uint32_t wanted);
  struct t_Change {
    std::uint32_t splits = 0;
    std::uint32_t split[8]{};
    bool firstChanged = false;
    bool empty = false;
  };
  // Puts records into node n at index in place of `remove` others; what
  // does not fit goes into the left sibling when mayRotate and it has room,
  // else into new right siblings.
  std::uint32_t PutRecords(std::uint32_t n, std::uint32_t index, std::uint32_t remove,
                           const std::uint8_t* const* records, const std::uint32_t* lengths, std::uint32_t count,
                           t_Change* change, bool mayRotate);
  std::uint32_t InsertIn(std::uint32_t node, std::uint32_t level, const std::uint8_t* key,
                         const std::uint8_t* record, std::uint32_t length, t_Change* change);
  std::uint32_t DeleteIn(std::uint32_t node, std::uint32_t level, const std::uint8_t* key, t_Change* change);
  std::uint32_t ApplyChildChange(std::uint32_t node, std::uint32_t index, std::uint32_t child,
                                 const t_Change& childChange, t_Change* change);
  std::uint32_t GrowRoot(std::uint32_t height, const t_Change& change);
  std::uint32_t MakeIndexRecord(const std::uint8_t* node, std::uint32_t child, std::uint8_t* out,
                                std::uint32_t* length) const;
  std::uint32_t UnlinkNode(std::uint32_t n);
  std::uint32_t VerifyNode(std::uint32_t node, std::uint32_t level, const std::uint8_t* low, std::uint32_t* records,
                           std::uint32_t budget);
  void DropCache();

  CHfsFS* m_pVolume;
  std::uint32_t m_nCnid;
  CRunArray m_runs;
  std::uint32_t m_nNodeSize = 0;
  std::uint32_t m_nMaxKey = 0;
  std::uint32_t m_nAttributes = 0;
  std::uint32_t m_nDepth = 0, m_nRoot = 0, m_nLeafRecords = 0, m_nFirstLeaf = 0, m_nLastLeaf = 0;
  std::uint32_t m_nTotalNodes = 0, m_nFreeNodes = 0, m_nClump = 0;
  bool m_bBinary = false;
  bool m_bHeaderDirty = false;
  Node m_cache[32]{};
  std::uint32_t m_nClock = 0;
  PathEntry m_path[17]{};
  std::uint32_t m_nPathDepth = 0;
  std::uint8_t* m_pScratch = nullptr;  // record bytes of a node being rebuilt
  struct t_RecordList* m_pList = nullptr;
};

// ---------------------------------------------------------------- fork records

class CHfsForkRecord : public CMemBased {
 public:
  CHfsForkRecord(CMemoryManager* manager, CHfsFS* volume);
  ~CHfsForkRecord() override = default;

  CHfsForkRecord* next = nullptr;
  CHfsForkRecord* prev = nullptr;
  int refs = 1;
  CHfsFS* volume;
  HfsFileRecord record{};
  HfsCatalogKey key{};
  std::uint32_t parentId = 0;
  CRunArray runs;
  std::uint64_t accessTime = 0, modifyTime = 0;
  bool dirty = false;

  std::uint32_t Cnid() const { return record.fileId; }
  std::uint32_t ReadWrite(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done,
                          bool write);
  std::uint32_t SetSize(std::uint64_t size);
  std::uint32_t WriteBack();
};

// ---------------------------------------------------------------- volume

class CHfsFS : public CFileSystem {
 public:
  CHfsFS(CMemoryManager* manager, CStrings* strings, CTime* time);
  ~CHfsFS() override;

  std::uint32_t Mount(CRWBlock* block, std::uint32_t options) override;
  std::uint32_t OpenRoot() override;
  std::uint32_t Flush() override;
  std::uint32_t GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters, std::uint32_t& clusterSize,
                              unsigned char* serial, STRType labelType, void* label, std::uint32_t labelSize,
                              VolumeState* state, std::uint32_t* bytesPerSector) override;
  std::uint32_t SetVolumeInfo(const unsigned char* serial, STRType labelType, const void* label,
                              VolumeState state) override;
  std::uint32_t FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                            std::uint32_t outSize, std::uint32_t* returned) override;
  bool CompareNames(STRType type, const void* a, const void* b, std::uint32_t n, bool caseInsensitive) override;

  // ---- I/O, forks, extents, allocation
  std::uint32_t LoadBitmap();
  std::uint32_t FlushBitmap();
  std::uint32_t AllocateBlocks(std::uint32_t hint, std::uint32_t count, std::uint32_t* start, std::uint32_t* got,
                               bool contiguous);
  std::uint32_t ReadWriteSectors(std::uint64_t sector, std::uint32_t count, void* buffer, bool write);
  std::uint32_t ReadWriteBlocks(std::uint32_t block, std::uint32_t count, void* buffer, bool write);
  bool AreBlocksFree(std::uint32_t start, std::uint32_t count) const;
  bool AreBlocksUsed(std::uint32_t start, std::uint32_t count) const;
  void FreeBlocks(std::uint32_t start, std::uint32_t count);
  void MarkBlocksUsed(std::uint32_t start, std::uint32_t count);
  std::uint32_t ReadWriteFork(CRunArray* runs, HfsForkData* fork, std::uint8_t forkType, std::uint32_t cnid,
                              std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done,
                              bool write);
  std::uint32_t MapForkBlock(CRunArray* runs, HfsForkData* fork, std::uint8_t forkType, std::uint32_t cnid,
                             std::uint32_t block, std::uint32_t* physical, std::uint32_t* left);
  std::uint32_t FindExtentRecord(HfsForkData* fork, std::uint8_t forkType, std::uint32_t cnid, std::uint32_t block,
                                 HfsExtent* record, std::uint32_t* recordStart);
  std::uint32_t SetForkSize(CRunArray* runs, HfsForkData* fork, std::uint8_t forkType, std::uint32_t cnid,
                            std::uint64_t size);
  HfsForkData* GetSpecialForkData(std::uint32_t cnid);
  // Every run of a fork up to `total` blocks, read into `runs`.
  std::uint32_t LoadAllRuns(CRunArray* runs, HfsForkData* fork, std::uint8_t type, std::uint32_t cnid,
                            std::uint32_t total);
  // The fork's overflow extent records go, and come back from `runs`.
  std::uint32_t DeleteOverflowRecords(std::uint8_t forkType, std::uint32_t cnid);
  std::uint32_t WriteExtentRecords(CRunArray* runs, HfsForkData* fork, std::uint8_t forkType, std::uint32_t cnid,
                                   std::uint32_t blocks);
  bool IsReservedCnid(std::uint32_t cnid) const {
    return cnid < kHfsFirstUserId || (m_nPrivateId != 0 && cnid == m_nPrivateId);
  }
  bool IsCaseSensitive() const { return m_pCatalog != nullptr && m_pCatalog->BinaryNames(); }
  bool IsReadOnly() const;
  // Whether a change may be made: not on a read-only volume (0xA0000120),
  // nor on one whose catalog or allocation is in doubt (0xA000011C). The
  // first call walks both trees, every catalog record and every block the
  // files name; a volume that fails the walk takes no change from then on.
  std::uint32_t CheckChange();
  bool IsDamaged() const { return m_bDamaged; }
  std::uint64_t GetAlternateHeaderSector(std::uint32_t* offset) const;

  std::uint32_t StartTransaction();
  std::uint32_t EndTransaction();
  std::uint32_t AbortTransaction();
  bool HasTransaction() const { return m_pJournal != nullptr && m_pJournal->HasTransaction(); }
  // Runs a change in a transaction: the outermost end commits it, a failure
  // aborts it.
  template <typename F>
  std::uint32_t InTransaction(F&& change) {
    ZYNK_RETURN_IF_ERROR(StartTransaction());
    const std::uint32_t writes = m_pHeader->writeCount;
    std::uint32_t rc = change();
    if (rc != 0) {
      const bool written = writes != m_pHeader->writeCount;
      (void)AbortTransaction();
      if (rc == ZYNK_ERR_INCONSISTENT) NoteDamage(written);
      return rc;
    }
    return EndTransaction();
  }

  // ---- catalog
  std::uint32_t BuildCatalogKey(std::uint32_t parent, STRType type, const void* name, std::uint32_t length,
                                HfsCatalogKey* key);
  std::uint32_t KeyFromUnits(std::uint32_t parent, const std::uint16_t* units, std::uint32_t length,
                             HfsCatalogKey* key);
  // Folder or file record of this key into record (520 bytes).
  std::uint32_t GetCatalogRecord(const HfsCatalogKey& key, void* record, std::uint32_t* length);
  std::uint32_t GetLinkTarget(std::uint32_t number, HfsFileRecord* record, HfsCatalogKey* key);
  bool IsHardLink(const HfsFileRecord& record) const;
  std::uint32_t MakeFileInfo(const void* record, const HfsFileRecord* target, const HfsCatalogKey& key,
                             t_FileInfo* info);
  std::uint32_t CreateCatalogEntry(CHfsDir* parent, const HfsCatalogKey& key, bool folder, CFSObject** out);
  std::uint32_t DeleteCatalogEntry(CHfsDir* parent, const HfsCatalogKey& key);
  std::uint32_t MoveCatalogEntry(CHfsDir* source, const HfsCatalogKey& oldKey, CFSObject* object,
                                 CHfsDir* target, const HfsCatalogKey& newKey, bool volumeName);
  // Rewrites a folder or file record found under key through a callback.
  template <typename F>
  std::uint32_t UpdateCatalogRecord(const HfsCatalogKey& key, F&& update) {
    return InTransaction([&]() -> std::uint32_t {
      std::uint8_t record[520];
      std::uint32_t length = 0;
      ZYNK_RETURN_IF_ERROR(GetCatalogRecord(key, record, &length));
      ZYNK_RETURN_IF_ERROR(update(record, length));
      return m_pCatalog->ReplaceData(record, length);
    });
  }
  std::uint32_t AdjustValence(CHfsDir* folder, int delta);
  // The first entry of a folder after the given key (nullptr: from the
  // start); its key and record into the buffers. 0xA000010E at the end.
  std::uint32_t NextFolderEntry(std::uint32_t folder, const HfsCatalogKey* after, HfsCatalogKey* key,
                                std::uint8_t* record, std::uint32_t* length);
  std::uint32_t CountFolderEntries(std::uint32_t folder, bool* empty, std::uint32_t* folders,
                                   std::uint32_t* files);
  std::uint32_t HfsDateNow() const;
  std::uint32_t GetVolumeName(STRType type, void* buffer, std::uint32_t size) const;

  // ---- fork records shared by the open objects of one file
  CHfsForkRecord* FindForkRecord(std::uint32_t cnid);
  CHfsForkRecord* AddForkRecord(std::uint32_t cnid);
  void ReleaseForkRecord(CHfsForkRecord* record);

  // What a check finds beside its verdict: files and folders of the
  // catalog (the root not among them), bad blocks, and used blocks no file names (a check counts
  // these, where a shrink refuses the volume).
  struct t_CheckCounts {
    std::uint32_t files, folders, badBlocks, lostBlocks;
  };
  // Both trees, then every block against the files that name it; nothing
  // is written. ZYNK_ERR_INCONSISTENT when the volume is damaged.
  std::uint32_t CheckReadOnly(IMessage* message, t_CheckCounts* counts);
  CHfsBTree* GetCatalog() { return m_pCatalog; }
  CHfsBTree* GetExtents() { return m_pExtents; }
  HfsVolumeHeader* GetHeader() { return m_pHeader; }
  std::uint32_t GetBlockSize() const { return m_nBlockSize; }
  std::uint32_t GetBlockShift() const { return m_nBlockShift; }
  std::uint32_t GetTotalBlocks() const { return m_nTotalBlocks; }
  std::uint32_t GetOptions() const { return m_nOptions; }
  std::uint32_t GetPrivateId() const { return m_nPrivateId; }
  std::uint8_t* GetBlockBuffer() { return m_pBlockBuffer; }
  CStoredBitmap* GetBitmap() { return m_pBitmap; }
  void MarkHeaderDirty(bool alternate) { m_nFlags |= alternate ? 3 : 1; }

 private:
  friend class CHfsShrink;
  std::uint32_t ReadHeader();
  std::uint32_t WriteHeaderNow();
  // Damage met by a change: nothing more is written; when the change had
  // already reached the disk outside a journal, the volume is marked as not
  // cleanly unmounted, so that a checker looks at it before it is used.
  void NoteDamage(bool written);
  std::uint32_t OpenJournal(bool readOnly);
  std::uint32_t OpenTrees();
  std::uint32_t LoadBadBlocks();
  bool IsBadBlockRange(std::uint32_t first, std::uint32_t count) const;
  std::uint32_t RemoveFolderContent(CHfsDir* folder);
  std::uint32_t Extend(std::uint64_t bytes, IMessage* message, bool verify);
  std::uint32_t GetMinimumSize(std::uint32_t flags, std::uint64_t* bytes);
  std::uint32_t ReclaimTail(IMessage* message);
  std::uint32_t VerifyTrees();
  std::uint32_t CheckVolume(IMessage* message, std::uint64_t* toMove, t_CheckCounts* counts = nullptr);
  std::uint32_t MoveJournal();
  // Sets the journal up from the info block the header names; *replay when
  // it holds transactions to replay first.
  std::uint32_t SetUpJournal(bool readOnly, bool* replay);
  // Calls visit(key, record, length) for every catalog record in key order.
  template <typename F>
  std::uint32_t ForEachCatalogRecord(F&& visit);
  std::uint32_t MoveFork(HfsForkData* fork, std::uint8_t type, std::uint32_t cnid, const HfsCatalogKey* key,
                         std::uint8_t* buffer, std::uint32_t bufferBlocks, IMessage* message);
  std::uint32_t Shrink(IMessage* message, std::uint32_t flags, std::uint64_t bytes, bool haveInput);
  std::uint32_t ControlExtents(CFSObject* object, std::uint32_t start, void* out, std::uint32_t outSize,
                               std::uint32_t* returned);
  static std::uint32_t BitmapIo(const std::uint64_t* offset, void* buffer, std::uint32_t length, bool write,
                                void* user);

  CRWBlock* m_pDevice = nullptr;
  std::uint32_t m_nOptions = 0;
  std::uint64_t m_nEmbeddedOffset = 0;  // sectors
  std::uint64_t m_nEmbeddedLength = 0;
  std::uint64_t m_nTotalSectors = 0;
  std::uint64_t m_nDeviceSectors = 0;
  std::uint32_t m_nTotalBlocks = 0;
  std::uint32_t m_nAllocLimit = 0;
  std::uint32_t m_nSectorSize = 512;
  std::uint32_t m_nSectorShift = 9;
  std::uint32_t m_nSectorsPerBlock = 1;
  std::uint32_t m_nBlockSize = 0;
  std::uint32_t m_nBlockShift = 0;
  std::uint32_t m_nBlockToSector = 0;
  std::uint32_t m_nPrivateId = 0;
  std::uint32_t m_nPrivateDate = 0;
  std::uint32_t m_nHeaderSector = 0, m_nHeaderOffset = 0, m_nHeaderSectors = 0;
  std::uint8_t* m_pSectorBuffer = nullptr;
  HfsVolumeHeader* m_pHeader = nullptr;
  std::uint8_t* m_pBlockBuffer = nullptr;
  CHfsBTree* m_pExtents = nullptr;
  CHfsBTree* m_pCatalog = nullptr;
  CStoredBitmap* m_pBitmap = nullptr;
  CRunArray m_allocRuns;
  CRunArray m_badRuns;
  std::uint32_t m_nFlags = 0;
  std::uint16_t m_volumeName[256]{};
  std::uint32_t m_nVolumeNameLength = 0;
  CHfsForkRecord* m_buckets[256]{};
  CHfsJournal* m_pJournal = nullptr;
  std::uint32_t m_nJournalFirst = 0, m_nJournalBlocks = 0;
  bool m_bReadOnly = false;
  bool m_bTreesTrusted = false;  // the volume was walked whole before a change
  bool m_bDamaged = false;       // the walk, or a change, found damage
  bool m_bUnsafeShrink = false;  // the user took the risk of moves that change several records
  bool m_bMounted = false;
  bool m_bDirtyAtMount = false;
};

// ---------------------------------------------------------------- objects

class CHfsDir : public CDir {
 public:
  CHfsDir(CMemoryManager* manager, CStrings* strings, CHfsFS* volume) : CDir(manager, strings), m_pVolume(volume) {}
  ~CHfsDir() override = default;

  std::uint32_t Load(CHfsDir* parent, const HfsFolderRecord& record, const HfsCatalogKey& key);
  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) override;
  std::uint32_t GetId() override { return m_record.folderId; }
  std::uint32_t GetParentId(std::uint32_t n) override { return n == 0 ? std::uint32_t(m_key.parentId) : ~0u; }
  std::uint32_t Flush(bool release) override;

  std::uint32_t OpenObject(STRType type, const void* name, std::uint32_t length, CFSObject** out,
                           t_FileInfo* info) override;
  std::uint32_t OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t CloseFile(CFSObject* child) override;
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
  std::uint32_t CountEntries(bool* empty, std::uint32_t* directories, std::uint32_t* files) override;

  HfsFolderRecord& Record() { return m_record; }
  const HfsCatalogKey& Key() const { return m_key; }
  void SetKey(const HfsCatalogKey& key) { m_key = key; }
  // Opens the child of this catalog key (file or folder record given).
  std::uint32_t OpenChild(const HfsCatalogKey& key, const std::uint8_t* record, CFSObject** out);

 private:
  std::uint32_t Lookup(STRType type, const void* name, std::uint32_t length, HfsCatalogKey* key,
                       std::uint8_t* record, std::uint32_t* recordLength);
  std::uint32_t ApplyInfo(std::uint8_t* record, const t_FileInfo* info, std::uint32_t fieldMask);

  CHfsFS* m_pVolume;
  HfsFolderRecord m_record{};
  HfsCatalogKey m_key{};
};

class CHfsFile : public CFile {
 public:
  CHfsFile(CMemoryManager* manager, CStrings* strings, CHfsFS* volume) : CFile(manager, strings), m_pVolume(volume) {}
  ~CHfsFile() override;

  std::uint32_t Load(CHfsDir* parent, const HfsFileRecord& record, const HfsCatalogKey& key);
  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) override;
  std::uint32_t GetId() override { return m_pFork != nullptr ? m_pFork->Cnid() : 0; }
  std::uint32_t GetParentId(std::uint32_t n) override { return n == 0 ? m_nParentId : ~0u; }
  std::uint32_t Flush(bool release) override;
  std::uint32_t GetSize(std::uint64_t* size, std::uint64_t* validSize) override;
  std::uint32_t SetSize(const std::uint64_t* size, const std::uint64_t* validSize) override;
  std::uint32_t Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) override;
  std::uint32_t Write(const std::uint64_t* position, std::uint32_t* done, const void* data,
                      std::uint32_t length) override;
  std::uint32_t MapClusters(const std::uint64_t* vcn, bool allocate, std::uint32_t* length,
                            std::uint64_t* lcn) override;

  CHfsForkRecord* Fork() { return m_pFork; }
  const HfsCatalogKey& OwnKey() const { return m_ownKey; }
  void SetOwnKey(const HfsCatalogKey& key) { m_ownKey = key; }

 private:
  CHfsFS* m_pVolume;
  CHfsForkRecord* m_pFork = nullptr;
  std::uint32_t m_nParentId = 0;
  HfsCatalogKey m_ownKey{};  // the name this object was opened by (a link's own)
  bool m_bLink = false;
  HfsFileRecord m_linkRecord{};
};

class CHfsDirEnum : public CEnum {
 public:
  CHfsDirEnum(CMemoryManager* manager) : CEnum(manager) {}
  ~CHfsDirEnum() override;
  void Reset() override {
    m_nPosition = 0;
    m_bStarted = false;
    m_bEnded = false;
  }
  void SetPosition(std::uint32_t position) override {
    if (position == 0) Reset();
    m_nPosition = position;
  }

  std::uint16_t* mask = nullptr;
  std::uint32_t maskLength = 0;
  bool matchAll = true;
  bool m_bStarted = false;
  bool m_bEnded = false;
  HfsCatalogKey last{};
};

CFileSystem* CreateHfsVolume(CMemoryManager* manager, CStrings* strings, CTime* time);

// HFS+ seconds since 1904 (UTC) and driver times (100 ns since 1601).
constexpr std::uint64_t kHfsEpochSeconds = 9561628800ULL;  // 1601 to 1904
constexpr std::uint64_t HfsDateToFileTime(std::uint32_t date) {
  return (std::uint64_t(date) + kHfsEpochSeconds) * 10000000ULL;
}
constexpr std::uint32_t FileTimeToHfsDate(std::uint64_t time) {
  std::uint64_t s = time / 10000000ULL;
  return s <= kHfsEpochSeconds ? 0 : std::uint32_t(s - kHfsEpochSeconds);
}

}  // namespace ZYNK
