// Writing attribute data: values changed in place or grown in their record,
// moved to clusters when they outgrow it, and non-resident streams extended
// and truncated with their runs re-encoded into the record.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/Lznt1.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kZeroChunk = 65536;
constexpr std::uint32_t kRecordOverhead = 128;
}  // namespace

std::uint32_t CNtfsAttribute::FindOwnPiece(CNtfsFileRecord** record, CNtfsFileRecord::t_Place* piece) {
  // The first piece, wherever in the file's records it lives; an edit of
  // the record set is open on success.
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFileRecord(m_nRecord, record));
  std::uint32_t rc = (*record)->BeginEdit();
  if (rc == 0) {
    *piece = (*record)->FindPlace(m_nType, m_name, m_nNameLength, 0);
    if (!*piece) {
      (*record)->AbortEdit();
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
  }
  if (rc != 0) {
    m_pVolume->ReleaseFileRecord(*record);
    *record = nullptr;
  }
  return rc;
}

std::uint32_t CNtfsAttribute::WriteRawBytes(std::uint64_t offset, const std::uint8_t* data, std::uint32_t length) {
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  std::uint8_t* zeros = nullptr;
  if (data == nullptr) {
    zeros = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(kZeroChunk));
    if (zeros == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    std::memset(zeros, 0, kZeroChunk);
  }
  std::uint32_t rc = 0;
  while (length > 0 && rc == 0) {
    const std::uint64_t vcn64 = offset / cs;
    const std::uint32_t within = std::uint32_t(offset % cs);
    std::uint32_t lcn = 0, remaining = 0;
    if (vcn64 > 0xFFFFFFFFULL || !m_pRuns->Lookup(std::uint32_t(vcn64), &lcn, &remaining) ||
        (lcn != kSparseLcn && std::uint64_t(lcn) + remaining > m_pVolume->GetClusterCount())) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      break;
    }
    const std::uint64_t span = std::uint64_t(remaining) * cs - within;
    std::uint32_t n = span < length ? std::uint32_t(span) : length;
    if (lcn == kSparseLcn) {
      // A hole already reads as zeros; data never goes into one (the
      // writer maps it first).
      if (zeros == nullptr) {
        rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        break;
      }
      offset += n;
      length -= n;
      continue;
    }
    if (zeros != nullptr && n > kZeroChunk) n = kZeroChunk;
    rc = m_pVolume->WriteVolumeBytes(std::uint64_t(lcn) * cs + within, zeros != nullptr ? zeros : data, n);
    if (data != nullptr) data += n;
    offset += n;
    length -= n;
  }
  if (zeros != nullptr) m_pMemoryManager->Free(zeros);
  return rc;
}

