// GPT side of the disk layout module: header and array checks, reading the
// extended layout, writing a GPT with its protective or retained MBR, and
// formatting a disk as GPT.
#include <algorithm>
#include <cstring>

#include "fdisk/src/DiskLayout.h"
#include "fdisk/src/GptRecords.h"
#include "fdisk/src/MbrRecords.h"
#include "fdisk/src/TableIo.h"

namespace {

// More entries than this are refused before anything is allocated; 16,384
// entries (2 MiB of array) is far beyond what any partitioning tool makes.
constexpr std::uint32_t kMaxGptEntries = 16384;
constexpr std::uint32_t kMaxLayoutExBytes = 64u << 20;

constexpr std::uint8_t kEfiSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};

// Sectors of the 128-entry array the library writes.
std::uint32_t ArraySectors(std::uint32_t sectorSize) {
  return (kGptEntryCount * kGptEntrySize + sectorSize - 1) / sectorSize;
}

FDiskResult GetInfo(CFDiskDevice* device, const DriveInfo* given, DriveInfo* out) {
  if (given) {
    *out = *given;
    return 0;
  }
  return QueryDriveInfo(device, out);
}

// One checked GPT half: its header and its entry array.
struct GptHalf {
  GptHeader header{};
  CFdBuffer array;
  explicit GptHalf(ZYNK::CMemoryManager* mm) : array(mm) {}
};

void DumpHeader(std::uint64_t lba, const GptHeader& h) {
  char guid[40];
  GuidToText(h.diskGuid, guid, sizeof guid);
  FDiskTrace("\n");
  FDiskTrace("====== GptTable at 0x%llx ======\n", static_cast<unsigned long long>(lba));
  FDiskTrace("Signature         : %c%c%c%c%c%c%c%c\n", h.signature[0], h.signature[1], h.signature[2],
             h.signature[3], h.signature[4], h.signature[5], h.signature[6], h.signature[7]);
  FDiskTrace("Revision          : %d.%d\n", static_cast<int>(h.revision >> 16), static_cast<int>(h.revision & 0xFFFF));
  FDiskTrace("HeaderSize        : 0x%x\n", static_cast<unsigned>(h.headerSize));
  FDiskTrace("HeaderCRC32       : 0x%x\n", static_cast<unsigned>(h.headerCrc));
  FDiskTrace("Lba               : 0x%llx\n", static_cast<unsigned long long>(h.myLba));
  FDiskTrace("AlternateLba      : 0x%llx\n", static_cast<unsigned long long>(h.alternateLba));
  FDiskTrace("FirstUsableLba    : 0x%llx\n", static_cast<unsigned long long>(h.firstUsableLba));
  FDiskTrace("LastUsableLba     : 0x%llx\n", static_cast<unsigned long long>(h.lastUsableLba));
  FDiskTrace("DiskGuid          : {%s}\n", guid);
  FDiskTrace("PartitionEntryLba : 0x%llx\n", static_cast<unsigned long long>(h.entriesLba));
  FDiskTrace("Entries           : 0x%x\n", static_cast<unsigned>(h.entryCount));
  FDiskTrace("SizeOfEntry       : 0x%x\n", static_cast<unsigned>(h.entrySize));
  FDiskTrace("===================================\n");
}

FDiskResult Invalid(const char* text) {
  FDiskTrace("%s", text);
  return FDISK_FAIL(fdr::kDriverInvalidTable);
}

// Reads and checks the header at `lba` and its entry array. Every count,
// size and position from the disk is bounded before it is used.
FDiskResult CheckGptHalf(CFDiskDevice* device, ZYNK::CMemoryManager* mm, const DriveInfo& info,
                         std::uint32_t sectorSize, std::uint64_t lba, std::uint8_t* sector, GptHalf* half) {
  const std::uint64_t total = info.TotalSectors;
  if (lba >= total) return Invalid("GUID Partition Table Header Lba is outside the disk\n");
  FDiskResult rc = device->ReadBlocks(lba, sector, 1);
  if (rc) return FDISK_FAIL(rc);
  GptHeader& h = half->header;
  if (!LoadRecord(h, sector, sectorSize)) return FDISK_FAIL(fdr::kDriverBadParameters);
  DumpHeader(lba, h);
  if (std::memcmp(h.signature, kEfiSignature, 8) != 0) return Invalid("GUID Partition Table Header signature is wrong\n");
  if ((h.revision >> 16) != 1) return Invalid("GUID Partition Table: unsupported version\n");
  if (h.entrySize % 8) return Invalid("GUID Partition Table: Invalid SizeOfPartitionEntry - must be a multiple of 8\n");
  if (h.entrySize != kGptEntrySize)
    return Invalid("GUID Partition Table: This code does not support nonstandard SizeOfPartitionEntry\n");
  if (h.myLba != lba) FDiskTrace("WARNING: GUID Partition Table Header Lba is not correct. Ignore\n");
  if (h.headerSize < kGptHeaderSize) return Invalid("GUID Partition Table Header size is wrong (too little)\n");
  if (h.headerSize > 512 || h.headerSize > sectorSize)
    return Invalid("GUID Partition Table Header size is wrong (too big)\n");
  {
    std::uint8_t copy[512];
    std::memcpy(copy, sector, h.headerSize);
    std::memset(copy + 16, 0, 4);
    const std::uint32_t crc = Crc32(copy, h.headerSize);
    if (crc != h.headerCrc) {
      FDiskTrace("GUID Partition Table Header CRC should be 0x%x\n", crc);
      return FDISK_FAIL(fdr::kDriverInvalidTable);
    }
  }
  const std::uint64_t arrayBytes = static_cast<std::uint64_t>(h.entryCount) * h.entrySize;
  const std::uint64_t arraySectors = (arrayBytes + sectorSize - 1) / sectorSize;
  if (arraySectors * sectorSize > 0xFFFFFFFFull)
    return Invalid("Invalid GPT Partition Entries information (too big to fit into 32 bit)\n");
  if (h.entryCount > kMaxGptEntries) return Invalid("Invalid GPT Partition Entries information (too many entries)\n");
  if (h.entriesLba < 2 || h.entriesLba >= total || arraySectors > total - h.entriesLba)
    return Invalid("Invalid GPT Partition Entries information (outside the disk)\n");
  if (h.firstUsableLba > h.lastUsableLba + 1 || h.lastUsableLba >= total)
    return Invalid("Invalid GPT usable area\n");
  if (!half->array.Allocate(arraySectors ? arraySectors * sectorSize : sectorSize))
    return FDISK_FAIL(fdr::kNoMemory);
  if (arraySectors) {
    const std::uint64_t first = h.entriesLba;
    rc = device->ReadBlocks(first, half->array.data(), static_cast<std::uint32_t>(arraySectors));
    if (rc) {
      half->array.Allocate(0);
      return FDISK_FAIL(rc);
    }
  }
  const std::uint32_t crc = Crc32(half->array.data(), static_cast<std::size_t>(arrayBytes));
  if (crc != h.entriesCrc) {
    FDiskTrace("GUID Partition Entry Array CRC check failed 0x%x != 0x%x\n", crc, static_cast<unsigned>(h.entriesCrc));
    return FDISK_FAIL(fdr::kDriverInvalidTable);
  }
  // An entry whose extent is reversed or leaves the disk does not make the
  // half invalid: the table is still this disk's GPT, and reading it as
  // anything else would let a write impose another table kind. The entry is
  // handed on with an extent that cannot wrap (GptEntryExtent).
  for (std::uint32_t i = 0; i < h.entryCount; ++i) {
    GptEntry e;
    if (!LoadRecord(e, half->array.data(), half->array.size(), static_cast<std::size_t>(i) * kGptEntrySize))
      return FDISK_FAIL(fdr::kDriverBadParameters);
    if (!GuidEmpty(e.typeGuid) && (e.startingLba > e.endingLba || e.endingLba >= total))
      FDiskTrace("GPT entry %u has an invalid extent\n", i);
  }
  return 0;
}

