// Defragmenting an NTFS volume. An analysis counts files, folders and their
// fragments, maps every cluster in use to the stream that holds it, and
// goes to the caller as a report request; on its yes each fragmented
// stream of a user file or folder (the unnamed and named data, compressed
// and sparse ones with their holes kept, and a folder's index allocation)
// is made contiguous, in the order the caller's ordering flags ask, by the
// moves of NtfsDefragMove.cpp: whenever the free space in total holds it,
// what lies in its way moving out first. $MFT's own data moves too, whole
// into a free run, in the order MftMove.cpp gives. Left where they are,
// and said so with the reason: the other system files, encrypted streams
// (their data cannot be rewritten without their key), and streams the
// free space cannot hold. Clusters marked used that no file names (what a
// power cut during an earlier run can leave) are given back before the
// first move. After the moves a second report request gives the volume as
// they left it and the streams still fragmented; that report is the one
// the caller's record receives.
#include <algorithm>
#include <cstring>

#include "ZYNK_SDK/src/api/Bitmap.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsCheck.h"
#include "ZYNK_SDK/src/ntfs2/NtfsDefragPlan.h"
#include "ZYNK_SDK/src/ntfs2/NtfsExtents.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"

namespace ZYNK {

namespace {

// The report's fixed part; the entries of fragmented streams follow it,
// each {u32 its size, u32 fragments, u64 data size, u16 name length, the
// name in the caller's character set, NUL}, in the final report followed
// by why the stream is left fragmented and a NUL; an entry of size 0 ends
// the list.
constexpr std::uint32_t kReportHeader = 160;
constexpr std::uint32_t kListEnd = 20;
constexpr std::uint32_t kMaxName = 255;

// The caller's ordering flags: each pair increasing / decreasing (or
// first / last); the first of a pair wins when both are given.
constexpr std::uint32_t kByCreationUp = 0x01, kByCreationDown = 0x02, kBySizeUp = 0x04, kBySizeDown = 0x08,
                        kFoldersFirst = 0x10, kFoldersLast = 0x20, kByStartUp = 0x40, kByStartDown = 0x80;

const char* const kSystemFile = "it is a system file";
const char* const kEncrypted = "its stream is encrypted";

// A report record being built.
struct t_Report {
  explicit t_Report(CMemoryManager* m) : bytes(m) {}
  CDefragList<std::uint8_t> bytes;
};

struct t_Counts {
  std::uint32_t files = 0, fragmentedFiles = 0, folders = 0, fragmentedFolders = 0, recordsInUse = 0;
};

// The file's long name in the caller's character set (empty when none).
std::uint32_t FileName(CStrings* strings, CNtfsFileRecord* rec, char* out, std::uint32_t size) {
  NtfsFileName fn{};
  std::uint16_t text[kMaxName + 1] = {};
  std::uint32_t length = 0;
  out[0] = 0;
  if (!rec->FindFileNameByNamespace(1, &fn, text, &length) && !rec->FindFileNameByNamespace(3, &fn, text, &length) &&
      !rec->FindFileNameByNamespace(-1, &fn, text, &length)) {
    return 0;
  }
  if (length > kMaxName) length = kMaxName;
  text[length] = 0;
  std::memset(out, 0, size);
  strings->Convert(STR_UTF16, text, 0xFFFFFFFF, out, size, nullptr);
  out[size - 1] = 0;
  return std::uint32_t(std::strlen(out));
}

std::uint32_t AddEntry(t_Report& r, const t_DefragStream& s, const char* name, std::uint32_t length,
                       const char* reason) {
  const std::uint32_t why = reason != nullptr ? std::uint32_t(std::strlen(reason)) + 1 : 0;
  const std::uint32_t bytes = (18 + length + 1 + why + 3) & ~3u;
  const std::uint32_t at = r.bytes.Count();
  if (!r.bytes.Reserve(at + bytes + kListEnd)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  for (std::uint32_t i = 0; i < bytes; ++i) (void)r.bytes.Push(0);
  std::uint8_t* e = r.bytes.Data() + at;
  zbits::PutLE32(e, bytes);
  zbits::PutLE32(e + 4, s.fragments);
  zbits::PutLE64(e + 8, s.size);
  zbits::PutLE16(e + 16, std::uint16_t(length));
  std::memcpy(e + 18, name, length);
  if (why != 0) std::memcpy(e + 18 + length + 1, reason, why);
  return 0;
}

// Adds one piece's runs to the map as extents of `stream`.
std::uint32_t MapPiece(CMemoryManager* m, t_DefragVolume& map, const t_NtfsAttr& piece, std::uint32_t stream,
                       std::uint32_t clusterCount) {
  const NtfsNonResidentHeader h = piece.NonResidentHeader();
  if (h.highestVcn == ~0ULL) return 0;  // maps nothing
  std::uint32_t size = 0;
  const std::uint8_t* pairs = piece.MappingPairs(&size);
  if (pairs == nullptr || h.lowestVcn > h.highestVcn || h.highestVcn > 0xFFFFFFFFULL) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  CRunArray runs(m, 0xFFFFFFFF);
  ZYNK_RETURN_IF_ERROR(
      DecodeMappingPairs(&runs, 0, std::uint32_t(h.lowestVcn), std::uint32_t(h.highestVcn), pairs, size));
  for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; runs.GetRun(i, &vcn, &lcn, &n); ++i) {
    if (lcn == kSparseLcn || n == 0) continue;
    if (std::uint64_t(lcn) + n > clusterCount) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    if (!map.extents.Push(t_DefragExtent{lcn, n, stream, vcn})) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  return 0;
}

// A data stream or index allocation that starts in this piece: what the
// mover and the reports need of it.
std::uint32_t AddStream(CNtfsFS* volume, CMemoryManager* m, t_DefragVolume& map, CNtfsFileRecord* rec,
                        std::uint32_t r, const CNtfsFileRecord::t_Piece& p, std::uint64_t created,
                        std::uint32_t* index) {
  *index = kFixedStream;
  const std::uint32_t type = p.attr.Type();
  t_DefragStream s{};
  s.record = r;
  s.type = type;
  s.nameLength = p.attr.NameLength();
  s.nameAt = map.names.Count();
  for (std::uint32_t i = 0; i < s.nameLength; ++i) {
    if (!map.names.Push(zbits::GetLE16(p.attr.Name() + 2 * i))) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  CNtfsAttribute attr(volume);
  t_ExtentStats stats{};
  if (attr.Open(rec, type, s.nameLength ? map.Name(s) : nullptr, s.nameLength) != 0 || attr.IsResident() ||
      attr.WalkExtents(nullptr, &stats) != 0) {
    return 0;  // its clusters stay where they are
  }
  const std::uint64_t span = attr.GetAllocatedSize() / volume->GetClusterSize();
  if (span > 0xFFFFFFF0ULL) return 0;
  s.span = std::uint32_t(span);
  s.clusters = stats.clusters;
  s.fragments = s.before = stats.fragments;
  s.firstLcn = stats.firstLcn;
  s.created = created;
  s.size = attr.GetDataSize();
  if (rec->IsDirectory()) s.flags |= kStreamFolder;
  if (rec->HasAttributeList()) s.flags |= kStreamSpread;
  const bool mft = r == 0 && type == NTFS_AT_DATA && s.nameLength == 0;
  if (mft) s.flags |= kStreamMft;
  if (volume->IsProtectedRecord(r) && !mft) {
    s.flags |= kStreamSystem;
    s.refused = kSystemFile;
  }
  if (attr.GetFlags() & NTFS_ATTR_ENCRYPTED) {
    s.flags |= kStreamEncrypted;
    s.refused = kEncrypted;
  }
  if ((s.flags & (kStreamSystem | kStreamEncrypted | kStreamMft)) == 0) s.flags |= kStreamMovable;
  if (stats.fragments >= 2) s.flags |= kStreamCandidate;
  *index = map.streams.Count();
  if (!map.streams.Push(s)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  return 0;
}

// One pass over the base records in use: every non-resident piece into
// the map, the data streams and index allocations as streams.
std::uint32_t Analyse(CNtfsFS* volume, CMemoryManager* m, IMessage* message, t_DefragVolume& map, t_Counts& counts) {
  const std::uint32_t records = volume->GetMftRecordCount() < volume->GetRecordBitmap()->GetBitCount()
                                    ? volume->GetMftRecordCount()
                                    : volume->GetRecordBitmap()->GetBitCount();
  if (message != nullptr) message->SetTotal(records);
  for (std::uint32_t r = 0; r < records; ++r) {
    if (message != nullptr && r % 1024 == 0) message->SetPosition(r);
    if (!volume->GetRecordBitmap()->IsBitSet(r) || volume->IsRecordFree(r)) continue;
    CNtfsFileRecord* rec = nullptr;
    if (volume->GetFileRecord(r, &rec) != 0) continue;
    if (rec->InUse()) ++counts.recordsInUse;
    if (!rec->InUse() || (rec->BaseReference() & 0xFFFFFFFFFFFFULL) != 0) {
      volume->ReleaseFileRecord(rec);
      continue;
    }
    const bool folder = rec->IsDirectory();
    if (folder) ++counts.folders;
    else ++counts.files;
    std::uint64_t created = 0;
    if (const t_NtfsAttr si = rec->FindFirst(NTFS_AT_STANDARD_INFORMATION, nullptr, 0).attr) {
      std::uint32_t size = 0;
      const std::uint8_t* v = si.Value(&size);
      if (v != nullptr && size >= 8) created = zbits::GetLE64(v);
    }
    bool fragmented = false;
    std::uint32_t rc = 0;
    for (std::uint32_t type = 0x10; rc == 0 && type <= 0x100; type += 0x10) {
      // The pieces of one stream come one after another, its first first.
      std::uint32_t current = kFixedStream;
      rc = rec->ForEachPiece(
          type, nullptr, 0,
          [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
            if (!p.attr.NonResident()) return 0;
            const bool stream = type == NTFS_AT_DATA || type == NTFS_AT_INDEX_ALLOCATION;
            if (p.attr.NonResidentHeader().lowestVcn == 0) {
              current = kFixedStream;
              if (stream) ZYNK_RETURN_IF_ERROR(AddStream(volume, m, map, rec, r, p, created, &current));
              if (current != kFixedStream && map.streams[current].fragments >= 2) fragmented = true;
            } else if (current != kFixedStream) {
              const t_DefragStream& s = map.streams[current];
              const bool same = s.type == type && p.attr.NameEquals(map.Name(s), s.nameLength);
              if (!same) current = kFixedStream;
            }
            return MapPiece(m, map, p.attr, current, volume->GetClusterCount());
          },
          true);
    }
    if (fragmented) ++(folder ? counts.fragmentedFolders : counts.fragmentedFiles);
    volume->ReleaseFileRecord(rec);
    if (rc != 0) return rc;
  }
  // By cluster; two extents over one cluster are a volume the check
  // refuses before anything moves.
  t_DefragExtent* e = map.extents.Data();
  std::sort(e, e + map.extents.Count(), [](const t_DefragExtent& a, const t_DefragExtent& b) { return a.lcn < b.lcn; });
  for (std::uint32_t i = 1; i < map.extents.Count(); ++i) {
    if (e[i - 1].lcn + e[i - 1].count > e[i].lcn) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  return 0;
}

// The report's fixed part from the counts and the volume's free space.
void FillHeader(CNtfsFS* volume, const t_Counts& a, std::uint32_t badClusters, std::uint8_t* h) {
  std::memset(h, 0, kReportHeader);
  const std::uint32_t cs = volume->GetClusterSize(), clusters = volume->GetClusterCount();
  CWindowBitmap* bitmap = volume->GetClusterBitmap();
  std::uint32_t freeRuns = 0, largest = 0;
  std::uint32_t from = 0, at = 0;
  // The search starts over at cluster 0 when nothing is free after its
  // start: a run found before `from` ends the walk.
  while (from < clusters && bitmap->FindFreeRun(from, 1, &at, nullptr) && at >= from) {
    const std::uint32_t n = bitmap->GetFreeRunLength(at, clusters - at);
    if (n == 0) break;
    ++freeRuns;
    if (n > largest) largest = n;
    from = at + n;
  }
  zbits::PutLE64(h, std::uint64_t(clusters) * cs);
  zbits::PutLE64(h + 8, std::uint64_t(clusters - volume->GetFreeClusters()) * cs);
  zbits::PutLE64(h + 16, std::uint64_t(largest) * cs);
  zbits::PutLE64(h + 24, std::uint64_t(badClusters) * cs);
  zbits::PutLE32(h + 32, freeRuns);
  std::uint64_t freeCount = 0, total = 0;
  std::uint32_t clusterSize = 0;
  std::uint16_t label[33] = {};
  (void)volume->GetVolumeInfo(freeCount, total, clusterSize, nullptr, STR_UTF16, label, 33, nullptr, nullptr);
  for (std::uint32_t i = 0; i < 33; ++i) zbits::PutLE16(h + 36 + 2 * i, label[i]);
  zbits::PutLE32(h + 104, cs);
  zbits::PutLE32(h + 112, a.files);
  zbits::PutLE32(h + 116, a.fragmentedFiles);
  zbits::PutLE32(h + 120, a.folders);
  zbits::PutLE32(h + 124, a.fragmentedFolders);
  zbits::PutLE64(h + 128, volume->GetMftData()->GetAllocatedSize());
  zbits::PutLE32(h + 136, a.recordsInUse);
  t_ExtentStats mft{};
  zbits::PutLE32(h + 140, volume->GetMftData()->WalkExtents(nullptr, &mft) == 0 ? mft.fragments : 0);
}

// The report: the fixed part, then every stream with more than one
// fragment (in the final report with why it is left so).
std::uint32_t BuildReport(CNtfsFS* volume, CStrings* strings, const t_DefragVolume& map, const t_Counts& counts,
                          std::uint32_t badClusters, bool final, t_Report& r) {
  r.bytes.Clear();
  if (!r.bytes.Reserve(kReportHeader + kListEnd)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  for (std::uint32_t i = 0; i < kReportHeader; ++i) (void)r.bytes.Push(0);
  FillHeader(volume, counts, badClusters, r.bytes.Data());
  for (std::uint32_t i = 0; i < map.streams.Count(); ++i) {
    const t_DefragStream& s = map.streams[i];
    if (s.fragments < 2) continue;
    char name[3 * kMaxName + 1 + 3 * kMaxName + 1];
    const std::uint32_t length = DefragStreamName(volume, strings, map, s, name, sizeof name);
    ZYNK_RETURN_IF_ERROR(AddEntry(r, s, name, length, final ? (s.refused ? s.refused : "") : nullptr));
  }
  for (std::uint32_t i = 0; i < kListEnd; ++i) (void)r.bytes.Push(0);  // the entry that ends the list
  return 0;
}

// Whole entries only into the caller's record, and always the end of the
// list.
void CopyReport(const t_Report& r, std::uint8_t* report, std::uint32_t reportSize, std::uint32_t* used) {
  if (report == nullptr || reportSize == 0) return;
  const std::uint8_t* b = r.bytes.Count() ? &r.bytes[0] : nullptr;
  const std::uint32_t end = r.bytes.Count() - kListEnd;
  std::uint32_t n = kReportHeader;
  while (n < end && n + zbits::GetLE32(b + n) + kListEnd <= reportSize) n += zbits::GetLE32(b + n);
  if (n + kListEnd > reportSize) return;
  std::memcpy(report, b, n);
  std::memset(report + n, 0, kListEnd);
  if (used != nullptr) *used = n + kListEnd;
}

// Counts the files and folders with a fragmented stream as the moves left
// them.
void RecountFragmented(const t_DefragVolume& map, t_Counts& counts) {
  counts.fragmentedFiles = counts.fragmentedFolders = 0;
  std::uint32_t last = kFixedStream;
  for (std::uint32_t i = 0; i < map.streams.Count(); ++i) {
    const t_DefragStream& s = map.streams[i];
    if (s.fragments < 2 || s.record == last) continue;
    last = s.record;
    ++((s.flags & kStreamFolder) ? counts.fragmentedFolders : counts.fragmentedFiles);
  }
}

// Whether stream `x` goes before `y` under the ordering flags; streams the
// flags do not tell apart keep the order of their records.
bool Before(const t_DefragStream& x, const t_DefragStream& y, std::uint32_t order) {
  const bool xf = (x.flags & kStreamFolder) != 0, yf = (y.flags & kStreamFolder) != 0;
  if (xf != yf) {
    if (order & kFoldersFirst) return xf;
    if (order & kFoldersLast) return yf;
  }
  if (x.created != y.created) {
    if (order & kByCreationUp) return x.created < y.created;
    if (order & kByCreationDown) return x.created > y.created;
  }
  if (x.size != y.size) {
    if (order & kBySizeUp) return x.size < y.size;
    if (order & kBySizeDown) return x.size > y.size;
  }
  if (x.firstLcn != y.firstLcn) {
    if (order & kByStartUp) return x.firstLcn < y.firstLcn;
    if (order & kByStartDown) return x.firstLcn > y.firstLcn;
  }
  return x.record < y.record;
}

// Gives back the clusters marked used that no stream names: what a cut
// between a move's marks and its record, or its record and the freeing of
// the old clusters, left behind.
std::uint32_t GiveBackLost(CNtfsFS* volume, const t_DefragVolume& map) {
  CWindowBitmap* bitmap = volume->GetClusterBitmap();
  const std::uint32_t clusters = volume->GetClusterCount();
  std::uint32_t at = 0;
  bool changed = false;
  const auto gap = [&](std::uint32_t from, std::uint32_t to) -> std::uint32_t {
    if (from >= to || bitmap->AreBitsClear(from, to - from)) return 0;
    if (!changed) ZYNK_RETURN_IF_ERROR(volume->BeginWrite());
    changed = true;
    (void)bitmap->ClearBits(from, to - from);
    return 0;
  };
  for (std::uint32_t i = 0; i < map.extents.Count(); ++i) {
    ZYNK_RETURN_IF_ERROR(gap(at, map.extents[i].lcn));
    at = std::max(at, map.extents[i].lcn + map.extents[i].count);
  }
  ZYNK_RETURN_IF_ERROR(gap(at, clusters));
  return changed ? volume->Flush() : 0;
}

}  // namespace

std::uint32_t DefragStreamName(CNtfsFS* volume, CStrings* strings, const t_DefragVolume& map,
                               const t_DefragStream& s, char* out, std::uint32_t size) {
  out[0] = 0;
  CNtfsFileRecord* rec = nullptr;
  if (volume->GetFileRecord(s.record, &rec) != 0) return 0;
  std::uint32_t length = FileName(strings, rec, out, size);
  volume->ReleaseFileRecord(rec);
  // A named stream is named after its file, "file:stream".
  if (s.nameLength != 0 && s.type == NTFS_AT_DATA && length + 2 < size) {
    std::uint16_t text[kMaxName + 1] = {};
    std::memcpy(text, map.Name(s), 2u * std::min<std::uint32_t>(s.nameLength, kMaxName));
    out[length++] = ':';
    out[length] = 0;
    strings->Convert(STR_UTF16, text, 0xFFFFFFFF, out + length, size - length, nullptr);
    out[size - 1] = 0;
    length = std::uint32_t(std::strlen(out));
  }
  return std::min(length, kMaxName * 3);
}

void MarkFlat(t_FlatBitmap* flat, std::uint32_t first, std::uint32_t count, bool used) {
  if (flat == nullptr || flat->buffer.data == nullptr) return;
  auto* bits = static_cast<std::uint8_t*>(flat->buffer.data);
  for (std::uint32_t c = first; c < first + count && c / 8 < flat->buffer.capacity; ++c) {
    if (used) bits[c / 8] = std::uint8_t(bits[c / 8] | (1u << (c % 8)));
    else bits[c / 8] = std::uint8_t(bits[c / 8] & ~(1u << (c % 8)));
  }
}

void SendMove(IMessage* message, std::uint32_t code, std::uint32_t from, std::uint32_t to, std::uint32_t count,
              std::uint32_t flags, ZHandle bitmap) {
  if (message == nullptr || code == 0) return;
  std::uint8_t move[20];
  zbits::PutLE32(move, from);
  zbits::PutLE32(move + 4, to);
  zbits::PutLE32(move + 8, count);
  zbits::PutLE32(move + 12, flags);
  // The bitmap travels as a handle of the record-buffer kind: a 32-bit word
  // cannot hold this process's addresses.
  zbits::PutLE32(move + 16, bitmap);
  (void)message->SyncRequest(code, move);
}

bool AskPastBadBlocks(CNtfsFS* volume, CStrings* strings, IMessage* message, const t_DefragCodes& codes,
                      std::uint32_t record) {
  if (message == nullptr || codes.bad == 0) return false;
  std::uint8_t data[4 + 3 * kMaxName + 1] = {};
  CNtfsFileRecord* rec = nullptr;
  std::uint32_t length = 0;
  if (volume->GetFileRecord(record, &rec) == 0) {
    length = FileName(strings, rec, reinterpret_cast<char*>(data + 4), sizeof data - 4);
    data[3] = rec->IsDirectory() ? 1 : 0;
    volume->ReleaseFileRecord(rec);
  }
  zbits::PutLE16(data, std::uint16_t(length));
  return message->SyncRequest(codes.bad, data) != 0;
}

std::uint32_t DefragNtfs(CMemoryManager* manager, CStrings* strings, CRWBlock* block, CTime* time, IMessage* message,
                         const std::uint8_t* options, std::uint8_t* report, std::uint32_t reportSize,
                         std::uint32_t* used) {
  if (used != nullptr) *used = 0;
  t_DefragCodes codes;
  std::uint32_t ordering = 0;
  if (options != nullptr) {
    if (zbits::GetLE32(options) < 32) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    ordering = zbits::GetLE32(options + 8);
    codes.report = zbits::GetLE32(options + 16);
    codes.bad = zbits::GetLE32(options + 20);
    codes.move = zbits::GetLE32(options + 24);
    codes.cancel = zbits::GetLE32(options + 28);
  }
  auto* volume = new (manager) CNtfsFS(manager, strings, time);
  if (volume == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint64_t started = time != nullptr ? time->Time() : 0;
  std::uint32_t rc = volume->Mount(block, 0);
  // Opening the root settles whether the volume may be written.
  if (rc == 0) rc = volume->OpenRoot();
  // Nothing moves on a volume whose clusters do not add up.
  CNtfsFS::t_CheckCounts check{};
  if (rc == 0) {
    if (message != nullptr) message->Print(0, "Analyzing volume...");
    rc = volume->CheckClusters(nullptr, &check);
  }
  t_DefragVolume map(manager);
  t_Counts counts;
  t_Report analysis(manager);
  if (rc == 0) rc = Analyse(volume, manager, message, map, counts);
  if (rc == 0 && message != nullptr) message->SetPosition(message->GetTotal());
  if (rc == 0) rc = BuildReport(volume, strings, map, counts, check.badClusters, false, analysis);
  bool go = rc == 0;
  std::uint32_t candidates = 0;
  for (std::uint32_t i = 0; i < map.streams.Count(); ++i) candidates += (map.streams[i].flags & kStreamCandidate) != 0;
  if (rc == 0) {
    CopyReport(analysis, report, reportSize, used);
    if (message != nullptr && codes.report != 0) go = message->SyncRequest(codes.report, analysis.bytes.Data()) != 0;
  }
  if (rc == 0 && go && candidates != 0) {
    if (block->IsReadOnly()) {
      go = false;  // analysis only
    } else if (volume->IsReadOnly()) {
      rc = ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);  // dirty or hibernated
    } else if (check.errors != 0) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
  }
  if (rc == 0 && go && candidates != 0) {
    if (check.lost != 0) rc = GiveBackLost(volume, map);
    CDefragList<std::uint32_t> order(manager);
    if (rc == 0 && !order.Reserve(map.streams.Count())) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    t_FlatBitmap flat;
    if (rc == 0 && message != nullptr && codes.move != 0) {
      // Without memory for it the caller's map goes without the bitmap.
      const std::uint32_t clusters = volume->GetClusterCount();
      flat.buffer.capacity = (clusters + 7) / 8;
      flat.buffer.data = manager->Malloc(flat.buffer.capacity);
      if (flat.buffer.data != nullptr &&
          volume->GetClusterBitmap()->ReadBytes(flat.buffer.data, 0, flat.buffer.capacity) == 0) {
        flat.handle = RegisterRecordBuffer(&flat.buffer);
      }
    }
    std::uint64_t moved = 0, mapped = 0;
    if (rc == 0) {
      for (std::uint32_t i = 0; i < map.streams.Count(); ++i) {
        if (map.streams[i].flags & kStreamCandidate) (void)order.Push(i);
      }
      std::sort(order.Data(), order.Data() + order.Count(), [&](std::uint32_t x, std::uint32_t y) {
        return Before(map.streams[x], map.streams[y], ordering);
      });
      for (std::uint32_t i = 0; i < order.Count(); ++i) {
        const t_DefragStream& s = map.streams[order[i]];
        if (s.flags & (kStreamMovable | kStreamMft)) mapped += s.clusters;
      }
      if (message != nullptr) {
        message->Print(0, "Defragmenting volume...");
        message->SetTotal(mapped);
        message->SetPosition(0);
        // The first move request shows the whole volume, no range yet.
        SendMove(message, codes.move, 0, 0, 0, 0, flat.handle);
      }
      rc = MoveFragmentedStreams(volume, strings, message, codes, map, order.Data(), order.Count(), &flat, &moved);
    }
    if (flat.handle != kNullHandle) UnregisterRecordBuffer(flat.handle);
    if (flat.buffer.data != nullptr) manager->Free(flat.buffer.data);
    // The volume as the moves left it, with what is still fragmented and
    // why; the caller's record keeps this one.
    if (rc == 0) {
      RecountFragmented(map, counts);
      t_Report final(manager);
      rc = BuildReport(volume, strings, map, counts, check.badClusters, true, final);
      if (rc == 0) {
        std::uint8_t* h = final.bytes.Data();
        const std::uint64_t now = time != nullptr ? time->Time() : started;
        // Non-zero once clusters have moved: the seconds it took, at least 1.
        const std::uint64_t seconds = now > started ? now - started : 0;
        zbits::PutLE32(h + 144, std::uint32_t(std::clamp<std::uint64_t>(seconds, 1, 0xFFFFFFFF)));
        zbits::PutLE32(h + 148, std::uint32_t(std::min<std::uint64_t>(mapped, 0xFFFFFFFF)));
        zbits::PutLE32(h + 152, std::uint32_t(std::min<std::uint64_t>(moved, 0xFFFFFFFF)));
        CopyReport(final, report, reportSize, used);
        if (message != nullptr && codes.report != 0) (void)message->SyncRequest(codes.report, h);
      }
    }
  }
  delete volume;
  return rc;
}

}  // namespace ZYNK
