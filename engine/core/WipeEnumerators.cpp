// Block enumerators and pattern sources of the wipe methods.
#include "engine/core/WipeEnumerators.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "bio/BlockDevices.h"
#include "common/Packed.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/FsProbe.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/VObject.h"
#include "vossel/vossel.h"

namespace {

constexpr std::uint64_t kMaxRun = 0xFFFFFFFFull;

// The model's file-system check, where one is linked in; without one the
// core's map readers validate the structures they read.
EngineError CheckFs(CPartitionBase* p) {
  const EngineError e = p->CheckFsByEngine();
  return e == zerr::kInvalidOpcode ? zerr::kSuccess : e;
}

FsClusterMapReader g_mapReader = nullptr;

}  // namespace

void SetFsClusterMapReader(FsClusterMapReader reader) { g_mapReader = reader; }

EngineError ReadFsClusterMap(CPartitionBase* p, FsClusterMap* out) {
  if (!p || !out) return zerr::kBadParameter;
  *out = FsClusterMap{};
  // Without the file-system core no map can be read: every file system
  // counts as one this engine cannot read.
  if (!g_mapReader) return merr::kFsNotSupported;
  // The maps are as large as the volume says; memory running out is an
  // error of this wipe, not an exception.
  try {
    const EngineError e = g_mapReader(p, out);
    if (e != zerr::kSuccess) *out = FsClusterMap{};
    return e;
  } catch (const std::bad_alloc&) {
    *out = FsClusterMap{};
    return zerr::kNoMemory;
  }
}

// ---- the base -------------------------------------------------------------------------

int CBlockEnumerator::ScanRun(std::uint64_t from, std::uint64_t* first, std::uint32_t* length, int kind) {
  const std::uint64_t total = GetTotalBlocks();
  if (from >= total) return 1;
  std::uint64_t start = from;
  if (GetBlockKind(from) == kind) {
    while (start > 0 && GetBlockKind(start - 1) == kind) --start;
  } else {
    while (start < total && GetBlockKind(start) != kind) ++start;
    if (start >= total) return 1;
  }
  std::uint64_t count = 0;
  const std::uint64_t limit = std::min(total - start, kMaxRun);
  while (count < limit && GetBlockKind(start + count) == kind) ++count;
  if (count == 0) return 1;
  *first = start;
  *length = static_cast<std::uint32_t>(count);
  return 0;
}

int CBlockEnumerator::FindRun(std::uint64_t from, std::uint64_t* first, std::uint32_t* length, int kind) {
  return ScanRun(from, first, length, kind);
}

std::uint64_t CBlockEnumerator::CountBlocks(int kind) {
  if (kind != 0 && kind != 1) return 0;
  if (m_cache[kind] != kUncounted) return m_cache[kind];
  std::uint64_t sum = 0, from = 0, first = 0;
  std::uint32_t length = 0;
  while (FindRun(from, &first, &length, kind) == 0) {
    sum += length;
    from = first + length;
  }
  m_cache[kind] = sum;
  return sum;
}

// ---- containers ---------------------------------------------------------------------

CContainerBlockEnumerator::~CContainerBlockEnumerator() { delete m_nested; }

int CContainerBlockEnumerator::FindRun(std::uint64_t from, std::uint64_t* first, std::uint32_t* length, int kind) {
  const std::uint64_t total = GetTotalBlocks();
  if (!m_freeOnly && kind == 0 && from < total) {
    *first = 0;
    *length = static_cast<std::uint32_t>(std::min(total, kMaxRun));
    return 0;
  }
  return ScanRun(from, first, length, kind);
}

EngineError CContainerBlockEnumerator::Prepare() {
  if (!m_freeOnly || m_estimate) return zerr::kSuccess;
  CVContainer* c = GetContainer();
  for (CVObject* o = c ? c->GetFirstChild() : nullptr; o; o = c->GetNextChild(o)) {
    CPartitionBase* child = AsPartition(o);
    if (!child || child->IsFreeSpace() || !child->IsFormatted()) continue;
    ZRETURN_IF_ERROR(CheckFs(child));
  }
  return zerr::kSuccess;
}