// The byte extent of an entry. A reversed entry keeps its start and gets no
// length; values past what 64-bit byte offsets hold are capped, so no length
// wraps and the model sees the entry as the broken one it is.
void GptEntryExtent(const GptEntry& e, std::uint32_t shift, std::uint64_t* start, std::uint64_t* length) {
  const std::uint64_t limit = ~0ull >> shift;
  const std::uint64_t first = std::min<std::uint64_t>(e.startingLba, limit);
  *start = first << shift;
  *length = 0;
  if (e.startingLba <= e.endingLba) *length = std::min<std::uint64_t>(e.endingLba - e.startingLba + 1, limit - first) << shift;
}

// Rewrites the other half from a valid one (header sector, then its array).
FDiskResult RepairHalf(CFDiskDevice* device, std::uint32_t sectorSize, std::uint64_t validLba, GptHalf& valid,
                       std::uint8_t* sector) {
  GptHeader h = valid.header;
  const std::uint64_t my = h.alternateLba;
  h.alternateLba = h.myLba;
  h.myLba = my;
  h.entriesLba = validLba != 1 ? 2 : static_cast<std::uint64_t>(valid.header.lastUsableLba) + 1;
  h.headerSize = kGptHeaderSize;
  h.headerCrc = 0;
  std::memset(sector, 0, sectorSize);
  if (!StoreRecord(h, sector, sectorSize)) return FDISK_FAIL(fdr::kDriverBadParameters);
  h.headerCrc = Crc32(sector, kGptHeaderSize);
  if (!StoreRecord(h, sector, sectorSize)) return FDISK_FAIL(fdr::kDriverBadParameters);
  const std::uint64_t headerLba = h.myLba, entriesLba = h.entriesLba;
  FDiskResult rc = device->WriteBlocks(headerLba, sector, 1);
  if (rc) return FDISK_FAIL(rc);
  const std::uint32_t arraySectors = static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(h.entryCount) * h.entrySize / sectorSize);
  rc = device->WriteBlocks(entriesLba, valid.array.data(), arraySectors);
  return rc ? FDISK_FAIL(rc) : 0;
}

FDiskResult EnsureLayoutEx(ZYNK::CMemoryManager* mm, DriveLayoutEx** layout, std::uint32_t* size,
                           std::uint32_t count) {
  const std::uint64_t need = DriveLayoutExSize(0) + 140ull * count;
  if (need > kMaxLayoutExBytes) return FDISK_FAIL(fdr::kNoMemory);
  if (!*layout || *size < need) {
    FdFree(mm, *layout);
    *layout = static_cast<DriveLayoutEx*>(FdAllocZero(mm, need));
    *size = *layout ? static_cast<std::uint32_t>(need) : 0;
    if (!*layout) return FDISK_FAIL(fdr::kNoMemory);
  }
  std::memset(*layout, 0, *size);
  return 0;
}

}  // namespace

void MakeProtectiveEntry(const DriveInfo& info, DriveLayoutEntry* e) {
  const std::uint32_t sectorSize = TableSectorSize(info) ? TableSectorSize(info) : 512;
  std::memset(e, 0, sizeof *e);
  // The UEFI rule: the disk size minus one, or all ones when that does not fit.
  std::uint64_t sectors = info.TotalSectors > 1 ? static_cast<std::uint64_t>(info.TotalSectors) - 1 : 1;
  if (sectors > 0xFFFFFFFFull) sectors = 0xFFFFFFFFull;
  e->StartingOffset = sectorSize;
  e->PartitionLength = sectors * sectorSize;
  e->HiddenSectors = 1;
  e->PartitionNumber = 1;
  e->PartitionType = kMbrTypeProtective;
  e->RewritePartition = 1;
}

