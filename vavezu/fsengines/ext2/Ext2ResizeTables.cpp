// The ext2/ext3 resize's save area and its rewrites of metadata: indirect,
// directory and inode blocks, the inode tables, the bad-block inode and the
// free counts.
#include "vavezu/fsengines/ext2/Ext2ResizeStages.h"

namespace ext2resize {

std::uint64_t CResize::SaveAreaSize() const {
  const std::uint64_t items = m_indirect.size() + m_inodes.size() + m_dirs.size() + m_oldBad.size() + m_oldBadIndirect.size();
  return m_bs + 1208 + 4 * items + (2ull * m_bs + 32) * (m_newLay.groups + 1) +
         4 * (m_oldLay.groups + 2 * m_blockMap.Pairs()) + std::uint64_t{m_newLay.descBlocks} * m_bs + 64;
}

void CResize::OpenSaveFile() {
  // The save file's partition goes into the record, where a resumed run
  // finds it again. The file is made only once the record is on the disk,
  // so that a power loss leaves none that no start would find; a file that
  // cannot be made leaves the run without restart protection. A file an
  // earlier start of the same run made stays named until it is gone; a run
  // that starts afresh names none yet.
  RestartData& r = RestartRecord();
  r.restartFlags |= fscore::kRestartTempFiles;
  r.tempDisk = m_job.tempDisk;
  r.moveCount = m_job.tempFirst;
  if (!RestartResumingJob()) r.tempFiles = 0;
  std::uint8_t* s = r.engineState;
  const char* const path = kTempFileNames[kTempExt2Save];
  const std::size_t name = std::strlen(path);
  m_saver.kind = 1;
  m_saver.records = 0;
  m_saver.sb = m_old;
  zbits::PutLE32(s + kSaverKind, 1);
  zbits::PutLE32(s + kSaverBytes, static_cast<std::uint32_t>(16 + name + 1));
  zbits::PutLE32(s + kSaverRecords, 0);
  zbits::PutLE32(s + kSaverLogBlock, m_old.logBlockSize);
  std::memset(s + kSaverPointers, 0, 60);
  std::memcpy(s + kSaverPointers, path, name);
}

bool CResize::OpenSaveArea() {
  std::uint8_t* s = RestartRecord().engineState;
  // Room for a whole batch of block images beside the plan; a volume (or a
  // temp partition) with less free room gets that of one image.
  const std::uint64_t least = SaveAreaSize(), wanted = least + std::uint64_t{kBatchBlocks - 1} * m_bs;
  if (m_job.tempFirst != 0) {
    OpenSaveFile();
    zbits::PutLE32(s + kExactMark, 0);
    // The size the temp partition has room for, found before anything is
    // written.
    std::uint32_t bytes[kTempFileCount] = {};
    bool fits = false;
    for (const std::uint64_t size : {wanted, least}) {
      bytes[kTempExt2Save] = static_cast<std::uint32_t>(size);
      fits = size <= 0xFFFFFFFFu && TempFilesCheck(1u << kTempExt2Save, bytes) == 0;
      if (fits) break;
    }
    const bool installed = fits && RestartInstall() == 0;
    if (!installed || TempFilesMake(1u << kTempExt2Save, bytes) != 0) {
      TempFilesEnd(false);
      if (installed) RestartRemove();
      m_saver.kind = 0;
      return false;
    }
    RestartWriteRecord();
    return Progress(0, 1);
  }
  const auto blocksOf = [&](std::uint64_t size) { return static_cast<std::uint32_t>((size + m_bs - 1) / m_bs); };
  std::uint32_t n = blocksOf(wanted);
  std::uint32_t total = n + IndirectBlocksNeeded(m_old, n);
  std::vector<std::uint32_t> picked;
  const std::uint32_t end = std::max(m_old.blocksCount.Get(), m_new.blocksCount.Get());
  for (std::uint32_t b = m_old.firstDataBlock; b < end && picked.size() < total; ++b)
    if (FreeInBoth(b)) picked.push_back(b);
  if (picked.size() < total) {
    n = blocksOf(least);
    total = n + IndirectBlocksNeeded(m_old, n);
    if (picked.size() < total) return false;  // no restart protection then
  }
  std::uint32_t ptrs[15] = {};
  for (std::uint32_t i = 0; i < std::min(n, 12u); ++i) ptrs[i] = picked[i];
  // The pointer blocks lie in free blocks too: one sync before the record
  // that names them.
  DriveParams lazy = m_job.dst;
  lazy.ioFlags = static_cast<std::uint8_t>(lazy.ioFlags | bio::kIoNoFlush);
  if (n > 12 && (!WriteIndirectLevels(lazy, m_job.dstFirst, m_old, picked, n, ptrs) || SyncDrive(&m_job.dst) != 0)) {
    ClearError();
    return false;
  }
  m_saver.kind = 2;
  m_saver.records = 0;
  m_saver.sb = m_old;
  m_saver.blocks.assign(picked.begin(), picked.begin() + n);
  zbits::PutLE32(s + kSaverKind, 2);
  zbits::PutLE32(s + kSaverBytes, 77);
  zbits::PutLE32(s + kSaverRecords, 0);
  zbits::PutLE32(s + kSaverLogBlock, m_old.logBlockSize);
  for (int i = 0; i < 15; ++i) zbits::PutLE32(s + kSaverPointers + 4 * i, ptrs[i]);
  zbits::PutLE32(s + kExactMark, 0);
  if (RestartInstall() != 0) {
    RestartRemove();
    m_saver.kind = 0;
    return false;
  }
  RestartWriteRecord();
  if (!Progress(0, 1)) return false;
  return true;
}

bool CResize::WriteTarget(const DriveParams& drive, std::uint32_t block, const std::uint8_t* data) {
  std::uint32_t at = block;
  if (m_job.mode == 3) {
    const std::uint32_t to = m_blockMap.Lookup(block);
    if (to) at = to;
  }
  return BlockWrite(drive, m_job.dstFirst, m_new, at, 1, data);
}

// The listed blocks in batches: a batch's new contents are saved together
// and synced before the record names them (odd position 2i + 1: the batch
// from block i on is saved), then written in place and synced before the
// record moves past them (even position 2i: the blocks before i are done).
// Without closeWithRecord the last batch is left to the caller's next
// record, which must come before anything overwrites the batch's images.
bool CResize::RewriteBlocks(std::uint32_t stage, const std::vector<std::uint32_t>& list,
                            bool (CResize::*update)(std::uint32_t, std::uint8_t*), bool closeWithRecord) {
  std::uint32_t pos = m_job.stage == stage ? m_job.position : 0;
  std::size_t i = pos / 2;
  BeginProgress(list.size() > i ? list.size() - i : 0);
  // With restart protection the writes of a batch wait for the one sync
  // the record makes first.
  const DriveParams drive = m_saver.Target();
  const auto record = [&](std::uint32_t at) {
    pos = at;
    return Progress(stage, at);
  };
  std::vector<std::uint8_t> batch;
  while (i < list.size()) {
    std::size_t count = 0;
    if (pos & 1) {
      // Cut after the batch was saved: its images are the blocks' new content.
      if (!m_saver.Read(m_saver.records + 1, &batch) || batch.empty() || batch.size() % m_bs != 0 ||
          batch.size() / m_bs > list.size() - i) {
        if (!ErrorWord()) SetError(kErrSave, "restore_entry");
        return false;
      }
      count = batch.size() / m_bs;
      if (stage == 5)
        for (std::size_t j = 0; j < count; ++j)
          if (!(this->*update)(list[i + j], nullptr)) return false;
    } else {
      std::uint64_t room = 0;
      if (!m_saver.ImageRoom(&room)) return false;
      const std::size_t most = static_cast<std::size_t>(
          std::max<std::uint64_t>(std::min<std::uint64_t>({kBatchBlocks, room / m_bs, list.size() - i}), 1));
      // A batch also ends after a second of reading, so that a slow disk
      // records its progress as often.
      const auto started = std::chrono::steady_clock::now();
      batch.resize(most * m_bs);
      for (; count < most && (count == 0 || std::chrono::steady_clock::now() - started < CRecordPace::kTime); ++count) {
        std::uint8_t* data = batch.data() + count * m_bs;
        if (!ReadOld(list[i + count], 1, data) || !(this->*update)(list[i + count], data)) return false;
      }
      batch.resize(count * m_bs);
      if (!m_saver.WriteImage(batch) || !record(static_cast<std::uint32_t>(2 * i + 1))) return false;
    }
    for (std::size_t j = 0; j < count; ++j)
      if (!WriteTarget(drive, list[i + j], batch.data() + j * m_bs)) return false;
    m_saver.Wrote();
    i += count;
    if ((i < list.size() || closeWithRecord) && !record(static_cast<std::uint32_t>(2 * i))) return false;
    AdvanceProgress(count);
  }
  EndProgress();
  return true;
}

bool CResize::UpdateIndirect(std::uint32_t, std::uint8_t* data) {
  for (std::uint32_t i = 0; i < m_bs / 4; ++i) {
    const std::uint32_t e = zbits::GetLE32(data + 4 * i);
    if (const std::uint32_t to = e ? m_blockMap.Lookup(e) : 0) zbits::PutLE32(data + 4 * i, to);
  }
  return true;
}

bool CResize::UpdateDir(std::uint32_t, std::uint8_t* data) {
  for (std::uint32_t at = 0; at + 8 <= m_bs;) {
    const std::uint32_t child = zbits::GetLE32(data + at);
    const std::uint32_t rec = zbits::GetLE16(data + at + 4);
    if (rec == 0) break;
    if (child)
      if (const std::uint32_t to = m_inodeMap.Lookup(child - 1)) zbits::PutLE32(data + at, to + 1);
    at += rec;
  }
  return true;
}

// One inode-table block (old numbering): moved inodes arrive in their new
// slots, listed inodes get their moved pointers rewritten.
bool CResize::UpdateInodeBlock(std::uint32_t block, std::uint8_t* data) {
  if (!data) return true;
  const std::uint32_t ipb = InodesPerBlock(m_old), isz = InodeBytes(m_old);
  std::vector<std::uint8_t> src(m_bs);
  std::uint32_t srcBlock = ~0u;
  const auto moves = std::equal_range(m_slotMoves.begin(), m_slotMoves.end(), SlotWork{block, 0, 0}, SlotWork::Before);
  for (auto it = moves.first; it != moves.second; ++it) {
    const std::uint32_t from = it->from, to = it->to;
    const std::uint32_t b = OldInodeBlock(from);
    if (b != srcBlock) {
      if (!ReadOld(b, 1, src.data())) return false;
      srcBlock = b;
    }
    // The whole record moves, what lies past its first 128 bytes with it.
    std::memcpy(data + std::size_t{to % ipb} * isz, src.data() + std::size_t{from % ipb} * isz, isz);
  }
  const auto listed = std::equal_range(m_listedSlots.begin(), m_listedSlots.end(), SlotWork{block, 0, 0}, SlotWork::Before);
  for (auto it = listed.first; it != listed.second; ++it) {
    const std::size_t at = std::size_t{it->to % ipb} * isz;
    Ext2Inode inode{};
    (void)LoadRecord(inode, data, m_bs, at);
    if (HasBlockPointers(m_old, inode))
      for (int i = 0; i < 15; ++i)
        if (const std::uint32_t to = inode.block[i] ? m_blockMap.Lookup(inode.block[i]) : 0) inode.block[i] = to;
    if (const std::uint32_t to = inode.fileAcl ? m_blockMap.Lookup(inode.fileAcl) : 0) inode.fileAcl = to;
    (void)StoreRecord(inode, data, m_bs, at);
  }
  if (m_job.mode == 3 && (m_blockMap.Lookup(block) ? m_blockMap.Lookup(block) : block) == m_newDesc[0].inodeTable) {
    m_groupZeroFirst = block;
    m_groupZeroBlock.assign(data, data + m_bs);
  }
  return true;
}

bool CResize::ZeroInodeTables() {
  // Synced by the record of the next stage.
  const DriveParams drive = m_saver.Target();
  std::vector<std::uint8_t> zero(std::size_t{127} * 512, 0);
  for (std::uint32_t g = m_oldLay.groups; g < m_newLay.groups; ++g) {
    std::uint64_t sector = m_job.dstFirst + std::uint64_t{m_newDesc[g].inodeTable} * m_spb;
    std::uint64_t left = std::uint64_t{m_newLay.itableBlocks} * m_spb;
    while (left) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 127));
      if (const EngineError e = AbsRW(bio::kAbsWrite, &drive, sector, n, zero.data())) {
        SetError(e, "zero_inode_tables");
        return false;
      }
      m_saver.Wrote();
      sector += n;
      left -= n;
    }
  }
  return true;
}