std::uint32_t CNtfsAttribute::WriteInPlace(std::uint64_t offset, const void* data, std::uint32_t length) {
  if (length == 0) return 0;
  if (m_bResident) {
    if (offset > m_nDataSize || length > m_nDataSize - offset) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    if (data != nullptr) std::memcpy(m_pValue + offset, data, length);
    else std::memset(m_pValue + offset, 0, length);
    bool fitted = false;
    ZYNK_RETURN_IF_ERROR(ResizeResident(m_nDataSize, &fitted));
    return fitted ? 0 : ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  if (m_pRuns == nullptr || offset > m_nAllocatedSize || length > m_nAllocatedSize - offset) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  return WriteRawBytes(offset, static_cast<const std::uint8_t*>(data), length);
}

std::uint32_t CNtfsAttribute::ResizeResident(std::uint64_t size, bool* fitted) {
  // The value in m_pValue (at least `size` bytes) becomes the record's.
  *fitted = false;
  CNtfsFileRecord* rec = nullptr;
  CNtfsFileRecord::t_Place piece{};
  ZYNK_RETURN_IF_ERROR(FindOwnPiece(&rec, &piece));
  std::uint32_t rc = 0;
  const std::uint32_t nameOffset = 24, valueOffset = NtfsAlign8(nameOffset + 2 * m_nNameLength);
  const std::uint64_t length = valueOffset + NtfsAlign8(std::uint32_t(size > 0xFFFF0 ? 0xFFFF0 : size));
  std::uint16_t instance = std::uint16_t(m_nInstance);
  // A value stays resident while it fits the record that holds it.
  if (size <= piece.record->MaxResidentSize(m_nType, m_name, m_nNameLength) && length <= m_pVolume->GetRecordSize()) {
    auto* image = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(std::uint32_t(length)));
    if (image == nullptr) {
      rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    } else {
      std::memset(image, 0, std::uint32_t(length));
      std::memcpy(image, piece.attr.p, 16);
      zbits::PutLE32(image + 4, std::uint32_t(length));
      zbits::PutLE16(image + 12, m_nFlags);
      image[8] = 0;
      image[9] = std::uint8_t(m_nNameLength);
      zbits::PutLE16(image + 10, std::uint16_t(nameOffset));
      zbits::PutLE32(image + 16, std::uint32_t(size));
      zbits::PutLE16(image + 20, std::uint16_t(valueOffset));
      image[22] = piece.attr.p[22];
      for (std::uint32_t i = 0; i < m_nNameLength; ++i) zbits::PutLE16(image + nameOffset + 2 * i, m_name[i]);
      if (size) std::memcpy(image + valueOffset, m_pValue, std::uint32_t(size));
      CNtfsFileRecord::t_Place placed{};
      if (rec->ReplaceAt(piece, image, std::uint32_t(length), &placed) == 0) {
        *fitted = true;
        instance = placed ? placed.attr.Instance() : instance;
      }
      m_pMemoryManager->Free(image);
    }
  }
  rc = *fitted ? rec->EndEdit(rc) : (rec->AbortEdit(), rc);
  m_pVolume->ReleaseFileRecord(rec);
  if (rc == 0 && *fitted) {
    m_nDataSize = m_nAllocatedSize = m_nInitializedSize = size;
    m_nInstance = instance;
  }
  if (rc != 0) *fitted = false;
  return rc;
}

std::uint32_t CNtfsAttribute::SaveHeader() {
  if (m_bResident) {
    bool fitted = false;
    ZYNK_RETURN_IF_ERROR(ResizeResident(m_nDataSize, &fitted));
    return fitted ? 0 : ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  }
  CNtfsFileRecord* rec = nullptr;
  CNtfsFileRecord::t_Place piece{};
  ZYNK_RETURN_IF_ERROR(FindOwnPiece(&rec, &piece));
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  const std::uint64_t clusters = m_nAllocatedSize / cs;
  const bool sized = (m_nFlags & (NTFS_ATTR_COMPRESSED | NTFS_ATTR_SPARSE)) != 0;
  const std::uint32_t nameOffset = sized ? 72 : 64;
  const std::uint32_t pairsOffset = NtfsAlign8(nameOffset + 2 * m_nNameLength);
  const std::uint32_t room = m_pVolume->GetRecordSize();
  auto* image = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(room));
  std::uint32_t rc = image == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : 0;
  std::uint32_t used = 1, encoded = 0;
  if (rc == 0) {
    std::memset(image, 0, room);
    // One piece must fit an empty record: its header and end marker take
    // up to kRecordOverhead bytes.
    if (clusters != 0) {
      rc = EncodeMappingPairs(m_pRuns, 0, std::uint32_t(clusters - 1), image + pairsOffset,
                              room - pairsOffset - kRecordOverhead, &encoded, &used);
    }
  }
  CNtfsFileRecord::t_Place placed{};
  if (rc == 0) {
    const std::uint32_t length = pairsOffset + NtfsAlign8(used);
    std::memcpy(image, piece.attr.p, 16);
    zbits::PutLE32(image + 4, length);
    image[8] = 1;
    image[9] = std::uint8_t(m_nNameLength);
    zbits::PutLE16(image + 10, std::uint16_t(nameOffset));
    zbits::PutLE16(image + 12, m_nFlags);
    zbits::PutLE64(image + 16, 0);
    zbits::PutLE64(image + 24, clusters - 1);  // all ones for no clusters
    zbits::PutLE16(image + 32, std::uint16_t(pairsOffset));
    image[34] = m_nCompressionUnit;
    zbits::PutLE64(image + 40, m_nAllocatedSize);
    zbits::PutLE64(image + 48, m_nDataSize);
    zbits::PutLE64(image + 56, m_nInitializedSize);
    if (sized) {
      // Of a sparse stream only the clusters that are there count.
      std::uint64_t stored = 0;
      for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; m_pRuns->GetRun(i, &vcn, &lcn, &n); ++i) {
        if (lcn != kSparseLcn && vcn < clusters) stored += std::uint64_t(n) * cs;
      }
      zbits::PutLE64(image + 64, stored);
    }
    for (std::uint32_t i = 0; i < m_nNameLength; ++i) zbits::PutLE16(image + nameOffset + 2 * i, m_name[i]);
    std::uint32_t pieces = 0;
    (void)rec->ForEachPiece(m_nType, m_name, m_nNameLength, [&](const CNtfsFileRecord::t_Piece&) -> std::uint32_t {
      ++pieces;
      return 0;
    });
    // One piece that takes every run is changed where it is (moved when it
    // outgrows its record); runs that need more than one record are laid
    // out in pieces over the file's records.
    // $MFT's data is never moved whole out of its record.
    const bool mftData = m_nRecord == 0 && m_nType == NTFS_AT_DATA && m_nNameLength == 0;
    if (encoded == clusters && pieces == 1 && !mftData) rc = rec->ReplaceAt(piece, image, length, &placed);
    else rc = rec->StoreNonResident(image, pairsOffset, m_pRuns, std::uint32_t(clusters), &placed);
  }
  const std::uint16_t instance = rc == 0 && placed ? placed.attr.Instance() : std::uint16_t(m_nInstance);
  rc = rec->EndEdit(rc);
  if (rc == 0) m_nInstance = instance;
  if (image) m_pMemoryManager->Free(image);
  m_pVolume->ReleaseFileRecord(rec);
  return rc;
}

