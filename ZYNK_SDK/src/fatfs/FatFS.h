#pragma once
// The FAT12/16/32 driver: the mounted volume with its FAT window cache and
// in-memory cluster bitmap, directories held whole in memory, files, and
// the volume's formatter, grow operation and control codes.
#include <cstdint>

#include "ZYNK_SDK/src/api/Bitmap.h"
#include "ZYNK_SDK/src/api/DosTime.h"
#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/api/FormatParams.h"
#include "ZYNK_SDK/src/api/IMessage.h"
#include "ZYNK_SDK/src/api/RunArray.h"
#include "ZYNK_SDK/src/api/SurfaceVerify.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "common/FatRecords.h"

// What the driver adds to the shared FAT records: a never-used entry, the
// case flags of short entries (in their byte 12) and the mark of a long
// name's last part.
inline constexpr std::uint8_t kFatFreeEntry = 0x00;
inline constexpr std::uint8_t kFatCaseLowerName = 0x08;
inline constexpr std::uint8_t kFatCaseLowerExt = 0x10;
inline constexpr std::uint8_t kFatLfnLast = 0x40;

// Deeper trees than this are taken for a loop of directories.
inline constexpr std::uint32_t kFatMaxDirDepth = 4096;
// The cache of a chain's runs a directory or file keeps: 60 runs.
inline constexpr std::uint32_t kFatRunCacheBytes = 720;

// A subdirectory's "." or ".." entry.
inline bool IsFatDotEntry(const FatDirEntry& e) {
  return std::uint8_t(e.name[0]) == '.' && (e.name[1] == ' ' || e.name[1] == '.');
}

namespace ZYNK {

class CFatDir;
class CFatFile;
class CFatResizer;
class CFatNameIndex;

// FAT entry values as every kind decodes them (one 28-bit value space).
enum : std::uint32_t {
  FAT_FREE = 0,
  FAT_BAD = 0x0FFFFFF7,
  FAT_EOC_MIN = 0x0FFFFFF8,
  FAT_EOC = 0x0FFFFFFF,
};

// Mount option: transfer buffers may lie at any address.
constexpr std::uint32_t FAT_OPT_ANY_BUFFER = 0x80000000;

// Everything that tells the three kinds apart: one row each.
struct t_FatKind {
  std::uint32_t typeBit;          // 0x10, 0x20, 0x40
  const char* name;               // "FAT12" ...
  std::uint32_t entryNibbles;     // 3, 4, 8
  std::uint32_t minClusters, maxClusters;
  bool rootRegion;                // the root directory lives in a fixed region
  std::uint32_t serialOffset, labelOffset, driveOffset, typeTextOffset;
  const char* typeText;           // 8 characters
  std::uint32_t cleanBit;         // clean-shutdown bit of FAT entry 1; 0: none
};
extern const t_FatKind kFat12Kind, kFat16Kind, kFat32Kind;
// The row of a type bit; null for any other value.
const t_FatKind* FindFatKind(std::uint32_t typeBit);

// One cached stretch of the first FAT copy.
struct FatWindow {
  std::uint32_t index;
  FatWindow* next;
  FatWindow* prev;
  std::uint8_t* buffer;
  std::uint32_t sectors;
  std::uint8_t dirty;
  std::uint32_t bufferBytes;
};

// Counters of the volume, reported by control code 19.
struct t_FatCounters {
  std::uint64_t fileBytesRead, fileBytesWritten, sectorBytesRead, sectorBytesWritten;
  std::uint32_t fileReads, deviceReads, fileWrites, deviceWrites, sectorReads, sectorWrites;
  std::uint32_t createAttempts, createsOk, createsFailed;
};

// The record of control code 19, as the callers read it.
struct FatStatistics {
  LE64 fileBytesRead, fileBytesWritten, sectorBytesRead, sectorBytesWritten;
  LE16 typeBit, version;
  LE32 fileReads, deviceReads, fileWrites, deviceWrites, sectorReads, sectorWrites, zero;
  LE32 createAttempts, createsOk, createsFailed;
  std::uint8_t rest[148];
};
ZRECORD_SIZE(FatStatistics, 224);
ZRECORD_OFFSET(FatStatistics, typeBit, 32);
ZRECORD_OFFSET(FatStatistics, fileReads, 36);
ZRECORD_OFFSET(FatStatistics, createAttempts, 64);

// What a lookup or a search step finds: the directory-entry record of the
// host, then the driver's own fields.
struct FatEntryInfo {
  t_FileInfo info;
  std::uint32_t firstCluster;
  std::int32_t position;  // first entry of the object (long-name part or short entry); -1 none
  std::uint32_t entryCount;
  FatDirEntry raw;
};

// The volume. The three kinds differ only in their row.
class CFatFS : public CFileSystem {
 public:
  CFatFS(CMemoryManager* manager, CStrings* strings, CTime* time, const t_FatKind* kind);
  ~CFatFS() override;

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

