// The marks of restores being written, and the restores a start finds cut
// short.
#include "backup/partition/PartitionArchiveInternal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bio/TextLog.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/core/Step.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "vossel/vossel.h"

namespace backup {

namespace {

// The mark of a restore being written, in the engine folder: the disk,
// the partition's first sector and size, its number, whether it is primary,
// the stage it has reached and the failure it ended with (0 while it runs),
// and the archive's file name. It is durable before the target is touched
// and removed only once the restore is complete.
// One mark per partition, so that a later restore elsewhere keeps it.
constexpr char kRestoreMarkName[] = "restore-unfinished-";
constexpr std::uint32_t kRestoreMarkMagic = 0x32535252;
constexpr std::size_t kRestoreMarkFixed = 32, kRestoreMarkPath = 4096;
// The mark as the first versions wrote it: no stage, no failure.
constexpr std::uint32_t kRestoreMarkMagicFirst = 0x54535252;
constexpr std::size_t kRestoreMarkFixedFirst = 24;

std::string RestoreMarkPath(std::uint32_t disk, std::uint32_t first) {
  return EngineFolder() + "/" + kRestoreMarkName + std::to_string(disk) + "-" + std::to_string(first);
}

std::string RestoreMarkPath(CPartitionBase* target) {
  return RestoreMarkPath(target->GetDiskIndex(), std::uint32_t(target->GetFirstSector()));
}

}  // namespace

EngineError WriteRestoreMark(CPartitionBase* target, const char* archiveName, std::uint32_t stage,
                             EngineError result) {
  const std::size_t n = archiveName ? strnlen(archiveName, kRestoreMarkPath - 1) : 0;
  std::vector<std::uint8_t> mark(kRestoreMarkFixed + n, 0);
  zbits::PutLE32(&mark[0], kRestoreMarkMagic);
  zbits::PutLE32(&mark[4], target->GetDiskIndex());
  zbits::PutLE32(&mark[8], std::uint32_t(target->GetFirstSector()));
  zbits::PutLE32(&mark[12], std::uint32_t(target->GetSectorCount()));
  zbits::PutLE32(&mark[16], target->GetPartitionNumber());
  zbits::PutLE32(&mark[20], target->IsPrimary() ? 1 : 0);
  zbits::PutLE32(&mark[24], stage);
  zbits::PutLE32(&mark[28], result);
  if (n) std::memcpy(&mark[kRestoreMarkFixed], archiveName, n);
  const std::string path = RestoreMarkPath(target), temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return zerr::kCantOpenFile;
  bool ok = ::write(fd, mark.data(), mark.size()) == ssize_t(mark.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return zerr::kWriteFile;
  }
  return 0;
}

EngineError RemoveRestoreMark(CPartitionBase* target) {
  return ::unlink(RestoreMarkPath(target).c_str()) == 0 ? 0 : zerr::kWriteFile;
}

std::vector<UnfinishedRestore> ListUnfinishedRestores() {
  std::vector<UnfinishedRestore> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(EngineFolder(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kRestoreMarkName, 0) != 0 || name.find('.') != std::string::npos) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> mark(kRestoreMarkFixed + kRestoreMarkPath, 0);
    const ssize_t got = fd >= 0 ? ::read(fd, mark.data(), mark.size() - 1) : -1;
    if (fd >= 0) ::close(fd);
    // A mark that cannot be read still tells of a restore cut short.
    UnfinishedRestore r;
    const std::uint32_t magic = got >= 16 ? zbits::GetLE32(&mark[0]) : 0;
    const std::size_t fixed = magic == kRestoreMarkMagicFirst ? kRestoreMarkFixedFirst : kRestoreMarkFixed;
    if (magic == kRestoreMarkMagic || magic == kRestoreMarkMagicFirst) {
      r.disk = zbits::GetLE32(&mark[4]);
      r.first = zbits::GetLE32(&mark[8]);
      r.sectors = zbits::GetLE32(&mark[12]);
      if (got >= ssize_t(fixed)) {
        r.number = zbits::GetLE32(&mark[16]);
        r.primary = zbits::GetLE32(&mark[20]) != 0;
        if (fixed == kRestoreMarkFixed) {
          r.stage = zbits::GetLE32(&mark[24]);
          r.result = zbits::GetLE32(&mark[28]);
        }
        r.archive.assign(reinterpret_cast<const char*>(&mark[fixed]), std::size_t(got) - fixed);
      }
    }
    found.push_back(std::move(r));
  }
  return found;
}

