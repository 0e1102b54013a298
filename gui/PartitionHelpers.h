#pragma once
// Texts and colours of the disk model's disks and partitions, size texts,
// and the engine error window.
#include <cstdint>
#include <string>

#include "common/EngineError.h"
#include "gui/diskmap/GuiModel.h"
#include "platform/masking/masking.h"

enum GuiFsKind : int {
  kGuiFree = 0, kGuiUnformatted, kGuiFat12, kGuiFat16, kGuiFat32, kGuiHpfs, kGuiNtfs, kGuiExt2, kGuiExt3, kGuiReiser,
  kGuiSwap, kGuiSwap2, kGuiHfs, kGuiOther, kGuiInvalid, kGuiHiddenBackup, kGuiExtended, kGuiDriver, kGuiKindCount
};

GuiFsKind GetFsKind(const CGuiPartition* partition);
const char* GetFsKindName(int kind);
const char* GetPartitionFsName(const CGuiPartition* partition);
MAS::Color GetFsKindColour(const CGuiPartition* partition);
MAS::Color GetFsKindTextColour(const CGuiPartition* partition);
bool IsDynamicDisk(const CGuiDisk* disk);
bool IsGptDisk(const CGuiDisk* disk);
bool IsRetainedGptDisk(const CGuiDisk* disk);
// "Basic Disk 1" and the like; the number counts from 1 when the settings say so.
std::string GetDiskCaption(const CGuiDisk* disk);
// The label without its surrounding blanks; a placeholder for an empty one
// unless noPlaceholder.
std::string GetPartitionLabel(const CGuiPartition* partition, bool noPlaceholder);
// "1.5 Gb", "512 Mb": the unit by the value and the smallest unit (0 GB ... 3 bytes).
std::string FormatSize(double bytes, int smallest, bool withUnit);
std::string FormatSectorSize(std::uint64_t sectors, std::uint16_t sectorSize, int smallest, bool withUnit);
// Calls `fn` for every partition of the disk, logical ones right after their
// extended partition.
template <class Fn>
void ForEachPartitionOfDisk(const CGuiDisk* disk, Fn fn) {
  if (!disk) return;
  for (const auto& p : disk->partitions) {
    fn(p.get());
    for (const auto& c : p->children) fn(c.get());
  }
}

// The engine error window: silent for 0 and the cancel codes.
void ShowErrorBox(EngineError code, EngineError second);