  // ---- kind operations (the row decides) ------------------------------------
  const t_FatKind* GetKind() const { return m_pKind; }
  bool IsBootSectorValid() const;
  std::uint32_t GetRootCluster() const;
  std::uint32_t GetEntryCluster(const FatDirEntry& e) const;
  void SetEntryCluster(FatDirEntry& e, std::uint32_t cluster) const;
  std::uint32_t GetEntryEaHandle(const FatDirEntry& e) const;
  std::uint32_t GetFatSectors() const;
  std::uint32_t DecodeEntry(const std::uint8_t* fat, std::uint32_t index) const;
  void EncodeEntry(std::uint8_t* fat, std::uint32_t index, std::uint32_t value) const;
  VolumeState GetVolumeState();
  bool SetVolumeState(VolumeState state);
  std::uint32_t GetFsTypeBit() const { return m_pKind->typeBit; }
  bool IsClusterCountValid() const;
  std::uint32_t GetSerial() const;
  std::uint8_t* GetLabelField() { return m_boot + m_pKind->labelOffset; }
  std::uint8_t GetDriveNumber() const { return m_boot[m_pKind->driveOffset]; }
  std::uint32_t WriteBootArea(bool all);
  void SetRootCluster(std::uint32_t cluster);
  bool InitBootSector(std::uint8_t drive, std::uint32_t serial, const std::uint8_t* label, std::uint32_t fatSectors,
                      std::uint32_t reservedSectors, std::uint32_t rootDirSectors);

  // Format-time set-up of a volume object over a device without reading
  // its file system (the target of a grow).
  std::uint32_t InitForFormat(CRWBlock* block, std::uint8_t drive, std::uint32_t serial, const std::uint8_t* label,
                              std::uint32_t totalSectors, std::uint32_t sectorsPerCluster, std::uint32_t fatSectors,
                              std::uint32_t fatCount, std::uint32_t rootDirSectors, std::uint32_t reservedSectors);

  // ---- FAT, chains and allocation -------------------------------------------
  std::uint32_t GetWindow(std::uint32_t index, FatWindow** out);
  std::uint32_t FlushWindow(FatWindow* window);
  std::uint32_t GetFatEntry(std::uint32_t cluster, std::uint32_t* value);
  std::uint32_t SetFatEntry(std::uint32_t cluster, std::uint32_t value, std::uint32_t* old = nullptr);
  std::uint32_t GetRunLength(std::uint32_t cluster, std::uint32_t* count, std::uint32_t* next);
  std::uint32_t WalkChain(std::uint32_t start, std::uint32_t links, std::uint32_t* reached, std::uint32_t* before);
  std::uint32_t FindLastCluster(std::uint32_t first, std::uint32_t* last);
  std::uint32_t CountChain(std::uint32_t first, std::uint32_t* count, std::uint32_t* last);
  std::uint32_t AllocateRun(std::uint32_t startIndex, std::uint32_t wanted, std::uint32_t flags, std::uint32_t* runStart,
                            std::uint32_t* runLength);
  std::uint32_t AllocateChain(std::uint32_t tail, std::uint32_t count, std::uint32_t* first, std::uint32_t* last);
  std::uint32_t FreeChainFrom(std::uint32_t first, std::uint32_t keep, std::uint32_t* lastKept);
  std::uint32_t ZeroFat();
  std::uint32_t MapCluster(CRunArray* runs, std::uint32_t first, std::uint32_t vcn, std::uint32_t wanted,
                           std::uint32_t* cluster, std::uint32_t* contiguous);
  std::uint32_t CacheChain(CRunArray* runs, std::uint32_t first, std::uint32_t vcn, std::uint32_t count);
  std::uint32_t TransferChain(CRunArray* runs, std::uint32_t first, std::uint64_t offset, std::uint32_t length,
                              void* buffer, bool write, std::uint32_t* done);
  // Writes zeros over a byte range of a chain.
  std::uint32_t ZeroChain(CRunArray* runs, std::uint32_t first, std::uint64_t offset, std::uint64_t length);
  std::uint32_t TransferClusters(std::uint32_t cluster, std::uint32_t count, void* buffer, bool write);
  std::uint32_t TransferSectors(std::uint64_t sector, std::uint32_t count, void* buffer, bool write);
  std::uint32_t ReadRootRegion(std::uint8_t** buffer, std::uint32_t* count);
  std::uint32_t WriteRootRegion(const std::uint8_t* buffer, std::uint32_t count);

