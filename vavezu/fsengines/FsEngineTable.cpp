#include "vavezu/fsengines/FsEngineTable.h"

#include "vavezu/fsengines/ext2/Ext2Engine.h"
#include "vavezu/fsengines/FsEngines.h"
#include "vavezu/fsengines/hpfs/HpfsEngine.h"
#include "vavezu/fsengines/reiserfs/ReiserEngine.h"
#include "vavezu/fsengines/swap/SwapEngine.h"

namespace {

// Each family fills what its rows share; a row names only its own data.

// FAT12, FAT16 and FAT32: two FAT copies, clusters of 1-128 sectors.
constexpr FsEngineOps FatFamily(FsEngineOps row) {
  row.probe = FatProbe;
  row.close = CloseFsContext;
  row.checkParams = FatCheckJobParams;
  row.resize = FatResizeJob;
  row.resumeDiscardable = FatResizeDiscardable;
  row.format = FatFormatVolume;
  row.openUsedMap = FatOpenUsedMap;
  row.isBlockUsed = FatIsBlockUsed;
  row.blockWindow = FatBlockWindow;
  row.readLabel = FatReadLabel;
  row.writeLabel = FatWriteLabel;
  row.fatCount = 2;
  row.minSectorsPerCluster = 1;
  row.maxSectorsPerCluster = 128;
  row.check = FatCheckJob;
  return row;
}

// ext2 and ext3: blocks of 1-4 KiB behind the 1 KiB boot area.
constexpr FsEngineOps Ext2Family(FsEngineOps row) {
  row.probe = Ext2Probe;
  row.close = CloseFsContext;
  row.checkParams = Ext2CheckParams;
  row.resize = Ext2Resize;
  row.format = Ext2FormatVolume;
  row.openUsedMap = Ext2OpenUsedMap;
  row.isBlockUsed = MapIsBlockUsed;
  row.blockWindow = Ext2BlockWindow;
  row.readLabel = Ext2ReadLabel;
  row.writeLabel = Ext2WriteLabel;
  row.reservedSectors = 2;
  row.fatCount = 0;
  row.defaultSectorsPerCluster = 2;
  row.minSectorsPerCluster = 2;
  row.maxSectorsPerCluster = 8;
  row.partitionType = 0x83;
  row.check = Ext2CheckVolume;
  return row;
}

// Both swap type codes: 4 KiB pages. A swap area has no used-block map: a
// copy takes every sector.
constexpr FsEngineOps SwapFamily(FsEngineOps row) {
  row.name = "Linux swap";
  row.probe = SwapProbe;
  row.close = CloseFsContext;
  row.checkParams = SwapCheckParams;
  row.resize = SwapResize;
  row.format = SwapFormatVolume;
  row.defaultParams = SwapDefaultParams;
  row.readLabel = SwapReadLabel;
  row.reservedSectors = 8;
  row.fatCount = 0;
  row.defaultSectorsPerCluster = 8;
  row.minSectorsPerCluster = 8;
  row.maxSectorsPerCluster = 8;
  row.partitionType = 0x82;
  row.check = SwapCheckJob;
  return row;
}

// One row per type code, in code order, holding all about its file system,
// the file systems it converts into among them. A member left null is
// answered with "not this file system" or "not supported".
constexpr FsEngineOps kRows[] = {
    FatFamily({.type = fscore::kFsFat16, .name = "FAT16", .reservedSectors = 1, .defaultSectorsPerCluster = 4,
               .partitionType = 0x06, .defragment = FatDefragJob,
               .convertsTo = FsConvertBit(fscore::kFsFat32) | FsConvertBit(fscore::kFsNtfs)}),
    // FAT12 volumes are not defragmented.
    FatFamily({.type = fscore::kFsFat12, .name = "FAT12", .reservedSectors = 1, .defaultSectorsPerCluster = 4,
               .partitionType = 0x01, .convertsTo = FsConvertBit(fscore::kFsNtfs)}),
    FatFamily({.type = fscore::kFsFat32, .name = "FAT32", .reservedSectors = 32, .defaultSectorsPerCluster = 8,
               .partitionType = 0x0B, .defragment = FatDefragJob,
               .convertsTo = FsConvertBit(fscore::kFsFat16) | FsConvertBit(fscore::kFsNtfs)}),
    // HPFS offers no parameter check and no resize; its label is the boot sector's.
    {.type = fscore::kFsHpfs, .name = "HPFS", .probe = HpfsProbe, .checkProbed = HpfsCheckProbed,
     .close = CloseFsContext, .format = HpfsFormatVolume, .openUsedMap = HpfsOpenUsedMap,
     .isBlockUsed = MapIsBlockUsed, .reservedSectors = 16, .fatCount = 0, .defaultSectorsPerCluster = 1,
     .minSectorsPerCluster = 1, .maxSectorsPerCluster = 1, .partitionType = 0x07, .check = HpfsCheckJob},
    {.type = fscore::kFsNtfs, .name = "NTFS", .probe = NtfsProbe, .close = CloseFsContext, .resize = NtfsResizeJob,
     .format = NtfsFormatVolume, .defaultParams = NtfsLayoutDefaults, .openUsedMap = NtfsEngineUsedMap,
     .isBlockUsed = MapIsBlockUsed, .readLabel = NtfsReadLabel, .writeLabel = NtfsWriteLabel,
     .countFiles = NtfsCountFiles, .dropBadClusters = NtfsDropBadClusters, .reservedSectors = 8, .fatCount = 0,
     .defaultSectorsPerCluster = 8, .minSectorsPerCluster = 1, .maxSectorsPerCluster = 128, .partitionType = 0x07,
     .check = NtfsCheckJob,
     .convertsTo = FsConvertBit(fscore::kFsFat12) | FsConvertBit(fscore::kFsFat16) | FsConvertBit(fscore::kFsFat32),
     .checkResize = NtfsCheckResizeJob},
    // ext2 gains a journal, ext3 loses it.
    Ext2Family({.type = fscore::kFsExt2, .name = "ext2", .convertsTo = FsConvertBit(fscore::kFsExt3)}),
    SwapFamily({.type = fscore::kFsSwap0}),
    SwapFamily({.type = fscore::kFsSwap1}),
    Ext2Family({.type = fscore::kFsExt3, .name = "ext3", .convertsTo = FsConvertBit(fscore::kFsExt2)}),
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
