#include "bio/SectorCopy.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "bio/IoBuffer.h"
#include "common/FatRecords.h"
#include "common/Packed.h"

namespace bio {

namespace {

// The head of an NTFS boot sector, as far as the fix reads and changes it.
struct ZPACKED NtfsBootSectorHead {
  std::uint8_t jump[3];
  char oemName[8];             // "NTFS    "
  LE16 bytesPerSector;
  std::uint8_t sectorsPerCluster;
  std::uint8_t unused14[7];
  std::uint8_t media;
  LE16 unused22;
  LE16 sectorsPerTrack;
  LE16 heads;
  LE32 hiddenSectors;
  std::uint8_t unused32[8];
  LE64 totalSectors;           // the backup boot sector lies at this offset
};
ZRECORD_SIZE(NtfsBootSectorHead, 48);
ZRECORD_OFFSET(NtfsBootSectorHead, sectorsPerTrack, 24);
ZRECORD_OFFSET(NtfsBootSectorHead, hiddenSectors, 28);
ZRECORD_OFFSET(NtfsBootSectorHead, totalSectors, 40);

// Requests of runs of used sectors are merged across gaps shorter than this
// rather than split.
constexpr std::uint32_t kGapMerge = 16;

bool SameDisk(const SectorCopyJob& job) { return job.source->driveNumber == job.target->driveNumber; }

bool Bit(const std::uint8_t* map, std::uint32_t i) { return (map[i / 8] >> (i % 8)) & 1; }

// The marked sectors of one chunk in runs, runs of unmarked sectors shorter
// than kGapMerge read and written with them: each run's first sector and
// length in turn to `run`.
template <class Run>
EngineError ForEachRun(std::uint32_t n, const std::uint8_t* map, Run run) {
  std::uint32_t i = 0;
  while (i < n) {
    while (i < n && !Bit(map, i)) ++i;
    if (i == n) break;
    std::uint32_t end = i + 1, gap = 0;
    for (std::uint32_t j = i + 1; j < n; ++j) {
      if (Bit(map, j)) {
        end = j + 1;
        gap = 0;
      } else if (++gap >= kGapMerge) {
        break;
      }
    }
    ZRETURN_IF_ERROR(run(i, end - i));
    i = end;
  }
  return zerr::kSuccess;
}

// One chunk: every run read first, then the hook, then every run written,
// so that nothing of the chunk is written from a buffer whose read failed.
EngineError TransferChunk(const SectorCopyJob& job, std::uint64_t src, std::uint64_t tgt, std::uint32_t n,
                          const std::uint8_t* map, std::uint8_t* buffer) {
  const auto read = [&](std::uint32_t at, std::uint32_t count) {
    return AbsRW(job.readFlags & ~kAbsWrite, job.source, src + at, count, buffer + std::size_t{at} * 512);
  };
  const auto write = [&](std::uint32_t at, std::uint32_t count) {
    return AbsRW(job.writeFlags | kAbsWrite, job.target, tgt + at, count, buffer + std::size_t{at} * 512);
  };
  if (!map) {
    ZRETURN_IF_ERROR(read(0, n));
    return write(0, n);
  }
  ZRETURN_IF_ERROR(ForEachRun(n, map, read));
  if (job.hooks) ZRETURN_IF_ERROR(job.hooks->BeforeWrite(buffer, n));
  return ForEachRun(n, map, write);
}

constexpr std::uint64_t kMix1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kMix2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kMix3 = 0x165667B19E3779F9ull;

std::uint64_t Rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
std::uint64_t Round(std::uint64_t acc, std::uint64_t word) { return Rotl(acc + word * kMix2, 31) * kMix1; }

}  // namespace

std::uint64_t SectorsDigest(const std::uint8_t* data, std::size_t bytes) {
  // Four independent lanes over 32-byte stripes keep the multiplier busy;
  // they are folded together with the length at the end.
  std::uint64_t lane[4] = {kMix1 + kMix2, kMix2, 0, 0 - kMix1};
  std::size_t at = 0;
  for (; at + 32 <= bytes; at += 32)
    for (int i = 0; i < 4; ++i) lane[i] = Round(lane[i], zbits::GetLE64(data + at + 8 * i));
  std::uint64_t h = Rotl(lane[0], 1) + Rotl(lane[1], 7) + Rotl(lane[2], 12) + Rotl(lane[3], 18);
  for (int i = 0; i < 4; ++i) h = (h ^ Round(0, lane[i])) * kMix1 + kMix3;
  h += bytes;
  for (; at + 8 <= bytes; at += 8) h = Rotl(h ^ Round(0, zbits::GetLE64(data + at)), 27) * kMix1 + kMix3;
  for (; at < bytes; ++at) h = Rotl(h ^ (data[at] * kMix3), 11) * kMix1;
  h ^= h >> 33;
  h *= kMix2;
  h ^= h >> 29;
  h *= kMix3;
  return h ^ (h >> 32);
}

bool CopiesBackwards(const SectorCopyJob& job) {
  return job.source && job.target && SameDisk(job) && job.targetFirst > job.sourceFirst &&
         job.targetFirst < job.sourceFirst + job.count;
}

EngineError CopySectors(const SectorCopyJob& job) {
  if (!job.source || !job.target || job.chunk == 0) return zerr::kBadParameter;
  const std::uint64_t chunks = (job.count + job.chunk - 1) / job.chunk;
  if (job.chunksDone > chunks) return zerr::kBadParameter;
  if (job.count == 0 || (SameDisk(job) && job.sourceFirst == job.targetFirst)) return zerr::kSuccess;

  IoBuffer owned;
  std::uint8_t* buffer = job.buffer;
  if (!buffer) {
    owned = NewIoBuffer(std::size_t{job.chunk} * 512);
    if (!owned) return zerr::kNoMemory;
    buffer = owned.get();
  }
  std::unique_ptr<std::uint8_t[]> map;
  if (job.hooks) {
    map.reset(new (std::nothrow) std::uint8_t[(job.chunk + 7) / 8]);
    if (!map) return zerr::kNoMemory;
  }

  const bool backwards = CopiesBackwards(job);
  const std::uint64_t offset = std::min(std::uint64_t{job.chunk} * job.chunksDone, job.count);
  std::uint64_t remaining = job.count - offset;
  std::uint64_t src = backwards ? job.sourceFirst + job.count - offset : job.sourceFirst + offset;
  std::uint64_t tgt = backwards ? job.targetFirst + job.count - offset : job.targetFirst + offset;
  std::uint64_t done = job.chunksDone;
  while (remaining > 0) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(job.chunk, remaining));
    if (backwards) {
      src -= n;
      tgt -= n;
    }
    if (job.hooks) {
      std::memset(map.get(), 0xFF, (n + 7) / 8);
      ZRETURN_IF_ERROR(job.hooks->BeforeChunk(src, tgt, n, map.get()));
    }
    ZRETURN_IF_ERROR(TransferChunk(job, src, tgt, n, map.get(), buffer));
    ++done;
    remaining -= n;
    if (!backwards) {
      src += n;
      tgt += n;
    }
    if (job.hooks) {
      bool finished = false;
      ZRETURN_IF_ERROR(job.hooks->AfterChunk(done, &finished));
      if (finished) break;
    }
  }
  return zerr::kSuccess;
}