  // ---- state shared with directories, files, format and grow ---------------
  bool MayWrite();
  // Whether the volume's chains cross: then nothing is changed on it.
  bool IsInconsistent() const { return m_bInconsistent; }
  bool IsClusterNumber(std::uint32_t c) const { return c >= 2 && c < m_nClusterLimit; }
  std::uint32_t GetClusterCount() const { return m_nClusterLimit - 2; }
  std::uint32_t GetClusterLimit() const { return m_nClusterLimit; }
  std::uint32_t GetBytesPerCluster() const { return m_nBytesPerCluster; }
  std::uint32_t GetBytesPerSector() const { return m_nBytesPerSector; }
  std::uint32_t GetSectorsPerCluster() const { return 1u << m_nSectorShift; }
  std::uint32_t GetClusterShift() const { return m_nClusterShift; }
  std::uint32_t GetSectorShift() const { return m_nSectorShift; }
  std::uint32_t GetFirstDataSector() const { return m_nFirstDataSector; }
  std::uint32_t GetReservedSectors() const { return m_nReservedSectors; }
  std::uint32_t GetFatCount() const { return m_nFatCount; }
  std::uint32_t GetRootDirSector() const { return m_nRootDirSector; }
  std::uint32_t GetRootDirSectors() const { return m_nRootDirSectors; }
  std::uint32_t GetRootEntries() const { return zbits::GetLE16(m_boot + 17); }
  std::uint32_t GetTotalSectors() const { return m_nTotalSectors; }
  std::uint8_t GetMedia() const { return m_boot[21]; }
  const std::uint8_t* GetBootSector() const { return m_boot; }
  std::uint32_t GetAllocationHint() const { return m_nAllocHint; }
  void SetAllocationHint(std::uint32_t index) { m_nAllocHint = index; }
  CBitmap* GetClusterBitmap() { return &m_clusterBitmap; }
  std::uint8_t* GetClusterBuffer() { return m_pClusterBuffer; }
  CRWBlock* GetDevice() const { return m_pBlock; }
  void SetDevice(CRWBlock* block) { m_pBlock = block; }
  void SetWritesAllowed(bool allowed) { m_bWritesAllowed = allowed; }
  CFatDir* GetFatRoot() const;
  t_FatCounters& Counters() { return m_counters; }
  void CountDir(int delta) { m_nOpenDirs += std::uint32_t(delta); }
  void CountFile(int delta) { m_nOpenFiles += std::uint32_t(delta); }
  void CountSearch(int delta) { m_nOpenSearches += std::uint32_t(delta); }
  std::uint32_t GetOpenDirs() const { return m_nOpenDirs; }
  std::uint32_t GetOpenFiles() const { return m_nOpenFiles; }
  std::uint32_t GetOpenSearches() const { return m_nOpenSearches; }
  // Bytes of memory held: the volume with its windows, open directories and files.
  void GetMemoryUse(std::uint32_t* volume, std::uint32_t* dirs, std::uint32_t* files);
  // The volume label: the root's label entry, else the boot sector's; 11 bytes.
  void GetLabel(std::uint8_t label[11]);
  // Rebuilds this object in place as a volume of another kind and mounts it
  // again on its device (after a grow).
  static std::uint32_t Remount(CFatFS* volume, std::uint32_t typeBit);
  // Writes the free count and the next free cluster into FAT32's FSInfo
  // sectors when allocation changed them.
  std::uint32_t UpdateFsInfo();
  void NoteAllocation() { m_bAllocChanged = true; }

