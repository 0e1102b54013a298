// Formatting HPFS volumes: the system area at the volume's start (band 0's
// bitmap, the band-bitmap list, the bad-sector list, the hotfix map, the
// code pages and the spare sectors), a bitmap for every band beside the
// boundary it shares with its pair, the directory band with the root in the
// middle of the volume, then the super and spare blocks and the boot sector
// last. Bad sectors a surface test found are kept out of every structure.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "bio/BlockDevices.h"
#include "common/FatRecords.h"
#include "common/VolumeSerials.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/BootSector.h"
#include "vavezu/fsengines/hpfs/HpfsEngine.h"
#include "vavezu/core/SurfaceScan.h"

namespace {

constexpr std::uint32_t kBand = kHpfsBandSectors;

// Upper-case values of characters 0x80-0xFF; C0-FF of code page 437 are
// the identity.
constexpr std::uint8_t kCase437[64] = {
    0x80, 0x9A, 0x45, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49, 0x8E, 0x8F,
    0x90, 0x92, 0x92, 0x4F, 0x99, 0x4F, 0x55, 0x55, 0x59, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,
    0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
constexpr std::uint8_t kCase850[128] = {
    0x80, 0x9A, 0x90, 0xB6, 0x8E, 0xB7, 0x8F, 0x80, 0xD2, 0xD3, 0xD4, 0xD8, 0xD7, 0xDE, 0x8E, 0x8F,
    0x90, 0x92, 0x92, 0xE2, 0x99, 0xE3, 0xEA, 0xEB, 0x98, 0x99, 0x9A, 0x9D, 0x9C, 0x9D, 0x9E, 0x9F,
    0xB5, 0xD6, 0xE0, 0xE9, 0xA5, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC7, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD1, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE5, 0xE5, 0xE6, 0xE8, 0xE8, 0xE9, 0xEA, 0xEB, 0xED, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

// Where everything goes (sector numbers relative to the volume).
struct HpfsLayout {
  std::uint32_t n = 0;           // sectors used: the volume rounded down to 4
  std::uint32_t bands = 0;
  std::uint32_t spares = 0;      // H
  std::uint32_t listSectors = 0; // P
  std::uint32_t badSectors = 0;  // B
  std::uint32_t start = 0;       // S
  std::uint32_t hotfix = 0;      // M
  std::uint32_t dnodes = 0;      // D
  std::uint32_t dirArea = 0;     // O
  std::vector<std::uint32_t> bitmaps;  // per band
  std::uint32_t ListAt() const { return start + 4; }
  std::uint32_t BadListAt() const { return start + 4 + listSectors; }
  std::uint32_t RootFnode() const { return dirArea + 96 + 4 * dnodes; }
  std::uint32_t DirAreaEnd() const { return dirArea + 96 + 4 * dnodes; }  // inclusive
};

class CHpfsFormat {
 public:
  CHpfsFormat(FsJobParams* job, const DriveParams& drive) : m_job(job), m_drive(drive) {}
  std::uint32_t Run();
  std::uint32_t PlanLayout();
  const HpfsLayout& layout() const { return m_lay; }
  std::vector<std::uint32_t> m_bad;  // ascending, relative

 private:
  bool IsBadInRange(std::uint32_t first, std::uint32_t last) const {
    const auto it = std::lower_bound(m_bad.begin(), m_bad.end(), first);
    return it != m_bad.end() && *it <= last;
  }
  std::uint32_t FindFreeRange(std::uint32_t from, std::uint64_t limit, std::uint32_t length) const;
  std::uint32_t PlaceBandBitmaps();
  std::uint32_t Write(std::uint32_t sector, std::uint32_t count, std::uint8_t* data) const {
    return AbsRW(bio::kAbsWrite | bio::kAbsVerify, &m_drive, std::uint64_t{m_job->firstSector} + sector, count, data);
  }
  std::uint32_t WriteLists();
  std::uint32_t WriteCodePages();
  std::uint32_t WriteRoot(std::uint32_t now);
  std::uint32_t WriteBandBitmaps();
  std::uint32_t WriteSuperSpareBoot(std::int64_t start, std::uint32_t now);

  FsJobParams* m_job;
  DriveParams m_drive;
  HpfsLayout m_lay;
};

std::uint32_t CHpfsFormat::FindFreeRange(std::uint32_t from, std::uint64_t limit, std::uint32_t length) const {
  std::uint64_t c = (std::uint64_t{from} + 3) & ~std::uint64_t{3};
  std::uint64_t end = c + length;  // one past the range
  while (IsBadInRange(static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(end - 1))) {
    c += 4;
    end += 4;
    if (end - 4 >= limit) return 0;
  }
  return end <= limit ? static_cast<std::uint32_t>(c) : 0;
}

std::uint32_t CHpfsFormat::PlanLayout() {
  HpfsLayout& l = m_lay;
  const std::uint32_t N = m_job->sectorCount;
  l.n = N & ~3u;
  // A last band too short for its bitmap is left out of the volume.
  l.bands = (l.n + kBand - 1) / kBand;
  const std::uint32_t lastStart = (l.bands - 1) * kBand;
  if (l.bands > 1 && lastStart + ((l.bands - 1) % 2 ? 8 : 4) > l.n) {
    l.n = lastStart;
    --l.bands;
  }
  l.spares = N > 39999 ? 100 : N / 400;
  l.listSectors = ((N >> 23) + 1) * 4;
  l.badSectors = std::max<std::uint32_t>(4, static_cast<std::uint32_t>((m_bad.size() + 510) / 511) * 4);
  const std::uint32_t length = l.spares + l.badSectors + l.listSectors + 10;
  const std::uint32_t room = std::min<std::uint32_t>(l.n, kBand);
  l.start = 20;
  while (true) {
    if (l.start + length >= room) return fscore::kCodeDataTooLarge;
    if (!IsBadInRange(l.start, l.start + length - 1)) break;
    l.start += 4;
  }
  l.hotfix = l.BadListAt() + l.badSectors;
  l.dnodes = N < 20480 ? 50 : N > 1640447 ? 4000 : (N >> 11) * 5;
  return PlaceBandBitmaps();
}

// Band k's bitmap lies next to the boundary it shares with its pair: an odd
// band's at its end, an even band's at its start.
std::uint32_t CHpfsFormat::PlaceBandBitmaps() {
  HpfsLayout& l = m_lay;
  l.bitmaps.assign(l.bands, 0);
  l.bitmaps[0] = l.start;
  for (std::uint32_t k = 1; k < l.bands; ++k) {
    const std::uint32_t start = k * kBand;
    std::uint32_t at = 0;
    if (k % 2) {
      const std::uint32_t end = std::min(start + kBand, l.n);
      for (std::uint32_t p = end - 4; p >= start + 4 && p < end; p -= 4)
        if (!IsBadInRange(p, p + 3)) {
          at = p;
          break;
        }
    } else {
      const std::uint32_t last = std::min(l.n - 4, start + kBand - 4);
      for (std::uint32_t p = start; p <= last; p += 4)
        if (!IsBadInRange(p, p + 3)) {
          at = p;
          break;
        }
    }
    if (at == 0) return fscore::kCodeDataTooLarge;
    l.bitmaps[k] = at;
  }
  return 0;
}

std::uint32_t CHpfsFormat::WriteLists() {
  const HpfsLayout& l = m_lay;
  // The band-bitmap list, whole.
  std::vector<std::uint8_t> list(std::size_t{l.listSectors} * 512, 0);
  for (std::uint32_t k = 0; k < l.bands; ++k) zbits::PutLE32(list.data() + 4 * k, l.bitmaps[k]);
  if (const std::uint32_t e = Write(l.ListAt(), l.listSectors, list.data())) return e;
  // The bad-sector list: blocks of 4 sectors, a link and 511 entries each.
  const std::uint32_t blocks = l.badSectors / 4;
  for (std::uint32_t j = 0; j < blocks; ++j) {
    std::uint8_t block[2048] = {};
    if (j + 1 < blocks) zbits::PutLE32(block, l.BadListAt() + 4 * (j + 1));
    for (std::uint32_t i = 0; i < 511 && std::size_t{j} * 511 + i < m_bad.size(); ++i)
      zbits::PutLE32(block + 4 + 4 * i, m_bad[std::size_t{j} * 511 + i]);
    if (const std::uint32_t e = Write(l.BadListAt() + 4 * j, 4, block)) return e;
  }
  // The hotfix map: H "from" entries of 0, then the spare sectors.
  std::uint8_t hotfix[2048] = {};
  for (std::uint32_t i = 0; i < l.spares; ++i) zbits::PutLE32(hotfix + 4 * (l.spares + i), l.hotfix + 6 + i);
  return Write(l.hotfix, 4, hotfix);
}

std::uint32_t CHpfsFormat::WriteCodePages() {
  const std::uint32_t dataAt = m_lay.hotfix + 5;
  std::uint8_t data[512] = {};
  zbits::PutLE32(data, kHpfsCodePageDataMagic);
  zbits::PutLE16(data + 4, 2);
  zbits::PutLE16(data + 20, 26);
  zbits::PutLE16(data + 22, 162);
  zbits::PutLE16(data + 26, 1);
  zbits::PutLE16(data + 28, 437);
  std::memcpy(data + 32, kCase437, sizeof kCase437);
  for (int i = 0; i < 64; ++i) data[32 + 64 + i] = static_cast<std::uint8_t>(0xC0 + i);
  zbits::PutLE16(data + 162, 0);
  zbits::PutLE16(data + 164, 850);
  std::memcpy(data + 168, kCase850, sizeof kCase850);
  const std::uint32_t sum1 = HpfsChecksum(data + 26, 136), sum2 = HpfsChecksum(data + 162, 136);
  zbits::PutLE32(data + 8, sum1);
  zbits::PutLE32(data + 12, sum2);
  if (const std::uint32_t e = Write(dataAt, 1, data)) return e;
  std::uint8_t dir[512] = {};
  zbits::PutLE32(dir, kHpfsCodePageDirMagic);
  zbits::PutLE32(dir + 4, 2);
  zbits::PutLE16(dir + 16, 1);
  zbits::PutLE16(dir + 18, 437);
  zbits::PutLE32(dir + 20, sum1);
  zbits::PutLE32(dir + 24, dataAt);
  zbits::PutLE16(dir + 28, 0);
  zbits::PutLE16(dir + 32, 0);
  zbits::PutLE16(dir + 34, 850);
  zbits::PutLE32(dir + 36, sum2);
  zbits::PutLE32(dir + 40, dataAt);
  zbits::PutLE16(dir + 44, 1);
  return Write(m_lay.hotfix + 4, 1, dir);
}

std::uint32_t CHpfsFormat::WriteRoot(std::uint32_t now) {
  const HpfsLayout& l = m_lay;
  const std::uint32_t O = l.dirArea;
  std::uint8_t dnode[2048] = {};
  HpfsDnodeHead head{};
  head.magic = kHpfsDnodeMagic;
  head.firstFree = 88;
  head.rootDnode = 1;
  head.up = l.RootFnode();
  head.self = O + 8;
  (void)StoreRecord(head, dnode, sizeof dnode);
  // The ".." entry of the root, then the end entry.
  HpfsDirEntry dot{};
  dot.length = 36;
  dot.flags = 0x01;
  dot.attributes = 0x10;
  dot.fnode = l.RootFnode();
  dot.writeDate = dot.readDate = dot.creationDate = now;
  dot.fileSize = 5;
  dot.nameLength = 2;
  (void)StoreRecord(dot, dnode, sizeof dnode, 20);
  dnode[20 + 31] = dnode[20 + 32] = 1;
  HpfsDirEntry end{};
  end.length = 32;
  end.flags = 0x08;
  end.nameLength = 1;
  (void)StoreRecord(end, dnode, sizeof dnode, 56);
  dnode[56 + 31] = 0xFF;
  if (const std::uint32_t e = Write(O + 8, 4, dnode)) return e;
  // Every dnode of the directory band is free.
  std::uint8_t bitmap[2048] = {};
  for (std::uint32_t i = 0; i < l.dnodes; ++i) bitmap[i / 8] = static_cast<std::uint8_t>(bitmap[i / 8] | 1u << (i % 8));
  if (const std::uint32_t e = Write(O + 12, 4, bitmap)) return e;
  std::uint8_t fnode[512] = {};
  zbits::PutLE32(fnode, kHpfsFnodeMagic);
  zbits::PutLE32(fnode + kHpfsFnodeUp, l.RootFnode());
  fnode[kHpfsFnodeFlags] = 0x01;
  fnode[kHpfsFnodeBtree + 4] = 7;
  fnode[kHpfsFnodeBtree + 5] = 1;
  zbits::PutLE16(fnode + kHpfsFnodeBtree + 6, 20);
  zbits::PutLE32(fnode + kHpfsFnodeDnode, O + 8);
  zbits::PutLE32(fnode + kHpfsFnodeDnode + 4, 0xFFFFFFFF);
  zbits::PutLE32(fnode + kHpfsFnodeEaOffset, 196);
  return Write(l.RootFnode(), 1, fnode);
}

std::uint32_t CHpfsFormat::WriteBandBitmaps() {
  const HpfsLayout& l = m_lay;
  auto bad = m_bad.begin();
  for (std::uint32_t k = 0; k < l.bands; ++k) {
    const std::uint32_t start = k * kBand, end = std::min(start + kBand, l.n);
    std::uint8_t bits[2048] = {};
    const auto mark = [&](std::uint32_t from, std::uint32_t to, bool free) {  // [from, to] of the volume
      for (std::uint32_t s = std::max(from, start); s <= to && s < end; ++s) {
        const std::uint32_t i = s - start;
        if (free)
          bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | 1u << (i % 8));
        else
          bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] & ~(1u << (i % 8)));
      }
    };
    mark(start, end - 1, true);
    for (; bad != m_bad.end() && *bad < end; ++bad) mark(*bad, *bad, false);
    mark(l.bitmaps[k], l.bitmaps[k] + 3, false);
    mark(l.dirArea, l.DirAreaEnd(), false);
    if (k == 0) {
      mark(0, 19, false);
      mark(l.start, l.hotfix + 5 + l.spares, false);
    }
    if (const std::uint32_t e = Write(l.bitmaps[k], 4, bits)) return e;
  }
  return 0;
}

