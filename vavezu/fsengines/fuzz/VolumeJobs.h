#pragma once
// The core's jobs that read a volume past its probe, run on a fuzz disk
// (vavezu/core/fuzz/FuzzImage.h): identification in full, the check, the
// parameter check of a resize, a resize to a smaller size in place, a copy
// onto the second disk, a resize to a larger size in place and a
// defragmentation. Whatever the volume says, every job ends and writes
// only inside the volume it changes (the check and the copy's source
// nothing); a job on a volume the check accepts must leave a volume the
// check accepts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/model/PartitionRecord.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/fuzz/FuzzImage.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsResize.h"

namespace fuzzjobs {

struct Plan {
  std::uint8_t typeId;
  std::uint32_t shrinkTo = 0, growTo = 0;  // sectors; 0: not tried
  bool copy = false;                       // onto the second disk, at the same place and size
  bool defrag = false;                     // in place, last (NTFS: $MFT alone, then files and $MFT)
};

inline int AnswerYes(int, int) { return 1; }

inline PartitionRecord Record(const Plan& plan, std::uint32_t sectors, std::uint32_t room) {
  PartitionRecord r{};
  r.biosDisk = 0x80;
  r.typeId = plan.typeId;
  r.firstSector = fuzzimage::kFirst;
  r.hiddenSectors = fuzzimage::kFirst;
  r.sectorCount = sectors;
  r.maxSectorCount = room;
  return r;
}

inline void Run(fuzzimage::CDisk* disk, const Plan& plan) {
  SetFsResizeDriver(FsResize);
  SetFsQuestionFunc(AnswerYes);
  RestartForgetState();
  const std::uint32_t sectors = disk->Sectors();
  const std::uint32_t room = plan.growTo > sectors ? plan.growTo : sectors;
  PartitionRecord info = Record(plan, sectors, room);
  info.flagsA |= 0x10;  // in full: used sectors, label
  // What only reads writes nothing.
  disk->AllowWrites(0);
  if (GetPartitionFsInfo(&info) == 0) {
    // The volume as identified (kind, layout, used sectors), as the engine
    // hands it on.
    PartitionRecord base = info;
    PartitionRecord check = base;
    const bool sound = CheckPartitionFs(&check) == 0;
    const auto checked = [&](const PartitionRecord& at) {
      PartitionRecord again = at;
      disk->AllowWrites(0);
      if (sound && CheckPartitionFs(&again) != 0) std::abort();
    };
    // A shrink keeps the volume's layout; a grow takes the defaults of the
    // new size where the file system has any (a FAT's cluster size).
    const auto resize = [&](std::uint32_t to, bool newLayout) {
      if (to == 0) return;
      disk->AllowWrites(0);
      PartitionRecord r = base;
      r.sectorCount = to;
      if (newLayout) (void)FillFsDefaults(&r, to);
      PartitionRecord dry = r;
      (void)CheckFsParams(&dry);
      disk->AllowWrites(std::max<std::uint32_t>(base.sectorCount, to));
      if (ResizePartitionFs(&r, nullptr, nullptr) == 0) {
        checked(r);
        base.sectorCount = to;
      }
      RestartForgetState();
    };
    // The copy takes every sector of the volume: it runs on the smaller
    // volume the shrink left, before the grow.
    resize(plan.shrinkTo, false);
    if (plan.copy) {
      PartitionRecord r = base, target = base;
      target.biosDisk = 0x81;
      // The source is only read.
      disk->AllowWrites(0, base.sectorCount);
      if (ResizePartitionFs(&r, nullptr, &target) == 0) checked(target);
      RestartForgetState();
    }
    resize(plan.growTo, true);
    if (plan.defrag) {
      // NTFS: $MFT alone, then the files and $MFT.
      const bool ntfs = base.fsKind == fscore::kFsNtfs;
      for (const std::uint32_t flags : {0x400u, 0x800u}) {
        if (!ntfs && flags == 0x400) continue;
        PartitionRecord r = base;
        disk->AllowWrites(base.sectorCount);
        const EngineError e = ntfs ? DefragmentNtfsVolume(&r, flags) : DefragmentPartitionFs(&r, nullptr, false);
        if (e == 0) checked(base);
        RestartForgetState();
      }
    }
  }
  FsClearDataChanged();
  SetFsQuestionFunc(nullptr);
  SetFsResizeDriver(nullptr);
  RestartForgetState();
}

// The jobs on a partition of the plan's size laid from a sparse image, with
// room for the grow behind it and on the copy's disk.
inline int RunOnSparseImage(const std::uint8_t* data, std::size_t size, std::uint32_t sectors, const Plan& plan) {
  if (size > fuzzimage::kLargestInput) return 0;
  const std::uint32_t room = fuzzimage::kFirst + (plan.growTo > sectors ? plan.growTo : sectors);
  fuzzimage::CDisk disk(plan.typeId, sectors, room, plan.copy ? room : 0);
  disk.Lay(data, size, false);
  disk.Start();
  Run(&disk, plan);
  return 0;
}

}  // namespace fuzzjobs
