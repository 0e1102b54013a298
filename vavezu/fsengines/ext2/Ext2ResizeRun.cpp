// The ext2/ext3 resize's saved plan, the moves of blocks and inodes, the new
// system areas, and the run that takes the stages in order and resumes them.
#include "vavezu/fsengines/ext2/Ext2ResizeStages.h"

#include <algorithm>

namespace ext2resize {

// Lists and maps as save records.
std::vector<std::uint8_t> PackWords(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out(words.size() * 4 + 4);
  zbits::PutLE32(out.data(), static_cast<std::uint32_t>(words.size()));
  for (std::size_t i = 0; i < words.size(); ++i) zbits::PutLE32(out.data() + 4 + 4 * i, words[i]);
  return out;
}

bool UnpackWords(const std::vector<std::uint8_t>& in, std::vector<std::uint32_t>* words) {
  if (in.size() < 4) return false;
  const std::uint32_t n = zbits::GetLE32(in.data());
  if (in.size() != 4 + std::size_t{n} * 4) return false;
  words->resize(n);
  for (std::uint32_t i = 0; i < n; ++i) (*words)[i] = zbits::GetLE32(in.data() + 4 + 4 * i);
  return true;
}

bool CResize::SavePlanStart() {
  std::vector<std::uint8_t> bad = PackWords(m_oldBad), newBad = PackWords(m_newBad);
  bad.insert(bad.end(), newBad.begin(), newBad.end());
  return m_saver.Write(kRecIndirect, PackWords(m_indirect)) && m_saver.Write(kRecInodes, PackWords(m_inodes)) &&
         m_saver.Write(kRecDirs, PackWords(m_dirs)) && m_saver.Write(kRecOldBad, bad) &&
         m_saver.Write(kRecOldBadIndirect, PackWords(m_oldBadIndirect));
}

bool CResize::LoadPlanStart() {
  std::vector<std::uint8_t> r;
  const auto words = [&](std::uint32_t record, std::vector<std::uint32_t>* out) {
    if (!m_saver.Read(record, &r)) return false;
    if (UnpackWords(r, out)) return true;
    SetError(kErrSave, "restore_list");
    return false;
  };
  if (!words(kRecIndirect, &m_indirect) || !words(kRecInodes, &m_inodes) || !words(kRecDirs, &m_dirs) ||
      !words(kRecOldBadIndirect, &m_oldBadIndirect) || !m_saver.Read(kRecOldBad, &r))
    return false;
  if (r.size() < 4) {
    SetError(kErrSave, "restore_list");
    return false;
  }
  const std::size_t first = 4 + std::size_t{zbits::GetLE32(r.data())} * 4;
  if (first > r.size() || !UnpackWords(std::vector<std::uint8_t>(r.begin(), r.begin() + first), &m_oldBad) ||
      !UnpackWords(std::vector<std::uint8_t>(r.begin() + first, r.end()), &m_newBad)) {
    SetError(kErrSave, "restore_list");
    return false;
  }
  return true;
}

// What stages 6 and 7 need, kept once stage 5 is done.
bool CResize::SavePlanEnd() {
  std::vector<std::uint8_t> super(1024 + sizeof(Layout));
  (void)StoreRecord(m_new, super.data(), super.size());
  std::memcpy(super.data() + 1024, &m_newLay, sizeof(Layout));
  std::vector<std::uint8_t> map;
  const auto put = [&](std::uint32_t v) {
    map.resize(map.size() + 4);
    zbits::PutLE32(map.data() + map.size() - 4, v);
  };
  put(m_oldLay.groups);
  for (const auto& group : m_blockMap.groups) {
    put(static_cast<std::uint32_t>(group.size()));
    for (const auto& pair : group) put(pair.first);
    for (const auto& pair : group) put(pair.second);
  }
  return m_saver.Write(kRecNewSuper, super) &&
         m_saver.Write(kRecNewDesc, StoreDescs(m_newDesc, m_bs, m_newLay.descBlocks)) &&
         m_saver.Write(kRecNewBlockMaps, m_newBlockMaps) && m_saver.Write(kRecNewInodeMaps, m_newInodeMaps) &&
         m_saver.Write(kRecBlockMap, map);
}

bool CResize::LoadPlanEnd() {
  std::vector<std::uint8_t> r;
  const auto fail = [] {
    SetError(kErrSave, "restore_super");
    return false;
  };
  if (!m_saver.Read(kRecNewSuper, &r)) return false;
  if (r.size() != 1024 + sizeof(Layout) || !LoadRecord(m_new, r.data(), r.size())) return fail();
  std::memcpy(&m_newLay, r.data() + 1024, sizeof(Layout));
  m_bs = BlockSize(m_new);
  m_spb = SectorsPerBlock(m_new);
  const std::size_t maps = std::size_t{m_newLay.groups} * m_bs;
  if (!m_saver.Read(kRecNewDesc, &r)) return false;
  if (!LoadDescs(r.data(), r.size(), m_newLay.groups, &m_newDesc)) return fail();
  if (!m_saver.Read(kRecNewBlockMaps, &m_newBlockMaps) || !m_saver.Read(kRecNewInodeMaps, &m_newInodeMaps)) return false;
  if (m_newBlockMaps.size() != maps || m_newInodeMaps.size() != maps) return fail();
  if (m_job.stage != 6) return true;
  if (!m_saver.Read(kRecBlockMap, &r)) return false;
  std::size_t at = 0;
  const auto get = [&](std::uint32_t* v) {
    if (at + 4 > r.size()) return false;
    *v = zbits::GetLE32(r.data() + at);
    at += 4;
    return true;
  };
  std::uint32_t groups = 0;
  if (!get(&groups) || groups > r.size() / 4) return fail();
  m_blockMap.Init(groups, m_new.firstDataBlock, m_new.blocksPerGroup);
  for (std::uint32_t g = 0; g < groups; ++g) {
    std::uint32_t c = 0;
    if (!get(&c) || std::size_t{c} * 8 > r.size() - at) return fail();
    std::vector<std::uint32_t> from(c), to(c);
    for (auto& v : from)
      if (!get(&v)) return fail();
    for (auto& v : to)
      if (!get(&v)) return fail();
    for (std::uint32_t i = 0; i < c; ++i) {
      m_blockMap.groups[g].emplace_back(from[i], to[i]);
      m_blockMap.index[from[i]] = to[i];
    }
  }
  return true;
}

// Moves the mapped blocks in runs: pairs that go up (or down) one by one
// together, never more than kMoveRunSectors, and never a run that overlaps
// its own source, so that a run cut short can be copied again. The runs are
// not synced one by one and the position is recorded at the stage's end
// (and rarely on the way, to bound what a resume repeats): a resume copies
// again every pair after the position on the disk, whose old blocks are
// still whole. A run that would land on the old block of such a pair has
// the position recorded first, what it names made durable.
bool CResize::Relocate(const BlockList* skip) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const auto& group : m_blockMap.groups)
    for (const auto& pair : group) pairs.push_back(pair);
  std::uint32_t pos = m_job.stage == 6 ? m_job.position : 0;
  if (pos > pairs.size()) {
    SetError(kErrSave, "relocate_blocks");
    return false;
  }
  // Old blocks with the index of their pair, by block.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> byOld(pairs.size());
  for (std::uint32_t i = 0; i < pairs.size(); ++i) byOld[i] = {pairs[i].first, i};
  std::sort(byOld.begin(), byOld.end());
  std::uint32_t recorded = pos;
  CRecordPace pace(CRecordPace::kRepeatableTime);
  pace.Recorded();
  const bool protectedRun = m_saver.kind != 0 && !m_job.fast;
  const DriveParams drive = protectedRun ? m_saver.Target() : m_job.dst;
  // The record syncs what it names first.
  const auto record = [&](std::uint32_t at) {
    if (!Progress(6, at)) return false;
    recorded = at;
    pace.Recorded();
    return true;
  };
  // The disk writes while the next runs are read, so that a record's sync
  // waits only for the runs since the last start.
  bio::CWritebackPace writeback;
  const auto landsOnPending = [&](std::uint32_t first, std::uint32_t count) {
    for (auto it = std::lower_bound(byOld.begin(), byOld.end(), std::make_pair(first, 0u));
         it != byOld.end() && it->first < first + count; ++it)
      if (it->second >= recorded && it->second < pos) return true;
    return false;
  };
  const std::uint32_t most = std::max(kMoveRunSectors / m_spb, 1u);
  std::vector<std::uint8_t> data(std::size_t{most} * m_bs);
  BeginProgress(pairs.size() - pos);
  while (pos < pairs.size()) {
    const auto [o, n] = pairs[pos];
    if (skip && skip->Contains(o)) {
      ++pos;
      AdvanceProgress(1);
      continue;
    }
    const std::int64_t shift = std::int64_t{n} - o;
    std::uint32_t length = 1;
    int dir = 0;
    const std::uint64_t span = static_cast<std::uint64_t>(shift < 0 ? -shift : shift);
    while (pos + length < pairs.size() && length < most && length < span) {
      const auto [qo, qn] = pairs[pos + length];
      const auto [lo, ln] = pairs[pos + length - 1];
      const int d = qo == lo + 1 && qn == ln + 1 ? 1 : (qo + 1 == lo && qn + 1 == ln ? -1 : 0);
      if (d == 0 || (dir != 0 && d != dir) || (skip && skip->Contains(qo))) break;
      dir = d;
      ++length;
    }
    const std::uint32_t lowOld = dir < 0 ? pairs[pos + length - 1].first : o;
    const std::uint32_t lowNew = dir < 0 ? pairs[pos + length - 1].second : n;
    if (protectedRun && recorded < pos && landsOnPending(lowNew, length) && !record(pos)) return false;
    if (!ReadOld(lowOld, length, data.data()) || !BlockWrite(drive, m_job.dstFirst, m_new, lowNew, length, data.data()))
      return false;
    if (protectedRun) m_saver.Wrote();
    writeback.Wrote(m_job.dst, std::uint64_t{length} * m_spb);
    pos += length;
    if (!protectedRun) {
      if (!Progress(6, pos)) return false;
    } else if (pace.Due(std::uint64_t{length} * m_spb) && !record(pos)) {
      return false;
    }
    AdvanceProgress(length);
  }
  EndProgress();
  // The next stage's record names every run as done, made durable first; a
  // power loss before it repeats the runs after the last position.
  return true;
}

