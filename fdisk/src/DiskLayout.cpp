// MBR side of the disk layout module: reading and writing the MBR with its
// extended chain, disk signatures, formatting, layout conversions and search.
#include "fdisk/src/DiskLayout.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "fdisk/src/MbrRecords.h"
#include "fdisk/src/TableIo.h"

namespace {

// A chain longer than this is treated as runaway: no disk holds that many
// logical partitions, and the bound keeps a crafted chain from eating memory.
constexpr std::uint32_t kMaxTables = 1024;
// Layout buffers handed between device and library never exceed this.
constexpr std::uint32_t kMaxLayoutBytes = 64u << 20;

std::uint32_t ShiftOf(std::uint32_t sectorSize) { return Log2Of(sectorSize); }

// Replaces *layout by a buffer with room for `entries` entries, keeping its
// content (count and entries) when `keep` is set.
FDiskResult ResizeLayout(ZYNK::CMemoryManager* mm, DriveLayout** layout, std::uint32_t* size,
                         std::uint32_t entries, bool keep) {
  const std::uint64_t bytes = DriveLayoutSize(0) + 32ull * entries;
  if (bytes > kMaxLayoutBytes) return FDISK_FAIL(fdr::kNoMemory);
  auto* fresh = static_cast<DriveLayout*>(FdAllocZero(mm, bytes));
  if (!fresh) return FDISK_FAIL(fdr::kNoMemory);
  if (keep && *layout) {
    const std::uint32_t count = (*layout)->PartitionCount;
    std::memcpy(fresh, *layout, DriveLayoutSize(count < entries ? count : entries));
  }
  FdFree(mm, *layout);
  *layout = fresh;
  *size = static_cast<std::uint32_t>(bytes);
  return 0;
}

void ChsOf(std::uint64_t sector, std::uint32_t sectorsPerCylinder, std::uint32_t sectorsPerTrack,
           std::uint32_t cylinderLimit, std::uint8_t out[3]) {
  std::uint64_t cylinder = sector / sectorsPerCylinder;
  if (cylinder > cylinderLimit - 1) cylinder = cylinderLimit - 1;
  const std::uint32_t inCylinder = static_cast<std::uint32_t>(sector % sectorsPerCylinder);
  const std::uint32_t head = inCylinder / sectorsPerTrack;
  const std::uint32_t sec = inCylinder % sectorsPerTrack + 1;
  out[0] = static_cast<std::uint8_t>(head);
  out[1] = static_cast<std::uint8_t>((sec & 0x3F) | ((cylinder >> 8) << 6));
  out[2] = static_cast<std::uint8_t>(cylinder & 0xFF);
}

std::uint32_t g_signatureCounter = 0;

// Checks a layout before the first write: every table but the last needs
// exactly one link to a new sector on the disk, and every entry that will be
// written must fit its 32-bit fields. Fills the table sectors.
FDiskResult PlanMbrTables(const DriveInfo& info, const DriveLayout* layout, std::uint64_t* tableSectors) {
  const std::uint32_t count = layout->PartitionCount;
  const DriveLayoutEntry* entries = layout->PartitionEntry;
  const std::uint32_t sectorSize = TableSectorSize(info);
  if (!sectorSize) return FDISK_FAIL(fdr::kDriverBadParameters);
  const std::uint32_t shift = ShiftOf(sectorSize);
  const std::uint64_t total = info.TotalSectors;
  const std::uint32_t tables = (count + 3) / 4;
  if (tables > kMaxTables) return FDISK_FAIL(fdr::kBadArgument);
  tableSectors[0] = 0;
  for (std::uint32_t k = 0; k < tables; ++k) {
    std::uint32_t links = 0;
    std::uint64_t next = 0;
    for (std::uint32_t j = 0; j < 4 && 4 * k + j < count; ++j) {
      const DriveLayoutEntry& e = entries[4 * k + j];
      if (e.PartitionType != 0 && (e.StartingOffset % sectorSize || e.PartitionLength % sectorSize)) {
        FDiskTrace("Partition entry %u is not sector-aligned\n", 4 * k + j);
        return FDISK_FAIL(fdr::kBadArgument);
      }
      if (IsMbrLinkType(e.PartitionType)) {
        ++links;
        next = e.StartingOffset >> shift;
      }
    }
    if (k + 1 < tables) {
      if (links != 1) {
        FDiskTrace("Table %u of the layout needs exactly one link (has %u)\n", k, links);
        return FDISK_FAIL(fdr::kBadArgument);
      }
      if (next == 0 || next >= total) return FDISK_FAIL(fdr::kBadArgument);
      for (std::uint32_t i = 0; i <= k; ++i)
        if (tableSectors[i] == next) return FDISK_FAIL(fdr::kBadArgument);
      tableSectors[k + 1] = next;
    }
  }
  const std::uint64_t extStartPlanned = tables > 1 ? tableSectors[1] : 0;
  for (std::uint32_t k = 0; k < tables; ++k) {
    for (std::uint32_t j = 0; j < 4 && 4 * k + j < count; ++j) {
      const DriveLayoutEntry& e = entries[4 * k + j];
      if (!e.RewritePartition || e.PartitionType == 0) continue;
      const std::uint64_t firstSector = e.StartingOffset >> shift;
      const std::uint64_t sectors = e.PartitionLength >> shift;
      const std::uint64_t base = k == 0 ? 0 : IsMbrLinkType(e.PartitionType) ? extStartPlanned : tableSectors[k];
      if (firstSector < base || !FitsIn<std::uint32_t>(firstSector - base) || !FitsIn<std::uint32_t>(sectors)) {
        FDiskTrace("Partition entry %u does not fit a 32-bit table entry\n", 4 * k + j);
        return FDISK_FAIL(fdr::kBadArgument);
      }
    }
  }

  return 0;
}

// Reads the table sector at `physical` through `buf` into `sec`.
FDiskResult ReadTableSector(CFDiskDevice* device, std::uint64_t physical, CFdBuffer& buf, MbrSector* sec) {
  const FDiskResult rc = device->ReadBlocks(physical, buf.data(), 1);
  if (rc) {
    FDiskTrace("Read sector 0x%x error 0x%x\n", LODWORD(physical), rc);
    return FDISK_FAIL(rc);
  }
  if (!LoadRecord(*sec, buf.data(), buf.size())) return FDISK_FAIL(fdr::kDriverBadParameters);
  return 0;
}

}  // namespace

