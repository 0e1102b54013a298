#pragma once
// The jobs that turn a volume into another where it lies, run on a fuzz
// disk (vavezu/core/fuzz/FuzzImage.h) as an applied step carries them out,
// through the partition object of a model of the disk: FAT to NTFS, NTFS to
// FAT32, FAT16 or FAT12, and a new NTFS cluster size. The input is two bytes
// that choose the jobs' parameters, then a sparse image of the partition.
// Whatever the volume says, every job ends and writes only inside the
// partition (and the restart support's sectors before it). On a volume the
// check accepted, a job that answers success leaves a volume of the kind it
// was asked for that the check accepts, and one that refuses leaves the
// volume it found, which the check still accepts: until its last step a job
// writes only where the old volume keeps nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionRecord.h"
#include "engine/model/Pc.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/fuzz/FuzzImage.h"
#include "vavezu/fsengines/FsCore.h"
#include "vavezu/fsengines/FsJobs.h"
#include "vavezu/fsengines/fuzz/VolumeJobs.h"

namespace fuzzconvert {

// 33 MiB: room for FAT32's least cluster count at 512-byte clusters.
inline constexpr std::uint32_t kSectors = 67584;

struct Choice {
  std::uint8_t fatKind;  // the FAT type NTFS becomes
  std::uint8_t spc;      // the NTFS cluster size, in sectors (0: the converter's choice)
  std::uint8_t otherSpc;  // a second one, for a second change of cluster size
};

// a: the FAT type (0 FAT32, 1 FAT16, 2 FAT12, as a % 4; 3 FAT32 too).
// b: the low half 1 << (n - 1) sectors, 0 leaving it to the converter; the
// high half the second size the same way (0: 1 sector).
inline Choice ChoiceOf(std::uint8_t a, std::uint8_t b) {
  static constexpr std::uint8_t kKinds[] = {fscore::kFsFat32, fscore::kFsFat16, fscore::kFsFat12, fscore::kFsFat32};
  const auto spc = [](unsigned n) { return static_cast<std::uint8_t>(n == 0 ? 0 : 1u << ((n - 1) & 7)); };
  const std::uint8_t other = spc(b >> 4);
  return {kKinds[a % 4], spc(b & 15), other ? other : std::uint8_t{1}};
}

class CRun {
 public:
  explicit CRun(fuzzimage::CDisk* disk) : m_disk(disk) {
    RegisterFsCore();
    SetFsQuestionFunc(fuzzjobs::AnswerYes);
    RestartForgetState();
  }
  ~CRun() {
    FsClearDataChanged();
    UnregisterFsCore();
    RestartForgetState();
  }
  CRun(const CRun&) = delete;
  CRun& operator=(const CRun&) = delete;

  // The partition's volume as the core identifies it in full, and whether
  // the check accepts it; false when the core knows no volume there.
  bool Identify(PartitionRecord* info, bool* sound) {
    *info = fuzzjobs::Record(fuzzjobs::Plan{0x07}, m_disk->Sectors(), m_disk->Sectors());
    info->flagsA |= 0x10;  // in full: used sectors, label
    m_disk->AllowWrites(0);
    if (GetPartitionFsInfo(info) != 0) return false;
    PartitionRecord check = *info;
    *sound = CheckPartitionFs(&check) == 0;
    return true;
  }

  // Converts the partition's volume into the request's kind (the request's
  // cluster size, when it names one), as the engine's conversion action
  // does; true when the job answered success.
  bool Convert(const char* name, std::uint8_t kind, std::uint8_t spc, bool sound) {
    PartitionRecord request{};
    request.fsKind = kind;
    request.sectorsPerCluster = spc;
    return Job(name, kind, sound, [&](CPartitionBase* p) { return p->ConvertFs(&request, 0); });
  }
  // Gives the partition's NTFS volume the cluster size.
  bool ChangeClusters(const char* name, std::uint8_t spc, bool sound) {
    PartitionRecord request{};
    request.sectorsPerCluster = spc;
    return Job(name, fscore::kFsNtfs, sound, [&](CPartitionBase* p) { return p->ChangeClusterSize(&request); });
  }

 private:
  template <class Act>
  bool Job(const char* name, std::uint8_t kind, bool sound, Act act) {
    // The kind the job finds (the caller knows already whether it is sound).
    PartitionRecord was{};
    bool checked = false;
    const std::uint8_t from = Identify(&was, &checked) ? was.fsKind : 0xFF;
    m_disk->AllowWrites(m_disk->Sectors());
    EngineError e = zerr::kInternal;
    {
      // The model as the step's apply reads the disk.
      CPc pc;
      auto* disk = new CHardDisk();
      if (disk->InitFromDrive(&pc, 0) != 0 || pc.AdoptDisk(disk) != 0) {
        if (!disk->GetListLink()) delete disk;
        Fail(name, "found no disk to work on");
      }
      CPartitionBase* p = disk->GetNextPartition(nullptr, true, true);
      if (!p || p->GetFirstSector() != fuzzimage::kFirst) Fail(name, "found no partition to work on");
      EnterRealMode();
      e = act(p);
      LeaveRealMode();
    }
    RestartForgetState();
    m_disk->AllowWrites(0);
    if (!sound) return e == 0;
    PartitionRecord now{};
    bool still = false;
    const bool found = Identify(&now, &still);
    if (e != 0) {
      if (!found || now.fsKind != from) Fail(name, "refused the job but left no volume of the kind it found");
      if (!still) Fail(name, "refused the job but left a volume the check refuses");
      return false;
    }
    if (!found || now.fsKind != kind) Fail(name, "left no volume of the kind asked for");
    if (!still) Fail(name, "left a volume the check refuses");
    return true;
  }

  [[noreturn]] static void Fail(const char* job, const char* what) {
    std::fprintf(stderr, "%s %s\n", job, what);
    std::abort();
  }
  fuzzimage::CDisk* m_disk;
};

// The input's two choice bytes and the partition laid from the rest.
template <class Jobs>
int RunOnInput(const std::uint8_t* data, std::size_t size, Jobs jobs) {
  if (size < 2 || size > fuzzimage::kLargestInput) return 0;
  const Choice choice = ChoiceOf(data[0], data[1]);
  fuzzimage::CDisk disk(0x07, kSectors);
  disk.Lay(data + 2, size - 2, false);
  disk.Start();
  {
    CRun run(&disk);
    PartitionRecord info{};
    bool sound = false;
    if (run.Identify(&info, &sound)) jobs(run, info, sound, choice);
  }
  return 0;
}

}  // namespace fuzzconvert
