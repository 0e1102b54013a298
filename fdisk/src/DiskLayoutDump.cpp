// Trace dumps of drive information and layouts.
#include <cstring>

#include "fdisk/src/DiskLayout.h"
#include "fdisk/src/MbrRecords.h"
#include "fdisk/src/TableIo.h"

namespace {
bool HasNonBlank(const char* field, std::size_t length) {
  for (std::size_t i = 0; i < length && field[i]; ++i)
    if (field[i] != ' ') return true;
  return false;
}
}  // namespace

void DumpDriveInfo(const DriveInfo& info) {
  const std::uint32_t sectorSize = TableSectorSize(info) ? TableSectorSize(info) : 512;
  const std::uint64_t bytes = static_cast<std::uint64_t>(info.TotalSectors) << Log2Of(sectorSize);
  const unsigned gib = static_cast<unsigned>(bytes >> 30);
  const unsigned hundredths = static_cast<unsigned>((((bytes & 0x3FFFFFFF) >> 8) * 100) >> 22);
  FDiskTrace("\n============== PhysicalDrive %d ,%5.u.%02u Gb ==============\n", static_cast<int>(info.DiskNumber), gib,
             hundredths);
  char text[41];
  if (info.Model[0]) {
    std::memcpy(text, info.Model, 40);
    text[40] = 0;
    FDiskTrace("  Model             : \"%s\"\n", text);
  }
  if (HasNonBlank(info.FirmwareRev, 8)) {
    std::memcpy(text, info.FirmwareRev, 8);
    text[8] = 0;
    FDiskTrace("  FirmwareRev       : \"%s\"\n", text);
  }
  if (HasNonBlank(info.SerialNumber, 20)) {
    std::memcpy(text, info.SerialNumber, 20);
    text[20] = 0;
    FDiskTrace("  SerialNumber      : \"%s\"\n", text);
  }
  const std::uint32_t media = info.MediaType;
  FDiskTrace("  Media type        : %s\n", media == kMediaRemovable ? "Removable media other than floppy"
                                           : media == kMediaFixed   ? "Fixed hard disk"
                                                                    : "Unknown");
  const unsigned long long cyl = info.Cylinders, total = info.TotalSectors;
  FDiskTrace("  Cylinders         : %-10.llu, 0x%llx\n", cyl, cyl);
  FDiskTrace("  TracksPerCylinder : %-10.u, 0x%x\n", static_cast<unsigned>(info.TracksPerCylinder),
             static_cast<unsigned>(info.TracksPerCylinder));
  FDiskTrace("  SectorsPerTrack   : %-10.u, 0x%x\n", static_cast<unsigned>(info.SectorsPerTrack),
             static_cast<unsigned>(info.SectorsPerTrack));
  FDiskTrace("  BytesPerSector    : %-10.u, 0x%x\n", static_cast<unsigned>(info.BytesPerSector),
             static_cast<unsigned>(info.BytesPerSector));
  FDiskTrace("  Total sectors     : %-10.llu, 0x%llx\n", total, total);
  const unsigned long long chs = cyl * info.TracksPerCylinder * info.SectorsPerTrack;
  FDiskTrace("  C*H*S             : %-10.llu, 0x%llx\n", chs, chs);
  if (total >= chs) {
    const unsigned long long delta = total - chs;
    const unsigned long long deltaBytes = delta * sectorSize;
    FDiskTrace("  delta             : %-10.llu, 0x%llx, %u.%02u MB\n", delta, delta,
               static_cast<unsigned>(deltaBytes >> 20), static_cast<unsigned>(((deltaBytes & 0xFFFFF) * 100) >> 20));
  }
  FDiskTrace("==========================================================\n");
}

