// Mapping pairs (the on-disk run encoding of an attribute extent) and the
// storage of run lists in free clusters for a resumed job.
#include <cstdlib>
#include <cstring>

#include "common/MappingPairInt.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/NtfsVolume.h"
#include "vavezu/ntfs/RunList.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/run"

namespace {
constexpr std::uint32_t kStoredRunSize = sizeof(ZYNK::NtfsStoredRun);
}  // namespace

std::uint32_t CRunList::MeasureMappingPair(const RunNode* run, CUInt64& delta, std::uint32_t& lengthBytes,
                                           std::uint32_t& deltaBytes, const RunNode* sequenceStart) const {
  std::uint64_t d = run->lcn;
  if (!run->sparse && run != sequenceStart) {
    for (const RunNode* p = run->previous; p; p = p->previous) {
      if (!p->sparse) {
        d -= p->lcn;
        break;
      }
      if (p == sequenceStart) break;
    }
  }
  delta = CUInt64::FromValue(d);
  lengthBytes = MappingPairSignedByteLength(CUInt64::FromValue(run->length));
  deltaBytes = run->sparse ? 0 : MappingPairSignedByteLength(delta);
  return lengthBytes + deltaBytes + 1;
}

RunNode* CRunList::PackMappingPairs(std::uint8_t*& output, std::uint32_t& space, CUInt64& nextVcn, RunNode* first,
                                    bool measureOnly) const {
  const std::uint32_t given = space;
  std::uint32_t used = 0;
  std::uint8_t* out = output;
  RunNode* run = first ? first : m_first;
  const RunNode* sequenceStart = first;  // null: the first pair's delta is absolute
  for (; run; run = run->next) {
    CUInt64 delta;
    std::uint32_t lengthBytes = 0;
    std::uint32_t deltaBytes = 0;
    const std::uint32_t m = MeasureMappingPair(run, delta, lengthBytes, deltaBytes, sequenceStart);
    // The pair, the terminator and the padding to 8 must all fit.
    if (ntfs::Align8(used + m + 1) > given) break;
    if (!measureOnly) {
      *out++ = static_cast<std::uint8_t>(deltaBytes << 4 | lengthBytes);
      std::uint64_t v = run->length;
      for (std::uint32_t i = 0; i < lengthBytes; ++i, v >>= 8) *out++ = static_cast<std::uint8_t>(v);
      v = delta.Value();
      for (std::uint32_t i = 0; i < deltaBytes; ++i, v >>= 8) *out++ = static_cast<std::uint8_t>(v);
    }
    used += m;
    nextVcn += CUInt64::FromValue(run->length);
  }
  const std::uint32_t rounded = ntfs::Align8(used + 1);
  if (!measureOnly) {
    std::memset(out, 0, rounded - used);  // the terminator and the padding
    output += rounded;
  }
  space = given >= rounded ? given - rounded : 0;
  return run;
}

EngineError CRunList::DecodeMappingPairs(const CUInt64& firstVcn, const CUInt64& lastVcn, const std::uint8_t* pairs,
                                         std::uint32_t limit, bool lenient) {
  const std::uint64_t expected = m_lastVcn.IsAllOnes() ? m_firstVcn.Value() : m_lastVcn.Value() + 1;
  if (firstVcn.Value() != expected || firstVcn > lastVcn || lastVcn.IsAllOnes()) return ZNTFS_FAIL(1);
  m_lastVcn = lastVcn;
  const std::uint64_t clusters = m_volume ? m_volume->totalClusters.Value() : kRunAllOnes;
  std::uint64_t lcn = 0;
  std::uint64_t vcn = firstVcn.Value();
  std::uint32_t p = 0;
  while (pairs && p < limit) {
    const std::uint32_t header = pairs[p];
    const std::uint32_t lengthBytes = header & 0x0F;
    const std::uint32_t deltaBytes = header >> 4;
    if (lengthBytes == 0) break;
    // A field wider than a 64-bit value does not describe a pair.
    if (lengthBytes > 8 || deltaBytes > 8) return ZNTFS_FAIL(4);
    if (limit - p - 1 < lengthBytes + deltaBytes) break;
    CUInt64 length;
    if (!MappingPairLoadSigned(length, pairs + p + 1, lengthBytes, false) || length == 0u) return ZNTFS_FAIL(4);
    // The extent's VCN total may not pass its last VCN.
    if (length.Value() > lastVcn.Value() + 1 - vcn) return ZNTFS_FAIL(4);
    vcn += length.Value();
    bool sparse = deltaBytes == 0;
    bool skip = false;
    if (!sparse) {
      CUInt64 delta;
      if (!MappingPairLoadSigned(delta, pairs + p + 1 + lengthBytes, deltaBytes, true)) return ZNTFS_FAIL(4);
      lcn += delta.Value();
      if (m_last && !m_last->sparse && m_last->lcn == lcn) return ZNTFS_FAIL(4);
      if (lenient && lcn == kRunAllOnes) {
        skip = true;
      } else {
        if (lcn > clusters || length.Value() > clusters - lcn) return ZNTFS_FAIL(3);
        if (m_volume && !lenient && m_volume->IsBadClusterRange(CUInt64::FromValue(lcn), length))
          return ZNTFS_FAIL(18);
        if (m_volume && m_volume->HasFreeClusters(CUInt64::FromValue(lcn), length, 0)) return ZNTFS_FAIL(19);
      }
    } else if (lenient) {
      skip = true;
    }
    if (!skip) {
      if (!AppendNode(sparse ? 0 : lcn, length.Value(), sparse)) return ZNTFS_FAIL(2);
      m_absolute = 0;
    }
    p += 1 + lengthBytes + deltaBytes;
  }
  if (vcn - 1 != lastVcn.Value()) return ZNTFS_FAIL(4);
  return zerr::kSuccess;
}

