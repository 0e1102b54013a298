// The engine's own view of the disks, for the tests of the partition
// look-ups: one line per partition, "disk position level first count",
// level 0 for a partition of the disk, 1 for an extended one's logical.
//   holvane-disk-probe ENGINE-FOLDER [all]  (disks from ZDISK_IMAGES)
// With "all", free space is listed too, with type 0.
//   holvane-disk-probe ENGINE-FOLDER archive OUT [PASSWORD]
// archives the first partition of the first disk into OUT, as the backup
// wizards have the engine do it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backup/partition/ArchiveRecords.h"
#include "engine/core/DiskActionRecords.h"
#include "engine/core/EngineStart.h"
#include "engine/core/StubAct.h"
#include "engine/model/PartitionInfo.h"
#include "enginehost/WholeEngine.h"

namespace {
constexpr std::int32_t kActPartitionInfo = 110, kActBuildPc = 128, kActPartitionHandle = 135;

std::uint32_t Handle(std::uint32_t disk, std::uint32_t position, std::uint32_t selector) {
  PartitionHandleQuery q{};
  q.byPosition = selector;
  q.position = position;
  q.disk = disk;
  return stubAct(0, kActPartitionHandle, &q, sizeof q) == 0 ? q.result.Get() : 0;
}

void Print(unsigned disk, unsigned position, int level, const PartitionInfo& p) {
  std::printf("%u %u %d %llu %llu %u\n", disk, position, level, static_cast<unsigned long long>(p.firstSector.Get()),
              static_cast<unsigned long long>(p.sectorCount64.Get()), unsigned(p.typeId));
}

bool Info(std::uint32_t handle, PartitionInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->size = sizeof *info;
  info->partition = handle;
  return stubAct(0, kActPartitionInfo, info, sizeof *info) == 0;
}
// A step with the backup of the partition, applied.
int Archive(std::uint32_t step, std::uint32_t partition, const char* path, const char* password) {
  const std::size_t pathLength = std::strlen(path);
  std::vector<std::uint8_t> record(backup::kBackupPath + pathLength + 1, 0);
  auto* p = reinterpret_cast<backup::BackupParams*>(record.data());
  p->length = std::uint32_t(record.size());
  p->source = partition;
  p->level = 1;
  std::strncpy(p->password, password, 13);
  std::memcpy(record.data() + backup::kBackupPath, path, pathLength);
  if (const std::uint32_t e = stubAct(step, 274, record.data(), std::uint32_t(record.size()))) {
    std::fprintf(stderr, "backup: %u\n", e);
    return 1;
  }
  std::uint8_t apply[4] = {};
  if (const std::uint32_t e = stubAct(step, 262, apply, 4)) {
    std::fprintf(stderr, "applyStep: %u\n", e);
    return 1;
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  const bool archive = argc >= 4 && argc <= 5 && std::strcmp(argv[2], "archive") == 0;
  if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "all") == 0) && !archive) return 2;
  const bool all = argc == 3;
  RegisterWholeEngine();
  std::string module = std::string(argv[1]) + "/./.";
  // As the desktop programs' engine library starts the engine.
  (void)stubAct(0, 528, module.data(), 0);
  if (const std::uint32_t e = InitEngine(0)) {
    std::fprintf(stderr, "InitEngine: %u\n", e);
    return 1;
  }
  // The engine's view of the disks lives in its first step.
  LE32 step{};
  if (const std::uint32_t e = stubAct(0, 258, &step, sizeof step)) {
    std::fprintf(stderr, "openStep: %u\n", e);
    return 1;
  }
  PcRecord pc{};
  if (const std::uint32_t e = stubAct(0, kActBuildPc, &pc, sizeof pc)) {
    std::fprintf(stderr, "buildPcHandle: %u\n", e);
    return 1;
  }
  if (archive) {
    const std::uint32_t first = pc.diskCount ? Handle(pc.disks[0], 0, 0xFFFFFFFF) : 0;
    PartitionInfo p{};
    // The first partition that is not free space.
    std::uint32_t h = first;
    for (std::uint32_t i = 1; h && Info(h, &p) && p.typeId == 0; ++i) h = Handle(pc.disks[0], i, 0xFFFFFFFF);
    const int rc = h ? Archive(step.Get(), h, argv[3], argc == 5 ? argv[4] : "") : 1;
    StopEngine();
    return rc;
  }
  for (unsigned d = 0; d < pc.diskCount && d < kPcRecordDiskRoom; ++d) {
    const std::uint32_t disk = pc.disks[d];
    for (std::uint32_t i = 0;; ++i) {
      const std::uint32_t h = Handle(disk, i, 0xFFFFFFFF);
      PartitionInfo p{};
      if (!h || !Info(h, &p)) break;
      if (p.typeId == 0 && !all) continue;  // free space
      Print(d + 1, i + 1, 0, p);
      if (!(p.stateFlags & kStateExtended)) continue;
      for (std::uint32_t j = 0;; ++j) {
        const std::uint32_t lh = Handle(disk, j, 0);
        PartitionInfo l{};
        if (!lh || !Info(lh, &l)) break;
        if (l.typeId == 0 && !all) continue;  // free space
        Print(d + 1, j + 1, 1, l);
      }
    }
  }
  StopEngine();
  return 0;
}