void ShowInRetainedMbr(DriveLayoutEntry* e, int slot, const DriveLayoutExEntry& g, std::uint32_t sectorSize) {
  std::memset(e, 0, sizeof *e);
  if (slot == 0) {
    e->StartingOffset = sectorSize;
    e->PartitionLength = g.StartingOffset + g.PartitionLength - sectorSize;
    e->HiddenSectors = 1;
    e->PartitionType = kMbrTypeProtective;
  } else {
    e->StartingOffset = g.StartingOffset;
    e->PartitionLength = g.PartitionLength;
    e->PartitionType = 6;
  }
  e->PartitionNumber = g.PartitionNumber;
  e->RewritePartition = 1;
}

bool IsProtectiveView(const DriveLayout* view, const DriveInfo& info, std::uint32_t* otherUsed) {
  if (otherUsed) *otherUsed = 0;
  if (!view || view->PartitionCount != 4) return false;
  const std::uint32_t sectorSize = TableSectorSize(info) ? TableSectorSize(info) : 512;
  bool found = false;
  std::uint32_t others = 0;
  for (int i = 0; i < 4; ++i) {
    const DriveLayoutEntry& e = view->PartitionEntry[i];
    if (e.PartitionType == 0) continue;
    if (!found && e.PartitionType == kMbrTypeProtective && e.HiddenSectors == 1 && e.StartingOffset == sectorSize &&
        !e.BootIndicator) {
      found = true;
    } else {
      ++others;
    }
  }
  if (otherUsed) *otherUsed = others;
  return found;
}

bool IsRetainedView(const DriveLayout* view, const DriveLayoutEx* gpt) {
  if (!view || !gpt || view->PartitionCount != 4 || gpt->PartitionStyle != kStyleGpt) return false;
  for (int i = 0; i < 4; ++i) {
    const DriveLayoutEntry& e = view->PartitionEntry[i];
    if (e.PartitionType == 0) continue;
    const std::uint64_t end = e.StartingOffset + e.PartitionLength;
    for (std::uint32_t k = 0; k < gpt->PartitionCount; ++k) {
      const DriveLayoutExEntry& g = gpt->PartitionEntry[k];
      if (GuidEmpty(g.Gpt.PartitionType)) continue;
      if (g.StartingOffset + g.PartitionLength == end) return i == 0 || g.StartingOffset == e.StartingOffset;
    }
  }
  return false;
}

FDiskResult ReadDriveLayoutExFromDisk(CFDiskDevice* device, ZYNK::CMemoryManager* mm, const DriveInfo* givenInfo,
                                      bool repair, DriveLayoutEx** layout, std::uint32_t* size) {
  if (!device || !mm || !layout || !size) return FDISK_FAIL(fdr::kBadArgument);
  DriveInfo info;
  ZRETURN_IF_ERROR(GetInfo(device, givenInfo, &info));
  const std::uint32_t sectorSize = TableSectorSize(info);
  if (!sectorSize) return FDISK_FAIL(fdr::kDriverBadParameters);
  const std::uint32_t shift = Log2Of(sectorSize);

  DriveLayout* view = nullptr;
  std::uint32_t viewSize = 0;
  FDiskResult rc = ReadDriveLayout(device, mm, &info, &view, &viewSize);
  if (rc) {
    FdFree(mm, view);
    return rc;
  }
  std::uint32_t otherUsed = 0;
  GptHalf primary(mm), backup(mm);
  GptHalf* chosen = nullptr;
  if (IsProtectiveView(view, info, &otherUsed)) {
    if (otherUsed) {
      FDiskTrace("Gpt + Mbr mixed layout:\n");
      for (int i = 0; i < 4; ++i) {
        const DriveLayoutEntry& e = view->PartitionEntry[i];
        FDiskTrace("  %7u  %16llX  %16llX  %8X  %10X  %02X  %02X %7u\n", i,
                   static_cast<unsigned long long>(e.StartingOffset >> shift),
                   static_cast<unsigned long long>(e.PartitionLength >> shift), static_cast<unsigned>(e.HiddenSectors),
                   e.RecognizedPartition ? static_cast<unsigned>(e.PartitionNumber) : 0u, e.PartitionType,
                   e.BootIndicator, e.RecognizedPartition);
      }
    }
    CFdBuffer sector(mm);
    if (!sector.Allocate(sectorSize)) {
      FdFree(mm, view);
      return FDISK_FAIL(fdr::kNoMemory);
    }
    ZYNK::CRWBlock::CBlockSize guard(device, sectorSize);
    const std::uint64_t total = info.TotalSectors;
    if (CheckGptHalf(device, mm, info, sectorSize, 1, sector.data(), &primary) == 0) {
      chosen = &primary;
      if (CheckGptHalf(device, mm, info, sectorSize, primary.header.alternateLba, sector.data(), &backup) != 0) {
        FDiskTrace(" Valid primary and !Valid backup partition table\n");
        if (repair) {
          FDiskTrace(" Restore backup partition table by the primary\n");
          if (RepairHalf(device, sectorSize, 1, primary, sector.data()))
            FDiskTrace(" Restore  backup partition table error\n");
          else if (CheckGptHalf(device, mm, info, sectorSize, primary.header.alternateLba, sector.data(), &backup) == 0)
            FDiskTrace(" Restore backup partition table success\n");
        }
      }
    } else {
      FDiskTrace(" Not Valid primary partition table\n");
      if (total && CheckGptHalf(device, mm, info, sectorSize, total - 1, sector.data(), &backup) == 0) {
        FDiskTrace(" Valid backup partition table\n");
        chosen = &backup;
        if (repair) {
          FDiskTrace(" Restore primary partition table by the backup\n");
          if (RepairHalf(device, sectorSize, total - 1, backup, sector.data()))
            FDiskTrace(" Restore primary partition table error\n");
          else
            CheckGptHalf(device, mm, info, sectorSize, backup.header.alternateLba, sector.data(), &primary);
        }
      } else {
        FDiskTrace(" Not Valid backup partition table\n");
      }
    }
  }

  if (chosen) {
    const GptHeader& h = chosen->header;
    std::uint32_t used = 0;
    for (std::uint32_t i = 0; i < h.entryCount; ++i) {
      GptEntry e;
      if (LoadRecord(e, chosen->array.data(), chosen->array.size(), static_cast<std::size_t>(i) * kGptEntrySize) &&
          !GuidEmpty(e.typeGuid))
        ++used;
    }
    rc = EnsureLayoutEx(mm, layout, size, used);
    if (rc == 0) {
      DriveLayoutEx* l = *layout;
      l->PartitionStyle = kStyleGpt;
      l->PartitionCount = used;
      l->Gpt.DiskId = h.diskGuid;
      l->Gpt.StartingUsableOffset = static_cast<std::uint64_t>(h.firstUsableLba) << shift;
      l->Gpt.UsableLength = (static_cast<std::uint64_t>(h.lastUsableLba) - h.firstUsableLba + 1) << shift;
      l->Gpt.MaxPartitionCount = h.entryCount;
      std::uint32_t n = 0;
      for (std::uint32_t i = 0; i < h.entryCount && n < used; ++i) {
        GptEntry e;
        if (!LoadRecord(e, chosen->array.data(), chosen->array.size(), static_cast<std::size_t>(i) * kGptEntrySize) ||
            GuidEmpty(e.typeGuid))
          continue;
        DriveLayoutExEntry& out = l->PartitionEntry[n++];
        out.PartitionStyle = kStyleGpt;
        std::uint64_t start = 0, length = 0;
        GptEntryExtent(e, shift, &start, &length);
        out.StartingOffset = start;
        out.PartitionLength = length;
        out.PartitionNumber = i + 1;
        out.Gpt.PartitionType = e.typeGuid;
        out.Gpt.PartitionId = e.partitionGuid;
        out.Gpt.Attributes = e.attributes;
        std::memcpy(out.Gpt.Name, e.name, sizeof e.name);
      }
    }
  } else {
    const std::uint32_t count = view->PartitionCount;
    rc = EnsureLayoutEx(mm, layout, size, count);
    if (rc == 0) {
      DriveLayoutEx* l = *layout;
      l->PartitionStyle = kStyleMbr;
      l->PartitionCount = count;
      l->Mbr.Signature = view->Signature;
      for (std::uint32_t i = 0; i < count; ++i) LayoutEntryToEx(view->PartitionEntry[i], &l->PartitionEntry[i]);
    }
  }
  FdFree(mm, view);
  return rc;
}