namespace {
void DumpMbrRows(std::uint32_t diskNumber, std::uint32_t signature, std::uint32_t count,
                 const DriveLayoutEntry* (*at)(const void*, std::uint32_t, DriveLayoutEntry*), const void* src,
                 std::uint32_t shift) {
  FDiskTrace("\n============== Layout of PhysicalDrive %d (Mbr partition style) ===========\n",
             static_cast<int>(diskNumber));
  FDiskTrace("Signature       0x%x\n", signature);
  FDiskTrace("PartitionCount  %u\n", count);
  FDiskTrace("PartEntry#   StartingOffSet   PartitionLength   HidSect  PartNumber  PT  BI  Recgnz\n");
  FDiskTrace("----------   --------------   ---------------   -------  ----------  --  --  ------\n");
  for (std::uint32_t i = 0; i < count; ++i) {
    DriveLayoutEntry tmp;
    const DriveLayoutEntry& e = *at(src, i, &tmp);
    FDiskTrace("  %7u  %16llX  %16llX  %8X  %10X  %02X  %02X %7u\n", i,
               static_cast<unsigned long long>(e.StartingOffset >> shift),
               static_cast<unsigned long long>(e.PartitionLength >> shift), static_cast<unsigned>(e.HiddenSectors),
               e.RecognizedPartition ? static_cast<unsigned>(e.PartitionNumber) : 0u, e.PartitionType, e.BootIndicator,
               e.RecognizedPartition);
  }
}
}  // namespace

void DumpDriveLayout(std::uint32_t diskNumber, const DriveLayout* layout) {
  if (!layout) return;
  DumpMbrRows(
      diskNumber, layout->Signature, layout->PartitionCount,
      [](const void* s, std::uint32_t i, DriveLayoutEntry*) -> const DriveLayoutEntry* {
        return &static_cast<const DriveLayout*>(s)->PartitionEntry[i];
      },
      layout, 0);
}

void DumpDriveLayoutEx(std::uint32_t diskNumber, const DriveLayoutEx* layout, std::uint32_t sectorSize) {
  if (!layout) return;
  const std::uint32_t shift = Log2Of(sectorSize ? sectorSize : 512);
  if (layout->PartitionStyle == kStyleMbr) {
    DumpMbrRows(
        diskNumber, layout->Mbr.Signature, layout->PartitionCount,
        [](const void* s, std::uint32_t i, DriveLayoutEntry* tmp) -> const DriveLayoutEntry* {
          LayoutExEntryToEntry(static_cast<const DriveLayoutEx*>(s)->PartitionEntry[i], tmp);
          return tmp;
        },
        layout, shift);
    return;
  }
  if (layout->PartitionStyle != kStyleGpt) {
    FDiskTrace("Raw disk\n");
    return;
  }
  char guid[40], type[40], id[40];
  GuidToText(layout->Gpt.DiskId, guid, sizeof guid);
  FDiskTrace("\n============== Layout of PhysicalDrive %d (Gpt partition style) ===========\n",
             static_cast<int>(diskNumber));
  FDiskTrace("DiskId                : {%s}\n", guid);
  FDiskTrace("PartitionCount        : %u\n", static_cast<unsigned>(layout->PartitionCount));
  FDiskTrace("StartingUsableOffset  : 0x%llx sec\n",
             static_cast<unsigned long long>(layout->Gpt.StartingUsableOffset >> shift));
  FDiskTrace("UsableLength          : 0x%llx sec\n", static_cast<unsigned long long>(layout->Gpt.UsableLength >> shift));
  FDiskTrace("MaxPartitionCount     : 0x%x\n", static_cast<unsigned>(layout->Gpt.MaxPartitionCount));
  FDiskTrace("  # StartingOffset   PartitionLength   PartNum  PartitionType  PartitionId  Attributes  Name\n");
  FDiskTrace("--- --------------   ---------------   -------  -------------  -----------  ----------  ----\n");
  for (std::uint32_t i = 0; i < layout->PartitionCount; ++i) {
    const DriveLayoutExEntry& e = layout->PartitionEntry[i];
    GuidToText(e.Gpt.PartitionType, type, sizeof type);
    GuidToText(e.Gpt.PartitionId, id, sizeof id);
    std::uint16_t name[36];
    std::memcpy(name, e.Gpt.Name, sizeof name);
    char narrow[64];
    NarrowName(name, 36, narrow);
    FDiskTrace("%3u %16llX  %16llX %8X {%s} {%s} %16llX  %.*s\n", i,
               static_cast<unsigned long long>(e.StartingOffset >> shift),
               static_cast<unsigned long long>(e.PartitionLength >> shift), static_cast<unsigned>(e.PartitionNumber),
               type, id, static_cast<unsigned long long>(e.Gpt.Attributes), 36, narrow);
  }
}
