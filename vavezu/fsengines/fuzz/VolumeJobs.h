#pragma once
// The core's jobs that read a volume past its probe, run on a fuzz disk
// (vavezu/core/fuzz/FuzzImage.h): identification in full, the check, the
// parameter check of a resize, the engine's shrink and move (the partition
// object's, which resizes or moves a volume and has the table follow), a
// copy onto the second disk, a resize to a larger size in place and a
// defragmentation. Whatever the volume says, every job ends and writes
// only inside the volume it changes (the check and the copy's source
// nothing), and one that refuses leaves both disks byte for byte as they
// were (but for the restart support's own record and saved master boot
// record); a job on a volume the check accepts must leave a volume the
// check accepts. And whatever the engine's own check says, a job that answers
// success leaves the volume its file system's own rules found there
// (VolumeReach.h) found by them, inside the sectors it gave it, every unit
// its own map marks in use there too, and no fewer units of data than the
// map marked before (VolumeMap.h); a move and a copy leave every unit of
// data as it was, and the engine knows a volume it knew. So the shrink and
// the move run on volumes the engine does not recognise too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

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
#include "vavezu/fsengines/fuzz/VolumeMap.h"
#include "vavezu/fsengines/fuzz/VolumeReach.h"

namespace fuzzjobs {

struct Plan {
  std::uint8_t typeId;
  std::uint32_t shrinkTo = 0, growTo = 0;  // sectors; 0: not tried
  bool copy = false;                       // onto the second disk, at the same place and size
  bool defrag = false;                     // in place, last (NTFS: $MFT alone, then files and $MFT)
  std::uint32_t moveBy = 0;                // sectors towards the disk's end, after the shrink; 0: not tried
};

inline int AnswerYes(int, int) { return 1; }

inline PartitionRecord Record(const Plan& plan, std::uint32_t sectors, std::uint32_t room,
                              std::uint32_t first = fuzzimage::kFirst, std::uint8_t biosDisk = 0x80) {
  PartitionRecord r{};
  r.biosDisk = biosDisk;
  r.typeId = plan.typeId;
  r.firstSector = first;
  r.hiddenSectors = first;
  r.sectorCount = sectors;
  r.maxSectorCount = room;
  return r;
}

// The first sector and size the first disk's table gives its partition.
inline bool TableEntry(const fuzzimage::CDisk& disk, std::uint32_t* first, std::uint32_t* sectors) {
  std::uint8_t mbr[512];
  if (!disk.Peek(0, 0, 1, mbr)) return false;
  *first = zbits::GetLE32(mbr + 446 + 8);
  *sectors = zbits::GetLE32(mbr + 446 + 12);
  return true;
}

// The engine's move and resize of the first disk's partition at `first`,
// as an applied step carries it out: through the partition object of a
// model of the disk.
inline EngineError EngineMoveResize(std::uint32_t first, std::uint32_t newFirst, std::uint32_t sectors) {
  CPc pc;
  auto* disk = new CHardDisk();
  if (disk->InitFromDrive(&pc, 0) != 0 || pc.AdoptDisk(disk) != 0) {
    if (!disk->GetListLink()) delete disk;
    return zerr::kInternal;
  }
  CPartitionBase* p = disk->GetNextPartition(nullptr, true, true);
  if (!p || p->GetFirstSector() != first) return zerr::kInternal;
  EnterRealMode();
  const EngineError e = disk->MoveResizePartition(p, newFirst, sectors);
  LeaveRealMode();
  return e;
}

// A volume as its own file system's rules find it at a place of a disk:
// its reach, its map and, where a job must keep them, the bytes of its
// units of data, one after the other.
struct Sight {
  std::uint64_t within = 0;  // the sectors it was looked for in
  fuzzreach::Reach reach;
  fuzzreach::UsedMap map;
  std::vector<std::uint8_t> data;
};

[[noreturn]] inline void Fail(const char* job, const char* what) {
  std::fprintf(stderr, "%s %s\n", job, what);
  std::abort();
}

class CJudge {
 public:
  explicit CJudge(fuzzimage::CDisk* disk) : m_disk(disk) {}

