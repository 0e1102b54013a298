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
// in its way whole) then moves whole, one stream a step (MoveStream).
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

// A stream moved whole into its place, as one step: its runs become one
// run per extent, so its records always have room for them.
EngineError CNtfsDefrag::MoveStream(std::uint64_t number, std::uint32_t stream, std::uint64_t target, bool* ok) {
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
  for (const Piece& piece : st.pieces) {
    Runs runs;
    for (const Span& r : piece.e.runs) {
      if (r.sparse) {
        runs.push_back(r);
        continue;
      }
      runs.push_back({target + k, r.length, false});
      // Pieces already at their place are not copied.
      for (std::uint64_t x = 0; x < r.length;) {
        const bool placed = r.lcn + x == target + k + x;
        std::uint64_t y = x + 1;
        while (y < r.length && (r.lcn + y == target + k + y) == placed) ++y;
        if (!placed) copies.push_back({r.lcn + x, target + k + x, y - x, noData});
        x = y;
      }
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
    ZNTFS_RETURN_IF_ERROR(ClearWindow(plan[i].target, sizes[i], plan[i].record, plan[i].stream, &ok));
    if (ok) ZNTFS_RETURN_IF_ERROR(MoveStream(plan[i].record, plan[i].stream, plan[i].target, &ok));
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