void* FdAlloc(ZYNK::CMemoryManager* manager, std::uint64_t size) {
  if (!manager || size == 0 || size > 0xFFFFFFFFu) return nullptr;
  return manager->Malloc(static_cast<std::uint32_t>(size));
}

void* FdAllocZero(ZYNK::CMemoryManager* manager, std::uint64_t size) {
  void* p = FdAlloc(manager, size);
  if (p) std::memset(p, 0, static_cast<std::size_t>(size));
  return p;
}

void FdFree(ZYNK::CMemoryManager* manager, void* block) {
  if (manager && block) manager->Free(block);
}

FDiskResult QueryDriveInfo(CFDiskDevice* device, DriveInfo* info) {
  if (!device || !info) return FDISK_FAIL(fdr::kBadArgument);
  std::memset(info, 0, sizeof *info);
  std::uint32_t returned = 0;
  const FDiskResult rc = device->IoControl(fdctl::kDriveInfo, nullptr, 0, info, sizeof *info, &returned);
  return rc ? FDISK_FAIL(rc) : 0;
}

std::uint32_t TableSectorSize(const DriveInfo& info) {
  std::uint32_t size = info.BytesPerSector;
  if (size < 512) size = 512;
  if (size > 65536 || (size & (size - 1)) != 0) return 0;
  return size;
}

// ---- reading -----------------------------------------------------------------

FDiskResult ReadDriveLayout(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info,
                            DriveLayout** layout, std::uint32_t* size, bool* damaged) {
  if (damaged) *damaged = false;
  if (!device || !manager || !layout) return FDISK_FAIL(fdr::kBadArgument);
  std::uint32_t localSize = size ? *size : 0;
  if (!*layout || localSize < 40) {
    FdFree(manager, *layout);
    *layout = nullptr;
    const FDiskResult rc = ResizeLayout(manager, layout, &localSize, 32, false);
    if (rc) return rc;
  }
  bool resizedOnce = false;
  for (;;) {
    std::uint32_t returned = 0;
    const FDiskResult rc = device->IoControl(fdctl::kGetLayout, nullptr, 0, *layout, localSize, &returned);
    if (rc == 0) break;
    if (rc == fdr::kDriverBufferTooSmall) {
      const std::uint32_t next = localSize <= 1032 ? 8200 : localSize * 2;
      if (next > kMaxLayoutBytes || next < localSize) return FDISK_FAIL(fdr::kNoMemory);
      const FDiskResult r2 = ResizeLayout(manager, layout, &localSize, DriveLayoutCapacity(next), false);
      if (r2) return r2;
      continue;
    }
    if (rc == fdr::kDriverMoreData && returned > 7 && !resizedOnce) {
      resizedOnce = true;
      const std::uint32_t wanted = (*layout)->PartitionCount;
      const FDiskResult r2 = ResizeLayout(manager, layout, &localSize, wanted, false);
      if (r2) return r2;
      continue;
    }
    const FDiskResult own = ReadMbrLayout(device, manager, info, layout, &localSize, damaged);
    if (size) *size = localSize;
    return own;
  }
  if (size) *size = localSize;
  return 0;
}

