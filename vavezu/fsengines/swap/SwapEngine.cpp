// The Linux swap engine: it reads the header page of a swap area, formats
// areas of version 0 and 1, and resizes one by writing its header again
// for the new size, keeping its bad pages (and, for version 1, its UUID and
// label) and scanning the pages a grow adds. A swap area holds nothing else,
// so no data ever moves. It shares the ext2 engine's error word and its
// bad-sector scan (Ext2Shared.h).
#include "vavezu/fsengines/swap/SwapEngine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bio/BlockDevices.h"
#include "common/SwapRecords.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Ext2Shared.h"

namespace {

using namespace swapfs;

constexpr std::uint32_t kPageSectors = 8;
constexpr std::uint32_t kMaxPagesV0 = kSwapBitmapBytes * 8;         // 32,688
constexpr std::uint32_t kMaxPagesV1 = 2147483647u / kPageSectors - 1;  // 268,435,454
// Bad pages a version 1 header holds ((4,096 - 1,546) / 4), and the count
// the full check still accepts.
constexpr std::uint32_t kMaxBadPagesWritten = 637;
constexpr std::uint32_t kMaxBadPagesRead = 640;
constexpr std::size_t kBadPagesAt = 1536;

using Page = std::uint8_t[kSwapPageBytes];

bool HasSignature(const std::uint8_t* page, const char* signature) {
  return std::memcmp(page + kSwapSignatureOffset, signature, 10) == 0;
}

std::uint32_t CountSetBits(const std::uint8_t* bytes, std::size_t n) {
  std::uint32_t c = 0;
  for (std::size_t i = 0; i < n; ++i) c += static_cast<std::uint32_t>(__builtin_popcount(bytes[i]));
  return c;
}

// The bad pages a version 1 header lists, ascending (at most as many as
// fit in the page).
std::vector<std::uint32_t> ListedBadPages(const std::uint8_t* page) {
  const std::uint32_t n = std::min(zbits::GetLE32(page + 1032), kMaxBadPagesRead);
  std::vector<std::uint32_t> list(n);
  for (std::uint32_t i = 0; i < n; ++i) list[i] = zbits::GetLE32(page + kBadPagesAt + 4 * i);
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

bool CheckV0Bitmap(const std::uint8_t* page, std::uint32_t pages) {
  if (page[0] & 1) return false;
  if (pages % 8 && (page[pages / 8] >> (pages % 8))) return false;
  for (std::size_t i = (pages + 7) / 8; i < kSwapBitmapBytes; ++i)
    if (page[i]) return false;
  return true;
}

bool CheckV1Header(const std::uint8_t* page, std::uint32_t pages) {
  const std::uint32_t last = zbits::GetLE32(page + 1028);
  const std::uint32_t bad = zbits::GetLE32(page + 1032);
  if (last >= pages || bad >= kMaxBadPagesRead) return false;
  for (std::uint32_t p : ListedBadPages(page))
    if (p > last) return false;
  return true;
}

// What a header page says of an area of `sectors` sectors.
std::uint32_t ParseHeader(const std::uint8_t* page, std::uint64_t sectors, bool full, SwapInfo* out) {
  std::uint64_t pages = sectors / kPageSectors;
  if (HasSignature(page, kSwapSignatureV0)) {
    out->version = 0;
    out->pages = static_cast<std::uint32_t>(std::min<std::uint64_t>(pages, kMaxPagesV0));
    if (full && !CheckV0Bitmap(page, out->pages)) return ext2::kErrBadVolume;
    const std::uint64_t usable = std::uint64_t{kPageSectors} * CountSetBits(page, kSwapBitmapBytes);
    out->unusableSectors = static_cast<std::uint32_t>(sectors > usable ? sectors - usable : 0);
    return 0;
  }
  if (HasSignature(page, kSwapSignatureV1)) {
    out->version = 1;
    out->pages = static_cast<std::uint32_t>(std::min<std::uint64_t>(pages, kMaxPagesV1));
    if (full && !CheckV1Header(page, out->pages)) return ext2::kErrBadVolume;
    const std::uint64_t bad = zbits::GetLE32(page + 1032);
    out->unusableSectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        sectors % kPageSectors + kPageSectors * (bad + 1), 0xFFFFFFFFu));
    return 0;
  }
  return ext2::kErrBadVolume;
}