// Copy mode: the blocks the new volume uses and stages 1-5 did not write,
// from the source at the same numbers.
bool CResize::CopyUsedBlocks(const BlockList& done) {
  const std::uint32_t end = std::min(m_old.blocksCount.Get(), m_new.blocksCount.Get());
  const std::uint32_t most = std::max(kMoveRunSectors / m_spb, 1u);
  std::vector<std::uint8_t> data(std::size_t{most} * m_bs);
  const auto used = [&](std::uint32_t b) {
    if (b < m_new.firstDataBlock) return true;
    const std::uint32_t g = (b - m_new.firstDataBlock) / m_new.blocksPerGroup;
    return TestBit(GroupMapOf(m_newBlockMaps, m_bs, g), (b - m_new.firstDataBlock) % m_new.blocksPerGroup);
  };
  BeginProgress(end);
  for (std::uint32_t b = 0; b < end;) {
    if (!(b == 0 || used(b)) || done.Contains(b)) {
      ++b;
      continue;
    }
    std::uint32_t length = 1;
    while (b + length < end && length < most && used(b + length) && !done.Contains(b + length)) ++length;
    if (!ReadOld(b, length, data.data()) || !BlockWrite(m_job.dst, m_job.dstFirst, m_new, b, length, data.data()))
      return false;
    b += length;
    AdvanceProgress(length);
  }
  EndProgress();
  return true;
}