FDiskResult QueryDriveLayoutEx(CFDiskDevice* device, ZYNK::CMemoryManager* mm, const DriveInfo* info,
                               DriveLayoutEx** layout, std::uint32_t* size) {
  if (!device || !mm || !layout) return FDISK_FAIL(fdr::kBadArgument);
  std::uint32_t localSize = size ? *size : 0;
  if (!*layout || localSize <= 183) {
    FdFree(mm, *layout);
    *layout = static_cast<DriveLayoutEx*>(FdAllocZero(mm, 4524));
    localSize = *layout ? 4524 : 0;
    if (!*layout) return FDISK_FAIL(fdr::kNoMemory);
  }
  DriveLayoutEx* own = nullptr;
  std::uint32_t ownSize = 0;
  const FDiskResult ownRc = ReadDriveLayoutExFromDisk(device, mm, info, false, &own, &ownSize);

  FDiskResult devRc;
  bool resizedOnce = false;
  for (;;) {
    std::uint32_t returned = 0;
    devRc = device->IoControl(fdctl::kGetLayoutEx, nullptr, 0, *layout, localSize, &returned);
    if (devRc == fdr::kDriverBufferTooSmall) {
      const std::uint32_t next = localSize <= 4524 ? 35884 : localSize * 2;
      if (next > kMaxLayoutExBytes || next < localSize) {
        devRc = fdr::kNoMemory;
        break;
      }
      FdFree(mm, *layout);
      *layout = static_cast<DriveLayoutEx*>(FdAllocZero(mm, next));
      localSize = *layout ? next : 0;
      if (!*layout) {
        devRc = fdr::kNoMemory;
        break;
      }
      continue;
    }
    if (devRc == fdr::kDriverMoreData && returned > 43 && !resizedOnce) {
      resizedOnce = true;
      const std::uint64_t next = DriveLayoutExSize(0) + 140ull * (*layout)->PartitionCount;
      if (next > kMaxLayoutExBytes) {
        devRc = fdr::kNoMemory;
        break;
      }
      FdFree(mm, *layout);
      *layout = static_cast<DriveLayoutEx*>(FdAllocZero(mm, next));
      localSize = *layout ? static_cast<std::uint32_t>(next) : 0;
      if (!*layout) {
        devRc = fdr::kNoMemory;
        break;
      }
      continue;
    }
    break;
  }
  if (devRc != 0) {
    if (ownRc == 0) {
      FdFree(mm, *layout);
      *layout = own;
      localSize = ownSize;
    } else {
      FdFree(mm, own);
    }
    if (size) *size = localSize;
    return ownRc;
  }
  bool useOwn = false;
  if (ownRc == 0 && own->PartitionStyle == kStyleGpt && (*layout)->PartitionStyle == kStyleMbr) {
    DriveLayout* devMbr = nullptr;
    if (LayoutExToLayout(mm, *layout, &devMbr, nullptr) == 0) {
      useOwn = own->PartitionCount == 0 || IsRetainedView(devMbr, own);
      FdFree(mm, devMbr);
    }
  }
  if (useOwn) {
    FdFree(mm, *layout);
    *layout = own;
    localSize = ownSize;
  } else {
    FdFree(mm, own);
  }
  if (size) *size = localSize;
  return 0;
}

