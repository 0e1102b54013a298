// The FAT resize's steps 1-3: cluster numbers rewritten in every directory,
// the units moved, and the tails of directory clusters that grew cleared.
#include "vavezu/fat/FatResizeStages.h"

namespace fatresize {

// ---- steps -------------------------------------------------------------------------

void CFatResize::FixDirEntries(std::uint8_t* entries, std::uint32_t count) {
  const bool oldFat32 = m_h.oldType == fscore::kFsFat32, newFat32 = m_h.newType == fscore::kFsFat32;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* e = entries + std::size_t{i} * 32;
    // A 0 byte ends the directory: what follows it is stale.
    if (e[0] == 0) break;
    if (e[0] == kFatDeletedEntry || e[11] == kFatAttrLongName || (e[11] & kFatAttrVolumeId)) continue;
    const std::uint32_t c = FatEntryFirstCluster(e, oldFat32);
    std::uint32_t n = 0;
    if (c < 2) {
      // Bytes 20-21 of a FAT12/16 entry may hold an OS/2 attribute handle,
      // also when the entry has no cluster: on FAT32 they would name one.
      if (newFat32 && !oldFat32) zbits::PutLE16(e + 20, 0);
      continue;
    }
    // The extended-attribute file is whole new clusters long.
    if (m_h.eaUnits && c == m_h.eaHead && std::memcmp(e, kEaFileName, 11) == 0) zbits::PutLE32(e + 28, m_h.eaBytes);
    if (oldFat32 && c == m_h.oldRootCluster && !newFat32) {
      n = 0;  // ".." of a child of the root that becomes the fixed region
    } else {
      n = c - 2 < m_h.oldClusters ? NewClusterOfOld(c) : 0;
      if (n == 0) {
        e[0] = kFatDeletedEntry;
        continue;
      }
    }
    zbits::PutLE16(e + 26, static_cast<std::uint16_t>(n));
    if (oldFat32 || newFat32) zbits::PutLE16(e + 20, static_cast<std::uint16_t>(newFat32 ? n >> 16 : 0));
  }
}

std::uint32_t CFatResize::DirectoryUnits(std::vector<std::uint32_t>* units) const {
  for (std::uint32_t first : m_dirUnits) {
    std::int64_t i = RecordOf(first);
    while (true) {
      if (i < 0 || units->size() > m_moves.size()) return fscore::kCodeInternal;
      try {
        units->push_back(m_moves[i].source);
      } catch (const std::bad_alloc&) {
        return fscore::kCodeNoMemory;
      }
      if (m_moves[i].flags & kRecChainEnd) break;
      // Dropped units never belong to a directory.
      i = RecordOf(m_moves[i].link);
    }
  }
  return 0;
}