std::uint32_t CHpfsFormat::WriteSuperSpareBoot(std::int64_t startTime, std::uint32_t now) {
  const HpfsLayout& l = m_lay;
  HpfsSuperBlock s{};
  s.magic = kHpfsSuperMagic;
  s.magic1 = kHpfsSuperMagic1;
  s.version = 2;
  s.functionalVersion = m_job->sectorCount <= 0x800000 ? 2 : 3;
  s.rootFnode = l.RootFnode();
  s.totalSectors = l.n;
  s.badSectorCount = static_cast<std::uint32_t>(m_bad.size());
  s.bitmapList = l.ListAt();
  s.badBlockList = l.BadListAt();
  s.dirBandSectors = 4 * l.dnodes;
  s.dirBandStart = l.dirArea + 16;
  s.dirBandEnd = l.dirArea + 15 + 4 * l.dnodes;
  s.dirBandBitmap = l.dirArea + 12;
  s.userIdTable = l.dirArea;
  std::uint8_t sector[512];
  (void)StoreRecord(s, sector, sizeof sector);
  const std::uint32_t superSum = HpfsChecksum(sector, sizeof sector);
  // A failed write of these three is a disk error, reported as one.
  if (Write(kHpfsSuperSector, 1, sector) != 0) return fscore::kCodeIoError;
  HpfsSpareBlock p{};
  p.magic = kHpfsSpareMagic;
  p.magic1 = kHpfsSpareMagic1;
  p.hotfixMap = l.hotfix;
  p.spares = l.spares;
  p.freeSpareDnodes = 20;
  p.spareDnodeCount = 20;
  p.codePageDir = l.hotfix + 4;
  p.codePages = 2;
  p.superChecksum = superSum;
  for (std::uint32_t i = 0; i < 20; ++i) p.spareDnodes[i] = l.dirArea + 16 + 4 * l.dnodes + 4 * i;
  (void)StoreRecord(p, sector, sizeof sector);
  zbits::PutLE32(sector + offsetof(HpfsSpareBlock, spareChecksum), HpfsChecksum(sector, sizeof sector));
  if (Write(kHpfsSpareSector, 1, sector) != 0) return fscore::kCodeIoError;
  // The boot loader's sectors 1-15 hold nothing of ours; zeroing them
  // drops what an earlier file system kept there (an ext2 super block, a
  // swap signature), which blkid and the kernel would find beside ours.
  std::uint8_t loader[15 * 512] = {};
  if (Write(1, 15, loader) != 0) return fscore::kCodeIoError;
  std::uint8_t boot[512];
  std::memcpy(boot, kFatBootSector, sizeof boot);
  FillBootSectorBpb(boot, *m_job, m_drive, fscore::kFsHpfs);
  const std::uint32_t serial = TakeVolumeSerial(static_cast<std::uint32_t>(now + (startTime << 16)));
  zbits::PutLE32(boot + 39, serial);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  ReportText(CoreMessage(754), static_cast<unsigned long>(serial));
#pragma GCC diagnostic pop
  return Write(0, 1, boot) != 0 ? fscore::kCodeIoError : 0;
}