FDiskResult ReadMbrLayout(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* givenInfo,
                          DriveLayout** layout, std::uint32_t* size, bool* damaged) {
  if (damaged) *damaged = false;
  // A chain that ends the reading early may hide the partitions behind it.
  const auto damage = [damaged] {
    if (damaged) *damaged = true;
  };
  if (!device || !manager || !layout || !size) return FDISK_FAIL(fdr::kBadArgument);
  if (!*layout || DriveLayoutCapacity(*size) < 1) {
    FdFree(manager, *layout);
    *layout = nullptr;
    const FDiskResult rc = ResizeLayout(manager, layout, size, 32, false);
    if (rc) return rc;
  }
  (*layout)->PartitionCount = 0;
  (*layout)->Signature = 0;

  DriveInfo info;
  if (givenInfo) {
    info = *givenInfo;
  } else {
    const FDiskResult rc = QueryDriveInfo(device, &info);
    if (rc) return rc;
  }
  const std::uint32_t sectorSize = TableSectorSize(info);
  if (!sectorSize) return FDISK_FAIL(fdr::kDriverBadParameters);
  const std::uint64_t total = info.TotalSectors;
  const std::uint64_t limit = 2 * total;

  CFdBuffer buf(manager);
  if (!buf.Allocate(sectorSize)) return FDISK_FAIL(fdr::kNoMemory);
  std::uint64_t visited[kMaxTables];
  std::uint32_t tablesRead = 0;
  std::uint64_t tableSector = 0, extStart = 0, extEnd = 0;
  std::uint32_t partNumber = 0;
  bool first = true;
  bool sector0Signed = false, sector0Jump = false, sector0HasEntry = false;

  ZYNK::CRWBlock::CBlockSize guard(device, sectorSize);
  for (;;) {
    if (tablesRead >= kMaxTables) {
      FDiskTrace("Extended chain longer than %u tables. Stop reading\n", kMaxTables);
      damage();
      break;
    }
    bool loops = false;
    for (std::uint32_t i = 0; i < tablesRead; ++i) loops = loops || visited[i] == tableSector;
    if (loops) {
      FDiskTrace("Extended chain loops back to sector 0x%llx. Stop reading\n",
                 static_cast<unsigned long long>(tableSector));
      damage();
      break;
    }
    MbrSector sec;
    if (const FDiskResult rc = ReadTableSector(device, tableSector, buf, &sec)) return rc;
    if (sec.magic[0] != 0x55 || sec.magic[1] != 0xAA) break;
    if (first) {
      sector0Signed = true;
      sector0Jump = sec.bootCode[0] == 0xEB || sec.bootCode[0] == 0xE9;
      for (const MbrEntry& e : sec.entries) sector0HasEntry = sector0HasEntry || (e.firstSector && e.sectors);
      if (sec.entries[0].type == kMbrTypeEzDrive) {
        if (const FDiskResult rc = ReadTableSector(device, 1, buf, &sec)) return rc;
        if (sec.magic[0] != 0x55 || sec.magic[1] != 0xAA) break;
      }
      (*layout)->Signature = sec.diskSignature;
    }
    visited[tablesRead] = tableSector;
    bool linkSeen = false, abort = false;
    std::uint64_t nextTable = 0, dataEnd = tableSector;
    for (int j = 0; j < 4 && !abort; ++j) {
      const MbrEntry& e = sec.entries[j];
      const std::uint64_t firstSector = e.firstSector, sectors = e.sectors;
      if (first && e.type != 0 && !(e.type == kMbrTypeProtective && firstSector == 1)) {
        if (firstSector > total || firstSector + sectors > limit) {
          abort = true;
          break;
        }
      }
      const bool link = IsMbrLinkType(e.type);
      if (link) {
        if (linkSeen) {
          abort = true;
          break;
        }
        linkSeen = true;
        nextTable = firstSector + extStart;
        if (first && e.type != 0) extEnd = firstSector + sectors;
      } else if (!first && e.type != 0 && sectors) {
        // A logical partition lies after its table and inside the extended one.
        const std::uint64_t start = firstSector + tableSector;
        if (firstSector == 0 || start + sectors > extEnd) damage();
        dataEnd = std::max(dataEnd, start + sectors - 1);
      }
      DriveLayout* l = *layout;
      if (l->PartitionCount >= DriveLayoutCapacity(*size)) {
        const FDiskResult r2 = ResizeLayout(manager, layout, size, (l->PartitionCount & ~3u) + 8, true);
        if (r2) return r2;
        l = *layout;
      }
      DriveLayoutEntry& out = l->PartitionEntry[l->PartitionCount];
      std::memset(&out, 0, sizeof out);
      out.PartitionType = e.type;
      if (e.type != 0) {
        out.BootIndicator = (e.bootFlag & 0x80) ? 1 : 0;
        out.PartitionLength = sectors * sectorSize;
        out.HiddenSectors = e.firstSector;
        std::uint64_t base;
        if (link) {
          base = extStart;
        } else {
          out.RecognizedPartition = 1;
          out.PartitionNumber = ++partNumber;
          base = tableSector;
        }
        out.StartingOffset = (firstSector + base) * sectorSize;
      }
      l->PartitionCount = l->PartitionCount + 1;
    }
    if (abort) break;
    ++tablesRead;
    if (!linkSeen) break;
    if (nextTable >= total || nextTable == 0) {
      FDiskTrace("Extended link to sector 0x%llx lies outside the disk. Stop reading\n",
                 static_cast<unsigned long long>(nextTable));
      damage();
      break;
    }
    // A further table lies behind this table's partition and inside the
    // extended partition; else the chain overlaps itself or leaves.
    if (!first && (nextTable <= dataEnd || nextTable >= extEnd)) {
      FDiskTrace("Extended link to sector 0x%llx overlaps the chain or leaves its partition. Stop reading\n",
                 static_cast<unsigned long long>(nextTable));
      damage();
      break;
    }
    if (first) extStart = nextTable;
    first = false;
    tableSector = nextTable;
  }

  DriveLayout* l = *layout;
  // Only completely read tables count; a table that ended the reading is dropped.
  l->PartitionCount = tablesRead * 4;
  if (tablesRead == 0) {
    l->Signature = 0;
    std::memset(&l->PartitionEntry[0], 0, sizeof(DriveLayoutEntry));
  }
  if (info.MediaType == kMediaRemovable && sector0Signed && sector0Jump && !sector0HasEntry && total != 0) {
    if (DriveLayoutCapacity(*size) < 1) {
      const FDiskResult r2 = ResizeLayout(manager, layout, size, 1, false);
      if (r2) return r2;
      l = *layout;
    }
    l->PartitionCount = 1;
    l->Signature = 1;
    DriveLayoutEntry& e = l->PartitionEntry[0];
    std::memset(&e, 0, sizeof e);
    e.PartitionType = 4;
    e.PartitionLength = total * info.BytesPerSector;
    e.RecognizedPartition = 1;
  }
  return 0;
}

