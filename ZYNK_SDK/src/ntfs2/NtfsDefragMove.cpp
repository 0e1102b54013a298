// The defragmenter's moves. A fragmented stream goes into one free run
// that holds it; without one, into the place of its size that holds
// neither system clusters nor more of other files than any other: what
// lies there moves out first, the smallest first, each other stream whole
// into a free run outside the place when one holds it, else only its runs
// in the way (it is then taken up again later); the stream's own clusters
// in the way go to their final place when that is free, else out of the
// way; then the stream is copied in. So a stream is made contiguous
// whenever the free space in total holds it.
//
// Every move is a step of its own: its new clusters are marked in $Bitmap
// and the copy made and flushed before the records that hold its pieces
// are switched, each by one write of its own (every piece planned to fit
// where it is, so the attribute list never changes); the old clusters are
// given back only after that is flushed. A cut at any point leaves every
// piece naming clusters that hold its data; at worst clusters stay marked
// that nothing names, which the next start gives back.
#include <algorithm>

#include "ZYNK_SDK/src/api/Bitmap.h"
#include "ZYNK_SDK/src/api/RunArray.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsDefragPlan.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"

namespace ZYNK {

namespace {

// The reasons a stream is left fragmented, as the report and the messages
// give them.
const char* const kNoRoomInTotal = "the free space cannot hold it";
const char* const kNoPlace = "no place of its size is free of system files";
const char* const kWayBlocked = "what lies in its way cannot be moved out of it";
const char* const kPiecesDoNotFit = "a piece's new runs do not fit where the piece is";
const char* const kMftNeedsRun = "$MFT moves only into a free run that holds it";

// Places tried for one stream before it is left as it is.
constexpr std::uint32_t kPlaceTries = 8;
// Bytes of a copy at a time.
constexpr std::uint32_t kCopyBytes = 1u << 20;

// One piece of a stream whose clusters change place.
// `slot`: the stream's place among those of one step.
struct t_Change {
  std::uint32_t vcn, from, to, count, slot;
};

// A range taken by the move being planned.
struct t_Range {
  std::uint32_t lcn, count;
};

// One piece of a stream with its new image, naming the new runs.
struct t_NewPiece {
  std::uint32_t slot;
  std::uint32_t record;
  std::uint32_t lowest;
  std::uint32_t length;
  std::uint8_t* image;
};

struct t_NewPieces {
  explicit t_NewPieces(CMemoryManager* manager) : m(manager), items(manager) {}
  ~t_NewPieces() {
    DropFrom(0);
  }
  void DropFrom(std::uint32_t first) {
    while (items.Count() > first) {
      m->Free(items[items.Count() - 1].image);
      items.Erase(items.Count() - 1);
    }
  }
  CMemoryManager* m;
  CDefragList<t_NewPiece> items;
};

// Makes every piece's image for the runs `fresh`; each must fit in the
// record that holds it (all the pieces one record holds together), so that
// its switch is one write of that record and the attribute list stays as
// it is. `refused` says so when one does not.
std::uint32_t PlanPieces(CNtfsFileRecord* rec, const t_DefragStream& s, const std::uint16_t* name,
                         const CRunArray* fresh, std::uint32_t slot, t_NewPieces* out, const char** refused) {
  *refused = nullptr;
  std::uint32_t next = 0;
  // Bytes each holder gains, against the room it has.
  struct t_Growth {
    std::uint32_t record;
    std::int64_t bytes;
  };
  CDefragList<t_Growth> growth(out->m);
  const std::uint32_t rc = rec->ForEachPiece(
      s.type, name, s.nameLength, [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
        if (*refused != nullptr) return 0;
        if (!p.attr.NonResident() || p.attr.length < 64) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        const NtfsNonResidentHeader h = p.attr.NonResidentHeader();
        const std::uint32_t pairs = zbits::GetLE16(p.attr.p + 32);
        if (h.lowestVcn != next || h.highestVcn < h.lowestVcn || h.highestVcn >= s.span || pairs >= p.attr.length) {
          return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        }
        const std::uint8_t* buffer = p.record->GetBuffer();
        const std::uint32_t inUse = zbits::GetLE32(buffer + 0x18), allocated = zbits::GetLE32(buffer + 0x1C);
        const std::uint32_t holder = p.record->GetNumber();
        std::uint32_t g = 0;
        while (g < growth.Count() && growth[g].record != holder) ++g;
        if (g == growth.Count() && !growth.Push(t_Growth{holder, 0})) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
        const std::uint32_t room = allocated > inUse ? allocated - inUse : 0;
        const std::uint32_t capacity = p.attr.length + room;
        std::uint32_t encoded = 0, used = 0;
        const std::uint32_t clusters = std::uint32_t(h.highestVcn - h.lowestVcn + 1);
        auto* image = static_cast<std::uint8_t*>(out->m->Malloc(capacity));
        if (image == nullptr || !out->items.Push(t_NewPiece{slot, holder, std::uint32_t(h.lowestVcn), 0, image})) {
          if (image != nullptr) out->m->Free(image);
          return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
        }
        std::memset(image, 0, capacity);
        std::memcpy(image, p.attr.p, pairs);
        const std::uint32_t e = EncodeMappingPairs(fresh, std::uint32_t(h.lowestVcn), std::uint32_t(h.highestVcn),
                                                   image + pairs, capacity - pairs, &encoded, &used);
        const std::uint32_t length = pairs + ((used + 7) & ~7u);
        growth[g].bytes += std::int64_t(length) - std::int64_t(p.attr.length);
        if (e != 0 || encoded != clusters || length > capacity || growth[g].bytes > std::int64_t(room)) {
          *refused = kPiecesDoNotFit;
          return 0;
        }
        zbits::PutLE32(image + 4, length);
        out->items[out->items.Count() - 1].length = length;
        next = std::uint32_t(h.highestVcn + 1);
        return 0;
      });
  if (rc != 0) return rc;
  if (*refused == nullptr && next != s.span) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  return 0;
}

// Switches the pieces of the stream in `slot` to their new images, one
// write of each record that holds them; the caller makes them durable.
std::uint32_t SwitchPieces(CNtfsFileRecord* rec, const t_DefragStream& s, const std::uint16_t* name,
                           const t_NewPieces& pieces, std::uint32_t slot) {
  std::uint32_t i = 0;
  while (i < pieces.items.Count() && pieces.items[i].slot != slot) ++i;
  while (i < pieces.items.Count() && pieces.items[i].slot == slot) {
    const std::uint32_t holder = pieces.items[i].record;
    ZYNK_RETURN_IF_ERROR(rec->BeginEdit());
    std::uint32_t rc = 0;
    for (; rc == 0 && i < pieces.items.Count() && pieces.items[i].slot == slot && pieces.items[i].record == holder;
         ++i) {
      const t_NewPiece& p = pieces.items[i];
      const CNtfsFileRecord::t_Place place = rec->FindPlace(s.type, name, s.nameLength, p.lowest);
      CNtfsFileRecord::t_Place placed{};
      if (!place || place.record->GetNumber() != holder) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      else rc = rec->ReplaceAt(place, p.image, p.length, &placed);
      // Planned to fit: a piece that moved would change the list too.
      if (rc == 0 && (!placed || placed.record->GetNumber() != holder)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    ZYNK_RETURN_IF_ERROR(rec->EndEdit(rc));
  }
  return 0;
}

std::uint32_t Fragments(const CRunArray& runs, std::uint32_t* firstLcn) {
  std::uint32_t fragments = 0, next = kSparseLcn;
  *firstLcn = kSparseLcn;
  for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; runs.GetRun(i, &vcn, &lcn, &n); ++i) {
    if (lcn == kSparseLcn || n == 0) continue;
    if (*firstLcn == kSparseLcn) *firstLcn = lcn;
    if (lcn != next) ++fragments;
    next = lcn + n;
  }
  return fragments;
}

class CMover {
 public:
  CMover(CNtfsFS* volume, IMessage* message, const t_DefragCodes& codes, t_DefragVolume& map, t_FlatBitmap* flat,
         std::uint8_t* buffer)
      : m_v(volume),
        m_m(volume->GetMemoryManager()),
        m_message(message),
        m_codes(codes),
        m_map(map),
        m_flat(flat),
        m_buffer(buffer),
        m_bufferClusters(std::max<std::uint32_t>(1, kCopyBytes / volume->GetClusterSize())),
        m_reserved(m_m),
        m_total(volume->GetClusterCount()) {}

  // Makes stream s contiguous when it can; `done` tells whether it is.
  // With `progress` its last copy advances the caller's position.
  std::uint32_t Place(std::uint32_t s, bool progress, bool* done);
  std::uint64_t moved = 0;

 private:
  bool Movable(std::uint32_t stream) const {
    return stream != kFixedStream && (m_map.streams[stream].flags & (kStreamMovable | kStreamMft)) == kStreamMovable;
  }
  std::uint32_t End(std::uint32_t i) const { return m_map.extents[i].lcn + m_map.extents[i].count; }
  // The first extent that ends after `lcn`.
  std::uint32_t FirstEnding(std::uint32_t lcn) const;
  // Free in the map and not taken by the move being planned.
  bool IsFree(std::uint32_t lcn, std::uint32_t count) const;
  // The free runs outside [avoid, avoid + avoidCount), each cut by what the
  // move being planned has taken, to `visit` (lcn, count).
  template <typename F>
  void ForEachFree(std::uint32_t avoid, std::uint32_t avoidCount, F&& visit) const;
  // The smallest free run outside the range that holds `count`.
  bool BestFit(std::uint32_t count, std::uint32_t avoid, std::uint32_t avoidCount, std::uint32_t* at) const;
  std::uint32_t FreeClusters() const;
  std::uint32_t LoadRuns(std::uint32_t s, CRunArray* runs);
  // Runs `count` clusters of VCN `vcn` on in `fresh` at new places outside
  // the range: one free run when one holds them, else the largest first.
  bool Relocate(CRunArray* fresh, std::uint32_t vcn, std::uint32_t count, std::uint32_t avoid,
                std::uint32_t avoidCount);
  // The place of the stream's size that holds no system clusters and no
  // clusters of the streams in `shunned`, with the fewest clusters to
  // clear.
  bool ChooseWindow(std::uint32_t s, const CDefragList<std::uint32_t>& shunned, std::uint32_t* at) const;
  // Clears the place of every other stream; `blocker` names the one that
  // could not move (kFixedStream: none).
  std::uint32_t MakeRoom(std::uint32_t s, std::uint32_t at, std::uint32_t* blocker);
  // Moves one stream's clusters out of [at, at + n): the whole stream into
  // one free run when one holds it, else its runs in the way.
  // Plans the victim's runs out of [at, at + n) as MoveAllOutOfTheWay
  // does, reserving its new places; false (nothing reserved) when the
  // free space outside does not hold them.
  bool PlanOutOfTheWay(std::uint32_t victim, std::uint32_t at, std::uint32_t n, const CRunArray& runs,
                       CRunArray* fresh);
  struct t_Blocker {
    std::uint32_t stream, clusters;
  };
  // Moves the victims' clusters out of [at, at + n) in one step: each
  // whole into one free run when one holds it, else its runs in the way.
  // `first` names the first victim that stays (kFixedStream: none).
  std::uint32_t MoveAllOutOfTheWay(const t_Blocker* victims, std::uint32_t count, std::uint32_t at, std::uint32_t n,
                                   std::uint32_t* first);
  std::uint32_t MoveOwnOutOfTheWay(std::uint32_t s, std::uint32_t at, const char** refused);
  std::uint32_t Remap(std::uint32_t s, const CRunArray& fresh, bool progress, const char** refused);
  // One step of many streams' moves, each to its `fresh` runs: every copy
  // made and synced, then every record switched and synced, then the old
  // clusters given back. A stream whose pieces do not take its new runs
  // keeps its place and its `refused`.
  struct t_Remap {
    std::uint32_t stream;
    const CRunArray* fresh;
    const char* refused;
  };
  std::uint32_t RemapMany(t_Remap* jobs, std::uint32_t count, bool progress);
  std::uint32_t PlanChanges(t_Remap& job, std::uint32_t slot, CDefragList<t_Change>& changes, t_NewPieces& pieces);
  std::uint32_t MoveMft(std::uint32_t s, bool* done);
  bool MapRemove(std::uint32_t stream, std::uint32_t lcn, std::uint32_t count);
  bool MapAdd(const t_DefragExtent& e);
  bool Reserve(std::uint32_t lcn, std::uint32_t count) { return m_reserved.Push(t_Range{lcn, count}); }

  CNtfsFS* m_v;
  CMemoryManager* m_m;
  IMessage* m_message;
  const t_DefragCodes& m_codes;
  t_DefragVolume& m_map;
  t_FlatBitmap* m_flat;
  std::uint8_t* m_buffer;
  std::uint32_t m_bufferClusters;
  CDefragList<t_Range> m_reserved;
  std::uint32_t m_total;
};

std::uint32_t CMover::FirstEnding(std::uint32_t lcn) const {
  std::uint32_t lo = 0, hi = m_map.extents.Count();
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (End(mid) <= lcn) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

bool CMover::IsFree(std::uint32_t lcn, std::uint32_t count) const {
  if (count == 0 || std::uint64_t(lcn) + count > m_total) return false;
  const std::uint32_t i = FirstEnding(lcn);
  if (i < m_map.extents.Count() && m_map.extents[i].lcn < lcn + count) return false;
  for (std::uint32_t r = 0; r < m_reserved.Count(); ++r) {
    const t_Range& x = m_reserved[r];
    if (x.lcn < lcn + count && lcn < x.lcn + x.count) return false;
  }
  return true;
}

template <typename F>
void CMover::ForEachFree(std::uint32_t avoid, std::uint32_t avoidCount, F&& visit) const {
  const std::uint64_t avoidEnd = std::uint64_t(avoid) + avoidCount;
  // One gap of the map, less the avoided range and the taken ones.
  const auto piece = [&](std::uint32_t from, std::uint32_t to) {
    std::uint32_t a = from;
    while (a < to) {
      std::uint32_t b = to;
      if (avoidCount != 0 && a < avoidEnd && b > avoid) {
        if (a >= avoid) {
          a = std::uint32_t(std::min<std::uint64_t>(avoidEnd, to));
          continue;
        }
        b = avoid;
      }
      for (std::uint32_t r = 0; r < m_reserved.Count(); ++r) {
        const t_Range& x = m_reserved[r];
        if (x.lcn < b && a < x.lcn + x.count) {
          if (x.lcn <= a) {
            a = std::min(to, x.lcn + x.count);
            b = a;
            break;
          }
          b = x.lcn;
        }
      }
      if (b > a) visit(a, b - a);
      a = b;
    }
  };
  std::uint32_t at = 0;
  for (std::uint32_t i = 0; i < m_map.extents.Count(); ++i) {
    if (m_map.extents[i].lcn > at) piece(at, m_map.extents[i].lcn);
    at = std::max(at, End(i));
  }
  if (at < m_total) piece(at, m_total);
}

bool CMover::BestFit(std::uint32_t count, std::uint32_t avoid, std::uint32_t avoidCount, std::uint32_t* at) const {
  std::uint32_t best = 0;
  bool found = false;
  ForEachFree(avoid, avoidCount, [&](std::uint32_t lcn, std::uint32_t n) {
    if (n >= count && (!found || n < best)) {
      found = true;
      best = n;
      *at = lcn;
    }
  });
  return found;
}

std::uint32_t CMover::FreeClusters() const {
  std::uint32_t n = 0;
  ForEachFree(0, 0, [&](std::uint32_t, std::uint32_t k) { n += k; });
  return n;
}

std::uint32_t CMover::LoadRuns(std::uint32_t s, CRunArray* runs) {
  const t_DefragStream& st = m_map.streams[s];
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(m_v->GetFileRecord(st.record, &rec));
  CNtfsAttribute attr(m_v);
  std::uint32_t rc = attr.Open(rec, st.type, m_map.Name(st), st.nameLength);
  if (rc == 0 && (attr.IsResident() || attr.GetRuns() == nullptr ||
                  attr.GetAllocatedSize() / m_v->GetClusterSize() != st.span)) {
    rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; rc == 0 && attr.GetRuns()->GetRun(i, &vcn, &lcn, &n); ++i) {
    if (!runs->Add(vcn, lcn, n)) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  m_v->ReleaseFileRecord(rec);
  return rc;
}

bool CMover::Relocate(CRunArray* fresh, std::uint32_t vcn, std::uint32_t count, std::uint32_t avoid,
                      std::uint32_t avoidCount) {
  std::uint32_t at = 0;
  if (BestFit(count, avoid, avoidCount, &at)) return Reserve(at, count) && fresh->Add(vcn, at, count);
  // In pieces, the largest free runs first, so that it takes as few as
  // the free space allows.
  while (count != 0) {
    std::uint32_t best = 0, where = 0;
    ForEachFree(avoid, avoidCount, [&](std::uint32_t lcn, std::uint32_t n) {
      if (n > best) best = n, where = lcn;
    });
    if (best == 0) return false;
    const std::uint32_t n = std::min(best, count);
    if (!Reserve(where, n) || !fresh->Add(vcn, where, n)) return false;
    vcn += n;
    count -= n;
  }
  return true;
}

bool CMover::ChooseWindow(std::uint32_t s, const CDefragList<std::uint32_t>& shunned, std::uint32_t* at) const {
  const std::uint32_t n = m_map.streams[s].clusters;
  const std::uint32_t count = m_map.extents.Count();
  if (n == 0 || n > m_total) return false;
  // Clusters to clear and system extents before each extent.
  CDefragList<std::uint64_t> cost(m_m);
  CDefragList<std::uint32_t> fixed(m_m);
  if (!cost.Reserve(count + 1) || !fixed.Reserve(count + 1)) return false;
  std::uint64_t c = 0;
  std::uint32_t f = 0;
  for (std::uint32_t i = 0; i <= count; ++i) {
    (void)cost.Push(c);
    (void)fixed.Push(f);
    if (i == count) break;
    const std::uint32_t owner = m_map.extents[i].stream;
    bool avoided = !Movable(owner);
    for (std::uint32_t k = 0; k < shunned.Count() && !avoided; ++k) avoided = shunned[k] == owner;
    if (avoided) ++f;
    else c += m_map.extents[i].count;
  }
  bool found = false;
  std::uint64_t best = 0;
  const auto consider = [&](std::uint32_t t) {
    if (std::uint64_t(t) + n > m_total) return;
    const std::uint32_t i0 = FirstEnding(t);
    std::uint32_t i1 = i0;
    while (i1 < count && m_map.extents[i1].lcn < t + n) ++i1;
    if (fixed[i1] != fixed[i0]) return;
    std::uint64_t inside = cost[i1] - cost[i0];
    if (i1 > i0) {
      if (m_map.extents[i0].lcn < t) inside -= t - m_map.extents[i0].lcn;
      if (End(i1 - 1) > t + n) inside -= End(i1 - 1) - (t + n);
    }
    if (!found || inside < best) {
      found = true;
      best = inside;
      *at = t;
    }
  };
  consider(0);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (Movable(m_map.extents[i].stream)) consider(m_map.extents[i].lcn);
    consider(End(i));
  }
  return found;
}

std::uint32_t CMover::MakeRoom(std::uint32_t s, std::uint32_t at, std::uint32_t* blocker) {
  *blocker = kFixedStream;
  const std::uint32_t n = m_map.streams[s].clusters;
  using t_Inside = t_Blocker;
  CDefragList<t_Inside> inside(m_m);
  // What a move out of the way leaves in it (a run it could not place
  // whole) is taken up by a second look.
  for (int look = 0; look < 2; ++look) {
    inside.Clear();
    for (std::uint32_t i = FirstEnding(at); i < m_map.extents.Count() && m_map.extents[i].lcn < at + n; ++i) {
      const t_DefragExtent& e = m_map.extents[i];
      if (e.stream == s) continue;
      if (!Movable(e.stream)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      const std::uint32_t from = std::max(e.lcn, at), to = std::min(e.lcn + e.count, at + n);
      if (!inside.Push(t_Inside{e.stream, to - from})) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
    if (inside.Count() == 0) return 0;
    // One entry a stream, the one with the fewest clusters in the way first.
    t_Inside* v = inside.Data();
    std::sort(v, v + inside.Count(), [](const t_Inside& a, const t_Inside& b) { return a.stream < b.stream; });
    std::uint32_t streams = 0;
    for (std::uint32_t i = 0; i < inside.Count(); ++i) {
      if (streams != 0 && v[streams - 1].stream == v[i].stream) v[streams - 1].clusters += v[i].clusters;
      else v[streams++] = v[i];
    }
    std::sort(v, v + streams, [](const t_Inside& a, const t_Inside& b) {
      return a.clusters != b.clusters ? a.clusters < b.clusters : a.stream < b.stream;
    });
    if (m_message != nullptr && m_message->IsCancelled(false)) return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
    // All of them out in one step, each to places none of the others
    // takes: a step costs its syncs however many streams it moves.
    std::uint32_t first = kFixedStream;
    ZYNK_RETURN_IF_ERROR(MoveAllOutOfTheWay(v, streams, at, n, &first));
    if (first != kFixedStream) {
      *blocker = first;
      return 0;
    }
  }
  // Still not clear: the first that stays is the one to avoid.
  for (std::uint32_t i = FirstEnding(at); i < m_map.extents.Count() && m_map.extents[i].lcn < at + n; ++i) {
    if (m_map.extents[i].stream != s) {
      *blocker = m_map.extents[i].stream;
      break;
    }
  }
  return 0;
}

bool CMover::PlanOutOfTheWay(std::uint32_t victim, std::uint32_t at, std::uint32_t n, const CRunArray& runs,
                             CRunArray* fresh) {
  const t_DefragStream& y = m_map.streams[victim];
  const std::uint32_t reserved = m_reserved.Count();
  std::uint32_t whole = 0;
  bool planned = true;
  if (BestFit(y.clusters, at, n, &whole)) {
    // Whole into one free run outside the way: it ends in one piece.
    planned = Reserve(whole, y.clusters);
    for (std::uint32_t i = 0, vcn = 0, lcn = 0, k = 0, d = 0; planned && runs.GetRun(i, &vcn, &lcn, &k); ++i) {
      planned = fresh->Add(vcn, lcn == kSparseLcn ? kSparseLcn : whole + d, k);
      if (lcn != kSparseLcn) d += k;
    }
  } else {
    // Only its runs in the way, each whole, so that it keeps as many runs
    // as it has when the free space allows.
    for (std::uint32_t i = 0, vcn = 0, lcn = 0, k = 0; planned && runs.GetRun(i, &vcn, &lcn, &k); ++i) {
      const bool inWay = lcn != kSparseLcn && lcn < at + n && lcn + k > at;
      planned = inWay ? Relocate(fresh, vcn, k, at, n) : fresh->Add(vcn, lcn, k);
    }
  }
  // What a plan that failed half way took is free for the others.
  while (!planned && m_reserved.Count() > reserved) m_reserved.Erase(m_reserved.Count() - 1);
  return planned;
}

std::uint32_t CMover::MoveAllOutOfTheWay(const t_Blocker* victims, std::uint32_t count, std::uint32_t at,
                                         std::uint32_t n, std::uint32_t* first) {
  *first = kFixedStream;
  CDefragList<t_Remap> jobs(m_m);
  CDefragList<std::uint32_t> order(m_m);  // each job's place among the victims
  if (!jobs.Reserve(count) || !order.Reserve(count)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t failed = count;
  m_reserved.Clear();
  std::uint32_t rc = 0;
  for (std::uint32_t k = 0; rc == 0 && k < count; ++k) {
    CRunArray runs(m_m, 0xFFFFFFFF);
    auto* fresh = new (m_m) CRunArray(m_m, 0xFFFFFFFF);
    if (fresh == nullptr) {
      rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      break;
    }
    rc = LoadRuns(victims[k].stream, &runs);
    if (rc == 0 && PlanOutOfTheWay(victims[k].stream, at, n, runs, fresh)) {
      (void)jobs.Push(t_Remap{victims[k].stream, fresh, nullptr});
      (void)order.Push(k);
    } else {
      delete fresh;
      failed = std::min(failed, k);
    }
  }
  if (rc == 0) rc = RemapMany(jobs.Data(), jobs.Count(), false);
  m_reserved.Clear();
  for (std::uint32_t j = 0; j < jobs.Count(); ++j) {
    if (jobs[j].refused != nullptr) failed = std::min(failed, order[j]);
    delete jobs[j].fresh;
  }
  if (rc == 0 && failed != count) *first = victims[failed].stream;
  return rc;
}

std::uint32_t CMover::MoveOwnOutOfTheWay(std::uint32_t s, std::uint32_t at, const char** refused) {
  const std::uint32_t n = m_map.streams[s].clusters;
  CRunArray runs(m_m, 0xFFFFFFFF), fresh(m_m, 0xFFFFFFFF);
  ZYNK_RETURN_IF_ERROR(LoadRuns(s, &runs));
  m_reserved.Clear();
  bool planned = true, any = false;
  // d: the stream's clusters before the run, so its final place is at + d.
  for (std::uint32_t i = 0, vcn = 0, lcn = 0, k = 0, d = 0; planned && runs.GetRun(i, &vcn, &lcn, &k); ++i) {
    if (lcn == kSparseLcn) {
      planned = fresh.Add(vcn, lcn, k);
      continue;
    }
    const std::uint32_t from = std::max(lcn, at), to = std::min(lcn + k, at + n);
    if (from >= to || lcn == at + d) {
      planned = fresh.Add(vcn, lcn, k);
    } else {
      // The part in the way: to its final place when that is free, else
      // out of the way. The rest of the run stays for the last copy.
      const std::uint32_t v = vcn + (from - lcn), len = to - from, final = at + d + (from - lcn);
      planned = fresh.Add(vcn, lcn, k);
      if (planned && IsFree(final, len)) planned = Reserve(final, len) && fresh.Add(v, final, len);
      else if (planned) planned = Relocate(&fresh, v, len, at, n);
      any = true;
    }
    d += k;
  }
  if (!planned) {
    m_reserved.Clear();
    *refused = kWayBlocked;
    return 0;
  }
  if (!any) return 0;
  const std::uint32_t rc = Remap(s, fresh, false, refused);
  m_reserved.Clear();
  return rc;
}

std::uint32_t CMover::Remap(std::uint32_t s, const CRunArray& fresh, bool progress, const char** refused) {
  t_Remap one{s, &fresh, nullptr};
  const std::uint32_t rc = RemapMany(&one, 1, progress);
  *refused = one.refused;
  return rc;
}

std::uint32_t CMover::PlanChanges(t_Remap& job, std::uint32_t slot, CDefragList<t_Change>& changes,
                                  t_NewPieces& pieces) {
  job.refused = nullptr;
  const t_DefragStream& st = m_map.streams[job.stream];
  const std::uint16_t* name = m_map.Name(st);
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(m_v->GetFileRecord(st.record, &rec));
  const std::uint32_t first = changes.Count(), firstPiece = pieces.items.Count();
  std::uint32_t rc = 0;
  {
    CNtfsAttribute attr(m_v);
    rc = attr.Open(rec, st.type, name, st.nameLength);
    if (rc == 0 && (attr.IsResident() || attr.GetRuns() == nullptr ||
                    attr.GetAllocatedSize() / m_v->GetClusterSize() != st.span)) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    // Where the clusters lie now against where they go; holes stay holes.
    for (std::uint32_t v = 0; rc == 0 && v < st.span;) {
      std::uint32_t a = 0, ra = 0, b = 0, rb = 0;
      if (!attr.GetRuns()->Lookup(v, &a, &ra) || !job.fresh->Lookup(v, &b, &rb) || ra == 0 || rb == 0 ||
          (a == kSparseLcn) != (b == kSparseLcn)) {
        rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        break;
      }
      const std::uint32_t k = std::min(std::min(ra, rb), st.span - v);
      if (a != kSparseLcn && a != b) {
        const std::uint32_t last = changes.Count();
        if (last > first && changes[last - 1].vcn + changes[last - 1].count == v &&
            changes[last - 1].from + changes[last - 1].count == a && changes[last - 1].to + changes[last - 1].count == b) {
          changes[last - 1].count += k;
        } else if (!changes.Push(t_Change{v, a, b, k, slot})) {
          rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
        }
      }
      v += k;
    }
  }
  // Every new place must be free; every piece must take its new runs
  // where it is. Nothing is written before both are known.
  for (std::uint32_t i = first; rc == 0 && i < changes.Count(); ++i) {
    const t_Change& c = changes[i];
    if (std::uint64_t(c.to) + c.count > m_total || !m_v->GetClusterBitmap()->AreBitsClear(c.to, c.count)) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
  }
  if (rc == 0 && changes.Count() != first) rc = PlanPieces(rec, st, name, job.fresh, slot, &pieces, &job.refused);
  m_v->ReleaseFileRecord(rec);
  // A stream that does not move leaves nothing planned behind.
  if (rc == 0 && job.refused != nullptr) {
    while (changes.Count() > first) changes.Erase(changes.Count() - 1);
    pieces.DropFrom(firstPiece);
  }
  return rc;
}

std::uint32_t CMover::RemapMany(t_Remap* jobs, std::uint32_t count, bool progress) {
  CDefragList<t_Change> changes(m_m);
  t_NewPieces pieces(m_m);
  for (std::uint32_t j = 0; j < count; ++j) ZYNK_RETURN_IF_ERROR(PlanChanges(jobs[j], j, changes, pieces));
  if (changes.Count() == 0) return 0;
  CWindowBitmap* bitmap = m_v->GetClusterBitmap();
  std::uint32_t rc = m_v->BeginWrite();
  // Each new place is checked again as the ones before it are taken: two
  // streams of one step never share a cluster.
  std::uint32_t taken = 0;
  for (; rc == 0 && taken < changes.Count(); ++taken) {
    const t_Change& c = changes[taken];
    if (!bitmap->AreBitsClear(c.to, c.count)) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      break;
    }
    (void)bitmap->SetBits(c.to, c.count);
  }
  // Copied in the order the data lies now, so the reads run forward.
  CDefragList<std::uint32_t> byPlace(m_m);
  if (rc == 0 && !byPlace.Reserve(changes.Count())) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  for (std::uint32_t i = 0; rc == 0 && i < changes.Count(); ++i) (void)byPlace.Push(i);
  if (rc == 0) {
    std::sort(byPlace.Data(), byPlace.Data() + byPlace.Count(),
              [&](std::uint32_t x, std::uint32_t y) { return changes[x].from < changes[y].from; });
  }
  for (std::uint32_t i = 0; rc == 0 && i < byPlace.Count(); ++i) {
    const t_Change& c = changes[byPlace[i]];
    for (std::uint32_t done = 0; rc == 0 && done < c.count;) {
      const std::uint32_t k = std::min(m_bufferClusters, c.count - done);
      rc = m_v->TransferClusters(c.from + done, k, m_buffer, false);
      if (rc == 0) rc = m_v->TransferClusters(c.to + done, k, m_buffer, true);
      if (rc == 0 && progress && m_message != nullptr) m_message->AddPosition(k);
      done += k;
    }
  }
  // The new clusters, marked, and the copy reach the disk before any
  // record names them.
  if (rc == 0) rc = m_v->FlushDurably();
  if (rc != 0) {
    for (std::uint32_t i = 0; i < taken; ++i) (void)bitmap->ClearBits(changes[i].to, changes[i].count);
    (void)m_v->Flush();
    return rc;
  }
  m_v->InvalidateUnitCache();
  // Every record switched, then made durable once: until the old clusters
  // are given back both they and the new ones hold the data.
  for (std::uint32_t j = 0; rc == 0 && j < count; ++j) {
    if (jobs[j].refused != nullptr) continue;
    const t_DefragStream& st = m_map.streams[jobs[j].stream];
    CNtfsFileRecord* rec = nullptr;
    rc = m_v->GetFileRecord(st.record, &rec);
    if (rc != 0) break;
    rc = SwitchPieces(rec, st, m_map.Name(st), pieces, j);
    m_v->ReleaseFileRecord(rec);
  }
  // The records are on the disk before their old clusters are free for a
  // later step's copy to overwrite.
  if (rc == 0) rc = m_v->FlushDurably();
  // A switch that failed half way leaves some pieces on the old clusters
  // and some on the new: both hold the data, so both stay taken.
  ZYNK_RETURN_IF_ERROR(rc);
  for (std::uint32_t i = 0; i < changes.Count(); ++i) (void)m_v->FreeClustersLater(changes[i].from, changes[i].count);
  // (The freeing becomes durable with the next step's copy: lost, it leaves
  // clusters marked that no stream names, given back at the next run.)
  ZYNK_RETURN_IF_ERROR(m_v->Flush());
  for (std::uint32_t i = 0; i < changes.Count(); ++i) {
    const t_Change& c = changes[i];
    const std::uint32_t s = jobs[c.slot].stream;
    if (!MapRemove(s, c.from, c.count) || !MapAdd(t_DefragExtent{c.to, c.count, s, c.vcn})) {
      return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
    MarkFlat(m_flat, c.from, c.count, false);
    MarkFlat(m_flat, c.to, c.count, true);
  }
  for (std::uint32_t i = 0; i < changes.Count();) {
    const std::uint32_t slot = changes[i].slot, from = changes[i].from, to = changes[i].to;
    std::uint32_t total = 0;
    for (; i < changes.Count() && changes[i].slot == slot; ++i) total += changes[i].count;
    t_DefragStream& st = m_map.streams[jobs[slot].stream];
    st.fragments = Fragments(*jobs[slot].fresh, &st.firstLcn);
    moved += total;
    SendMove(m_message, m_codes.move, from, to, total, 3, m_flat != nullptr ? m_flat->handle : kNullHandle);
  }
  return 0;
}

bool CMover::MapRemove(std::uint32_t stream, std::uint32_t lcn, std::uint32_t count) {
  while (count != 0) {
    const std::uint32_t i = FirstEnding(lcn);
    if (i >= m_map.extents.Count() || m_map.extents[i].lcn > lcn || m_map.extents[i].stream != stream) return false;
    t_DefragExtent e = m_map.extents[i];
    const std::uint32_t k = std::min(count, e.lcn + e.count - lcn);
    m_map.extents.Erase(i);
    // What is left of the extent on either side stays.
    if (lcn + k < e.lcn + e.count &&
        !m_map.extents.Insert(i, t_DefragExtent{lcn + k, e.lcn + e.count - lcn - k, stream, e.vcn + (lcn + k - e.lcn)})) {
      return false;
    }
    if (e.lcn < lcn && !m_map.extents.Insert(i, t_DefragExtent{e.lcn, lcn - e.lcn, stream, e.vcn})) return false;
    lcn += k;
    count -= k;
  }
  return true;
}

bool CMover::MapAdd(const t_DefragExtent& e) { return m_map.extents.Insert(FirstEnding(e.lcn), e); }

std::uint32_t CMover::MoveMft(std::uint32_t s, bool* done) {
  t_DefragStream& st = m_map.streams[s];
  std::uint32_t at = 0;
  if (!BestFit(st.clusters, 0, 0, &at)) {
    st.refused = kMftNeedsRun;
    return 0;
  }
  CRunArray before(m_m, 0xFFFFFFFF);
  ZYNK_RETURN_IF_ERROR(LoadRuns(s, &before));
  const char* refused = nullptr;
  ZYNK_RETURN_IF_ERROR(m_v->MoveMftToRun(at, m_buffer, m_bufferClusters, m_message, &refused));
  if (refused != nullptr) {
    st.refused = refused;
    return 0;
  }
  for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; before.GetRun(i, &vcn, &lcn, &n); ++i) {
    if (lcn == kSparseLcn) continue;
    if (!MapRemove(s, lcn, n)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    MarkFlat(m_flat, lcn, n, false);
  }
  if (!MapAdd(t_DefragExtent{at, st.clusters, s, 0})) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  MarkFlat(m_flat, at, st.clusters, true);
  SendMove(m_message, m_codes.move, st.firstLcn, at, st.clusters, 3, m_flat != nullptr ? m_flat->handle : kNullHandle);
  moved += st.clusters;
  st.fragments = 1;
  st.firstLcn = at;
  *done = true;
  return 0;
}

std::uint32_t CMover::Place(std::uint32_t s, bool progress, bool* done) {
  *done = false;
  t_DefragStream& st = m_map.streams[s];
  st.refused = nullptr;
  if (st.fragments < 2) {
    *done = true;
    return 0;
  }
  if (st.flags & kStreamMft) return MoveMft(s, done);
  CRunArray runs(m_m, 0xFFFFFFFF), fresh(m_m, 0xFFFFFFFF);
  std::uint32_t at = 0;
  // Its own clusters become free as it moves, but not before the copy
  // that needs the room is made.
  if (FreeClusters() < st.clusters) {
    st.refused = kNoRoomInTotal;
    return 0;
  }
  const char* refused = nullptr;
  if (!BestFit(st.clusters, 0, 0, &at)) {
    // A place whose clearing meets a stream that cannot move out of it is
    // given up for the next best that avoids that stream.
    CDefragList<std::uint32_t> shunned(m_m);
    for (std::uint32_t tries = 0;; ++tries) {
      if (tries == kPlaceTries || !ChooseWindow(s, shunned, &at)) {
        st.refused = tries == 0 ? kNoPlace : kWayBlocked;
        return 0;
      }
      std::uint32_t blocker = kFixedStream;
      ZYNK_RETURN_IF_ERROR(MakeRoom(s, at, &blocker));
      if (blocker == kFixedStream) break;
      if (!shunned.Push(blocker)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
    ZYNK_RETURN_IF_ERROR(MoveOwnOutOfTheWay(s, at, &refused));
    if (refused != nullptr) {
      st.refused = refused;
      return 0;
    }
  }
  ZYNK_RETURN_IF_ERROR(LoadRuns(s, &runs));
  for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0, d = 0; runs.GetRun(i, &vcn, &lcn, &n); ++i) {
    if (!fresh.Add(vcn, lcn == kSparseLcn ? kSparseLcn : at + d, n)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    if (lcn != kSparseLcn) d += n;
  }
  ZYNK_RETURN_IF_ERROR(Remap(s, fresh, progress, &refused));
  st.refused = refused;
  *done = refused == nullptr;
  return 0;
}

}  // namespace

std::uint32_t MoveFragmentedStreams(CNtfsFS* volume, CStrings* strings, IMessage* message, const t_DefragCodes& codes,
                                    t_DefragVolume& map, const std::uint32_t* order, std::uint32_t count,
                                    t_FlatBitmap* flat, std::uint64_t* moved) {
  *moved = 0;
  CMemoryManager* m = volume->GetMemoryManager();
  auto* buffer = static_cast<std::uint8_t*>(m->Malloc(std::max<std::uint32_t>(kCopyBytes, volume->GetClusterSize())));
  if (buffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  CMover mover(volume, message, codes, map, flat, buffer);
  std::uint8_t on = 1;
  std::uint32_t rc = 0;
  // Progress counts the clusters of the streams to make contiguous; a
  // stream left as it is counts as done.
  std::uint64_t done = 0;
  // The candidates in the caller's order, then once or twice more those
  // that moves out of another's way left in more pieces than before.
  for (std::uint32_t round = 0; rc == 0 && round < 3; ++round) {
    bool again = false;
    for (std::uint32_t i = 0; rc == 0 && i < (round == 0 ? count : map.streams.Count()); ++i) {
      const std::uint32_t s = round == 0 ? order[i] : i;
      t_DefragStream& st = map.streams[s];
      const bool worse = st.fragments > 1 && st.fragments > st.before;
      if (round == 0 ? !(st.flags & kStreamCandidate) : !worse) continue;
      if ((st.flags & (kStreamMovable | kStreamMft)) == 0) continue;
      if (message != nullptr) {
        // Between moves only: a move once begun is finished.
        if (message->IsCancelled(false)) {
          rc = ZYNK_FAIL(ZYNK_ERR_CANCELLED);
          break;
        }
        if (round == 0) message->SetPosition(done);
      }
      if (round == 0) done += st.clusters;
      if (message != nullptr && codes.cancel != 0) (void)message->SyncRequest(codes.cancel, nullptr);
      bool placed = false;
      rc = mover.Place(s, round == 0, &placed);
      if (message != nullptr && codes.cancel != 0) (void)message->SyncRequest(codes.cancel, &on);
      if (rc == ZYNK_ERR_CANT_READ) {
        rc = AskPastBadBlocks(volume, strings, message, codes, st.record) ? 0 : ZYNK_FAIL(ZYNK_ERR_CANCELLED);
        continue;
      }
      again = again || (rc == 0 && placed);
    }
    if (round != 0 && !again) break;
  }
  if (rc == 0 && message != nullptr) message->SetPosition(done);
  // What is left fragmented, and why.
  for (std::uint32_t s = 0; rc == 0 && message != nullptr && s < map.streams.Count(); ++s) {
    const t_DefragStream& st = map.streams[s];
    if (st.fragments < 2 || st.refused == nullptr) continue;
    char name[3 * 255 + 1 + 3 * 255 + 1];
    DefragStreamName(volume, strings, map, st, name, sizeof name);
    message->Print(1, "\"%s\" is left fragmented: %s", name, st.refused);
  }
  *moved = mover.moved;
  m->Free(buffer);
  return rc;
}

}  // namespace ZYNK
