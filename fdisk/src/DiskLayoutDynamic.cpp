// Dynamic-disk layouts: the test the scan uses to find the members of a
// disk group, and the search for the two LDM partitions of a GPT disk.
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
