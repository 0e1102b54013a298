// Reading HPFS volumes: the context over the super block, the spare block,
// the bad-sector list, the hotfix map and the bitmaps, and the free- and
// used-sector tests. Every count and sector number the volume gives is
// checked against the volume before anything is allocated or read by it.
#include "vavezu/fsengines/hpfs/HpfsEngine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/FsVolume.h"
#include "vavezu/core/FsVolume.h"

namespace {

// Reads count sectors at a sector of the volume.
std::uint32_t Read(const HpfsContext& c, std::uint64_t sector, std::uint32_t count, void* out) {
  if (sector > c.limit || count > c.limit - sector) return fscore::kCodeBadFsData;
  return c.io.Transfer(bio::kAbsRetry, c.first + sector, count, out);
}

// A list of n 32-bit words read from the sectors at `sector`.
std::uint32_t ReadWords(const HpfsContext& c, std::uint32_t sector, std::uint64_t n, std::vector<std::uint32_t>* out) {
  const std::uint64_t sectors = (n * 4 + 511) / 512;
  if (sectors > c.limit) return fscore::kCodeBadFsData;
  std::vector<std::uint8_t> raw(sectors * 512);
  for (std::uint64_t done = 0; done < sectors;) {
    const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors - done, 128));
    if (const std::uint32_t e = Read(c, sector + done, piece, raw.data() + done * 512)) return e;
    done += piece;
  }
  out->resize(n);
  for (std::uint64_t i = 0; i < n; ++i) (*out)[i] = zbits::GetLE32(raw.data() + 4 * i);
  return 0;
}

// The bad-sector list: blocks of 4 sectors, each a link to the next block
// and 511 sector numbers. The links are not bad sectors; a chain that ends
// or loops before the count is reached is a damaged volume.
std::uint32_t ReadBadList(HpfsContext* c, std::uint64_t count) {
  std::uint32_t block = c->super.badBlockList;
  std::vector<std::uint32_t> words;
  for (std::uint64_t blocks = 0; c->badSectors.size() < count; ++blocks) {
    if (block == 0 || blocks > count / 511) return fscore::kCodeBadFsData;
    if (const std::uint32_t e = ReadWords(*c, block, 512, &words)) return e;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(511, count - c->badSectors.size()));
    c->badSectors.insert(c->badSectors.end(), words.begin() + 1, words.begin() + 1 + static_cast<std::ptrdiff_t>(take));
    block = words[0];
  }
  return 0;
}

std::uint32_t LoadBandBitmaps(HpfsContext* c, std::uint32_t band) {
  const std::uint32_t pair = band & ~1u;
  const std::uint32_t listSector = band / 128;
  if (listSector != c->cachedListSector) {
    if (const std::uint32_t e = Read(*c, std::uint64_t{c->super.bitmapList} + listSector, 1, c->bitmapList)) return e;
    c->cachedListSector = listSector;
  }
  if (pair == c->cachedPair) return 0;
  for (std::uint32_t half = 0; half < 2; ++half) {
    const std::uint32_t entry = zbits::GetLE32(c->bitmapList + 4 * ((pair + half) % 128));
    std::uint8_t* bits = c->bandBitmaps + 2048 * half;
    // A band without a bitmap counts as wholly used.
    if (entry == 0) {
      std::memset(bits, 0, 2048);
    } else if (const std::uint32_t e = Read(*c, entry, kHpfsBitmapSectors, bits)) {
      c->cachedPair = 0xFFFFFFFF;
      return e;
    }
  }
  c->cachedPair = pair;
  ++c->pairLoads;
  return 0;
}

}  // namespace

