// The ext2/ext3 resize's planning: the new superblock, bad-block lists,
// descriptors and bitmaps, where every block and inode goes, and which
// metadata blocks point at what moves.
#include "vavezu/fsengines/ext2/Ext2ResizeStages.h"

namespace ext2resize {

std::uint8_t* GroupMapOf(std::vector<std::uint8_t>& maps, std::uint32_t bs, std::uint32_t g) {
  return maps.data() + std::size_t{g} * bs;
}

// Every descriptor copy, then the superblock copies, the primary last.
bool WriteDescsAndSupers(const DriveParams& drive, std::uint64_t first, const Ext2SuperBlock& sb, const Layout& lay,
                         const std::vector<Ext2GroupDesc>& descs) {
  const std::vector<std::uint8_t> desc = StoreDescs(descs, BlockSize(sb), lay.descBlocks);
  for (std::uint32_t g = 0; g < lay.groups; ++g)
    if (GroupHasSuper(sb, g) && !BlockWrite(drive, first, sb, GroupStart(sb, g) + 1, lay.descBlocks, desc.data()))
      return false;
  for (std::uint32_t k = lay.groups; k-- > 0;) {
    if (!GroupHasSuper(sb, k)) continue;
    Ext2SuperBlock copy = sb;
    copy.blockGroupNr = static_cast<std::uint16_t>(k);
    std::uint8_t raw[1024];
    (void)StoreRecord(copy, raw, sizeof raw);
    const std::uint64_t sector = k == 0 ? first + 2 : first + std::uint64_t{GroupStart(sb, k)} * SectorsPerBlock(sb);
    if (AbsRW(bio::kAbsWrite, &drive, sector, 2, raw) != 0) {
      SetError(kErrIo, "update_super");
      return false;
    }
  }
  return true;
}

bool CResize::NewSuper() {
  m_new = m_old;
  m_new.mountTime = 0;
  const std::uint32_t now = static_cast<std::uint32_t>(GetTimeSeconds());
  m_new.writeTime = now;
  m_new.lastCheck = now;
  m_new.mountCount = 0;
  m_new.state = 1;
  if (m_job.name[0]) std::memcpy(m_new.volumeName, m_job.name, sizeof m_new.volumeName);
  const std::uint32_t fdb = m_old.firstDataBlock, bpg = m_old.blocksPerGroup;
  std::uint32_t blocks = m_job.sectors / m_spb;
  const std::uint64_t percent = m_old.blocksCount ? std::uint64_t{m_old.reservedBlocksCount} * 100 / m_old.blocksCount : 0;
  m_new.reservedBlocksCount = static_cast<std::uint32_t>(std::uint64_t{blocks} * percent / 100);
  std::uint32_t cut = 0;
  Layout lay;
  while (true) {
    blocks -= cut;
    if (blocks <= fdb) {
      SetError(kErrTooSmall, "new_super");
      return false;
    }
    lay.groups = (blocks - fdb + bpg - 1) / bpg;
    const std::uint64_t inodes = std::uint64_t{lay.groups} * m_old.inodesPerGroup;
    if (lay.groups == 0 || inodes <= 10 || inodes > 0xFFFFFFFFu) {
      SetError(kErrTooSmall, "new_super");
      return false;
    }
    lay.descBlocks = (lay.groups * 32 + m_bs - 1) / m_bs;
    lay.itableBlocks = m_oldLay.itableBlocks;
    // The descriptor table grows into the blocks reserved behind it, or
    // gives them back, so that every group keeps its bitmaps and inode
    // table where they are. A table that outgrows them takes them all, and
    // the groups with copies move their bitmaps and inode tables up behind
    // it, as on a volume that reserved none.
    if (m_old.featureCompat & kExt2CompatResizeInode) {
      const std::uint32_t room = m_oldLay.descBlocks + ReservedGdt(m_old);
      m_new.reservedGdtBlocks =
          static_cast<std::uint16_t>(lay.descBlocks > room ? 0 : std::min(room - lay.descBlocks, m_bs / 4));
    }
    cut = (blocks - fdb) % bpg;
    if (cut == 0 || cut >= lay.itableBlocks + lay.descBlocks + ReservedGdt(m_new) + 4) break;
  }
  lay.lastGroupBlocks = cut ? cut : bpg;
  m_new.blocksCount = blocks;
  m_new.inodesCount = lay.groups * m_old.inodesPerGroup;
  m_newLay = lay;
  const std::int64_t free = std::int64_t{blocks} + m_old.freeBlocksCount + fdb +
                            std::int64_t{m_oldLay.itableBlocks + 2} * m_oldLay.groups + CountSuperBlocks(m_old, m_oldLay) -
                            fdb - m_old.blocksCount - std::int64_t{lay.itableBlocks + 2} * lay.groups -
                            CountSuperBlocks(m_new, lay);
  m_new.freeBlocksCount = static_cast<std::uint32_t>(std::max<std::int64_t>(free, 0));
  const std::uint32_t inUse = m_old.inodesCount - m_old.freeInodesCount;
  if (m_new.inodesCount < inUse) {
    SetError(kErrLimit, "new_super");
    return false;
  }
  m_new.freeInodesCount = m_old.freeInodesCount + m_new.inodesCount - m_old.inodesCount;
  return true;
}

bool CResize::OldBadBlocks() {
  std::vector<std::uint8_t> block(m_bs);
  if (!ReadOld(m_oldDesc[0].inodeTable, 1, block.data())) return false;
  Ext2Inode bad{};
  (void)LoadRecord(bad, block.data(), block.size());
  std::uint32_t ptrs[15];
  for (int i = 0; i < 15; ++i) ptrs[i] = bad.block[i];
  m_oldBad.clear();
  m_oldBadIndirect.clear();
  if (!GetFileBlocks(m_job.src, m_job.srcFirst, m_old, ptrs, m_old.blocksCount, &m_oldBad, &m_oldBadIndirect))
    return false;
  // A bad block in a group's bitmaps or inode table holds back what lies
  // there (e2fsck keeps the inodes of a bad table block from use): a new
  // layout would hand them out as free, so such a volume is not resized.
  for (const auto* list : {&m_oldBad, &m_oldBadIndirect})
    for (const std::uint32_t b : *list) {
      if (b < m_old.firstDataBlock) continue;
      const std::uint32_t g = (b - m_old.firstDataBlock) / m_old.blocksPerGroup;
      const Ext2GroupDesc& d = m_oldDesc[g];
      if (b != d.blockBitmap && b != d.inodeBitmap && (b < d.inodeTable || b >= d.inodeTable + m_oldLay.itableBlocks))
        continue;
      ReportText("Block %u of the ext2 volume is listed as bad and lies in the tables of group %u; "
                 "the volume is not resized.\n", b, g);
      SetError(kErrBadArea, "read_bad_inode_blocks");
      return false;
    }
  return true;
}

bool CResize::NewBadList() {
  m_newBad.clear();
  const std::uint32_t limit = m_new.firstDataBlock + m_newLay.descBlocks + ReservedGdt(m_new);
  std::vector<std::uint32_t> found;
  if (m_job.mode == 2) {
    std::vector<std::uint32_t> sorted = m_oldBad;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty() && sorted.front() <= limit) {
      SetError(kErrBadArea, "new_bad_list");
      return false;
    }
    for (std::uint32_t b : sorted)
      if (b < m_new.blocksCount) m_newBad.push_back(b);
    if (m_job.scan && m_new.blocksCount > m_old.blocksCount) {
      const std::uint64_t from = std::uint64_t{m_old.blocksCount} * m_spb;
      std::vector<std::uint32_t> units;
      if (!GetBadBlocks(m_job.dst, m_job.dstFirst + from, std::uint64_t{m_new.blocksCount} * m_spb - from, from,
                        m_old.logBlockSize + 1, &units))
        return false;
      for (std::uint32_t u : units) found.push_back(u + m_old.blocksCount);
    }
  } else if (m_job.scan) {
    std::vector<std::uint32_t> units;
    if (!GetBadBlocks(m_job.dst, m_job.dstFirst, std::uint64_t{m_new.blocksCount} * m_spb, 0, m_old.logBlockSize + 1,
                      &units))
      return false;
    found = units;
  }
  for (std::uint32_t b : found) {
    if (b >= m_new.blocksCount) continue;
    if (b <= limit) {
      SetError(kErrBadArea, "new_bad_list");
      return false;
    }
    const std::uint32_t g = (b - m_new.firstDataBlock) / m_new.blocksPerGroup;
    const std::uint32_t pos = (b - m_new.firstDataBlock) % m_new.blocksPerGroup;
    if (pos < CopyBlocks(m_new, m_newLay, g)) {
      ReportLine(772);
      continue;
    }
    m_newBad.push_back(b);
  }
  std::sort(m_newBad.begin(), m_newBad.end());
  m_newBad.erase(std::unique(m_newBad.begin(), m_newBad.end()), m_newBad.end());
  return true;
}

