#include "vavezu/fsengines/FsEngineTable.h"

#include "vavezu/fsengines/ext2/Ext2Engine.h"
#include "vavezu/fsengines/FsEngines.h"
#include "vavezu/fsengines/hpfs/HpfsEngine.h"
#include "vavezu/fsengines/reiserfs/ReiserEngine.h"
#include "vavezu/fsengines/swap/SwapEngine.h"

namespace {

// What every FAT type shares.
constexpr FsEngineOps FatRow(std::uint8_t type, const char* name, std::uint16_t reserved, std::uint8_t spc,
                             std::uint8_t partitionType, std::uint16_t convertsTo, bool defragments) {
  return {.type = type, .name = name, .probe = FatProbe, .close = CloseFsContext, .checkParams = FatCheckJobParams,
          .resize = FatResizeJob, .format = FatFormatVolume, .openUsedMap = FatOpenUsedMap,
          .isBlockUsed = FatIsBlockUsed, .blockWindow = FatBlockWindow, .readLabel = FatReadLabel,
          .writeLabel = FatWriteLabel, .reservedSectors = reserved, .fatCount = 2, .defaultSectorsPerCluster = spc,
          .minSectorsPerCluster = 1, .maxSectorsPerCluster = 128, .partitionType = partitionType,
          .check = FatCheckJob, .defragment = defragments ? FatDefragJob : nullptr, .convertsTo = convertsTo};
}

constexpr FsEngineOps Ext2Row(std::uint8_t type, const char* name, std::uint16_t convertsTo) {
  return {.type = type, .name = name, .probe = Ext2Probe, .close = CloseFsContext, .checkParams = Ext2CheckParams,
          .resize = Ext2Resize, .format = Ext2FormatVolume, .openUsedMap = Ext2OpenUsedMap,
          .isBlockUsed = MapIsBlockUsed, .blockWindow = Ext2BlockWindow, .readLabel = Ext2ReadLabel,
          .writeLabel = Ext2WriteLabel, .reservedSectors = 2, .fatCount = 0, .defaultSectorsPerCluster = 2,
          .minSectorsPerCluster = 2, .maxSectorsPerCluster = 8, .partitionType = 0x83, .check = Ext2CheckVolume,
          .convertsTo = convertsTo};
}

// A swap area has no used-block map: a copy takes every sector.
constexpr FsEngineOps SwapRow(std::uint8_t type) {
  return {.type = type, .name = "Linux swap", .probe = SwapProbe, .close = CloseFsContext,
          .checkParams = SwapCheckParams, .resize = SwapResize, .format = SwapFormatVolume,
          .defaultParams = SwapDefaultParams, .readLabel = SwapReadLabel, .reservedSectors = 8, .fatCount = 0,
          .defaultSectorsPerCluster = 8, .minSectorsPerCluster = 8, .maxSectorsPerCluster = 8, .partitionType = 0x82,
          .check = SwapCheckJob};
}

// One row per type code, in code order. A member left null is
// answered with "not this file system" or "not supported".
constexpr FsEngineOps kRows[] = {
    FatRow(fscore::kFsFat16, "FAT16", 1, 4, 0x06, FsConvertBit(fscore::kFsFat32) | FsConvertBit(fscore::kFsNtfs),
           true),
    FatRow(fscore::kFsFat12, "FAT12", 1, 4, 0x01, FsConvertBit(fscore::kFsNtfs), false),
    FatRow(fscore::kFsFat32, "FAT32", 32, 8, 0x0B, FsConvertBit(fscore::kFsFat16) | FsConvertBit(fscore::kFsNtfs),
           true),
    // HPFS offers no parameter check and no resize; its label is the boot sector's.
    {.type = fscore::kFsHpfs, .name = "HPFS", .probe = HpfsProbe, .checkProbed = HpfsCheckProbed,
     .close = CloseFsContext,
     .format = HpfsFormatVolume, .openUsedMap = HpfsOpenUsedMap, .isBlockUsed = MapIsBlockUsed,
     .reservedSectors = 16, .fatCount = 0, .defaultSectorsPerCluster = 1, .minSectorsPerCluster = 1,
     .maxSectorsPerCluster = 1, .partitionType = 0x07, .check = HpfsCheckJob},
    {.type = fscore::kFsNtfs, .name = "NTFS", .probe = NtfsProbe, .close = CloseFsContext, .resize = NtfsResizeJob,
     .format = NtfsFormatVolume, .defaultParams = NtfsLayoutDefaults, .openUsedMap = NtfsEngineUsedMap,
     .isBlockUsed = MapIsBlockUsed, .readLabel = NtfsReadLabel, .writeLabel = NtfsWriteLabel,
     .countFiles = NtfsCountFiles, .dropBadClusters = NtfsDropBadClusters, .reservedSectors = 8, .fatCount = 0,
     .defaultSectorsPerCluster = 8, .minSectorsPerCluster = 1, .maxSectorsPerCluster = 128, .partitionType = 0x07,
     .check = NtfsCheckJob,
     .convertsTo = FsConvertBit(fscore::kFsFat12) | FsConvertBit(fscore::kFsFat16) | FsConvertBit(fscore::kFsFat32)},
    // ext2 gains a journal, ext3 loses it.
    Ext2Row(fscore::kFsExt2, "ext2", FsConvertBit(fscore::kFsExt3)),
    SwapRow(fscore::kFsSwap0),
    SwapRow(fscore::kFsSwap1),
    Ext2Row(fscore::kFsExt3, "ext3", FsConvertBit(fscore::kFsExt2)),
    {.type = fscore::kFsReiser, .name = "ReiserFS", .probe = ReiserProbe, .close = CloseFsContext,
     .checkParams = ReiserCheckParams, .resize = ReiserResize, .format = ReiserFormat,
     .openUsedMap = ReiserOpenUsedMap, .isBlockUsed = ReiserIsBlockUsed, .blockWindow = ReiserBlockWindow,
     .reservedSectors = 128, .fatCount = 0, .defaultSectorsPerCluster = 8, .minSectorsPerCluster = 2,
     .maxSectorsPerCluster = 16, .partitionType = 0x83},
};
static_assert(sizeof kRows / sizeof kRows[0] == fscore::kFsTypeCount);

constexpr bool RowsInCodeOrder() {
  for (std::uint8_t i = 0; i < fscore::kFsTypeCount; ++i)
    if (kRows[i].type != i) return false;
  return true;
}
static_assert(RowsInCodeOrder());

}  // namespace

const FsEngineOps* FindFsEngine(std::uint8_t fsType) {
  if (fsType == fscore::kFsNtfsAlias) fsType = fscore::kFsNtfs;
  return fsType < fscore::kFsTypeCount ? &kRows[fsType] : nullptr;
}

const FsEngineOps* FsEngineRows(std::size_t* count) {
  if (count) *count = sizeof kRows / sizeof kRows[0];
  return kRows;
}
