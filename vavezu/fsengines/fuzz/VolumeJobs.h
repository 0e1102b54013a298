#pragma once
// The core's jobs that read a volume past its probe, run on a fuzz disk
// (vavezu/core/fuzz/FuzzImage.h): identification in full, the check, the
// parameter check of a resize, the engine's shrink (the partition object's,
// which resizes a volume it reads and has the table follow), a copy onto
// the second disk, a resize to a larger size in place and a
// defragmentation. Whatever the volume says, every job ends and writes
// only inside the volume it changes (the check and the copy's source
// nothing); a job on a volume the check accepts must leave a volume the
// check accepts. And whatever the engine's own check says, a job that
// answers success leaves the volume its file system's own rules found
// there (VolumeReach.h) found by them and inside the sectors it gave it:
// so the shrink runs on volumes the engine does not recognise too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionRecord.h"
#include "engine/model/Pc.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/fuzz/FuzzImage.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/FsResize.h"
#include "vavezu/fsengines/fuzz/VolumeReach.h"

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

// The partition's size in the first disk's table.
inline std::uint32_t TableSectors(const fuzzimage::CDisk& disk) {
  std::uint8_t mbr[512];
  return disk.Peek(0, 0, 1, mbr) ? zbits::GetLE32(mbr + 446 + 12) : 0;
}

// The engine's shrink of the first disk's partition to `to` sectors, as an
// applied step carries it out: through the partition object of a model of
// the disk.
inline EngineError EngineShrink(std::uint32_t to) {
  CPc pc;
  auto* disk = new CHardDisk();
  if (disk->InitFromDrive(&pc, 0) != 0 || pc.AdoptDisk(disk) != 0) {
    if (!disk->GetListLink()) delete disk;
    return zerr::kInternal;
  }
  CPartitionBase* p = disk->GetNextPartition(nullptr, true, true);
  if (!p || p->GetFirstSector() != fuzzimage::kFirst) return zerr::kInternal;
  EnterRealMode();
  const EngineError e = disk->MoveResizePartition(p, fuzzimage::kFirst, to);
  LeaveRealMode();
  return e;
}

inline void Run(fuzzimage::CDisk* disk, const Plan& plan) {
  RegisterFsCore();
  SetFsResizeDriver(FsResize);
  SetFsQuestionFunc(AnswerYes);
  RestartForgetState();
  const std::uint32_t sectors = disk->Sectors();
  const std::uint32_t room = plan.growTo > sectors ? plan.growTo : sectors;
  PartitionRecord info = Record(plan, sectors, room);
  info.flagsA |= 0x10;  // in full: used sectors, label
  // What only reads writes nothing.
  disk->AllowWrites(0);
  const bool known = GetPartitionFsInfo(&info) == 0;
  // The volume as identified (kind, layout, used sectors), as the engine
  // hands it on.
  PartitionRecord base = info;
  PartitionRecord check = base;
  const bool sound = known && CheckPartitionFs(&check) == 0;
  const auto checked = [&](const PartitionRecord& at) {
    PartitionRecord again = at;
    disk->AllowWrites(0);
    if (sound && CheckPartitionFs(&again) != 0) std::abort();
  };
  // The volume on the first disk (0) or the copy's (1), by the rules of
  // the kind identified, else by the first rules that find one.
  const int family = known ? fuzzreach::FamilyOfKind(info.fsKind) : fuzzreach::kNone;
  const auto reach = [&](int which, std::uint64_t count, int rules) {
    const fuzzreach::Reader read = [&](std::uint64_t s, std::uint32_t n, std::uint8_t* out) {
      return disk->Peek(which, fuzzimage::kFirst + s, n, out);
    };
    return fuzzreach::VolumeReach(read, count, rules);
  };
  const auto heldInside = [&](const char* job, int which, const fuzzreach::Reach& was, std::uint64_t count) {
    if (!was.Found()) return;
    const fuzzreach::Reach now = reach(which, count, was.family);
    if (now.Found() && now.sectors <= count) return;
    std::fprintf(stderr, "%s answered success, but the volume that reached %llu sectors %s\n", job,
                 static_cast<unsigned long long>(was.sectors),
                 now.Found() ? "lies past the sectors it was given" : "is no longer found by its rules");
    std::abort();
  };
  // A grow takes the defaults of the new size where the file system has
  // any (a FAT's cluster size).
  const auto grow = [&](std::uint32_t to) {
    if (to == 0) return;
    disk->AllowWrites(0);
    PartitionRecord r = base;
    r.sectorCount = to;
    (void)FillFsDefaults(&r, to);
    PartitionRecord dry = r;
    (void)CheckFsParams(&dry);
    const fuzzreach::Reach was = reach(0, base.sectorCount, family);
    disk->AllowWrites(std::max<std::uint32_t>(base.sectorCount, to));
    if (ResizePartitionFs(&r, nullptr, nullptr) == 0) {
      checked(r);
      heldInside("the grow", 0, was, to);
      base.sectorCount = to;
    }
    RestartForgetState();
  };
  // The shrink keeps the volume's layout; it is the engine's, and runs
  // whether the core identified the volume or not: the partition's table
  // entry must not be cut under contents the engine cannot read.
  if (plan.shrinkTo) {
    const std::uint32_t to = plan.shrinkTo;
    if (known) {
      disk->AllowWrites(0);
      PartitionRecord dry = base;
      dry.sectorCount = to;
      (void)CheckFsParams(&dry);
    }
    const fuzzreach::Reach was = reach(0, sectors, family);
    disk->AllowWrites(sectors);
    if (EngineShrink(to) == 0) {
      if (TableSectors(*disk) != to) std::abort();
      heldInside("the shrink", 0, was, to);
      base.sectorCount = to;
      checked(base);
    }
    RestartForgetState();
  }
  if (known) {
    // The copy takes every sector of the volume: it runs on the smaller
    // volume the shrink left, before the grow.
    if (plan.copy) {
      PartitionRecord r = base, target = base;
      target.biosDisk = 0x81;
      const fuzzreach::Reach was = reach(0, base.sectorCount, family);
      // The source is only read.
      disk->AllowWrites(0, base.sectorCount);
      if (ResizePartitionFs(&r, nullptr, &target) == 0) {
        checked(target);
        heldInside("the copy", 1, was, target.sectorCount);
      }
      RestartForgetState();
    }
    grow(plan.growTo);
    if (plan.defrag) {
      // NTFS: $MFT alone, then the files and $MFT.
      const bool ntfs = base.fsKind == fscore::kFsNtfs;
      for (const std::uint32_t flags : {0x400u, 0x800u}) {
        if (!ntfs && flags == 0x400) continue;
        PartitionRecord r = base;
        const fuzzreach::Reach was = reach(0, base.sectorCount, family);
        disk->AllowWrites(base.sectorCount);
        const EngineError e = ntfs ? DefragmentNtfsVolume(&r, flags) : DefragmentPartitionFs(&r, nullptr, false);
        if (e == 0) {
          checked(base);
          heldInside("the defragmentation", 0, was, base.sectorCount);
        }
        RestartForgetState();
      }
    }
  }
  FsClearDataChanged();
  SetFsQuestionFunc(nullptr);
  SetFsResizeDriver(nullptr);
  UnregisterFsCore();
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
