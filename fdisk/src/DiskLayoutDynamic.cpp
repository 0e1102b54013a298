// Dynamic-disk layouts: the test the scan uses to find the members of a
// disk group, the search for the two LDM partitions of a GPT disk, and the
// conversion of a basic disk's table into a dynamic disk's containers.
#include <algorithm>
#include <cstring>

#include "fdisk/src/DiskLayout.h"
#include "fdisk/src/MbrRecords.h"

bool IsDynamicLayout(const DriveLayoutEx* layout) {
  if (!layout) return false;
  if (layout->PartitionStyle == kStyleGpt) {
    std::uint32_t data = 0, meta = 0;
    for (std::uint32_t i = 0; i < layout->PartitionCount; ++i) {
      const Guid& t = layout->PartitionEntry[i].Gpt.PartitionType;
      data += GuidEqual(t, kGuidLdmData);
      meta += GuidEqual(t, kGuidLdmMetadata);
    }
    return data == 1 && meta == 1;
  }
  if (layout->PartitionStyle != kStyleMbr) return false;
  bool dynamic = false, servicePartitionSeen = false;
  for (std::uint32_t i = 0; i < layout->PartitionCount; ++i) {
    const std::uint8_t t = layout->PartitionEntry[i].Mbr.PartitionType;
    if (t == 0 || IsMbrLinkType(t)) continue;
    if (t == kMbrTypeDynamic) {
      dynamic = true;
      continue;
    }
    if (i < 4 && (t == 0xDE || t == 0x12) && !servicePartitionSeen) {
      servicePartitionSeen = true;
      continue;
    }
    return false;
  }
  return dynamic;
}

FDiskResult FindLdmPartitions(const DriveLayoutEx* layout, ZYNK::CMemoryManager* manager, DriveLayoutExEntry** data,
                              DriveLayoutExEntry** meta) {
  if (!layout || !manager || !data || !meta) return FDISK_FAIL(fdr::kBadArgument);
  *data = *meta = nullptr;
  if (layout->PartitionStyle != kStyleGpt) return 0;
  std::uint32_t nData = 0, nMeta = 0;
  for (std::uint32_t i = 0; i < layout->PartitionCount; ++i) {
    const DriveLayoutExEntry& e = layout->PartitionEntry[i];
    DriveLayoutExEntry** slot = GuidEqual(e.Gpt.PartitionType, kGuidLdmData)       ? data
                                : GuidEqual(e.Gpt.PartitionType, kGuidLdmMetadata) ? meta
                                                                                   : nullptr;
    if (!slot) continue;
    if (!*slot) *slot = static_cast<DriveLayoutExEntry*>(FdAlloc(manager, sizeof(DriveLayoutExEntry)));
    if (!*slot) {
      FdFree(manager, *data);
      FdFree(manager, *meta);
      *data = *meta = nullptr;
      return FDISK_FAIL(fdr::kNoMemory);
    }
    **slot = e;
    ++(slot == data ? nData : nMeta);
  }
  if (nData == 1 && nMeta == 1) return 0;
  if (nData > 1)
    FDiskTrace("GPT: Found %u \"LDM Data Partition\". Must be ONE\n", nData);
  else if (nData == 0)
    FDiskTrace("GPT: \"LDM Data Partition\" is not found\n");
  else if (nMeta > 1)
    FDiskTrace("GPT: Found %u \"LDM MetaData Partition\". Must be ONE\n", nMeta);
  else
    FDiskTrace("GPT: \"LDM MetaData Partition\" is not found\n");
  FdFree(manager, *data);
  FdFree(manager, *meta);
  *data = *meta = nullptr;
  return FDISK_FAIL(fdr::kLdmPartitions);
}

// ---- conversion to dynamic ----------------------------------------------------