std::uint32_t CHpfsFormat::Run() {
  const std::int64_t startTime = GetTimeSeconds();
  if (m_job->options & 0x20) {
    ReportMessage(750);
    m_bad.clear();
    const std::uint32_t code = ScanBadSectors(&m_drive, m_job->firstSector, m_job->sectorCount, [this](std::uint64_t s) {
      ReportBadSector(s, 0);
      // The boot and super area cannot move.
      if (s < 20) return fscore::kCodeBootAreaBad;
      m_bad.push_back(static_cast<std::uint32_t>(s));
      return 0u;
    });
    if (code != 0) return code;
  }
  std::sort(m_bad.begin(), m_bad.end());
  if (const std::uint32_t code = PlanLayout()) return code;
  HpfsLayout& l = m_lay;
  // The directory area: after the spares on a one-band volume, else in the
  // middle band (clear of that band's bitmap).
  const std::uint32_t length = 4 * l.dnodes + 97;
  const std::uint32_t afterSpares = l.hotfix + 6 + l.spares + 1;
  if (l.bands == 1) {
    l.dirArea = FindFreeRange(afterSpares, l.n, length);
  } else if (l.n > 32767) {
    const std::uint32_t c = l.n >> 15;
    const std::uint64_t from = std::uint64_t{c} * kBand + (c % 2 ? 0 : 4);
    const std::uint64_t limit = std::min<std::uint64_t>(std::uint64_t{c} * kBand + kBand - 1 - (c % 2 ? 4 : 0), l.n);
    l.dirArea = FindFreeRange(static_cast<std::uint32_t>(from), limit, length);
  } else {
    l.dirArea = FindFreeRange(afterSpares, l.n, length);
  }
  if (l.dirArea == 0) return fscore::kCodeNoMemory;
  const std::uint32_t now = static_cast<std::uint32_t>(GetTimeSeconds());
  ReportBeginPercent();
  std::uint32_t code = WriteLists();
  if (code == 0) code = WriteCodePages();
  if (code == 0) code = WriteRoot(now);
  if (code == 0) code = WriteBandBitmaps();
  if (code == 0) code = WriteSuperSpareBoot(startTime, now);
  ReportEndPercent();
  return code;
}

}  // namespace

std::uint32_t HpfsFormat(FsJobParams* job) {
  DriveParams drive{};
  std::uint32_t code = fscore::kCodeInvalidDrive;
  if (GetDriveParameters(job->disk, &drive, 0) == 0) {
    try {
      code = CHpfsFormat(job, drive).Run();
    } catch (const std::bad_alloc&) {
      code = fscore::kCodeNoMemory;
    }
  }
  return (code & 0xFF) | std::uint32_t{job->fsType} << 8;
}

std::uint32_t HpfsFormatVolume(FsJobParams* job, const DriveParams&) { return HpfsFormat(job); }
