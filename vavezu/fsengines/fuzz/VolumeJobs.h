#pragma once
// The core's jobs that read a volume past its probe, run on a fuzz disk
// (vavezu/core/fuzz/FuzzImage.h): identification in full, the check, the
// parameter check of a resize, resizes to a smaller and to a larger size in
// place and a copy onto the second disk. Whatever the volume says, every
// job ends; a resize or copy of a volume the check accepts must leave a
// volume the check accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/model/PartitionRecord.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/fuzz/FuzzImage.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsResize.h"

namespace fuzzjobs {

struct Plan {
  std::uint8_t typeId;
  std::uint32_t shrinkTo = 0, growTo = 0;  // sectors; 0: not tried
  bool copy = false;                       // onto the second disk, at the same place and size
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
  if (GetPartitionFsInfo(&info) == 0) {
    PartitionRecord base = Record(plan, sectors, room);
    base.fsKind = info.fsKind;
    PartitionRecord check = base;
    const bool sound = CheckPartitionFs(&check) == 0;
    const auto checked = [&](const PartitionRecord& at) {
      PartitionRecord again = at;
      if (sound && CheckPartitionFs(&again) != 0) std::abort();
    };
    for (const std::uint32_t to : {plan.shrinkTo, plan.growTo}) {
      if (to == 0) continue;
      PartitionRecord r = base;
      r.sectorCount = to;
      PartitionRecord dry = r;
      (void)CheckFsParams(&dry);
      if (ResizePartitionFs(&r, nullptr, nullptr) == 0) {
        checked(r);
        base.sectorCount = to;
      }
      RestartForgetState();
    }
    if (plan.copy) {
      PartitionRecord r = base, target = base;
      target.biosDisk = 0x81;
      if (ResizePartitionFs(&r, nullptr, &target) == 0) checked(target);
      RestartForgetState();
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
