// The NTFS volume defragmenter's layout and the moves that carry it out.
//
// The layout is settled first: every stream, in the order the host asks
// for, gets the first place from the cursor on that holds no clusters that
// stay, the cursor going on past it; a stream already at the cursor stays.
// Then the streams move into their places run by run, many at once: in
// each round every run whose place is free goes there, all of them in one
// step (their data copied and synced, their records rewritten and synced,
// then their old clusters given up), so that a round frees the places of
// the next. A run moves whole, so a stream never has more runs than it had.
// Where no place is free (what lies in one is waiting for a place that
// something else holds), the runs in the way of the waiting places go to
// the highest free clusters outside the places, the cheapest places first
// and as many as the free space holds, all in one step: each round costs
// two syncs however little it moves, and moving a run twice costs less.
// So most contents move once, straight to their place, and the syncs are
// a few per round, not per file. A stream the rounds leave behind (its
// records have no room for the runs between, or no free run holds what is
// in its way whole) then moves whole, one stream a step, or a piece at a
// time where the free space cannot hold what lies in its place (MoveRuns):
// so a stream larger than the free space is packed too.
#include <algorithm>
#include <cstring>
#include <new>

#include "bio/TextLog.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/NtfsDefragObject.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/ntdefrag"

namespace ntfsdefragimpl {

EngineError CNtfsDefrag::PlanRecord(std::uint64_t number, std::uint64_t* cursor, std::vector<Placement>& plan) {
  if (!m_records[number].movable) return zerr::kSuccess;
  bool asked = false;
  for (std::uint32_t index = 0; !m_stop; ++index) {
    Records recs;
    std::vector<Stream> streams;
    bool sound = true;
    ZNTFS_RETURN_IF_ERROR(LoadStreams(number, recs, streams, &sound));
    if (!sound) return ZNTFS_FAIL(80);
    if (index >= streams.size()) break;
    const Stream& st = streams[index];
    // $MFT's data moves now, the boot sectors with it; the streams after
    // it are placed behind it.
    if (st.mft) ZNTFS_RETURN_IF_ERROR(MoveMft(st, cursor));
    if (st.fixed) continue;
    std::uint64_t count = 0;
    bool inPlace = true;
    std::uint64_t k = *cursor;
    for (const Piece& p : st.pieces)
      for (const Span& r : p.e.runs) {
        if (r.sparse) continue;
        inPlace = inPlace && r.lcn == k;
        k += r.length;
        count += r.length;
      }
    if (count == 0) continue;
    if (m_progress && m_plan) m_progress->Advance(CUInt64::FromValue(count));
    if (inPlace) {
      *cursor += count;
      continue;
    }
    std::uint64_t target = kNoPlace;
    bool badSkip = false;
    if (FindTarget(*cursor, count, &target, &badSkip) && badSkip && m_plan && !asked) {
      bool go = true;
      ZNTFS_RETURN_IF_ERROR(AskBadBlockPlacement(number, &go));
      if (!go) {
        m_declined = true;
        return NtfsQuietStop;
      }
      asked = true;
    }
    try {
      plan.push_back({number, index, target});
    } catch (const std::bad_alloc&) {
      return ZNTFS_FAIL(2);
    }
    if (target != kNoPlace) *cursor = target + count;
  }
  return zerr::kSuccess;
}

// The units in the way of u's place and what moving them out costs (their
// clusters); kNoPlace when one of them cannot move or the cost passes
// `limit`.
std::uint64_t CNtfsDefrag::BlockersOf(const std::vector<Unit>& units, const UnitsByRecord& byRecord, const Unit& u,
                                      std::uint64_t limit, std::vector<std::uint32_t>* blockers) const {
  blockers->clear();
  std::uint64_t cost = 0;
  for (std::uint64_t c = u.to + u.freeAhead; c < u.to + u.count; ++c) {
    if (c % 8 == 0 && c + 8 <= u.to + u.count && m_bitmap[c >> 3] == 0) {
      c += 7;
      continue;
    }
    if (!Used(c)) continue;
    const std::uint32_t owner = m_owner[c];
    if (owner == kNoOwner || owner == kFixedOwner) return kNoPlace;
    const auto it = byRecord.find(owner - 1);
    if (it == byRecord.end()) return kNoPlace;
    std::uint32_t found = ~0u;
    for (const std::uint32_t i : it->second)
      if (!units[i].done && units[i].from <= c && c < units[i].from + units[i].count) {
        found = i;
        break;
      }
    if (found == ~0u || units[found].stuck) return kNoPlace;
    if (std::find(blockers->begin(), blockers->end(), found) == blockers->end()) {
      blockers->push_back(found);
      cost += units[found].count;
      if (cost > limit) return kNoPlace;
    }
    c = units[found].from + units[found].count - 1;
  }
  return cost;
}

// One step for the moves of a round (unit, where it goes), a record's
// moves together: the records are rewritten with the new runs, the data
// copied (CommitAll). A record without room for its new runs keeps them
// all where they lie, its units stuck.
EngineError CNtfsDefrag::CommitUnits(const std::vector<Placement>& plan, std::vector<Unit>& units,
                                     std::vector<std::pair<std::uint32_t, Span>>& moves) {
  std::sort(moves.begin(), moves.end(),
            [](const std::pair<std::uint32_t, Span>& x, const std::pair<std::uint32_t, Span>& y) {
              return x.first < y.first;
            });
  std::vector<Pending> batch;
  std::vector<std::size_t> committed;  // the moves in the batch
  for (std::size_t g = 0; g < moves.size();) {
    // The units of one record lie side by side (the plan's order).
    const std::uint64_t record = plan[units[moves[g].first].placement].record;
    std::size_t end = g;
    while (end < moves.size() && plan[units[moves[end].first].placement].record == record) ++end;
    Records recs;
    std::vector<Stream> streams;
    bool sound = true;
    ZNTFS_RETURN_IF_ERROR(LoadStreams(record, recs, streams, &sound));
    if (!sound) return ZNTFS_FAIL(80);
    std::vector<Copy> copies;
    std::vector<std::uint64_t> touched;
    Runs newBitmap, newMirror;
    bool room = true;
    std::uint64_t matched = 0, wanted = 0;
    for (std::size_t s = g; s < end && room;) {
      const std::uint32_t placement = units[moves[s].first].placement;
      std::size_t sEnd = s;
      while (sEnd < end && units[moves[sEnd].first].placement == placement) ++sEnd;
      if (plan[placement].stream >= streams.size()) return ZNTFS_FAIL(80);
      const Stream& st = streams[plan[placement].stream];
      const bool noData = st.noData || st.bitmap;
      Runs whole;
      std::uint64_t k = 0;  // data clusters of the stream before the run
      std::size_t m = s;
      for (const Piece& piece : st.pieces) {
        Runs runs;
        bool changed = false;
        for (const Span& r : piece.e.runs) {
          if (r.sparse) {
            runs.push_back(r);
            continue;
          }
          for (std::uint64_t x = 0; x < r.length;) {
            const std::uint64_t at = k + x;
            while (m < sEnd && units[moves[m].first].offset + units[moves[m].first].count <= at) ++m;
            std::uint64_t n = r.length - x;
            if (m < sEnd && units[moves[m].first].offset <= at) {
              const Unit& u = units[moves[m].first];
              n = std::min(n, u.offset + u.count - at);
              // The record names the clusters the unit says it lies in.
              if (r.lcn + x != u.from + (at - u.offset)) return ZNTFS_FAIL(80);
              const std::uint64_t dest = moves[m].second.lcn + (at - u.offset);
              runs.push_back({dest, n, false});
              copies.push_back({r.lcn + x, dest, n, noData});
              matched += n;
              changed = true;
            } else {
              if (m < sEnd) n = std::min(n, units[moves[m].first].offset - at);
              runs.push_back({r.lcn + x, n, false});
            }
            x += n;
          }
          k += r.length;
        }
        whole.insert(whole.end(), runs.begin(), runs.end());
        if (!changed) continue;
        bool put = true;
        ZNTFS_RETURN_IF_ERROR(PutPieceRuns(m_v.get(), recs, m_rec, piece, runs, &put));
        if (!put) {
          room = false;
          break;
        }
        if (std::find(touched.begin(), touched.end(), piece.record) == touched.end()) touched.push_back(piece.record);
      }
      if (st.bitmap) newBitmap = whole;
      if (st.mirror) newMirror = whole;
      for (std::size_t i = s; i < sEnd; ++i) wanted += units[moves[i].first].count;
      s = sEnd;
    }
    if (!room) {
      for (std::size_t i = g; i < end; ++i) {
        Unit& u = units[moves[i].first];
        u.stuck = true;
        // A place held for the run outside its own is given back.
        if (moves[i].second.lcn != u.to) Mark(moves[i].second.lcn, moves[i].second.length, false, kNoOwner);
      }
      g = end;
      continue;
    }
    if (matched != wanted) return ZNTFS_FAIL(80);
    for (std::size_t i = g; i < end; ++i) {
      const Unit& u = units[moves[i].first];
      if (moves[i].second.lcn != u.to) continue;
      for (std::uint64_t c = u.to; c < u.to + u.count; ++c)
        if (Used(c)) return ZNTFS_FAIL(80);
    }
    std::sort(touched.begin(), touched.end());
    ZNTFS_RETURN_IF_ERROR(Batch(record, recs, touched, std::move(copies), newBitmap, newMirror, batch));
    try {
      for (std::size_t i = g; i < end; ++i) committed.push_back(i);
    } catch (const std::bad_alloc&) {
      return ZNTFS_FAIL(2);
    }
    g = end;
  }
  if (batch.empty()) return zerr::kSuccess;
  ZNTFS_RETURN_IF_ERROR(CommitAll(batch));
  for (const std::size_t i : committed) {
    Unit& u = units[moves[i].first];
    if (moves[i].second.lcn == u.to)
      u.done = true;
    else
      u.from = moves[i].second.lcn;
  }
  return zerr::kSuccess;
}

static bool SameRuns(const Runs& a, const Runs& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].sparse != b[i].sparse || a[i].length != b[i].length || (!a[i].sparse && a[i].lcn != b[i].lcn))
      return false;
  return true;
}