FDiskResult GetDriveLayoutEx(CFDiskDevice* device, ZYNK::CMemoryManager* manager, DriveLayoutEx** layout,
                             std::uint32_t* size) {
  if (!device || !manager || !layout) return FDISK_FAIL(fdr::kBadArgument);
  return QueryDriveLayoutEx(device, manager, nullptr, layout, size);
}

FDiskResult SetDriveLayoutEx(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveLayoutEx* layout) {
  if (!device || !manager || !layout) return FDISK_FAIL(fdr::kBadArgument);
  DriveInfo info;
  ZRETURN_IF_ERROR(QueryDriveInfo(device, &info));
  return SetDriveLayoutExIn(device, manager, &info, layout);
}

FDiskResult WriteProtectiveMbr(CFDiskDevice* device, ZYNK::CMemoryManager* mm, const DriveInfo* info,
                               DriveLayout** view, std::uint32_t* viewSize) {
  if (!device || !mm || !info || !view || !viewSize) return FDISK_FAIL(fdr::kBadArgument);
  if (!*view || DriveLayoutCapacity(*viewSize) < 4) {
    auto* fresh = static_cast<DriveLayout*>(FdAllocZero(mm, DriveLayoutSize(4)));
    if (!fresh) return FDISK_FAIL(fdr::kNoMemory);
    if (*view) fresh->Signature = (*view)->Signature;
    FdFree(mm, *view);
    *view = fresh;
    *viewSize = DriveLayoutSize(4);
  }
  DriveLayout* v = *view;
  std::memset(v->PartitionEntry, 0, 4 * sizeof(DriveLayoutEntry));
  MakeProtectiveEntry(*info, &v->PartitionEntry[0]);
  for (int i = 0; i < 4; ++i) v->PartitionEntry[i].RewritePartition = 1;
  v->PartitionCount = 4;
  const FDiskResult rc = SetDriveLayoutIn(device, mm, info, v);
  if (rc) {
    FDiskTrace("Unable to write protective mbr. Error 0x%x\n", rc);
    return rc;
  }
  FDiskTrace("Update/Create protective mbr for disk %u\n", static_cast<unsigned>(info->DiskNumber));
  return 0;
}

FDiskResult CheckGptLayout(const DriveInfo& info, const DriveLayoutEx* layout) {
  if (!layout || layout->PartitionStyle != kStyleGpt) return FDISK_FAIL(fdr::kBadArgument);
  if (layout->Gpt.MaxPartitionCount != kGptEntryCount || layout->PartitionCount > kGptEntryCount)
    return FDISK_FAIL(fdr::kBadArgument);
  const std::uint32_t sectorSize = TableSectorSize(info);
  if (!sectorSize) return FDISK_FAIL(fdr::kDriverBadParameters);
  const std::uint32_t shift = Log2Of(sectorSize);
  const std::uint32_t n = ArraySectors(sectorSize);
  const std::uint64_t total = info.TotalSectors;
  const std::uint32_t count = layout->PartitionCount;
  // Validate the whole table before the first write: the usable area must
  // lie between the two arrays and every partition inside it.
  const std::uint64_t firstUsable = layout->Gpt.StartingUsableOffset >> shift;
  const std::uint64_t usableSectors = layout->Gpt.UsableLength >> shift;
  if (total < 2ull * n + 4 || usableSectors == 0 || firstUsable < 2ull + n ||
      firstUsable + usableSectors > total - 1 - n) {
    FDiskTrace("WritePartitionTableEx: usable area does not fit the disk\n");
    return FDISK_FAIL(fdr::kBadArgument);
  }
  const std::uint64_t lastUsable = firstUsable + usableSectors - 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    const DriveLayoutExEntry& e = layout->PartitionEntry[i];
    if (GuidEmpty(e.Gpt.PartitionType)) continue;
    const std::uint64_t start = e.StartingOffset >> shift, sectors = e.PartitionLength >> shift;
    if (e.StartingOffset % sectorSize || e.PartitionLength % sectorSize || sectors == 0 || start < firstUsable ||
        start > lastUsable || sectors > lastUsable - start + 1) {
      FDiskTrace("PartitionEntry[%u] lies outside the usable area\n", i);
      return FDISK_FAIL(fdr::kBadArgument);
    }
  }

  return 0;
}

