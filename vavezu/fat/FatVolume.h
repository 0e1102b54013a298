#pragma once
// The FAT volume class of the FAT engine: geometry from the boot sector, the
// allocation table, cluster and chain transfers, the directory iterator with
// long names, the scan that checks the directory tree against the table, and
// the free-run search. The defragmenter derives from it.
//
//   CFatVolume v;
//   if (v.Open(0x80, first, 0, true) == 0 && v.Scan() == 0) ...   // consistent
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bio/BioRecords.h"
#include "common/EngineError.h"
#include "vavezu/fat/FatTable.h"
#include "vavezu/core/NtfsError.h"

// The entry the directory iterator stands on.
struct FatCurrentEntry {
  char shortName[14] = {};        // "NAME.EXT", no dot without an extension
  std::uint16_t longName[261] = {};  // empty without a long name
  std::uint32_t firstCluster = 0;
  std::uint32_t dirCluster = 0;   // the directory that holds the entry (0: FAT16 root)
  std::size_t offset = 0;         // of the 32-byte entry in the directory buffer
  bool isDot = false, isDotDot = false;
};

class CFatVolume {
 public:
  CFatVolume() = default;
  virtual ~CFatVolume() = default;
  CFatVolume(const CFatVolume&) = delete;
  CFatVolume& operator=(const CFatVolume&) = delete;

  // The cluster whose entry equals value, searched up from hint, then down.
  virtual std::uint32_t FindReferrer(std::uint32_t value, std::uint32_t hint);
  virtual void SetFatEntry(std::uint32_t value, std::uint32_t cluster);
  // dirty clears the clean-shutdown bit.
  virtual void SetDirty(bool dirty);
  virtual std::uint32_t GetFatEntry(std::uint32_t cluster);
  [[nodiscard]] virtual EngineError FlushFat(bool force);
  // The name of the current entry behind "\" into dest from base on, within
  // room bytes.
  virtual void MakePath(std::string* dest, std::size_t base, std::size_t room, bool isDirectory);
  // Each entry of a scan (and once with null for the FAT32 root).
  [[nodiscard]] virtual EngineError OnEntry(const FatCurrentEntry* entry);
  // Sectors counted from the volume's start; flags bit 0 writes.
  [[nodiscard]] virtual EngineError ReadWriteSectors(std::uint32_t sector, std::uint32_t count, void* buffer,
                                                     std::uint32_t flags);
  [[nodiscard]] virtual EngineError ReadWriteClusters(std::uint32_t cluster, std::uint32_t count, void* buffer,
                                                      std::uint32_t flags);
  // The free-run search over a caller's cluster bitmap (set: used).
  [[nodiscard]] virtual EngineError AllocateRun(std::uint32_t* start, std::uint32_t* count, bool contiguous,
                                                bool bestEffort, std::uint8_t* bitmap);

  // FAT12 volumes open only with allowFat12 (a checker's use; the table is
  // then windowed).
  [[nodiscard]] EngineError Open(std::uint8_t disk, std::uint32_t volumeStart, std::uint16_t writeFlags, bool windowed,
                                 bool allowFat12 = false);
  std::uint32_t ClusterToSector(std::uint32_t cluster) const {
    return (cluster - 2) * m_sectorsPerCluster + m_firstDataSector;
  }
  // Clusters of the contiguous run from first (at least 1); next gets the
  // value that leaves the run.
  std::uint32_t ContiguousRunLength(std::uint32_t first, std::uint32_t* next);
  // The chain's cluster that holds the byte; 0 past the chain.
  std::uint32_t ClusterAtOffset(std::uint32_t first, std::uint32_t byteOffset);
  [[nodiscard]] EngineError ChainLength(std::uint32_t first, std::uint32_t* length, std::uint32_t* fragments);
  [[nodiscard]] EngineError ReadChain(std::uint32_t first, std::vector<std::uint8_t>* buffer, std::uint32_t* size);
  [[nodiscard]] EngineError CheckEntryCluster(std::uint32_t cluster, std::uint32_t size, bool isDirectory,
                                              bool isDotDot);
  [[nodiscard]] EngineError CheckChain(std::uint32_t first, std::uint32_t size, bool isDirectory);
  [[nodiscard]] EngineError LoadDirectory(std::uint32_t cluster, std::uint32_t index);
  // found: an entry was reported; index: its number + 1.
  [[nodiscard]] EngineError NextEntry(bool* found, std::uint32_t* index, bool skipDots);
  // The directory at `cluster` and everything under it; `parent` is its
  // parent directory's first cluster, which its ".." must name (0 for the
  // root, which on FAT32 may also be named by its own cluster).
  [[nodiscard]] EngineError ScanDirectory(std::uint32_t cluster, std::uint32_t parent = 0);
  // The full scan: every chain reached once, and the table's used clusters
  // exactly those reached.
  [[nodiscard]] EngineError Scan();
  // Every further FAT copy equal to the first.
  [[nodiscard]] EngineError CompareFatCopies();