// The stream's data clusters [from, from + count) moved into their place
// (the stream's from `target` on), as one step; the others stay where they
// lie. Moved whole its runs become one run per extent, so its records
// always have room for them.
EngineError CNtfsDefrag::MoveStream(std::uint64_t number, std::uint32_t stream, std::uint64_t target,
                                    std::uint64_t from, std::uint64_t count, bool* ok) {
  *ok = true;
  Records recs;
  std::vector<Stream> streams;
  bool sound = true;
  ZNTFS_RETURN_IF_ERROR(LoadStreams(number, recs, streams, &sound));
  if (!sound || stream >= streams.size()) return ZNTFS_FAIL(80);
  const Stream& st = streams[stream];
  const bool noData = st.noData || st.bitmap;
  std::vector<Copy> copies;
  std::vector<std::uint64_t> touched;
  Runs whole;
  std::uint64_t k = 0;
  const auto append = [](Runs& runs, const Span& r) {
    if (r.length == 0) return;
    if (!runs.empty() && !runs.back().sparse && runs.back().lcn + runs.back().length == r.lcn)
      runs.back().length += r.length;
    else
      runs.push_back(r);
  };
  for (const Piece& piece : st.pieces) {
    Runs runs;
    for (const Span& r : piece.e.runs) {
      if (r.sparse) {
        runs.push_back(r);
        continue;
      }
      const std::uint64_t lo = std::clamp(from, k, k + r.length), hi = std::clamp(from + count, k, k + r.length);
      append(runs, {r.lcn, lo - k, false});
      append(runs, {target + lo, hi - lo, false});
      // Pieces already at their place are not copied.
      if (hi > lo && r.lcn + (lo - k) != target + lo)
        copies.push_back({r.lcn + (lo - k), target + lo, hi - lo, noData});
      append(runs, {r.lcn + (hi - k), k + r.length - hi, false});
      k += r.length;
    }
    whole.insert(whole.end(), runs.begin(), runs.end());
    if (SameRuns(runs, piece.e.runs)) continue;
    bool put = true;
    ZNTFS_RETURN_IF_ERROR(PutPieceRuns(m_v.get(), recs, m_rec, piece, runs, &put));
    if (!put) {
      // No room in the record for the new runs: the stream stays.
      *ok = false;
      return zerr::kSuccess;
    }
    touched.push_back(piece.record);
  }
  if (copies.empty()) return zerr::kSuccess;
  for (const Copy& x : copies)
    for (std::uint64_t c = x.to; c < x.to + x.count; ++c)
      if (Used(c)) return ZNTFS_FAIL(80);  // ClearWindow left the place free
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  std::vector<Pending> batch;
  ZNTFS_RETURN_IF_ERROR(Batch(number, recs, touched, std::move(copies), st.bitmap ? whole : Runs{},
                              st.mirror ? whole : Runs{}, batch));
  return ZNTFS_PASS(CommitAll(batch));
}

