#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/Lznt1.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"

namespace ZYNK {

CNtfsAttribute::CNtfsAttribute(CNtfsFS* volume) : CMemBased(volume->GetMemoryManager()), m_pVolume(volume) {}

CNtfsAttribute::~CNtfsAttribute() {
  delete m_pRuns;
  if (m_pValue) m_pMemoryManager->Free(m_pValue);
}

std::uint32_t CNtfsAttribute::Open(CNtfsFileRecord* record, std::uint32_t type, const std::uint16_t* name,
                                   std::uint32_t nameLength) {
  bool first = true;
  std::uint64_t nextVcn = 0;
  const std::uint64_t clusterSize = m_pVolume->GetClusterSize();
  std::uint32_t rc = record->ForEachPiece(type, name, nameLength, [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
    const t_NtfsAttr& a = p.attr;
    if (first) {
      first = false;
      m_nRecord = record->GetNumber();
      m_nType = type;
      m_nInstance = a.Instance();
      m_nFlags = a.Flags();
      m_nNameLength = a.NameLength();
      for (std::uint32_t i = 0; i < m_nNameLength; ++i) m_name[i] = zbits::GetLE16(a.Name() + 2 * i);
      m_bResident = !a.NonResident();
      if (m_bResident) {
        std::uint32_t size = 0;
        const std::uint8_t* v = a.Value(&size);
        if (v == nullptr) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        m_pValue = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(size ? size : 1));
        if (m_pValue == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
        std::memcpy(m_pValue, v, size);
        m_nDataSize = m_nAllocatedSize = m_nInitializedSize = size;
        return 1;  // a resident attribute has a single piece
      }
      NtfsNonResidentHeader h = a.NonResidentHeader();
      if (h.lowestVcn != 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      m_nAllocatedSize = h.allocatedSize;
      m_nDataSize = h.dataSize;
      m_nInitializedSize = h.initializedSize;
      m_nCompressionUnit = h.compressionUnit;
      // Sizes must agree with each other and stay inside 32-bit clusters.
      if (m_nDataSize > m_nAllocatedSize || m_nInitializedSize > m_nAllocatedSize ||
          m_nAllocatedSize / clusterSize > 0xFFFFFFFFULL || m_nCompressionUnit > 16) {
        return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      }
      if (m_nInitializedSize > m_nDataSize) m_nInitializedSize = m_nDataSize;
      // A compression unit is a few clusters (16 on every real volume); a
      // huge one would ask for an absurd unit buffer.
      if ((m_nFlags & NTFS_ATTR_COMPRESSED) && m_nCompressionUnit != 0 &&
          (clusterSize << m_nCompressionUnit) > 0x200000) {
        return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      }
      m_pRuns = new (m_pMemoryManager) CRunArray(m_pMemoryManager, 0xFFFFFFFF);
      if (m_pRuns == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    } else if (m_bResident || !a.NonResident()) {
      return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    NtfsNonResidentHeader h = a.NonResidentHeader();
    // Pieces follow one another without gap or overlap.
    if (h.lowestVcn != nextVcn || (h.highestVcn >> 32) != 0 || (h.lowestVcn >> 32) != 0) {
      if (!(h.highestVcn == ~0ULL && h.lowestVcn == 0 && nextVcn == 0)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    std::uint32_t size = 0;
    const std::uint8_t* mp = a.MappingPairs(&size);
    if (mp == nullptr) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    ZYNK_RETURN_IF_ERROR(DecodeMappingPairs(m_pRuns, 0, std::uint32_t(h.lowestVcn), std::uint32_t(h.highestVcn), mp, size));
    nextVcn = h.highestVcn + 1;
    return 0;
  });
  if (first) return ZYNK_ERR_NOT_FOUND;
  if (rc == 1) rc = 0;
  if (rc == 0 && !m_bResident) {
    // The runs must cover every allocated cluster (an empty attribute has none).
    std::uint64_t clusters = (m_nAllocatedSize + clusterSize - 1) / clusterSize;
    if (nextVcn < clusters && clusters != 0) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  return rc;
}

std::uint32_t CNtfsAttribute::FirstCluster() const {
  std::uint32_t lcn = kSparseLcn;
  if (m_pRuns != nullptr) (void)m_pRuns->Lookup(0, &lcn, nullptr);
  return lcn;
}

bool CNtfsAttribute::MapsAnyOf(std::uint32_t first, std::uint32_t count) const {
  if (m_pRuns == nullptr) return false;
  std::uint32_t lcn = 0, length = 0;
  std::uint64_t end = std::uint64_t(first) + count;
  for (std::uint32_t i = 0; m_pRuns->GetRun(i, nullptr, &lcn, &length); ++i) {
    if (lcn == kSparseLcn) continue;
    if (lcn < end && std::uint64_t(lcn) + length > first) return true;
  }
  return false;
}

std::uint32_t CNtfsAttribute::Read(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t* done) {
  *done = 0;
  if (offset >= m_nDataSize || length == 0) return 0;
  if (m_nDataSize - offset < length) length = std::uint32_t(m_nDataSize - offset);
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (m_bResident) {
    std::memcpy(out, m_pValue + offset, length);
    *done = length;
    return 0;
  }
  if (m_nFlags & NTFS_ATTR_ENCRYPTED) return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  // Bytes past the initialized size read as zeros.
  std::uint32_t valid = length;
  if (offset + length > m_nInitializedSize) valid = offset >= m_nInitializedSize ? 0 : std::uint32_t(m_nInitializedSize - offset);
  if (valid > 0) {
    std::uint32_t rc = (m_nFlags & NTFS_ATTR_COMPRESSED) && m_nCompressionUnit != 0 ? ReadCompressed(offset, out, valid)
                                                                                    : ReadRawBytes(offset, out, valid);
    if (rc != 0) return rc;
  }
  std::memset(out + valid, 0, length - valid);
  *done = length;
  return 0;
}

std::uint32_t CNtfsAttribute::ReadRaw(std::uint64_t offset, void* buffer, std::uint32_t length) {
  if (m_bResident || m_pRuns == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (offset > m_nAllocatedSize || length > m_nAllocatedSize - offset) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  return ReadRawBytes(offset, static_cast<std::uint8_t*>(buffer), length);
}

std::uint32_t CNtfsAttribute::GetPhysicalLocation(std::uint64_t block, bool forWriting, std::uint64_t* first,
                                                  std::uint64_t* count) {
  if (first == nullptr || count == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *first = ~0ULL;
  *count = 0;
  if (m_bResident || (m_nFlags & NTFS_ATTR_ENCRYPTED)) return 0;
  if (forWriting) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  const std::uint32_t ss = m_pVolume->GetSectorSize(), cs = m_pVolume->GetClusterSize();
  const std::uint64_t p = block * ss;
  if (p >= m_nDataSize) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (p + ss > m_nInitializedSize && m_nInitializedSize != m_nDataSize) return 0;
  std::uint64_t vcn = p / cs;
  std::uint64_t limitVcn = ~0ULL;
  if ((m_nFlags & NTFS_ATTR_COMPRESSED) && m_nCompressionUnit != 0) {
    // Only a unit stored plain has a direct place.
    const std::uint32_t clusters = 1u << m_nCompressionUnit;
    const std::uint64_t unitFirst = vcn / clusters * clusters;
    std::uint32_t mapped = 0;
    for (std::uint32_t c = 0; c < clusters;) {
      std::uint32_t lcn = 0, remaining = 0;
      if (unitFirst + c > 0xFFFFFFFFULL || !m_pRuns->Lookup(std::uint32_t(unitFirst + c), &lcn, &remaining) ||
          lcn == kSparseLcn) {
        break;
      }
      mapped += remaining < clusters - c ? remaining : clusters - c;
      c += remaining;
    }
    if (mapped < clusters) return 0;
    limitVcn = unitFirst + clusters;
  }
  std::uint32_t lcn = 0, remaining = 0;
  if (vcn > 0xFFFFFFFFULL || !m_pRuns->Lookup(std::uint32_t(vcn), &lcn, &remaining)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (lcn == kSparseLcn) return 0;
  std::uint64_t endVcn = vcn + remaining;
  if (endVcn > limitVcn) endVcn = limitVcn;
  if (m_pVolume->IsBadRange(lcn, std::uint32_t(endVcn - vcn))) return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  const std::uint64_t spc = cs / ss;
  *first = std::uint64_t(lcn) * spc + (p % cs) / ss;
  std::uint64_t endSector = (std::uint64_t(lcn) + (endVcn - vcn)) * spc;
  std::uint64_t validEnd = (m_nInitializedSize + ss - 1) / ss;  // in stream sectors
  *count = endSector - *first;
  if (block + *count > validEnd) *count = validEnd > block ? validEnd - block : 0;
  return 0;
}

std::uint32_t CNtfsAttribute::ReadRawBytes(std::uint64_t offset, std::uint8_t* out, std::uint32_t length) {
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  while (length > 0) {
    std::uint64_t vcn64 = offset / cs;
    if (vcn64 > 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    std::uint32_t within = std::uint32_t(offset % cs);
    std::uint32_t lcn = 0, remaining = 0;
    if (!m_pRuns->Lookup(std::uint32_t(vcn64), &lcn, &remaining)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    std::uint64_t span = std::uint64_t(remaining) * cs - within;
    std::uint32_t n = span < length ? std::uint32_t(span) : length;
    if (lcn == kSparseLcn) {
      std::memset(out, 0, n);
    } else {
      if (std::uint64_t(lcn) + remaining > m_pVolume->GetClusterCount()) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      ZYNK_RETURN_IF_ERROR(m_pVolume->ReadVolumeBytes(std::uint64_t(lcn) * cs + within, out, n));
    }
    out += n;
    offset += n;
    length -= n;
  }
  return 0;
}

std::uint32_t CNtfsAttribute::LoadUnit(std::uint32_t unit, std::uint8_t* out) {
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  const std::uint32_t clusters = 1u << m_nCompressionUnit;
  const std::uint32_t unitBytes = cs * clusters;
  const std::uint64_t firstVcn = std::uint64_t(unit) * clusters;
  // Count the mapped clusters at the unit's start: all of them means the
  // unit is stored plain, none means zeros, fewer means LZNT1 data.
  std::uint32_t mapped = 0;
  bool sparseSeen = false;
  for (std::uint32_t c = 0; c < clusters;) {
    std::uint32_t lcn = 0, remaining = 0;
    if (firstVcn + c > 0xFFFFFFFFULL || !m_pRuns->Lookup(std::uint32_t(firstVcn + c), &lcn, &remaining)) {
      sparseSeen = true;  // past the runs: treated as unallocated
      break;
    }
    std::uint32_t n = remaining < clusters - c ? remaining : clusters - c;
    if (lcn == kSparseLcn) {
      sparseSeen = true;
      break;
    }
    mapped += n;
    c += n;
  }
  if (mapped == 0) {
    std::memset(out, 0, unitBytes);
    return 0;
  }
  if (!sparseSeen) return ReadRawBytes(firstVcn * cs, out, unitBytes);
  std::uint8_t* packed = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(mapped * cs));
  if (packed == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = ReadRawBytes(firstVcn * cs, packed, mapped * cs);
  std::uint32_t produced = 0;
  if (rc == 0) rc = Lznt1Decompress(out, unitBytes, packed, mapped * cs, &produced);
  m_pMemoryManager->Free(packed);
  if (rc == 0 && produced < unitBytes) std::memset(out + produced, 0, unitBytes - produced);
  return rc;
}

std::uint32_t CNtfsAttribute::ReadCompressed(std::uint64_t offset, std::uint8_t* out, std::uint32_t length) {
  const std::uint32_t unitBytes = m_pVolume->GetClusterSize() << m_nCompressionUnit;
  CNtfsFS::t_UnitCache& cache = m_pVolume->UnitCache();
  while (length > 0) {
    std::uint64_t unit64 = offset / unitBytes;
    if (unit64 > 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    std::uint32_t unit = std::uint32_t(unit64);
    std::uint32_t within = std::uint32_t(offset % unitBytes);
    std::uint32_t n = unitBytes - within < length ? unitBytes - within : length;
    if (within == 0 && n == unitBytes) {
      ZYNK_RETURN_IF_ERROR(LoadUnit(unit, out));
    } else {
      if (cache.record != m_nRecord || cache.type != m_nType || cache.instance != m_nInstance || cache.unit != unit ||
          cache.size != unitBytes) {
        if (cache.size != unitBytes) {
          if (cache.data) m_pMemoryManager->Free(cache.data);
          cache.data = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(unitBytes));
          cache.size = cache.data ? unitBytes : 0;
          if (cache.data == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
        }
        cache.record = 0xFFFFFFFF;
        ZYNK_RETURN_IF_ERROR(LoadUnit(unit, cache.data));
        cache.record = m_nRecord;
        cache.type = m_nType;
        cache.instance = m_nInstance;
        cache.unit = unit;
      }
      std::memcpy(out, cache.data + within, n);
    }
    out += n;
    offset += n;
    length -= n;
  }
  return 0;
}

}  // namespace ZYNK