FDiskResult WritePartitionTableEx(CFDiskDevice* device, ZYNK::CMemoryManager* mm, const DriveInfo* info,
                                  const DriveLayoutEx* layout) {
  if (!device || !mm || !info || !layout) return FDISK_FAIL(fdr::kBadArgument);
  if (layout->PartitionStyle == kStyleMbr) {
    DriveLayout* l = nullptr;
    FDiskResult rc = LayoutExToLayout(mm, layout, &l, nullptr);
    if (rc == 0) rc = SetDriveLayoutIn(device, mm, info, l);
    FdFree(mm, l);
    if (rc) FDiskTrace("WritePartitionTableEx: MBR write error 0x%x\n", rc);
    return rc;
  }
  if (layout->PartitionStyle != kStyleGpt) return FDISK_FAIL(fdr::kBadArgument);
  if (layout->Gpt.MaxPartitionCount != kGptEntryCount) {
    FDiskTrace("WritePartitionTableEx: MaxPartitionCount is not 0x80: 0x%x\n",
               static_cast<unsigned>(layout->Gpt.MaxPartitionCount));
    return FDISK_FAIL(fdr::kBadArgument);
  }
  const std::uint32_t count = layout->PartitionCount;
  if (count > kGptEntryCount) {
    FDiskTrace("WritePartitionTableEx: PartitionCount (0x%x) is greater than maximum possible 0x80\n", count);
    return FDISK_FAIL(fdr::kBadArgument);
  }
  const std::uint32_t sectorSize = TableSectorSize(*info);
  if (!sectorSize) return FDISK_FAIL(fdr::kDriverBadParameters);
  const std::uint32_t shift = Log2Of(sectorSize);
  const std::uint32_t n = ArraySectors(sectorSize);
  const std::uint64_t total = info->TotalSectors;

  ZRETURN_IF_ERROR(CheckGptLayout(*info, layout));
  const std::uint64_t firstUsable = layout->Gpt.StartingUsableOffset >> shift;
  const std::uint64_t lastUsable = firstUsable + (layout->Gpt.UsableLength >> shift) - 1;

  CFdBuffer array(mm);
  if (!array.Allocate(static_cast<std::uint64_t>(n) * sectorSize)) return FDISK_FAIL(fdr::kNoMemory);
  bool filled[kGptEntryCount] = {};
  std::uint32_t slotOf[kGptEntryCount];
  std::uint32_t incorrect[kGptEntryCount], duplicate[kGptEntryCount];
  std::uint32_t nIncorrect = 0, nDuplicate = 0, nPlaced = 0;
  std::uint32_t placedIndex[kGptEntryCount];
  for (std::uint32_t i = 0; i < count; ++i) {
    const DriveLayoutExEntry& e = layout->PartitionEntry[i];
    if (GuidEmpty(e.Gpt.PartitionType)) continue;
    const std::uint32_t number = e.PartitionNumber;
    if (number == 0 || number > kGptEntryCount) {
      FDiskTrace("PartitionEntry[%u].PartitionNumber is incorrect (%u)\n", i, number);
      incorrect[nIncorrect++] = i;
    } else if (filled[number - 1]) {
      FDiskTrace("PartitionEntry[%u].PartitionNumber is already used\n", i);
      duplicate[nDuplicate++] = i;
    } else {
      filled[number - 1] = true;
      slotOf[nPlaced] = number - 1;
      placedIndex[nPlaced++] = i;
    }
  }
  auto placeInEmpty = [&](const std::uint32_t* list, std::uint32_t listCount) {
    for (std::uint32_t k = 0; k < listCount; ++k) {
      std::uint32_t slot = 0;
      while (slot < kGptEntryCount && filled[slot]) ++slot;
      if (slot == kGptEntryCount) {
        FDiskTrace("No empty PartitionEntries!\n");
        return;
      }
      filled[slot] = true;
      slotOf[nPlaced] = slot;
      placedIndex[nPlaced++] = list[k];
    }
  };
  if (nIncorrect) {
    FDiskTrace("Try to insert %u partition entry(s) in empty slots\n", nIncorrect);
    placeInEmpty(incorrect, nIncorrect);
  }
  if (nDuplicate) {
    FDiskTrace("Try to insert %u duplicated partition entry(s) in empty slots\n", nDuplicate);
    placeInEmpty(duplicate, nDuplicate);
  }
  for (std::uint32_t k = 0; k < nPlaced; ++k) {
    const DriveLayoutExEntry& e = layout->PartitionEntry[placedIndex[k]];
    GptEntry g{};
    g.typeGuid = e.Gpt.PartitionType;
    g.partitionGuid = e.Gpt.PartitionId;
    // Every partition needs its own identifier: a missing or repeated one
    // gets a fresh random GUID.
    bool repeated = GuidEmpty(g.partitionGuid);
    for (std::uint32_t j = 0; j < k && !repeated; ++j) {
      GptEntry other;
      if (LoadRecord(other, array.data(), array.size(), static_cast<std::size_t>(slotOf[j]) * kGptEntrySize))
        repeated = GuidEqual(other.partitionGuid, g.partitionGuid);
    }
    if (repeated) ZRETURN_IF_ERROR(NewGuid(device, &g.partitionGuid));
    g.startingLba = e.StartingOffset >> shift;
    g.endingLba = (e.StartingOffset >> shift) + (e.PartitionLength >> shift) - 1;
    g.attributes = e.Gpt.Attributes;
    std::memcpy(g.name, e.Gpt.Name, sizeof g.name);
    if (!StoreRecord(g, array.data(), array.size(), static_cast<std::size_t>(slotOf[k]) * kGptEntrySize))
      return FDISK_FAIL(fdr::kDriverBadParameters);
  }

  GptHeader h{};
  std::memcpy(h.signature, kEfiSignature, 8);
  h.revision = kGptRevision;
  h.headerSize = kGptHeaderSize;
  h.myLba = 1;
  h.alternateLba = total - 1;
  h.firstUsableLba = firstUsable;
  h.lastUsableLba = lastUsable;
  h.diskGuid = layout->Gpt.DiskId;
  if (GuidEmpty(h.diskGuid)) ZRETURN_IF_ERROR(NewGuid(device, &h.diskGuid));
  h.entriesLba = 2;
  h.entryCount = kGptEntryCount;
  h.entrySize = kGptEntrySize;
  h.entriesCrc = Crc32(array.data(), kGptEntryCount * kGptEntrySize);

  CFdBuffer sector(mm);
  if (!sector.Allocate(sectorSize)) return FDISK_FAIL(fdr::kNoMemory);
  auto encodeHeader = [&]() -> bool {
    h.headerCrc = 0;
    std::memset(sector.data(), 0, sectorSize);
    if (!StoreRecord(h, sector.data(), sectorSize)) return false;
    h.headerCrc = Crc32(sector.data(), kGptHeaderSize);
    return StoreRecord(h, sector.data(), sectorSize);
  };

  {
    DriveLayout* view = nullptr;
    std::uint32_t viewSize = 0;
    const FDiskResult viewRc = ReadDriveLayout(device, mm, info, &view, &viewSize);
    std::uint32_t others = 0;
    const bool protective = viewRc == 0 && IsProtectiveView(view, *info, &others);
    FDiskResult rc = 0;
    if (viewRc != 0) {
      // Start from an empty view rather than from a half-read one.
      FdFree(mm, view);
      view = nullptr;
      viewSize = 0;
    }
    if (!protective || (others && count == 0)) rc = WriteProtectiveMbr(device, mm, info, &view, &viewSize);
    FdFree(mm, view);
    if (rc) return rc;
  }

  // Each copy's entries go before the header that names their checksum,
  // and the backup copy before the primary one: a power loss at any write
  // leaves one whole table, the old one until the primary header names the
  // new entries, the new one from the backup header on.
  ZYNK::CRWBlock::CBlockSize guard(device, sectorSize);
  h.myLba = total - 1;
  h.alternateLba = 1;
  h.entriesLba = total - 1 - n;
  if (!encodeHeader()) return FDISK_FAIL(fdr::kDriverBadParameters);
  std::uint64_t lba = total - 1 - n;
  FDiskResult rc = device->WriteBlocks(lba, array.data(), n);
  if (rc) {
    FDiskTrace("Unable to write backup partitions entries at sector 0x%llx. Error 0x%x\n",
               static_cast<unsigned long long>(lba), rc);
    return FDISK_FAIL(rc);
  }
  lba = total - 1;
  rc = device->WriteBlocks(lba, sector.data(), 1);
  if (rc) {
    FDiskTrace("Unable to write backup partition table header sector 0x%llx. Error 0x%x\n",
               static_cast<unsigned long long>(lba), rc);
    return FDISK_FAIL(rc);
  }
  h.myLba = 1;
  h.alternateLba = total - 1;
  h.entriesLba = 2;
  if (!encodeHeader()) return FDISK_FAIL(fdr::kDriverBadParameters);
  lba = 2;
  rc = device->WriteBlocks(lba, array.data(), n);
  if (rc) {
    FDiskTrace("Unable to write primary partitions entries at sector 2. Error 0x%x\n", rc);
    return FDISK_FAIL(rc);
  }
  lba = 1;
  rc = device->WriteBlocks(lba, sector.data(), 1);
  if (rc) {
    FDiskTrace("Unable to write primary partition table at sector 1. Error 0x%x\n", rc);
    return FDISK_FAIL(rc);
  }
  FDiskTrace("Gpt partition table is updated successfully\n");
  std::uint32_t returned = 0;
  if (device->IoControl(fdctl::kPropertiesChanged, nullptr, 0, nullptr, 0, &returned))
    FDiskTrace("Unable to update disk %d properties.\n", static_cast<int>(info->DiskNumber));
  return 0;
}

