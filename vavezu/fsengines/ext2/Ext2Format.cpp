// Formatting of ext2 volumes (and ext3: ext2 with a journal added after a
// format that succeeded). The engine lays the volume out itself: revision
// 0, a superblock and descriptor copy in every group, an empty root, a
// lost+found folder of 12 blocks and the bad blocks of an optional surface
// scan in inode 1. Every volume gets a UUID of its own.
#include <algorithm>
#include <cstring>
#include <new>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fsengines/ext2/Ext2Engine.h"
#include "vavezu/fsengines/ext2/Ext3DriverServices.h"
#include "vavezu/core/FsRecords.h"

using namespace ext2;

namespace {

bool FillSuper(const Job& job, Ext2SuperBlock* sb, Layout* lay) {
  *sb = Ext2SuperBlock{};
  std::uint32_t log;
  switch (job.blockSize) {
    case 1024: log = 0; break;
    case 2048: log = 1; break;
    case 4096: log = 2; break;
    default: SetError(kErrBlockSize, "fill_super"); return false;
  }
  const std::uint32_t bs = job.blockSize;
  std::uint32_t blocks = job.sectors >> (log + 1);
  sb->reservedBlocksCount = static_cast<std::uint32_t>(std::uint64_t{blocks} * job.reservedPercent / 100);
  const std::uint32_t fdb = log == 0 ? 1 : 0;
  const std::uint32_t bpg = 8 * bs;
  std::uint64_t inodes = job.sectors / (job.bytesPerInode / 512);
  if (inodes < 11) {
    SetError(kErrTooSmall, "fill_super");
    return false;
  }
  sb->firstDataBlock = fdb;
  sb->logBlockSize = log;
  sb->logFragSize = log;
  sb->blocksPerGroup = bpg;
  sb->fragsPerGroup = bpg;
  std::uint32_t cut = 0, ipg = 0;
  *lay = Layout{};
  // A last group too small for its own metadata is dropped.
  while (true) {
    blocks -= cut;
    if (blocks <= fdb) {
      SetError(kErrTooSmall, "fill_super");
      return false;
    }
    const std::uint32_t groups = (blocks - fdb + bpg - 1) / bpg;
    ipg = static_cast<std::uint32_t>(std::min<std::uint64_t>((inodes + groups - 1) / groups, bpg));
    // Whole inode-table blocks: the kernel mounts no volume whose inodes
    // per group are not a multiple of the inodes per block.
    const std::uint32_t perBlock = bs / kInodeSize;
    ipg = std::min((ipg + perBlock - 1) / perBlock * perBlock, bpg);
    inodes = std::uint64_t{ipg} * groups;
    lay->groups = groups;
    lay->descBlocks = (groups * 32 + bs - 1) / bs;
    lay->itableBlocks = (ipg * kInodeSize + bs - 1) / bs;
    lay->rootBlocks = 1;
    lay->lostFoundBlocks = 12;
    cut = (blocks - fdb) % bpg;
    if (cut == 0 || cut >= lay->itableBlocks + lay->descBlocks + 4) break;
  }
  lay->lastGroupBlocks = cut ? cut : bpg;
  sb->blocksCount = blocks;
  sb->inodesPerGroup = ipg;
  sb->inodesCount = static_cast<std::uint32_t>(inodes);
  const std::uint32_t now = static_cast<std::uint32_t>(GetTimeSeconds());
  sb->writeTime = now;
  sb->lastCheck = now;
  sb->maxMountCount = 20;
  sb->magic = kExt2Magic;
  sb->state = 1;
  sb->errors = 1;
  sb->checkInterval = 15552000;
  sb->firstInode = 11;
  sb->inodeSize = static_cast<std::uint16_t>(kInodeSize);
  NewUuid(sb->uuid);
  std::memcpy(sb->volumeName, job.name, sizeof sb->volumeName);
  const std::uint64_t meta = CountSuperBlocks(*sb, *lay) + std::uint64_t{lay->groups} * (lay->itableBlocks + 2) + fdb;
  if (meta >= blocks) {
    SetError(kErrTooSmall, "fill_super");
    return false;
  }
  sb->freeBlocksCount = static_cast<std::uint32_t>(blocks - meta);
  sb->freeInodesCount = static_cast<std::uint32_t>(inodes - 11);
  return true;
}

// The volume being formatted: its layout and the metadata built in memory.
struct Format {
  const Job* job = nullptr;
  Ext2SuperBlock sb{};
  Layout lay;
  std::vector<Ext2GroupDesc> desc;
  std::vector<std::uint8_t> bitmaps;  // block bitmaps, one block per group
  std::uint32_t bs = 0;