// Makes the window free for stream `selfStream` of record `self` (~0u:
// none), whose place begins at `selfTarget`: all else in it moves out, in
// one step (one sync before and one after all its records). *ok false,
// nothing changed, when the free space or a record has no room for it.
EngineError CNtfsDefrag::ClearWindow(const Window& w, std::uint64_t self, std::uint32_t selfStream,
                                     std::uint64_t selfTarget, bool* ok) {
  *ok = true;
  const std::uint64_t first = w.first, end = w.first + w.count;
  std::vector<Pending> batch;
  std::vector<std::uint32_t> done;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held;  // clusters taken while the others are placed
  const auto release = [&](std::size_t from) {
    for (std::size_t i = from; i < held.size(); ++i) Mark(held[i].first, held[i].second, false, kNoOwner);
    held.resize(from);
  };
  // New clusters for n clusters that move out, past the rest of the place
  // where the free space allows: what lands there would move out again.
  const auto evict = [&](std::uint64_t from, std::uint64_t n, bool noData, std::uint32_t owner, Runs& runs,
                         std::vector<Copy>& copies, bool* placed) -> EngineError {
    Runs to;
    *placed = false;
    if (w.keepEnd > end) {
      ZNTFS_RETURN_IF_ERROR(PlaceEvicted(n, first, w.keepEnd - first, false, &to, placed));
      if (!*placed) to.clear();
    }
    if (!*placed) ZNTFS_RETURN_IF_ERROR(PlaceEvicted(n, first, w.count, false, &to, placed));
    if (!*placed) return zerr::kSuccess;
    for (const Span& t : to) {
      copies.push_back({from, t.lcn, t.length, noData});
      Mark(t.lcn, t.length, true, owner);
      held.push_back({t.lcn, t.length});
      runs.push_back(t);
      from += t.length;
    }
    return zerr::kSuccess;
  };
  for (std::uint64_t c = first; c < end; ++c) {
    const std::uint32_t owner = m_owner[c];
    if (owner == kNoOwner || std::find(done.begin(), done.end(), owner) != done.end()) continue;
    if (owner == kFixedOwner) {
      release(0);
      return ZNTFS_FAIL(80);
    }
    const std::uint64_t o = owner - 1;
    const std::size_t mark = held.size();
    // In pieces first when the window asks for them; an owner whose
    // records have no room for the runs that leaves moves its runs whole.
    for (bool pieces = w.pieces;; pieces = false) {
      Records recs;
      std::vector<Stream> streams;
      bool sound = true;
      EngineError e = LoadStreams(o, recs, streams, &sound);
      if (e == zerr::kSuccess && !sound) e = ZNTFS_FAIL(80);
      std::vector<Copy> copies;
      std::vector<std::uint64_t> touched;
      Runs newBitmap, newMirror;
      bool placed = true, room = true;
      // Each stream's runs inside the window go elsewhere; the stream to
      // be placed keeps those already at their place.
      for (std::uint32_t si = 0; si < streams.size() && e == zerr::kSuccess && placed && room; ++si) {
        const Stream& st = streams[si];
        if (st.fixed) continue;
        const bool isSelf = o == self && si == selfStream;
        const bool noData = st.noData || st.bitmap;
        Runs whole;
        bool streamTouched = false;
        std::uint64_t k = 0;  // data clusters of the stream before this run
        for (const Piece& piece : st.pieces) {
          Runs runs;
          bool touchedPiece = false;
          for (const Span& r : piece.e.runs) {
            if (r.sparse) {
              runs.push_back(r);
              continue;
            }
            // A run that reaches into the window moves whole, unless the
            // window asks for pieces: its owner keeps as many runs as it
            // has.
            const auto stays = [&](std::uint64_t x) {
              const bool within = x >= first && x < end;
              return (pieces && !within) || (isSelf && within && x == selfTarget + k + (x - r.lcn));
            };
            const bool inside = r.lcn < end && r.lcn + r.length > first;
            for (std::uint64_t x = r.lcn; x < r.lcn + r.length && e == zerr::kSuccess && placed;) {
              const bool here = !inside || stays(x);
              std::uint64_t y = inside ? x + 1 : r.lcn + r.length;
              while (y < r.lcn + r.length && stays(y) == here) ++y;
              if (here) {
                runs.push_back({x, y - x, false});
              } else {
                e = evict(x, y - x, noData, owner, runs, copies, &placed);
                touchedPiece = true;
              }
              x = y;
            }
            k += r.length;
          }
          if (e != zerr::kSuccess || !placed) break;
          whole.insert(whole.end(), runs.begin(), runs.end());
          if (!touchedPiece) continue;
          e = PutPieceRuns(m_v.get(), recs, m_rec, piece, runs, &room);
          if (e != zerr::kSuccess || !room) break;
          streamTouched = true;
          if (std::find(touched.begin(), touched.end(), piece.record) == touched.end()) touched.push_back(piece.record);
        }
        if (streamTouched && st.bitmap) newBitmap = whole;
        if (streamTouched && st.mirror) newMirror = whole;
      }
      // (An owner map that names a record holding none of it is broken.)
      if (e == zerr::kSuccess && room && placed && touched.empty() && o != self) e = ZNTFS_FAIL(80);
      if (e == zerr::kSuccess && room && placed && !touched.empty())
        e = Batch(o, recs, touched, std::move(copies), newBitmap, newMirror, batch);
      if (e != zerr::kSuccess) {
        release(0);
        return e;
      }
      if (room && placed) break;
      // Whole runs need more free space than pieces, none more room.
      if (!pieces || !placed) {
        release(0);
        *ok = false;
        return zerr::kSuccess;
      }
      release(mark);
    }
    done.push_back(owner);
  }
  if (batch.empty()) return zerr::kSuccess;
  return ZNTFS_PASS(CommitAll(batch));
}