FDiskResult RetainDisk(CFDiskDevice* device, ZYNK::CMemoryManager* mm, const DriveInfo* info,
                       const DriveLayoutEx* layout) {
  if (!device || !mm || !info || !layout) return FDISK_FAIL(fdr::kBadArgument);
  if (layout->PartitionStyle == kStyleMbr) return 0;
  std::uint32_t parts = 0;
  if (layout->PartitionStyle == kStyleGpt)
    for (std::uint32_t i = 0; i < layout->PartitionCount; ++i)
      parts += !GuidEmpty(layout->PartitionEntry[i].Gpt.PartitionType);
  if (layout->PartitionStyle != kStyleGpt || parts == 0 || parts > 4) {
    FDiskTrace("\nUnable to retain drive %d. Too many partitions or drive is partition style\n",
               static_cast<int>(info->DiskNumber));
    return FDISK_FAIL(fdr::kBadArgument);
  }
  const std::uint32_t sectorSize = TableSectorSize(*info);
  if (!sectorSize) return FDISK_FAIL(fdr::kDriverBadParameters);
  DriveLayout* view = nullptr;
  std::uint32_t viewSize = 0;
  FDiskResult rc = ReadDriveLayout(device, mm, info, &view, &viewSize);
  if (rc) {
    FdFree(mm, view);
    return rc;
  }
  if (DriveLayoutCapacity(viewSize) < 4) {
    auto* fresh = static_cast<DriveLayout*>(FdAllocZero(mm, DriveLayoutSize(4)));
    if (!fresh) {
      FdFree(mm, view);
      return FDISK_FAIL(fdr::kNoMemory);
    }
    std::memcpy(fresh, view, DriveLayoutSize(view->PartitionCount < 4 ? static_cast<std::uint32_t>(view->PartitionCount) : 0u));
    FdFree(mm, view);
    view = fresh;
    viewSize = DriveLayoutSize(4);
  }
  for (std::uint32_t i = view->PartitionCount; i < 4; ++i) std::memset(&view->PartitionEntry[i], 0, 32);
  view->PartitionCount = 4;
  bool changed = false;
  for (int i = 0; i < 4; ++i) {
    DriveLayoutEntry& e = view->PartitionEntry[i];
    if (e.PartitionType == 0) continue;
    bool match = false;
    for (std::uint32_t k = 0; k < layout->PartitionCount; ++k) {
      const DriveLayoutExEntry& g = layout->PartitionEntry[k];
      match = match || (!GuidEmpty(g.Gpt.PartitionType) && g.StartingOffset == e.StartingOffset &&
                        g.PartitionLength == e.PartitionLength);
    }
    if (!match) {
      std::memset(&e, 0, sizeof e);
      e.RewritePartition = 1;
      changed = true;
    }
  }
  bool full = false;
  for (std::uint32_t k = 0; k < layout->PartitionCount && !full; ++k) {
    const DriveLayoutExEntry& g = layout->PartitionEntry[k];
    if (GuidEmpty(g.Gpt.PartitionType)) continue;
    bool shown = false;
    for (int i = 0; i < 4; ++i) {
      const DriveLayoutEntry& e = view->PartitionEntry[i];
      shown = shown || (e.PartitionType != 0 && e.StartingOffset == g.StartingOffset &&
                        e.PartitionLength == g.PartitionLength);
    }
    if (shown) continue;
    int slot = -1;
    for (int i = 0; i < 4 && slot < 0; ++i)
      if (view->PartitionEntry[i].PartitionType == 0) slot = i;
    if (slot < 0) break;
    ShowInRetainedMbr(&view->PartitionEntry[slot], slot, g, sectorSize);
    changed = true;
    if (slot == 3) full = true;
  }
  if (changed) {
    DumpDriveLayout(info->DiskNumber, view);
    rc = SetDriveLayoutIn(device, mm, info, view);
    if (rc)
      FDiskTrace("\nUnable to retain drive %d. SetDriveLayoutIn error 0x%x\n", static_cast<int>(info->DiskNumber), rc);
    else
      FDiskTrace("\nDisk %d has been retained successfully\n", static_cast<int>(info->DiskNumber));
  }
  FdFree(mm, view);
  return rc;
}