FDiskResult GetDriveLayout(CFDiskDevice* device, ZYNK::CMemoryManager* manager, DriveLayout** layout,
                           std::uint32_t* size) {
  if (!device || !manager || !layout || !size) return FDISK_FAIL(fdr::kBadArgument);
  return ReadDriveLayout(device, manager, nullptr, layout, size);
}

// ---- writing -----------------------------------------------------------------

FDiskResult CheckMbrLayout(const DriveInfo& info, const DriveLayout* layout) {
  if (!layout) return FDISK_FAIL(fdr::kBadArgument);
  if (layout->PartitionCount == 1 && layout->PartitionEntry[0].StartingOffset == 0 &&
      layout->PartitionEntry[0].HiddenSectors == 0)
    return 0;
  std::uint64_t tableSectors[kMaxTables];
  return PlanMbrTables(info, layout, tableSectors);
}

FDiskResult SetDriveLayout(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveLayout* layout) {
  if (!device || !manager || !layout) return FDISK_FAIL(fdr::kBadArgument);
  DriveInfo info;
  ZRETURN_IF_ERROR(QueryDriveInfo(device, &info));
  return SetDriveLayoutIn(device, manager, &info, layout);
}

FDiskResult SetDriveLayoutIn(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info,
                             const DriveLayout* layout) {
  if (!device || !manager || !layout) return FDISK_FAIL(fdr::kBadArgument);
  std::uint32_t returned = 0;
  const FDiskResult rc = device->IoControl(fdctl::kSetLayout, layout, DriveLayoutSize(layout->PartitionCount),
                                           nullptr, 0, &returned);
  if (rc == fdr::kDriverNotSupported) return WriteMbrLayout(device, manager, info, layout);
  return rc;
}