// A stream the rounds left behind goes to its place whole when what lies
// there fits elsewhere whole, else a piece at a time from its start, as
// large a piece as the free space allows: the clusters inside the piece's
// place move out (past the stream's place where they can, to the highest
// free clusters) and the piece moves in, each a step of its own. So a
// stream larger than the free space is packed like any other. A piece
// whose owners' records have no room for the runs it leaves is tried
// smaller; where not one cluster can go, the rest of the stream stays.
EngineError CNtfsDefrag::MoveRuns(const Placement& p, std::uint64_t size, bool* ok) {
  const std::uint64_t end = p.target + size;
  ZNTFS_RETURN_IF_ERROR(ClearWindow(Window{p.target, size, end, false}, p.record, p.stream, p.target, ok));
  if (*ok) ZNTFS_RETURN_IF_ERROR(MoveStream(p.record, p.stream, p.target, 0, size, ok));
  for (std::uint64_t k = 0, m = size; !*ok && !m_stop;) {
    bool done = true;
    ZNTFS_RETURN_IF_ERROR(ClearWindow(Window{p.target + k, m, end, true}, p.record, p.stream, p.target, &done));
    if (done) ZNTFS_RETURN_IF_ERROR(MoveStream(p.record, p.stream, p.target, k, m, &done));
    if (done) {
      k += m;
      m = size - k;
      *ok = m == 0;
    } else if (m > 1) {
      m = (m + 1) / 2;
    } else {
      return zerr::kSuccess;  // not even one cluster finds room: the rest stays
    }
  }
  return zerr::kSuccess;
}