  std::uint32_t ClusterLimit() const { return m_clusterLimit; }
  std::uint32_t ClusterBytes() const { return m_clusterBytes; }
  std::uint32_t SectorsPerCluster() const { return m_sectorsPerCluster; }
  std::uint32_t RootCluster() const { return m_rootCluster; }
  std::uint8_t FatType() const { return m_fatType; }
  std::uint32_t DirectoryCount() const { return m_directoryCount; }
  std::uint32_t FileCount() const { return m_fileCount; }
  std::uint32_t UsedClusters() const { return m_usedClusters; }
  const char* Label() const { return m_label; }
  const std::uint8_t* UsedBitmap() const { return m_bitmap.data(); }
  void SetProgress(CNtfsProgress* progress) { m_progress = progress; }

 protected:
  std::unique_ptr<CFatTable> m_table;
  std::uint32_t m_clusterBytes = 0;
  std::uint32_t m_sectorsPerCluster = 0;
  std::uint32_t m_volumeStart = 0;
  std::uint32_t m_totalSectors = 0;
  std::uint32_t m_firstDataSector = 0;
  std::uint32_t m_rootSector = 0;
  std::uint32_t m_rootCluster = 0;  // 0 on FAT16: cluster 0 stands for the fixed root region
  std::uint16_t m_rootEntries = 0;
  std::uint16_t m_writeFlags = 0;
  std::uint32_t m_clusterLimit = 0;  // data clusters + 2
  std::uint32_t m_fatSectors = 0;
  std::uint32_t m_reservedSectors = 0;
  std::uint8_t m_fatType = 0;
  std::uint8_t m_fatCount = 0;
  char m_label[12] = {};
  std::uint32_t m_directoryCount = 0, m_fileCount = 0, m_usedClusters = 0;
  std::uint32_t m_bitmapBits = 0;
  std::vector<std::uint8_t> m_bitmap;
  std::uint32_t m_allocCursor = 0, m_allocLowBound = 0;
  std::uint32_t m_checkLevel = 0;
  DriveParams m_drive{};
  CNtfsProgress* m_progress = nullptr;
  FatCurrentEntry m_current;
  std::vector<std::uint8_t> m_dirBuffer;
  std::size_t m_dirEnd = 0;        // whole entries in the buffer, in bytes
  std::size_t m_nextOffset = 0;    // where NextEntry looks next
  std::string m_path;
  std::uint32_t m_loadedDir = 0xFFFFFFFF;
};

// The check every FAT job that writes runs first: each FAT copy equal to the
// first, every chain inside the volume and reached once, and the table's
// used clusters exactly those the directory tree reaches. 0, or the engine
// error of the first fault (0x10018 allocation errors, 0x10021 a broken
// directory tree); nothing is written.
[[nodiscard]] EngineError FatCheckVolume(std::uint8_t disk, std::uint32_t firstSector);