FDiskResult WriteMbrLayout(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* givenInfo,
                           const DriveLayout* layout) {
  if (!device || !manager || !layout) return FDISK_FAIL(fdr::kBadArgument);
  const std::uint32_t count = layout->PartitionCount;
  const DriveLayoutEntry* entries = layout->PartitionEntry;

  DriveInfo info;
  if (givenInfo) {
    info = *givenInfo;
  } else {
    ZRETURN_IF_ERROR(QueryDriveInfo(device, &info));
  }
  const std::uint32_t sectorSize = TableSectorSize(info);
  if (!sectorSize) return FDISK_FAIL(fdr::kDriverBadParameters);
  const std::uint32_t shift = ShiftOf(sectorSize);

  CFdBuffer buf(manager);
  if (!buf.Allocate(sectorSize)) return FDISK_FAIL(fdr::kNoMemory);
  ZYNK::CRWBlock::CBlockSize guard(device, sectorSize);

  // The whole-medium layout of a removable disk leaves the table area alone.
  if (count == 1 && entries[0].StartingOffset == 0 && entries[0].HiddenSectors == 0) {
    const DriveLayoutEntry& e = entries[0];
    if (e.PartitionNumber == 0 || e.PartitionType != 4 || e.BootIndicator != 0)
      return FDISK_FAIL(fdr::kDriverBadParameters);
    if (e.RewritePartition) {
      const std::uint64_t zero = 0;
      FDiskResult rc = device->ReadBlocks(zero, buf.data(), 1);
      if (rc) {
        FDiskTrace("Read sector 0x%x error 0x%x\n", 0u, rc);
        return FDISK_FAIL(rc);
      }
      rc = device->WriteBlocks(zero, buf.data(), 1);
      if (rc) {
        FDiskTrace("Write sector 0x%x error 0x%x\n", 0u, rc);
        return FDISK_FAIL(rc);
      }
      std::uint32_t returned = 0;
      if (device->IoControl(fdctl::kPropertiesChanged, nullptr, 0, nullptr, 0, &returned))
        FDiskTrace("Unable to update disk %d properties.\n", static_cast<int>(info.DiskNumber));
    }
    return 0;
  }

  std::uint64_t tableSectors[kMaxTables];
  ZRETURN_IF_ERROR(PlanMbrTables(info, layout, tableSectors));
  const std::uint32_t tables = (count + 3) / 4;

  std::uint32_t spt = info.SectorsPerTrack, heads = info.TracksPerCylinder;
  if (spt == 0 || spt > 63 || heads == 0 || heads > 255) {
    spt = 63;
    heads = 255;
  }
  const std::uint32_t spc = spt * heads;
  const std::uint64_t cylinders = info.Cylinders;
  const std::uint32_t cylinderLimit = (cylinders >= 1 && cylinders <= 1023) ? static_cast<std::uint32_t>(cylinders)
                                                                              : 1024;

  // EZ-Drive keeps the real MBR in sector 1.
  bool ezDrive = false;
  {
    const std::uint64_t zero = 0;
    if (device->ReadBlocks(zero, buf.data(), 1) == 0) {
      MbrSector s0;
      if (LoadRecord(s0, buf.data(), buf.size())) ezDrive = s0.entries[0].type == kMbrTypeEzDrive;
    }
  }

  std::uint64_t extStart = 0;
  for (std::uint32_t k = 0; k < tables; ++k) {
    const std::uint64_t tableSector = tableSectors[k];
    std::uint64_t physical = (k == 0 && ezDrive) ? 1 : tableSector;
    MbrSector sec;
    FDiskResult rc = ReadTableSector(device, physical, buf, &sec);
    if (rc) return rc;
    bool changed = false;
    sec.magic[0] = 0x55;
    sec.magic[1] = 0xAA;
    if (k == 0 && sec.diskSignature != layout->Signature) {
      sec.diskSignature = layout->Signature;
      changed = true;
    }
    for (std::uint32_t j = 0; j < 4 && 4 * k + j < count; ++j) {
      const DriveLayoutEntry& e = entries[4 * k + j];
      if (!e.RewritePartition) continue;
      changed = true;
      MbrEntry& slot = sec.entries[j];
      std::memset(&slot, 0, sizeof slot);
      if (e.PartitionType == 0) continue;
      const std::uint64_t firstSector = e.StartingOffset >> shift;
      const std::uint64_t sectors = e.PartitionLength >> shift;
      const std::uint64_t base = k == 0 ? 0 : IsMbrLinkType(e.PartitionType) ? extStart : tableSector;
      slot.bootFlag = e.BootIndicator ? 0x80 : 0;
      slot.type = e.PartitionType;
      slot.firstSector = static_cast<std::uint32_t>(firstSector - base);
      slot.sectors = static_cast<std::uint32_t>(sectors);
      ChsOf(firstSector, spc, spt, cylinderLimit, slot.chsFirst);
      ChsOf(firstSector + (sectors ? sectors - 1 : 0), spc, spt, cylinderLimit, slot.chsLast);
    }
    if (changed) {
      if (!StoreRecord(sec, buf.data(), buf.size())) return FDISK_FAIL(fdr::kDriverBadParameters);
      rc = device->WriteBlocks(physical, buf.data(), 1);
      if (rc) {
        FDiskTrace("Write sector 0x%x error 0x%x\n", LODWORD(physical), rc);
        return FDISK_FAIL(rc);
      }
      std::uint32_t returned = 0;
      if (device->IoControl(fdctl::kPropertiesChanged, nullptr, 0, nullptr, 0, &returned))
        FDiskTrace("Unable to update disk %d properties.\n", static_cast<int>(info.DiskNumber));
    }
    if (k == 0 && tables > 1) extStart = tableSectors[1];
  }
  return 0;
}