EngineError CheckUnfinishedRestore(std::uint32_t* disk, std::uint32_t* first, std::uint32_t* sectors) {
  *disk = *first = *sectors = 0;
  const std::vector<UnfinishedRestore> found = ListUnfinishedRestores();
  if (found.empty()) return 0;
  *disk = found[0].disk;
  *first = found[0].first;
  *sectors = found[0].sectors;
  return kRestoreUnfinished;
}

namespace {

// The report's last part: the partition holds no volume, or (a restore
// into free space, which enters its partition into the table only once its
// data is whole) no partition was made and the space stays free, or the
// table took the partition over its whole volume.
constexpr std::uint32_t kRestoreLeftNoVolume = 2433;
constexpr std::uint32_t kRestoreLeftFreeSpace = 2434;
constexpr std::uint32_t kRestoreLeftWhole = 2438;
// Why it is unfinished when it never ended.
constexpr std::uint32_t kRestoreCut = 2437;

// Whether the disk the mark names is there and its table holds no
// partition at the mark's first sector: then nothing names the sectors
// the restore wrote.
bool NoPartitionThere(const UnfinishedRestore& r) {
  CStep* root = ResolveStep(0);
  CPc* pc = root ? root->GetPc() : nullptr;
  CHardDisk* disk = pc ? pc->FindDiskByIndex(r.disk) : nullptr;
  if (!disk || r.sectors == 0) return false;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, true); p; p = disk->GetNextPartition(p, true, true))
    if (!p->IsFreeSpace() && !p->IsExtended() && p->GetFirstSector() <= r.first && r.first <= p->GetLastSector())
      return false;
  return true;
}

}  // namespace

std::size_t ReportUnfinishedRestores() {
  const std::vector<UnfinishedRestore> found = ListUnfinishedRestores();
  for (const UnfinishedRestore& r : found) {
    // The restore's own line, then what it left.
    const char* format = getMessage(r.primary ? 630 : 631);
    char what[1024] = {};
    if (format)
      std::snprintf(what, sizeof what, format, unsigned(r.number), unsigned(r.disk),
                    r.archive.empty() ? "?" : r.archive.c_str());
    // A mark whose restore never ended was left by a power loss or a crash.
    const char* why = r.result != 0 ? getErrorDescription(r.result) : getMessage(kRestoreCut);
    const bool free = NoPartitionThere(r);
    const bool whole = !free && r.stage == kRestoreWritingTable;
    const char* left = getMessage(free ? kRestoreLeftFreeSpace : whole ? kRestoreLeftWhole : kRestoreLeftNoVolume);
    char line[1400];
    std::snprintf(line, sizeof line, left && *left ? left : "%s: %s (sectors %u-%u)", what, why ? why : "",
                  unsigned(r.first), unsigned(r.first + (r.sectors ? r.sectors - 1 : 0)));
    // Reported once: no table entry names those sectors, or the one that
    // does names a whole volume, so there is nothing to restore again, as
    // after a restore there that failed.
    if (free || whole) (void)::unlink(RestoreMarkPath(r.disk, r.first).c_str());
    static constexpr std::int32_t kRestoreCode = 272;
    LogLineToUser(line, kRestoreCode);
  }
  return found.size();
}

}  // namespace backup