bool CResize::WriteBadInode() {
  // The indirect blocks and the image are synced by the record that names
  // the image, the block in place by the record of the next stage.
  const DriveParams drive = m_saver.Target();
  std::vector<std::uint8_t> block;
  if (m_job.stage == 4 && m_job.position != 0) {
    if (!m_saver.Read(m_saver.records + 1, &block) || block.size() != m_bs) {
      if (!ErrorWord()) SetError(kErrSave, "restore_entry");
      return false;
    }
  } else {
    Ext2Inode inode{};
    const std::uint32_t now = static_cast<std::uint32_t>(GetTimeSeconds());
    inode.accessTime = inode.changeTime = inode.modifyTime = now;
    const std::uint32_t n = static_cast<std::uint32_t>(m_newBad.size());
    inode.size = n * m_bs;
    std::uint32_t ptrs[15] = {};
    for (std::uint32_t i = 0; i < std::min(n, 12u); ++i) ptrs[i] = m_newBad[i];
    std::uint32_t extra = 0;
    if (n > 12) {
      if (!WriteIndirectLevels(drive, m_job.dstFirst, m_new, m_newBadAll, n, ptrs)) return false;
      m_saver.Wrote();
      extra = static_cast<std::uint32_t>(m_newBadAll.size()) - n;
    }
    for (int i = 0; i < 15; ++i) inode.block[i] = ptrs[i];
    inode.blocks = (n + extra) * m_spb;
    block.assign(m_bs, 0);
    if (!ReadOld(m_oldDesc[0].inodeTable, 1, block.data())) return false;
    (void)StoreRecord(inode, block.data(), block.size(), 0);
    if (m_job.mode == 2 && !m_saver.WriteImage(block)) return false;
    if (!Progress(4, 1)) return false;
  }
  if (m_job.mode == 2) {
    if (!BlockWrite(drive, m_job.dstFirst, m_new, m_oldDesc[0].inodeTable, 1, block.data())) return false;
    m_saver.Wrote();
  }
  m_badInode.assign(block.begin(), block.begin() + kInodeSize);
  return true;
}