BootFsKind DetectBootFsKind(const std::uint8_t sector[512]) {
  if (std::memcmp(sector + 3, "NTFS    ", 8) == 0) return BootFsKind::kNtfs;
  Fat32BootSector bs{};
  if (!LoadRecord(bs, sector, 512)) return BootFsKind::kUnknown;
  const FatBpb& b = bs.bpb;
  const std::uint32_t spc = b.sectorsPerCluster;
  if (b.jump[0] != 0xEB && b.jump[0] != 0xE9) return BootFsKind::kUnknown;
  if (b.bytesPerSector != 512 || spc == 0 || (spc & (spc - 1)) != 0 || b.reservedSectors == 0 || b.fatCount == 0 ||
      b.fatCount > 2)
    return BootFsKind::kUnknown;
  if (b.fatSectors16 != 0) return BootFsKind::kFat1216;
  if (bs.fatSectors32 != 0 && b.rootEntries == 0) return BootFsKind::kFat32;
  return BootFsKind::kUnknown;
}

bool BootSectorHiddenSectors(const std::uint8_t sector[512], std::uint32_t* hidden) {
  if (sector[510] != 0x55 || sector[511] != 0xAA || DetectBootFsKind(sector) == BootFsKind::kUnknown) return false;
  // FAT's parameter block and NTFS's boot sector keep it at the same place.
  static_assert(offsetof(FatBpb, hiddenSectors) == offsetof(NtfsBootSectorHead, hiddenSectors));
  FatBpb b{};
  if (!LoadRecord(b, sector, 512)) return false;
  *hidden = b.hiddenSectors;
  return true;
}

EngineError FixCopiedBootSector(const DriveParams& target, std::uint64_t first, std::uint64_t count,
                                std::uint32_t hiddenSectors) {
  if (first == 0) return zerr::kSuccess;
  std::uint8_t sector[512];
  ZRETURN_IF_ERROR(AbsRW(0, &target, first, 1, sector));
  if (sector[510] != 0x55 || sector[511] != 0xAA) return zerr::kSuccess;
  const BootFsKind kind = DetectBootFsKind(sector);
  if (kind == BootFsKind::kUnknown) return zerr::kSuccess;
  const std::uint16_t spt = static_cast<std::uint16_t>(std::min<std::uint32_t>(target.sectorsPerTrack, 0xFFFF));
  const std::uint16_t heads = static_cast<std::uint16_t>(std::min<std::uint32_t>(target.heads, 0xFFFF));
  std::uint64_t backup = 0;  // relative to the volume's start; 0: none
  if (kind == BootFsKind::kNtfs) {
    NtfsBootSectorHead bs{};
    if (!LoadRecord(bs, sector, sizeof sector)) return zerr::kInternal;
    bs.sectorsPerTrack = spt;
    bs.heads = heads;
    bs.hiddenSectors = hiddenSectors;
    backup = bs.totalSectors;
    if (!StoreRecord(bs, sector, sizeof sector)) return zerr::kInternal;
  } else {
    Fat32BootSector bs{};
    if (!LoadRecord(bs, sector, sizeof sector)) return zerr::kInternal;
    bs.bpb.sectorsPerTrack = spt;
    bs.bpb.heads = heads;
    bs.bpb.hiddenSectors = hiddenSectors;
    if (kind == BootFsKind::kFat32 && bs.backupBootSector != 0xFFFF) backup = bs.backupBootSector;
    // Only the parameter block changes: the FAT12/16 layout keeps its own
    // bytes where FAT32 has its extra fields.
    if (!StoreRecord(bs.bpb, sector, sizeof sector)) return zerr::kInternal;
  }
  EngineError code = zerr::kSuccess;
  // The backup copy must lie inside the copied range; a field that points
  // elsewhere is not followed. Its fields are the boot sector's own.
  if (backup != 0 && backup < count) code = AbsRW(kAbsWrite | kAbsVerify, &target, first + backup, 1, sector);
  const EngineError e = AbsRW(kAbsWrite | kAbsVerify, &target, first, 1, sector);
  return e != 0 ? e : code;
}

}  // namespace bio