bool CResize::NewGroupDesc() {
  LayoutGroupDesc(m_new, m_newLay, &m_newDesc);
  const std::uint32_t keep = std::min(m_oldLay.groups, m_newLay.groups);
  for (std::uint32_t g = 0; g < keep; ++g) m_newDesc[g] = m_oldDesc[g];
  const auto isBad = [&](std::uint32_t b) { return std::binary_search(m_newBad.begin(), m_newBad.end(), b); };
  // Every group's metadata is placed afresh, around bad blocks.
  for (std::uint32_t g = 0; g < m_newLay.groups; ++g) {
    const std::uint32_t start = GroupStart(m_new, g), end = start + GroupBlocks(m_new, m_newLay, g);
    std::uint32_t b = start + CopyBlocks(m_new, m_newLay, g);
    while (b < end && isBad(b)) ++b;
    const std::uint32_t bb = b++;
    while (b < end && isBad(b)) ++b;
    const std::uint32_t ib = b++;
    std::uint32_t it = b;
    while (it + m_newLay.itableBlocks <= end) {
      bool clean = true;
      for (std::uint32_t i = 0; i < m_newLay.itableBlocks && clean; ++i) clean = !isBad(it + i);
      if (clean) break;
      ++it;
    }
    if (it + m_newLay.itableBlocks >= end || ib >= end) {
      SetError(kErrBadArea, "new_group_desc");
      return false;
    }
    m_newDesc[g].blockBitmap = bb;
    m_newDesc[g].inodeBitmap = ib;
    m_newDesc[g].inodeTable = it;
  }
  return true;
}

