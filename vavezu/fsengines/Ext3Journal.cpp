// The journal that makes an ext2 volume ext3. The driver library builds and
// removes it; until the driver has its own ext2/ext3 file system the two
// calls are served by libext2fs over the partition's sectors through the
// disk layer, and answer with the driver's result codes, which the engine
// maps onto its own numbers.
#include <ext2fs/ext2fs.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "bio/BlockDevices.h"
#include "vavezu/fat/CoreReport.h"
#include "vavezu/fat/CoreState.h"
#include "vavezu/fsengines/Ext2Engine.h"

namespace {

// Driver result codes the engine knows.
constexpr std::uint32_t kDrvOk = 0, kDrvNoMemory = 7, kDrvNoSpace = 10, kDrvIo = 32, kDrvFailed = 3;

// The partition the library's channel reads and writes (one job at a time).
struct JournalDevice {
  // OpenDevice fills all three fields before the library opens its channel; Transfer relies on
  // them for each request.
  DriveParams drive{};
  std::uint64_t first = 0;
  // Length in 512-byte sectors, the limit Transfer checks against.
  std::uint64_t sectors = 0;
} g_device;

// Moves a byte range relative to the partition's start and answers with a libext2fs error code.
// Ranges that don't fall on sector borders go through a bounce buffer of whole sectors.
errcode_t Transfer(bool write, std::uint64_t offset, std::size_t bytes, void* data) {
  if (bytes == 0) return 0;
  const std::uint64_t end = offset + bytes;
  if (end > g_device.sectors * 512) return EXT2_ET_LLSEEK_FAILED;
  // First sector and the one past the last. Offset 1000 with 100 bytes gives end 1100, s0 = 1 and
  // s1 = 3: two sectors are moved, and the data begins at byte 488 of the buffer.
  const std::uint64_t s0 = offset / 512, s1 = (end + 511) / 512;
  const bool aligned = offset % 512 == 0 && bytes % 512 == 0;
  std::unique_ptr<std::uint8_t[]> bounce;
  auto* p = static_cast<std::uint8_t*>(data);
  if (!aligned) {
    bounce.reset(new (std::nothrow) std::uint8_t[(s1 - s0) * 512]);
    if (!bounce) return EXT2_ET_NO_MEMORY;
    p = bounce.get();
  }
  // An unaligned write reads its sectors first, so that the bytes around the new data are written
  // back unchanged. An aligned write skips this.
  if (!aligned || !write) {
    for (std::uint64_t s = s0; s < s1;) {
      // At most 127 sectors go into one request: 300 are moved as 127, 127 and 46.
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(s1 - s, 127));
      if (AbsRW(0, &g_device.drive, g_device.first + s, n, p + (s - s0) * 512) != 0) return EXT2_ET_SHORT_READ;
      s += n;
    }
    if (!write) {
      if (!aligned) std::memcpy(data, p + offset % 512, bytes);
      return 0;
    }
    std::memcpy(p + offset % 512, data, bytes);
  }
  for (std::uint64_t s = s0; s < s1;) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(s1 - s, 127));
    if (AbsRW(bio::kAbsWrite, &g_device.drive, g_device.first + s, n, p + (s - s0) * 512) != 0)
      return EXT2_ET_SHORT_WRITE;
    s += n;
  }
  return 0;
}

// The library's convention for counts: positive means blocks, negative means bytes. With 1024-byte
// blocks, 2 gives 2048 and -100 gives 100.
std::size_t Bytes(io_channel channel, int count) {
  return count < 0 ? static_cast<std::size_t>(-count) : static_cast<std::size_t>(count) * channel->block_size;
}

