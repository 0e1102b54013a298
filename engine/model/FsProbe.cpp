#include "engine/model/FsProbe.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/Ext2Records.h"
#include "common/FatRecords.h"
#include "common/MappingPairInt.h"
#include "platform/mirlo/mirlo.h"

namespace {

FsProbeFn g_probe = nullptr;

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Get32(const std::uint8_t* p) { return zbits::GetLE32(p); }
std::uint64_t Get64(const std::uint8_t* p) { return Get32(p) | std::uint64_t{Get32(p + 4)} << 32; }

// Copies a blank- or NUL-padded label into the record's 11 bytes, without
// trailing blanks.
void SetLabel(PartitionRecord* r, const char* text, std::size_t length) {
  std::memset(r->label, 0, sizeof r->label);
  std::size_t n = 0;
  while (n < length && n < sizeof r->label && text[n]) ++n;
  while (n > 0 && text[n - 1] == ' ') --n;
  std::memcpy(r->label, text, n);
}

std::uint32_t Clamp32(std::uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

// ---- FAT ---------------------------------------------------------------------

bool IsPowerOfTwo(std::uint32_t v) { return v && !(v & (v - 1)); }

std::uint32_t ProbeFat(const FsSectorReader& read, const std::uint8_t* bs, PartitionRecord* r) {
  // Both layouts share the parameter block; which one applies follows from it.
  Fat32BootSector b32{};
  Fat16BootSector b16{};
  if (!LoadRecord(b32, bs, 512) || !LoadRecord(b16, bs, 512)) return kProbeUnknown;
  const FatBpb& bpb = b32.bpb;
  if (bpb.bytesPerSector != 512) return kProbeUnknown;
  const std::uint32_t spc = bpb.sectorsPerCluster;
  const std::uint32_t reserved = bpb.reservedSectors;
  const std::uint32_t fats = bpb.fatCount;
  const std::uint32_t rootEntries = bpb.rootEntries;
  const std::uint32_t total = bpb.totalSectors16 ? bpb.totalSectors16 : bpb.totalSectors32;
  const bool fat32Layout = bpb.fatSectors16 == 0;
  const std::uint32_t fatSize = fat32Layout ? b32.fatSectors32 : bpb.fatSectors16;
  if (!IsPowerOfTwo(spc) || reserved == 0 || fats == 0 || fats > 2 || fatSize == 0 || total == 0) return kProbeUnknown;
  if (bpb.jump[0] != 0xEB && bpb.jump[0] != 0xE9) return kProbeUnknown;
  const std::uint32_t rootSectors = (rootEntries * 32 + 511) / 512;
  const std::uint64_t meta = std::uint64_t{reserved} + std::uint64_t{fats} * fatSize + rootSectors;
  if (meta >= total || total > r->sectorCount) return kProbeUnknown;
  const std::uint32_t clusters = static_cast<std::uint32_t>((total - meta) / spc);
  std::uint8_t kind = clusters < 4085 ? kFsFat12 : clusters < 65525 ? kFsFat16 : kFsFat32;
  if ((kind == kFsFat32) != fat32Layout) return kProbeUnknown;
  // A FAT must hold an entry for every cluster.
  const std::uint64_t fatBits = kind == kFsFat12 ? 12 : kind == kFsFat16 ? 16 : 32;
  if ((std::uint64_t{clusters} + 2) * fatBits > std::uint64_t{fatSize} * 512 * 8) return kProbeUnknown;

  // Count the clusters in use, reading the first FAT in pieces.
  constexpr std::uint32_t kChunk = 64;
  std::vector<std::uint8_t> buf;
  buf.resize((kChunk + 1) * 512);
  std::uint64_t used = 0;
  std::uint32_t loadedFirst = 0xFFFFFFFF;
  auto entry = [&](std::uint32_t i, std::uint32_t* value) -> bool {
    const std::uint64_t bitOffset = std::uint64_t{i} * fatBits;
    const std::uint64_t byte = bitOffset / 8;
    const std::uint32_t sector = static_cast<std::uint32_t>(byte / 512);
    if (loadedFirst == 0xFFFFFFFF || sector < loadedFirst || sector + 1 >= loadedFirst + kChunk + 1) {
      // Each load covers the sector after the chunk too, so a FAT12 entry
      // straddling a sector boundary is whole.
      std::uint32_t n = kChunk + 1;
      if (sector + n > fatSize) n = fatSize - sector;
      std::memset(buf.data(), 0, buf.size());
      if (read(reserved + sector, n, buf.data()) != 0) return false;
      loadedFirst = sector;
    }
    const std::uint8_t* p = buf.data() + (byte - std::uint64_t{loadedFirst} * 512);
    if (kind == kFsFat12) {
      std::uint32_t v = Get16(p);
      *value = (i & 1) ? v >> 4 : v & 0xFFF;
    } else if (kind == kFsFat16) {
      *value = Get16(p);
    } else {
      *value = Get32(p) & 0x0FFFFFFF;
    }
    return true;
  };
  for (std::uint32_t c = 2; c < clusters + 2; ++c) {
    std::uint32_t v = 0;
    if (!entry(c, &v)) return kProbeReadFailed;
    if (v) ++used;
  }

  const FatExtBpb& ext = fat32Layout ? b32.ext : b16.ext;
  r->fsKind = kind;
  r->sectorsPerCluster = static_cast<std::uint8_t>(spc);
  r->fatCount = static_cast<std::uint8_t>(fats);
  r->reservedSectors = static_cast<std::uint16_t>(reserved);
  r->rootEntries = rootEntries;
  r->fsSectors = total;
  r->usedSectors = Clamp32(meta + used * spc);
  if (ext.bootSignature == kFatExtBootSignature) {
    // The formatters' placeholder for a volume without a name.
    if (std::memcmp(ext.label, "NO NAME    ", 11) != 0) SetLabel(r, ext.label, sizeof ext.label);
  }
  return kProbeOk;
}

// ---- NTFS --------------------------------------------------------------------

struct NtfsGeometry {
  std::uint32_t spc;
  std::uint64_t clusters;
  std::uint64_t mftLcn;
  std::uint32_t recordBytes;
};

// Reads MFT record n into rec (recordBytes long) and applies its fixups.
bool ReadMftRecord(const FsSectorReader& read, const NtfsGeometry& g, std::uint32_t n, std::vector<std::uint8_t>& rec) {
  const std::uint64_t byte = g.mftLcn * g.spc * 512 + std::uint64_t{n} * g.recordBytes;
  if (byte % 512) return false;
  rec.assign(g.recordBytes, 0);
  if (read(byte / 512, g.recordBytes / 512, rec.data()) != 0) return false;
  if (std::memcmp(rec.data(), "FILE", 4) != 0) return false;
  const std::uint32_t usaOffset = Get16(&rec[4]);
  const std::uint32_t usaCount = Get16(&rec[6]);
  if (usaCount != g.recordBytes / 512 + 1 || usaOffset + usaCount * 2u > g.recordBytes) return false;
  for (std::uint32_t i = 1; i < usaCount; ++i) {
    std::uint8_t* tail = &rec[i * 512 - 2];
    if (Get16(tail) != Get16(&rec[usaOffset])) return false;
    std::memcpy(tail, &rec[usaOffset + i * 2], 2);
  }
  return true;
}

// The attribute of a type (unnamed) in a record: its offset and length.
bool FindAttribute(const std::vector<std::uint8_t>& rec, std::uint32_t type, std::uint32_t* offset, std::uint32_t* length) {
  std::uint32_t pos = Get16(&rec[20]);
  for (int guard = 0; guard < 256 && pos + 16 <= rec.size(); ++guard) {
    const std::uint32_t t = Get32(&rec[pos]);
    if (t == 0xFFFFFFFF) break;
    const std::uint32_t len = Get32(&rec[pos + 4]);
    if (len < 16 || len > rec.size() - pos) break;
    if (t == type && rec[pos + 9] == 0) {
      *offset = pos;
      *length = len;
      return true;
    }
    pos += len;
  }
  return false;
}

void ReadNtfsLabel(const FsSectorReader& read, const NtfsGeometry& g, PartitionRecord* r) {
  std::vector<std::uint8_t> rec;
  std::uint32_t off = 0, len = 0;
  if (!ReadMftRecord(read, g, 3, rec) || !FindAttribute(rec, 0x60, &off, &len) || rec[off + 8] != 0) return;
  const std::uint32_t valueLength = Get32(&rec[off + 16]);
  const std::uint32_t valueOffset = Get16(&rec[off + 20]);
  if (valueOffset > len || valueLength > len - valueOffset) return;
  std::uint16_t units[128] = {};
  const std::uint32_t n = std::min<std::uint32_t>(valueLength / 2, 127);
  for (std::uint32_t i = 0; i < n; ++i) units[i] = Get16(&rec[off + valueOffset + i * 2]);
  char text[512] = {};
  if (Utf16ToUtf8(text, sizeof text - 1, units, n) < 0) return;
  SetLabel(r, text, std::strlen(text));
}

// Clusters in use according to $Bitmap; false when it cannot be read. Every
// run is checked against the volume and the bitmap's own length before it is
// read, so a damaged run list cannot reach past either.
bool CountNtfsUsedClusters(const FsSectorReader& read, const NtfsGeometry& g, std::uint64_t* used) {
  std::vector<std::uint8_t> rec;
  std::uint32_t off = 0, len = 0;
  if (!ReadMftRecord(read, g, 6, rec) || !FindAttribute(rec, 0x80, &off, &len) || rec[off + 8] != 1) return false;
  const std::uint64_t bitmapBytes = (g.clusters + 7) / 8;
  std::uint32_t pos = off + Get16(&rec[off + 32]);
  const std::uint32_t end = off + len;
  std::uint64_t lcn = 0, covered = 0, count = 0;
  const std::uint64_t clusterBytes = std::uint64_t{g.spc} * 512;
  std::vector<std::uint8_t> chunk(clusterBytes);
  for (int guard = 0; guard < 4096 && pos < end && rec[pos] != 0; ++guard) {
    const std::uint32_t lenBytes = rec[pos] & 0x0F, offBytes = rec[pos] >> 4;
    if (pos + 1 + lenBytes + offBytes > end) return false;
    std::uint32_t lo = 0, hi = 0;
    if (!MappingPairLoadSigned(lo, hi, &rec[pos + 1], lenBytes, false)) return false;
    const std::uint64_t runLength = lo | std::uint64_t{hi} << 32;
    if (offBytes == 0) return false;  // a sparse bitmap is not a bitmap we trust
    if (!MappingPairLoadSigned(lo, hi, &rec[pos + 1 + lenBytes], offBytes, true)) return false;
    lcn += lo | std::uint64_t{hi} << 32;
    pos += 1 + lenBytes + offBytes;
    if (runLength == 0 || lcn >= g.clusters || runLength > g.clusters - lcn) return false;
    for (std::uint64_t c = 0; c < runLength && covered < bitmapBytes; ++c) {
      if (read((lcn + c) * g.spc, g.spc, chunk.data()) != 0) return false;
      const std::uint64_t take = std::min<std::uint64_t>(clusterBytes, bitmapBytes - covered);
      for (std::uint64_t i = 0; i < take; ++i) {
        std::uint8_t b = chunk[i];
        // Bits past the last cluster are padding.
        const std::uint64_t firstBit = (covered + i) * 8;
        if (firstBit + 8 > g.clusters) b &= static_cast<std::uint8_t>((1u << (g.clusters - firstBit)) - 1);
        count += static_cast<std::uint32_t>(__builtin_popcount(b));
      }
      covered += take;
    }
  }
  if (covered < bitmapBytes) return false;
  *used = count;
  return true;
}

std::uint32_t ProbeNtfs(const FsSectorReader& read, const std::uint8_t* bs, PartitionRecord* r) {
  if (std::memcmp(bs + 3, "NTFS    ", 8) != 0 || Get16(bs + 11) != 512) return kProbeUnknown;
  const std::uint32_t spc = NtfsClusterSectors(bs[13]);
  const std::uint64_t total = Get64(bs + 40);
  if (spc == 0 || total == 0 || total > r->sectorCount) return kProbeUnknown;
  NtfsGeometry g{spc, total / spc, Get64(bs + 48), 0};
  const std::int8_t perRecord = static_cast<std::int8_t>(bs[64]);
  if (perRecord > 0) {
    g.recordBytes = static_cast<std::uint32_t>(perRecord) * spc * 512;
  } else if (perRecord >= -31 && perRecord <= -9) {
    g.recordBytes = 1u << -perRecord;
  }
  if (g.recordBytes < 512 || g.recordBytes > 65536 || g.mftLcn >= g.clusters) return kProbeUnknown;
  r->fsKind = kFsNtfs;
  r->sectorsPerCluster = static_cast<std::uint8_t>(spc);
  r->fsSectors = Clamp32(total);
  ReadNtfsLabel(read, g, r);
  std::uint64_t used = 0;
  // Without a readable bitmap the whole volume counts as used: the volume
  // then offers no room to shrink, which is the safe answer.
  r->usedSectors = CountNtfsUsedClusters(read, g, &used) ? Clamp32(used * spc) : Clamp32(total);
  return kProbeOk;
}

// ---- ext2 / ext3, swap, ReiserFS ---------------------------------------------

std::uint32_t ProbeExt(const std::uint8_t* sb, PartitionRecord* r) {
  Ext2SuperBlock super{};
  if (!LoadRecord(super, sb, sizeof super) || super.magic != kExt2Magic) return kProbeUnknown;
  const std::uint32_t logBlock = super.logBlockSize;
  if (logBlock > 6) return kProbeUnknown;
  const std::uint64_t blockSectors = (1024u << logBlock) / 512;
  const std::uint64_t blocks = super.blocksCount, freeBlocks = super.freeBlocksCount;
  if (blocks == 0 || freeBlocks > blocks || blocks * blockSectors > r->sectorCount) return kProbeUnknown;
  const bool journal = super.featureCompat & kExt2CompatHasJournal;
  r->fsKind = journal ? kFsExt3 : kFsExt2;
  r->sectorsPerCluster = static_cast<std::uint8_t>(blockSectors);
  r->fsSectors = Clamp32(blocks * blockSectors);
  r->usedSectors = Clamp32((blocks - freeBlocks) * blockSectors);
  SetLabel(r, super.volumeName, sizeof super.volumeName);
  return kProbeOk;
}

std::uint32_t ProbeSwap(const std::uint8_t* page, PartitionRecord* r) {
  const char* magic = reinterpret_cast<const char*>(page + 4096 - 10);
  if (std::memcmp(magic, "SWAPSPACE2", 10) == 0) {
    const std::uint64_t lastPage = Get32(page + 1028);
    if (Get32(page + 1024) != 1 || (lastPage + 1) * 8 > r->sectorCount) return kProbeUnknown;
    r->fsKind = kFsSwap1;
    r->fsSectors = Clamp32((lastPage + 1) * 8);
    SetLabel(r, reinterpret_cast<const char*>(page + 1052), 16);
  } else if (std::memcmp(magic, "SWAP-SPACE", 10) == 0) {
    r->fsKind = kFsSwap0;
    r->fsSectors = r->sectorCount;
  } else {
    return kProbeUnknown;
  }
  r->sectorsPerCluster = 8;
  r->usedSectors = r->fsSectors;
  return kProbeOk;
}

std::uint32_t ProbeReiser(const std::uint8_t* sb, PartitionRecord* r) {
  const char* magic = reinterpret_cast<const char*>(sb + 52);
  if (std::memcmp(magic, "ReIsErFs", 8) != 0 && std::memcmp(magic, "ReIsEr2Fs", 9) != 0 &&
      std::memcmp(magic, "ReIsEr3Fs", 9) != 0)
    return kProbeUnknown;
  const std::uint32_t blockSize = Get16(sb + 44);
  if (blockSize < 512 || blockSize % 512 || !IsPowerOfTwo(blockSize)) return kProbeUnknown;
  const std::uint64_t bs = blockSize / 512, blocks = Get32(sb), freeBlocks = Get32(sb + 4);
  if (freeBlocks > blocks || blocks * bs > r->sectorCount) return kProbeUnknown;
  r->fsKind = kFsReiser;
  r->sectorsPerCluster = static_cast<std::uint8_t>(bs);
  r->fsSectors = Clamp32(blocks * bs);
  r->usedSectors = Clamp32((blocks - freeBlocks) * bs);
  SetLabel(r, reinterpret_cast<const char*>(sb + 100), 16);
  return kProbeOk;
}

// A copy of a record whose file-system fields are cleared: only what a
// probe finds is reported.
PartitionRecord EmptiedHead(const PartitionRecord& r) {
  PartitionRecord probed = r;
  probed.fsKind = 0;
  probed.sectorsPerCluster = probed.fatCount = 0;
  probed.reservedSectors = 0;
  probed.rootEntries = 0;
  probed.usedSectors = probed.fsSectors = 0;
  std::memset(probed.label, 0, sizeof probed.label);
  return probed;
}

// The probed file-system fields become the record's.
void TakeHead(PartitionRecord* r, PartitionRecord* probed) {
  probed->flagsA &= static_cast<std::uint8_t>(~kPrFillFs);
  std::memcpy(r, probed, kPartitionRecordFsHead);
}

// ---- HFS+ --------------------------------------------------------------------

// The volume header, 1,024 bytes into the volume, big-endian: signature
// "H+" (or "HX" for the case-sensitive form) and version 4 or 5, then the
// block size, the block count and the free blocks.
constexpr std::uint32_t kHfsHeaderOffset = 1024;
constexpr std::uint32_t kHfsBlockSizeAt = 40, kHfsTotalBlocksAt = 44, kHfsFreeBlocksAt = 48;

std::uint32_t ProbeHfsPlus(const std::uint8_t* vh, PartitionRecord* r) {
  const std::uint16_t signature = zbits::GetBE16(vh), version = zbits::GetBE16(vh + 2);
  if ((signature != 0x482B && signature != 0x4858) || (version != 4 && version != 5)) return kProbeUnknown;
  const std::uint32_t blockSize = zbits::GetBE32(vh + kHfsBlockSizeAt);
  if (blockSize < 512 || !IsPowerOfTwo(blockSize) || blockSize / 512 > 255) return kProbeUnknown;
  const std::uint64_t bs = blockSize / 512, blocks = zbits::GetBE32(vh + kHfsTotalBlocksAt);
  const std::uint64_t freeBlocks = zbits::GetBE32(vh + kHfsFreeBlocksAt);
  if (freeBlocks > blocks || blocks * bs > r->sectorCount) return kProbeUnknown;
  r->fsKind = kFsHfsPlus;
  r->sectorsPerCluster = static_cast<std::uint8_t>(bs);
  r->fsSectors = Clamp32(blocks * bs);
  r->usedSectors = Clamp32((blocks - freeBlocks) * bs);
  return kProbeOk;
}

}  // namespace

std::uint32_t ProbeFileSystem(const FsSectorReader& read, PartitionRecord* r) {
  if (!r || !read) return kProbeUnknown;
  const std::uint32_t n = r->sectorCount;
  if (n < 8) return kProbeUnknown;
  // The first page holds the boot sector, the ext2 superblock and the swap header.
  std::uint8_t page[4096];
  if (read(0, 8, page) != 0) return kProbeReadFailed;

  PartitionRecord probed = EmptiedHead(*r);

  std::uint32_t result = ProbeNtfs(read, page, &probed);
  if (result == kProbeUnknown) result = ProbeFat(read, page, &probed);
  if (result == kProbeUnknown) result = ProbeExt(page + kExt2SuperBlockOffset, &probed);
  if (result == kProbeUnknown) result = ProbeSwap(page, &probed);
  if (result == kProbeUnknown) result = ProbeHfsPlus(page + kHfsHeaderOffset, &probed);
  if (result == kProbeUnknown && n >= 65536 / 512 + 2) {
    std::uint8_t sb[1024];
    if (read(65536 / 512, 2, sb) == 0) result = ProbeReiser(sb, &probed);
  }
  if (result != kProbeOk) return result;
  TakeHead(r, &probed);
  return kProbeOk;
}

namespace {

// The features only ext4 brings into the ext2 layout: extents, 64-bit
// block numbers, flexible groups, multi-mount protection, inodes for large
// attributes, inline data, encryption, names without case, checksums and
// clusters of several blocks.
constexpr std::uint32_t kExt4Incompat = kExt2IncompatExtents | kExt2Incompat64Bit | kExt2IncompatFlexBg | 0x0100 |
                                        0x0400 | 0x1000 | 0x2000 | 0x4000 | 0x8000 | 0x10000 | 0x20000;
constexpr std::uint32_t kExt4RoCompat = kExt2RoCompatGdtCsum | kExt2RoCompatMetadataCsum | 0x0100 | 0x0200;

bool HasExtMagic(const std::uint8_t* page) {
  return Get16(page + kExt2SuperBlockOffset + offsetof(Ext2SuperBlock, magic)) == kExt2Magic;
}
bool IsExt4(const std::uint8_t* page, const FsSectorReader&, std::uint64_t) {
  const std::uint8_t* sb = page + kExt2SuperBlockOffset;
  return HasExtMagic(page) && ((Get32(sb + offsetof(Ext2SuperBlock, featureIncompat)) & kExt4Incompat) ||
                               (Get32(sb + offsetof(Ext2SuperBlock, featureRoCompat)) & kExt4RoCompat));
}
bool IsExt(const std::uint8_t* page, const FsSectorReader&, std::uint64_t) { return HasExtMagic(page); }
bool IsNtfs(const std::uint8_t* page, const FsSectorReader&, std::uint64_t) {
  return std::memcmp(page + 3, "NTFS    ", 8) == 0;
}
// A FAT volume is known by its parameter block, as the kernel and fsck.fat
// know it, whether or not its boot sector kept the signature: 512-byte
// sectors, a FAT media byte, clusters of a power of two sectors, reserved
// sectors and one or two FATs. NTFS (no reserved sectors) and HPFS (its own
// extended signature) have such blocks too and are told apart.
bool IsFat(const std::uint8_t* page, const FsSectorReader&, std::uint64_t) {
  FatBpb bpb{};
  if (!LoadRecord(bpb, page, 512)) return false;
  const bool media = bpb.media == 0xF0 || bpb.media >= 0xF8;
  if (bpb.bytesPerSector == 512 && media && IsPowerOfTwo(bpb.sectorsPerCluster) && bpb.reservedSectors != 0 &&
      (bpb.fatCount == 1 || bpb.fatCount == 2) && page[38] != 0x28)
    return true;
  if (page[510] != 0x55 || page[511] != 0xAA) return false;
  return std::memcmp(page + 54, "FAT", 3) == 0 || std::memcmp(page + 82, "FAT32   ", 8) == 0;
}
bool IsHpfs(const std::uint8_t* page, const FsSectorReader&, std::uint64_t) {
  return page[38] == 0x28 && std::memcmp(page + 54, "HPFS", 4) == 0;
}
bool IsSwap(const std::uint8_t* page, const FsSectorReader&, std::uint64_t) {
  return std::memcmp(page + 4086, "SWAPSPACE2", 10) == 0 || std::memcmp(page + 4086, "SWAP-SPACE", 10) == 0;
}
bool IsReiser(const std::uint8_t*, const FsSectorReader& read, std::uint64_t sectors) {
  std::uint8_t sb[1024];
  if (sectors < 65536 / 512 + 2 || read(65536 / 512, 2, sb) != 0) return false;
  return std::memcmp(sb + 52, "ReIsEr", 6) == 0;
}

struct UnsupportedRow {
  UnsupportedFs fs;
  bool (*matches)(const std::uint8_t* page, const FsSectorReader& read, std::uint64_t sectors);
};
// Tried in order: ext4 is told from ext2/ext3 by its features.
constexpr UnsupportedRow kUnsupported[] = {
    {{"ext4", 0x10098, false}, IsExt4},    {{"ext2/ext3", 0x10099, true}, IsExt},
    {{"NTFS", 0x1009A, false}, IsNtfs},    {{"FAT", 0x1009B, false}, IsFat},
    {{"HPFS", 0x1009C, false}, IsHpfs},    {{"ReiserFS", 0x1009D, false}, IsReiser},
    {{"Linux swap", 0x1009E, false}, IsSwap},
};

}  // namespace

const UnsupportedFs* RecogniseUnsupportedFs(const FsSectorReader& read, std::uint64_t sectors) {
  std::uint8_t page[4096];
  if (!read || sectors < 8 || read(0, 8, page) != 0) return nullptr;
  for (const UnsupportedRow& row : kUnsupported)
    if (row.matches(page, read, sectors)) return &row.fs;
  return nullptr;
}

std::uint32_t NtfsClusterSectors(std::uint8_t code) { return code <= 128 && IsPowerOfTwo(code) ? code : 0; }

void SetFsProbeHook(FsProbeFn fn) { g_probe = fn; }

std::uint32_t RunFsProbe(const FsSectorReader& read, PartitionRecord* record) {
  if (!g_probe) return ProbeFileSystem(read, record);
  const std::uint32_t result = g_probe(read, record);
  // The core has no HFS+ engine; the driver serves those volumes, and the
  // model knows them by their header.
  if (result != kProbeUnknown || !record || !read || record->sectorCount < 8) return result;
  std::uint8_t page[4096];
  if (read(0, 8, page) != 0) return result;
  PartitionRecord probed = EmptiedHead(*record);
  if (ProbeHfsPlus(page + kHfsHeaderOffset, &probed) != kProbeOk) return result;
  TakeHead(record, &probed);
  return kProbeOk;
}

bool BootSectorSerialField(std::uint8_t fsKind, std::size_t* offset, std::size_t* size) {
  switch (fsKind) {
    case kFsNtfs:
      *offset = 72;  // the NTFS boot sector's 64-bit serial number
      *size = 8;
      return true;
    case kFsFat32:
      *offset = offsetof(Fat32BootSector, ext) + offsetof(FatExtBpb, volumeId);
      *size = sizeof(FatExtBpb::volumeId);
      return true;
    case kFsFat12:
    case kFsFat16:
      *offset = offsetof(Fat16BootSector, ext) + offsetof(FatExtBpb, volumeId);
      *size = sizeof(FatExtBpb::volumeId);
      return true;
    default:
      return false;
  }
}

void SerialFromBootSector(const std::uint8_t sector[512], std::uint8_t fsKind, std::uint8_t out[8]) {
  std::memset(out, 0, 8);
  std::size_t at = 0, size = 0;
  if (BootSectorSerialField(fsKind, &at, &size)) std::memcpy(out, sector + at, size);
}