 protected:
  void FreeWindows();
  std::uint32_t BuildBitmap();
  std::uint32_t ComputeGeometry();
  std::uint32_t ReleaseCluster(std::uint32_t cluster);
  std::uint32_t UndoAllocation(std::uint32_t first, std::uint32_t tail);
  // Control codes, one handler each (FatControl.cpp).
  struct t_Call;
  std::uint32_t ControlBitmap(t_Call& call);
  std::uint32_t ControlBadClusters(t_Call& call);
  std::uint32_t ControlDescription(t_Call& call);
  std::uint32_t ControlExtents(t_Call& call);
  std::uint32_t ControlPlaceClusters(t_Call& call);
  std::uint32_t ControlShortName(t_Call& call);
  std::uint32_t ControlWipe(t_Call& call);

  const t_FatKind* m_pKind;
  CRWBlock* m_pBlock = nullptr;
  std::uint32_t m_nOptions = 0;
  FatWindow* m_pWindows = nullptr;
  std::uint32_t m_nLoadedWindows = 0;
  std::uint32_t m_nWindowLimit = 0;
  std::uint32_t m_nSectorsPerWindow = 0;
  std::uint32_t m_nEntriesPerWindow = 0;
  std::uint32_t m_nWindowCount = 0;
  std::uint8_t* m_pClusterBuffer = nullptr;
  std::uint32_t m_nBytesPerCluster = 0;
  std::uint32_t m_nClusterShift = 0;
  std::uint32_t m_nSectorShift = 0;
  std::uint32_t m_nFirstDataSector = 0;
  bool m_bWritesAllowed = false;
  bool m_bInconsistent = false;
  bool m_bAllocChanged = false;
  std::uint8_t m_boot[512] = {};
  std::uint32_t m_nClusterLimit = 2;
  std::uint32_t m_nRootDirSector = 0;
  std::uint32_t m_nRootDirSectors = 0;
  std::uint32_t m_nAllocHint = 0;
  CBitmap m_clusterBitmap;
  std::uint32_t m_nOpenDirs = 0, m_nOpenFiles = 0, m_nOpenSearches = 0;
  t_FatCounters m_counters = {};
  std::uint32_t m_nBytesPerSector = 512;
  std::uint32_t m_nTotalSectors = 0;
  std::uint32_t m_nFatSectors = 0;
  std::uint32_t m_nReservedSectors = 0;
  std::uint32_t m_nFatCount = 0;

  friend class CFatResizer;
};

class CFat12FS : public CFatFS {
 public:
  CFat12FS(CMemoryManager* m, CStrings* s, CTime* t) : CFatFS(m, s, t, &kFat12Kind) {}
};
class CFat16FS : public CFatFS {
 public:
  CFat16FS(CMemoryManager* m, CStrings* s, CTime* t) : CFatFS(m, s, t, &kFat16Kind) {}
};
class CFat32FS : public CFatFS {
 public:
  CFat32FS(CMemoryManager* m, CStrings* s, CTime* t) : CFatFS(m, s, t, &kFat32Kind) {}
};

// The factory of a kind (null when memory is short, or for a bit that is no
// FAT kind).
CFileSystem* CreateFatVolume(std::uint32_t typeBit, CMemoryManager* manager, CStrings* strings, CTime* time);

// Search of a directory, and the matcher of every lookup.
class CFatDirEnum : public CEnum {
 public:
  CFatDirEnum(CMemoryManager* manager, CFatFS* volume);
  ~CFatDirEnum() override;
  std::uint32_t GetPosition() override { return std::uint32_t(m_nCursor); }
  void SetPosition(std::uint32_t position) override { m_nCursor = std::int32_t(position) - 1; }
  void Reset() override { m_nCursor = -1; }

  // 0, 0xA0000107 or 0xA0000101.
  std::uint32_t SetMask(STRType type, const void* mask, std::uint32_t length);
  // Whether a name matches: the short name (bytes) or a long name (UTF-16).
  bool MatchesShort(const char* name, std::uint32_t length);
  bool MatchesLong(const std::uint16_t* name, std::uint32_t length);
  bool IsMatchAll() const { return m_bMatchAll; }
  std::int32_t Cursor() const { return m_nCursor; }

 private:
  std::uint32_t NeedBytes();
  std::uint32_t NeedUnits();