// ---- identifiers and whole-disk operations -------------------------------------

FDiskResult NewGuid(CFDiskDevice* device, Guid* out) {
  if (!out) return FDISK_FAIL(fdr::kBadArgument);
  std::memset(out, 0, sizeof *out);
  if (device) {
    std::uint32_t returned = 0;
    Guid g{};
    if (device->IoControl(fdctl::kNewGuid, nullptr, 0, &g, sizeof g, &returned) == 0 && returned >= sizeof g &&
        !GuidEmpty(g)) {
      *out = g;
      return 0;
    }
  }
  // The devices of this system give no identifiers: take a random version-4
  // GUID, so no two disks or partitions ever share one and none is all zero.
  std::size_t got = 0;
  while (got < sizeof out->bytes) {
    const ssize_t n = getrandom(out->bytes + got, sizeof out->bytes - got, 0);
    if (n <= 0) return FDISK_FAIL(fdr::kDriverCantRead);
    got += static_cast<std::size_t>(n);
  }
  out->bytes[7] = static_cast<std::uint8_t>((out->bytes[7] & 0x0F) | 0x40);
  out->bytes[8] = static_cast<std::uint8_t>((out->bytes[8] & 0x3F) | 0x80);
  return 0;
}

std::uint32_t NewDiskSignature(CFDiskDevice* device) {
  Guid g;
  std::uint32_t sum = 0;
  if (NewGuid(device, &g) == 0) {
    for (int i = 0; i < 4; ++i) sum += zbits::GetLE32(g.bytes + 4 * i);
  }
  if (sum == 0) sum = 0x5A000000u + (++g_signatureCounter);
  return sum;
}

FDiskResult FormatMbrBasic(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info) {
  if (!device || !manager) return FDISK_FAIL(fdr::kBadArgument);
  ZRETURN_IF_ERROR(EnsureMbrBootCode(device, manager, true));
  CFdBuffer buf(manager);
  if (!buf.Allocate(DriveLayoutSize(4))) return FDISK_FAIL(fdr::kNoMemory);
  DriveLayout* layout = StartDriveLayout(buf.data(), buf.size(), 4);
  if (!layout) return FDISK_FAIL(fdr::kNoMemory);
  layout->PartitionCount = 4;
  layout->Signature = NewDiskSignature(device);
  for (int i = 0; i < 4; ++i) layout->PartitionEntry[i].RewritePartition = 1;
  return SetDriveLayoutIn(device, manager, info, layout);
}