  // The volume on the first disk (0) or the copy's (1) in `sectors` from
  // `first`, by the rules of `family`, else by the first rules that find
  // one.
  Sight Look(int which, std::uint32_t first, std::uint64_t sectors, int family, bool bytes) const {
    const fuzzreach::Reader read = Reader(which, first);
    Sight s;
    s.within = sectors;
    s.reach = fuzzreach::VolumeReach(read, sectors, family);
    if (!s.reach.Found()) return s;
    s.map = fuzzreach::VolumeUsedMap(read, sectors, s.reach.family);
    if (bytes) s.data = Units(fuzzreach::Inside(read, sectors), s.map);
    return s;
  }

  // A job that answered success, given `sectors` from `first` on disk
  // `which`: the volume its rules found before is found by them there and
  // lies inside, so do the units its map marks, it keeps its units of data
  // and, where the job keeps the layout (`kept`: a move, a copy), every one
  // of them as it was. A volume that claimed more than its partition may
  // claim it still where the job gave it no fewer sectors: what lay past
  // the partition was never in it.
  void Held(const char* job, const Sight& was, int which, std::uint32_t first, std::uint64_t sectors, bool kept) const {
    if (!was.reach.Found()) return;
    const Sight now = Look(which, first, sectors, was.reach.family, false);
    if (!now.reach.Found()) Fail(job, "answered success, but the volume is no longer found by its rules");
    const bool fewer = sectors < was.within;
    if (now.reach.sectors > std::max(sectors, fewer ? 0 : was.reach.sectors))
      Fail(job, "answered success, but the volume lies past the sectors it was given");
    if (!was.map.Found()) return;
    if (!now.map.Found()) Fail(job, "answered success, but the volume's map is no longer read by its rules");
    if (now.map.end > std::max(sectors, fewer ? 0 : was.map.end))
      Fail(job, "answered success, but the volume's map marks units past the sectors it was given");
    if (now.map.unitSectors == was.map.unitSectors && now.map.data.size() < was.map.data.size())
      Fail(job, "answered success, but the volume's map marks fewer units of data than it did");
    if (!kept) return;
    const fuzzreach::Reader read = Reader(which, first);
    if (Units(fuzzreach::Inside(read, sectors), was.map) != was.data)
      Fail(job, "answered success, but a unit of data the volume's map marks is not as it was");
  }