// What the format and the resize work on.
struct SwapJob {
  DriveParams disk{};
  std::uint64_t first = 0;     // where the header is written
  DriveParams source{};        // where the old header is read (a resize)
  std::uint64_t sourceFirst = 0;
  std::uint32_t sectors = 0;   // the area's (new) size
  bool scan = false;           // surface-test the (added) pages
  int mode = 1;                // 1 format, 2 resize
  std::vector<std::uint32_t> bad;
  // The UUID and label a version 1 header carries.
  std::uint8_t uuid[16] = {};
  char label[16] = {};
};

bool ReadPage(const DriveParams& drive, std::uint64_t first, std::uint8_t* page) {
  if (const EngineError e = AbsRW(0, &drive, first, kPageSectors, page)) {
    ext2::SetError(e, "read_swap_header");
    return false;
  }
  return true;
}

bool WriteHeader(const SwapJob& job, std::uint32_t flags, std::uint8_t* page) {
  const EngineError e = AbsRW(bio::kAbsWrite | flags, &job.disk, job.first, kPageSectors, page);
  if (e == 0) return true;
  // A first page that cannot be written makes the partition unusable as swap.
  ext2::SetError(job.mode == 1 && e == ext2::kErrIo ? ext2::kErrBadArea : e, "write_swap_header");
  return false;
}

// Keeps the bad pages below `pages`; false with 16 when page 0 is bad.
bool TrimBadPages(SwapJob* job, std::uint32_t pages) {
  if (!job->bad.empty() && job->bad.front() == 0) {
    ext2::SetError(ext2::kErrBadArea, "mkswap");
    return false;
  }
  job->bad.erase(std::lower_bound(job->bad.begin(), job->bad.end(), pages), job->bad.end());
  return true;
}

bool MakeSwapV0(SwapJob* job) {
  std::uint32_t pages = job->sectors / kPageSectors;
  if (pages > kMaxPagesV0) {
    ReportText("Truncating swapspace v0\n");
    pages = kMaxPagesV0;
  }
  if (!TrimBadPages(job, pages)) return false;
  // Every page usable but the header and the bad ones.
  Page page{};
  for (std::uint32_t p = 1; p < pages; ++p)
    if (!std::binary_search(job->bad.begin(), job->bad.end(), p)) ext2::SetBit(page, p);
  std::memcpy(page + kSwapSignatureOffset, kSwapSignatureV0, 10);
  return WriteHeader(*job, bio::kAbsVerify, page);
}

bool MakeSwapV1(SwapJob* job) {
  if ((!job->bad.empty() && job->bad.front() == 0) || job->bad.size() > kMaxBadPagesWritten) {
    ext2::SetError(ext2::kErrBadArea, "mkswap");
    return false;
  }
  std::uint32_t pages = job->sectors / kPageSectors;
  if (pages > kMaxPagesV1) {
    ReportText("Truncating swapspace v1\n");
    pages = kMaxPagesV1;
  }
  if (!TrimBadPages(job, pages)) return false;
  SwapHeaderV1 h{};
  h.version = 1;
  h.lastPage = pages - 1;
  h.badPageCount = static_cast<std::uint32_t>(job->bad.size());
  std::memcpy(h.uuid, job->uuid, sizeof h.uuid);
  std::memcpy(h.label, job->label, sizeof h.label);
  for (std::size_t i = 0; i < job->bad.size(); ++i) h.badPages[i] = job->bad[i];
  std::memcpy(h.signature, kSwapSignatureV1, 10);
  Page page;
  (void)StoreRecord(h, page, sizeof page);
  return WriteHeader(*job, 0, page);
}

// The job of a format or resize; false with the error recorded.
bool InitSwapJob(const FsJobParams& p, int mode, SwapJob* job) {
  job->mode = mode;
  job->sectors = p.sectorCount;
  job->scan = (p.options & 0x20) != 0;
  if (GetDriveParameters(p.disk, &job->source, 0) != 0) {
    ext2::SetError(ext2::kErrDrive, "init_swap");
    return false;
  }
  job->sourceFirst = job->first = p.firstSector;
  job->disk = job->source;
  if (mode == 2 && p.targetDisk != fscore::kInPlace) {
    if (GetDriveParameters(p.targetDisk, &job->disk, 0) != 0) {
      ext2::SetError(ext2::kErrDrive, "init_swap");
      return false;
    }
    job->first = p.targetFirstSector;
  }
  if (job->first + job->sectors > GetDiskSizeSectors(job->disk.driveNumber - bio::kDriveBase)) {
    ext2::SetError(fscore::kCodeNoRoom, "init_swap");
    return false;
  }
  return true;
}