std::uint32_t CNtfsAttribute::MakeNonResident(std::uint64_t size) {
  if (m_nFlags & NTFS_ATTR_COMPRESSED) return MakeCompressedNonResident(size);
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  const std::uint64_t clusters = (size + cs - 1) / cs;
  if (clusters > 0xFFFFFFF0ULL) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  auto* runs = new (m_pMemoryManager) CRunArray(m_pMemoryManager, 0xFFFFFFFF);
  if (runs == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = m_pVolume->AllocateClusters(std::uint32_t(clusters), 0, runs, 0);
  if (rc != 0) {
    delete runs;
    return rc;
  }
  // The old value reaches its clusters before the record points at them.
  CRunArray* saved = m_pRuns;
  m_pRuns = runs;
  const std::uint64_t oldSize = m_nDataSize;
  rc = oldSize ? WriteRawBytes(0, m_pValue, std::uint32_t(oldSize)) : 0;
  if (rc == 0) {
    m_bResident = false;
    m_nAllocatedSize = clusters * cs;
    m_nDataSize = size;
    m_nInitializedSize = oldSize;
    m_nCompressionUnit = 0;
    rc = SaveHeader();
    if (rc != 0) {
      m_bResident = true;
      m_nDataSize = m_nAllocatedSize = m_nInitializedSize = oldSize;
    }
  }
  if (rc != 0) {
    for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; runs->GetRun(i, &vcn, &lcn, &n); ++i) {
      m_pVolume->GetClusterBitmap()->ClearBits(lcn, n);
    }
    m_pRuns = saved;
    delete runs;
    return rc;
  }
  delete saved;
  m_pMemoryManager->Free(m_pValue);
  m_pValue = nullptr;
  return 0;
}