int CContainerBlockEnumerator::GetBlockKind(std::uint64_t b) {
  if (!m_freeOnly) return 0;
  if (m_child && b >= m_childStart && b - m_childStart < m_childLength)
    return m_nested ? m_nested->GetBlockKind(b - m_childStart) : 1;
  delete m_nested;
  m_nested = nullptr;
  m_child = nullptr;
  CVContainer* c = GetContainer();
  const std::uint64_t base = GetBaseSector();
  for (CVObject* o = c ? c->GetFirstChild() : nullptr; o; o = c->GetNextChild(o)) {
    CPartitionBase* child = AsPartition(o);
    if (!child || child->GetFirstSector() < base) continue;
    const std::uint64_t start = child->GetFirstSector() - base;
    const std::uint64_t length = child->GetSectorCount();
    if (b < start || b - start >= length) continue;
    CBlockEnumerator* e = nullptr;
    if (CreateBlockEnumerator(child, 1, m_estimate ? 1 : 0, &e) != zerr::kSuccess) {
      // A child that cannot be walked keeps all of its blocks; it is
      // remembered, so its file system is not read again for each block.
      delete e;
      m_child = child;
      m_childStart = start;
      m_childLength = length;
      return 1;
    }
    m_nested = e;
    m_child = child;
    m_childStart = start;
    m_childLength = length;
    return m_nested->GetBlockKind(b - start);
  }
  // No partition holds it: a gap too small for a free-space object, or the
  // sectors behind the last whole cylinder. The tables and boot records the
  // container keeps are spared before this rule. A table the model could
  // not take whole (a damaged chain) may leave partitions unseen there.
  if (CPartitionBase* owner = AsPartition(c)) return owner->IsLocked() ? 1 : 0;
  return c && c->GetType() == kKindHardDisk && static_cast<CHardDisk*>(c)->IsReadOnlyView() ? 1 : 0;
}

// ---- disks ----------------------------------------------------------------------------

std::uint64_t WipeDiskSectors(CHardDisk* disk) {
  if (!disk) return 0;
  const std::uint64_t model = disk->GetSectorCount();
  const std::uint64_t device = disk->HasDevice() ? ::GetDiskSizeSectors(static_cast<int>(disk->GetIndex())) : 0;
  return device > model && device <= 0xFFFFFFFFull ? device : model;
}

std::uint64_t CDiskBlockEnumerator::GetTotalBlocks() { return m_total; }
CPartitionBase* CDiskBlockEnumerator::GetFirstChild() { return m_disk->GetFirstPartition(); }
CVContainer* CDiskBlockEnumerator::GetContainer() { return m_disk; }

EngineError CDiskBlockEnumerator::Prepare() {
  m_total = WipeDiskSectors(m_disk);
  m_sectorsPerTrack = m_disk->GetSectorsPerTrack();
  const std::uint64_t total = GetTotalBlocks();
  // Track 0 holds the MBR (and often boot code); a disk without geometry
  // still keeps its first sector.
  m_headEnd = std::min<std::uint64_t>(std::max<std::uint64_t>(m_sectorsPerTrack, 1), total);
  // Boot loaders also embed themselves behind track 0, up to the first
  // partition of a disk laid out in MiB: that gap is kept too.
  constexpr std::uint64_t kBootGap = 2048;
  if (CPartitionBase* first = m_disk->GetNextPartition(nullptr, false, true))
    m_headEnd = std::max<std::uint64_t>(m_headEnd, std::min<std::uint64_t>(first->GetFirstSector(), kBootGap));
  // The last sector keeps the copy of the MBR that preserving it put
  // there; any other last sector is wiped with the rest.
  std::uint8_t last[512];
  const bool mbrCopy =
      total > 1 && m_disk->ReadSectorsNow(total - 1, 1, last) == zerr::kSuccess && last[510] == 0x55 && last[511] == 0xAA;
  m_tailStart = mbrCopy ? total - 1 : total;
  std::uint8_t header[512];
  const bool gptHeader = total > 2 && m_disk->ReadSectorsNow(1, 1, header) == zerr::kSuccess &&
                         std::memcmp(header, "EFI PART", 8) == 0;
  if (gptHeader || m_disk->IsGpt()) {
    std::uint64_t firstUsable = 34, lastUsable = total > 34 ? total - 34 : 0;
    if (gptHeader) {
      const std::uint64_t f = zbits::GetLE64(header + 40), l = zbits::GetLE64(header + 48);
      if (f >= 2 && f <= l && l < total) {
        firstUsable = std::max(firstUsable, f);
        lastUsable = std::min(lastUsable, l);
      }
    }
    m_headEnd = std::max(m_headEnd, std::min(firstUsable, total));
    m_tailStart = std::min(m_tailStart, lastUsable + 1);
  }
  return CContainerBlockEnumerator::Prepare();
}

