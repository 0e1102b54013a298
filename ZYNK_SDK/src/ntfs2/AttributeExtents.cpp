// Operations on a whole stream's extents: listing them, placing given
// clusters, walking them, making a stream sparse and wiping what lies past
// its valid data.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsControl.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFormat.h"

namespace ZYNK {

namespace {

// Frees the clusters of runs in [from, to) of a run list once the next
// flush has written everything that named them.
void FreeRangeLater(CNtfsFS* volume, const CRunArray* runs, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t v = from; v < to;) {
    std::uint32_t lcn = 0, remaining = 0;
    if (!runs->Lookup(v, &lcn, &remaining) || remaining == 0) break;
    if (remaining > to - v) remaining = to - v;
    if (lcn != kSparseLcn) (void)volume->FreeClustersLater(lcn, remaining);
    v += remaining;
  }
}

// Clusters marked used for new runs that the record never came to name.
void UnmarkRuns(CNtfsFS* volume, const CRunArray* runs, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t v = from; v < to;) {
    std::uint32_t lcn = 0, remaining = 0;
    if (!runs->Lookup(v, &lcn, &remaining) || remaining == 0) break;
    if (remaining > to - v) remaining = to - v;
    if (lcn != kSparseLcn) (void)volume->GetClusterBitmap()->ClearBits(lcn, remaining);
    v += remaining;
  }
}

}  // namespace