FDiskResult ReinitializeDisk(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* givenInfo) {
  if (!device || !manager) return FDISK_FAIL(fdr::kBadArgument);
  DriveInfo info;
  if (givenInfo) {
    info = *givenInfo;
  } else {
    ZRETURN_IF_ERROR(QueryDriveInfo(device, &info));
  }
  DriveLayoutEx* layout = nullptr;
  std::uint32_t size = 0;
  FDiskResult rc = QueryDriveLayoutEx(device, manager, &info, &layout, &size);
  if (rc || (layout->PartitionStyle != kStyleMbr && layout->PartitionStyle != kStyleGpt)) {
    FdFree(manager, layout);
    FDiskTrace("Can't get partition style for disk %u. Format as Mbr basic\n",
               static_cast<unsigned>(info.DiskNumber));
    return FormatMbrBasic(device, manager, &info);
  }
  if (layout->PartitionStyle == kStyleGpt) {
    FdFree(manager, layout);
    return FormatGpt(device, manager, &info);
  }
  if (layout->PartitionCount > 4) layout->PartitionCount = 4;
  for (std::uint32_t i = 0; i < layout->PartitionCount; ++i) {
    DriveLayoutExEntry& e = layout->PartitionEntry[i];
    const std::uint8_t t = e.Mbr.PartitionType;
    if (e.PartitionStyle != kStyleMbr || !(t == 0xDE || t == 0x12 || t == 0xEE || t == 0xFE)) {
      std::memset(&e, 0, sizeof e);
      e.RewritePartition = 1;
    }
  }
  rc = SetDriveLayoutExIn(device, manager, &info, layout);
  FdFree(manager, layout);
  return rc;
}

// ---- conversions, sorting and search --------------------------------------------

void LayoutEntryToEx(const DriveLayoutEntry& in, DriveLayoutExEntry* out) {
  std::memset(out, 0, sizeof *out);
  out->PartitionStyle = kStyleMbr;
  out->StartingOffset = in.StartingOffset;
  out->PartitionLength = in.PartitionLength;
  out->PartitionNumber = in.PartitionNumber;
  out->RewritePartition = in.RewritePartition;
  out->Mbr.PartitionType = in.PartitionType;
  out->Mbr.BootIndicator = in.BootIndicator;
  out->Mbr.RecognizedPartition = in.RecognizedPartition;
  out->Mbr.HiddenSectors = in.HiddenSectors;
}

void LayoutExEntryToEntry(const DriveLayoutExEntry& in, DriveLayoutEntry* out) {
  std::memset(out, 0, sizeof *out);
  out->StartingOffset = in.StartingOffset;
  out->PartitionLength = in.PartitionLength;
  out->HiddenSectors = in.Mbr.HiddenSectors;
  out->PartitionNumber = in.PartitionNumber;
  out->PartitionType = in.Mbr.PartitionType;
  out->BootIndicator = in.Mbr.BootIndicator;
  out->RecognizedPartition = in.Mbr.RecognizedPartition;
  out->RewritePartition = in.RewritePartition;
}

FDiskResult LayoutExToLayout(ZYNK::CMemoryManager* manager, const DriveLayoutEx* in, DriveLayout** out,
                             std::uint32_t* outSize) {
  if (!manager || !in || !out) return FDISK_FAIL(fdr::kBadArgument);
  if (in->PartitionStyle != kStyleMbr) return FDISK_FAIL(fdr::kDriverBadParameters);
  const std::uint32_t count = in->PartitionCount;
  auto* l = static_cast<DriveLayout*>(FdAllocZero(manager, DriveLayoutSize(0) + 32ull * count));
  if (!l) return FDISK_FAIL(fdr::kNoMemory);
  l->PartitionCount = count;
  l->Signature = in->Mbr.Signature;
  for (std::uint32_t i = 0; i < count; ++i) LayoutExEntryToEntry(in->PartitionEntry[i], &l->PartitionEntry[i]);
  *out = l;
  if (outSize) *outSize = DriveLayoutSize(count);
  return 0;
}

bool SortLayoutByStart(DriveLayoutEx* layout) {
  if (!layout) return false;
  const std::uint32_t style = layout->PartitionStyle;
  if (style != kStyleMbr && style != kStyleGpt) return false;
  const std::uint32_t count = layout->PartitionCount;
  auto used = [&](const DriveLayoutExEntry& e) {
    if (e.PartitionStyle != style) return false;
    return style == kStyleGpt ? !GuidEmpty(e.Gpt.PartitionType) : e.Mbr.PartitionType != 0;
  };
  bool moved = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    DriveLayoutExEntry& a = layout->PartitionEntry[i];
    if (a.PartitionStyle != style) {
      FDiskTrace("Inconsistent partition style\n");
      continue;
    }
    if (!used(a)) continue;
    std::uint32_t best = i;
    for (std::uint32_t j = i + 1; j < count; ++j) {
      const DriveLayoutExEntry& b = layout->PartitionEntry[j];
      if (used(b) && b.StartingOffset < layout->PartitionEntry[best].StartingOffset) best = j;
    }
    if (best != i) {
      DriveLayoutExEntry t = a;
      a = layout->PartitionEntry[best];
      layout->PartitionEntry[best] = t;
      moved = true;
    }
  }
  return moved;
}

