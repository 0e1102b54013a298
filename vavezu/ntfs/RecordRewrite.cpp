// The pieces the NTFS jobs that rewrite records in place share
// (RecordRewrite.h).
#include "vavezu/ntfs/RecordRewrite.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vavezu/core/CoreState.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/core/Restart.h"
#include "vavezu/ntfs/ClusterSaver.h"
#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/rewrite"

namespace ntfsrewrite {
namespace {
}  // namespace

ClusterChangeState LoadState() {
  ClusterChangeState s{};
  std::memcpy(&s, RestartRecord().engineState + kStateOffset, sizeof s);
  return s;
}

void StoreState(const ClusterChangeState& s) {
  std::memcpy(RestartRecord().engineState + kStateOffset, &s, sizeof s);
}

// A resize keeps its own restart area beside ours, with its geometry in
// it; a cluster-size change leaves that area empty.
bool StatePending() {
  const ClusterChangeState s = LoadState();
  return RestartRecord().jobKind == fscore::kJobResize && std::memcmp(s.magic, kStateMagic, 4) == 0 &&
         LoadRestartArea().sectorsPerCluster == 0u;
}

CNtfsVolume* NewVolume() {
  try {
    return new CNtfsVolume;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The runs of one non-resident attribute extent, checked against the
// volume (every cluster inside it and used).
EngineError DecodeExtent(CNtfsVolume* v, const std::uint8_t* a, Extent& e) {
  e = Extent{};
  e.lowest = ntfs::U64(a, 0x10);
  const std::uint64_t highest = ntfs::U64(a, 0x18);
  e.next = e.lowest;
  if (highest == ~0ull || highest + 1 == e.lowest) return zerr::kSuccess;
  const std::uint32_t length = ntfs::U32(a, 4), pairs = ntfs::U16(a, 0x20);
  if (pairs >= length) return ZNTFS_FAIL(4);
  CRunList list(v, false);
  if (e.lowest) list.SetLastVcn(CUInt64::FromValue(e.lowest - 1));
  ZNTFS_RETURN_IF_ERROR(
      list.DecodeMappingPairs(CUInt64::FromValue(e.lowest), CUInt64::FromValue(highest), a + pairs, length - pairs, false));
  std::uint64_t vcn = e.lowest;
  for (const RunNode* r = list.GetFirstRun(); r; r = r->next) {
    e.starts.push_back(vcn);
    e.runs.push_back({r->lcn, r->length, r->sparse != 0});
    vcn += r->length;
  }
  e.next = highest + 1;
  return zerr::kSuccess;
}

// Old VCNs [vcn, vcn + count) of an extent into the buffer; holes and what
// lies past the extent read as zeros.
EngineError ReadExtent(CNtfsVolume* v, const Extent& e, std::uint64_t vcn, std::uint64_t count, std::uint32_t cluster,
                       std::uint8_t* out) {
  std::memset(out, 0, static_cast<std::size_t>(count * cluster));
  const std::uint64_t end = vcn + count;
  std::size_t i = static_cast<std::size_t>(
      std::upper_bound(e.starts.begin(), e.starts.end(), vcn) - e.starts.begin());
  if (i) --i;
  for (; i < e.runs.size() && e.starts[i] < end; ++i) {
    const Span& r = e.runs[i];
    const std::uint64_t from = std::max(vcn, e.starts[i]);
    const std::uint64_t to = std::min(end, e.starts[i] + r.length);
    if (from >= to || r.sparse) continue;
    ZNTFS_RETURN_IF_ERROR(v->ClusterIo(CUInt64::FromValue(r.lcn + (from - e.starts[i])),
                                         CUInt64::FromValue(to - from), out + (from - vcn) * cluster, ntfs::kRead, 0));
  }
  return zerr::kSuccess;
}

// Writes the runs into a non-resident attribute of the record (its first
// VCN `lowest`), moving the rest of the record; the record must have room.
EngineError PutExtentRuns(CNtfsVolume* v, std::uint8_t* rec, std::uint32_t at, const Runs& runs, std::uint64_t lowest) {
  std::uint8_t* a = rec + at;
  CRunList list(v, false);
  std::uint64_t clusters = 0;
  for (const Span& r : runs) {
    ZNTFS_RETURN_IF_ERROR(list.AddRun(CUInt64::FromValue(r.lcn), CUInt64::FromValue(r.length), r.sparse));
    clusters += r.length;
  }
  const std::uint32_t pairs = ntfs::U16(a, 0x20);
  std::uint8_t* none = nullptr;
  std::uint32_t space = 0x10000;
  CUInt64 vcn(0u);
  if (list.PackMappingPairs(none, space, vcn, nullptr, true)) return ZNTFS_FAIL(4);
  const std::uint32_t pairBytes = 0x10000 - space;
  const std::uint32_t oldLength = ntfs::U32(a, 4), newLength = ntfs::Align8(pairs + pairBytes);
  const std::uint32_t used = ntfs::U32(rec, 0x18), size = ntfs::U32(rec, 0x1C);
  if (used - oldLength + newLength > size) return ZNTFS_FAIL(47);  // the record has no room for the runs
  std::memmove(a + newLength, a + oldLength, used - at - oldLength);
  ntfs::Put32(rec, 0x18, used - oldLength + newLength);
  ntfs::Put32(a, 4, newLength);
  std::memset(a + pairs, 0, newLength - pairs);
  std::uint8_t* out = a + pairs;
  space = newLength - pairs;
  vcn = CUInt64(0u);
  if (list.PackMappingPairs(out, space, vcn, nullptr, false)) return ZNTFS_FAIL(4);
  ntfs::Put64(a, 0x10, lowest);
  ntfs::Put64(a, 0x18, lowest + clusters - 1);
  return zerr::kSuccess;
}

EngineError WriteClusters(const DriveParams* drive, std::uint32_t flags, std::uint64_t first, std::uint64_t spc,
                          std::uint64_t lcn, std::uint64_t count, const std::uint8_t* data) {
  const std::uint64_t sector = first + lcn * spc;
  const std::uint64_t total = count * spc;
  for (std::uint64_t left = total; left;) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 2048));
    const EngineError e = AbsRW(flags, drive, sector + (total - left), n, const_cast<std::uint8_t*>(data));
    if (e != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(e));
    data += std::size_t{n} * 512;
    left -= n;
  }
  return zerr::kSuccess;
}

void BadStreamRuns(std::vector<std::uint64_t>& bad, std::uint64_t clusters, Runs& out) {
  std::sort(bad.begin(), bad.end());
  bad.erase(std::unique(bad.begin(), bad.end()), bad.end());
  std::uint64_t vcn = 0;
  for (const std::uint64_t c : bad) {
    if (c > vcn) out.push_back({0, c - vcn, true});
    if (!out.empty() && !out.back().sparse && out.back().lcn + out.back().length == c)
      ++out.back().length;
    else
      out.push_back({c, 1, false});
    vcn = c + 1;
  }
  if (vcn < clusters) out.push_back({0, clusters - vcn, true});
}

}  // namespace ntfsrewrite

#undef ZNTFS_MODULE