void CResize::NewBitmaps() {
  const std::uint32_t keep = std::min(m_oldLay.groups, m_newLay.groups);
  m_newBlockMaps.assign(std::size_t{m_newLay.groups} * m_bs, 0);
  m_newInodeMaps.assign(std::size_t{m_newLay.groups} * m_bs, 0);
  std::memcpy(m_newBlockMaps.data(), m_oldBlockMaps.data(), std::size_t{keep} * m_bs);
  std::memcpy(m_newInodeMaps.data(), m_oldInodeMaps.data(), std::size_t{keep} * m_bs);
  for (std::uint32_t g = keep; g < m_newLay.groups; ++g) {
    const std::uint32_t size = GroupBlocks(m_new, m_newLay, g);
    const std::uint32_t meta = CopyBlocks(m_new, m_newLay, g) + 2 + m_newLay.itableBlocks;
    InitBitmap(size, meta, m_bs, GroupMapOf(m_newBlockMaps, m_bs, g));
    InitBitmap(m_new.inodesPerGroup, 0, m_bs, GroupMapOf(m_newInodeMaps, m_bs, g));
  }
  // The group where the end moved: bits past the new end set, bits up to it clear.
  const std::uint32_t last = m_newLay.groups - 1;
  std::uint8_t* map = GroupMapOf(m_newBlockMaps, m_bs, last);
  if (last < m_oldLay.groups) {
    const std::uint32_t oldSize = last + 1 == m_oldLay.groups ? m_oldLay.lastGroupBlocks : m_new.blocksPerGroup.Get();
    const std::uint32_t newSize = m_newLay.lastGroupBlocks;
    for (std::uint32_t i = newSize; i < m_bs * 8; ++i) SetBit(map, i);
    for (std::uint32_t i = oldSize; i < newSize; ++i) ClearBit(map, i);
  }
  if (m_newLay.groups > m_oldLay.groups) {
    // The old last group is whole now.
    std::uint8_t* m = GroupMapOf(m_newBlockMaps, m_bs, m_oldLay.groups - 1);
    for (std::uint32_t i = m_oldLay.lastGroupBlocks; i < m_new.blocksPerGroup; ++i) ClearBit(m, i);
  }
  for (std::uint32_t b : m_newBad) {
    const std::uint32_t g = (b - m_new.firstDataBlock) / m_new.blocksPerGroup;
    SetBit(GroupMapOf(m_newBlockMaps, m_bs, g), (b - m_new.firstDataBlock) % m_new.blocksPerGroup);
  }
}