 private:
  fuzzreach::Reader Reader(int which, std::uint32_t first) const {
    return [this, which, first](std::uint64_t s, std::uint32_t n, std::uint8_t* out) {
      return m_disk->Peek(which, first + s, n, out);
    };
  }
  // The bytes of the map's units of data; a unit that cannot be read (past
  // the partition) as zeros.
  static std::vector<std::uint8_t> Units(const fuzzreach::Reader& read, const fuzzreach::UsedMap& map) {
    const std::size_t unit = std::size_t{map.unitSectors} * 512;
    std::vector<std::uint8_t> out(map.data.size() * unit);
    for (std::size_t i = 0; i < map.data.size(); ++i)
      if (!read(map.SectorOf(map.data[i]), map.unitSectors, out.data() + i * unit)) std::fill_n(out.data() + i * unit, unit, 0);
    return out;
  }
  fuzzimage::CDisk* m_disk;
};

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
  // The engine still knows, at the volume's place now, a volume it knew.
  const auto stillKnown = [&](const char* job, std::uint32_t first, std::uint32_t count, std::uint8_t biosDisk) {
    if (!known) return;
    PartitionRecord r = Record(plan, count, count, first, biosDisk);
    disk->AllowWrites(0);
    if (GetPartitionFsInfo(&r) != 0 || fuzzreach::FamilyOfKind(r.fsKind) != fuzzreach::FamilyOfKind(info.fsKind))
      Fail(job, "answered success, but the engine no longer knows the volume");
  };
  const auto refused = [&](const char* job) {
    if (!disk->Unchanged()) Fail(job, "refused but left the disks otherwise than they were");
  };
  // The volume by the rules of the kind identified, else by the first
  // rules that find one.
  const int family = known ? fuzzreach::FamilyOfKind(info.fsKind) : fuzzreach::kNone;
  const CJudge judge(disk);
  std::uint32_t first = fuzzimage::kFirst;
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
    const Sight was = judge.Look(0, first, base.sectorCount, family, false);
    disk->AllowWritesFrom(first, std::max<std::uint32_t>(base.sectorCount, to));
    disk->Watch();
    if (ResizePartitionFs(&r, nullptr, nullptr) == 0) {
      checked(r);
      judge.Held("the grow", was, 0, first, to, false);
      stillKnown("the grow", first, to, 0x80);
      base.sectorCount = to;
    } else {
      refused("the grow");
    }
    RestartForgetState();
  };
  // The shrink and the move are the engine's, and run whether the core
  // identified the volume or not: the partition's table entry must not be
  // cut, nor moved, away from contents the engine cannot read. The shrink
  // keeps the volume's layout, the move every unit of data as it was.
  const auto tableJob = [&](const char* job, std::uint32_t to, std::uint32_t count) {
    std::uint32_t at = 0, was = 0;
    if (!TableEntry(*disk, &at, &was) || at != first) Fail(job, "found no partition to work on");
    const bool move = to != first;
    const Sight before = judge.Look(0, first, was, family, move);
    disk->AllowWritesFrom(first, std::max(to + count, first + was) - first);
    disk->Watch();
    if (EngineMoveResize(first, to, count) == 0) {
      if (!TableEntry(*disk, &at, &was) || at != to || was != count)
        Fail(job, "answered success, but the table does not name the place and size asked for");
      judge.Held(job, before, 0, to, count, move);
      stillKnown(job, to, count, 0x80);
      first = to;
      base.firstSector = base.hiddenSectors = to;
      base.sectorCount = count;
      checked(base);
    } else {
      refused(job);
    }
    RestartForgetState();
  };
  if (plan.shrinkTo) {
    if (known) {
      disk->AllowWrites(0);
      PartitionRecord dry = base;
      dry.sectorCount = plan.shrinkTo;
      (void)CheckFsParams(&dry);
    }
    tableJob("the shrink", first, plan.shrinkTo);
  }
  if (plan.moveBy) {
    std::uint32_t at = 0, count = 0;
    if (!TableEntry(*disk, &at, &count)) Fail("the move", "found no partition to move");
    tableJob("the move", first + plan.moveBy, count);
  }
  if (known) {
    // The copy takes every sector of the volume: it runs on the smaller
    // volume the shrink left, before the grow.
    if (plan.copy) {
      PartitionRecord r = base, target = base;
      target.biosDisk = 0x81;
      const Sight was = judge.Look(0, first, base.sectorCount, family, true);
      // The source is only read.
      disk->AllowWritesFrom(first, 0, base.sectorCount);
      disk->Watch();
      if (ResizePartitionFs(&r, nullptr, &target) == 0) {
        checked(target);
        judge.Held("the copy", was, 1, first, target.sectorCount, true);
        stillKnown("the copy", first, target.sectorCount, 0x81);
      } else {
        refused("the copy");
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
        const Sight was = judge.Look(0, first, base.sectorCount, family, false);
        disk->AllowWritesFrom(first, base.sectorCount);
        disk->Watch();
        const EngineError e = ntfs ? DefragmentNtfsVolume(&r, flags) : DefragmentPartitionFs(&r, nullptr, false);
        if (e == 0) {
          checked(base);
          judge.Held("the defragmentation", was, 0, first, base.sectorCount, false);
          stillKnown("the defragmentation", first, base.sectorCount, 0x80);
        } else {
          refused("the defragmentation");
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
// room for the move and the grow behind it and on the copy's disk.
inline int RunOnSparseImage(const std::uint8_t* data, std::size_t size, std::uint32_t sectors, const Plan& plan) {
  if (size > fuzzimage::kLargestInput) return 0;
  const std::uint32_t room = fuzzimage::kFirst + plan.moveBy + (plan.growTo > sectors ? plan.growTo : sectors);
  fuzzimage::CDisk disk(plan.typeId, sectors, room, plan.copy ? room : 0);
  disk.Lay(data, size, false);
  disk.Start();
  Run(&disk, plan);
  return 0;
}

}  // namespace fuzzjobs
