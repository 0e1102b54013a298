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
#include "engine/model/HardDisk.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/VObject.h"
#include "vossel/vossel.h"

namespace {

constexpr std::uint64_t kMaxRun = 0xFFFFFFFFull;

CPartitionBase* AsPartition(CVObject* o) { return IsPartitionObject(o) ? static_cast<CPartitionBase*>(o) : nullptr; }

// The model's file-system check, where one is linked in; without one the
// map readers below validate the structures they read.
EngineError CheckFs(CPartitionBase* p) {
  const EngineError e = p->CheckFsByEngine();
  return e == zerr::kInvalidOpcode ? zerr::kSuccess : e;
}

// ---- file-system cluster maps -----------------------------------------------------

// Reads sectors of the partition in bounded pieces.
EngineError ReadPart(CPartitionBase* p, std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
  constexpr std::uint64_t kPiece = 2048;
  while (count) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min(count, kPiece));
    ZRETURN_IF_ERROR(p->ReadOwnSectors(first, n, out));
    first += n;
    count -= n;
    out += std::size_t{n} * 512;
  }
  return zerr::kSuccess;
}

void SetUsed(std::vector<std::uint8_t>& bitmap, std::uint64_t c) { bitmap[c / 8] |= static_cast<std::uint8_t>(1u << (c % 8)); }

bool IsPowerOfTwo(std::uint64_t v) { return v && !(v & (v - 1)); }

EngineError ReadFatMap(CPartitionBase* p, const std::uint8_t* boot, std::uint64_t size, FsClusterMap* out) {
  const std::uint32_t bytesPerSector = zbits::GetLE16(boot + 11);
  const std::uint32_t spc = boot[13];
  const std::uint32_t reserved = zbits::GetLE16(boot + 14);
  const std::uint32_t fats = boot[16];
  const std::uint32_t rootEntries = zbits::GetLE16(boot + 17);
  std::uint64_t total = zbits::GetLE16(boot + 19);
  if (!total) total = zbits::GetLE32(boot + 32);
  std::uint64_t fatSize = zbits::GetLE16(boot + 22);
  if (!fatSize) fatSize = zbits::GetLE32(boot + 36);
  if (bytesPerSector != 512 || !IsPowerOfTwo(spc) || reserved == 0 || fats == 0 || fats > 4 || fatSize == 0 ||
      total == 0 || total > size)
    return merr::kFsNotSupported;
  const std::uint64_t rootSectors = (std::uint64_t{rootEntries} * 32 + 511) / 512;
  const std::uint64_t dataStart = reserved + fats * fatSize + rootSectors;
  if (dataStart >= total) return merr::kFsNotSupported;
  const std::uint64_t clusters = (total - dataStart) / spc;
  const int bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  if (clusters == 0 || clusters > 0x0FFFFFF4) return merr::kFsNotSupported;
  const std::uint64_t needBytes = bits == 12 ? (clusters + 2) * 3 / 2 + 1 : (clusters + 2) * (bits / 8);
  if (needBytes > fatSize * 512) return merr::kFsNotSupported;
  // Only the entries of existing clusters are read.
  const std::uint64_t needSectors = (needBytes + 1 + 511) / 512;
  std::vector<std::uint8_t> fat(needSectors * 512);
  out->bitmap.assign((clusters + 7) / 8, 0);
  // A cluster any copy of the table marks is in use.
  for (std::uint32_t copy = 0; copy < fats; ++copy) {
    ZRETURN_IF_ERROR(ReadPart(p, reserved + copy * fatSize, needSectors, fat.data()));
    for (std::uint64_t c = 0; c < clusters; ++c) {
      const std::uint64_t k = c + 2;
      std::uint32_t v;
      if (bits == 12) {
        const std::uint32_t w = zbits::GetLE16(fat.data() + k * 3 / 2);
        v = (k & 1) ? (w >> 4) : (w & 0xFFF);
      } else if (bits == 16) {
        v = zbits::GetLE16(fat.data() + k * 2);
      } else {
        v = zbits::GetLE32(fat.data() + k * 4) & 0x0FFFFFFF;
      }
      if (v) SetUsed(out->bitmap, c);
    }
  }
  out->dataStart = dataStart;
  out->sectorsPerCluster = spc;
  out->clusters = clusters;
  out->tailSpareFrom = size;
  return zerr::kSuccess;
}