std::uint32_t CFatResize::FixDirectories() {
  ReportText("Dir structure correction ...\n");
  const std::uint32_t bytes = m_h.unit * 512;
  // Directory units in order, rewritten a buffer at a time: the
  // position is twice the first unit of the buffer, plus one while the
  // rewritten buffer is saved but not all written back.
  std::vector<std::uint32_t> units;
  if (const std::uint32_t code = DirectoryUnits(&units)) return code;
  const std::uint32_t perBuffer = WorkUnits();
  std::vector<std::uint8_t> buf(std::size_t{perBuffer} * bytes);
  std::vector<std::uint32_t> copyTargets(m_copy ? perBuffer : 0);
  const std::uint32_t start = m_job->resumeStep == 1 ? m_job->resumePosition.Get() : 0;
  for (std::uint32_t p = 0; p < units.size() && start != kRootFixed; p += perBuffer) {
    const std::uint32_t n = std::min<std::uint32_t>(perBuffer, static_cast<std::uint32_t>(units.size() - p));
    if (start >= 2 * (p + n)) continue;
    if (start == 2 * p + 1) {
      if (LoadWorkBuffer(n * m_h.unit, buf.data()) != 0) return fscore::kCodeBadRestartData;
    } else {
      for (std::uint32_t k = 0; k < n; ++k) {
        if (const EngineError e = UnitIo(bio::kAbsRetry, units[p + k], 1, buf.data() + std::size_t{k} * bytes)) return e;
        FixDirEntries(buf.data() + std::size_t{k} * bytes, bytes / 32);
      }
      if (Saved() && SaveWorkBuffer(n * m_h.unit, buf.data()) != 0) return fscore::kCodeIoError;
      if (const std::uint32_t code = SetPosition(1, 2 * p + 1)) return code;
    }
    // Back where each unit stands (a copy: to its new place on the target),
    // a run of neighbours at a time. With the buffer saved the runs need not
    // be durable one by one: a resume writes them all again, and one sync
    // makes them durable before the position that names them written.
    std::uint32_t* dest = units.data() + p;
    if (m_copy) {
      for (std::uint32_t k = 0; k < n; ++k) {
        MoveRecord& r = m_moves[static_cast<std::size_t>(RecordOf(units[p + k]))];
        r.flags |= kRecMoved;
        copyTargets[k] = r.target;
      }
      dest = copyTargets.data();
    }
    const std::uint8_t ioFlags = m_out.ioFlags;
    const bool lazy = Saved() && !(WriteFlags() & bio::kAbsVerify);
    if (lazy) m_out.ioFlags |= bio::kIoNoFlush;
    EngineError e = 0;
    for (std::uint32_t k = 0; k < n && e == 0;) {
      std::uint32_t run = 1;
      while (k + run < n && dest[k + run] == dest[k] + run) ++run;
      e = UnitIo(WriteFlags(), dest[k], run, buf.data() + std::size_t{k} * bytes);
      k += run;
    }
    m_out.ioFlags = ioFlags;
    if (e != 0) return e;
    if (lazy && SyncDrive(&m_out) != 0) return fscore::kCodeIoError;
    if (const std::uint32_t code = SetPosition(1, 2 * (p + n))) return code;
  }
  if (!m_rootFixed) {
    FixDirEntries(m_root.data(), static_cast<std::uint32_t>(m_root.size() / 32));
    m_rootFixed = true;
    // The files keep the root as it was: the position says it is rewritten.
    if (Saved() && !m_tempFiles && SaveRootArea(true) != 0) return fscore::kCodeIoError;
  }
  if (const std::uint32_t code = SetPosition(1, kRootFixed)) return code;
  return CorrectEaFile();
}