FDiskResult SetDriveLayoutExIn(CFDiskDevice* device, ZYNK::CMemoryManager* mm, const DriveInfo* info,
                               const DriveLayoutEx* layout) {
  if (!layout || !device || !mm || !info) return FDISK_FAIL(fdr::kBadArgument);
  if (layout->PartitionStyle == kStyleGpt) {
    DriveLayout* view = nullptr;
    std::uint32_t viewSize = 0;
    if (ReadDriveLayout(device, mm, info, &view, &viewSize) == 0 && IsRetainedView(view, layout)) {
      FDiskResult rc = WritePartitionTableEx(device, mm, info, layout);
      if (rc == 0) {
        std::uint32_t parts = 0;
        for (std::uint32_t i = 0; i < layout->PartitionCount; ++i)
          parts += !GuidEmpty(layout->PartitionEntry[i].Gpt.PartitionType);
        if (parts >= 2 && parts <= 4)
          rc = RetainDisk(device, mm, info, layout);
        else
          rc = WriteProtectiveMbr(device, mm, info, &view, &viewSize);
      }
      FdFree(mm, view);
      return rc;
    }
    FdFree(mm, view);
  }
  std::uint32_t returned = 0;
  FDiskResult rc = device->IoControl(fdctl::kSetLayoutEx, layout, DriveLayoutExSize(layout->PartitionCount), nullptr,
                                     0, &returned);
  if (rc == fdr::kDriverNotSupported) rc = WritePartitionTableEx(device, mm, info, layout);
  return rc;
}

FDiskResult FormatGpt(CFDiskDevice* device, ZYNK::CMemoryManager* mm, const DriveInfo* info) {
  if (!device || !mm || !info) return FDISK_FAIL(fdr::kBadArgument);
  const std::uint32_t sectorSize = TableSectorSize(*info);
  if (!sectorSize) return FDISK_FAIL(fdr::kDriverBadParameters);
  const std::uint32_t shift = Log2Of(sectorSize);
  const std::uint32_t n = ArraySectors(sectorSize);
  const std::uint64_t total = info->TotalSectors;
  if (total < 2ull * n + 4) return FDISK_FAIL(fdr::kBadArgument);
  const std::uint32_t gib = static_cast<std::uint32_t>(total >> (30 - shift));
  CFdBuffer buf(mm);
  if (!buf.Allocate(DriveLayoutExSize(1))) return FDISK_FAIL(fdr::kNoMemory);
  DriveLayoutEx* l = StartDriveLayoutEx(buf.data(), buf.size(), 1);
  if (!l) return FDISK_FAIL(fdr::kNoMemory);
  l->PartitionStyle = kStyleGpt;
  l->PartitionCount = 1;
  ZRETURN_IF_ERROR(NewGuid(device, &l->Gpt.DiskId));
  l->Gpt.StartingUsableOffset = static_cast<std::uint64_t>(2 + n) * sectorSize;
  l->Gpt.UsableLength = (total - 3 - 2ull * n) * sectorSize;
  l->Gpt.MaxPartitionCount = kGptEntryCount;
  DriveLayoutExEntry& e = l->PartitionEntry[0];
  e.PartitionStyle = kStyleGpt;
  e.StartingOffset = l->Gpt.StartingUsableOffset;
  e.PartitionLength = gib <= 16 ? 0x2000000ull : gib <= 32 ? 0x4000000ull : 0x8000000ull;
  if (e.PartitionLength > l->Gpt.UsableLength) e.PartitionLength = l->Gpt.UsableLength / sectorSize * sectorSize;
  e.PartitionNumber = 1;
  e.RewritePartition = 1;
  e.Gpt.PartitionType = kGuidMsReserved;
  ZRETURN_IF_ERROR(NewGuid(device, &e.Gpt.PartitionId));
  static const char kName[] = "Microsoft reserved partition";
  for (std::size_t i = 0; i < sizeof kName - 1; ++i) e.Gpt.Name[i] = static_cast<std::uint16_t>(kName[i]);
  FDiskTrace("\nFormatting GPT partition style disk...\n");
  DumpDriveLayoutEx(info->DiskNumber, l, sectorSize);
  return SetDriveLayoutExIn(device, mm, info, l);
}