EngineError ReadExtMap(CPartitionBase* p, std::uint64_t size, FsClusterMap* out) {
  std::uint8_t sb[1024];
  ZRETURN_IF_ERROR(p->ReadOwnSectors(2, 2, sb));
  if (zbits::GetLE16(sb + 56) != 0xEF53) return merr::kFsNotSupported;
  const std::uint32_t logBlock = zbits::GetLE32(sb + 24);
  const std::uint32_t incompat = zbits::GetLE32(sb + 96);
  const std::uint32_t roCompat = zbits::GetLE32(sb + 100);
  // ext2/ext3 only: a journal still to replay, an external journal, meta
  // groups or ext4 features leave maps this reader does not trust.
  if ((incompat & ~0x2u) != 0 || (roCompat & ~0x7u) != 0 || logBlock > 6) return merr::kFsNotSupported;
  const std::uint64_t blockSize = 1024ull << logBlock;
  const std::uint64_t spb = blockSize / 512;
  const std::uint64_t blocks = zbits::GetLE32(sb + 4);
  const std::uint64_t firstData = zbits::GetLE32(sb + 20);
  const std::uint64_t perGroup = zbits::GetLE32(sb + 32);
  if (blocks == 0 || blocks * spb > size || firstData >= blocks || perGroup == 0 || perGroup > blockSize * 8)
    return merr::kFsNotSupported;
  const std::uint64_t clusters = blocks - firstData;
  const std::uint64_t groups = (clusters + perGroup - 1) / perGroup;
  const std::uint64_t descBlock = firstData + 1;
  const std::uint64_t descBytes = groups * 32;
  const std::uint64_t descBlocks = (descBytes + blockSize - 1) / blockSize;
  if ((descBlock + descBlocks) > blocks) return merr::kFsNotSupported;
  std::vector<std::uint8_t> desc(descBlocks * blockSize);
  ZRETURN_IF_ERROR(ReadPart(p, descBlock * spb, descBlocks * spb, desc.data()));
  out->bitmap.assign((clusters + 7) / 8, 0);
  std::vector<std::uint8_t> map(blockSize);
  for (std::uint64_t g = 0; g < groups; ++g) {
    const std::uint8_t* d = desc.data() + g * 32;
    const std::uint64_t at = zbits::GetLE32(d);
    const std::uint16_t flags = zbits::GetLE16(d + 18);
    const std::uint64_t first = g * perGroup;
    const std::uint64_t n = std::min(perGroup, clusters - first);
    if (flags & 0x1 /* block bitmap not initialised */ || at == 0 || at >= blocks) {
      // Nothing tells what the group holds: all of it counts as used.
      for (std::uint64_t i = 0; i < n; ++i) SetUsed(out->bitmap, first + i);
      continue;
    }
    ZRETURN_IF_ERROR(ReadPart(p, at * spb, spb, map.data()));
    for (std::uint64_t i = 0; i < n; ++i)
      if (map[i / 8] & (1u << (i % 8))) SetUsed(out->bitmap, first + i);
  }
  out->dataStart = firstData * spb;
  out->sectorsPerCluster = spb;
  out->clusters = clusters;
  out->tailSpareFrom = size;
  return zerr::kSuccess;
}

// Applies the update sequence of a multi-sector record; false when damaged.
bool ApplyFixups(std::uint8_t* rec, std::uint32_t size) {
  const std::uint32_t at = zbits::GetLE16(rec + 4);
  const std::uint32_t count = zbits::GetLE16(rec + 6);
  if (count == 0 || count - 1 != size / 512 || at + count * 2 > size) return false;
  const std::uint16_t usn = zbits::GetLE16(rec + at);
  for (std::uint32_t i = 1; i < count; ++i) {
    std::uint8_t* tail = rec + i * 512 - 2;
    if (zbits::GetLE16(tail) != usn) return false;
    std::memcpy(tail, rec + at + i * 2, 2);
  }
  return true;
}