int CDiskBlockEnumerator::GetBlockKind(std::uint64_t b) {
  if (m_freeOnly && (b < m_headEnd || b >= m_tailStart)) return 1;
  return CContainerBlockEnumerator::GetBlockKind(b);
}

// ---- extended partitions ---------------------------------------------------------------

std::uint64_t CExtendedBlockEnumerator::GetTotalBlocks() { return m_extended->GetSectorCount(); }
CPartitionBase* CExtendedBlockEnumerator::GetFirstChild() { return AsPartition(m_extended->GetFirstChild()); }
CVContainer* CExtendedBlockEnumerator::GetContainer() { return m_extended; }

EngineError CExtendedBlockEnumerator::Prepare() {
  if (!IsPartitionObject(m_extended)) return zerr::kBadParameter;
  ZRETURN_IF_ERROR(CContainerBlockEnumerator::Prepare());
  m_first = m_extended->GetFirstSector();
  CHardDisk* disk = m_extended->GetDisk();
  m_sectorsPerTrack = disk ? disk->GetSectorsPerTrack() : 0;
  const std::uint64_t size = GetTotalBlocks();
  std::set<std::uint64_t> ebrs;
  // The chain starts in the extended partition's first sector.
  ebrs.insert(0);
  // The records the disk holds, followed link by link.
  if (disk) {
    std::uint64_t at = 0;
    std::uint8_t sector[512];
    for (int guard = 0; guard <= CExtendedPartition::kMaxLogicals; ++guard) {
      if (disk->ReadSectorsNow(m_first + at, 1, sector) != zerr::kSuccess) break;
      if (sector[510] != 0x55 || sector[511] != 0xAA) break;
      ebrs.insert(at);
      const std::uint8_t* link = sector + 446 + 16;
      const std::uint8_t type = link[4];
      const std::uint64_t rel = zbits::GetLE32(link + 8);
      if ((type != 0x05 && type != 0x0F && type != 0x85) || rel == 0 || rel >= size) break;
      if (ebrs.count(rel)) break;
      at = rel;
    }
  }
  // And where the model places them when it writes the chain.
  if (m_extended->GetType() == kKindExtended) {
    std::vector<CPartitionBase*> logicals;
    std::vector<std::uint32_t> planned;
    std::uint32_t leading = 0;
    if (static_cast<CExtendedPartition*>(m_extended)->PlanEbrChain(&logicals, &planned, &leading) == zerr::kSuccess) {
      for (std::uint32_t s : planned)
        if (s >= m_first && s - m_first < size) ebrs.insert(s - m_first);
      if (leading >= m_first && leading - m_first < size) ebrs.insert(leading - m_first);
    }
  }
  m_ebrs.assign(ebrs.begin(), ebrs.end());
  return zerr::kSuccess;
}

int CExtendedBlockEnumerator::GetBlockKind(std::uint64_t b) {
  if (m_freeOnly && std::binary_search(m_ebrs.begin(), m_ebrs.end(), b)) return 1;
  return CContainerBlockEnumerator::GetBlockKind(b);
}

