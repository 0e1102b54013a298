#include "vavezu/fsengines/FsEngineTable.h"

#include "vavezu/fsengines/ext2/Ext2Engine.h"
#include "vavezu/fsengines/FsEngines.h"
#include "vavezu/fsengines/hpfs/HpfsEngine.h"
#include "vavezu/fsengines/reiserfs/ReiserEngine.h"
#include "vavezu/fsengines/swap/SwapEngine.h"

namespace {

// One row per type code, in code order. A member left null is
// answered with "not this file system" or "not supported".
const FsEngineOps kRows[] = {
    {fscore::kFsFat16, "FAT16", FatProbe, nullptr, CloseFsContext, FatCheckJobParams, FatResizeJob, FatFormatVolume, nullptr,
     FatOpenUsedMap, FatIsBlockUsed, FatBlockWindow, FatReadLabel, FatWriteLabel, nullptr, nullptr,
     1, 2, 4, 1, 128, 0x06, FatCheckJob, FatDefragJob},
    {fscore::kFsFat12, "FAT12", FatProbe, nullptr, CloseFsContext, FatCheckJobParams, FatResizeJob, FatFormatVolume, nullptr,
     FatOpenUsedMap, FatIsBlockUsed, FatBlockWindow, FatReadLabel, FatWriteLabel, nullptr, nullptr,
     1, 2, 4, 1, 128, 0x01, FatCheckJob},
    {fscore::kFsFat32, "FAT32", FatProbe, nullptr, CloseFsContext, FatCheckJobParams, FatResizeJob, FatFormatVolume, nullptr,
     FatOpenUsedMap, FatIsBlockUsed, FatBlockWindow, FatReadLabel, FatWriteLabel, nullptr, nullptr,
     32, 2, 8, 1, 128, 0x0B, FatCheckJob, FatDefragJob},
    // HPFS offers no parameter check and no resize; its label is the boot sector's.
    {fscore::kFsHpfs, "HPFS", HpfsProbe, HpfsCheckProbed, CloseFsContext, nullptr, nullptr, HpfsFormatVolume, nullptr,
     HpfsOpenUsedMap, MapIsBlockUsed, nullptr, nullptr, nullptr, nullptr, nullptr,
     16, 0, 1, 1, 1, 0x07, HpfsCheckJob},
    {fscore::kFsNtfs, "NTFS", NtfsProbe, nullptr, CloseFsContext, nullptr, NtfsResizeJob, NtfsFormatVolume, NtfsLayoutDefaults,
     NtfsEngineUsedMap, MapIsBlockUsed, nullptr, NtfsReadLabel, NtfsWriteLabel, NtfsCountFiles, NtfsDropBadClusters,
     8, 0, 8, 1, 128, 0x07, NtfsCheckJob},
    {fscore::kFsExt2, "ext2", Ext2Probe, nullptr, CloseFsContext, Ext2CheckParams, Ext2Resize, Ext2FormatVolume,
     nullptr, Ext2OpenUsedMap, MapIsBlockUsed, Ext2BlockWindow, Ext2ReadLabel, Ext2WriteLabel, nullptr, nullptr,
     2, 0, 2, 2, 8, 0x83, Ext2CheckVolume},
    // A swap area has no used-block map: a copy takes every sector.
    {fscore::kFsSwap0, "Linux swap", SwapProbe, nullptr, CloseFsContext, SwapCheckParams, SwapResize, SwapFormatVolume,
     SwapDefaultParams, nullptr, nullptr, nullptr, SwapReadLabel, nullptr, nullptr, nullptr,
     8, 0, 8, 8, 8, 0x82, SwapCheckJob},
    {fscore::kFsSwap1, "Linux swap", SwapProbe, nullptr, CloseFsContext, SwapCheckParams, SwapResize, SwapFormatVolume,
     SwapDefaultParams, nullptr, nullptr, nullptr, SwapReadLabel, nullptr, nullptr, nullptr,
     8, 0, 8, 8, 8, 0x82, SwapCheckJob},
    {fscore::kFsExt3, "ext3", Ext2Probe, nullptr, CloseFsContext, Ext2CheckParams, Ext2Resize, Ext2FormatVolume,
     nullptr, Ext2OpenUsedMap, MapIsBlockUsed, Ext2BlockWindow, Ext2ReadLabel, Ext2WriteLabel, nullptr, nullptr,
     2, 0, 2, 2, 8, 0x83, Ext2CheckVolume},
    {fscore::kFsReiser, "ReiserFS", ReiserProbe, nullptr, CloseFsContext, ReiserCheckParams, ReiserResize, ReiserFormat,
     nullptr, ReiserOpenUsedMap, ReiserIsBlockUsed, ReiserBlockWindow, nullptr, nullptr, nullptr, nullptr,
     128, 0, 8, 2, 16, 0x83},
};
static_assert(sizeof kRows / sizeof kRows[0] == fscore::kFsTypeCount);

}  // namespace

const FsEngineOps* FindFsEngine(std::uint8_t fsType) {
  if (fsType == fscore::kFsNtfsAlias) fsType = fscore::kFsNtfs;
  return fsType < fscore::kFsTypeCount ? &kRows[fsType] : nullptr;
}

const FsEngineOps* FsEngineRows(std::size_t* count) {
  if (count) *count = sizeof kRows / sizeof kRows[0];
  return kRows;
}