// Whether a block of the old volume holds data (1), metadata (2) or nothing (0).
int Classify(const Ext2SuperBlock& sb, const std::vector<Ext2GroupDesc>& desc, const Layout& lay,
             const std::vector<std::uint8_t>& maps, std::uint32_t block) {
  if (block < sb.firstDataBlock) return 2;
  const std::uint32_t g = (block - sb.firstDataBlock) / sb.blocksPerGroup;
  if (g >= lay.groups) return 0;
  const std::uint32_t bs = BlockSize(sb);
  const std::uint32_t pos = (block - sb.firstDataBlock) % sb.blocksPerGroup;
  if (!TestBit(maps.data() + std::size_t{g} * bs, pos)) return 0;
  const Ext2GroupDesc& d = desc[g];
  if (block <= d.blockBitmap || block == d.inodeBitmap || (block >= d.inodeTable && block < d.inodeTable + lay.itableBlocks))
    return 2;
  return 1;
}

std::uint32_t AllocFrom(const Ext2SuperBlock& sb, const Layout& lay, std::vector<std::uint8_t>& maps, AllocCursor* from) {
  const std::uint32_t bs = BlockSize(sb);
  for (std::uint32_t g = from->group; g < lay.groups; ++g) {
    std::uint8_t* m = maps.data() + std::size_t{g} * bs;
    const std::uint32_t size = GroupBlocks(sb, lay, g);
    for (std::uint32_t i = g == from->group ? from->byte : 0; i < (size + 7) / 8; ++i) {
      if (m[i] == 0xFF) continue;
      for (std::uint32_t bit = 0; bit < 8; ++bit) {
        const std::uint32_t pos = i * 8 + bit;
        if (pos >= size || TestBit(m, pos)) continue;
        SetBit(m, pos);
        *from = {g, i};
        return GroupStart(sb, g) + pos;
      }
    }
  }
  return 0;
}

