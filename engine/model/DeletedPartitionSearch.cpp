// The scan of free space for a partition whose table entry was deleted: each
// candidate sector that looks like the start of a volume is probed, and the
// first volume recognised is reported with its extent.
#include <cstring>
#include <vector>

#include "engine/model/FsObject.h"
#include "engine/model/FsProbe.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"

namespace {

// The mask bit a probed kind answers to.
std::uint32_t MaskBitOfKind(std::uint8_t kind) {
  switch (kind) {
    case kFsFat16: case kFsFat12: case kFsFat32: return 2;
    case kFsHpfs: return 16;
    case kFsNtfs: return 4;
    case kFsExt2: case kFsExt3: return 8;
    case kFsReiser: return 32;
    default: return 0;
  }
}

std::uint32_t ProbeAt(CHardDisk* disk, std::uint32_t first, std::uint32_t count, PartitionRecord* r) {
  std::memset(r, 0, sizeof *r);
  r->firstSector = first;
  r->sectorCount = count;
  const FsSectorReader reader = [disk, first, count](std::uint64_t s, std::uint32_t n, void* b) -> EngineError {
    if (s > count || n > count - s) return zerr::kBadParameter;
    return disk->ReadSectorsNow(std::uint64_t{first} + s, n, b);
  };
  return RunFsProbe(reader, r);
}

}  // namespace

EngineError CPartition::SearchDeletedPartitions(void* requestBytes) {
  if (!requestBytes) return zerr::kBadParameter;
  DeletedPartitionSearch req{};
  std::memcpy(&req, requestBytes, sizeof req);
  if (!IsFreeSpace()) return merr::kBadPartitionOrder;
  CHardDisk* disk = GetDisk();
  if (!disk) return merr::kInvalidDrive;
  const std::uint32_t spt = disk->GetSectorsPerTrack() ? disk->GetSectorsPerTrack() : 1;
  std::uint32_t mask = req.fsMask;
  if (mask == 0 || (mask & 1)) mask = 0xFFFF;
  // The scan stays inside this free space.
  std::uint32_t first = std::max<std::uint32_t>(req.firstSector, GetFirstSector());
  const std::uint32_t last = std::min<std::uint32_t>(req.lastSector, GetLastSector());
  const bool everySector = req.mode & 1;
  if (!everySector && first % spt) first = (first / spt + 1) * spt;
  if (first >= last) return zerr::kBadParameter;
  const std::uint32_t step = everySector ? 1 : spt;

  constexpr std::uint32_t kReadAhead = 4096;
  std::vector<std::uint8_t> buffer(std::size_t{kReadAhead + 2} * 512);
  std::uint32_t bufferFirst = 0, bufferCount = 0;
  for (std::uint64_t c = first; c < last; c += step) {
    const std::uint32_t candidate = static_cast<std::uint32_t>(c);
    // Enough of the disk for the candidate and the sector two after it,
    // where an ext2 superblock starts.
    if (bufferCount == 0 || candidate < bufferFirst || candidate + 3 > bufferFirst + bufferCount) {
      const std::uint32_t n = everySector ? std::min<std::uint32_t>(kReadAhead + 2, last - candidate + 1)
                                          : std::min<std::uint32_t>(3, last - candidate + 1);
      std::memset(buffer.data(), 0, buffer.size());
      if (disk->ReadSectorsNow(candidate, n, buffer.data()) != 0) {
        bufferCount = 0;
        continue;
      }
      bufferFirst = candidate;
      bufferCount = n;
    }
    const std::uint8_t* s = buffer.data() + std::size_t{candidate - bufferFirst} * 512;
    const bool bootSignature = s[510] == 0x55 && s[511] == 0xAA;
    const std::uint16_t extMagic = static_cast<std::uint16_t>(s[1024 + 56] | s[1024 + 57] << 8);
    const bool test = ((mask & (2 | 4 | 16)) && bootSignature) || ((mask & 8) && (extMagic & 0xFFF0) == 0xEF50) ||
                      (mask & 32);
    if (!test) continue;
    PartitionRecord r{};
    if (ProbeAt(disk, candidate, last - candidate + 1, &r) != 0) continue;
    if (!(MaskBitOfKind(r.fsKind) & mask)) continue;
    const std::uint32_t size = r.fsSectors ? static_cast<std::uint32_t>(r.fsSectors) : static_cast<std::uint32_t>(r.sectorCount);
    std::uint32_t end = disk->GetSectorsPerCylinder() ? LastSectorOfCylinder(disk->Geometry(), candidate + size - 1)
                                                      : candidate + size - 1;
    if (end > last) end = last;
    if (ProbeAt(disk, candidate, end - candidate + 1, &r) != 0) continue;
    r.biosDisk = static_cast<std::uint8_t>(disk->GetBiosNumber());
    r.flagsB |= kPrFormatted;
    if (disk->AlignPrimaryStart(candidate) == candidate) r.flagsA |= kPrPrimary;
    std::memcpy(&req.record, &r, sizeof r);
    RecordToPartitionInfo(&req.info, &r);
    std::memcpy(requestBytes, &req, sizeof req);
    return zerr::kSuccess;
  }
  return 0x1100C;  // 69644: no deleted partition found
}