std::uint32_t CNtfsAttribute::GetExtents(std::uint32_t firstVcn, std::uint8_t* list, std::uint32_t maxEntries,
                                         std::uint32_t* used) {
  if (list == nullptr || used == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  zbits::PutLE32(list, 0);
  zbits::PutLE32(list + 4, firstVcn);
  *used = ExtentListBytes(0);
  if (m_bResident || m_pRuns == nullptr) return 0;
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  const std::uint64_t end = (m_nDataSize + cs - 1) / cs;
  if (firstVcn >= end) return 0;
  const std::uint64_t room = 8 + 8ULL * maxEntries;
  return PutRetrievalPointers(m_pRuns, firstVcn, std::uint32_t(end), list,
                              room > 0xFFFFFFF8ULL ? 0xFFFFFFF8u : std::uint32_t(room), used);
}

std::uint32_t CNtfsAttribute::PlaceExtents(const std::uint8_t* list, std::uint32_t length) {
  if (list == nullptr || length < ExtentListBytes(0)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t count = zbits::GetLE32(list), start = zbits::GetLE32(list + 4);
  if (count == 0) return 0;
  if (count > (length - 8) / 8) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint8_t* entries = list + 8;
  const std::uint32_t last = zbits::GetLE32(entries + 8 * (count - 1));
  if (last == 0 || last == start) return 0;
  if (m_nFlags & NTFS_ATTR_ENCRYPTED) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  const std::uint32_t have = m_bResident ? std::uint32_t((m_nDataSize + cs - 1) / cs) : std::uint32_t(m_nAllocatedSize / cs);
  // The extents continue the stream: a gap before them would be clusters
  // no run maps.
  if (start > have || last > 0xFFFFFFF0u) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // Every extent is checked before anything changes: a length, clusters
  // inside the volume that are free and named once, holes only where the
  // stream may have them.
  const bool holesAllowed = (m_nFlags & (NTFS_ATTR_SPARSE | NTFS_ATTR_COMPRESSED)) != 0;
  CWindowBitmap* bitmap = m_pVolume->GetClusterBitmap();
  CRangeList taken(m_pMemoryManager);
  for (std::uint32_t i = 0, vcn = start; i < count; ++i) {
    const std::uint32_t next = zbits::GetLE32(entries + 8 * i), lcn = zbits::GetLE32(entries + 8 * i + 4);
    if (next <= vcn) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    const std::uint32_t n = next - vcn;
    if (lcn == kSparseLcn) {
      if (!holesAllowed) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    } else {
      if (std::uint64_t(lcn) + n > m_pVolume->GetClusterCount() || !bitmap->AreBitsClear(lcn, n) ||
          taken.Intersects(lcn, n)) {
        return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      }
      if (!taken.Add(lcn, n)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
    vcn = next;
  }
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  if (m_bResident) ZYNK_RETURN_IF_ERROR(MakeNonResident(m_nDataSize));
  m_pVolume->InvalidateUnitCache();
  // What the range mapped before is kept aside: restored on failure, freed
  // after the flush on success.
  const std::uint32_t oldEnd = std::uint32_t(m_nAllocatedSize / cs);
  CRunArray before(m_pMemoryManager, 0xFFFFFFFF);
  for (std::uint32_t v = start; v < oldEnd;) {
    std::uint32_t lcn = 0, remaining = 0;
    if (!m_pRuns->Lookup(v, &lcn, &remaining) || remaining == 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    if (remaining > oldEnd - v) remaining = oldEnd - v;
    if (!before.Add(v, lcn, remaining)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    v += remaining;
  }
  auto restore = [&](std::uint32_t placedTo) {
    UnmarkRuns(m_pVolume, m_pRuns, start, placedTo);
    m_pRuns->Truncate(start);
    for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; before.GetRun(i, &vcn, &lcn, &n); ++i) {
      (void)m_pRuns->Add(vcn, lcn, n);
    }
  };
  m_pRuns->Truncate(start);
  std::uint32_t rc = 0, vcn = start;
  for (std::uint32_t i = 0; rc == 0 && i < count; ++i) {
    const std::uint32_t next = zbits::GetLE32(entries + 8 * i), lcn = zbits::GetLE32(entries + 8 * i + 4);
    const std::uint32_t n = next - vcn;
    // The volume may have taken clusters while the stream left its record.
    if (lcn != kSparseLcn && !bitmap->AreBitsClear(lcn, n)) rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    else if (!m_pRuns->Add(vcn, lcn, n)) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    else if (lcn != kSparseLcn) (void)bitmap->SetBits(lcn, n);
    if (rc == 0) vcn = next;
  }
  const std::uint64_t oldAllocated = m_nAllocatedSize, oldData = m_nDataSize, oldInit = m_nInitializedSize;
  if (rc == 0) {
    m_nAllocatedSize = m_nDataSize = std::uint64_t(last) * cs;
    // Placed clusters hold whatever was there: they read as zeros until
    // written.
    if (m_nInitializedSize > std::uint64_t(start) * cs) m_nInitializedSize = std::uint64_t(start) * cs;
    rc = SaveHeader();
    if (rc != 0) {
      m_nAllocatedSize = oldAllocated;
      m_nDataSize = oldData;
      m_nInitializedSize = oldInit;
    }
  }
  if (rc != 0) {
    restore(vcn);
    return rc;
  }
  FreeRangeLater(m_pVolume, &before, start, oldEnd);
  return 0;
}

std::uint32_t CNtfsAttribute::PlanRun(std::uint32_t lcn, CRunArray* fresh, std::uint32_t* clusters) {
  *clusters = 0;
  if (m_bResident || m_pRuns == nullptr || fresh == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  // Encrypted streams are left as their owner wrote them.
  if (m_nFlags & NTFS_ATTR_ENCRYPTED) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  const std::uint64_t total = m_nAllocatedSize / cs;
  if (total == 0 || total > 0xFFFFFFF0ULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t span = std::uint32_t(total);
  // Holes (of a sparse stream, or the ends of compressed units) stay holes:
  // only the clusters the stream has go into the run, in their order.
  std::uint32_t n = 0;
  for (std::uint32_t v = 0; v < span;) {
    std::uint32_t at = 0, remaining = 0;
    if (!m_pRuns->Lookup(v, &at, &remaining) || remaining == 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    if (remaining > span - v) remaining = span - v;
    if (at == kSparseLcn && !(m_nFlags & (NTFS_ATTR_COMPRESSED | NTFS_ATTR_SPARSE))) {
      return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    if (!fresh->Add(v, at == kSparseLcn ? kSparseLcn : lcn + n, remaining)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    if (at != kSparseLcn) n += remaining;
    v += remaining;
  }
  if (n != 0 && (std::uint64_t(lcn) + n > m_pVolume->GetClusterCount() ||
                 !m_pVolume->GetClusterBitmap()->AreBitsClear(lcn, n))) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  *clusters = n;
  return 0;
}

std::uint32_t CNtfsAttribute::CopyIntoRun(const CRunArray* fresh, std::uint32_t lcn, std::uint32_t clusters,
                                         std::uint8_t* buffer, std::uint32_t bufferClusters, IMessage* progress) {
  if (buffer == nullptr || bufferClusters == 0 || fresh == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  CWindowBitmap* bitmap = m_pVolume->GetClusterBitmap();
  if (!bitmap->AreBitsClear(lcn, clusters)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  (void)bitmap->SetBits(lcn, clusters);
  const std::uint32_t span = std::uint32_t(m_nAllocatedSize / m_pVolume->GetClusterSize());
  std::uint32_t rc = 0;
  for (std::uint32_t v = 0; rc == 0 && v < span;) {
    std::uint32_t at = 0, remaining = 0, to = 0, room = 0;
    if (!m_pRuns->Lookup(v, &at, &remaining) || !fresh->Lookup(v, &to, &room) || remaining == 0 || room == 0 ||
        (at == kSparseLcn) != (to == kSparseLcn)) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      break;
    }
    std::uint32_t k = remaining < span - v ? remaining : span - v;
    if (k > room) k = room;
    if (at != kSparseLcn) {
      if (k > bufferClusters) k = bufferClusters;
      rc = m_pVolume->TransferClusters(at, k, buffer, false);
      if (rc == 0) rc = m_pVolume->TransferClusters(to, k, buffer, true);
      if (rc == 0 && progress != nullptr) progress->AddPosition(k);
    }
    v += k;
  }
  // The taken run and the copy reach the disk before any record names
  // them: until the switch the old clusters stay the stream's.
  if (rc == 0) rc = m_pVolume->FlushDurably();
  if (rc != 0) (void)bitmap->ClearBits(lcn, clusters);
  return rc;
}

std::uint32_t CNtfsAttribute::MoveToRun(std::uint32_t lcn, std::uint8_t* buffer, std::uint32_t bufferClusters,
                                       IMessage* progress) {
  if (buffer == nullptr || bufferClusters == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* fresh = new (m_pMemoryManager) CRunArray(m_pMemoryManager, 0xFFFFFFFF);
  if (fresh == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t n = 0;
  std::uint32_t rc = PlanRun(lcn, fresh, &n);
  if (rc == 0 && n == 0) {
    delete fresh;
    return 0;
  }
  if (rc == 0) rc = CopyIntoRun(fresh, lcn, n, buffer, bufferClusters, progress);
  CRunArray* old = m_pRuns;
  const std::uint32_t span = std::uint32_t(m_nAllocatedSize / m_pVolume->GetClusterSize());
  if (rc == 0) {
    m_pRuns = fresh;
    m_pVolume->InvalidateUnitCache();
    rc = SaveHeader();
    if (rc != 0) {
      m_pRuns = old;
      (void)m_pVolume->GetClusterBitmap()->ClearBits(lcn, n);
    }
  }
  if (rc != 0) {
    delete fresh;
    return rc;
  }
  FreeRangeLater(m_pVolume, old, 0, span);
  delete old;
  return 0;
}

std::uint32_t CNtfsAttribute::WalkExtents(ExtentVisitor visit, void* context) {
  if (m_bResident || m_pRuns == nullptr) return 0;
  if (visit == nullptr && context == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint64_t end = m_nAllocatedSize / m_pVolume->GetClusterSize();
  auto* stats = static_cast<t_ExtentStats*>(context);
  std::uint64_t v = 0;
  while (v < end) {
    std::uint32_t lcn = 0, n = 0;
    if (!m_pRuns->Lookup(std::uint32_t(v), &lcn, &n) || n == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    if (visit != nullptr) {
      if (std::uint32_t rc = visit(std::uint32_t(v), lcn, n, context)) return rc;
    } else if (lcn != kSparseLcn) {
      stats->clusters += n;
      if (stats->fragments == 0) {
        stats->firstLcn = lcn;
        stats->fragments = 1;
      } else if (lcn != stats->nextLcn) {
        ++stats->fragments;
      }
      stats->nextLcn = lcn + n;
    }
    v += n;
  }
  return v == end ? 0 : ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
}

std::uint32_t CNtfsAttribute::SaveLayout(const t_Layout& fresh, const t_Layout& old) {
  auto put = [this](const t_Layout& l) {
    m_pRuns = l.runs;
    m_nFlags = l.flags;
    m_nCompressionUnit = l.unit;
    m_nAllocatedSize = l.allocated;
    m_nInitializedSize = l.initialized;
  };
  put(fresh);
  const std::uint32_t rc = SaveHeader();
  if (rc != 0) put(old);
  return rc;
}

std::uint32_t CNtfsAttribute::MakeSparse(std::uint32_t* freed) {
  if (freed != nullptr) *freed = 0;
  if (m_nFlags & NTFS_ATTR_SPARSE) return 0;
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  if ((m_nFlags & NTFS_ATTR_COMPRESSED) && cs > 4096) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  if (m_nFlags & NTFS_ATTR_ENCRYPTED) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  m_pVolume->InvalidateUnitCache();
  const std::uint16_t oldFlags = m_nFlags;
  const std::uint8_t oldUnit = m_nCompressionUnit;
  const std::uint64_t have = m_bResident ? 0 : m_nAllocatedSize / cs;
  m_nFlags = std::uint16_t(m_nFlags | NTFS_ATTR_SPARSE);
  // A compressed stream already has its holes; a resident or empty one has
  // nothing to give back.
  if (m_bResident || (oldFlags & NTFS_ATTR_COMPRESSED) || have == 0) {
    std::uint32_t rc = SaveHeader();
    if (rc != 0) m_nFlags = oldFlags;
    return rc;
  }
  const std::uint8_t shift = cs > 4096 ? 3 : 4;
  const std::uint32_t clusters = 1u << shift, unitBytes = cs << shift;
  const std::uint64_t units = (have + clusters - 1) / clusters;
  if (units * clusters > 0xFFFFFFF0ULL) {
    m_nFlags = oldFlags;
    return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  }
  auto* fresh = new (m_pMemoryManager) CRunArray(m_pMemoryManager, 0xFFFFFFFF);
  auto* unit = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(unitBytes));
  CRunArray gone(m_pMemoryManager, 0xFFFFFFFF);  // clusters of all-zero units
  std::uint32_t rc = fresh == nullptr || unit == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : 0;
  for (std::uint64_t u = 0; rc == 0 && u < units; ++u) {
    const std::uint32_t first = std::uint32_t(u * clusters);
    const std::uint32_t stop = std::uint32_t(have - first < clusters ? have : first + clusters);
    // Bytes past the valid size read as zeros, whatever the clusters hold.
    const std::uint64_t from = std::uint64_t(first) * cs;
    const std::uint64_t valid = m_nInitializedSize > from ? m_nInitializedSize - from : 0;
    const std::uint32_t n = std::uint32_t(valid < std::uint64_t(stop - first) * cs ? valid : std::uint64_t(stop - first) * cs);
    if (n != 0) rc = ReadRawBytes(from, unit, n);
    bool zeros = true;
    for (std::uint32_t i = 0; rc == 0 && i < n && zeros; ++i) zeros = unit[i] == 0;
    if (rc != 0) break;
    std::uint32_t lastLcn = kSparseLcn;
    for (std::uint32_t v = first; rc == 0 && v < stop;) {
      std::uint32_t lcn = 0, remaining = 0;
      if (!m_pRuns->Lookup(v, &lcn, &remaining) || remaining == 0) {
        rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        break;
      }
      if (remaining > stop - v) remaining = stop - v;
      if (!(zeros ? (lcn == kSparseLcn || gone.Add(v, lcn, remaining)) && fresh->Add(v, kSparseLcn, remaining)
                  : fresh->Add(v, lcn, remaining))) {
        rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      }
      if (lcn != kSparseLcn) lastLcn = lcn + remaining - 1;
      v += remaining;
    }
    // A short last unit is made whole: clusters next to its last one when
    // it keeps data, a hole otherwise.
    if (rc == 0 && stop < first + clusters) {
      const std::uint32_t more = first + clusters - stop;
      if (!zeros && lastLcn != kSparseLcn) rc = m_pVolume->AllocateClusters(more, lastLcn + 1, fresh, stop);
      else if (!fresh->Add(stop, kSparseLcn, more)) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
  }
  if (unit != nullptr) m_pMemoryManager->Free(unit);
  const std::uint32_t end = std::uint32_t(units * clusters);
  CRunArray* old = m_pRuns;
  if (rc == 0) {
    rc = SaveLayout({fresh, m_nFlags, shift, std::uint64_t(end) * cs, m_nInitializedSize},
                    {old, oldFlags, oldUnit, m_nAllocatedSize, m_nInitializedSize});
  }
  if (rc != 0) {
    m_nFlags = oldFlags;
    if (fresh != nullptr && have < end) UnmarkRuns(m_pVolume, fresh, std::uint32_t(have), end);
    delete fresh;
    return rc;
  }
  std::uint32_t count = 0;
  for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; gone.GetRun(i, &vcn, &lcn, &n); ++i) {
    (void)m_pVolume->FreeClustersLater(lcn, n);
    count += n;
  }
  delete old;
  if (freed != nullptr) *freed = count;
  return 0;
}

std::uint32_t CNtfsAttribute::MakePlain() {
  if (!(m_nFlags & NTFS_ATTR_SPARSE)) return 0;
  if (m_nFlags & NTFS_ATTR_ENCRYPTED) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  m_pVolume->InvalidateUnitCache();
  const std::uint16_t oldFlags = m_nFlags;
  const std::uint8_t oldUnit = m_nCompressionUnit;
  m_nFlags = std::uint16_t(m_nFlags & ~NTFS_ATTR_SPARSE);
  // A resident value and a compressed stream (whose units keep their holes)
  // only lose the flag.
  if (m_bResident || (oldFlags & NTFS_ATTR_COMPRESSED)) {
    std::uint32_t rc = SaveHeader();
    if (rc != 0) m_nFlags = oldFlags;
    return rc;
  }
  // Every hole below the end of the data gets clusters of zeros, written
  // before one record write names them; whole clusters past the data that
  // the units rounded up to go after the next flush.
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  const std::uint64_t have = m_nAllocatedSize / cs;
  const std::uint64_t want64 = (m_nDataSize + cs - 1) / cs;
  const std::uint32_t want = std::uint32_t(want64 < have ? want64 : have);
  auto* fresh = new (m_pMemoryManager) CRunArray(m_pMemoryManager, 0xFFFFFFFF);
  CRunArray added(m_pMemoryManager, 0xFFFFFFFF);  // the clusters given to holes
  std::uint32_t rc = fresh == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : 0;
  std::uint32_t lastLcn = kSparseLcn;
  for (std::uint32_t v = 0; rc == 0 && v < want;) {
    std::uint32_t lcn = 0, remaining = 0;
    if (!m_pRuns->Lookup(v, &lcn, &remaining) || remaining == 0) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      break;
    }
    if (remaining > want - v) remaining = want - v;
    if (lcn != kSparseLcn) {
      if (!fresh->Add(v, lcn, remaining)) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      lastLcn = lcn + remaining - 1;
    } else {
      rc = m_pVolume->AllocateClusters(remaining, lastLcn == kSparseLcn ? 0 : lastLcn + 1, &added, v);
      for (std::uint32_t at = v; rc == 0 && at < v + remaining;) {
        std::uint32_t got = 0, n = 0;
        if (!added.Lookup(at, &got, &n) || n == 0) {
          rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
          break;
        }
        if (n > v + remaining - at) n = v + remaining - at;
        if (!fresh->Add(at, got, n)) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
        lastLcn = got + n - 1;
        at += n;
      }
    }
    v += remaining;
  }
  CRunArray* old = m_pRuns;
  if (rc == 0 && fresh != nullptr) {
    // The zeros go through the new runs, into the new clusters only.
    m_pRuns = fresh;
    for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; rc == 0 && added.GetRun(i, &vcn, &lcn, &n); ++i) {
      rc = ZeroRange(std::uint64_t(vcn) * cs, std::uint64_t(vcn + n) * cs);
    }
    m_pRuns = old;
    // The zeros and the taken clusters reach the disk before a record names
    // them.
    if (rc == 0) rc = m_pVolume->Flush();
  }
  if (rc == 0) {
    rc = SaveLayout({fresh, m_nFlags, 0, std::uint64_t(want) * cs, m_nInitializedSize},
                    {old, oldFlags, oldUnit, m_nAllocatedSize, m_nInitializedSize});
  }
  if (rc != 0) {
    m_nFlags = oldFlags;
    for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; added.GetRun(i, &vcn, &lcn, &n); ++i) {
      (void)m_pVolume->GetClusterBitmap()->ClearBits(lcn, n);
    }
    delete fresh;
    return rc;
  }
  for (std::uint32_t v = want; v < have;) {
    std::uint32_t lcn = 0, remaining = 0;
    if (!old->Lookup(v, &lcn, &remaining) || remaining == 0) break;
    if (remaining > have - v) remaining = std::uint32_t(have - v);
    if (lcn != kSparseLcn) (void)m_pVolume->FreeClustersLater(lcn, remaining);
    v += remaining;
  }
  delete old;
  return 0;
}

std::uint32_t CNtfsAttribute::WipeTail(CNtfsFS::t_WipeContext& wipe, bool* changed) {
  *changed = false;
  if (m_bResident || m_pRuns == nullptr || m_nInitializedSize >= m_nAllocatedSize) return 0;
  const std::uint32_t cs = m_pVolume->GetClusterSize();
  const std::uint64_t end = m_nAllocatedSize / cs;
  std::uint64_t s = m_nInitializedSize;
  if (m_nFlags & NTFS_ATTR_ENCRYPTED) {
    // Ciphertext runs in whole blocks: the valid data's last cluster stays.
    s = (s + cs - 1) / cs * cs;
  } else if ((m_nFlags & NTFS_ATTR_COMPRESSED) && m_nCompressionUnit != 0) {
    // A unit stored as LZNT1 data keeps its clusters whole; only one at the
    // stream's end may hold the valid end.
    const std::uint32_t clusters = 1u << m_nCompressionUnit;
    const std::uint64_t first = s / cs / clusters * clusters;
    std::uint32_t mapped = 0;
    bool hole = false;
    for (std::uint64_t v = first; v < first + clusters && v < end && !hole;) {
      std::uint32_t lcn = 0, remaining = 0;
      if (!m_pRuns->Lookup(std::uint32_t(v), &lcn, &remaining) || remaining == 0) {
        return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      }
      const std::uint64_t n = remaining < first + clusters - v ? remaining : first + clusters - v;
      if (lcn == kSparseLcn) hole = true;
      else mapped += std::uint32_t(n);
      v += n;
    }
    if (mapped != 0 && hole) {
      if (first + clusters < end) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      s = (first + clusters) * cs;
    }
  }
  std::uint64_t vcn = s / cs;
  if (s % cs != 0 && vcn < end) {
    std::uint32_t lcn = 0, remaining = 0;
    if (!m_pRuns->Lookup(std::uint32_t(vcn), &lcn, &remaining) || remaining == 0) {
      return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    }
    if (lcn != kSparseLcn) {
      auto* c = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(cs));
      if (c == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      std::uint32_t rc = m_pVolume->TransferClusters(lcn, 1, c, false);
      const std::uint32_t from = std::uint32_t(s % cs);
      if (rc == 0) {
        std::memset(c + from, 0, cs - from);
        if (wipe.fill != nullptr) wipe.fill->fill(from, c + from, cs - from, wipe.fill->user);
        rc = m_pVolume->TransferClusters(lcn, 1, c, true);
      }
      m_pMemoryManager->Free(c);
      ZYNK_RETURN_IF_ERROR(rc);
      *changed = true;
    }
    ++vcn;
  }
  while (vcn < end) {
    std::uint32_t lcn = 0, remaining = 0;
    if (!m_pRuns->Lookup(std::uint32_t(vcn), &lcn, &remaining) || remaining == 0) {
      return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    }
    if (remaining > end - vcn) remaining = std::uint32_t(end - vcn);
    if (lcn != kSparseLcn) ZYNK_RETURN_IF_ERROR(m_pVolume->WipeClusters(lcn, remaining, wipe));
    *changed = true;
    vcn += remaining;
  }
  return 0;
}

}  // namespace ZYNK