namespace {
// The first entry `match` accepts among the four primary ones or, when not
// `primary`, among those of the extended chain behind them.
template <class Match>
DriveLayoutEntry* FindMbrEntry(DriveLayout* layout, bool primary, Match match) {
  if (!layout) return nullptr;
  const std::uint32_t count = layout->PartitionCount;
  const std::uint32_t from = primary ? 0 : 4, to = primary ? (count < 4 ? count : 4) : count;
  for (std::uint32_t i = from; i < to; ++i) {
    DriveLayoutEntry& e = layout->PartitionEntry[i];
    if (match(e)) return &e;
  }
  return nullptr;
}
}  // namespace

DriveLayoutEntry* FindMbrEntryByExtent(DriveLayout* layout, bool primary, std::uint64_t start,
                                       std::uint64_t length) {
  return FindMbrEntry(layout, primary, [&](const DriveLayoutEntry& e) {
    return e.PartitionType != 0 && e.StartingOffset == start && e.PartitionLength == length;
  });
}

DriveLayoutEntry* FindMbrEntryByNumber(DriveLayout* layout, bool primary, std::uint64_t start,
                                       std::uint32_t number) {
  return FindMbrEntry(layout, primary, [&](const DriveLayoutEntry& e) {
    return e.RecognizedPartition && e.StartingOffset == start && e.PartitionNumber == number;
  });
}

DriveLayoutExEntry* FindGptEntryByExtent(DriveLayoutEx* layout, std::uint64_t start, std::uint64_t length) {
  if (!layout || layout->PartitionStyle != kStyleGpt) return nullptr;
  for (std::uint32_t i = 0; i < layout->PartitionCount; ++i) {
    DriveLayoutExEntry& e = layout->PartitionEntry[i];
    if (e.PartitionStyle == kStyleGpt && !GuidEmpty(e.Gpt.PartitionType) && e.StartingOffset == start &&
        e.PartitionLength == length)
      return &e;
  }
  return nullptr;
}

// ---- GUID text ------------------------------------------------------------------

namespace {
constexpr int kGuidTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::uint32_t GuidToText(const Guid& guid, char* destination, std::uint32_t destinationLength) {
  if (!destination || destinationLength <= 36) return 0;
  std::uint32_t n = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) destination[n++] = '-';
    const std::uint8_t b = guid.bytes[kGuidTextOrder[i]];
    destination[n++] = HexDigit(b >> 4);
    destination[n++] = HexDigit(b);
  }
  destination[n] = 0;
  return 36;
}

bool TextToGuid(const char* text, std::uint32_t length, Guid* out) {
  if (!text || !out) return false;
  Guid g{};
  // Text positions of the sixteen bytes in the order of kGuidTextOrder.
  static constexpr std::uint32_t kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  static constexpr std::uint32_t kDash[4] = {8, 13, 18, 23};
  static constexpr int kGroupOfByte[16] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4};
  static constexpr std::uint32_t kGroupStart[5] = {0, 9, 14, 19, 24};
  static constexpr std::uint32_t kGroupEnd[5] = {8, 13, 18, 23, 36};
  for (int group = 0; group < 5; ++group) {
    if (kGroupStart[group] >= length) break;  // beyond the text: zero
    if (kGroupEnd[group] > length) return false;
    for (int i = 0; i < 16; ++i) {
      if (kGroupOfByte[i] != group) continue;
      const int hi = HexValue(text[kPos[i]]), lo = HexValue(text[kPos[i] + 1]);
      if (hi < 0 || lo < 0) return false;
      g.bytes[kGuidTextOrder[i]] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (group < 4 && kDash[group] < length && text[kDash[group]] != '-') return false;
  }
  *out = g;
  return true;
}

bool GuidFromString(const char* text, Guid* out) {
  if (!text || strnlen(text, 37) != 36) return false;
  return TextToGuid(text, 36, out);
}

bool GuidEqual(const Guid& a, const Guid& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }

bool GuidEmpty(const Guid& g) {
  for (std::uint8_t b : g.bytes)
    if (b) return false;
  return true;
}
