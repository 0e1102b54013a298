// The ext3 journal of the ext2/ext3 driver: a regular file in inode 8 whose
// first block is the journal superblock, named by the volume superblock.
#include "ZYNK_SDK/src/ext2fs/Ext3Journal.h"

#include <cstddef>
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ext2fs/Ext2FS.h"

namespace ZYNK {

namespace {

constexpr std::uint16_t kJournalMode = INODE_FILE | 0600;
constexpr std::uint32_t kChunkBytes = 1u << 20;

// Journal blocks for a volume of that many blocks; 0 below the smallest
// journal's volume. Larger volumes get longer journals, up to 262,144 blocks.
std::uint32_t JournalBlocksFor(std::uint32_t blocks) {
  struct Step {
    std::uint32_t below, journal;
  };
  static constexpr Step kSteps[] = {{2048, 0},           {32768, 1024},        {256 * 1024, 4096},
                                    {512 * 1024, 8192},  {4096 * 1024, 16384}, {8192 * 1024, 32768},
                                    {16384 * 1024, 65536}, {32768 * 1024, 131072}};
  for (const Step& s : kSteps)
    if (blocks < s.below) return s.journal;
  return 262144;
}

// Indirect blocks a file of n blocks needs (12 direct slots, then single,
// double and triple indirect blocks of a entries).
std::uint64_t IndirectBlocksFor(std::uint64_t n, std::uint64_t a) {
  if (n <= 12) return 0;
  n -= 12;
  std::uint64_t count = 1;  // single
  if (n <= a) return count;
  n -= a;
  const std::uint64_t dind = n < a * a ? n : a * a;
  count += 1 + (dind + a - 1) / a;
  if (n <= a * a) return count;
  n -= a * a;
  return count + 1 + (n + a * a - 1) / (a * a) + (n + a - 1) / a;
}

Ext2SuperBlock LoadSuper(const std::uint8_t* raw) {
  Ext2SuperBlock sb;
  std::memcpy(&sb, raw, sizeof sb);
  return sb;
}

Ext2GroupDesc LoadDesc(const std::uint8_t* raw) {
  Ext2GroupDesc d;
  std::memcpy(&d, raw, sizeof d);
  return d;
}

// The driver's errors as the results of the journal calls.
std::uint32_t JournalResult(std::uint32_t rc) {
  switch (rc) {
    case 0: return ZYNK_JRN_OK;
    case ZYNK_ERR_NO_MEMORY: return ZYNK_JRN_NO_MEMORY;
    case ZYNK_ERR_NO_SPACE: return ZYNK_JRN_NO_SPACE;
    case ZYNK_ERR_CANT_READ:
    case ZYNK_ERR_CANT_WRITE:
    case ZYNK_ERR_BAD_BLOCK: return ZYNK_JRN_IO;
    default:
      // Errors outside the driver's own family are the device's.
      return (rc & 0xFFFFFF00u) == 0xA0000100u ? ZYNK_JRN_FAILED : ZYNK_JRN_IO;
  }
}

template <typename F>
std::uint32_t OnVolume(CMemoryManager* manager, CStrings* strings, CTime* time, CRWBlock* block, F work) {
  if (manager == nullptr || strings == nullptr || time == nullptr || block == nullptr) return ZYNK_JRN_FAILED;
  auto* volume = new (manager) CExt2FS(manager, strings, time);
  if (volume == nullptr) return ZYNK_JRN_NO_MEMORY;
  std::uint32_t rc = volume->Mount(block, 0);
  if (rc == 0) rc = work(volume);
  delete volume;
  return JournalResult(rc);
}

}  // namespace

std::uint32_t CExt2FS::WriteSuperCopies() {
  const Ext2SuperBlock sb = LoadSuper(m_superblock);
  for (std::uint32_t g = 1; g < m_nGroups; ++g) {
    if (!Ext2GroupHasSuper(sb.featureRoCompat, g)) continue;
    // A backup fills the first 1,024 bytes of its group's first block.
    const std::uint32_t block = sb.firstDataBlock + g * sb.blocksPerGroup;
    std::uint8_t* buffer = nullptr;
    ZYNK_RETURN_IF_ERROR(GetBuffer(block, &buffer));
    std::memcpy(buffer, m_superblock, sizeof m_superblock);
    zbits::PutLE16(buffer + offsetof(Ext2SuperBlock, blockGroupNr), std::uint16_t(g));
    const std::uint32_t rc = WriteBlock(block, buffer);
    ReleaseBuffer(buffer, rc == 0 ? block : 0);
    ZYNK_RETURN_IF_ERROR(rc);
  }
  return 0;
}

std::uint32_t CExt2FS::FindFreeBlocks(std::uint32_t count, std::uint32_t* out) {
  const Ext2SuperBlock sb = LoadSuper(m_superblock);
  std::uint32_t found = 0;
  for (std::uint32_t g = 0; g < m_nGroups && found < count; ++g) {
    std::uint8_t* d = nullptr;
    ZYNK_RETURN_IF_ERROR(GetGroup(g, &d));
    const Ext2GroupDesc desc = LoadDesc(d);
    if (desc.freeBlocksCount == 0) continue;
    if (!IsBlockRangeValid(desc.blockBitmap, 1)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    const std::uint64_t groupStart = std::uint64_t(sb.firstDataBlock) + std::uint64_t(g) * sb.blocksPerGroup;
    const std::uint64_t left = sb.blocksCount - groupStart, perGroup = sb.blocksPerGroup;
    const std::uint32_t bits = std::uint32_t(left < perGroup ? left : perGroup);
    std::uint8_t* map = nullptr;
    ZYNK_RETURN_IF_ERROR(GetBuffer(desc.blockBitmap, &map));
    for (std::uint32_t bit = 0; bit < bits && found < count; ++bit)
      if (!((map[bit >> 3] >> (bit & 7)) & 1)) out[found++] = std::uint32_t(groupStart + bit);
    ReleaseBuffer(map, desc.blockBitmap);
  }
  return found == count ? 0 : ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
}

std::uint32_t CExt2FS::TakeBlocks(const std::uint32_t* blocks, std::uint32_t count) {
  const Ext2SuperBlock sb = LoadSuper(m_superblock);
  for (std::uint32_t k = 0; k < count;) {
    const std::uint32_t g = (blocks[k] - sb.firstDataBlock) / sb.blocksPerGroup;
    std::uint8_t* d = nullptr;
    ZYNK_RETURN_IF_ERROR(GetGroup(g, &d));
    const std::uint32_t bitmap = zbits::GetLE32(d + offsetof(Ext2GroupDesc, blockBitmap));
    std::uint8_t* map = nullptr;
    ZYNK_RETURN_IF_ERROR(GetBuffer(bitmap, &map));
    std::uint32_t n = 0, rc = 0;
    for (; k + n < count && (blocks[k + n] - sb.firstDataBlock) / sb.blocksPerGroup == g; ++n) {
      const std::uint32_t bit = (blocks[k + n] - sb.firstDataBlock) % sb.blocksPerGroup;
      // Found free a moment ago: anything else means the volume changed under us.
      if ((map[bit >> 3] >> (bit & 7)) & 1) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      map[bit >> 3] = std::uint8_t(map[bit >> 3] | (1u << (bit & 7)));
    }
    if (rc == 0) rc = WriteBlock(bitmap, map);
    ReleaseBuffer(map, 0);
    ZYNK_RETURN_IF_ERROR(rc);
    const std::uint32_t offset = offsetof(Ext2GroupDesc, freeBlocksCount);
    zbits::PutLE16(d + offset, std::uint16_t(zbits::GetLE16(d + offset) - n));
    MarkGroupDirty(g);
    k += n;
  }
  SetSb32(offsetof(Ext2SuperBlock, freeBlocksCount), Sb32(offsetof(Ext2SuperBlock, freeBlocksCount)) - count);
  m_bSuperDirty = 1;
  return WriteGroups();
}

std::uint32_t CExt2FS::AddJournal(ZYNKJournalProgress progress) {
  if (!MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  Ext2SuperBlock sb = LoadSuper(m_superblock);
  if ((sb.featureCompat & kExt2CompatHasJournal) || (sb.featureIncompat & kExt2IncompatJournalDev) ||
      sb.journalInode != 0) {
    return ZYNK_FAIL(ZYNK_ERR_EXISTS);
  }
  const std::uint32_t blocks = JournalBlocksFor(sb.blocksCount);
  if (blocks == 0) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  const std::uint32_t a = m_nBlockSize / 4;
  const std::uint64_t need = blocks + IndirectBlocksFor(blocks, a);
  // The reserved blocks stay free, as for any file.
  if (sb.freeBlocksCount <= sb.reservedBlocksCount || need > sb.freeBlocksCount - sb.reservedBlocksCount) {
    return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  }
  CInode* inode = nullptr;
  ZYNK_RETURN_IF_ERROR(GetInode(kExt3JournalInode, &inode));
  // The whole disk inode as it was, to put back when the add fails.
  auto* saved = static_cast<std::uint8_t*>(malloc(InodeSize()));
  if (saved == nullptr) {
    PutInode(inode);
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  inode->StoreDiskInode(saved);
  Ext2Inode before;
  std::memcpy(&before, saved, sizeof before);
  bool empty = before.mode == 0 && before.linksCount == 0 && before.blocks == 0 && before.size == 0;
  for (std::uint32_t i = 0; i < 15 && empty; ++i) empty = before.block[i] == 0;
  // Whatever inode 8 holds is not ours to overwrite.
  if (!empty) {
    free(saved);
    PutInode(inode);
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  const std::uint32_t chunkBlocks = m_nBlockSize >= kChunkBytes ? 1 : kChunkBytes / m_nBlockSize;
  auto* taken = static_cast<std::uint32_t*>(malloc(std::size_t(need) * 4));
  auto* data = static_cast<std::uint32_t*>(malloc(std::size_t(blocks) * 4));
  auto* chunk = static_cast<std::uint8_t*>(calloc(chunkBlocks, m_nBlockSize));
  auto* table = static_cast<std::uint8_t*>(calloc(3, m_nBlockSize));  // one indirect block per level
  std::uint32_t rc = taken && data && chunk && table ? 0 : ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  // No "in use" mark goes out first: until the primary superblock names the
  // journal, the volume is the ext2 volume it was.
  m_bChanging = 1;
  if (rc == 0) rc = FindFreeBlocks(std::uint32_t(need), taken);

  // The block map, each indirect block in front of the blocks it names:
  // indirect blocks are written as they fill, the data blocks afterwards.
  std::uint32_t next = 0, mapped = 0;
  auto take = [&] { return taken[next++]; };
  auto addData = [&] { return data[mapped++] = take(); };
  // Fills an indirect block of `depth` levels (1: it names data blocks).
  auto fill = [&](auto& self, std::uint32_t depth) -> std::uint32_t {
    const std::uint32_t block = take();
    std::uint8_t* entries = table + std::size_t(depth - 1) * m_nBlockSize;
    std::memset(entries, 0, m_nBlockSize);
    for (std::uint32_t i = 0; i < a && mapped < blocks && rc == 0; ++i)
      zbits::PutLE32(entries + 4 * i, depth == 1 ? addData() : self(self, depth - 1));
    if (rc == 0) rc = WriteBlocks(block, 1, entries);
    return block;
  };
  for (std::uint32_t i = 0; i < 12 && mapped < blocks && rc == 0; ++i) inode->SetBlockAddr(i, addData());
  for (std::uint32_t level = 1; level <= 3 && mapped < blocks && rc == 0; ++level) {
    const std::uint32_t top = fill(fill, level);
    inode->SetBlockAddr(11 + level, top);
  }
  if (rc == 0 && next != need) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);

  // The data: the journal superblock, then zeros, in runs of neighbours.
  Ext3JournalSuper js{};
  js.magic = kExt3JournalMagic;
  js.blockType = kExt3JournalSuperV2;
  js.blockSize = m_nBlockSize;
  js.maxLength = blocks;
  js.first = 1;
  js.sequence = 1;
  std::memcpy(js.uuid, sb.uuid, sizeof js.uuid);
  js.users = 1;
  if (rc == 0 && progress != nullptr) progress(0, blocks);
  for (std::uint32_t b = 0; b < blocks && rc == 0;) {
    std::uint32_t run = 1;
    while (b + run < blocks && run < chunkBlocks && data[b + run] == data[b] + run) ++run;
    if (b == 0) std::memcpy(chunk, &js, sizeof js);
    rc = WriteBlocks(data[b], run, chunk);
    if (b == 0) std::memset(chunk, 0, sizeof js);
    b += run;
    if (rc == 0 && progress != nullptr) progress(b, blocks);
  }
  free(data);
  free(chunk);
  free(table);

  const std::uint32_t now = Now();
  if (rc == 0) {
    inode->SetMode(kJournalMode);
    inode->SetLinkCount(1);
    inode->SetAccessTime(now);
    inode->SetChangeTime(now);
    inode->SetModifyTime(now);
    inode->SetSizeField(std::uint64_t{blocks} * m_nBlockSize);
    inode->CountBlocks(std::int64_t(need));
    inode->m_bDirty = 1;
    rc = WriteInode(inode, false);
  }
  // Only then do the bitmaps take the blocks: a cut before them leaves an
  // inode naming free blocks, which the caller's restart support empties.
  if (rc == 0) {
    rc = TakeBlocks(taken, std::uint32_t(need));
    if (rc != 0) {
      // Some bitmaps may hold the blocks: inode 8 keeps naming them all, so
      // that whoever empties it frees every one.
      free(taken);
      free(saved);
      PutInode(inode);
      (void)Flush();
      return rc;
    }
  }
  free(taken);
  if (rc != 0) {
    // Inode 8 goes back to what it was; the bitmaps have not changed.
    inode->LoadDiskInode(saved);
    free(saved);
    inode->m_bDirty = 1;
    inode->m_bTrimPending = 0;
    (void)WriteInode(inode, false);
    PutInode(inode);
    (void)Flush();
    return rc;
  }
  free(saved);
  sb = LoadSuper(m_superblock);
  // A journal is a feature: revision 0 has none (its fixed inode fields
  // were filled at mount).
  if (sb.revLevel == 0) sb.revLevel = 1;
  sb.featureCompat = sb.featureCompat | kExt2CompatHasJournal;
  sb.journalInode = kExt3JournalInode;
  for (std::uint32_t i = 0; i < 15; ++i) sb.journalBlocks[i] = inode->GetBlockAddr(i);
  const std::uint64_t size = inode->GetSize();
  sb.journalBlocks[15] = std::uint32_t(size >> 32);
  sb.journalBlocks[16] = std::uint32_t(size);
  sb.journalBackupType = kExt3JournalBackupBlocks;
  PutInode(inode);
  std::memcpy(m_superblock, &sb, sizeof sb);
  // The journal, the bitmaps and the inode are durable before any superblock
  // names them; the backups go before the primary.
  rc = m_pBlock->Flush();
  if (rc == 0) rc = WriteSuperCopies();
  if (rc == 0) rc = m_pBlock->Flush();
  if (rc == 0) m_bSuperDirty = 1, rc = Flush();
  return rc;
}

std::uint32_t CExt2FS::RemoveJournal() {
  if (!MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  // The journal being taken away carries no more transactions.
  ZYNK_RETURN_IF_ERROR(StopJournalling());
  Ext2SuperBlock sb = LoadSuper(m_superblock);
  if (!(sb.featureCompat & kExt2CompatHasJournal)) return ZYNK_FAIL(ZYNK_ERR_NOT_FOUND);
  // A journal on another device, or in a file other than inode 8, is not
  // one this driver made or knows how to take away.
  if ((sb.featureIncompat & kExt2IncompatJournalDev) || sb.journalInode != kExt3JournalInode) {
    return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  }
  CInode* inode = nullptr;
  ZYNK_RETURN_IF_ERROR(GetInode(kExt3JournalInode, &inode));
  // Only an empty journal goes: one holding transactions would lose them.
  std::uint32_t p = 0, run = 0;
  std::uint32_t rc = MapBlock(inode, 0, 1, false, &p, &run);
  if (rc == 0 && p == 0) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint8_t* buffer = nullptr;
  if (rc == 0) rc = GetBuffer(p, &buffer);
  if (rc == 0) {
    Ext3JournalSuper js;
    std::memcpy(&js, buffer, sizeof js);
    if (js.magic != kExt3JournalMagic ||
        (js.blockType != kExt3JournalSuperV1 && js.blockType != kExt3JournalSuperV2)) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    } else if (js.start != 0) {
      rc = ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
    }
  }
  ReleaseBuffer(buffer, rc == 0 ? p : 0);
  if (rc != 0) {
    PutInode(inode);
    return rc;
  }
  // The superblocks stop naming the journal first: a cut after them leaves
  // a sound ext2 volume with blocks still taken, never a journal in free
  // blocks.
  m_bChanging = 1;
  sb.featureCompat = sb.featureCompat & ~kExt2CompatHasJournal;
  sb.journalInode = 0;
  std::memset(sb.journalUuid, 0, sizeof sb.journalUuid);
  for (auto& b : sb.journalBlocks) b = 0;
  sb.journalBackupType = 0;
  std::memcpy(m_superblock, &sb, sizeof sb);
  rc = WriteSuperCopies();
  if (rc == 0) m_bSuperDirty = 1, rc = WriteSuperblock();
  if (rc == 0) rc = m_pBlock->Flush();
  if (rc == 0) rc = Truncate(inode, 0);
  std::uint8_t* zero = rc == 0 ? static_cast<std::uint8_t*>(calloc(1, InodeSize())) : nullptr;
  if (rc == 0 && zero == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (rc == 0) {
    // The whole inode is emptied, its extra part too, as mke2fs leaves an
    // unused reserved inode.
    inode->LoadDiskInode(zero);
    inode->m_bDirty = 1;
    inode->m_bTrimPending = 0;
    rc = WriteInode(inode, false);
  }
  free(zero);
  PutInode(inode);
  const std::uint32_t flushed = Flush();
  return rc != 0 ? rc : flushed;
}

}  // namespace ZYNK

std::uint32_t ZYNKAddExt3Jrn(ZYNK::CMemoryManager* manager, ZYNK::CStrings* strings, ZYNK::CTime* time,
                             ZYNK::CRWBlock* block, ZYNKJournalProgress progress) {
  return ZYNK::OnVolume(manager, strings, time, block,
                        [progress](ZYNK::CExt2FS* volume) { return volume->AddJournal(progress); });
}

std::uint32_t ZYNKDelExt3Jrn(ZYNK::CMemoryManager* manager, ZYNK::CStrings* strings, ZYNK::CTime* time,
                             ZYNK::CRWBlock* block) {
  return ZYNK::OnVolume(manager, strings, time, block, [](ZYNK::CExt2FS* volume) { return volume->RemoveJournal(); });
}
