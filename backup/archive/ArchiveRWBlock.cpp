/*
 * Serves reads of an archived partition by turning blocks into 512-byte sectors and copying them
 * from one cached window. Init must succeed first: it opens the archive, takes the partition's
 * size from the header and loads the map. ReadBlocks checks the range, then has LoadWindow refill
 * the window whenever the read moves to another one. Release closes the archive and forgets the
 * window.
 */
#include "backup/archive/ArchiveRWBlock.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace backup {

namespace {
constexpr std::size_t kRecordSectors = 20, kRecordFsKind = 53;
}  // namespace

// A failed allocation leaves m_window null, which Init reports as kNoMemory.
CArchiveRWBlock::CArchiveRWBlock() : m_window(new (std::nothrow) std::uint8_t[std::size_t(kWindowSectors) * 512]) {}

CArchiveRWBlock::~CArchiveRWBlock() { Release(); }

// The cached window stays valid across a change, because it is kept in sectors.
void CArchiveRWBlock::SetBlockSize(std::uint32_t size) {
  if (size == 0 || size % 512 != 0) return;
  m_sectorsPerBlock = size / 512;
}

std::uint32_t CArchiveRWBlock::Init(CVObject* object) {
  if (!object || object->GetType() != kKindArchive || ResolveArchive(object->GetHandle()) != object) return kBadArgument;
  if (!m_window) return kNoMemory;
  Release();
  auto* archive = static_cast<CArchive*>(object);
  m_sectorsPerBlock = 1;
  const EngineError opened = archive->Open();
  // Kept only when Open succeeded, so Release closes just what Init opened.
  m_archive = opened == 0 ? archive : nullptr;
  m_library = archive->GetLibraryArchive();
  if (!m_library) return zerr::kCantOpenFile;
  // The archived partition's record leads the header's handle area.
  std::uint8_t* header = nullptr;
  if (archive->ReadHeader(&header) == 0) {
    std::uint32_t length = 0, handleLength = 0;
    std::memcpy(&length, header + trannic::kHdrLength, 4);
    std::memcpy(&handleLength, header + trannic::kHdrHandleLength, 4);
    const std::uint8_t kind = header[trannic::kHdrKind];
    // The length test comes before the subtraction, which would otherwise wrap; more than 53 bytes
    // are needed to reach both fields read below.
    if ((kind == 0 || kind == 1) && handleLength > kRecordFsKind && length >= trannic::kHdrHandleArea &&
        handleLength <= length - trannic::kHdrHandleArea) {
      const std::uint8_t* record = header + trannic::kHdrHandleArea;
      std::uint32_t sectors = 0;
      std::memcpy(&sectors, record + kRecordSectors, 4);
      m_totalSectors = sectors;
      m_fsKind = record[kRecordFsKind];
    }
  }
  naFreeBuffer(header);
  // This archive's map comes from its files or a rebuild. An increment reads
  // what it does not hold from its base, whose map the library has not
  // loaded on opening it: that one is loaded (or rebuilt) here too.
  ZRETURN_IF_ERROR(archive->LoadMap());
  if (archive->HasBaseArchive()) {
    trannic::CHDArchive* base = m_library->GetBaseArchive();
    if (!base) return trannic::kWrongBase;
    return naArchAbsRWInit(base);
  }
  return 0;
}

void CArchiveRWBlock::Release() {
  if (m_archive) m_archive->Close();
  m_archive = nullptr;
  m_library = nullptr;
  // All ones marks an empty window; it can't match a real start, which is a multiple of 4,096.
  m_windowFirst = ~std::uint64_t(0);
}

std::uint32_t CArchiveRWBlock::LoadWindow(std::uint64_t first) {
  if (first == m_windowFirst) return 0;
  if (!m_library) return kBadArgument;
  // Forgotten before the read, so a failed one can't leave half-filled data to be served later.
  m_windowFirst = ~std::uint64_t(0);
  const std::uint64_t left = m_totalSectors > first ? m_totalSectors - first : 0;
  // The last window may be short: of 10,000 sectors, the one at 8,192 reads 1,808 and the rest is
  // zeroed.
  const std::uint32_t count = std::uint32_t(std::min<std::uint64_t>(kWindowSectors, left));
  if (count < kWindowSectors) std::memset(m_window.get(), 0, std::size_t(kWindowSectors) * 512);
  ++m_loads;
  // While this lives, ArchiveVolumeCallback starts no sub-step and logs no volume name for event
  // 8.
  CAbsoluteReadScope quiet;
  const EngineError e = count ? naArchAbsRW2(0, m_library, first, count, m_window.get(), nullptr) : 0;
  if (e) return e;
  m_windowFirst = first;
  return 0;
}

std::uint32_t CArchiveRWBlock::ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) {
  if (!buffer) return kBadArgument;
  std::uint64_t sector = first * m_sectorsPerBlock;
  std::uint64_t remaining = std::uint64_t(count) * m_sectorsPerBlock;
  // Nothing past the archived partition is read: it is not part of the device.
  if (sector > m_totalSectors || remaining > m_totalSectors - sector) return kBadArgument;
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (remaining) {
    const std::uint64_t windowFirst = sector / kWindowSectors * kWindowSectors;
    if (const std::uint32_t e = LoadWindow(windowFirst)) return e;
    const std::uint64_t offset = sector - windowFirst;
    // Splits a read at window borders: 4,000 sectors from 5,000 take 3,192 from the window at
    // 4,096, then 808 from the next.
    const std::uint64_t n = std::min<std::uint64_t>(kWindowSectors - offset, remaining);
    std::memcpy(out, m_window.get() + offset * 512, std::size_t(n) * 512);
    out += n * 512;
    sector += n;
    remaining -= n;
  }
  return 0;
}

}  // namespace backup