namespace {

bool IsServiceType(std::uint8_t t) { return t == 0xDE || t == 0x12 || t == 0xEE || t == 0xFE; }

void SetName(DriveLayoutExGpt* g, const char* name) {
  std::memset(g->Name, 0, sizeof g->Name);
  for (int i = 0; i < 36 && name[i]; ++i) g->Name[i] = static_cast<std::uint16_t>(name[i]);
}

// The container layout of a GPT disk: the LDM metadata partition, the
// reserved partition when the metadata partition is new, the LDM data
// partition. Every new partition gets an identifier of its own.
FDiskResult BuildGptContainers(CFDiskDevice* device, const DriveLayoutEx* old, CFdBuffer* out) {
  const DriveLayoutExEntry *reserved = nullptr, *meta = nullptr, *data = nullptr;
  for (std::uint32_t i = 0; i < old->PartitionCount; ++i) {
    const DriveLayoutExEntry& e = old->PartitionEntry[i];
    if (e.PartitionStyle != kStyleGpt) return FDISK_FAIL(fdr::kInconsistentStyle);
    const DriveLayoutExEntry** slot = GuidEqual(e.Gpt.PartitionType, kGuidMsReserved)     ? &reserved
                                      : GuidEqual(e.Gpt.PartitionType, kGuidLdmMetadata) ? &meta
                                      : GuidEqual(e.Gpt.PartitionType, kGuidLdmData)     ? &data
                                                                                          : nullptr;
    if (!slot) continue;
    if (*slot) return FDISK_FAIL(fdr::kInconsistentStyle);
    *slot = &e;
  }
  if (!(meta && data)) {
    if (!reserved) return FDISK_FAIL(fdr::kNoReservedPartition);
    if (!meta && reserved->PartitionLength <= kBytesPerMiB) return FDISK_FAIL(fdr::kReservedTooSmall);
    if (!data && reserved->PartitionLength >= old->Gpt.UsableLength) return FDISK_FAIL(fdr::kReservedTooLarge);
  }
  if (!out->Allocate(DriveLayoutExSize(3))) return FDISK_FAIL(fdr::kNoMemory);
  DriveLayoutEx* layout = StartDriveLayoutEx(out->data(), DriveLayoutExSize(3), 3);
  layout->PartitionStyle = kStyleGpt;
  layout->Gpt.DiskId = old->Gpt.DiskId;
  layout->Gpt.StartingUsableOffset = old->Gpt.StartingUsableOffset;
  layout->Gpt.UsableLength = old->Gpt.UsableLength;
  layout->Gpt.MaxPartitionCount = old->Gpt.MaxPartitionCount;
  std::uint32_t n = 0;
  const auto add = [&](const DriveLayoutExEntry* existing, std::uint64_t start, std::uint64_t length, const Guid& type,
                       const char* name) -> FDiskResult {
    DriveLayoutExEntry& e = layout->PartitionEntry[n];
    if (existing) {
      e = *existing;
    } else {
      e.PartitionStyle = kStyleGpt;
      e.StartingOffset = start;
      e.PartitionLength = length;
      e.Gpt.PartitionType = type;
      SetName(&e.Gpt, name);
      // (An identifier of all zeros would be no identifier at all.)
      ZRETURN_IF_ERROR(NewGuid(device, &e.Gpt.PartitionId));
    }
    e.PartitionNumber = ++n;
    e.RewritePartition = 1;
    return 0;
  };
  ZRETURN_IF_ERROR(add(meta, reserved ? std::uint64_t{reserved->StartingOffset} : 0, kBytesPerMiB, kGuidLdmMetadata,
                       "LDM metadata partition"));
  if (!meta) {
    DriveLayoutExEntry& e = layout->PartitionEntry[n];
    e = *reserved;
    e.StartingOffset = reserved->StartingOffset + kBytesPerMiB;
    e.PartitionLength = reserved->PartitionLength - kBytesPerMiB;
    e.PartitionNumber = ++n;
    e.RewritePartition = 1;
  }
  // The data partition runs from the reserved partition's end to the end of
  // the usable area (the usable length less the reserved partition's when
  // that one starts the area, as it does on the disks the systems make).
  std::uint64_t dataStart = 0, dataLength = 0;
  if (!data) {
    dataStart = reserved->StartingOffset + reserved->PartitionLength;
    const std::uint64_t usableEnd = old->Gpt.StartingUsableOffset + old->Gpt.UsableLength;
    if (dataStart >= usableEnd) return FDISK_FAIL(fdr::kReservedTooLarge);
    dataLength = usableEnd - dataStart;
  }
  ZRETURN_IF_ERROR(add(data, dataStart, dataLength, kGuidLdmData, "LDM data partition"));
  layout->PartitionCount = n;
  return 0;
}

// The container layout of an MBR disk: used partitions inside the dynamic
// area become containers (type 0x42); with none among the primaries, one
// container covers the whole area, after the service partition if any.
FDiskResult BuildMbrContainers(const DriveLayoutEx* old, const DriveInfo& info, CFdBuffer* out) {
  const DriveLayoutExEntry* service = nullptr;
  std::uint64_t lowest = ~std::uint64_t{0};
  bool used = false;
  for (std::uint32_t i = 0; i < old->PartitionCount; ++i) {
    const DriveLayoutExEntry& e = old->PartitionEntry[i];
    if (e.PartitionStyle != kStyleMbr) return FDISK_FAIL(fdr::kInconsistentStyle);
    const std::uint8_t t = e.Mbr.PartitionType;
    if (t == 0) continue;
    used = true;
    lowest = std::min<std::uint64_t>(lowest, e.StartingOffset);
    if (!IsServiceType(t)) continue;
    if (service) return FDISK_FAIL(fdr::kServicePartitions);
    service = &e;
  }
  const std::uint64_t bps = info.BytesPerSector ? info.BytesPerSector.Get() : 512;
  const std::uint64_t start = service ? service->StartingOffset + service->PartitionLength
                              : used  ? lowest
                                      : std::uint64_t{info.SectorsPerTrack} * bps;
  const std::uint64_t chs = std::uint64_t{info.Cylinders} * info.TracksPerCylinder * info.SectorsPerTrack * bps;
  const std::uint64_t end = chs > kBytesPerMiB ? chs - kBytesPerMiB : 0;
  if (start >= end) return FDISK_FAIL(fdr::kNoDynamicArea);

  const std::uint32_t count = std::max<std::uint32_t>(old->PartitionCount, 4);
  if (!out->Allocate(DriveLayoutExSize(count))) return FDISK_FAIL(fdr::kNoMemory);
  DriveLayoutEx* layout = StartDriveLayoutEx(out->data(), DriveLayoutExSize(count), count);
  std::memcpy(static_cast<void*>(layout), old, DriveLayoutExSize(old->PartitionCount));
  layout->PartitionCount = count;
  for (std::uint32_t i = old->PartitionCount; i < count; ++i) layout->PartitionEntry[i].PartitionStyle = kStyleMbr;
  bool primaryVolume = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    DriveLayoutExEntry& e = layout->PartitionEntry[i];
    const std::uint8_t t = e.Mbr.PartitionType;
    if (t == 0 || IsMbrLinkType(t) || IsServiceType(t)) continue;
    if (i < 4) primaryVolume = true;
    if (e.StartingOffset >= start && e.StartingOffset + e.PartitionLength <= end) {
      e.Mbr.PartitionType = kMbrTypeDynamic;
      e.RewritePartition = 1;
    }
  }
  if (primaryVolume) return 0;
  // Nothing but links and the service partition among the primaries: four
  // entries, the service partition, one container over the area. Every
  // slot is written, the empty ones too: a slot left alone would keep an
  // extended link or the service partition where it was.
  const DriveLayoutExEntry kept = service ? *service : DriveLayoutExEntry{};
  for (std::uint32_t i = 0; i < count; ++i) {
    layout->PartitionEntry[i] = DriveLayoutExEntry{};
    layout->PartitionEntry[i].PartitionStyle = kStyleMbr;
    layout->PartitionEntry[i].RewritePartition = 1;
  }
  layout->PartitionCount = 4;
  std::uint32_t n = 0;
  if (service) {
    layout->PartitionEntry[n] = kept;
    layout->PartitionEntry[n].PartitionNumber = n + 1;
    layout->PartitionEntry[n].RewritePartition = 1;
    ++n;
  }
  DriveLayoutExEntry& c = layout->PartitionEntry[n];
  c.StartingOffset = start;
  c.PartitionLength = end - start;
  c.Mbr.HiddenSectors = static_cast<std::uint32_t>(start / bps);
  c.Mbr.PartitionType = kMbrTypeDynamic;
  c.Mbr.RecognizedPartition = 1;
  c.PartitionNumber = n + 1;
  c.RewritePartition = 1;
  return 0;
}

}  // namespace