// ---- partitions -----------------------------------------------------------------------

int CPartitionBlockEnumerator::FindRun(std::uint64_t from, std::uint64_t* first, std::uint32_t* length, int kind) {
  const std::uint64_t start = m_map.dataStart;
  if (!m_freeOnly && kind == 0 && from < m_totalBlocks && !m_hasBitmap) {
    // The whole object in one run; a spared first sector stays out of it.
    if (m_totalBlocks <= start) return 1;
    *first = start;
    *length = static_cast<std::uint32_t>(std::min(m_totalBlocks - start, kMaxRun));
    return 0;
  }
  return ScanRun(from, first, length, kind);
}

EngineError CPartitionBlockEnumerator::Prepare() {
  m_map = FsClusterMap{};
  m_dataEnd = 0;
  m_hasBitmap = false;
  if (!IsPartitionObject(m_object)) return zerr::kBadParameter;
  m_totalBlocks = m_object->GetSectorCount();
  if (!m_freeOnly || m_object->IsFreeSpace()) {
    if (m_object->IsFreeSpace() && m_object->GetFirstSector() == 0 && !m_object->GetPrevPartition() &&
        m_object->GetNextPartition())
      m_map.dataStart = 1;  // the master boot record
    return zerr::kSuccess;
  }
  // Free space of an allocated partition: only a file system whose maps
  // this engine reads has free space; any other partition is refused here
  // (and spared whole inside a disk or an extended partition).
  if (const UnsupportedFs* u = m_object->GetUnsupportedFs()) return u->refusal;
  if (!m_estimate) ZRETURN_IF_ERROR(CheckFs(m_object));
  std::uint32_t dataStart = 0, clusters = 0;
  const std::uint8_t* bitmap = nullptr;
  if (!m_estimate && m_object->GetFsData(&dataStart, &bitmap, &clusters) == zerr::kSuccess && bitmap &&
      m_object->GetSectorsPerCluster()) {
    m_map.dataStart = dataStart;
    m_map.sectorsPerCluster = m_object->GetSectorsPerCluster();
    m_map.clusters = clusters;
    try {
      m_map.bitmap.assign(bitmap, bitmap + (std::uint64_t{clusters} + 7) / 8);
    } catch (const std::bad_alloc&) {
      return zerr::kNoMemory;
    }
    m_map.tailSpareFrom = m_object->IsNtfs() ? m_totalBlocks - 1 : m_totalBlocks;
  } else {
    ZRETURN_IF_ERROR(ReadFsClusterMap(m_object, &m_map));
  }
  if (m_map.sectorsPerCluster == 0) return merr::kFsNotSupported;
  m_hasBitmap = true;
  m_dataEnd = m_map.dataStart + m_map.sectorsPerCluster * m_map.clusters;
  if (m_dataEnd > m_totalBlocks) return merr::kFsNotSupported;
  return zerr::kSuccess;
}

int CPartitionBlockEnumerator::GetBlockKind(std::uint64_t b) {
  if (b < m_map.dataStart) return 1;
  if (!m_hasBitmap) return 0;
  if (b >= m_map.tailSpareFrom) return 1;
  if (b >= m_dataEnd) return b < m_totalBlocks ? 0 : 1;
  const std::uint64_t c = (b - m_map.dataStart) / m_map.sectorsPerCluster;
  return (m_map.bitmap[c / 8] >> (c % 8)) & 1;
}

EngineError CreateBlockEnumerator(CVObject* object, std::uint8_t freeOnly, std::uint8_t estimate,
                                  CBlockEnumerator** out) {
  if (!object || !out || !IsVObject(object)) return zerr::kBadParameter;
  const bool f = freeOnly != 0, e = estimate != 0;
  CBlockEnumerator* made = nullptr;
  switch (object->GetType()) {
    case kKindHardDisk: made = new (std::nothrow) CDiskBlockEnumerator(static_cast<CHardDisk*>(object), f, e); break;
    case kKindExtended:
      made = new (std::nothrow) CExtendedBlockEnumerator(static_cast<CPartitionBase*>(object), f, e);
      break;
    case kKindPartition:
    case kKindDynamicVolume:
      made = new (std::nothrow) CPartitionBlockEnumerator(static_cast<CPartitionBase*>(object), f, e);
      break;
    default: return zerr::kBadParameter;
  }
  if (!made) return zerr::kNoMemory;
  *out = made;
  return made->Prepare();
}