  std::uint8_t* Bitmap(std::uint32_t g) { return bitmaps.data() + std::size_t{g} * bs; }

  // The first free block from group 0 on, marked used.
  std::uint32_t AllocFirstBlock() {
    for (std::uint32_t g = 0; g < lay.groups; ++g) {
      std::uint8_t* map = Bitmap(g);
      for (std::uint32_t i = 0; i < bs; ++i) {
        if (map[i] == 0xFF) continue;
        const std::uint32_t bit = static_cast<std::uint32_t>(__builtin_ctz(~map[i] & 0xFFu));
        map[i] = static_cast<std::uint8_t>(map[i] | (1u << bit));
        desc[g].freeBlocksCount = static_cast<std::uint16_t>(desc[g].freeBlocksCount - 1);
        sb.freeBlocksCount = sb.freeBlocksCount - 1;
        return GroupStart(sb, g) + i * 8 + bit;
      }
    }
    SetError(kErrNoFreeBlock, "alloc_first_block");
    return 0;
  }
};

// A folder inode of `blocks` blocks, each holding one empty entry.
bool FillDirInode(Format& f, std::uint32_t blocks, Ext2Inode* inode, std::vector<std::uint8_t>* data) {
  if (blocks > 12) {
    SetError(kErrLimit, "fill_dir_inode");
    return false;
  }
  const std::uint32_t now = static_cast<std::uint32_t>(GetTimeSeconds());
  *inode = Ext2Inode{};
  inode->mode = 040755;
  inode->size = blocks * f.bs;
  inode->accessTime = inode->changeTime = inode->modifyTime = now;
  inode->blocks = blocks * SectorsPerBlock(f.sb);
  data->assign(std::size_t{blocks} * f.bs, 0);
  for (std::uint32_t i = 0; i < blocks; ++i) {
    const std::uint32_t b = f.AllocFirstBlock();
    if (!b) return false;
    inode->block[i] = b;
    zbits::PutLE16(data->data() + std::size_t{i} * f.bs + 4, static_cast<std::uint16_t>(f.bs));
  }
  return true;
}

// A name in the first block of a folder (revision-0 entries: 16-bit name length).
void AddDirEntry(Ext2Inode* dir, std::uint8_t* block, std::uint32_t bs, std::uint32_t inode, const char* name) {
  const auto need = [](std::uint32_t nameLength) { return (8 + nameLength + 3) & ~3u; };
  const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(name));
  std::uint32_t at = 0;
  while (at < bs) {
    const std::uint32_t rec = zbits::GetLE16(block + at + 4);
    const std::uint32_t cur = zbits::GetLE32(block + at) ? need(zbits::GetLE16(block + at + 6)) : 0;
    if (rec >= need(length) + cur || rec == 0) break;
    at += rec;
  }
  if (at >= bs) return;
  std::uint32_t rec = zbits::GetLE16(block + at + 4);
  if (zbits::GetLE32(block + at) != 0) {
    const std::uint32_t cur = need(zbits::GetLE16(block + at + 6));
    zbits::PutLE16(block + at + 4, static_cast<std::uint16_t>(cur));
    at += cur;
    rec -= cur;
  }
  zbits::PutLE32(block + at, inode);
  zbits::PutLE16(block + at + 4, static_cast<std::uint16_t>(rec));
  zbits::PutLE16(block + at + 6, static_cast<std::uint16_t>(length));
  std::memcpy(block + at + 8, name, length);
  dir->linksCount = static_cast<std::uint16_t>(dir->linksCount + 1);
}