  std::int32_t m_nCursor = -1;
  CFatFS* m_pVolume;
  char* m_pMaskBytes = nullptr;
  std::uint32_t m_nMaskBytes = 0;
  std::uint16_t* m_pMaskUnits = nullptr;
  std::uint32_t m_nMaskUnits = 0;
  bool m_bMatchAll = false;
  bool m_bWildcards = false;
};

// Lookup kinds.
enum : std::uint32_t {
  FAT_FIND_DIRS = 1,
  FAT_FIND_FILES = 2,
  FAT_FIND_ANY = 3,
  FAT_FIND_BY_CLUSTER = 4,
};

// A visitor of directory entries: false stops the visit.
using FatEntryVisitor = bool (*)(CFatDir* dir, std::uint32_t position, FatDirEntry& entry, void* context);

class CFatDir : public CDir {
 public:
  CFatDir(CMemoryManager* manager, CStrings* strings, CFatFS* volume);
  ~CFatDir() override;

  // Reads the entries: of the root, or of a child described by its entry.
  std::uint32_t LoadRoot();
  std::uint32_t Load(CFatDir* parent, const FatEntryInfo& entry);

  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) override;
  std::uint32_t GetId() override { return m_nFirstCluster; }
  std::uint32_t Flush(bool release) override;
  std::uint32_t OpenObject(STRType type, const void* name, std::uint32_t length, CFSObject** out,
                           t_FileInfo* info) override;
  std::uint32_t OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t CloseDir(CFSObject* child) override;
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

  // Scans from the entry after the search's cursor for the next entry of
  // these kinds that matches; *found false at the end. cluster is matched
  // with FAT_FIND_BY_CLUSTER.
  std::uint32_t Scan(CFatDirEnum* e, std::uint32_t kinds, std::uint32_t cluster, FatEntryInfo* out, bool* found);
  std::uint32_t Lookup(STRType type, const void* name, std::uint32_t length, std::uint32_t kinds, FatEntryInfo* out);
  std::uint32_t LookupCluster(std::uint32_t cluster, FatEntryInfo* out);
  // Fills the record of the object whose short entry is at that position.
  std::uint32_t DescribeEntry(std::uint32_t shortPosition, FatEntryInfo* out);
  std::uint32_t OpenChild(const FatEntryInfo& entry, CFSObject** out);
  // Creates an entry; a template entry (rename) keeps attributes, times,
  // cluster and size.
  // moved: a directory that changes parent (its ".." follows; movedDir is
  // its open object, or null).
  std::uint32_t CreateEntry(STRType type, const void* name, std::uint32_t length, bool directory,
                            const FatDirEntry* templ, bool moved, CFatDir* movedDir, FatEntryInfo* created);
  // Writes fields of a t_FileInfo into the short entry at a position.
  std::uint32_t SetEntryFields(std::uint32_t shortPosition, const t_FileInfo* info, std::uint32_t fieldMask);
  std::uint32_t DeleteEntry(const FatEntryInfo& entry);
  // A volume-label entry with these 11 bytes, in the first free place.
  std::uint32_t AddLabelEntry(const std::uint8_t label[11]);
  std::uint32_t Visit(std::uint32_t from, FatEntryVisitor visitor, void* context);

  // The object open for an entry: among this directory's children, or in
  // its whole subtree.
  CFSObject* FindOpen(const FatEntryInfo& entry);
  CFatDir* FindOpenDirInTree(std::uint32_t cluster, std::uint32_t depth = 0);
  // Re-points an open child at its entry after a rename; moves it to
  // another parent's list.
  std::uint32_t Reinit(CFSObject* object, const FatEntryInfo& entry);
  void MoveChild(CFSObject* object, CFatDir* to);

  std::uint8_t* Entries() { return m_pEntries; }
  std::uint32_t GetEntryCount() const { return m_nEntryCount; }
  bool ReadEntry(std::uint32_t position, FatDirEntry* e) const;
  void WriteEntry(std::uint32_t position, const FatDirEntry& e);
  void MarkDirty(std::uint32_t first, std::uint32_t count);
  void ClearDirty() { m_bDirty = false; }
  bool IsDirty() const { return m_bDirty; }
  std::uint32_t GetFirstCluster() const { return m_nFirstCluster; }
  void SetFirstCluster(std::uint32_t c) { m_nFirstCluster = c; }
  std::uint32_t GetEntryPosition() const { return m_nEntryPos; }
  std::uint32_t GetEntrySpan() const { return m_nEntrySpan; }
  CFatFS* GetVolume() const { return m_pVolume; }
  CRunArray* GetRuns() { return &m_runs; }
  bool IsRoot() const { return m_pParent == nullptr; }