// ---- pattern sources ------------------------------------------------------------------

CConstantSource::CConstantSource(std::uint8_t byte) : m_data{byte} {
  char t[5];
  std::snprintf(t, sizeof t, "0x%0x", byte);
  m_text = t;
}

CConstantSource::CConstantSource(std::uint32_t word) : m_data(4) {
  zbits::PutLE32(m_data.data(), word);
  char t[11];
  std::snprintf(t, sizeof t, "0x%08x", word);
  m_text = t;
}

CConstantSource::CConstantSource(const std::uint8_t* bytes, std::uint32_t length) : m_multiByte(true) {
  if (bytes && length) m_data.assign(bytes, bytes + length);
  for (std::uint8_t b : m_data) {
    char t[6];
    std::snprintf(t, sizeof t, "0x%0X,", b);
    m_text += t;
  }
}

EngineError CConstantSource::Fill(std::uint8_t* buffer, std::uint32_t length) {
  if (m_data.empty()) return zerr::kNoMemory;
  const std::uint32_t size = static_cast<std::uint32_t>(m_data.size());
  if (size == 1) {
    std::memset(buffer, m_data[0], length);
    return zerr::kSuccess;
  }
  for (std::uint32_t i = 0; i < length; ++i) {
    buffer[i] = m_data[m_position];
    if (++m_position == size) m_position = 0;
  }
  return zerr::kSuccess;
}

EngineError CComplementSource::Fill(std::uint8_t* buffer, std::uint32_t length) {
  for (std::uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(~buffer[i]);
  return zerr::kSuccess;
}

const char* CComplementSource::Describe() { return getMessage(931); }

CRandomSource::CRandomSource(std::uint32_t seed)
    : m_seed(seed ? seed : static_cast<std::uint32_t>(GetTimeSeconds())) {
  Reset();
}

EngineError CRandomSource::Reset() {
  std::srand(m_seed);
  for (int i = 0; i < 56; ++i) {
    const std::uint32_t lo = static_cast<std::uint32_t>(std::rand()) & 0xFFFF;
    const std::uint32_t hi = static_cast<std::uint32_t>(std::rand()) & 0xFFFF;
    m_table[i] = lo | (hi << 16);
  }
  Stir();
  return zerr::kSuccess;
}

void CRandomSource::Stir() {
  for (int k = 55; k >= 0; --k) m_table[k] = m_table[(k + 32) % 56] + m_table[(k + 1) % 56];
  m_index = 0;
}

std::uint32_t CRandomSource::NextWord() {
  if (m_index > 55) Stir();
  return m_table[m_index++];
}

EngineError CRandomSource::Fill(std::uint8_t* buffer, std::uint32_t length) {
  // The words as NextWord hands them out, a table's worth at a time: this
  // is the inner loop of every random pass.
  std::uint32_t words = length / 4;
  std::uint8_t* out = buffer;
  while (words) {
    if (m_index > 55) Stir();
    const std::uint32_t n = std::min<std::uint32_t>(56 - m_index, words);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, m_table + m_index, std::size_t{n} * 4);
    } else {
      for (std::uint32_t i = 0; i < n; ++i) zbits::PutLE32(out + 4 * i, m_table[m_index + i]);
    }
    m_index += n;
    out += std::size_t{n} * 4;
    words -= n;
  }
  for (std::uint32_t i = length / 4 * 4; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(NextWord());
  return zerr::kSuccess;
}

const char* CRandomSource::Describe() { return getMessage(930); }