bool CResize::UpdateInodeTables() {
  ReportLine(765);
  for (std::uint32_t& index : m_inodes)
    if (const std::uint32_t to = m_inodeMap.Lookup(index)) index = to;
  std::sort(m_inodes.begin(), m_inodes.end());
  std::vector<std::uint32_t> blocks;
  for (std::uint32_t index : m_inodes) blocks.push_back(OldInodeBlock(index));
  for (const auto& group : m_inodeMap.groups)
    for (const auto& pair : group) blocks.push_back(OldInodeBlock(pair.second));
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  // Each block's moved and listed inodes, found by block instead of by a
  // walk of every map and list per block; within a block they keep the
  // order of the map and the list.
  m_slotMoves.clear();
  for (const auto& group : m_inodeMap.groups)
    for (const auto& [from, to] : group) m_slotMoves.push_back({OldInodeBlock(to), from, to});
  std::stable_sort(m_slotMoves.begin(), m_slotMoves.end(), SlotWork::Before);
  m_listedSlots.clear();
  for (std::uint32_t index : m_inodes) m_listedSlots.push_back({OldInodeBlock(index), index, index});
  std::stable_sort(m_listedSlots.begin(), m_listedSlots.end(), SlotWork::Before);
  // Folders that move count in their new group.
  std::vector<std::uint8_t> cache;
  std::uint32_t cached = ~0u;
  for (const auto& group : m_inodeMap.groups)
    for (const auto& [from, to] : group) {
      Ext2Inode inode{};
      if (!ReadInode(from, &inode, &cache, &cached)) return false;
      if ((inode.mode & 0xF000) == 0x4000) {
        Ext2GroupDesc& d = m_newDesc[to / m_old.inodesPerGroup];
        d.usedDirsCount = static_cast<std::uint16_t>(d.usedDirsCount + 1);
      }
    }
  // Closed with a record: the plan's end replaces the last batch's images.
  if (!RewriteBlocks(5, blocks, &CResize::UpdateInodeBlock, true)) return false;
  if (m_job.mode == 3) {
    // The new bad-block inode goes into the first block of group 0's new table.
    std::vector<std::uint8_t> first(m_bs);
    if (m_groupZeroFirst)
      first = m_groupZeroBlock;
    else if (!ReadOld(m_oldDesc[0].inodeTable, 1, first.data()))
      return false;
    std::memcpy(first.data(), m_badInode.data(), kInodeSize);
    if (!BlockWrite(m_job.dst, m_job.dstFirst, m_new, m_newDesc[0].inodeTable, 1, first.data())) return false;
    m_stage5Blocks = std::move(blocks);
  }
  RecountFree();
  return true;
}