// Inode 1: the bad blocks the scan found, through direct and indirect pointers.
bool MakeBadInode(Format& f, Ext2Inode* inode) {
  std::vector<std::uint32_t> bad;
  const Job& job = *f.job;
  if (job.scan) {
    std::vector<std::uint32_t> units;
    if (!GetBadBlocks(job.dst, job.dstFirst, job.sectors, 0, f.sb.logBlockSize + 1, &units)) return false;
    for (std::uint32_t b : units)
      if (b < f.sb.blocksCount) bad.push_back(b);
  }
  for (std::uint32_t b : bad) {
    const std::uint32_t pos = b >= f.sb.firstDataBlock ? (b - f.sb.firstDataBlock) % f.sb.blocksPerGroup : 0;
    if (b < f.sb.firstDataBlock || pos <= f.lay.descBlocks + f.lay.itableBlocks + 3) {
      SetError(kErrBadArea, "check_critical");
      return false;
    }
    const std::uint32_t g = (b - f.sb.firstDataBlock) / f.sb.blocksPerGroup;
    SetBit(f.Bitmap(g), pos);
    f.desc[g].freeBlocksCount = static_cast<std::uint16_t>(f.desc[g].freeBlocksCount - 1);
    f.sb.freeBlocksCount = f.sb.freeBlocksCount - 1;
  }
  const std::uint32_t now = static_cast<std::uint32_t>(GetTimeSeconds());
  *inode = Ext2Inode{};
  inode->accessTime = inode->changeTime = inode->modifyTime = now;
  inode->size = static_cast<std::uint32_t>(bad.size() * f.bs);
  std::uint32_t ptrs[15] = {};
  const std::uint32_t n = static_cast<std::uint32_t>(bad.size());
  for (std::uint32_t i = 0; i < std::min(n, 12u); ++i) ptrs[i] = bad[i];
  const std::uint32_t extra = IndirectBlocksNeeded(f.sb, n);
  std::vector<std::uint32_t> values = bad;
  for (std::uint32_t i = 0; i < extra; ++i) {
    const std::uint32_t b = f.AllocFirstBlock();
    if (!b) return false;
    values.push_back(b);
  }
  std::uint32_t used = 0;
  if (n > 12) {
    if (!WriteIndirectLevels(job.dst, job.dstFirst, f.sb, values, n, ptrs)) return false;
    // Only the indirect blocks the levels took count; the rest go back.
    used = extra;
  }
  for (int i = 0; i < 15; ++i) inode->block[i] = ptrs[i];
  inode->blocks = (n + used) * SectorsPerBlock(f.sb);
  return true;
}

