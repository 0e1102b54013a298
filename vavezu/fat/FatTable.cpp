/*
 * Reads and changes single FAT entries behind the CFatTable interface, either through a sector
 * cache or on a copy of the whole table in memory. CreateFatTable picks the class and runs Load,
 * which has to succeed before entries are used. GetEntry and SetEntry return no error code: a
 * failed cache access sets m_failed instead. In the in-memory form no change reaches the disk
 * before Flush.
 */
#include "vavezu/fat/FatTable.h"

#include <cstring>
#include <new>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreState.h"

namespace {

constexpr std::uint32_t kWindowSectors = 255;

// Table reads and writes are not cut short by a cancel; the caller's polling
// state comes back afterwards.
class CPollingOff {
 public:
  CPollingOff() : m_was(DiskGetCancelCheck()) { DiskSetCancelCheck(0); }
  ~CPollingOff() { DiskSetCancelCheck(m_was); }
  CPollingOff(const CPollingOff&) = delete;
  CPollingOff& operator=(const CPollingOff&) = delete;

 private:
  std::uint8_t m_was;
};

class CWindowedTable final : public CFatTable {
 public:
  using CFatTable::CFatTable;
  ~CWindowedTable() override { FatCacheClose(&m_cache); }

  EngineError Load(std::uint8_t fatType, bool readOnly) override {
    m_cleanBit = fatType == fscore::kFatType32 ? 0x08000000u : fatType == fscore::kFatType16 ? 0x8000u : 0;
    m_readOnly = readOnly;
    m_cache = FatCacheOpen(&m_drive, m_firstFatSector, m_fatSectors, fatType, 1, kWindowSectors);
    if (!m_cache) return zerr::kNoMemory;
    // This is what the table's sectors can hold, not the volume's cluster count. FAT12 packs 1024
    // entries into 3 sectors, so 9 sectors give 3072.
    m_entryCount = fatType == fscore::kFatType32   ? m_fatSectors * 128
                   : fatType == fscore::kFatType16 ? m_fatSectors * 256
                                                   : m_fatSectors * 1024 / 3;
    return zerr::kSuccess;
  }
  std::uint32_t GetEntry(std::uint32_t index) override {
    if (index >= m_entryCount) return 0;
    CPollingOff off;
    std::uint32_t v = 0;
    if (!FatCacheRead(m_cache, index, &v)) {
      m_failed = true;
      // A failed read looks like a bad cluster, not like a free one that a caller might allocate;
      // m_failed tells it from a real bad mark.
      return fscore::kFatBad;
    }
    return v;
  }
  void SetEntry(std::uint32_t index, std::uint32_t value) override {
    if (index >= m_entryCount || m_readOnly) return;
    CPollingOff off;
    if (!FatCacheSet(value, index, m_cache)) m_failed = true;
  }
  EngineError Flush() override {
    if (m_readOnly) return zerr::kSuccess;
    CPollingOff off;
    if (FatCacheFlush(m_cache)) return zerr::kSuccess;
    m_failed = true;
    return CoreCodeToError(fscore::kCodeInternal);
  }

 private:
  FatCache* m_cache = nullptr;
  bool m_readOnly = false;
};

// The whole first copy in memory; width 2 (FAT16) or 4 (FAT32) bytes.
class CWholeTable final : public CFatTable {
 public:
  CWholeTable(const DriveParams& drive, std::uint32_t first, std::uint32_t sectors, std::uint32_t width)
      : CFatTable(drive, first, sectors), m_width(width) {}

  EngineError Load(std::uint8_t, bool readOnly) override {
    m_cleanBit = m_width == 4 ? 0x08000000u : 0x8000u;
    m_entryCount = static_cast<std::uint32_t>(std::uint64_t{m_fatSectors} * 512 / m_width);
    m_data.reset(new (std::nothrow) std::uint8_t[std::size_t{m_fatSectors} * 512]);
    if (!m_data) return zerr::kNoMemory;
    EngineError e;
    {
      CPollingOff off;
      e = AbsRW(bio::kAbsRetry, &m_drive, m_firstFatSector, m_fatSectors, m_data.get());
    }
    if (e != 0) return e;
    // Sector 0 marks the table as read-only: Flush then writes nothing and reports success.
    // SetEntry still changes the copy in memory, while the windowed table ignores it.
    if (readOnly) m_firstFatSector = 0;
    return zerr::kSuccess;
  }
  std::uint32_t GetEntry(std::uint32_t index) override {
    if (index >= m_entryCount) return 0;
    const std::uint8_t* p = m_data.get() + std::size_t{index} * m_width;
    if (m_width == 4) return zbits::GetLE32(p) & 0x0FFFFFFF;
    const std::uint32_t v = zbits::GetLE16(p);
    // Special FAT16 values are widened to their FAT32 form, so callers compare against one set of
    // marks: 0xFFF7 becomes 0x0FFFFFF7, while 0xFFF6 stays as it is. SetEntry's cast to 16 bits
    // undoes this.
    return v >= 0xFFF7 ? v + 0x0FFF0000 : v;
  }
  void SetEntry(std::uint32_t index, std::uint32_t value) override {
    if (index >= m_entryCount) return;
    std::uint8_t* p = m_data.get() + std::size_t{index} * m_width;
    // The top four bits of a FAT32 entry are reserved: they are kept.
    if (m_width == 4)
      zbits::PutLE32(p, (zbits::GetLE32(p) & 0xF0000000u) | (value & 0x0FFFFFFF));
    else
      zbits::PutLE16(p, static_cast<std::uint16_t>(value));
  }
  EngineError Flush() override {
    if (m_firstFatSector == 0) return zerr::kSuccess;
    CPollingOff off;
    const EngineError e = AbsRW(bio::kAbsWrite, &m_drive, m_firstFatSector, m_fatSectors, m_data.get());
    if (e != 0) m_failed = true;
    return e;
  }

 private:
  std::uint32_t m_width;
  std::unique_ptr<std::uint8_t[]> m_data;
};

}  // namespace

// The bit is set for clean and cleared for dirty, in entry 1, and still needs a Flush. On FAT16,
// an entry of 0xFFFF marked dirty is stored as 0x7FFF. FAT12 has no such bit, so nothing happens.
void CFatTable::SetCleanBit(bool dirty) {
  if (m_cleanBit == 0) return;
  const std::uint32_t v = GetEntry(1);
  SetEntry(1, dirty ? v & ~m_cleanBit : v | m_cleanBit);
}

// The caller owns the returned table. Null covers lack of memory, a failed Load and FAT12 without
// windowed, for which there is no in-memory form.
CFatTable* CreateFatTable(const DriveParams& drive, std::uint8_t fatType, std::uint32_t firstFatSector,
                          std::uint32_t fatSectors, bool windowed, bool readOnly) {
  std::unique_ptr<CFatTable> t;
  if (windowed)
    t.reset(new (std::nothrow) CWindowedTable(drive, firstFatSector, fatSectors));
  else if (fatType == fscore::kFatType32)
    t.reset(new (std::nothrow) CWholeTable(drive, firstFatSector, fatSectors, 4));
  else if (fatType == fscore::kFatType16)
    t.reset(new (std::nothrow) CWholeTable(drive, firstFatSector, fatSectors, 2));
  if (!t || t->Load(fatType, readOnly) != zerr::kSuccess) return nullptr;
  return t.release();
}