bool CResize::AllocBadIndirects() {
  m_newBadAll = m_newBad;
  const std::uint32_t n = static_cast<std::uint32_t>(m_newBad.size());
  const std::uint32_t need = IndirectBlocksNeeded(m_new, n);
  for (std::uint32_t b = m_new.firstDataBlock; b < m_new.blocksCount && m_newBadAll.size() < n + need; ++b) {
    if (!FreeInBoth(b)) continue;
    m_newBadAll.push_back(b);
    const std::uint32_t g = (b - m_new.firstDataBlock) / m_new.blocksPerGroup;
    SetBit(GroupMapOf(m_newBlockMaps, m_bs, g), (b - m_new.firstDataBlock) % m_new.blocksPerGroup);
  }
  if (m_newBadAll.size() < n + need) {
    SetError(kErrNoFreeBlock, "alloc_bad_indirects");
    return false;
  }
  return true;
}

void CResize::RecountFree() {
  std::uint64_t blocks = 0, inodes = 0;
  for (std::uint32_t g = 0; g < m_newLay.groups; ++g) {
    const std::uint32_t fb = m_bs * 8 - CountBits(m_bs * 8, GroupMapOf(m_newBlockMaps, m_bs, g));
    const std::uint32_t fi = m_bs * 8 - CountBits(m_bs * 8, GroupMapOf(m_newInodeMaps, m_bs, g));
    m_newDesc[g].freeBlocksCount = static_cast<std::uint16_t>(fb);
    m_newDesc[g].freeInodesCount = static_cast<std::uint16_t>(fi);
    blocks += fb;
    inodes += fi;
  }
  m_new.freeBlocksCount = static_cast<std::uint32_t>(blocks);
  m_new.freeInodesCount = static_cast<std::uint32_t>(inodes);
}

// The plan's lists, for a run resumed in stages 1 to 5.

}  // namespace ext2resize