bool CResize::WriteSystemAreas() {
  ReportLine(768);
  // The journal's block list kept in the superblock follows the journal.
  if (m_new.journalInode && m_new.journalBackupType == 1) {
    const std::uint32_t index = m_new.journalInode - 1;
    const std::uint32_t g = index / m_new.inodesPerGroup;
    std::vector<std::uint8_t> block(m_bs);
    const std::uint32_t at = m_newDesc[g].inodeTable + (index % m_new.inodesPerGroup) / InodesPerBlock(m_new);
    if (!BlockRead(m_job.dst, m_job.dstFirst, m_new, at, 1, block.data())) return false;
    Ext2Inode j{};
    (void)LoadRecord(j, block.data(), block.size(), std::size_t{index % InodesPerBlock(m_new)} * InodeBytes(m_new));
    for (int i = 0; i < 15; ++i) m_new.journalBlocks[i] = j.block[i];
    m_new.journalBlocks[15] = j.sizeHigh;
    m_new.journalBlocks[16] = j.size;
  }
  // A cut anywhere in here writes all of it again from the saved plan: the
  // writes wait for one sync at the end, before restart support goes.
  const DriveParams drive = m_saver.Target();
  if (!WriteResizeInode(drive)) return false;
  for (std::uint32_t g = 0; g < m_newLay.groups; ++g)
    if (!BlockWrite(drive, m_job.dstFirst, m_new, m_newDesc[g].blockBitmap, 1, GroupMapOf(m_newBlockMaps, m_bs, g)))
      return false;
  for (std::uint32_t g = 0; g < m_newLay.groups; ++g)
    if (!BlockWrite(drive, m_job.dstFirst, m_new, m_newDesc[g].inodeBitmap, 1, GroupMapOf(m_newInodeMaps, m_bs, g)))
      return false;
  if (!WriteDescsAndSupers(drive, m_job.dstFirst, m_new, m_newLay, m_newDesc)) return false;
  m_saver.Wrote();
  return m_saver.Sync();
}