  // One object as the scan decodes it: its long-name parts and short entry.
  struct t_Parsed {
    std::uint32_t first, shortPos;
    FatDirEntry raw;
    std::uint32_t longLength;
    std::uint16_t longName[260];
  };
  // The object that begins at a position; false (and the position to go on
  // at) when nothing reportable starts there.
  bool ParseObject(std::uint32_t pos, t_Parsed* out, std::uint32_t* next);
  // A host name as UTF-16 units (at most 256).
  std::uint32_t ToUnits(STRType type, const void* name, std::uint32_t length, std::uint16_t* units,
                        std::uint32_t* count);
  // Whether any object's short or long name equals this one ignoring case.
  bool NameInUse(const std::uint16_t* units, std::uint32_t n);
  // Forgets the name index after a change it does not follow.
  void DropNameIndex() {
    DropIndex();
    m_tailMemo.valid = false;
  }

 private:
  std::uint32_t LoadChain();
  void FillInfo(const t_Parsed& p, FatEntryInfo* out);
  bool Matches(CFatDirEnum* e, const t_Parsed& p);
  static std::uint32_t HashName(const std::uint16_t* units, std::uint32_t n);
  static std::uint32_t HashShort(const FatDirEntry& raw);
  void IndexObject(const t_Parsed& p, bool add);
  void DropIndex();
  std::uint32_t EnsureIndex();
  std::uint32_t Grow();
  std::uint32_t CreateObject(STRType type, const void* name, std::uint32_t length, bool directory, CFSObject** out);
  std::uint32_t DeleteTree(const FatEntryInfo& entry, std::uint32_t depth);
  std::uint32_t FindFreeRun(std::uint32_t count, std::uint32_t* position);
  std::uint32_t MakeShortEntryName(const std::uint16_t* units, std::uint32_t n, std::uint8_t shortName[11],
                                   std::uint8_t* caseFlags, bool* needsLong);
  std::uint32_t FixDotDot(CFatDir* moved, const FatDirEntry& entry);

  CFatFS* m_pVolume;
  std::uint32_t m_nFirstCluster = 0;
  std::uint32_t m_nLastCluster = 0;
  std::uint32_t m_nEntryCount = 0;
  std::uint32_t m_nEntryPos = 0;
  std::uint32_t m_nEntrySpan = 0;
  std::uint8_t* m_pEntries = nullptr;
  bool m_bDirty = false;
  std::uint32_t m_nDirtyFirst = 0xFFFFFFFF, m_nDirtyEnd = 0;
  CRunArray m_runs;
  CFatNameIndex* m_pIndex = nullptr;
  std::uint32_t m_nFreeHint = 0;  // no free entry lies before it
  struct {
    bool valid = false;
    char stem[16], candidate[16];
    std::uint32_t length = 0, tries = 0;
  } m_tailMemo;

  friend class CFatResizer;
};

class CFatFile : public CFile {
 public:
  CFatFile(CMemoryManager* manager, CStrings* strings, CFatFS* volume);
  ~CFatFile() override;