bool CResize::CreateBlockMap() {
  m_blockMap.Init(m_oldLay.groups, m_old.firstDataBlock, m_old.blocksPerGroup);
  const std::uint32_t keep = std::min(m_oldLay.groups, m_newLay.groups);
  bool same = true;
  for (std::uint32_t g = 0; g < keep; ++g)
    same = same && m_oldDesc[g].blockBitmap == m_newDesc[g].blockBitmap &&
           m_oldDesc[g].inodeBitmap == m_newDesc[g].inodeBitmap && m_oldDesc[g].inodeTable == m_newDesc[g].inodeTable;
  const auto markMeta = [&]() {
    for (std::uint32_t g = 0; g < m_newLay.groups; ++g) {
      std::uint8_t* m = GroupMapOf(m_newBlockMaps, m_bs, g);
      const std::uint32_t start = GroupStart(m_new, g);
      const Ext2GroupDesc& d = m_newDesc[g];
      for (std::uint32_t b = start; b <= d.blockBitmap; ++b) SetBit(m, b - start);
      SetBit(m, d.inodeBitmap - start);
      for (std::uint32_t i = 0; i < m_newLay.itableBlocks; ++i) SetBit(m, d.inodeTable + i - start);
    }
  };
  // The new metadata is used whatever the old bitmaps say of its blocks: an
  // old bad block inside it was cleared with the bad-block list.
  markMeta();
  if (!same) {
    AllocCursor in{};
    // Data in the way of the new metadata goes elsewhere first.
    for (std::uint32_t g = 0; g < keep; ++g) {
      const Ext2GroupDesc& d = m_newDesc[g];
      const std::uint32_t start = GroupStart(m_new, g);
      std::vector<std::uint32_t> area;
      for (std::uint32_t b = start; b <= d.blockBitmap; ++b) area.push_back(b);
      area.push_back(d.inodeBitmap);
      for (std::uint32_t i = 0; i < m_newLay.itableBlocks; ++i) area.push_back(d.inodeTable + i);
      for (std::uint32_t b : area) {
        if (b >= m_old.blocksCount || Classify(m_old, m_oldDesc, m_oldLay, m_oldBlockMaps, b) != 1 ||
            m_blockMap.Lookup(b))
          continue;
        const std::uint32_t to = AllocFrom(m_new, m_newLay, m_newBlockMaps, &in);
        if (!to) {
          SetError(kErrNoFreeBlock, "create_block_map");
          return false;
        }
        m_blockMap.Insert(b, to);
      }
    }
    for (std::uint32_t g = 0; g < keep; ++g) {
      const Ext2GroupDesc& d = m_oldDesc[g];
      const std::uint32_t start = GroupStart(m_old, g);
      std::uint8_t* m = GroupMapOf(m_newBlockMaps, m_bs, g);
      ClearBit(m, d.blockBitmap - start);
      ClearBit(m, d.inodeBitmap - start);
      for (std::uint32_t i = 0; i < m_oldLay.itableBlocks; ++i) ClearBit(m, d.inodeTable + i - start);
    }
    markMeta();
    for (std::uint32_t g = 0; g < keep; ++g) {
      const std::uint32_t o = m_oldDesc[g].inodeTable, n = m_newDesc[g].inodeTable;
      if (o == n) continue;
      // A table moving up is copied from its end, one moving down from its start.
      for (std::uint32_t k = 0; k < m_oldLay.itableBlocks; ++k) {
        const std::uint32_t i = n > o ? m_oldLay.itableBlocks - 1 - k : k;
        m_blockMap.Insert(o + i, n + i);
      }
    }
  }
  if (m_job.mode == 3) {
    AllocCursor bad{};
    for (std::uint32_t b : m_newBad) {
      if (b >= m_old.blocksCount || Classify(m_old, m_oldDesc, m_oldLay, m_oldBlockMaps, b) != 1 || m_blockMap.Lookup(b))
        continue;
      const std::uint32_t to = AllocFrom(m_new, m_newLay, m_newBlockMaps, &bad);
      if (!to) {
        SetError(kErrNoFreeBlock, "create_block_map");
        return false;
      }
      m_blockMap.Insert(b, to);
    }
  }
  if (m_new.blocksCount < m_old.blocksCount) {
    AllocCursor from{};
    for (std::uint32_t b = m_new.blocksCount; b < m_old.blocksCount; ++b) {
      if (Classify(m_old, m_oldDesc, m_oldLay, m_oldBlockMaps, b) != 1) continue;
      const std::uint32_t to = AllocFrom(m_new, m_newLay, m_newBlockMaps, &from);
      if (!to) {
        SetError(kErrNoFreeBlock, "create_block_map");
        return false;
      }
      m_blockMap.Insert(b, to);
    }
  }
  return true;
}