// The resize inode for the new group count: its double-indirect block
// names each reserved descriptor block of group 0, and each of those names
// its copies in the groups that keep a superblock copy.
bool CResize::WriteResizeInode(const DriveParams& drive) {
  if (!m_newLay.resizeDind) return true;
  const std::uint32_t per = m_bs / 4, reserved = ReservedGdt(m_new), desc = m_newLay.descBlocks;
  std::vector<std::uint8_t> dind(m_bs, 0), list(m_bs);
  std::uint32_t copies = 0;
  for (std::uint32_t g = 1; g < m_newLay.groups; ++g) copies += GroupHasSuper(m_new, g);
  for (std::uint32_t i = 0; i < reserved; ++i) {
    const std::uint32_t primary = m_new.firstDataBlock + 1 + desc + i;
    zbits::PutLE32(dind.data() + 4 * ((desc + i) % per), primary);
    std::fill(list.begin(), list.end(), std::uint8_t{0});
    std::uint32_t n = 0;
    for (std::uint32_t g = 1; g < m_newLay.groups && n < per; ++g)
      if (GroupHasSuper(m_new, g)) zbits::PutLE32(list.data() + 4 * n++, GroupStart(m_new, g) + 1 + desc + i);
    if (!BlockWrite(drive, m_job.dstFirst, m_new, primary, 1, list.data())) return false;
  }
  if (!BlockWrite(drive, m_job.dstFirst, m_new, m_newLay.resizeDind, 1, dind.data())) return false;
  const std::uint32_t at = m_newDesc[0].inodeTable + kResizeInodeIndex / InodesPerBlock(m_new);
  const std::size_t offset = std::size_t{kResizeInodeIndex % InodesPerBlock(m_new)} * InodeBytes(m_new);
  std::vector<std::uint8_t> table(m_bs);
  if (!BlockRead(m_job.dst, m_job.dstFirst, m_new, at, 1, table.data())) return false;
  Ext2Inode inode{};
  (void)LoadRecord(inode, table.data(), table.size(), offset);
  if (inode.mode == 0) {
    inode.mode = 0x8180;  // a regular file, 0600
    inode.linksCount = 1;
  }
  for (auto& b : inode.block) b = 0;
  inode.block[13] = m_newLay.resizeDind;
  inode.flags = inode.flags & ~kHugeFileFlag;
  inode.blocks = (1 + reserved * (1 + std::min(copies, per))) * m_spb;
  std::memset(inode.osd2, 0, 2);
  // As large as its double-indirect block can map.
  const std::uint64_t size = (std::uint64_t{per} * per + per + 12) * m_bs;
  inode.size = static_cast<std::uint32_t>(size);
  inode.sizeHigh = static_cast<std::uint32_t>(size >> 32);
  (void)StoreRecord(inode, table.data(), table.size(), offset);
  return BlockWrite(drive, m_job.dstFirst, m_new, at, 1, table.data());
}