FDiskResult ConvertToDynamicLayout(CFDiskDevice* device, ZYNK::CMemoryManager* manager, const DriveInfo* info) {
  if (!device || !manager || !info) return FDISK_FAIL(fdr::kBadArgument);
  DriveLayoutEx* old = nullptr;
  std::uint32_t size = 0;
  FDiskResult rc = QueryDriveLayoutEx(device, manager, info, &old, &size);
  if (rc) {
    FDiskTrace("Conversion to dynamic: the layout cannot be read (0x%x)\n", rc);
    FdFree(manager, old);
    return rc;
  }
  CFdBuffer made(manager);
  if (old->PartitionStyle == kStyleGpt) {
    rc = BuildGptContainers(device, old, &made);
  } else if (old->PartitionStyle == kStyleMbr) {
    rc = BuildMbrContainers(old, *info, &made);
  } else {
    FDiskTrace("Unknown partition style 0x%x\n", static_cast<unsigned>(old->PartitionStyle));
    rc = FDISK_FAIL(fdr::kBadArgument);
  }
  if (rc == 0) {
    rc = SetDriveLayoutExIn(device, manager, info, reinterpret_cast<const DriveLayoutEx*>(made.data()));
    if (rc) {
      // The disk keeps the table it had.
      for (std::uint32_t i = 0; i < old->PartitionCount; ++i) old->PartitionEntry[i].RewritePartition = 1;
      (void)SetDriveLayoutExIn(device, manager, info, old);
    }
  }
  FdFree(manager, old);
  return rc;
}