bool CResize::CreateInodeMap() {
  m_inodeMap.Init(m_oldLay.groups, 0, m_old.inodesPerGroup);
  if (m_old.inodesCount % m_old.inodesPerGroup) {
    SetError(kErrLimit, "create_inode_map");
    return false;
  }
  if (m_newLay.groups >= m_oldLay.groups) return true;
  const std::uint32_t ipg = m_old.inodesPerGroup;
  std::uint32_t from = 0;
  for (std::uint32_t g = m_newLay.groups; g < m_oldLay.groups; ++g) {
    const std::uint8_t* m = GroupMapOf(m_oldInodeMaps, m_bs, g);
    for (std::uint32_t i = 0; i < ipg; ++i) {
      if (!TestBit(m, i)) continue;
      const std::uint32_t index = g * ipg + i;
      // The first free inode of the new volume.
      std::uint32_t to = 0;
      for (std::uint32_t ng = from; ng < m_newLay.groups && !to; ++ng) {
        std::uint8_t* n = GroupMapOf(m_newInodeMaps, m_bs, ng);
        for (std::uint32_t k = 0; k < ipg; ++k) {
          if (TestBit(n, k)) continue;
          SetBit(n, k);
          to = ng * ipg + k;
          from = ng;
          break;
        }
      }
      if (!to) {
        SetError(kErrLimit, "create_inode_map");
        return false;
      }
      m_inodeMap.Insert(index, to);
      if (m_old.journalInode == index + 1) m_new.journalInode = to + 1;
    }
  }
  return true;
}

bool CResize::ReadInode(std::uint32_t index, Ext2Inode* inode, std::vector<std::uint8_t>* cache,
                        std::uint32_t* cached) {
  const std::uint32_t block = OldInodeBlock(index);
  if (*cached != block) {
    cache->resize(m_bs);
    if (!ReadOld(block, 1, cache->data())) return false;
    *cached = block;
  }
  const std::size_t at = std::size_t{index % InodesPerBlock(m_old)} * InodeBytes(m_old);
  return LoadRecord(*inode, cache->data(), cache->size(), at);
}

// Where the resize inode's double-indirect block lies after the moves; the
// inode and the blocks it lists are written anew for the new group count
// with the system areas. With no reserved block left the block stays,
// empty, as the checker expects of the feature.
bool CResize::PlanResizeInode() {
  m_newLay.resizeDind = 0;
  if (!(m_new.featureCompat & kExt2CompatResizeInode)) return true;
  Ext2Inode inode{};
  std::vector<std::uint8_t> cache;
  std::uint32_t cached = ~0u;
  if (!ReadInode(kResizeInodeIndex, &inode, &cache, &cached)) return false;
  const std::uint32_t dind = inode.block[13];
  if (dind >= m_old.blocksCount || (dind != 0 && dind < m_old.firstDataBlock)) {
    SetError(kErrBadVolume, "resize_inode");
    return false;
  }
  if (dind != 0) {
    const std::uint32_t to = m_blockMap.Lookup(dind);
    m_newLay.resizeDind = to ? to : dind;
    return true;
  }
  AllocCursor from{};
  m_newLay.resizeDind = AllocFrom(m_new, m_newLay, m_newBlockMaps, &from);
  if (!m_newLay.resizeDind) {
    SetError(kErrNoFreeBlock, "resize_inode");
    return false;
  }
  return true;
}

bool CResize::WalkIndirect(std::uint32_t block, int depth, bool* touched) {
  std::vector<std::uint8_t> data(m_bs);
  if (!ReadOld(block, 1, data.data())) return false;
  bool listed = false;
  for (std::uint32_t i = 0; i < m_bs / 4; ++i) {
    const std::uint32_t e = zbits::GetLE32(data.data() + 4 * i);
    if (e == 0) continue;
    if (e >= m_old.blocksCount) {
      SetError(kErrBadVolume, "modify_indirect_list");
      return false;
    }
    if (!listed && m_blockMap.Lookup(e)) {
      listed = true;
      m_indirect.push_back(block);
    }
    if (depth > 0 && !WalkIndirect(e, depth - 1, touched)) return false;
  }
  return true;
}