std::uint32_t HpfsOpenContext(const FsSectorIo& io, std::uint64_t first, std::uint64_t limit,
                              std::unique_ptr<HpfsContext>* out) {
  out->reset();
  std::unique_ptr<HpfsContext> c(new (std::nothrow) HpfsContext);
  if (!c) return fscore::kCodeNoMemory;
  c->io = io;
  c->first = first;
  c->limit = limit;
  std::uint8_t raw[1024];
  if (const std::uint32_t e = Read(*c, kHpfsSuperSector, 2, raw)) return e;
  (void)LoadRecord(c->super, raw, sizeof raw);
  (void)LoadRecord(c->spare, raw, sizeof raw, 512);
  // The lists are read by counts from the disk: a count the volume could
  // not hold is a damaged volume, not an allocation.
  const std::uint64_t bad = c->super.badSectorCount, spares = c->spare.sparesUsed;
  if (bad > limit || spares > limit || (bad && c->super.badBlockList >= limit) ||
      (spares && c->spare.hotfixMap >= limit) || c->super.dirBandBitmap + std::uint64_t{4} > limit)
    return fscore::kCodeBadFsData;
  try {
    if (bad) {
      if (const std::uint32_t e = ReadBadList(c.get(), bad)) return e;
    }
    if (spares) {
      if (const std::uint32_t e = ReadWords(*c, c->spare.hotfixMap, spares * 2, &c->hotfixMap)) return e;
    }
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  if (const std::uint32_t e = Read(*c, c->super.dirBandBitmap, 4, c->dirBandBitmap)) return e;
  std::sort(c->badSectors.begin(), c->badSectors.end());
  *out = std::move(c);
  return 0;
}

bool HpfsIsSectorFree(std::uint32_t sector, HpfsContext* c) {
  if (LoadBandBitmaps(c, sector >> 14) != 0) return false;
  const std::uint32_t bit = sector & 0x7FFF;
  return (c->bandBitmaps[bit >> 3] >> (bit & 7)) & 1;
}

bool HpfsIsBlockUsed(HpfsContext* c, std::uint32_t sector) {
  // Bad sectors are never copied.
  if (std::binary_search(c->badSectors.begin(), c->badSectors.end(), sector)) return false;
  const std::uint32_t start = c->super.dirBandStart, end = c->super.dirBandEnd;
  if (sector >= start && sector <= end) {
    const std::uint32_t dnode = (sector - start) / 4;
    return dnode >= 2048 * 8 || !((c->dirBandBitmap[dnode >> 3] >> (dnode & 7)) & 1);
  }
  return !HpfsIsSectorFree(sector, c);
}

std::uint32_t HpfsCheckSuper(const HpfsContext& c, std::uint32_t t) {
  const HpfsSuperBlock& s = c.super;
  const HpfsSpareBlock& p = c.spare;
  const bool ok = s.magic == kHpfsSuperMagic && s.magic1 == kHpfsSuperMagic1 && s.totalSectors <= t &&
                  s.rootFnode < t && s.bitmapList < t && s.badBlockList < t && s.dirBandBitmap < t &&
                  s.userIdTable < t && s.dirBandEnd < t && s.dirBandStart <= s.dirBandEnd &&
                  s.dirBandSectors == s.dirBandEnd - s.dirBandStart + 1 && p.magic == kHpfsSpareMagic &&
                  p.magic1 == kHpfsSpareMagic1 && p.hotfixMap < t && p.sparesUsed <= p.spares &&
                  p.freeSpareDnodes <= p.spareDnodeCount && p.codePageDir < t &&
                  std::all_of(p.spareDnodes, p.spareDnodes + 20, [t](const LE32& d) { return d < t; });
  return ok ? 0 : fscore::kCodeBadFsData;
}

std::uint32_t HpfsChecksum(const std::uint8_t* bytes, std::size_t length) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < length; ++i) {
    s += bytes[i];
    s = s << 7 | s >> 25;
  }
  return s;
}

std::uint32_t HpfsProbe(const FsProbeArgs& a, FsVolumeInfo* info) {
  info->fsType = fscore::kFsHpfs;
  info->reservedSectors = 16;
  info->sectorsPerCluster = 1;
  info->fatCount = 0;
  info->rootEntries = 0;
  info->rootFiles = 0;
  // A volume that claims more sectors than the disk holds past its start
  // is refused before they are counted one by one.
  if (info->totalSectors > a.limit) return fscore::kCodeBadFsData;
  std::unique_ptr<HpfsContext> c;
  if (const std::uint32_t e = HpfsOpenContext(*a.io, a.first, a.limit, &c)) return e;
  if (a.count) {
    std::uint32_t free = 0;
    for (std::uint32_t s = 0; s < info->totalSectors; ++s) free += HpfsIsSectorFree(s, c.get());
    info->freeSectors = free;
  }
  // The core's context: what the check and the used map read again.
  if (!AttachVolume(info, *a.io, a.first, a.limit)) return fscore::kCodeNoMemory;
  return 0;
}

std::uint32_t HpfsCheckProbed(FsVolumeInfo* info) {
  CFsVolume* v = VolumeOf(*info);
  if (!v) return fscore::kCodeInternal;
  std::unique_ptr<HpfsContext> c;
  if (const std::uint32_t e = HpfsOpenContext(v->io, v->first, v->limit, &c)) return e;
  return HpfsCheckSuper(*c, info->totalSectors);
}

std::uint32_t HpfsOpenUsedMap(FsVolumeInfo* info, bool) {
  CFsVolume* v = VolumeOf(*info);
  if (!v) return fscore::kCodeInternal;
  if (v->map.valid) return 0;
  std::unique_ptr<HpfsContext> c;
  if (const std::uint32_t e = HpfsOpenContext(v->io, v->first, v->limit, &c)) return e;
  if (const std::uint32_t e = HpfsCheckSuper(*c, info->totalSectors)) return e;
  FsClusterBits& m = v->map;
  try {
    m.bits.assign((std::size_t{info->totalSectors} + 7) / 8, 0);
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  for (std::uint32_t s = 0; s < info->totalSectors; ++s)
    if (HpfsIsBlockUsed(c.get(), s)) m.SetUsed(s);
  m.firstDataSector = 0;
  m.sectorsPerCluster = 1;
  m.clusters = info->totalSectors;
  m.valid = true;
  return 0;
}

std::uint32_t HpfsCheckJob(FsJobParams* job) {
  FsVolumeInfo info{};
  DriveParams drive{};
  // The identification opens the volume and checks its super and spare block.
  const std::uint32_t code = IdentifyJobVolume(job, &info, &drive);
  const bool hpfs = info.fsType == fscore::kFsHpfs;
  CloseFsContext(&info);
  return code != 0 ? code : hpfs ? 0 : fscore::kCodeUnknownFs;
}