  std::uint32_t Init(CFatDir* parent, const FatEntryInfo& entry);

  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) override;
  std::uint32_t GetId() override { return m_nFirstCluster; }
  std::uint32_t Flush(bool release) override;
  std::uint32_t GetSize(std::uint64_t* size, std::uint64_t* allocated) override;
  std::uint32_t SetSize(const std::uint64_t* size, const std::uint64_t* reserved) override;
  std::uint32_t Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) override;
  std::uint32_t Write(const std::uint64_t* position, std::uint32_t* done, const void* data,
                      std::uint32_t length) override;

  // Sets the size; bytes from zeroFrom up to the new size are cleared so that
  // no earlier disk contents become file data.
  std::uint32_t Resize(std::uint32_t size, std::uint32_t zeroFrom);
  std::uint32_t GetFirstCluster() const { return m_nFirstCluster; }
  std::uint32_t GetFileSize() const { return m_nSize; }
  std::uint32_t GetEntryPosition() const { return m_nEntryPos; }
  std::uint32_t GetEntrySpan() const { return m_nEntrySpan; }
  std::uint32_t GetShortPosition() const { return m_nEntryPos + m_nEntrySpan - 1; }
  CRunArray* GetRuns() { return &m_runs; }
  // Writes size and first cluster into the parent's entry.
  std::uint32_t StoreEntry();
  void SetChain(std::uint32_t first, std::uint32_t last, std::uint32_t size);
  CFatDir* GetFatParent() const { return static_cast<CFatDir*>(m_pParent); }

 private:
  // Checks once that the cluster holding the last byte ends the chain: a
  // chain that loops or runs on is damage, not file data.
  std::uint32_t CheckChainEnd();

  CFatFS* m_pVolume;
  bool m_bEndChecked = false;
  std::uint32_t m_nFormerFirst = 0;
  std::uint32_t m_nFirstCluster = 0;
  std::uint32_t m_nLastCluster = 0;
  std::uint32_t m_nSize = 0;
  std::uint32_t m_nEntryPos = 0;
  std::uint32_t m_nEntrySpan = 0;
  CRunArray m_runs;

  friend class CFatDir;
};

// ---- names and times (FatNames.cpp) ------------------------------------------
// The short-name checksum of the 11 name bytes.
std::uint8_t ShortNameChecksum(const void* name11);
// "NAME.EXT" of the 11 bytes (no dot when the extension is blank); the
// length, at most 12.
std::uint32_t FormatShortName(const void* name11, char out[13], std::uint8_t caseFlags, bool applyCase);
// Whether the 11 bytes are ASCII only (nothing to decode).
bool ShortNameIsAscii(const void* name11);
// "NAME.EXT" as UTF-16, its bytes decoded through the DOS code page, with
// the flagged parts in small letters when applyCase; the length, at most 12.
std::uint32_t ShortNameUnits(const void* name11, std::uint8_t caseFlags, bool applyCase, std::uint16_t out[13]);
// A volume label as 11 upper-case bytes, blank padded; 0xA0000113 for a
// character a short name may not hold.
std::uint32_t MakeLabel(CStrings* strings, STRType type, const void* label, std::uint8_t out[11]);
// The capital of a character of the DOS code page, in that code page (the
// character itself when the code page has none).
std::uint8_t OemUpper(std::uint8_t c);
// Whether a character may appear in a short name.
bool IsShortNameChar(std::uint8_t c);
// Case-insensitive equality of two UTF-16 names.
bool UnitsEqualNoCase(const std::uint16_t* a, std::uint32_t an, const std::uint16_t* b, std::uint32_t bn);

// ---- formatting (FatFormat.cpp) -----------------------------------------------
std::uint32_t Fat16Layout(std::uint64_t total, std::uint32_t sectorsPerCluster, std::uint32_t fats,
                          std::uint32_t* rootSectors, std::uint32_t sectorSize, bool align, std::uint32_t* fatSectors);
std::uint32_t Fat32Layout(std::uint64_t total, std::uint32_t sectorsPerCluster, std::uint32_t fats,
                          std::uint32_t* reservedSectors, std::uint32_t sectorSize, bool align,
                          std::uint32_t* fatSectors);
bool GetFatFormatParameters(std::uint32_t type, std::uint64_t sectors, std::uint32_t sectorSize,
                            t_FormatParams* out, const std::uint16_t* hint);
std::uint32_t FormatFat(std::uint32_t type, CMemoryManager* manager, CRWBlock* block, CStrings* strings, CTime* time,
                        IMessage* message, std::uint32_t sectorSize, std::uint32_t clusterSize, STRType labelType,
                        const void* label, const t_BadRange* bad, const OptFormat* options,
                        const std::uint16_t* hint);
// The boot code of a new boot sector (the system's FAT12/16 or FAT32 code
// block over what the sector held there), and the second FAT32 sector that
// code loads from sector 12.
void PutFatBootCode(std::uint8_t sector[512], bool fat32);
void MakeFat32Continuation(std::uint8_t sector[512]);

// ---- grow (FatResize.cpp) -----------------------------------------------------
std::uint32_t GrowFat(CFatFS* volume, IMessage* message, bool verify, std::uint64_t newSize);

}  // namespace ZYNK
