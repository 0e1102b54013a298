// Defragmenting an NTFS volume. An analysis counts files, folders and their
// fragments and goes to the caller as a report request; on its yes each
// fragmented stream of a user file or folder (the unnamed and named data,
// compressed and sparse ones with their holes kept, and a folder's index
// allocation) is moved whole into one free run, in the order the caller's
// ordering flags ask. A move never puts data at risk: the run is taken and
// the copy flushed before one record write names it, and the old clusters
// are freed only after that write is flushed. A cut leaves every file whole,
// at worst with clusters marked used that nothing owns. A stream of a file
// with an attribute list, whose pieces may lie in several records, has every
// piece's new image made and checked to fit where the piece is before
// anything is written; after the copy each record is switched by its own
// write (a cut between two leaves some pieces on the old clusters, which
// still hold the same data), and the old clusters go only after the last.
// $MFT's own data moves too, in the order MftMove.cpp gives. Left
// where they are, and said so: the other system files and encrypted
// streams, whose data cannot be rewritten without their key.
#include <algorithm>
#include <cstring>

#include "ZYNK_SDK/src/api/Bitmap.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"
#include "ZYNK_SDK/src/ntfs2/NtfsCheck.h"
#include "ZYNK_SDK/src/ntfs2/NtfsExtents.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"