bool CResize::Run() {
  const std::uint32_t S = m_job.stage;
  if (S >= kStageJournal) return true;
  if (S < 7) {
    ReportLine(762);
    if (!ReadSuper(m_job, &m_old, &m_oldLay)) return false;
    m_bs = BlockSize(m_old);
    m_spb = SectorsPerBlock(m_old);
    if (const char* problem = FeatureProblem(m_old, true)) {
      ReportText("The ext2 volume has %s, which this engine does not handle.\n", problem);
      SetError(kErrUnsupported, "resize_ext2");
      return false;
    }
    // A new run checks the whole volume before anything is planned or written.
    if (S == 0 && m_job.position == 0 && !CheckExt2(m_job)) return false;
  }
  if (S <= 5) {
    if (!NewSuper() || !ReadGroupDesc(m_job, m_old, m_oldLay, &m_oldDesc) ||
        !ReadBitmaps(m_job, m_old, m_oldDesc, m_oldLay, 0, &m_oldBlockMaps) ||
        !ReadBitmaps(m_job, m_old, m_oldDesc, m_oldLay, 1, &m_oldInodeMaps))
      return false;
    if (S == 0) {
      if (!OldBadBlocks() || !NewBadList()) return false;
    } else if (!LoadPlanStart()) {
      return false;
    }
    for (const auto* list : {&m_oldBad, &m_oldBadIndirect})
      for (std::uint32_t b : *list)
        if (b >= m_old.firstDataBlock)
          ClearBit(GroupMapOf(m_oldBlockMaps, m_bs, (b - m_old.firstDataBlock) / m_old.blocksPerGroup),
                   (b - m_old.firstDataBlock) % m_old.blocksPerGroup);
    if (!NewGroupDesc()) return false;
    NewBitmaps();
    if (!CreateBlockMap() || !PlanResizeInode() || !CreateInodeMap() || !AllocBadIndirects()) return false;
    if (S == 0 && !TouchedLists()) return false;
  } else if (!LoadPlanEnd()) {
    return false;
  }
  if (S == 0) {
    // Without room for a save area the run goes on unprotected; a restart
    // record that cannot be written stops it before anything changed.
    if (m_job.mode == 2 && !m_job.fast && m_job.position == 0 && !OpenSaveArea() && ErrorWord() != 0) return false;
    if (!SavePlanStart()) return false;
    // From the first write on, the volume is consistent only once the run
    // is finished: a cancel is no longer safe, whether it grows or shrinks.
    if (m_job.mode == 2) SetCancelUnsafe();
    if (!Progress(1, 0)) return false;
  }
  // A stage with nothing to write gets no record of its own, and stages 1
  // and 2 leave their last record to the next stage's: a resume in the
  // stage before finds the rest of it empty or writes its last batch again.
  // Stage 4 always has its record before its image replaces the batch the
  // record before it may name.
  if (S <= 1) {
    ReportLine(763);
    if (!RewriteBlocks(1, m_indirect, &CResize::UpdateIndirect, false)) return false;
    if (!m_dirs.empty() && !Progress(2, 0)) return false;
  }
  if (S <= 2) {
    ReportLine(764);
    if (!RewriteBlocks(2, m_dirs, &CResize::UpdateDir, false)) return false;
    if (m_newLay.groups > m_oldLay.groups && !Progress(3, 0)) return false;
  }
  if (S <= 3) {
    if (!ZeroInodeTables()) return false;
    if (!Progress(4, 0)) return false;
  }
  if (S <= 4) {
    if (!WriteBadInode()) return false;
    if (!Progress(5, 0)) return false;
  }
  if (S <= 5) {
    if (!UpdateInodeTables() || !SavePlanEnd()) return false;
    if (!Progress(6, 0)) return false;
  }
  if (S <= 6) {
    if (m_job.mode == 2) {
      ReportLine(766);
      if (!Relocate(nullptr)) return false;
    } else {
      ReportLine(767);
      // What stages 1-5 wrote already, in old numbers, then in new ones.
      BlockList done;
      done.Init(std::max(m_old.blocksCount.Get(), m_new.blocksCount.Get()));
      for (const auto* list : {&m_stage5Blocks, &m_indirect, &m_dirs})
        for (std::uint32_t b : *list) done.Append(b);
      if (!Relocate(&done)) return false;
      BlockList after;
      after.Init(done.bits.size() * 8);
      for (std::uint32_t b : done.items) after.Append(m_blockMap.Lookup(b) ? m_blockMap.Lookup(b) : b);
      for (const auto& group : m_blockMap.groups)
        for (const auto& pair : group) after.Append(pair.second);
      for (std::size_t i = m_newBad.size(); i < m_newBadAll.size(); ++i) after.Append(m_newBadAll[i]);
      after.Append(m_newDesc[0].inodeTable);
      if (!CopyUsedBlocks(after)) return false;
    }
    if (!Progress(7, 0)) return false;
  }
  if (!WriteSystemAreas()) return false;
  // An ext2 volume turning ext3 keeps restart support until its journal is there.
  return !m_job.addJournal || m_new.journalInode != 0 || Progress(kStageJournal, 0);
}


}  // namespace ext2resize