EngineError CNtfsDefrag::PlaceStreams(const std::vector<Placement>& plan) {
  std::vector<Unit> units;
  UnitsByRecord byRecord;
  std::vector<std::uint64_t> sizes;  // each placement's data clusters
  try {
    m_reserved.assign(m_bitmap.size(), 0);
    for (std::uint32_t i = 0; i < plan.size(); ++i) {
      const Placement& p = plan[i];
      Records recs;
      std::vector<Stream> streams;
      bool sound = true;
      ZNTFS_RETURN_IF_ERROR(LoadStreams(p.record, recs, streams, &sound));
      if (!sound || p.stream >= streams.size()) return ZNTFS_FAIL(80);
      std::uint64_t k = 0;
      for (const Piece& piece : streams[p.stream].pieces)
        for (const Span& r : piece.e.runs) {
          if (r.sparse) continue;
          const std::uint64_t to = p.target == kNoPlace ? kNoPlace : p.target + k;
          if (r.lcn != to) {
            byRecord[p.record].push_back(static_cast<std::uint32_t>(units.size()));
            units.push_back({i, k, r.length, r.lcn, to, 0, false, false});
          }
          k += r.length;
        }
      sizes.push_back(k);
      if (p.target != kNoPlace)
        for (std::uint64_t c = p.target; c < p.target + k; ++c)
          m_reserved[c >> 3] = static_cast<std::uint8_t>(m_reserved[c >> 3] | 1u << (c & 7));
    }
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  std::vector<std::pair<std::uint32_t, Span>> moves;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> costs;
  std::vector<std::uint32_t> blockers;
  std::vector<std::uint8_t> evicted;
  try {
    evicted.assign(units.size(), 0);
    while (!m_stop) {
      moves.clear();
      for (std::uint32_t i = 0; i < units.size(); ++i) {
        Unit& u = units[i];
        if (u.done || u.stuck || u.to == kNoPlace) continue;
        while (u.freeAhead < u.count && !Used(u.to + u.freeAhead)) ++u.freeAhead;
        if (u.freeAhead == u.count) moves.push_back({i, Span{u.to, u.count, false}});
      }
      if (moves.empty()) {
        costs.clear();
        for (std::uint32_t i = 0; i < units.size(); ++i) {
          const Unit& u = units[i];
          if (u.done || u.stuck || u.to == kNoPlace) continue;
          const std::uint64_t cost = BlockersOf(units, byRecord, u, kNoPlace, &blockers);
          if (cost == kNoPlace) continue;
          costs.push_back({cost, i});
        }
        if (costs.empty()) break;
        std::sort(costs.begin(), costs.end());
        std::fill(evicted.begin(), evicted.end(), 0);
        for (const auto& [cost, i] : costs) {
          BlockersOf(units, byRecord, units[i], kNoPlace, &blockers);
          for (const std::uint32_t b : blockers) {
            if (evicted[b]) continue;
            Runs to;
            bool placed = false;
            ZNTFS_RETURN_IF_ERROR(PlaceEvicted(units[b].count, 0, 0, true, &to, &placed));
            if (!placed) continue;
            // Held while the others of the step are placed.
            Mark(to[0].lcn, to[0].length, true, static_cast<std::uint32_t>(plan[units[b].placement].record + 1));
            evicted[b] = 1;
            moves.push_back({b, to[0]});
          }
        }
        if (moves.empty()) break;
      }
      ZNTFS_RETURN_IF_ERROR(CommitUnits(plan, units, moves));
    }
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  // What did not reach its place stays where it lies now, whole.
  std::vector<const char*> left;
  try {
    left.assign(plan.size(), nullptr);
  } catch (const std::bad_alloc&) {
    return ZNTFS_FAIL(2);
  }
  for (const Unit& u : units)
    if (!u.done && !left[u.placement])
      left[u.placement] = u.to == kNoPlace ? "no place of its size holds no clusters that stay"
                          : u.stuck        ? "its record has no room for its new runs"
                                           : "what lies in its way cannot be moved out of it";
  // A stream whose runs could not go one by one (its records have no room
  // for the runs between, or what is in its way could not go whole to one
  // free run) moves whole, in its own steps: what lies in its place goes
  // out of it first, in pieces where the free space asks for them, to any
  // free clusters but its place.
  m_reserved.clear();
  for (std::uint32_t i = 0; i < plan.size() && !m_stop; ++i) {
    if (!left[i] || plan[i].target == kNoPlace) continue;
    bool ok = true;
    ZNTFS_RETURN_IF_ERROR(MoveRuns(plan[i], sizes[i], &ok));
    if (ok) left[i] = nullptr;
  }
  std::uint64_t logged = ~0ull;
  for (std::uint32_t i = 0; i < plan.size(); ++i) {
    const char* why = left[i];
    if (!why) continue;
      ++m_left;
    const std::uint64_t n = plan[i].record;
    if (m_stop || logged == n || (m_plan && !m_analyseOnly) || m_records[n].fragments <= 1) continue;
    logged = n;
    DebugLogPrintf("NTFS defragmentation: \"%s\" stays in %u fragments: %s\n", PathOf(n).c_str(),
                   m_records[n].fragments, why);
  }
  return zerr::kSuccess;
}

}  // namespace ntfsdefragimpl

#undef ZNTFS_MODULE
