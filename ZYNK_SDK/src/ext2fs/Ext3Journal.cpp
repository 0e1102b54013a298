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

std::uint32_t CExt2FS::AddJournal(ZYNKJournalProgress progress) {
  if (!MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  Ext2SuperBlock sb = LoadSuper(m_superblock);
  if ((sb.featureCompat & kExt2CompatHasJournal) || (sb.featureIncompat & kExt2IncompatJournalDev) ||
      sb.journalInode != 0) {
    return ZYNK_FAIL(ZYNK_ERR_EXISTS);
  }
  const std::uint32_t blocks = JournalBlocksFor(sb.blocksCount);
  if (blocks == 0) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  // Everything the journal takes must be there before the first block is
  // taken; the allocator leaves the reserved blocks alone.
  const std::uint64_t need = blocks + IndirectBlocksFor(blocks, m_nBlockSize / 4);
  if (sb.freeBlocksCount <= sb.reservedBlocksCount || need > sb.freeBlocksCount - sb.reservedBlocksCount) {
    return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  }
  CInode* inode = nullptr;
  ZYNK_RETURN_IF_ERROR(GetInode(kExt3JournalInode, &inode));
  Ext2Inode before;
  inode->StoreDiskInode(reinterpret_cast<std::uint8_t*>(&before));
  bool empty = before.mode == 0 && before.linksCount == 0 && before.blocks == 0 && before.size == 0;
  for (std::uint32_t i = 0; i < 15 && empty; ++i) empty = before.block[i] == 0;
  // Whatever inode 8 holds is not ours to overwrite.
  if (!empty) {
    PutInode(inode);
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  const std::uint32_t chunkBlocks = m_nBlockSize >= kChunkBytes ? 1 : kChunkBytes / m_nBlockSize;
  auto* chunk = static_cast<std::uint8_t*>(malloc(std::size_t{chunkBlocks} * m_nBlockSize));
  if (chunk == nullptr) {
    PutInode(inode);
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  std::memset(chunk, 0, std::size_t{chunkBlocks} * m_nBlockSize);
  // No "in use" mark goes out first: until the primary superblock names the
  // journal, the volume is the ext2 volume it was with some blocks taken,
  // which the caller's restart support undoes.
  m_bChanging = 1;
  m_nFileWindow = chunkBlocks;
  const std::uint32_t now = Now();
  inode->SetMode(kJournalMode);
  inode->SetLinkCount(1);
  inode->SetAccessTime(now);
  inode->SetChangeTime(now);
  inode->SetModifyTime(now);
  inode->m_bDirty = 1;

  Ext3JournalSuper js{};
  js.magic = kExt3JournalMagic;
  js.blockType = kExt3JournalSuperV2;
  js.blockSize = m_nBlockSize;
  js.maxLength = blocks;
  js.first = 1;
  js.sequence = 1;
  std::memcpy(js.uuid, sb.uuid, sizeof js.uuid);
  js.users = 1;

  if (progress != nullptr) progress(0, blocks);
  std::uint32_t rc = 0;
  for (std::uint32_t b = 0; b < blocks && rc == 0;) {
    std::uint32_t p = 0, run = 0;
    const std::uint32_t want = blocks - b < chunkBlocks ? blocks - b : chunkBlocks;
    rc = MapBlock(inode, b, want, true, &p, &run);
    if (rc == 0 && (p == 0 || run == 0 || run > want)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    if (rc != 0) break;
    if (b == 0) std::memcpy(chunk, &js, sizeof js);
    rc = WriteBlocks(p, run, chunk);
    if (b == 0) std::memset(chunk, 0, sizeof js);
    b += run;
    if (rc == 0 && progress != nullptr) progress(b, blocks);
  }
  free(chunk);
  m_nFileWindow = 8;
  if (rc == 0) {
    inode->SetSizeField(std::uint64_t{blocks} * m_nBlockSize);
    inode->m_bDirty = 1;
    rc = WriteInode(inode, false);
  }
  if (rc != 0) {
    // The blocks go back; a failing device may refuse even that, which the
    // caller's restart support then finishes.
    (void)Truncate(inode, 0);
    inode->LoadDiskInode(reinterpret_cast<const std::uint8_t*>(&before));
    inode->m_bDirty = 1;
    inode->m_bTrimPending = 0;
    (void)WriteInode(inode, false);
    PutInode(inode);
    (void)Flush();
    return rc;
  }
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
  if (rc == 0) {
    const std::uint8_t zero[sizeof(Ext2Inode)] = {};
    inode->LoadDiskInode(zero);
    inode->m_bDirty = 1;
    inode->m_bTrimPending = 0;
    rc = WriteInode(inode, false);
  }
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
