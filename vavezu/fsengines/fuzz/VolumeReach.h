#pragma once
// How far the volume at a partition's start reaches by its own file
// system's rules, as the kernel and the real checkers read them and not as
// the engine does: a FAT by its parameter block whatever its signature, or
// by the FAT32 backup boot sector at sector 6 when sector 0 holds none; an
// NTFS volume by its boot sector, or by the backup in the partition's last
// sector; ext2/ext3 by the super block's block count; a swap area by its
// last page; ReiserFS by its super block. The fuzz targets hold the engine's
// jobs to it: a job that answers success leaves the volume those rules
// found readable by them, and inside the sectors the job gave it.
#include <cstdint>
#include <cstring>
#include <functional>

#include "common/Packed.h"
#include "vavezu/core/FsRecords.h"

namespace fuzzreach {

// Reads count sectors from a sector counted from the partition's start.
using Reader = std::function<bool(std::uint64_t sector, std::uint32_t count, std::uint8_t* out)>;

enum Family : int { kNone = -1, kFat, kNtfs, kExt, kSwap, kReiser, kFamilies };

struct Reach {
  int family = kNone;       // the rules that found the volume
  std::uint64_t sectors = 0;  // from the partition's start to the volume's end
  bool Found() const { return family != kNone; }
};

namespace detail {

inline bool PowerOfTwo(std::uint64_t v) { return v && !(v & (v - 1)); }

// A FAT parameter block as the kernel takes it: logical sectors of 512 to
// 4,096 bytes, clusters of a power of two sectors, reserved sectors, FATs,
// a FAT media byte and a size.
inline std::uint64_t FatBpbSectors(const std::uint8_t* b, bool fat32Only) {
  const std::uint32_t bps = zbits::GetLE16(b + 11), spc = b[13], reserved = zbits::GetLE16(b + 14), fats = b[16];
  const std::uint32_t total16 = zbits::GetLE16(b + 19), fat16 = zbits::GetLE16(b + 22);
  const std::uint32_t total = total16 ? total16 : zbits::GetLE32(b + 32);
  const std::uint8_t media = b[21];
  if (bps < 512 || bps > 4096 || !PowerOfTwo(bps) || !PowerOfTwo(spc) || reserved == 0 || fats == 0 || total == 0)
    return 0;
  if (media != 0xF0 && media < 0xF8) return 0;
  if (fat16 == 0 && zbits::GetLE32(b + 36) == 0) return 0;
  if (fat32Only && fat16 != 0) return 0;
  return std::uint64_t{total} * (bps / 512);
}

// The boot sector whose parameter block the volume is read by, into `s`:
// the volume's sectors, 0 when there is none.
inline std::uint64_t FatBoot(const Reader& read, std::uint8_t* s) {
  if (read(0, 1, s)) {
    if (const std::uint64_t n = FatBpbSectors(s, false)) return n;
  }
  // The FAT32 backup boot sector stands in for a lost first one.
  if (read(6, 1, s)) return FatBpbSectors(s, true);
  return 0;
}

inline std::uint64_t Fat(const Reader& read, std::uint64_t) {
  std::uint8_t s[512];
  return FatBoot(read, s);
}

inline std::uint64_t NtfsBoot(const std::uint8_t* s) {
  const std::uint32_t bps = zbits::GetLE16(s + 11);
  if (std::memcmp(s + 3, "NTFS    ", 8) != 0 || bps < 512 || bps > 4096 || !PowerOfTwo(bps)) return 0;
  const std::uint64_t total = zbits::GetLE64(s + 40);
  if (total == 0 || total > (std::uint64_t{1} << 40)) return 0;
  // The backup boot sector follows the volume's last sector.
  return total * (bps / 512) + 1;
}

// The boot sector the volume is read by (its own, else the backup in the
// partition's last sector), into `s`: the volume's sectors, 0 when there is
// none.
inline std::uint64_t NtfsBootOf(const Reader& read, std::uint64_t sectors, std::uint8_t* s) {
  if (read(0, 1, s)) {
    if (const std::uint64_t n = NtfsBoot(s)) return n;
  }
  if (sectors > 1 && read(sectors - 1, 1, s)) return NtfsBoot(s);
  return 0;
}

inline std::uint64_t Ntfs(const Reader& read, std::uint64_t sectors) {
  std::uint8_t s[512];
  return NtfsBootOf(read, sectors, s);
}

// The blocks an ext2 super block counts.
inline std::uint64_t ExtBlocks(const std::uint8_t* sb) {
  std::uint64_t blocks = zbits::GetLE32(sb + 4);
  // 64-bit block numbers keep the count's high half further on.
  if (zbits::GetLE32(sb + 0x60) & 0x80) blocks |= std::uint64_t{zbits::GetLE32(sb + 0x150)} << 32;
  return blocks;
}

// The sectors an ext2 super block at a sector counts, read into `sb`;
// `log`, when not -1, the block size it must have (a backup's place
// follows from it).
inline std::uint64_t ExtSuper(const Reader& read, std::uint64_t sector, int log, std::uint8_t* sb) {
  if (!read(sector, 2, sb) || zbits::GetLE16(sb + 56) != 0xEF53) return 0;
  const std::uint32_t own = zbits::GetLE32(sb + 24);
  if (own > 6 || (log >= 0 && own != static_cast<std::uint32_t>(log))) return 0;
  return ExtBlocks(sb) * ((1024u << own) / 512);
}

// The super block the volume is read by, into `sb` (1,024 bytes), and the
// sector it lies at: the volume's sectors, 0 when there is none.
inline std::uint64_t ExtSuperOf(const Reader& read, std::uint8_t* sb, std::uint64_t* at) {
  *at = 2;
  if (const std::uint64_t n = ExtSuper(read, 2, -1, sb)) return n;
  // e2fsck turns to the backup at the start of group 1 when the super
  // block is lost: block 8,193 of 1 KiB blocks, else 8 x the block size.
  for (int log = 0; log <= 2; ++log) {
    const std::uint64_t block = log == 0 ? 8193 : 8192u << log;
    *at = block * (2u << log);
    if (const std::uint64_t n = ExtSuper(read, *at, log, sb)) return n;
  }
  return 0;
}

inline std::uint64_t Ext(const Reader& read, std::uint64_t) {
  std::uint8_t sb[1024];
  std::uint64_t at = 0;
  return ExtSuperOf(read, sb, &at);
}

inline std::uint64_t Swap(const Reader& read, std::uint64_t) {
  std::uint8_t page[4096];
  if (!read(0, 8, page)) return 0;
  if (std::memcmp(page + 4086, "SWAPSPACE2", 10) == 0) return (std::uint64_t{zbits::GetLE32(page + 1028)} + 1) * 8;
  return std::memcmp(page + 4086, "SWAP-SPACE", 10) == 0 ? 8 : 0;
}

inline std::uint64_t Reiser(const Reader& read, std::uint64_t) {
  std::uint8_t sb[512];
  if (!read(128, 1, sb)) return 0;
  const char* magic = reinterpret_cast<const char*>(sb + 52);
  if (std::memcmp(magic, "ReIsErFs", 8) != 0 && std::memcmp(magic, "ReIsEr2Fs", 9) != 0 &&
      std::memcmp(magic, "ReIsEr3Fs", 9) != 0)
    return 0;
  const std::uint32_t bs = zbits::GetLE16(sb + 44);
  if (bs < 512 || !PowerOfTwo(bs)) return 0;
  return std::uint64_t{zbits::GetLE32(sb)} * (bs / 512);
}

}  // namespace detail

// A reader of a partition of `sectors` sectors that reads nothing past it.
inline Reader Inside(const Reader& read, std::uint64_t sectors) {
  return [&read, sectors](std::uint64_t s, std::uint32_t n, std::uint8_t* out) {
    return s <= sectors && n <= sectors - s && read(s, n, out);
  };
}

// The volume of a partition of `sectors` sectors by the rules of `family`,
// or, for kNone, by the first rules that find one. Reads stay inside the
// partition.
inline Reach VolumeReach(const Reader& read, std::uint64_t sectors, int family = kNone) {
  using Rule = std::uint64_t (*)(const Reader&, std::uint64_t);
  static constexpr Rule kRules[kFamilies] = {detail::Fat, detail::Ntfs, detail::Ext, detail::Swap, detail::Reiser};
  const Reader inside = Inside(read, sectors);
  for (int f = 0; f < kFamilies; ++f) {
    if (family != kNone && f != family) continue;
    if (const std::uint64_t n = kRules[f](inside, sectors)) return Reach{f, n};
  }
  return Reach{};
}

// The rules of a core file-system kind; kNone for those without (HPFS).
inline int FamilyOfKind(std::uint8_t kind) {
  if (fscore::IsFat(kind)) return kFat;
  switch (kind) {
    case fscore::kFsNtfs: return kNtfs;
    case fscore::kFsExt2: case fscore::kFsExt3: return kExt;
    case fscore::kFsSwap0: case fscore::kFsSwap1: return kSwap;
    case fscore::kFsReiser: return kReiser;
    default: return kNone;
  }
}

}  // namespace fuzzreach