// The bad pages of a surface scan over sectors [from, to) of the area,
// offset by `page`, appended to the job's list.
bool ScanAddedPages(SwapJob* job, std::uint64_t from, std::uint64_t to, std::uint32_t page) {
  if (!job->scan || from >= to) return true;
  std::vector<std::uint32_t> found;
  if (!ext2::GetBadBlocks(job->disk, job->first + from, to - from, from, 3, &found)) return false;
  for (std::uint32_t p : found) job->bad.push_back(page + p);
  return true;
}

// Bad pages of a version 0 area resized to the job's size.
bool CatBadV0(SwapJob* job, const std::uint8_t* page) {
  std::uint32_t last = 0;
  for (std::uint32_t i = 0; i < kSwapBitmapBytes; ++i)
    if (page[i]) last = i;
  // The bitmap's last non-zero byte may be only partly the old area's: its
  // pages count as added ones.
  const std::uint32_t c = 8 * last;
  for (std::uint32_t p = 1; p < c; ++p)
    if (!ext2::TestBit(page, p)) job->bad.push_back(p);
  const std::uint64_t d = std::min<std::uint64_t>(job->sectors, std::uint64_t{kMaxPagesV0} * kPageSectors);
  if (std::uint64_t{c} * kPageSectors < d) return ScanAddedPages(job, std::uint64_t{c} * kPageSectors, d, c);
  job->bad.erase(std::lower_bound(job->bad.begin(), job->bad.end(), job->sectors / kPageSectors), job->bad.end());
  return true;
}

bool CatBadV1(SwapJob* job, const std::uint8_t* page) {
  const std::uint64_t c = std::uint64_t{zbits::GetLE32(page + 1028)} + 1;
  const std::uint64_t e = std::min<std::uint64_t>(job->sectors, std::uint64_t{kMaxPagesV1} * kPageSectors);
  const std::uint64_t b = c * kPageSectors;
  job->bad = ListedBadPages(page);
  if (b < e) return ScanAddedPages(job, b, job->sectors, static_cast<std::uint32_t>(c));
  job->bad.erase(std::lower_bound(job->bad.begin(), job->bad.end(), (e + kPageSectors - 1) / kPageSectors),
                 job->bad.end());
  return true;
}

std::uint32_t SwapFormat(FsJobParams* p) {
  ext2::ClearError();
  SwapJob job;
  if (InitSwapJob(*p, 1, &job) && (!job.scan || ext2::GetBadBlocks(job.disk, job.first, job.sectors, 0, 3, &job.bad))) {
    if (p->fsType == fscore::kFsSwap0) {
      (void)MakeSwapV0(&job);
    } else if (p->fsType == fscore::kFsSwap1) {
      ext2::NewUuid(job.uuid);
      std::size_t n = sizeof p->label;
      while (n && (p->label[n - 1] == ' ' || p->label[n - 1] == 0)) --n;
      std::memcpy(job.label, p->label, n);
      (void)MakeSwapV1(&job);
    }
  }
  return static_cast<std::uint32_t>(p->fsType) << 8 | ext2::ErrorWord();
}

}  // namespace

std::uint32_t check_swap(const FsJobParams& p, SwapInfo* info, bool full) {
  if (p.sectorCount > p.maxSectors) return fscore::kCodeBadFsData;
  DriveParams drive{};
  if (GetDriveParameters(p.disk, &drive, 0) != 0) return ext2::kErrDrive;
  Page page;
  if (const EngineError e = AbsRW(0, &drive, p.firstSector, kPageSectors, page)) return e;
  if (const std::uint32_t code = ParseHeader(page, p.sectorCount, full, info)) return code;
  info->cylinderSectors = std::uint32_t{drive.heads} * drive.sectorsPerTrack;
  return 0;
}

