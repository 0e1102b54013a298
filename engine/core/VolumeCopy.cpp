#include "engine/core/VolumeCopy.h"

#include <algorithm>

#include "engine/core/Settings.h"
#include "engine/model/DataMove.h"
#include "engine/model/FsServices.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionRecord.h"
#include "engine/model/TypeIds.h"

CopySmaller HowToCopySmaller(CPartitionBase* source) {
  const FsJobServices& fs = GetFsJobServices();
  if (!source || source->GetType() != kKindPartition || source->IsFreeSpace() || !source->IsFormatted() ||
      !fs.capabilities)
    return CopySmaller::kNo;
  const std::uint32_t caps = fs.capabilities(source->GetFsKind());
  if ((caps & kFsCanCopyResize) && fs.copyResize) return CopySmaller::kCopyResize;
  if (source->IsNtfs() && (caps & kFsCanResize) && fs.resize) return CopySmaller::kCopyThenShrink;
  return CopySmaller::kNo;
}

std::uint32_t LeastVolumeSectors(CPartitionBase* source) {
  PartitionRecord rec{};
  if (!source || source->GetPartitionRecord(&rec) != zerr::kSuccess) return 0;
  const std::uint32_t used = std::max<std::uint32_t>(source->GetUsedSectors(), rec.minSectorCount);
  return used == 0xFFFFFFFFu ? 0 : used;
}

std::uint32_t LeastScaledSectors(CPartitionBase* source, CopySmaller* how) {
  *how = HowToCopySmaller(source);
  const std::uint64_t used = LeastVolumeSectors(source);
  if (*how == CopySmaller::kNo || used == 0) {
    *how = CopySmaller::kNo;
    return 0;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(used + used / 8 + 4096, source->GetSectorCount()));
}

bool ConvertsToFat32Freely() {
  LayoutSettings settings{};
  return LoadLayout(&settings) == zerr::kSuccess && settings.autoConvertToFat32;
}

std::uint32_t MostScaledSectors(CPartitionBase* source) {
  if (!source || source->IsExtended() || !source->IsFormatted() ||
      (source->GetFsKind() != kFsFat16 && source->GetFsKind() != kFsFat12) || ConvertsToFat32Freely())
    return 0;
  return std::max(ModelSettings().fat16Limit - 1, source->GetSectorCount());
}

EngineError CopyVolumeSmaller(const SmallerCopy& c) {
  if (!c.source || !c.from || !c.target || !c.made || c.how == CopySmaller::kNo) return zerr::kBadParameter;
  const FsJobServices& fs = GetFsJobServices();
  PartitionRecord there{};
  ZRETURN_IF_ERROR(c.made->GetPartitionRecord(&there));
  const std::uint32_t length = c.from->GetSectorCount(), newLength = c.made->GetSectorCount();
  // No restart record: it would go to the first disk, often the source,
  // which a copy leaves as it was; a power loss leaves the copy to be made
  // again.
  constexpr std::uint8_t kNoRestart = 0x02;  // record byte 4
  if (c.how == CopySmaller::kCopyResize) {
    PartitionRecord from{};
    ZRETURN_IF_ERROR(c.from->GetPartitionRecord(&from));
    if (UnhiddenTypeId(from.typeId) == kTypeVorlane) from.typeId = 0x04;
    from.flagsC |= kNoRestart;
    from.sectorCount = newLength;
    from.maxSectorCount = std::max<std::uint32_t>(from.maxSectorCount, newLength);
    from.flagsA = static_cast<std::uint8_t>((from.flagsA & ~kPrVerify) | (c.verify ? kPrVerify : 0));
    return fs.copyResize(&from, &there);
  }
  // Whole, then shrunk where it now lies.
  if (std::uint64_t{c.made->GetFirstSector()} + length > c.target->GetDeviceSectorCount()) return zerr::kBadParameter;
  PartitionDataMove move;
  move.source = c.source;
  move.target = c.target;
  move.sourceFirst = c.from->GetFirstSector();
  move.targetFirst = c.made->GetFirstSector();
  move.count = length;
  move.newSectorCount = length;
  move.verify = c.verify;
  move.hooks = c.hooks;
  ZRETURN_IF_ERROR(MovePartitionData(move, nullptr, nullptr));
  there.fsKind = c.from->GetFsKind();
  there.flagsC |= kNoRestart;
  there.sectorCount = newLength;
  there.maxSectorCount = std::max<std::uint32_t>(length, newLength);
  return fs.resize(&there, false, nullptr, nullptr);
}

EngineError TestCopyTarget(CHardDisk* target, std::uint32_t first, std::uint32_t count) {
  const FsJobServices& fs = GetFsJobServices();
  if (!target || !IsRealMode() || !fs.surfaceTest || count == 0) return zerr::kSuccess;
  if (fs.surfaceTest(static_cast<std::uint8_t>(target->GetBiosNumber()), first, count) == zerr::kSuccess)
    return zerr::kSuccess;
  // (The model's question: answered yes where no one is there to ask.)
  return CallCritAns(std::uint32_t{6}, std::uint32_t{1}) ? zerr::kSuccess : zerr::kAborted;
}