std::uint32_t CNtfsAttribute::SetSize(std::uint64_t size) {
  if (m_nFlags & NTFS_ATTR_ENCRYPTED) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  if (m_bResident) {
    if (size == m_nDataSize) return 0;
    if (size <= 0xFFFF0) {
      auto* grown = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(size ? std::uint32_t(size) : 1));
      if (grown == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      const std::uint32_t keep = std::uint32_t(size < m_nDataSize ? size : m_nDataSize);
      std::memcpy(grown, m_pValue, keep);
      if (size > keep) std::memset(grown + keep, 0, std::uint32_t(size) - keep);
      std::uint8_t* old = m_pValue;
      m_pValue = grown;
      bool fitted = false;
      std::uint32_t rc = ResizeResident(size, &fitted);
      if (rc == 0 && fitted) {
        m_pMemoryManager->Free(old);
        return 0;
      }
      m_pValue = old;
      m_pMemoryManager->Free(grown);
      if (rc != 0) return rc;
    }
    return MakeNonResident(size);
  }
  if (m_nFlags & NTFS_ATTR_COMPRESSED) return ResizeUnits(size);
  const bool sparse = (m_nFlags & NTFS_ATTR_SPARSE) != 0;
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  const std::uint64_t need64 = (size + cs - 1) / cs;
  const std::uint64_t have = m_nAllocatedSize / cs;
  if (need64 > 0xFFFFFFF0ULL) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  const std::uint32_t need = std::uint32_t(need64);
  const std::uint64_t oldAllocated = m_nAllocatedSize, oldData = m_nDataSize, oldInit = m_nInitializedSize;
  if (need > have && sparse) {
    // A sparse stream grows by a hole.
    if (!m_pRuns->Add(std::uint32_t(have), kSparseLcn, need - std::uint32_t(have))) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  } else if (need > have) {
    std::uint32_t hint = 0, lcn = 0, remaining = 0;
    if (have != 0 && m_pRuns->Lookup(std::uint32_t(have - 1), &lcn, &remaining) && lcn != kSparseLcn) {
      hint = lcn + remaining;
    }
    ZYNK_RETURN_IF_ERROR(m_pVolume->AllocateClusters(need - std::uint32_t(have), hint, m_pRuns, std::uint32_t(have)));
  }
  std::uint32_t rc = need > have && !sparse && m_pVolume->m_bAllocationsFirst ? m_pVolume->FlushClusterBitmap() : 0;
  m_nAllocatedSize = std::uint64_t(need) * cs;
  m_nDataSize = size;
  if (m_nInitializedSize > size) m_nInitializedSize = size;
  if (rc == 0) rc = SaveHeader();
  if (rc != 0) {
    // The record still names the old runs: new clusters were never used.
    if (need > have) {
      for (std::uint32_t v = std::uint32_t(have); v < need;) {
        std::uint32_t lcn = 0, remaining = 0;
        if (!m_pRuns->Lookup(v, &lcn, &remaining)) break;
        if (remaining > need - v) remaining = need - v;
        if (lcn != kSparseLcn) m_pVolume->GetClusterBitmap()->ClearBits(lcn, remaining);
        v += remaining;
      }
      m_pRuns->Truncate(std::uint32_t(have));
    }
    m_nAllocatedSize = oldAllocated;
    m_nDataSize = oldData;
    m_nInitializedSize = oldInit;
    return rc;
  }
  if (need < have) {
    for (std::uint32_t v = need; v < have;) {
      std::uint32_t lcn = 0, remaining = 0;
      if (!m_pRuns->Lookup(v, &lcn, &remaining)) break;
      if (remaining > have - v) remaining = std::uint32_t(have - v);
      (void)m_pVolume->FreeClustersLater(lcn, remaining);
      v += remaining;
    }
    m_pRuns->Truncate(need);
  }
  return 0;
}