std::uint32_t SwapProbe(const FsProbeArgs& a, FsVolumeInfo* info) {
  Page page;
  if (a.limit < kPageSectors) return fscore::kCodeUnknownFs;
  if (const EngineError e = a.io->Transfer(0, a.first, kPageSectors, page)) return e;
  SwapInfo s;
  if (ParseHeader(page, std::min<std::uint64_t>(a.limit, 0xFFFFFFFFu), true, &s) != 0) return fscore::kCodeUnknownFs;
  std::memset(info, 0, sizeof *info);
  info->fsType = s.version == 0 ? fscore::kFsSwap0 : fscore::kFsSwap1;
  info->sectorsPerCluster = kPageSectors;
  info->reservedSectors = kPageSectors;
  info->clusters = s.pages;
  info->totalSectors = s.pages * kPageSectors;
  info->freeSectors = info->totalSectors - std::min(s.unusableSectors, info->totalSectors.Get());
  return 0;
}

// The core has refused sizes above the partition's room (6) and of 79
// sectors or fewer (9).
std::uint32_t SwapCheckParams(FsJobParams* job, FsVolumeInfo*) {
  SwapInfo s;
  return check_swap(*job, &s, false);
}

std::uint32_t SwapDefaultParams(FsJobParams* job) {
  job->reservedSectors = kPageSectors;
  job->rootEntries = 0;
  job->sectorsPerCluster = kPageSectors;
  job->fatCount = 0;
  std::memset(job->label, ' ', sizeof job->label);
  job->maxReserved = job->minReserved = kPageSectors;
  job->reservedStep = job->rootEntriesStep = 0;
  job->maxRootEntries = job->minRootEntries = 0;
  job->maxSectorsPerCluster = job->minSectorsPerCluster = kPageSectors;
  return 0;
}

std::uint32_t AcSFPrms(FsJobParams* job) { return SwapFormat(job); }

std::uint32_t SwapFormatVolume(FsJobParams* job, const DriveParams&) { return AcSFPrms(job); }

std::uint32_t AccSPrms(FsJobParams* p) {
  ext2::ClearError();
  // Ten pages are the least an area holds: a smaller header would name an
  // area no system takes.
  if (p->sectorCount <= 79) return fscore::kCodeDataTooLarge;
  SwapJob job;
  if (!InitSwapJob(*p, 2, &job)) return ext2::ErrorWord();
  SwapInfo s;
  if (const std::uint32_t code = check_swap(*p, &s, false)) return code;
  Page page;
  if (!ReadPage(job.source, job.sourceFirst, page)) return ext2::ErrorWord();
  const bool ok = s.version == 0 ? CatBadV0(&job, page) : CatBadV1(&job, page);
  if (!ok) return ext2::ErrorWord();
  std::sort(job.bad.begin(), job.bad.end());
  job.bad.erase(std::unique(job.bad.begin(), job.bad.end()), job.bad.end());
  // The area stays the same area: its UUID and label go with it.
  std::memcpy(job.uuid, page + offsetof(SwapHeaderV1, uuid), sizeof job.uuid);
  std::memcpy(job.label, page + offsetof(SwapHeaderV1, label), sizeof job.label);
  SetCancelUnsafe();
  (void)(s.version == 0 ? MakeSwapV0(&job) : MakeSwapV1(&job));
  return ext2::ErrorWord();
}

std::uint32_t SwapResize(FsJobParams* job) { return AccSPrms(job); }

std::uint32_t SwapReadLabel(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                            std::size_t length) {
  if (length == 0) return fscore::kCodeInternal;
  out[0] = 0;
  if (info.fsType != fscore::kFsSwap1) return 0;
  Page page;
  if (const EngineError e = io.Transfer(0, first, kPageSectors, page)) return e;
  if (!HasSignature(page, kSwapSignatureV1)) return fscore::kCodeUnknownFs;
  const char* label = reinterpret_cast<const char*>(page + offsetof(SwapHeaderV1, label));
  const std::size_t n = std::min(strnlen(label, sizeof SwapHeaderV1::label), length - 1);
  std::memcpy(out, label, n);
  out[n] = 0;
  return 0;
}

std::uint32_t SwapCheckJob(FsJobParams* job) {
  SwapInfo s;
  return check_swap(*job, &s, true);
}
