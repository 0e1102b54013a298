#pragma once
// The allocation units (clusters, blocks) a volume's own map marks in use,
// read by its file system's rules as the real checkers read them and not
// as the engine does: a FAT by the copy fsck.fat takes (the first, unless
// its first entry lost the media mark and the second kept it), NTFS by
// $Bitmap as its MFT record names it (less the clusters $BadClus holds),
// ext2/ext3 by the block bitmaps its group descriptors name. The units the
// file system keeps for its own records (the FAT32 root stays data; the
// NTFS boot file and $Bitmap, the ext groups' super blocks, descriptors,
// bitmaps and inode tables) are told apart from those that hold data: a
// resize rewrites the first, and must keep the second. The fuzz targets
// hold the engine's jobs to it (VolumeJobs.h).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/Packed.h"
#include "vavezu/fsengines/fuzz/VolumeReach.h"

namespace fuzzreach {

struct UsedMap {
  int family = kNone;            // the rules the map was read by
  std::uint32_t unitSectors = 0;  // 512-byte sectors per unit
  std::uint64_t firstSector = 0;  // where unit 0 starts, from the partition's start
  std::vector<std::uint32_t> data;  // the units in use that hold data, ascending
  std::uint64_t end = 0;  // sectors from the partition's start to the end of the last unit in use
  bool Found() const { return family != kNone; }
  std::uint64_t SectorOf(std::uint32_t unit) const { return firstSector + std::uint64_t{unit} * unitSectors; }
};

namespace detail {

// Maps of more units than this are not read (a hostile count; the
// volume's reach still holds it).
inline constexpr std::uint64_t kMostUnits = std::uint64_t{1} << 22;

// Marks the ranges {first, count} of units (clipped to the map) in one
// pass, however many of them overlap.
inline void MarkRanges(std::vector<bool>* units, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  std::vector<std::int32_t> edges(units->size() + 1, 0);
  for (const auto& [first, count] : ranges) {
    if (first >= units->size() || count == 0) continue;
    ++edges[first];
    --edges[std::min<std::uint64_t>(units->size(), first + std::min<std::uint64_t>(count, units->size()))];
  }
  std::int32_t depth = 0;
  for (std::size_t k = 0; k < units->size(); ++k) {
    depth += edges[k];
    if (depth > 0) (*units)[k] = true;
  }
}

// Reads `bytes` bytes from a byte offset of the partition.
inline bool ReadBytes(const Reader& read, std::uint64_t offset, std::size_t bytes, std::uint8_t* out) {
  const std::uint64_t first = offset / 512, last = (offset + bytes + 511) / 512;
  if (last - first > 0xFFFFFFFFu) return false;
  std::vector<std::uint8_t> sectors((last - first) * 512);
  if (!read(first, static_cast<std::uint32_t>(last - first), sectors.data())) return false;
  std::memcpy(out, sectors.data() + (offset - first * 512), bytes);
  return true;
}

inline UsedMap FatMap(const Reader& read, std::uint64_t) {
  UsedMap m;
  std::uint8_t b[512];
  if (!FatBoot(read, b)) return m;
  const std::uint32_t bps = zbits::GetLE16(b + 11), spc = b[13], reserved = zbits::GetLE16(b + 14), fats = b[16];
  const std::uint32_t rootEntries = zbits::GetLE16(b + 17), fat16 = zbits::GetLE16(b + 22);
  const std::uint64_t total = zbits::GetLE16(b + 19) ? zbits::GetLE16(b + 19) : zbits::GetLE32(b + 32);
  const std::uint64_t fatSize = fat16 ? fat16 : zbits::GetLE32(b + 36);
  const std::uint32_t lss = bps / 512;
  const std::uint64_t dataStart = reserved + fats * fatSize + (std::uint64_t{rootEntries} * 32 + bps - 1) / bps;
  if (dataStart > total) return m;
  std::uint64_t clusters = (total - dataStart) / spc;
  // fsck.fat's rule: FAT32 where the 16-bit FAT size is 0, else FAT16 past
  // 4,084 clusters.
  const unsigned bits = fat16 == 0 ? 32 : clusters > 4084 ? 16 : 12;
  // No more clusters than the FAT has entries for.
  const std::uint64_t entries = fatSize * bps * 8 / bits;
  clusters = std::min<std::uint64_t>(clusters, entries < 2 ? 0 : entries - 2);
  if (clusters > kMostUnits) return m;
  const std::uint32_t mask = bits == 32 ? 0x0FFFFFFF : (1u << bits) - 1;
  const std::uint64_t fatBytes = ((clusters + 2) * bits + 7) / 8;
  std::vector<std::uint8_t> fat(fatBytes);
  const auto entry = [&](std::uint64_t i) -> std::uint32_t {
    if (bits == 32) return zbits::GetLE32(fat.data() + i * 4) & mask;
    if (bits == 16) return zbits::GetLE16(fat.data() + i * 2);
    const std::uint32_t pair = fat[i * 3 / 2] | std::uint32_t{i * 3 / 2 + 1 < fat.size() ? fat[i * 3 / 2 + 1] : 0u} << 8;
    return (i & 1 ? pair >> 4 : pair) & 0xFFF;
  };
  // The copy fsck.fat reads: the first, unless its media entry lost the
  // bits above the media byte and the second kept them; neither: it gives up.
  const std::uint32_t marked = mask & ~0xFFu;
  unsigned copy = 0;
  for (; copy < std::min<std::uint32_t>(fats, 2); ++copy) {
    if (!ReadBytes(read, (reserved + copy * fatSize) * std::uint64_t{bps}, fat.size(), fat.data())) return m;
    if (fats == 1 || (entry(0) & marked) == marked) break;
  }
  if (copy == std::min<std::uint32_t>(fats, 2)) return m;
  const std::uint32_t bad = mask - 8;
  m.family = kFat;
  m.unitSectors = spc * lss;
  m.firstSector = dataStart * lss;
  m.end = dataStart * lss;
  for (std::uint64_t c = 0; c < clusters; ++c) {
    const std::uint32_t v = entry(c + 2);
    if (v == 0 || v == bad) continue;
    m.data.push_back(static_cast<std::uint32_t>(c));
    m.end = m.SectorOf(static_cast<std::uint32_t>(c)) + m.unitSectors;
  }
  return m;
}

// The clusters of an NTFS attribute's mapping pairs (sparse runs left
// out), each as {first, count}; false for pairs that leave the attribute.
inline bool NtfsRuns(const std::uint8_t* p, const std::uint8_t* end, std::uint64_t clusters,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>>* out) {
  std::int64_t lcn = 0;
  while (p < end && *p) {
    const unsigned lengthBytes = *p & 15, offsetBytes = *p >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || end - p < 1 + lengthBytes + offsetBytes) return false;
    std::uint64_t length = 0;
    for (unsigned i = 0; i < lengthBytes; ++i) length |= std::uint64_t{p[1 + i]} << (8 * i);
    if (offsetBytes) {
      std::uint64_t delta = 0;
      for (unsigned i = 0; i < offsetBytes; ++i) delta |= std::uint64_t{p[1 + lengthBytes + i]} << (8 * i);
      if (offsetBytes < 8 && (delta >> (8 * offsetBytes - 1)) & 1) delta |= ~std::uint64_t{0} << (8 * offsetBytes);
      lcn += static_cast<std::int64_t>(delta);
      if (lcn < 0 || static_cast<std::uint64_t>(lcn) >= clusters || length > clusters - lcn) return false;
      out->push_back({static_cast<std::uint64_t>(lcn), length});
    }
    p += 1 + lengthBytes + offsetBytes;
  }
  return true;
}

// The unnamed or named ("$Bad") data attribute of an MFT record that the
// fixups made whole: its runs, or its resident bytes.
inline bool NtfsData(const std::vector<std::uint8_t>& rec, bool bad, std::uint64_t clusters,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>>* runs, std::vector<std::uint8_t>* resident) {
  if (std::memcmp(rec.data(), "FILE", 4) != 0) return false;
  for (std::size_t at = zbits::GetLE16(rec.data() + 0x14); at + 24 <= rec.size();) {
    const std::uint32_t type = zbits::GetLE32(rec.data() + at), length = zbits::GetLE32(rec.data() + at + 4);
    if (type == 0xFFFFFFFF || length < 24 || length > rec.size() - at) return false;
    const std::uint8_t* a = rec.data() + at;
    const std::uint8_t nameLength = a[9];
    const std::uint16_t nameAt = zbits::GetLE16(a + 10);
    const bool named = nameLength == 4 && nameAt + 8u <= length && std::memcmp(a + nameAt, "$\0B\0a\0d\0", 8) == 0;
    if (type == 0x80 && (bad ? named : nameLength == 0)) {
      if (a[8] == 0) {
        const std::uint32_t size = zbits::GetLE32(a + 0x10), from = zbits::GetLE16(a + 0x14);
        if (from > length || size > length - from) return false;
        resident->assign(a + from, a + from + size);
        return true;
      }
      const std::uint16_t pairs = zbits::GetLE16(a + 0x20);
      return length >= 0x40 && pairs < length && NtfsRuns(a + pairs, a + length, clusters, runs);
    }
    at += length;
  }
  return false;
}

inline UsedMap NtfsMap(const Reader& read, std::uint64_t sectors) {
  UsedMap m;
  std::uint8_t b[512];
  if (!NtfsBootOf(read, sectors, b)) return m;
  const std::uint32_t bps = zbits::GetLE16(b + 11);
  // A count past 128 gives the cluster's sectors as a power of two.
  const std::uint32_t spcByte = b[13];
  const std::uint64_t clusterBytes =
      (spcByte > 0x80 ? (spcByte >= 0xF4 ? std::uint64_t{1} << (256 - spcByte) : 0) : std::uint64_t{spcByte}) * bps;
  if (clusterBytes < 512 || clusterBytes > (1u << 21) || !PowerOfTwo(clusterBytes)) return m;
  const std::uint64_t clusters = zbits::GetLE64(b + 40) * bps / clusterBytes;
  if (clusters == 0 || clusters > kMostUnits) return m;
  const auto perRecord = static_cast<std::int8_t>(b[64]);
  const std::uint64_t recordBytes =
      perRecord > 0 ? perRecord * clusterBytes : perRecord < 0 && perRecord > -20 ? std::uint64_t{1} << -perRecord : 0;
  if (recordBytes < 512 || recordBytes > 65536) return m;
  const std::uint64_t mft = zbits::GetLE64(b + 48);
  if (mft >= clusters) return m;
  // A record as ntfs-3g reads it: every 512-byte stride's last two bytes
  // the update sequence number, put back from the array.
  const auto record = [&](std::uint64_t number, std::vector<std::uint8_t>* rec) {
    rec->assign(recordBytes, 0);
    if (!ReadBytes(read, mft * clusterBytes + number * recordBytes, rec->size(), rec->data())) return false;
    const std::uint16_t usa = zbits::GetLE16(rec->data() + 4), count = zbits::GetLE16(rec->data() + 6);
    if (count != recordBytes / 512 + 1 || usa + 2u * count > recordBytes) return false;
    for (std::uint16_t i = 1; i < count; ++i) {
      std::uint8_t* tail = rec->data() + i * 512 - 2;
      if (std::memcmp(tail, rec->data() + usa, 2) != 0) return false;
      std::memcpy(tail, rec->data() + usa + 2 * i, 2);
    }
    return true;
  };
  std::vector<std::uint8_t> rec, bits;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs, badRuns;
  if (!record(6, &rec) || !NtfsData(rec, false, clusters, &runs, &bits)) return m;
  const std::size_t need = static_cast<std::size_t>((clusters + 7) / 8);
  for (const auto& [first, count] : runs) {
    if (bits.size() >= need) break;
    const std::size_t at = bits.size();
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(need - at, count * clusterBytes));
    bits.resize(at + take);
    if (!ReadBytes(read, first * clusterBytes, take, bits.data() + at)) return m;
  }
  if (bits.size() < need) return m;
  // The clusters $MFT, $Bitmap and the boot file take are the file
  // system's own (a resize may leave the MFT's free records behind); those
  // $BadClus holds no data's.
  std::vector<bool> own(clusters, false);
  runs.push_back({0, (8192 + clusterBytes - 1) / clusterBytes});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> mftRuns;
  std::vector<std::uint8_t> unused;
  if (!record(0, &rec) || !NtfsData(rec, false, clusters, &mftRuns, &unused)) return m;
  runs.insert(runs.end(), mftRuns.begin(), mftRuns.end());
  if (record(8, &rec) && NtfsData(rec, true, clusters, &badRuns, &unused))
    runs.insert(runs.end(), badRuns.begin(), badRuns.end());
  MarkRanges(&own, runs);
  m.family = kNtfs;
  m.unitSectors = static_cast<std::uint32_t>(clusterBytes / 512);
  for (std::uint64_t c = 0; c < clusters; ++c) {
    if (!((bits[c / 8] >> (c % 8)) & 1)) continue;
    m.end = m.SectorOf(static_cast<std::uint32_t>(c)) + m.unitSectors;
    if (!own[c]) m.data.push_back(static_cast<std::uint32_t>(c));
  }
  return m;
}