EngineError CRunList::Store(StoredRunsLocation& location) {
  if (!m_volume) return ZNTFS_FAIL(51);
  const std::uint32_t clusterBytes = m_volume->GetClusterSize();
  const std::uint32_t perCluster = clusterBytes / kStoredRunSize;
  if (perCluster == 0) return ZNTFS_FAIL(80);
  const std::uint64_t runs = CountRuns();
  const std::uint64_t clusters = (runs + perCluster - 1) / perCluster;
  location.runCount = runs;
  location.clusterCount = clusters;
  location.firstLcn = 0;
  if (runs == 0) return zerr::kSuccess;
  CUInt64 first(0u);
  ZNTFS_RETURN_IF_ERROR(m_volume->FindFreeRangeAtEnd(first, CUInt64::FromValue(clusters)));
  location.firstLcn = first.Value();
  // The storage is in use from now on: in the on-disk image, so the transfer
  // guard lets the writes through, and in the working bitmap, so no
  // allocation hands the clusters out again.
  m_volume->MarkClustersUsed(first, CUInt64::FromValue(clusters), 0);
  m_volume->MarkClustersUsed(first, CUInt64::FromValue(clusters), 2);
  m_clusterBuffer = static_cast<std::uint8_t*>(std::calloc(1, clusterBytes));
  if (!m_clusterBuffer) return ZNTFS_FAIL(2);
  EngineError error = zerr::kSuccess;
  std::uint32_t fill = 0;
  std::uint64_t lcn = first.Value();
  for (const RunNode* r = m_first; r && error == zerr::kSuccess; r = r->next) {
    ZYNK::NtfsStoredRun record{};
    record.length = r->length;
    record.lcn = r->lcn;
    record.sparse = r->sparse;
    (void)StoreRecord(record, m_clusterBuffer, clusterBytes, fill * kStoredRunSize);
    if (++fill == perCluster || !r->next) {
      error = m_volume->ClusterIo(CUInt64::FromValue(lcn++), CUInt64(1u), m_clusterBuffer, 5, 0);
      std::memset(m_clusterBuffer, 0, clusterBytes);
      fill = 0;
    }
  }
  std::free(m_clusterBuffer);
  m_clusterBuffer = nullptr;
  return ZNTFS_PASS(error);
}

EngineError CRunList::Load(const StoredRunsLocation& location) {
  Clear();
  ClearSaved();
  m_absolute = 0;
  if (location.runCount == 0) return zerr::kSuccess;
  if (!m_volume) return ZNTFS_FAIL(51);
  const std::uint32_t clusterBytes = m_volume->GetClusterSize();
  const std::uint32_t perCluster = clusterBytes / kStoredRunSize;
  if (perCluster == 0) return ZNTFS_FAIL(80);
  // A location from a restart record is outside input: it must describe
  // storage inside the volume of exactly the size its runs need.
  const std::uint64_t clusters = (location.runCount + perCluster - 1) / perCluster;
  const std::uint64_t total = m_volume->totalClusters.Value();
  if (location.clusterCount != clusters || location.firstLcn >= total || clusters > total - location.firstLcn)
    return ZNTFS_FAIL(52);
  m_volume->MarkClustersUsed(CUInt64::FromValue(location.firstLcn), CUInt64::FromValue(clusters), 0);
  m_clusterBuffer = static_cast<std::uint8_t*>(std::calloc(1, clusterBytes));
  if (!m_clusterBuffer) return ZNTFS_FAIL(2);
  EngineError error = zerr::kSuccess;
  std::uint64_t done = 0;
  for (std::uint64_t c = 0; c < clusters && error == zerr::kSuccess; ++c) {
    error = m_volume->ClusterIo(CUInt64::FromValue(location.firstLcn + c), CUInt64(1u), m_clusterBuffer, 4, 0);
    for (std::uint32_t i = 0; i < perCluster && done < location.runCount && error == zerr::kSuccess; ++i, ++done) {
      ZYNK::NtfsStoredRun record{};
      (void)LoadRecord(record, m_clusterBuffer, clusterBytes, i * kStoredRunSize);
      if (record.length == 0 || !AppendNode(record.lcn, record.length, record.sparse != 0)) {
        error = record.length == 0 ? ZNTFS_FAIL(52) : ZNTFS_FAIL(2);
        break;
      }
      if (m_lastVcn.IsAllOnes()) m_lastVcn = m_firstVcn - 1u;
      m_lastVcn += CUInt64::FromValue(record.length);
    }
  }
  std::free(m_clusterBuffer);
  m_clusterBuffer = nullptr;
  return ZNTFS_PASS(error);
}

#undef ZNTFS_MODULE