namespace ZYNK {

namespace {

const std::uint16_t kI30[] = {'$', 'I', '3', '0'};

// The caller's options record: size at 0, then the request codes of the
// report, bad-block question, move and cancel switch at 16, 20, 24, 28.
struct t_DefragCodes {
  std::uint32_t report = REQUEST_RPRT, bad = REQUEST_BADB, move = REQUEST_MOVE, cancel = 0;
};

// The report's fixed part; the fragmented-file entries follow it.
constexpr std::uint32_t kReportHeader = 160;
constexpr std::uint32_t kMaxName = 255;
constexpr std::uint32_t kCopyClusters = 64;

// A fragmented stream found by the analysis.
struct t_Candidate {
  std::uint32_t record;
  std::uint32_t type;       // NTFS_AT_DATA or NTFS_AT_INDEX_ALLOCATION
  std::uint32_t fragments;
  std::uint32_t clusters;   // the clusters it holds, holes not counted
  std::uint32_t span;       // its allocated clusters, holes counted
  std::uint32_t firstLcn;
  std::uint64_t created;    // the file's creation time
  std::uint64_t size;       // the stream's data size
  bool movable;             // not a system file, not encrypted
  bool spread;              // the file has an attribute list
  bool mft;                 // $MFT's own data
  bool folder;
  std::uint16_t nameLength;
  std::uint16_t name[255];
};

// The caller's ordering flags: each pair increasing / decreasing (or
// first / last); the first of a pair wins when both are given.
constexpr std::uint32_t kByCreationUp = 0x01, kByCreationDown = 0x02, kBySizeUp = 0x04, kBySizeDown = 0x08,
                        kFoldersFirst = 0x10, kFoldersLast = 0x20, kByStartUp = 0x40, kByStartDown = 0x80;

// The analysis: the report record being built and the streams to move.
struct t_Analysis {
  std::uint8_t* report = nullptr;
  std::uint32_t reportSize = 0, reportCap = 0;
  t_Candidate* files = nullptr;
  std::uint32_t count = 0, cap = 0;
  std::uint32_t totalFiles = 0, fragmentedFiles = 0, folders = 0, fragmentedFolders = 0, recordsInUse = 0;
};

bool Grow(CMemoryManager* m, void** data, std::uint32_t* cap, std::uint32_t need, std::uint32_t unit) {
  if (need <= *cap) return true;
  std::uint32_t n = *cap == 0 ? 16 : *cap * 2;
  while (n < need) n *= 2;
  void* fresh = m->Malloc(std::size_t(n) * unit);
  if (fresh == nullptr) return false;
  if (*data != nullptr) {
    std::memcpy(fresh, *data, std::size_t(*cap) * unit);
    m->Free(*data);
  }
  *data = fresh;
  *cap = n;
  return true;
}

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

// Fragments of the stream (0 when it has no clusters or cannot be read).
std::uint32_t Fragments(CNtfsAttribute* attr) {
  t_ExtentStats stats{};
  return attr->WalkExtents(nullptr, &stats) == 0 ? stats.fragments : 0;
}

std::uint32_t AddEntry(CMemoryManager* m, t_Analysis& a, std::uint32_t fragments, std::uint64_t size, const char* name,
                       std::uint32_t length) {
  const std::uint32_t bytes = (18 + length + 1 + 3) & ~3u;
  void* data = a.report;
  if (!Grow(m, &data, &a.reportCap, a.reportSize + bytes + 20, 1)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  a.report = static_cast<std::uint8_t*>(data);
  std::uint8_t* e = a.report + a.reportSize;
  std::memset(e, 0, bytes);
  zbits::PutLE32(e, bytes);
  zbits::PutLE32(e + 4, fragments);
  zbits::PutLE64(e + 8, size);
  zbits::PutLE16(e + 16, std::uint16_t(length));
  std::memcpy(e + 18, name, length);
  a.reportSize += bytes;
  return 0;
}

// One pass over the base records in use.
std::uint32_t Analyse(CNtfsFS* volume, CMemoryManager* m, CStrings* strings, IMessage* message, t_Analysis& a) {
  const std::uint32_t records = volume->GetMftRecordCount() < volume->GetRecordBitmap()->GetBitCount()
                                    ? volume->GetMftRecordCount()
                                    : volume->GetRecordBitmap()->GetBitCount();
  if (message != nullptr) message->SetTotal(records);
  for (std::uint32_t r = 0; r < records; ++r) {
    if (message != nullptr && r % 1024 == 0) message->SetPosition(r);
    if (!volume->GetRecordBitmap()->IsBitSet(r) || volume->IsRecordFree(r)) continue;
    CNtfsFileRecord* rec = nullptr;
    if (volume->GetFileRecord(r, &rec) != 0) continue;
    if (rec->InUse()) ++a.recordsInUse;
    if (!rec->InUse() || (rec->BaseReference() & 0xFFFFFFFFFFFFULL) != 0) {
      volume->ReleaseFileRecord(rec);
      continue;
    }
    const bool folder = rec->IsDirectory();
    if (folder) ++a.folders;
    else ++a.totalFiles;
    std::uint64_t created = 0;
    if (const t_NtfsAttr si = rec->FindFirst(NTFS_AT_STANDARD_INFORMATION, nullptr, 0).attr) {
      std::uint32_t size = 0;
      const std::uint8_t* v = si.Value(&size);
      if (v != nullptr && size >= 8) created = zbits::GetLE64(v);
    }
    char name[3 * kMaxName + 1];
    const std::uint32_t length = FileName(strings, rec, name, sizeof name);
    bool fragmented = false;
    std::uint32_t rc = 0;
    // Every non-resident data stream and index allocation of the record.
    for (const std::uint32_t type : {NTFS_AT_DATA, NTFS_AT_INDEX_ALLOCATION}) {
      rc = rec->ForEachPiece(
          type, nullptr, 0,
          [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
            if (!p.attr.NonResident() || p.attr.NonResidentHeader().lowestVcn != 0) return 0;
            t_Candidate c{};
            c.nameLength = p.attr.NameLength();
            for (std::uint32_t i = 0; i < c.nameLength; ++i) c.name[i] = zbits::GetLE16(p.attr.Name() + 2 * i);
            CNtfsAttribute attr(volume);
            if (attr.Open(rec, type, c.nameLength ? c.name : nullptr, c.nameLength) != 0 || attr.IsResident()) {
              return 0;
            }
            t_ExtentStats stats{};
            if (attr.WalkExtents(nullptr, &stats) != 0 || stats.fragments < 2) return 0;
            fragmented = true;
            const std::uint64_t span = attr.GetAllocatedSize() / volume->GetClusterSize();
            c.record = r;
            c.type = type;
            c.fragments = stats.fragments;
            c.clusters = stats.clusters;
            c.span = std::uint32_t(span);
            c.firstLcn = stats.firstLcn;
            c.created = created;
            c.size = attr.GetDataSize();
            c.folder = folder;
            c.mft = r == 0 && type == NTFS_AT_DATA && c.nameLength == 0;
            c.movable = (!volume->IsProtectedRecord(r) || c.mft) && (attr.GetFlags() & NTFS_ATTR_ENCRYPTED) == 0 &&
                        span <= 0xFFFFFFF0ULL;
            c.spread = rec->HasAttributeList();
            if (message != nullptr && (attr.GetFlags() & NTFS_ATTR_ENCRYPTED) != 0) {
              message->Print(1, "File 0x%x is left fragmented: its stream is encrypted", r);
            }
            // The report names a named stream after its file, "file:stream".
            char entry[3 * kMaxName + 1 + 3 * kMaxName + 1];
            std::memcpy(entry, name, length + 1);
            std::uint32_t entryLength = length;
            if (c.nameLength != 0 && type == NTFS_AT_DATA) {
              std::uint16_t text[kMaxName + 1] = {};
              std::memcpy(text, c.name, 2u * c.nameLength);
              entry[entryLength++] = ':';
              entry[entryLength] = 0;
              strings->Convert(STR_UTF16, text, 0xFFFFFFFF, entry + entryLength, sizeof entry - entryLength, nullptr);
              entry[sizeof entry - 1] = 0;
              entryLength = std::uint32_t(std::strlen(entry));
            }
            if (entryLength > kMaxName * 3) entryLength = kMaxName * 3;
            ZYNK_RETURN_IF_ERROR(AddEntry(m, a, c.fragments, c.size, entry, entryLength));
            void* data = a.files;
            if (!Grow(m, &data, &a.cap, a.count + 1, sizeof(t_Candidate))) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
            a.files = static_cast<t_Candidate*>(data);
            a.files[a.count++] = c;
            return 0;
          },
          true);
      if (rc != 0) break;
    }
    if (fragmented) ++(folder ? a.fragmentedFolders : a.fragmentedFiles);
    volume->ReleaseFileRecord(rec);
    if (rc != 0) return rc;
  }
  return 0;
}

// The report's fixed part from the analysis and the volume's free space.
void FillHeader(CNtfsFS* volume, const t_Analysis& a, const CNtfsFS::t_CheckCounts& counts) {
  std::uint8_t* h = a.report;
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
  zbits::PutLE64(h + 24, std::uint64_t(counts.badClusters) * cs);
  zbits::PutLE32(h + 32, freeRuns);
  std::uint64_t freeCount = 0, total = 0;
  std::uint32_t clusterSize = 0;
  std::uint16_t label[33] = {};
  (void)volume->GetVolumeInfo(freeCount, total, clusterSize, nullptr, STR_UTF16, label, 33, nullptr, nullptr);
  for (std::uint32_t i = 0; i < 33; ++i) zbits::PutLE16(h + 36 + 2 * i, label[i]);
  zbits::PutLE32(h + 104, cs);
  zbits::PutLE32(h + 112, a.totalFiles);
  zbits::PutLE32(h + 116, a.fragmentedFiles);
  zbits::PutLE32(h + 120, a.folders);
  zbits::PutLE32(h + 124, a.fragmentedFolders);
  zbits::PutLE64(h + 128, volume->GetMftData()->GetAllocatedSize());
  zbits::PutLE32(h + 136, a.recordsInUse);
  zbits::PutLE32(h + 140, Fragments(volume->GetMftData()));
}

// The volume's cluster bitmap as one flat buffer (1 bit a cluster, set =
// used) that the caller reads through the handle of the first move request;
// kept current after every move.
struct t_FlatBitmap {
  t_RecordBuffer buffer;
  ZHandle handle = kNullHandle;
};

void MarkFlat(t_FlatBitmap* flat, std::uint32_t first, std::uint32_t count, bool used) {
  if (flat == nullptr || flat->buffer.data == nullptr) return;
  auto* bits = static_cast<std::uint8_t*>(flat->buffer.data);
  for (std::uint32_t c = first; c < first + count && c / 8 < flat->buffer.capacity; ++c) {
    if (used) bits[c / 8] = std::uint8_t(bits[c / 8] | (1u << (c % 8)));
    else bits[c / 8] = std::uint8_t(bits[c / 8] & ~(1u << (c % 8)));
  }
}

// Tells the caller of a move: the stream's first old cluster, the new run.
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

// One piece of a stream an attribute list spreads: where it starts and its
// new image, naming the new run.
struct t_NewPiece {
  std::uint32_t record;
  std::uint32_t lowest;
  std::uint32_t length;
  std::uint8_t* image;
};

struct t_NewPieces {
  CMemoryManager* m;
  t_NewPiece* items = nullptr;
  std::uint32_t count = 0, cap = 0;
  ~t_NewPieces() {
    for (std::uint32_t i = 0; i < count; ++i) m->Free(items[i].image);
    if (items != nullptr) m->Free(items);
  }
};

// Makes every piece's image for the runs `fresh`; each must fit where the
// piece is, so that its switch is one write of its own record and the
// attribute list stays as it is. Answers the reason when one does not.
std::uint32_t PlanPieces(CNtfsFS* volume, CNtfsFileRecord* rec, const t_Candidate& c, const CRunArray* fresh,
                         std::uint32_t span, t_NewPieces* out, const char** refused) {
  *refused = nullptr;
  std::uint32_t next = 0;
  const std::uint32_t rc = rec->ForEachPiece(
      c.type, c.nameLength ? c.name : nullptr, c.nameLength, [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
        if (*refused != nullptr) return 0;
        if (!p.attr.NonResident() || p.attr.length < 64) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        const NtfsNonResidentHeader h = p.attr.NonResidentHeader();
        const std::uint32_t pairs = zbits::GetLE16(p.attr.p + 32);
        if (h.lowestVcn != next || h.highestVcn < h.lowestVcn || h.highestVcn >= span || pairs >= p.attr.length) {
          return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        }
        void* data = out->items;
        if (!Grow(out->m, &data, &out->cap, out->count + 1, sizeof(t_NewPiece))) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
        out->items = static_cast<t_NewPiece*>(data);
        auto* image = static_cast<std::uint8_t*>(out->m->Malloc(p.attr.length));
        if (image == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
        out->items[out->count++] = t_NewPiece{p.record->GetNumber(), std::uint32_t(h.lowestVcn), 0, image};
        std::memset(image, 0, p.attr.length);
        std::memcpy(image, p.attr.p, pairs);
        std::uint32_t encoded = 0, used = 0;
        const std::uint32_t clusters = std::uint32_t(h.highestVcn - h.lowestVcn + 1);
        const std::uint32_t e = EncodeMappingPairs(fresh, std::uint32_t(h.lowestVcn), std::uint32_t(h.highestVcn),
                                                   image + pairs, p.attr.length - pairs, &encoded, &used);
        const std::uint32_t length = pairs + ((used + 7) & ~7u);
        if (e != 0 || encoded != clusters || length > p.attr.length) {
          *refused = "a piece's new runs do not fit where the piece is";
          return 0;
        }
        zbits::PutLE32(image + 4, length);
        out->items[out->count - 1].length = length;
        next = std::uint32_t(h.highestVcn + 1);
        return 0;
      });
  if (rc != 0) return rc;
  if (*refused == nullptr && next != span) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  return 0;
}

// Switches the pieces to their new images record by record, each record
// written and flushed before the next is changed.
std::uint32_t SwitchPieces(CNtfsFS* volume, CNtfsFileRecord* rec, const t_Candidate& c, const t_NewPieces& pieces) {
  for (std::uint32_t i = 0; i < pieces.count;) {
    const std::uint32_t holder = pieces.items[i].record;
    ZYNK_RETURN_IF_ERROR(rec->BeginEdit());
    std::uint32_t rc = 0;
    for (; rc == 0 && i < pieces.count && pieces.items[i].record == holder; ++i) {
      const t_NewPiece& p = pieces.items[i];
      const CNtfsFileRecord::t_Place place = rec->FindPlace(c.type, c.nameLength ? c.name : nullptr, c.nameLength,
                                                            p.lowest);
      CNtfsFileRecord::t_Place placed{};
      if (!place || place.record->GetNumber() != holder) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      else rc = rec->ReplaceAt(place, p.image, p.length, &placed);
      // Planned to fit: a piece that moved would change the list too.
      if (rc == 0 && (!placed || placed.record->GetNumber() != holder)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    ZYNK_RETURN_IF_ERROR(rec->EndEdit(rc));
    ZYNK_RETURN_IF_ERROR(volume->Flush());
  }
  return 0;
}

// Moves one stream into a free run of its clusters. `moved` is false when
// it was left as it was: for lack of a run, or for the reason `refused`.
std::uint32_t MoveFile(CNtfsFS* volume, IMessage* message, const t_DefragCodes& codes, const t_Candidate& c,
                       std::uint8_t* buffer, t_FlatBitmap* flat, bool* moved, const char** refused) {
  *moved = false;
  *refused = nullptr;
  std::uint32_t at = 0;
  if (!volume->GetClusterBitmap()->FindFreeRun(0, c.clusters, &at, nullptr)) return 0;
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(volume->GetFileRecord(c.record, &rec));
  CNtfsAttribute attr(volume);
  std::uint32_t rc = attr.Open(rec, c.type, c.nameLength ? c.name : nullptr, c.nameLength);
  // The stream must still be what the analysis saw.
  t_ExtentStats stats{};
  if (rc == 0 && (attr.IsResident() || attr.WalkExtents(nullptr, &stats) != 0)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (rc == 0 && (attr.GetAllocatedSize() / volume->GetClusterSize() != c.span || stats.clusters != c.clusters)) {
    rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  // Its old runs, for the caller's bitmap once the move is done.
  CRunArray old(volume->GetMemoryManager(), 0xFFFFFFFF);
  for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; rc == 0 && attr.GetRuns()->GetRun(i, &vcn, &lcn, &n); ++i) {
    if (lcn != kSparseLcn && !old.Add(vcn, lcn, n)) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  if (rc == 0 && c.mft) {
    rc = volume->MoveMftToRun(at, buffer, kCopyClusters, message, refused);
  } else if (rc == 0 && !c.spread) {
    rc = attr.MoveToRun(at, buffer, kCopyClusters, message);
    if (rc == 0) rc = volume->Flush();
  } else if (rc == 0) {
    // Every piece is planned before the first write; the records are
    // switched only once the copy is on the disk, the old clusters freed
    // only once every record names the new run.
    CRunArray fresh(volume->GetMemoryManager(), 0xFFFFFFFF);
    t_NewPieces pieces{volume->GetMemoryManager()};
    std::uint32_t n = 0;
    rc = attr.PlanRun(at, &fresh, &n);
    if (rc == 0) rc = PlanPieces(volume, rec, c, &fresh, c.span, &pieces, refused);
    if (rc == 0 && *refused == nullptr) rc = attr.CopyIntoRun(&fresh, at, n, buffer, kCopyClusters, message);
    if (rc == 0 && *refused == nullptr) {
      volume->InvalidateUnitCache();
      rc = SwitchPieces(volume, rec, c, pieces);
    }
    if (rc == 0 && *refused == nullptr) {
      for (std::uint32_t i = 0, vcn = 0, lcn = 0, k = 0; old.GetRun(i, &vcn, &lcn, &k); ++i) {
        (void)volume->FreeClustersLater(lcn, k);
      }
      rc = volume->Flush();
    }
  }
  volume->ReleaseFileRecord(rec);
  if (rc == 0 && *refused == nullptr) {
    *moved = true;
    for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; old.GetRun(i, &vcn, &lcn, &n); ++i) MarkFlat(flat, lcn, n, false);
    MarkFlat(flat, at, c.clusters, true);
    SendMove(message, codes.move, stats.firstLcn, at, c.clusters, 3, flat != nullptr ? flat->handle : kNullHandle);
  }
  return rc;
}

// Whether stream `x` goes before `y` under the ordering flags; streams the
// flags do not tell apart keep the order of their records.
bool Before(const t_Candidate& x, const t_Candidate& y, std::uint32_t order) {
  if (x.folder != y.folder) {
    if (order & kFoldersFirst) return x.folder;
    if (order & kFoldersLast) return y.folder;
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

// Asks whether to go on past a file that could not be read; false stops.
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

std::uint32_t MoveFiles(CNtfsFS* volume, CStrings* strings, IMessage* message, const t_DefragCodes& codes,
                        const t_Analysis& a, const std::uint32_t* order, std::uint8_t* buffer, t_FlatBitmap* flat) {
  std::uint8_t on = 1;
  // Progress counts the clusters of the files to move; a file left where
  // it is counts as done.
  std::uint64_t done = 0;
  for (std::uint32_t i = 0; i < a.count; ++i) {
    const t_Candidate& c = a.files[order[i]];
    if (!c.movable) continue;
    if (message != nullptr) {
      // Between files only: a move once begun is finished.
      if (message->IsCancelled(false)) return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
      message->SetPosition(done);
    }
    done += c.clusters;
    if (message != nullptr && codes.cancel != 0) (void)message->SyncRequest(codes.cancel, nullptr);
    bool moved = false;
    const char* refused = nullptr;
    std::uint32_t rc = MoveFile(volume, message, codes, c, buffer, flat, &moved, &refused);
    if (message != nullptr && codes.cancel != 0) (void)message->SyncRequest(codes.cancel, &on);
    if (rc == ZYNK_ERR_CANT_READ) {
      if (!AskPastBadBlocks(volume, strings, message, codes, c.record)) return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
      rc = 0;
    }
    if (rc != 0) return rc;
    if (!moved && message != nullptr) {
      if (refused != nullptr) message->Print(1, "File 0x%x is left fragmented: %s", c.record, refused);
      else message->Print(1, "File 0x%x is left fragmented: no free run of %u clusters", c.record, c.clusters);
    }
  }
  if (message != nullptr) message->SetPosition(done);
  return 0;
}

}  // namespace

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
  std::uint32_t rc = volume->Mount(block, 0);
  // Opening the root settles whether the volume may be written.
  if (rc == 0) rc = volume->OpenRoot();
  // Nothing moves on a volume whose clusters do not add up.
  CNtfsFS::t_CheckCounts counts{};
  if (rc == 0) {
    if (message != nullptr) message->Print(0, "Analyzing volume...");
    rc = volume->CheckClusters(nullptr, &counts);
  }
  t_Analysis a;
  void* data = nullptr;
  if (rc == 0 && !Grow(manager, &data, &a.reportCap, kReportHeader + 20, 1)) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (rc == 0) {
    a.report = static_cast<std::uint8_t*>(data);
    a.reportSize = kReportHeader;
    rc = Analyse(volume, manager, strings, message, a);
    if (rc == 0 && message != nullptr) message->SetPosition(message->GetTotal());
  }
  bool go = rc == 0;
  if (rc == 0) {
    FillHeader(volume, a, counts);
    std::memset(a.report + a.reportSize, 0, 20);  // the entry that ends the list
    if (report != nullptr && reportSize != 0) {
      // Whole entries only, and always the end of the list.
      std::uint32_t n = kReportHeader;
      while (n < a.reportSize && n + zbits::GetLE32(a.report + n) + 20 <= reportSize) n += zbits::GetLE32(a.report + n);
      if (n + 20 <= reportSize) {
        std::memcpy(report, a.report, n);
        std::memset(report + n, 0, 20);
        if (used != nullptr) *used = n + 20;
      }
    }
    if (message != nullptr && codes.report != 0) go = message->SyncRequest(codes.report, a.report) != 0;
  }
  if (rc == 0 && go && a.count != 0) {
    if (block->IsReadOnly()) {
      go = false;  // analysis only
    } else if (volume->IsReadOnly()) {
      rc = ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);  // dirty or hibernated
    } else if (counts.errors != 0) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
  }
  if (rc == 0 && go && a.count != 0) {
    auto* buffer = static_cast<std::uint8_t*>(manager->Malloc(std::size_t(kCopyClusters) * volume->GetClusterSize()));
    auto* order = static_cast<std::uint32_t*>(manager->Malloc(std::size_t(a.count) * sizeof(std::uint32_t)));
    if (buffer == nullptr || order == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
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
    if (rc == 0) {
      for (std::uint32_t i = 0; i < a.count; ++i) order[i] = i;
      std::sort(order, order + a.count,
                [&](std::uint32_t x, std::uint32_t y) { return Before(a.files[x], a.files[y], ordering); });
      if (message != nullptr) {
        message->Print(0, "Defragmenting volume...");
        std::uint64_t total = 0;
        for (std::uint32_t i = 0; i < a.count; ++i) total += a.files[i].movable ? a.files[i].clusters : 0;
        message->SetTotal(total);
        message->SetPosition(0);
        // The first move request shows the whole volume, no range yet.
        SendMove(message, codes.move, 0, 0, 0, 0, flat.handle);
      }
      rc = MoveFiles(volume, strings, message, codes, a, order, buffer, &flat);
    }
    if (flat.handle != kNullHandle) UnregisterRecordBuffer(flat.handle);
    if (flat.buffer.data != nullptr) manager->Free(flat.buffer.data);
    if (order != nullptr) manager->Free(order);
    if (buffer != nullptr) manager->Free(buffer);
  }
  if (a.report != nullptr) manager->Free(a.report);
  if (a.files != nullptr) manager->Free(a.files);
  delete volume;
  return rc;
}

}  // namespace ZYNK