// Whether an ext2 group keeps a copy of the super block and descriptors.
inline bool ExtBackupGroup(std::uint64_t g, bool sparse) {
  if (g <= 1 || !sparse) return true;
  for (const std::uint64_t base : {3u, 5u, 7u}) {
    std::uint64_t p = base;
    while (p < g) p *= base;
    if (p == g) return true;
  }
  return false;
}

inline UsedMap ExtMap(const Reader& read, std::uint64_t) {
  UsedMap m;
  std::uint8_t sb[1024];
  std::uint64_t at = 0;
  if (!ExtSuperOf(read, sb, &at)) return m;
  const std::uint32_t log = zbits::GetLE32(sb + 24), bs = 1024u << log, bpg = zbits::GetLE32(sb + 32);
  const std::uint32_t ipg = zbits::GetLE32(sb + 40), firstData = zbits::GetLE32(sb + 20);
  const std::uint32_t incompat = zbits::GetLE32(sb + 0x60), roCompat = zbits::GetLE32(sb + 0x64);
  const std::uint32_t inodeSize = zbits::GetLE32(sb + 0x4C) >= 1 ? zbits::GetLE16(sb + 0x58) : 128;
  const bool wide = incompat & 0x80;
  const std::uint32_t descSize = wide ? zbits::GetLE16(sb + 0xFE) : 32;
  const std::uint64_t blocks = ExtBlocks(sb);
  // Descriptors spread over the groups (meta_bg) are not followed; nor
  // groups e2fsck would not take, nor more than a volume of here has.
  if ((incompat & 0x10) || bpg < 8 || bpg > bs * 8 || ipg == 0 || ipg > bs * 8 || descSize < 32 || descSize > bs ||
      inodeSize < 128 || inodeSize > bs || !PowerOfTwo(inodeSize) || firstData >= blocks || blocks > kMostUnits)
    return m;
  const std::uint64_t groups = (blocks - firstData + bpg - 1) / bpg;
  if (groups > 65536) return m;
  const std::uint64_t descBlocks = (groups * descSize + bs - 1) / bs;
  const std::uint64_t tableBlocks = (std::uint64_t{ipg} * inodeSize + bs - 1) / bs;
  const bool sparse = roCompat & 1, flagged = roCompat & (0x10 | 0x400);
  const std::uint32_t reservedDesc = zbits::GetLE16(sb + 0xCE);
  // The descriptors follow the super block the volume is read by.
  const std::uint64_t sbBlock = at * 512 / bs;
  std::vector<std::uint8_t> desc(descBlocks * bs);
  if (!ReadBytes(read, (sbBlock + 1) * bs, desc.size(), desc.data())) return m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ownRanges{{0, firstData + 1}};
  const auto mark = [&](std::uint64_t first, std::uint64_t count) { ownRanges.push_back({first, count}); };
  std::vector<bool> used(blocks, false);
  std::vector<std::uint8_t> bitmap(bs);
  for (std::uint64_t g = 0; g < groups; ++g) {
    const std::uint8_t* d = desc.data() + g * descSize;
    const auto field = [&](std::size_t low, std::size_t high) {
      return std::uint64_t{zbits::GetLE32(d + low)} | (wide ? std::uint64_t{zbits::GetLE32(d + high)} << 32 : 0);
    };
    const std::uint64_t start = firstData + g * bpg, blockBitmap = field(0, 0x20);
    if (ExtBackupGroup(g, sparse)) mark(start, 1 + descBlocks + reservedDesc);
    mark(blockBitmap, 1);
    mark(field(4, 0x24), 1);
    mark(field(8, 0x28), tableBlocks);
    // A group whose bitmap was never written holds only its own records.
    if (flagged && (zbits::GetLE16(d + 0x12) & 2)) continue;
    if (blockBitmap >= blocks || !ReadBytes(read, blockBitmap * bs, bs, bitmap.data())) return m;
    for (std::uint64_t k = 0; k < bpg && start + k < blocks; ++k)
      if ((bitmap[k / 8] >> (k % 8)) & 1) used[start + k] = true;
  }
  std::vector<bool> own(blocks, false);
  MarkRanges(&own, ownRanges);
  m.family = kExt;
  m.unitSectors = bs / 512;
  for (std::uint64_t k = 0; k < blocks; ++k) {
    if (!used[k]) continue;
    m.end = m.SectorOf(static_cast<std::uint32_t>(k)) + m.unitSectors;
    if (!own[k]) m.data.push_back(static_cast<std::uint32_t>(k));
  }
  return m;
}

}  // namespace detail

// The map of the volume of a partition of `sectors` sectors by the rules of
// `family`; not found for rules that keep none (swap, ReiserFS here) or a
// map they cannot read. Reads stay inside the partition.
inline UsedMap VolumeUsedMap(const Reader& read, std::uint64_t sectors, int family) {
  const Reader inside = Inside(read, sectors);
  switch (family) {
    case kFat: return detail::FatMap(inside, sectors);
    case kNtfs: return detail::NtfsMap(inside, sectors);
    case kExt: return detail::ExtMap(inside, sectors);
    default: return UsedMap{};
  }
}

}  // namespace fuzzreach
