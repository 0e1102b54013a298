// One partition backed up into an archive, or an archive restored onto a
// partition of the same size, through the engine's entry point: the step is
// planned and applied, and the elapsed seconds printed.
// backup_vs_partclone.sh compares that with partclone piped through zstd.
//
//   zpart-archive backup DISK PARTITION ARCHIVE [LEVEL]
//   zpart-archive restore ARCHIVE DISK PARTITION
// PARTITION counts the disk's primary partitions from 0.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backup/partition/ArchiveRecords.h"
#include "common/Packed.h"
#include "engine/core/EngineStart.h"
#include "engine/core/StubAct.h"
#include "enginehost/WholeEngine.h"
#include "platform/trannic/trannic.h"

namespace {

// A partition's handle in a step by its identity fields (action 302).
std::uint32_t PartitionHandle(std::uint32_t step, std::uint32_t number) {
  std::uint8_t rec[160] = {};
  zbits::PutLE32(rec, 13);
  zbits::PutLE32(rec + 8, number);
  zbits::PutLE32(rec + 24, 1);
  if (stubAct(step, 302, rec, sizeof rec) != 0) return 0;
  return zbits::GetLE32(rec + 156);
}

EngineError Backup(std::uint32_t step, std::uint32_t number, const std::string& path, std::uint32_t level) {
  std::vector<std::uint8_t> rec(backup::kBackupPath + path.size() + 1, 0);
  auto* p = reinterpret_cast<backup::BackupParams*>(rec.data());
  p->length = std::uint32_t(rec.size());
  p->source = PartitionHandle(step, number);
  p->flags = backup::kBackupAutoNames;
  p->level = level;
  std::memcpy(rec.data() + backup::kBackupPath, path.c_str(), path.size());
  return stubAct(step, 274, rec.data(), std::uint32_t(rec.size()));
}

EngineError Restore(std::uint32_t step, std::uint32_t number, const std::string& path) {
  std::vector<std::uint8_t> rec(backup::kRestoreReference + trannic::kReferenceRoom, 0);
  const std::size_t n =
      trannic::MakeFileReference(rec.data() + backup::kRestoreReference, trannic::kReferenceRoom, 6, 0, "", path.c_str());
  if (n == 0) return 69642;
  rec.resize(backup::kRestoreReference + n);
  auto* r = reinterpret_cast<backup::RestoreParams*>(rec.data());
  r->length = std::uint32_t(rec.size());
  r->target = PartitionHandle(step, number);
  r->mode = 4;
  return stubAct(step, 272, rec.data(), std::uint32_t(rec.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const bool backingUp = argc >= 5 && std::strcmp(argv[1], "backup") == 0;
  const bool restoring = argc >= 5 && std::strcmp(argv[1], "restore") == 0;
  if (!backingUp && !restoring) {
    std::fprintf(stderr, "usage: %s backup DISK PARTITION ARCHIVE [LEVEL]\n       %s restore ARCHIVE DISK PARTITION\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::string disk = backingUp ? argv[2] : argv[3];
  const std::uint32_t number = std::uint32_t(std::strtoul(backingUp ? argv[3] : argv[4], nullptr, 10));
  const std::string archive = backingUp ? argv[4] : argv[2];
  const std::uint32_t level = backingUp && argc > 5 ? std::uint32_t(std::strtoul(argv[5], nullptr, 10)) : 1;
  char tmpl[] = "/tmp/zpart-archive-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string top = tmpl, folder = top + "/eng";
  ::mkdir(folder.c_str(), 0700);
  ::setenv("ZDISK_IMAGES", disk.c_str(), 1);
  std::string module = folder + "/./.";
  stubAct(0, 528, module.data(), 0);
  EngineError e = StartWholeEngine(0);
  if (e != 0) {
    std::fprintf(stderr, "the engine did not start over %s: %u\n", disk.c_str(), unsigned(e));
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::uint8_t stepRec[4] = {};
  e = stubAct(0, 258, stepRec, sizeof stepRec);
  const std::uint32_t step = zbits::GetLE32(stepRec);
  if (e == 0) e = backingUp ? Backup(step, number, archive, level) : Restore(step, number, archive);
  std::uint8_t applyRec[4] = {};
  if (e == 0) e = stubAct(step, 262, applyRec, sizeof applyRec);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  StopEngine();
  const std::string cleanup = "rm -rf '" + top + "'";
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", top.c_str());
  if (e != 0) {
    std::fprintf(stderr, "the %s failed: %u\n", argv[1], unsigned(e));
    return 1;
  }
  std::printf("%.3f\n", s);
  return 0;
}