errcode_t Read64(io_channel channel, unsigned long long block, int count, void* data) {
  return Transfer(false, block * channel->block_size, Bytes(channel, count), data);
}
errcode_t Write64(io_channel channel, unsigned long long block, int count, const void* data) {
  return Transfer(true, block * channel->block_size, Bytes(channel, count), const_cast<void*>(data));
}
errcode_t Read(io_channel channel, unsigned long block, int count, void* data) { return Read64(channel, block, count, data); }
errcode_t Write(io_channel channel, unsigned long block, int count, const void* data) {
  return Write64(channel, block, count, data);
}
// Unlike the block calls, this one takes its offset in bytes, whatever the block size.
errcode_t WriteByte(io_channel, unsigned long offset, int count, const void* data) {
  return Transfer(true, offset, static_cast<std::size_t>(count), const_cast<void*>(data));
}
// Block numbers are turned into offsets with this size, so a change applies to every later read
// and write on the channel.
errcode_t SetBlockSize(io_channel channel, int size) {
  channel->block_size = size;
  return 0;
}
// Nothing is buffered in the channel; Transfer has already handed each write to the disk layer.
errcode_t Flush(io_channel) { return 0; }
errcode_t SetOption(io_channel, const char*, const char*) { return EXT2_ET_INVALID_ARGUMENT; }
// The channel is reference counted: only the last close frees the name and the channel that Open
// allocated.
errcode_t Close(io_channel channel) {
  if (--channel->refcount > 0) return 0;
  std::free(channel->name);
  std::free(channel);
  return 0;
}
// Declared ahead because the manager table names Open, and Open stores the table's address.
errcode_t Open(const char* name, int, io_channel* out);

// Filled by position, so the entries must keep the member order of libext2fs's struct; the null
// ones are operations not offered here.
struct struct_io_manager g_manager = {
    EXT2_ET_MAGIC_IO_MANAGER, "zynk disk layer", Open, Close, SetBlockSize, Read, Write, Flush, WriteByte, SetOption,
    nullptr, Read64, Write64, nullptr, nullptr, nullptr, {}};

errcode_t Open(const char* name, int, io_channel* out) {
  auto* channel = static_cast<io_channel>(std::calloc(1, sizeof(struct struct_io_channel)));
  if (!channel) return EXT2_ET_NO_MEMORY;
  channel->magic = EXT2_ET_MAGIC_IO_CHANNEL;
  channel->manager = &g_manager;
  channel->name = strdup(name ? name : "");
  // A starting value, in force until the library calls SetBlockSize.
  channel->block_size = 1024;
  channel->refcount = 1;
  if (!channel->name) {
    std::free(channel);
    return EXT2_ET_NO_MEMORY;
  }
  *out = channel;
  return 0;
}

// Reduces library errors to the few driver codes Ext3MapDriverResult sorts. EXT2_ET_TOOSMALL, for
// example, becomes 10 and then ext2::kErrJournal.
std::uint32_t DriverCode(errcode_t e) {
  switch (e) {
    case 0: return kDrvOk;
    case EXT2_ET_NO_MEMORY: return kDrvNoMemory;
    case EXT2_ET_BLOCK_ALLOC_FAIL:
    case EXT2_ET_TOOSMALL:
    case EXT2_ET_JOURNAL_TOO_SMALL: return kDrvNoSpace;
    case EXT2_ET_SHORT_READ:
    case EXT2_ET_SHORT_WRITE:
    case EXT2_ET_LLSEEK_FAILED: return kDrvIo;
    default: return kDrvFailed;
  }
}

bool OpenDevice(const FsJobParams& job) {
  if (GetDriveParameters(job.disk, &g_device.drive, 0) != 0) return false;
  // The library writes the journal block by block: the writes are made
  // durable together when it is done (FlushAll), not one by one.
  g_device.drive.ioFlags = static_cast<std::uint8_t>(g_device.drive.ioFlags | bio::kIoNoFlush);
  g_device.first = job.firstSector;
  g_device.sectors = job.sectorCount;
  return true;
}