std::uint32_t CFatResize::MoveData() {
  ReportText("Data moving ...\n");
  ReportBeginPercent();
  const std::uint32_t unitBytes = m_h.unit * 512, k1 = m_h.k1;
  // The buffer holds whole new clusters; the units are taken in the order of
  // their targets, so a batch is one run of new clusters, written in one
  // transfer, its sources read in runs. The units of a moved cluster that no
  // data fills are written as zeros (they were claimed with it).
  const std::uint32_t perBuffer = std::max<std::uint32_t>(k1, kMoveDataBytes / unitBytes / k1 * k1);
  bio::IoBuffer buf = bio::NewIoBuffer(std::size_t{perBuffer} * unitBytes);
  if (!buf) return fscore::kCodeNoMemory;
  // No target holds old data, so a resume may repeat any number of moves:
  // the step needs its position recorded only as it begins and ends (within
  // it, rarely, to bound what a resume repeats), and the batches are not
  // flushed one by one. The disk layer makes them durable before its next
  // flushed write, the position among them.
  struct Restore {
    DriveParams& drive;
    const DriveParams kept;
    ~Restore() { drive = kept; }
  } restore{m_out, m_out};
  if (!(WriteFlags() & bio::kAbsVerify)) m_out.ioFlags |= bio::kIoNoFlush;
  CRecordPace pace(CRecordPace::kRepeatableTime);
  // The disk writes while the next batches are read.
  bio::CWritebackPace writeback;
  // What a position names as moved is durable before the position is, on
  // whichever disk the record lives.
  const auto record = [&](std::uint32_t step, std::uint32_t position) -> std::uint32_t {
    if (Saved() && SyncDrive(&m_out) != 0) return fscore::kCodeIoError;
    return SetPosition(step, position);
  };
  // In place, units that stay are not touched and the targets of the others
  // rise along the list (the position is a record index). A copy writes
  // every unit that step 1 did not, sorted by target.
  const std::uint8_t skip = m_copy ? kRecDropped | kRecMoved : kRecDropped | kRecStays;
  std::vector<std::uint32_t> order;
  try {
    for (std::uint32_t i = 0; i < m_moves.size(); ++i)
      if (!(m_moves[i].flags & skip)) order.push_back(i);
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  if (m_copy)
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t x, std::uint32_t y) { return m_moves[x].target < m_moves[y].target; });
  const std::uint32_t from = m_job->resumeStep == 2 ? m_job->resumePosition.Get() : 0;
  std::size_t i = std::lower_bound(order.begin(), order.end(), from) - order.begin();
  if (m_copy) i = 0;
  const auto rec = [&](std::size_t k) -> const MoveRecord& { return m_moves[order[k]]; };
  std::uint32_t lastPercent = 101;
  while (i < order.size()) {
    const std::uint32_t first = m_h.u1 + (rec(i).target - m_h.u1) / k1 * k1;
    std::uint32_t end = first + k1;  // one past the batch's last unit
    std::size_t j = i + 1;
    for (; j < order.size(); ++j) {
      const MoveRecord& q = rec(j);
      if (q.target < end) continue;  // in the batch's last cluster
      const std::uint32_t cluster = m_h.u1 + (q.target - m_h.u1) / k1 * k1;
      if (cluster != end || cluster + k1 - first > perBuffer) break;
      end = cluster + k1;
    }
    if (pace.Due(std::uint64_t{end - first} * m_h.unit))
      if (const std::uint32_t code = record(2, order[i])) return code;
    std::memset(buf.get(), 0, std::size_t{end - first} * unitBytes);
    for (std::size_t k = i; k < j;) {
      std::size_t n = 1;
      while (k + n < j && rec(k + n).source == rec(k).source + n && rec(k + n).target == rec(k).target + n) ++n;
      std::uint8_t* slot = buf.get() + std::size_t{rec(k).target - first} * unitBytes;
      if (const EngineError e = UnitIo(bio::kAbsRetry, rec(k).source, static_cast<std::uint32_t>(n), slot)) return e;
      k += n;
    }
    if (const EngineError e = UnitIo(WriteFlags(), first, end - first, buf.get())) return e;
    if (m_out.ioFlags & bio::kIoNoFlush) writeback.Wrote(m_out, std::uint64_t{end - first} * m_h.unit);
    i = j;
    const std::uint32_t percent = static_cast<std::uint32_t>(i * 100 / order.size());
    if (percent != lastPercent) ReportProgress(percent, 100, 0);
    lastPercent = percent;
  }
  ReportEndPercent();
  return record(3, 0);
}

std::uint32_t CFatResize::CleanClusters() {
  if (m_h.k1 > 1) {
    ReportText("Cleaning clusters ...\n");
    std::vector<std::uint8_t> zero(std::size_t{m_h.k1 - 1} * m_h.unit * 512, 0);
    for (const MoveRecord& r : m_moves) {
      if (!(r.flags & kRecDirEnd) || (r.flags & kRecDropped)) continue;
      const std::uint32_t inCluster = (r.target - m_h.u1) % m_h.k1;
      if (inCluster + 1 == m_h.k1) continue;
      if (const EngineError e = UnitIo(WriteFlags(), r.target + 1, m_h.k1 - 1 - inCluster, zero.data())) return e;
    }
  }
  return SetPosition(4, 0);
}

}  // namespace fatresize