EngineError ReadNtfsMap(CPartitionBase* p, const std::uint8_t* boot, std::uint64_t size, FsClusterMap* out) {
  const std::uint32_t bytesPerSector = zbits::GetLE16(boot + 11);
  const std::uint8_t spcCode = boot[13];
  const std::uint64_t spc = spcCode <= 0x80 ? spcCode : ((1ull << (256 - spcCode)) / 512);
  const std::uint64_t totalSectors = zbits::GetLE64(boot + 0x28);
  const std::uint64_t mftLcn = zbits::GetLE64(boot + 0x30);
  const std::int8_t recCode = static_cast<std::int8_t>(boot[0x40]);
  if (bytesPerSector != 512 || !IsPowerOfTwo(spc) || totalSectors == 0 || totalSectors > size) return merr::kFsNotSupported;
  std::uint64_t recSize = recCode > 0 ? std::uint64_t(recCode) * spc * 512 : (recCode < 0 && recCode > -32 ? 1ull << -recCode : 0);
  if (recSize < 512 || recSize > 65536 || recSize % 512) return merr::kFsNotSupported;
  const std::uint64_t clusters = totalSectors / spc;
  if (mftLcn >= clusters) return merr::kFsNotSupported;
  // $Bitmap is record 6, inside the first extent of the MFT.
  std::vector<std::uint8_t> rec(recSize);
  const std::uint64_t recSector = mftLcn * spc + 6 * recSize / 512;
  if (recSector + recSize / 512 > size) return merr::kFsNotSupported;
  ZRETURN_IF_ERROR(ReadPart(p, recSector, recSize / 512, rec.data()));
  if (std::memcmp(rec.data(), "FILE", 4) != 0 || !ApplyFixups(rec.data(), static_cast<std::uint32_t>(recSize)))
    return merr::kFsNotSupported;
  std::uint32_t at = zbits::GetLE16(rec.data() + 0x14);
  const std::uint8_t* data = nullptr;
  std::uint32_t dataLength = 0;
  for (int guard = 0; guard < 64 && at + 16 <= recSize; ++guard) {
    const std::uint32_t type = zbits::GetLE32(rec.data() + at);
    const std::uint32_t length = zbits::GetLE32(rec.data() + at + 4);
    if (type == 0xFFFFFFFF || length < 16 || at + length > recSize) break;
    if (type == 0x80 && rec[at + 9] == 0) {
      data = rec.data() + at;
      dataLength = length;
      break;
    }
    at += length;
  }
  if (!data || data[8] != 1 || dataLength < 0x40) return merr::kFsNotSupported;
  const std::uint64_t needBytes = (clusters + 7) / 8;
  const std::uint64_t dataSize = zbits::GetLE64(data + 0x30);
  if (dataSize < needBytes) return merr::kFsNotSupported;
  std::vector<std::uint8_t> raw;
  // Mapping pairs: a header byte of two lengths, the run length, then the
  // signed offset of its first cluster from the previous run's.
  std::uint32_t mp = zbits::GetLE16(data + 0x20);
  std::int64_t lcn = 0;
  while (raw.size() < needBytes) {
    if (mp >= dataLength || data[mp] == 0) return merr::kFsNotSupported;
    const std::uint32_t lenBytes = data[mp] & 0xF, offBytes = data[mp] >> 4;
    if (lenBytes == 0 || lenBytes > 8 || offBytes == 0 || offBytes > 8 || mp + 1 + lenBytes + offBytes > dataLength)
      return merr::kFsNotSupported;
    std::uint64_t runLength = 0;
    for (std::uint32_t i = 0; i < lenBytes; ++i) runLength |= std::uint64_t{data[mp + 1 + i]} << (8 * i);
    std::int64_t delta = 0;
    for (std::uint32_t i = 0; i < offBytes; ++i) delta |= std::int64_t{data[mp + 1 + lenBytes + i]} << (8 * i);
    if (offBytes < 8 && (data[mp + lenBytes + offBytes] & 0x80)) delta -= std::int64_t{1} << (8 * offBytes);
    lcn += delta;
    mp += 1 + lenBytes + offBytes;
    if (lcn < 0 || runLength == 0 || std::uint64_t(lcn) >= clusters || runLength > clusters - std::uint64_t(lcn))
      return merr::kFsNotSupported;
    // As much of the run as the bitmap still needs, in one read.
    const std::uint64_t clusterBytes = spc * 512;
    const std::uint64_t want = std::min(runLength, (needBytes - raw.size() + clusterBytes - 1) / clusterBytes);
    const std::size_t at = raw.size();
    raw.resize(at + want * clusterBytes);
    ZRETURN_IF_ERROR(ReadPart(p, std::uint64_t(lcn) * spc, want * spc, raw.data() + at));
  }
  raw.resize(needBytes);
  out->bitmap = std::move(raw);
  out->dataStart = 0;
  out->sectorsPerCluster = spc;
  out->clusters = clusters;
  // The backup boot sector lies right behind the volume, in the partition's
  // last sector: everything from there on is kept.
  out->tailSpareFrom = std::min(totalSectors, size - 1);
  return zerr::kSuccess;
}

}  // namespace

static EngineError ReadFsClusterMapOf(CPartitionBase* p, FsClusterMap* out) {
  *out = FsClusterMap{};
  const std::uint64_t size = p->GetSectorCount();
  if (size < 4) return merr::kFsNotSupported;
  std::uint8_t boot[512];
  ZRETURN_IF_ERROR(p->ReadOwnSectors(0, 1, boot));
  if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) return ReadNtfsMap(p, boot, size, out);
  std::uint8_t sb[512];
  ZRETURN_IF_ERROR(p->ReadOwnSectors(2, 1, sb));
  if (zbits::GetLE16(sb + 56) == 0xEF53) return ReadExtMap(p, size, out);
  const bool fatName = std::memcmp(boot + 54, "FAT", 3) == 0 || std::memcmp(boot + 82, "FAT32", 5) == 0;
  if (fatName && boot[510] == 0x55 && boot[511] == 0xAA) return ReadFatMap(p, boot, size, out);
  return merr::kFsNotSupported;
}

EngineError ReadFsClusterMap(CPartitionBase* p, FsClusterMap* out) {
  if (!p || !out) return zerr::kBadParameter;
  // The maps are as large as the volume says; memory running out is an
  // error of this wipe, not an exception.
  try {
    return ReadFsClusterMapOf(p, out);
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
  if (m_nested && b >= m_childStart && b - m_childStart < m_childLength) return m_nested->GetBlockKind(b - m_childStart);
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
      // A child that cannot be walked keeps all of its blocks.
      delete e;
      return 1;
    }
    m_nested = e;
    m_child = child;
    m_childStart = start;
    m_childLength = length;
    return m_nested->GetBlockKind(b - start);
  }
  return 1;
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
  // The last sector may hold the copy of the MBR.
  m_tailStart = total ? total - 1 : 0;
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
