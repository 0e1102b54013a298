// The FAT of a mounted volume: the window cache, entries, chains,
// allocation through the cluster bitmap, and transfers of chains, clusters
// and sectors.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/fatfs/FatFS.h"

namespace ZYNK {

namespace {
bool IsEndMark(std::uint32_t v) { return v >= FAT_EOC_MIN; }
}  // namespace

// ---- windows ------------------------------------------------------------------

std::uint32_t CFatFS::GetWindow(std::uint32_t index, FatWindow** out) {
  *out = nullptr;
  FatWindow* w = m_pWindows;
  for (std::uint32_t i = 0; i < m_nLoadedWindows && w != nullptr; ++i, w = w->next) {
    if (w->index != index) continue;
    if (w != m_pWindows) {
      // Move to the front of the ring: most recently used first.
      w->prev->next = w->next;
      w->next->prev = w->prev;
      w->next = m_pWindows;
      w->prev = m_pWindows->prev;
      m_pWindows->prev->next = w;
      m_pWindows->prev = w;
      m_pWindows = w;
    }
    *out = w;
    return 0;
  }
  if (index >= m_nWindowCount || index * m_nSectorsPerWindow >= m_nFatSectors) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  bool fresh = false;
  if (m_nLoadedWindows < m_nWindowLimit) {
    w = static_cast<FatWindow*>(calloc(1, sizeof(FatWindow)));
    if (w == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    fresh = true;
  } else {
    if (m_pWindows == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    w = m_pWindows->prev;  // least recently used
    ZYNK_RETURN_IF_ERROR(FlushWindow(w));
    // Out of the ring while it is refilled.
    if (m_nLoadedWindows == 1) {
      m_pWindows = nullptr;
    } else {
      w->prev->next = w->next;
      w->next->prev = w->prev;
      if (m_pWindows == w) m_pWindows = w->next;
    }
    --m_nLoadedWindows;
  }
  std::uint32_t sectors = m_nSectorsPerWindow;
  const std::uint32_t left = m_nFatSectors - index * m_nSectorsPerWindow;
  if (left < sectors) sectors = left;
  const std::uint32_t bytes = sectors * m_nBytesPerSector;
  if (w->buffer == nullptr || w->bufferBytes != bytes) {
    free(w->buffer);
    w->buffer = static_cast<std::uint8_t*>(malloc(bytes));
    w->bufferBytes = bytes;
    if (w->buffer == nullptr) {
      free(w);
      return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
  }
  (void)fresh;
  w->index = index;
  w->sectors = sectors;
  w->dirty = 0;
  std::uint32_t rc = TransferSectors(m_nReservedSectors + std::uint64_t(index) * m_nSectorsPerWindow, sectors,
                                     w->buffer, false);
  if (rc != 0) {
    free(w->buffer);
    free(w);
    return rc;
  }
  if (m_pWindows == nullptr) {
    w->next = w->prev = w;
  } else {
    w->next = m_pWindows;
    w->prev = m_pWindows->prev;
    m_pWindows->prev->next = w;
    m_pWindows->prev = w;
  }
  m_pWindows = w;
  ++m_nLoadedWindows;
  *out = w;
  return 0;
}

std::uint32_t CFatFS::FlushWindow(FatWindow* w) {
  if (w == nullptr || !w->dirty) return 0;
  std::uint32_t last = 0;
  for (std::uint32_t i = 0; i < m_nFatCount; ++i) {
    const std::uint64_t sector =
        m_nReservedSectors + std::uint64_t(i) * m_nFatSectors + std::uint64_t(w->index) * m_nSectorsPerWindow;
    std::uint32_t rc = TransferSectors(sector, w->sectors, w->buffer, true);
    if (rc != 0) last = rc;
  }
  // A failed copy keeps the window dirty, so that a later flush tries again.
  if (last == 0) w->dirty = 0;
  return last;
}

// ---- entries ------------------------------------------------------------------

std::uint32_t CFatFS::GetFatEntry(std::uint32_t cluster, std::uint32_t* value) {
  const std::uint32_t index = cluster / m_nEntriesPerWindow;
  if (index >= m_nWindowCount) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  FatWindow* w = nullptr;
  ZYNK_RETURN_IF_ERROR(GetWindow(index, &w));
  const std::uint32_t v = DecodeEntry(w->buffer, cluster % m_nEntriesPerWindow);
  if (v == cluster) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  *value = v;
  return 0;
}

std::uint32_t CFatFS::SetFatEntry(std::uint32_t cluster, std::uint32_t value, std::uint32_t* old) {
  if (value == cluster) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  const std::uint32_t index = cluster / m_nEntriesPerWindow;
  if (index >= m_nWindowCount) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  FatWindow* w = nullptr;
  ZYNK_RETURN_IF_ERROR(GetWindow(index, &w));
  if (old != nullptr) *old = DecodeEntry(w->buffer, cluster % m_nEntriesPerWindow);
  EncodeEntry(w->buffer, cluster % m_nEntriesPerWindow, value);
  w->dirty = 1;
  return 0;
}

// ---- chains -------------------------------------------------------------------

std::uint32_t CFatFS::GetRunLength(std::uint32_t cluster, std::uint32_t* count, std::uint32_t* next) {
  if (cluster > FAT_BAD || !IsClusterNumber(cluster)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint32_t n = 1, c = cluster, v = 0;
  for (;;) {
    ZYNK_RETURN_IF_ERROR(GetFatEntry(c, &v));
    if (v != c + 1 || !IsClusterNumber(v)) break;
    ++n;
    c = v;
  }
  *count = n;
  *next = v;
  return 0;
}

std::uint32_t CFatFS::WalkChain(std::uint32_t start, std::uint32_t links, std::uint32_t* reached,
                                std::uint32_t* before) {
  if (!IsClusterNumber(start)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint32_t c = start, prev = 0;
  for (std::uint32_t i = 0; i < links; ++i) {
    std::uint32_t v = 0;
    ZYNK_RETURN_IF_ERROR(GetFatEntry(c, &v));
    if (!IsClusterNumber(v)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    prev = c;
    c = v;
  }
  *reached = c;
  if (before != nullptr) *before = prev;
  return 0;
}

std::uint32_t CFatFS::FindLastCluster(std::uint32_t first, std::uint32_t* last) {
  if (first < 2) {
    *last = first;
    return 0;
  }
  if (!IsClusterNumber(first)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint32_t c = first;
  // A chain longer than the volume has clusters loops.
  for (std::uint32_t steps = 0; steps <= GetClusterCount(); ++steps) {
    std::uint32_t v = 0;
    ZYNK_RETURN_IF_ERROR(GetFatEntry(c, &v));
    if (IsEndMark(v)) {
      *last = c;
      return 0;
    }
    if (!IsClusterNumber(v)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    c = v;
  }
  return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
}

std::uint32_t CFatFS::CountChain(std::uint32_t first, std::uint32_t* count, std::uint32_t* last) {
  if (!IsClusterNumber(first)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint32_t c = first, n = 1;
  for (;;) {
    std::uint32_t v = 0;
    ZYNK_RETURN_IF_ERROR(GetFatEntry(c, &v));
    if (IsEndMark(v)) break;
    if (!IsClusterNumber(v) || n >= GetClusterCount()) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    c = v;
    ++n;
  }
  *count = n;
  if (last != nullptr) *last = c;
  return 0;
}

// ---- allocation ---------------------------------------------------------------

std::uint32_t CFatFS::AllocateRun(std::uint32_t startIndex, std::uint32_t wanted, std::uint32_t flags,
                                  std::uint32_t* runStart, std::uint32_t* runLength) {
  const std::uint32_t clusters = GetClusterCount();
  if (wanted == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (startIndex >= clusters) startIndex = m_nAllocHint < clusters ? m_nAllocHint : 0;
  std::uint32_t at = 0, length = 0;
  if (m_clusterBitmap.FindFreeRun(startIndex, wanted, &at, nullptr)) {
    length = wanted;
    m_nAllocHint = at + length >= clusters ? 0 : at + length;
  } else {
    if ((flags & 1) != 0 || m_clusterBitmap.GetFreeCount() == 0) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
    length = m_clusterBitmap.GetFreeRunLength(startIndex, wanted);
    if (length != 0) {
      at = startIndex;
    } else {
      length = m_clusterBitmap.FindLongestFreeRun(&at, nullptr);
      if (length == 0) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
      if (length > wanted) length = wanted;
    }
  }
  m_clusterBitmap.SetBits(at, length);
  m_bAllocChanged = true;
  *runStart = at;
  *runLength = length;
  return 0;
}

std::uint32_t CFatFS::ReleaseCluster(std::uint32_t cluster) {
  m_clusterBitmap.ClearBit(cluster - 2);
  m_bAllocChanged = true;
  return SetFatEntry(cluster, FAT_FREE);
}

std::uint32_t CFatFS::UndoAllocation(std::uint32_t first, std::uint32_t stop) {
  // Releases the linked clusters from first up to (not including) stop.
  std::uint32_t c = first, rc = 0;
  for (std::uint32_t steps = 0; IsClusterNumber(c) && c != stop && steps <= GetClusterCount(); ++steps) {
    std::uint32_t v = 0;
    if (GetFatEntry(c, &v) != 0) v = 0;
    std::uint32_t e = ReleaseCluster(c);
    if (e != 0) rc = e;
    c = v;
  }
  return rc;
}

std::uint32_t CFatFS::AllocateChain(std::uint32_t tail, std::uint32_t count, std::uint32_t* outFirst,
                                    std::uint32_t* outLast) {
  if (count == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const bool hasTail = tail >= 2;
  std::uint32_t search = hasTail ? tail : m_nClusterLimit;
  std::uint32_t first = 0, last = 0, done = 0;
  std::uint32_t rc = 0;
  while (done < count) {
    std::uint32_t at = 0, length = 0;
    rc = AllocateRun(search - 2 + (hasTail || first != 0 ? 1 : 0), count - done, 0, &at, &length);
    if (rc != 0) break;
    const std::uint32_t runFirst = at + 2;
    std::uint32_t linked = 0;
    if (first == 0) {
      first = runFirst;
    } else {
      rc = SetFatEntry(last, runFirst);
    }
    for (std::uint32_t i = 0; rc == 0 && i + 1 < length; ++i, ++linked) {
      rc = SetFatEntry(runFirst + i, runFirst + i + 1);
    }
    if (rc != 0) {
      // The run's clusters that were not linked yet go back at once.
      for (std::uint32_t i = linked; i < length; ++i) m_clusterBitmap.ClearBit(runFirst + i - 2);
      for (std::uint32_t i = 0; i < linked; ++i) (void)ReleaseCluster(runFirst + i);
      if (first == runFirst) first = 0;
      break;
    }
    last = runFirst + length - 1;
    search = last;
    done += length;
  }
  if (rc == 0) {
    rc = SetFatEntry(last, FAT_EOC);
    if (rc == 0 && hasTail && tail < m_nClusterLimit) rc = SetFatEntry(tail, first);
  }
  if (rc != 0) {
    if (first != 0) {
      (void)SetFatEntry(last, FAT_EOC);
      (void)UndoAllocation(first, 0);
    }
    if (hasTail && tail < m_nClusterLimit) (void)SetFatEntry(tail, FAT_EOC);
    return rc;
  }
  *outFirst = first;
  *outLast = last;
  return 0;
}

std::uint32_t CFatFS::FreeChainFrom(std::uint32_t first, std::uint32_t keep, std::uint32_t* lastKept) {
  if (!IsClusterNumber(first)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  // First the whole chain is checked: in range, in use, no loop; only then
  // is anything released.
  std::uint32_t c = first, kept = 0, n = 0;
  for (;;) {
    if (!m_clusterBitmap.IsBitSet(c - 2)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    ++n;
    if (n == keep) kept = c;
    std::uint32_t v = 0;
    ZYNK_RETURN_IF_ERROR(GetFatEntry(c, &v));
    if (IsEndMark(v)) break;
    if (!IsClusterNumber(v) || n >= GetClusterCount()) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    c = v;
  }
  if (keep > n) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint32_t from = first;
  if (keep >= 1) {
    std::uint32_t v = 0;
    ZYNK_RETURN_IF_ERROR(SetFatEntry(kept, FAT_EOC, &v));
    from = IsEndMark(v) ? 0 : v;
    if (lastKept != nullptr) *lastKept = kept;
  }
  for (std::uint32_t i = keep; i < n && IsClusterNumber(from); ++i) {
    std::uint32_t v = 0;
    ZYNK_RETURN_IF_ERROR(GetFatEntry(from, &v));
    ZYNK_RETURN_IF_ERROR(ReleaseCluster(from));
    from = v;
  }
  return 0;
}

std::uint32_t CFatFS::ZeroFat() {
  for (std::uint32_t c = 2; c < m_nClusterLimit; ++c) ZYNK_RETURN_IF_ERROR(SetFatEntry(c, FAT_FREE));
  return 0;
}

// ---- mapping and transfers ----------------------------------------------------

namespace {
// The run of the list at or before vcn that lies furthest on.
bool FindRunAtOrBefore(const CRunArray* runs, std::uint32_t vcn, std::uint32_t* runVcn, std::uint32_t* runLcn,
                       std::uint32_t* runLength) {
  std::uint32_t lo = 0, hi = runs->GetCount();
  bool found = false;
  while (lo < hi) {
    const std::uint32_t mid = (lo + hi) / 2;
    std::uint32_t v = 0, l = 0, n = 0;
    (void)runs->GetRun(mid, &v, &l, &n);
    if (v <= vcn) {
      found = true;
      *runVcn = v, *runLcn = l, *runLength = n;
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return found;
}
}  // namespace

std::uint32_t CFatFS::MapCluster(CRunArray* runs, std::uint32_t first, std::uint32_t vcn, std::uint32_t wanted,
                                 std::uint32_t* cluster, std::uint32_t* contiguous) {
  std::uint32_t rv = 0, rl = 0, rn = 0, c = 0, at = 0;
  if (FindRunAtOrBefore(runs, vcn, &rv, &rl, &rn) && rl != kSparseLcn) {
    if (vcn < rv + rn) {
      c = rl + (vcn - rv);
      at = vcn;
    } else {
      c = rl + rn - 1;
      at = rv + rn - 1;
    }
  } else {
    c = first;
    at = 0;
  }
  if (!IsClusterNumber(c)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  while (at < vcn) {
    std::uint32_t v = 0;
    ZYNK_RETURN_IF_ERROR(GetFatEntry(c, &v));
    if (!IsClusterNumber(v)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    c = v;
    ++at;
  }
  std::uint32_t length = 1;
  if (wanted > 1) {
    std::uint32_t cur = c;
    while (length < wanted) {
      std::uint32_t v = 0;
      ZYNK_RETURN_IF_ERROR(GetFatEntry(cur, &v));
      if (v != cur + 1 || !IsClusterNumber(v)) break;
      cur = v;
      ++length;
    }
  }
  if (!runs->Add(vcn, c, length)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t lcn = 0, remaining = 0;
  if (!runs->Lookup(vcn, &lcn, &remaining)) {
    if (!runs->Add(vcn, c, 1) || !runs->Lookup(vcn, &lcn, &remaining)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  *cluster = lcn;
  *contiguous = remaining < length ? remaining : length;
  if (*contiguous == 0) *contiguous = 1;
  return 0;
}

std::uint32_t CFatFS::CacheChain(CRunArray* runs, std::uint32_t first, std::uint32_t vcn, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t c = 0, n = 0;
    ZYNK_RETURN_IF_ERROR(MapCluster(runs, first, vcn + i, 1, &c, &n));
  }
  return 0;
}

std::uint32_t CFatFS::TransferChain(CRunArray* runs, std::uint32_t first, std::uint64_t offset, std::uint32_t length,
                                    void* buffer, bool write, std::uint32_t* done) {
  std::uint32_t local = 0;
  if (done == nullptr) done = &local;
  *done = 0;
  if (length == 0) return 0;
  if ((offset >> m_nClusterShift) > 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::uint32_t vcn = std::uint32_t(offset >> m_nClusterShift);
  std::uint32_t inner = std::uint32_t(offset & (m_nBytesPerCluster - 1));
  std::uint32_t left = length;
  auto clusterOf = [&](std::uint32_t v, std::uint32_t wanted, std::uint32_t* c, std::uint32_t* n) -> std::uint32_t {
    std::uint32_t lcn = 0, remaining = 0;
    if (runs->Lookup(v, &lcn, &remaining) && lcn != kSparseLcn && !(wanted >= 2 && remaining == 1)) {
      *c = lcn;
      *n = remaining;
      return 0;
    }
    return MapCluster(runs, first, v, wanted, c, n);
  };
  auto partial = [&](std::uint32_t at, std::uint32_t n) -> std::uint32_t {
    std::uint32_t c = 0, run = 0;
    ZYNK_RETURN_IF_ERROR(clusterOf(vcn, 1, &c, &run));
    if (c == 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    ZYNK_RETURN_IF_ERROR(TransferClusters(c, 1, m_pClusterBuffer, false));
    if (write) {
      std::memcpy(m_pClusterBuffer + at, p, n);
      ZYNK_RETURN_IF_ERROR(TransferClusters(c, 1, m_pClusterBuffer, true));
    } else {
      std::memcpy(p, m_pClusterBuffer + at, n);
    }
    p += n;
    left -= n;
    *done += n;
    return 0;
  };
  if (inner != 0) {
    std::uint32_t n = m_nBytesPerCluster - inner;
    if (n > left) n = left;
    ZYNK_RETURN_IF_ERROR(partial(inner, n));
    ++vcn;
    if (left == 0) return 0;
  }
  const bool bounce = (reinterpret_cast<std::uintptr_t>(buffer) & 3) != 0 && (m_nOptions & FAT_OPT_ANY_BUFFER) == 0;
  while (left >= m_nBytesPerCluster) {
    const std::uint32_t whole = left >> m_nClusterShift;
    std::uint32_t c = 0, run = 0;
    ZYNK_RETURN_IF_ERROR(clusterOf(vcn, whole, &c, &run));
    if (c == 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    if (run > whole) run = whole;
    if (bounce) {
      for (std::uint32_t i = 0; i < run; ++i) {
        if (write) {
          std::memcpy(m_pClusterBuffer, p, m_nBytesPerCluster);
          ZYNK_RETURN_IF_ERROR(TransferClusters(c + i, 1, m_pClusterBuffer, true));
        } else {
          ZYNK_RETURN_IF_ERROR(TransferClusters(c + i, 1, m_pClusterBuffer, false));
          std::memcpy(p, m_pClusterBuffer, m_nBytesPerCluster);
        }
        p += m_nBytesPerCluster;
        left -= m_nBytesPerCluster;
        *done += m_nBytesPerCluster;
      }
    } else {
      ZYNK_RETURN_IF_ERROR(TransferClusters(c, run, p, write));
      const std::uint32_t bytes = run << m_nClusterShift;
      p += bytes;
      left -= bytes;
      *done += bytes;
    }
    vcn += run;
  }
  if (left > 0) ZYNK_RETURN_IF_ERROR(partial(0, left));
  return 0;
}

std::uint32_t CFatFS::ZeroChain(CRunArray* runs, std::uint32_t first, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return 0;
  // Zeros in pieces of up to 1 MiB, whole clusters where the range allows.
  std::uint32_t piece = 1u << 20;
  if (piece < m_nBytesPerCluster) piece = m_nBytesPerCluster;
  if (length < piece) piece = std::uint32_t(length);
  auto* zeros = static_cast<std::uint8_t*>(calloc(1, piece));
  if (zeros == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = 0;
  while (length > 0 && rc == 0) {
    const std::uint32_t n = length < piece ? std::uint32_t(length) : piece;
    std::uint32_t done = 0;
    rc = TransferChain(runs, first, offset, n, zeros, true, &done);
    offset += n;
    length -= n;
  }
  free(zeros);
  return rc;
}

std::uint32_t CFatFS::TransferClusters(std::uint32_t cluster, std::uint32_t count, void* buffer, bool write) {
  if (!IsClusterNumber(cluster) || count > m_nClusterLimit - cluster) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (write && !m_bWritesAllowed && (m_pBlock == nullptr || m_pBlock->IsReadOnly())) {
    return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  }
  if (m_pBlock == nullptr) return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  const std::uint64_t sector = m_nFirstDataSector + (std::uint64_t(cluster - 2) << m_nSectorShift);
  const std::uint64_t sectors = std::uint64_t(count) << m_nSectorShift;
  std::uint32_t rc = 0;
  // One device call per transfer; a huge one is cut where its count would
  // not fit the device interface.
  std::uint64_t at = 0;
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (at < sectors && rc == 0) {
    std::uint64_t n = sectors - at;
    if (n > 0x40000000ULL / m_nBytesPerSector) n = 0x40000000ULL / m_nBytesPerSector;
    rc = write ? m_pBlock->WriteBlocks(sector + at, p, std::uint32_t(n))
               : m_pBlock->ReadBlocks(sector + at, p, std::uint32_t(n));
    p += n * m_nBytesPerSector;
    at += n;
  }
  if (write) ++m_counters.deviceWrites;
  else ++m_counters.deviceReads;
  return rc;
}

std::uint32_t CFatFS::TransferSectors(std::uint64_t sector, std::uint32_t count, void* buffer, bool write) {
  if (write && !m_bWritesAllowed && (m_pBlock == nullptr || m_pBlock->IsReadOnly())) {
    return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  }
  if (m_pBlock == nullptr) return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  if (m_nTotalSectors != 0 && (sector > m_nTotalSectors || count > m_nTotalSectors - sector)) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  std::uint32_t rc = write ? m_pBlock->WriteBlocks(sector, buffer, count) : m_pBlock->ReadBlocks(sector, buffer, count);
  const std::uint64_t bytes = std::uint64_t(count) * m_nBytesPerSector;
  if (write) {
    ++m_counters.deviceWrites, ++m_counters.sectorWrites;
    m_counters.sectorBytesWritten += bytes;
  } else {
    ++m_counters.deviceReads, ++m_counters.sectorReads;
    m_counters.sectorBytesRead += bytes;
  }
  return rc;
}

std::uint32_t CFatFS::ReadRootRegion(std::uint8_t** buffer, std::uint32_t* count) {
  const std::uint32_t bytes = m_nRootDirSectors * m_nBytesPerSector;
  if (*buffer == nullptr || std::uint64_t(*count) * 32 != bytes) {
    free(*buffer);
    *buffer = static_cast<std::uint8_t*>(malloc(bytes));
    if (*buffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    *count = bytes / 32;
  }
  return TransferSectors(m_nRootDirSector, m_nRootDirSectors, *buffer, false);
}

std::uint32_t CFatFS::WriteRootRegion(const std::uint8_t* buffer, std::uint32_t count) {
  const std::uint32_t sectors = std::uint32_t(std::uint64_t(count) * 32 / m_nBytesPerSector);
  if (buffer == nullptr || sectors > m_nRootDirSectors) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  return TransferSectors(m_nRootDirSector, sectors, const_cast<std::uint8_t*>(buffer), true);
}

}  // namespace ZYNK