// The calls of the driver library (same shape: the partition's sectors in,
// a driver result out).
std::uint32_t AddExt3Journal(const FsJobParams& job) {
  if (!OpenDevice(job)) return kDrvIo;
  ext2_filsys fs = nullptr;
  // The name is only a label: Open looks up no path, and all access goes to g_device. The two
  // zeros select the primary superblock and let the library find the block size.
  errcode_t e = ext2fs_open("zynk-partition", EXT2_FLAG_RW, 0, 0, &g_manager, &fs);
  if (e) return DriverCode(e);
  if (ext2fs_has_feature_journal(fs->super)) {
    ext2fs_close_free(&fs);
    return kDrvFailed;
  }
  e = ext2fs_read_bitmaps(fs);
  // The size is in file-system blocks and negative when the volume is too small for a journal.
  const int blocks = e ? 0 : ext2fs_default_journal_size(ext2fs_blocks_count(fs->super));
  if (!e && blocks < 0) e = EXT2_ET_JOURNAL_TOO_SMALL;
  if (!e) {
    // A journal is a revision 1 feature.
    ext2fs_update_dynamic_rev(fs);
    e = ext2fs_add_journal_inode(fs, static_cast<blk_t>(blocks), 0);
  }
  if (e) {
    // The metadata of a journal that failed is not written back.
    ext2fs_free(fs);
    return DriverCode(e);
  }
  // Closing writes the changed superblock and bitmaps, so its error decides the result.
  return DriverCode(ext2fs_close_free(&fs));
}

std::uint32_t DelExt3Journal(const FsJobParams& job) {
  if (!OpenDevice(job)) return kDrvIo;
  ext2_filsys fs = nullptr;
  errcode_t e = ext2fs_open("zynk-partition", EXT2_FLAG_RW, 0, 0, &g_manager, &fs);
  if (e) return DriverCode(e);
  const ext2_ino_t ino = fs->super->s_journal_inum;
  // A journal that needs recovery holds changes not yet replayed into the volume; removing it
  // would lose them. Inode 0 means there is no journal inode inside the volume to free.
  if (!ext2fs_has_feature_journal(fs->super) || ino == 0 || ext2fs_has_feature_journal_needs_recovery(fs->super)) {
    ext2fs_close_free(&fs);
    return kDrvFailed;
  }
  e = ext2fs_read_bitmaps(fs);
  struct ext2_inode inode {};
  if (!e) e = ext2fs_read_inode(fs, ino, &inode);
  // Frees all the journal's blocks, from 0 to the highest block number. The inode is cleared only
  // afterwards, since it holds the map to them.
  if (!e) e = ext2fs_punch(fs, ino, &inode, nullptr, 0, ~0ULL);
  if (!e) {
    std::memset(&inode, 0, sizeof inode);
    e = ext2fs_write_inode(fs, ino, &inode);
  }
  if (e) {
    ext2fs_free(fs);
    return DriverCode(e);
  }
  // Reached only when the inode's blocks are released; the superblock then drops the feature, the
  // inode number and the backup copy of the journal's block map.
  ext2fs_clear_feature_journal(fs->super);
  fs->super->s_journal_inum = 0;
  std::memset(fs->super->s_jnl_blocks, 0, sizeof fs->super->s_jnl_blocks);
  fs->super->s_jnl_backup_type = 0;
  // Without the dirty mark the close would not write these superblock changes.
  ext2fs_mark_super_dirty(fs);
  return DriverCode(ext2fs_close_free(&fs));
}

}  // namespace

// Folds the driver's codes into the engine's groups; one that is not listed, such as 3, becomes
// kErrLimit.
std::uint32_t Ext3MapDriverResult(std::uint32_t result) {
  switch (result) {
    case 0: return 0;
    case 7: return ext2::kErrMemory;
    case 9:
    case 12:
    case 13:
    case 16:
    case 27:
    case 29:
    case 30:
    case 31: return ext2::kErrSave;
    case 10:
    case 11:
    case 14:
    case 15: return ext2::kErrJournal;
    case 32: return ext2::kErrIo;
    default: return ext2::kErrLimit;
  }
}

std::uint32_t Ext3AddJournal(FsJobParams* job) {
  ext2::ReportLine(900);
  ReportBeginPercent();
  const std::uint32_t result = AddExt3Journal(*job);
  // OpenDevice turned off the flush per write, so this makes the work durable. It runs after a
  // failure too, before the result is mapped.
  FlushAll();
  ReportEndPercent();
  return Ext3MapDriverResult(result);
}

std::uint32_t Ext3RemoveJournal(FsJobParams* job) {
  const std::uint32_t result = DelExt3Journal(*job);
  FlushAll();
  return Ext3MapDriverResult(result);
}