std::uint32_t CNtfsAttribute::MapHoles(std::uint64_t from, std::uint64_t to, bool* mapped) {
  // Clusters for the holes of [from, to), zeroed before data go in; only
  // the run list in memory changes until the caller writes the record.
  *mapped = false;
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  const std::uint64_t first = from / cs, last = (to + cs - 1) / cs;
  for (std::uint64_t v = first; v < last;) {
    std::uint32_t lcn = 0, remaining = 0;
    if (!m_pRuns->Lookup(std::uint32_t(v), &lcn, &remaining)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    std::uint64_t n = remaining < last - v ? remaining : last - v;
    if (lcn == kSparseLcn) {
      std::uint32_t hint = 0, before = 0, length = 0;
      if (v > 0 && m_pRuns->Lookup(std::uint32_t(v - 1), &before, &length) && before != kSparseLcn) hint = before + 1;
      ZYNK_RETURN_IF_ERROR(m_pVolume->AllocateClusters(std::uint32_t(n), hint, m_pRuns, std::uint32_t(v)));
      ZYNK_RETURN_IF_ERROR(WriteRawBytes(v * cs, nullptr, std::uint32_t(n * cs)));
      *mapped = true;
    }
    v += n;
  }
  return 0;
}

std::uint32_t CNtfsAttribute::MarkInitialized() {
  if (m_bResident || m_nInitializedSize == m_nDataSize) return 0;
  const std::uint64_t old = m_nInitializedSize;
  m_nInitializedSize = m_nDataSize;
  std::uint32_t rc = SaveHeader();
  if (rc != 0) m_nInitializedSize = old;
  return rc;
}

std::uint32_t CNtfsAttribute::ZeroRange(std::uint64_t from, std::uint64_t to) {
  while (from < to) {
    const std::uint64_t n64 = to - from;
    const std::uint32_t n = n64 > 0x40000000ULL ? 0x40000000u : std::uint32_t(n64);
    ZYNK_RETURN_IF_ERROR(WriteRawBytes(from, nullptr, n));
    from += n;
  }
  return 0;
}

std::uint32_t CNtfsAttribute::Write(std::uint64_t offset, const void* data, std::uint32_t length, std::uint32_t* done) {
  *done = 0;
  if (length == 0) return 0;
  if (data == nullptr || offset + length < offset) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (!m_bResident && (m_nFlags & NTFS_ATTR_ENCRYPTED)) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  const std::uint64_t end = offset + length;
  if (end > m_nDataSize) ZYNK_RETURN_IF_ERROR(SetSize(end));
  if (!m_bResident && (m_nFlags & NTFS_ATTR_COMPRESSED)) {
    ZYNK_RETURN_IF_ERROR(WriteUnits(offset, static_cast<const std::uint8_t*>(data), length));
    *done = length;
    return 0;
  }
  if (m_bResident) {
    ZYNK_RETURN_IF_ERROR(WriteInPlace(offset, data, length));
    *done = length;
    return 0;
  }
  // Bytes between the valid end and the write read as zeros; they are
  // stored as zeros before the valid size moves past them.
  if (offset > m_nInitializedSize) ZYNK_RETURN_IF_ERROR(ZeroRange(m_nInitializedSize, offset));
  bool mapped = false;
  if (m_nFlags & NTFS_ATTR_SPARSE) ZYNK_RETURN_IF_ERROR(MapHoles(offset, end, &mapped));
  ZYNK_RETURN_IF_ERROR(WriteRawBytes(offset, static_cast<const std::uint8_t*>(data), length));
  // The record names the new clusters only once they hold their data.
  if (mapped && end <= m_nInitializedSize) ZYNK_RETURN_IF_ERROR(SaveHeader());
  if (end > m_nInitializedSize) {
    const std::uint64_t old = m_nInitializedSize;
    m_nInitializedSize = end;
    if (std::uint32_t rc = SaveHeader()) {
      m_nInitializedSize = old;
      return rc;
    }
  }
  *done = length;
  return 0;
}

// ---- compressed streams --------------------------------------------------
// Units of 16 clusters (of at most 4 KiB) are stored whole when LZNT1 would
// not save a cluster, as LZNT1 data in their first clusters followed by
// holes otherwise, or as holes when they hold only zeros.

std::uint32_t CNtfsAttribute::UnitLayout(std::uint32_t* unitBytes) const {
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  if (cs > 4096 || m_nCompressionUnit != 4) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  *unitBytes = cs << m_nCompressionUnit;
  return 0;
}

std::uint32_t CNtfsAttribute::StoreUnit(std::uint32_t unit, const std::uint8_t* data, std::uint32_t valid,
                                        std::uint8_t* packed) {
  // Only the run list in memory changes; the caller writes the record once
  // every unit's data is on disk.
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  const std::uint32_t clusters = 1u << m_nCompressionUnit, unitBytes = cs * clusters;
  bool zeros = true;
  for (std::uint32_t i = 0; i < valid && zeros; ++i) zeros = data[i] == 0;
  std::uint32_t keep = 0;
  const std::uint8_t* source = data;
  if (!zeros) {
    const bool maximum = (m_pVolume->GetOptions() & NTFS_OPT_MAX_COMPRESSION) != 0;
    const std::uint32_t packedLength = Lznt1Compress(data, valid, packed, unitBytes, maximum);
    const std::uint32_t packedClusters = (packedLength + cs - 1) / cs;
    if (packedLength < unitBytes && packedClusters < clusters) {
      std::memset(packed + packedLength, 0, packedClusters * cs - packedLength);
      keep = packedClusters;
      source = packed;
    } else {
      keep = clusters;
    }
  }
  const std::uint32_t first = unit * clusters;
  for (std::uint32_t v = first; v < first + keep;) {
    std::uint32_t lcn = 0, remaining = 0;
    if (!m_pRuns->Lookup(v, &lcn, &remaining)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    const std::uint32_t n = remaining < first + keep - v ? remaining : first + keep - v;
    if (lcn == kSparseLcn) {
      std::uint32_t hint = 0, before = 0, length = 0;
      if (v > 0 && m_pRuns->Lookup(v - 1, &before, &length) && before != kSparseLcn) hint = before + 1;
      ZYNK_RETURN_IF_ERROR(m_pVolume->AllocateClusters(n, hint, m_pRuns, v));
    }
    v += n;
  }
  if (keep != 0) ZYNK_RETURN_IF_ERROR(WriteRawBytes(std::uint64_t(first) * cs, source, keep * cs));
  // The clusters the unit no longer needs become a hole.
  for (std::uint32_t v = first + keep; v < first + clusters;) {
    std::uint32_t lcn = 0, remaining = 0;
    if (!m_pRuns->Lookup(v, &lcn, &remaining)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    const std::uint32_t n = remaining < first + clusters - v ? remaining : first + clusters - v;
    if (lcn != kSparseLcn) {
      ZYNK_RETURN_IF_ERROR(m_pVolume->FreeClustersLater(lcn, n));
      if (!m_pRuns->Add(v, kSparseLcn, n)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
    v += n;
  }
  return 0;
}

std::uint32_t CNtfsAttribute::WriteUnits(std::uint64_t offset, const std::uint8_t* data, std::uint32_t length) {
  std::uint32_t unitBytes = 0;
  ZYNK_RETURN_IF_ERROR(UnitLayout(&unitBytes));
  auto* unit = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(2 * unitBytes));
  if (unit == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  m_pVolume->InvalidateUnitCache();
  std::uint32_t rc = 0;
  const std::uint64_t end = offset + length;
  for (std::uint64_t at = offset; rc == 0 && at < end;) {
    const std::uint64_t index = at / unitBytes;
    if (index > 0xFFFFFFFFULL / 16) {
      rc = ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
      break;
    }
    const std::uint64_t start = index * unitBytes;
    const std::uint32_t within = std::uint32_t(at - start);
    const std::uint32_t n = std::uint32_t(end - at < unitBytes - within ? end - at : unitBytes - within);
    // A unit written in part is read first; what lies past the valid size
    // reads as zeros.
    if (n != unitBytes) {
      rc = LoadUnit(std::uint32_t(index), unit);
      if (rc != 0) break;
      if (m_nInitializedSize < start + unitBytes) {
        const std::uint64_t from = m_nInitializedSize > start ? m_nInitializedSize - start : 0;
        std::memset(unit + from, 0, unitBytes - std::uint32_t(from));
      }
    }
    std::memcpy(unit + within, data + (at - offset), n);
    const std::uint64_t left = m_nDataSize - start;
    const std::uint32_t valid = left < unitBytes ? std::uint32_t(left) : unitBytes;
    if (valid < unitBytes) std::memset(unit + valid, 0, unitBytes - valid);
    rc = StoreUnit(std::uint32_t(index), unit, valid, unit + unitBytes);
    at += n;
  }
  m_pMemoryManager->Free(unit);
  if (rc != 0) return rc;
  // Every byte up to the size is now what reads back.
  m_nInitializedSize = m_nDataSize;
  return SaveHeader();
}

std::uint32_t CNtfsAttribute::ResizeUnits(std::uint64_t size) {
  std::uint32_t unitBytes = 0;
  ZYNK_RETURN_IF_ERROR(UnitLayout(&unitBytes));
  const std::uint32_t cs = m_pVolume->GetClusterSize(), clusters = unitBytes / cs;
  const std::uint64_t units = (size + unitBytes - 1) / unitBytes;
  if (units * clusters > 0xFFFFFFF0ULL) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  const std::uint32_t need = std::uint32_t(units * clusters), have = std::uint32_t(m_nAllocatedSize / cs);
  m_pVolume->InvalidateUnitCache();
  // A cut inside a unit: the unit is stored again without the bytes past
  // the new end, which a later growth must read as zeros.
  if (size < m_nDataSize && size % unitBytes != 0) {
    auto* unit = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(2 * unitBytes));
    if (unit == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    const std::uint32_t index = std::uint32_t(size / unitBytes), valid = std::uint32_t(size % unitBytes);
    std::uint32_t rc = LoadUnit(index, unit);
    if (rc == 0) {
      std::memset(unit + valid, 0, unitBytes - valid);
      rc = StoreUnit(index, unit, valid, unit + unitBytes);
    }
    m_pMemoryManager->Free(unit);
    ZYNK_RETURN_IF_ERROR(rc);
  }
  // Growth is a hole; what goes past the new end is freed after the flush.
  if (need > have && !m_pRuns->Add(have, kSparseLcn, need - have)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint64_t oldAllocated = m_nAllocatedSize, oldData = m_nDataSize, oldInit = m_nInitializedSize;
  m_nAllocatedSize = std::uint64_t(need) * cs;
  if (m_nInitializedSize == m_nDataSize || size < m_nInitializedSize) m_nInitializedSize = size;
  m_nDataSize = size;
  if (std::uint32_t rc = SaveHeader()) {
    m_nAllocatedSize = oldAllocated;
    m_nDataSize = oldData;
    m_nInitializedSize = oldInit;
    if (need > have) m_pRuns->Truncate(have);
    return rc;
  }
  for (std::uint32_t v = need; v < have;) {
    std::uint32_t lcn = 0, remaining = 0;
    if (!m_pRuns->Lookup(v, &lcn, &remaining)) break;
    if (remaining > have - v) remaining = have - v;
    (void)m_pVolume->FreeClustersLater(lcn, remaining);
    v += remaining;
  }
  if (need < have) m_pRuns->Truncate(need);
  return 0;
}

std::uint32_t CNtfsAttribute::MakeCompressedNonResident(std::uint64_t size) {
  // The value's units go to clusters first (all holes to begin with); the
  // record names them once they hold their data.
  auto* runs = new (m_pMemoryManager) CRunArray(m_pMemoryManager, 0xFFFFFFFF);
  if (runs == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  CRunArray* saved = m_pRuns;
  const std::uint8_t savedUnit = m_nCompressionUnit;
  const std::uint64_t oldSize = m_nDataSize;
  m_pRuns = runs;
  m_nCompressionUnit = 4;
  std::uint32_t unitBytes = 0;
  std::uint32_t rc = UnitLayout(&unitBytes);
  const std::uint64_t units = rc == 0 ? (size + unitBytes - 1) / unitBytes : 0;
  if (rc == 0 && units * 16 > 0xFFFFFFF0ULL) rc = ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  if (rc == 0 && units != 0 && !runs->Add(0, kSparseLcn, std::uint32_t(units * 16))) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  auto* unit = rc == 0 ? static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(2 * unitBytes)) : nullptr;
  if (rc == 0 && unit == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  for (std::uint64_t start = 0; rc == 0 && start < oldSize; start += unitBytes) {
    const std::uint32_t n = std::uint32_t(oldSize - start < unitBytes ? oldSize - start : unitBytes);
    std::memset(unit, 0, unitBytes);
    std::memcpy(unit, m_pValue + start, n);
    rc = StoreUnit(std::uint32_t(start / unitBytes), unit, n, unit + unitBytes);
  }
  if (unit) m_pMemoryManager->Free(unit);
  if (rc == 0) {
    m_bResident = false;
    m_nAllocatedSize = units * 16 * cs;
    m_nDataSize = m_nInitializedSize = size;
    rc = SaveHeader();
    if (rc != 0) {
      m_bResident = true;
      m_nDataSize = m_nAllocatedSize = m_nInitializedSize = oldSize;
    }
  }
  if (rc != 0) {
    for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; runs->GetRun(i, &vcn, &lcn, &n); ++i) {
      if (lcn != kSparseLcn) m_pVolume->GetClusterBitmap()->ClearBits(lcn, n);
    }
    m_pRuns = saved;
    m_nCompressionUnit = savedUnit;
    delete runs;
    return rc;
  }
  delete saved;
  m_pMemoryManager->Free(m_pValue);
  m_pValue = nullptr;
  return 0;
}

std::uint32_t CNtfsAttribute::ChangeCompression(bool compress) {
  if (compress == ((m_nFlags & NTFS_ATTR_COMPRESSED) != 0)) return 0;
  if (m_nFlags & NTFS_ATTR_ENCRYPTED) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  if (cs > 4096) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  m_pVolume->InvalidateUnitCache();
  const std::uint16_t oldFlags = m_nFlags;
  const std::uint16_t newFlags = std::uint16_t(compress ? (m_nFlags | NTFS_ATTR_COMPRESSED) : (m_nFlags & ~NTFS_ATTR_COMPRESSED));
  if (m_bResident) {
    // A resident value only changes its flag.
    m_nFlags = newFlags;
    bool fitted = false;
    std::uint32_t rc = ResizeResident(m_nDataSize, &fitted);
    if (rc == 0 && !fitted) rc = ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
    if (rc != 0) m_nFlags = oldFlags;
    return rc;
  }
  // The data is copied into new clusters in the other layout; one record
  // write switches over, and the old clusters go after the next flush.
  const std::uint32_t unitBytes = cs * 16;
  const std::uint64_t units = (m_nDataSize + unitBytes - 1) / unitBytes;
  const std::uint64_t plainClusters = (m_nDataSize + cs - 1) / cs;
  if (units * 16 > 0xFFFFFFF0ULL) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  auto* fresh = new (m_pMemoryManager) CRunArray(m_pMemoryManager, 0xFFFFFFFF);
  auto* unit = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(2 * unitBytes));
  std::uint32_t rc = fresh == nullptr || unit == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : 0;
  CRunArray* old = m_pRuns;
  const std::uint8_t oldUnit = m_nCompressionUnit;
  if (rc == 0 && compress && units != 0 && !fresh->Add(0, kSparseLcn, std::uint32_t(units * 16))) {
    rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  if (rc == 0 && !compress) rc = m_pVolume->AllocateClusters(std::uint32_t(plainClusters), 0, fresh, 0);
  for (std::uint64_t u = 0; rc == 0 && u < units; ++u) {
    const std::uint64_t start = u * unitBytes;
    const std::uint32_t valid = std::uint32_t(m_nDataSize - start < unitBytes ? m_nDataSize - start : unitBytes);
    // Read in the old layout (bytes past the valid size as zeros) ...
    std::memset(unit, 0, unitBytes);
    if (compress) {
      const std::uint64_t initialized = m_nInitializedSize > start ? m_nInitializedSize - start : 0;
      const std::uint32_t n = std::uint32_t(initialized < valid ? initialized : valid);
      if (n != 0) rc = ReadRawBytes(start, unit, (n + cs - 1) / cs * cs);
      if (n < unitBytes) std::memset(unit + n, 0, unitBytes - n);
    } else {
      rc = LoadUnit(std::uint32_t(u), unit);
    }
    if (rc != 0) break;
    // ... written in the new one.
    m_pRuns = fresh;
    m_nCompressionUnit = 4;
    if (compress) rc = StoreUnit(std::uint32_t(u), unit, valid, unit + unitBytes);
    else rc = WriteRawBytes(start, unit, (valid + cs - 1) / cs * cs);
    m_pRuns = old;
    m_nCompressionUnit = oldUnit;
  }
  if (unit) m_pMemoryManager->Free(unit);
  const std::uint64_t oldAllocated = m_nAllocatedSize, oldInitialized = m_nInitializedSize;
  if (rc == 0) {
    rc = SaveLayout({fresh, newFlags, std::uint8_t(compress ? 4 : 0), compress ? units * unitBytes : plainClusters * cs,
                     m_nDataSize},
                    {old, oldFlags, oldUnit, oldAllocated, oldInitialized});
  }
  if (rc != 0) {
    // The new clusters were never named on disk.
    for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; fresh != nullptr && fresh->GetRun(i, &vcn, &lcn, &n); ++i) {
      if (lcn != kSparseLcn) m_pVolume->GetClusterBitmap()->ClearBits(lcn, n);
    }
    delete fresh;
    return rc;
  }
  for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; old->GetRun(i, &vcn, &lcn, &n); ++i) {
    (void)m_pVolume->FreeClustersLater(lcn, n);
  }
  delete old;
  return 0;
}

}  // namespace ZYNK