bool CResize::TouchedLists() {
  ReportLine(745);
  m_indirect.clear();
  m_inodes.clear();
  m_dirs.clear();
  // Every inode in use, not only those reachable from the root: a file
  // still open but no longer named keeps its blocks too.
  const std::uint32_t ipg = m_old.inodesPerGroup;
  std::vector<std::uint8_t> cache, dir(m_bs);
  std::uint32_t cached = ~0u;
  const bool inodesMove = m_inodeMap.Pairs() != 0, blocksMove = m_blockMap.Pairs() != 0;
  if (!inodesMove && !blocksMove) return true;
  for (std::uint32_t g = 0; g < m_oldLay.groups; ++g) {
    const std::uint8_t* map = GroupMapOf(m_oldInodeMaps, m_bs, g);
    for (std::uint32_t k = 0; k < ipg; ++k) {
      const std::uint32_t index = g * ipg + k;
      if (index == 0 || !TestBit(map, k)) continue;  // inode 1 (bad blocks) is written anew
      // The resize inode is written anew for the new layout.
      if (index == kResizeInodeIndex && (m_old.featureCompat & kExt2CompatResizeInode)) continue;
      Ext2Inode inode{};
      if (!ReadInode(index, &inode, &cache, &cached)) return false;
      const std::uint32_t type = inode.mode & 0xF000;
      // An attribute block may be shared by many inodes: each names it.
      bool listed = false;
      if (inode.fileAcl >= m_old.blocksCount) {
        SetError(kErrBadVolume, "modify_update_lists");
        return false;
      }
      if (inode.fileAcl && m_blockMap.Lookup(inode.fileAcl)) {
        listed = true;
        m_inodes.push_back(index);
      }
      if (inode.blocks == 0 || !HasBlockPointers(m_old, inode)) continue;
      std::uint32_t ptrs[15];
      for (int i = 0; i < 15; ++i) ptrs[i] = inode.block[i];
      for (int i = 0; i < 15; ++i) {
        if (ptrs[i] >= m_old.blocksCount) {
          SetError(kErrBadVolume, "modify_update_lists");
          return false;
        }
        if (ptrs[i] && !listed && m_blockMap.Lookup(ptrs[i])) {
          listed = true;
          m_inodes.push_back(index);
        }
      }
      if (blocksMove) {
        bool touched = false;
        for (int d = 0; d < 3; ++d)
          if (ptrs[12 + d] && !WalkIndirect(ptrs[12 + d], d, &touched)) return false;
      }
      if (type != 0x4000 || !inodesMove) continue;
      std::vector<std::uint32_t> blocks;
      if (!GetFileBlocks(m_job.src, m_job.srcFirst, m_old, ptrs, m_old.blocksCount, &blocks, nullptr)) return false;
      for (std::uint32_t b : blocks) {
        if (!ReadOld(b, 1, dir.data())) return false;
        for (std::uint32_t at = 0; at + 8 <= m_bs;) {
          const std::uint32_t child = zbits::GetLE32(dir.data() + at);
          const std::uint32_t rec = zbits::GetLE16(dir.data() + at + 4);
          if (rec == 0) break;
          if (child > m_old.inodesCount) {
            SetError(kErrBadVolume, "get_dir_entries");
            return false;
          }
          if (child && m_inodeMap.Lookup(child - 1)) {
            m_dirs.push_back(b);
            break;
          }
          at += rec;
        }
      }
    }
  }
  std::sort(m_indirect.begin(), m_indirect.end());
  m_indirect.erase(std::unique(m_indirect.begin(), m_indirect.end()), m_indirect.end());
  std::sort(m_dirs.begin(), m_dirs.end());
  m_dirs.erase(std::unique(m_dirs.begin(), m_dirs.end()), m_dirs.end());
  return true;
}

bool CResize::FreeInBoth(std::uint32_t b) const {
  const auto clear = [&](const Ext2SuperBlock& sb, const Layout& lay, const std::vector<std::uint8_t>& maps) {
    if (b >= sb.blocksCount) return true;
    if (b < sb.firstDataBlock) return false;
    const std::uint32_t g = (b - sb.firstDataBlock) / sb.blocksPerGroup;
    if (g >= lay.groups) return true;
    return !TestBit(maps.data() + std::size_t{g} * m_bs, (b - sb.firstDataBlock) % sb.blocksPerGroup);
  };
  if (std::find(m_oldBad.begin(), m_oldBad.end(), b) != m_oldBad.end() ||
      std::find(m_oldBadIndirect.begin(), m_oldBadIndirect.end(), b) != m_oldBadIndirect.end())
    return false;
  return clear(m_old, m_oldLay, m_oldBlockMaps) && clear(m_new, m_newLay, m_newBlockMaps);
}


}  // namespace ext2resize
