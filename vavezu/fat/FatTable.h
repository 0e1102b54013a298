#pragma once
// The allocation table of a FAT volume as the FAT engine's classes use it:
// a window over the first copy on disk, or the whole first copy in memory
// (32-bit entries for FAT32, 16-bit for FAT16). Values are handled in the
// 28-bit FAT32 value space whatever the FAT type.
//
//   std::unique_ptr<CFatTable> t(CreateFatTable(drive, fscore::kFatType32, start + reserved, fatSectors, false, false));
//   if (t) { t->SetEntry(5, fscore::kFatEnd); t->Flush(); }
#include <cstdint>
#include <memory>

#include "bio/BioRecords.h"
#include "common/EngineError.h"
#include "vavezu/fat/FatCache.h"

class CFatTable {
 public:
  CFatTable(const DriveParams& drive, std::uint32_t firstFatSector, std::uint32_t fatSectors)
      : m_drive(drive), m_firstFatSector(firstFatSector), m_fatSectors(fatSectors) {}
  virtual ~CFatTable() = default;
  CFatTable(const CFatTable&) = delete;
  CFatTable& operator=(const CFatTable&) = delete;

  // Reads what the form keeps in memory. readOnly: nothing is ever written
  // back (a snapshot of the table on disk).
  [[nodiscard]] virtual EngineError Load(std::uint8_t fatType, bool readOnly) = 0;
  // The entry's value; 0 beyond the table. An entry that could not be read
  // answers kFatBad (never "free") and marks the table failed.
  virtual std::uint32_t GetEntry(std::uint32_t index) = 0;
  // Ignored beyond the table.
  virtual void SetEntry(std::uint32_t index, std::uint32_t value) = 0;
  // Clears (dirty) or sets the clean-shutdown bit in entry 1.
  virtual void SetCleanBit(bool dirty);
  [[nodiscard]] virtual EngineError Flush() = 0;

  std::uint32_t EntryCount() const { return m_entryCount; }
  // A read or a write of the table failed since the table was made.
  bool Failed() const { return m_failed; }

 protected:
  // The clean-shutdown bit of entry 1 in the 28-bit value space, 0 for FAT12.
  std::uint32_t m_cleanBit = 0;
  DriveParams m_drive;
  std::uint32_t m_firstFatSector;  // absolute; 0: never written back
  std::uint32_t m_fatSectors;
  std::uint32_t m_entryCount = 0;
  bool m_failed = false;
};

// The windowed form when windowed is set, else the whole-table form of the
// type (none for FAT12); loaded. Null when it cannot be made or loaded.
CFatTable* CreateFatTable(const DriveParams& drive, std::uint8_t fatType, std::uint32_t firstFatSector,
                          std::uint32_t fatSectors, bool windowed, bool readOnly);

inline bool FatIsEndOfChain(std::uint32_t value) { return value > fscore::kFatBad; }