bool FormatExt2(const Job& job) {
  Format f;
  f.job = &job;
  if (!FillSuper(job, &f.sb, &f.lay)) return false;
  f.bs = BlockSize(f.sb);
  LayoutGroupDesc(f.sb, f.lay, &f.desc);
  f.bitmaps.assign(std::size_t{f.lay.groups} * f.bs, 0);
  for (std::uint32_t g = 0; g < f.lay.groups; ++g) {
    const std::uint32_t n = g + 1 == f.lay.groups ? f.sb.blocksCount - f.sb.firstDataBlock - g * f.sb.blocksPerGroup
                                                   : f.sb.blocksPerGroup.Get();
    InitBitmap(n, n - f.desc[g].freeBlocksCount, f.bs, f.Bitmap(g));
  }
  std::vector<std::uint8_t> table(std::size_t{f.lay.itableBlocks} * f.bs, 0);
  Ext2Inode bad{}, root{}, lost{};
  if (!MakeBadInode(f, &bad)) return false;
  std::vector<std::uint8_t> rootData, lostData;
  if (!FillDirInode(f, 1, &root, &rootData)) return false;
  AddDirEntry(&root, rootData.data(), f.bs, 2, ".");
  AddDirEntry(&root, rootData.data(), f.bs, 2, "..");
  if (!FillDirInode(f, 12, &lost, &lostData)) return false;
  AddDirEntry(&lost, lostData.data(), f.bs, 11, ".");
  AddDirEntry(&lost, lostData.data(), f.bs, 2, "..");
  AddDirEntry(&root, rootData.data(), f.bs, 11, "lost+found");
  f.desc[0].usedDirsCount = 2;
  (void)StoreRecord(bad, table.data(), table.size(), 0 * kInodeSize);
  (void)StoreRecord(root, table.data(), table.size(), 1 * kInodeSize);
  (void)StoreRecord(lost, table.data(), table.size(), 10 * kInodeSize);

  std::uint8_t zero[512] = {};
  if (const EngineError e = AbsRW(bio::kAbsWrite, &job.dst, job.dstFirst, 1, zero)) {
    SetError(e, "format_ext2");
    return false;
  }
  if (!BlockWrite(job.dst, job.dstFirst, f.sb, root.block[0], 1, rootData.data())) return false;
  for (std::uint32_t i = 0; i < 12; ++i)
    if (!BlockWrite(job.dst, job.dstFirst, f.sb, lost.block[i], 1, lostData.data() + std::size_t{i} * f.bs))
      return false;

  const std::vector<std::uint8_t> descBytes = StoreDescs(f.desc, f.bs, f.lay.descBlocks);
  std::vector<std::uint8_t> inodeMap(f.bs);
  const std::int64_t start = GetTimeSeconds();
  ReportBeginPercent();
  for (std::uint32_t g = 0; g < f.lay.groups; ++g) {
    const std::uint32_t ipg = f.sb.inodesPerGroup;
    InitBitmap(ipg, ipg - f.desc[g].freeInodesCount, f.bs, inodeMap.data());
    Ext2SuperBlock copy = f.sb;
    copy.blockGroupNr = static_cast<std::uint16_t>(g);
    std::uint8_t raw[1024];
    (void)StoreRecord(copy, raw, sizeof raw);
    const std::uint64_t superSector = g == 0 ? job.dstFirst + 2
                                             : job.dstFirst + std::uint64_t{GroupStart(f.sb, g)} * SectorsPerBlock(f.sb);
    if (const EngineError e = AbsRW(bio::kAbsWrite, &job.dst, superSector, 2, raw)) {
      SetError(e, "format_ext2");
      return false;
    }
    if (g == 1) std::fill(table.begin(), table.end(), 0);
    if (!BlockWrite(job.dst, job.dstFirst, f.sb, GroupStart(f.sb, g) + 1, f.lay.descBlocks, descBytes.data()) ||
        !BlockWrite(job.dst, job.dstFirst, f.sb, f.desc[g].blockBitmap, 1, f.Bitmap(g)) ||
        !BlockWrite(job.dst, job.dstFirst, f.sb, f.desc[g].inodeBitmap, 1, inodeMap.data()) ||
        !BlockWrite(job.dst, job.dstFirst, f.sb, f.desc[g].inodeBitmap + 1, f.lay.itableBlocks, table.data()))
      return false;
    ReportProgress(g + 1, f.lay.groups, start);
  }
  ReportEndPercent();
  return true;
}

}  // namespace

std::uint32_t AcEFPrms(FsJobParams* params) {
  ClearError();
  Job job;
  if (!InitJob(*params, &job)) return ErrorWord();
  // The volume is written without a sync after each write and made
  // durable as a whole before the format answers.
  const std::uint8_t flags = job.dst.ioFlags;
  job.dst.ioFlags = static_cast<std::uint8_t>(flags | bio::kIoNoFlush);
  try {
    (void)FormatExt2(job);
  } catch (const std::bad_alloc&) {
    SetError(kErrMemory, "format_ext2");
  }
  FlushAll();
  if (ErrorWord() == 0 && params->fsType == fscore::kFsExt3) {
    const std::uint32_t code = Ext3AddJournal(params);
    if (code != 0) SetError(code, "format_ext2: journal");
  }
  return ErrorWord();
}

std::uint32_t Ext2FormatVolume(FsJobParams* job, const DriveParams&) {
  const std::uint8_t type = job->fsType == fscore::kFsExt3 ? fscore::kFsExt3 : fscore::kFsExt2;
  // An ext3 volume needs the driver's journal calls: without them nothing is written.
  if (type == fscore::kFsExt3 && !Ext3JournalsAvailable()) return fscore::kCodeUnknownFs;
  const std::uint32_t code = AcEFPrms(job);
  const std::uint32_t shown = code >= 1 && code <= 0xFFFF ? code : (code ? fscore::kCodeIoError : 0);
  return shown | static_cast<std::uint32_t>(type) << 8;
}
