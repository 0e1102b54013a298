// Telling the kernel the partitions of changed tables.
#include <dirent.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/Mounts.h"
#include "bio/TextLog.h"

namespace {

struct Part {
  int disk;
  std::uint64_t start;
  std::uint64_t length;
  int id;
};
std::vector<Part> g_snapshot;
bool g_haveSnapshot = false;

// A list handed in is walked at most this far: a cycle in it cannot hang us.
constexpr std::size_t kMaxEntries = 128 * 256;

std::vector<Part> Copy(const PartitionSnapshotEntry* head) {
  std::vector<Part> out;
  for (const PartitionSnapshotEntry* e = head; e && out.size() < kMaxEntries; e = e->next)
    out.push_back({e->disk, e->start, e->length, e->partitionId});
  return out;
}

// The partitions the kernel has for a disk now (from sysfs): number -> start, length.
std::map<int, std::pair<std::uint64_t, std::uint64_t>> KernelPartitions(const std::string& diskPath) {
  std::map<int, std::pair<std::uint64_t, std::uint64_t>> out;
  const std::string name = diskPath.substr(diskPath.rfind('/') + 1);
  const std::string dir = bio::BioPaths().sysRoot + "/block/" + name;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, name.c_str(), name.size()) != 0) continue;
    const std::string part = dir + "/" + e->d_name;
    std::ifstream f(part + "/partition"), s(part + "/start"), z(part + "/size");
    int n = 0;
    std::uint64_t start = 0, size = 0;
    if (f >> n && n > 0 && s >> start && z >> size) out[n] = {start, size};
  }
  closedir(d);
  return out;
}

bool Blkpg(int fd, int op, int number, std::uint64_t start, std::uint64_t length, const std::string& name) {
  blkpg_partition p{};
  p.start = static_cast<long long>(start * 512);
  p.length = static_cast<long long>(length * 512);
  p.pno = number;
  std::snprintf(p.devname, sizeof p.devname, "%s", name.c_str());
  blkpg_ioctl_arg a{};
  a.op = op;
  a.datalen = sizeof p;
  a.data = &p;
  return ioctl(fd, BLKPG, &a) == 0;
}

// The whole table re-read; false when the kernel refused it twice.
bool RereadTable(int fd) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    sync();
    bio::BioSleep(2000);
    const int r = ioctl(fd, BLKRRPART);
    const int err = r == 0 ? 0 : errno;
    DebugLogPrintf(attempt == 0 ? "ioctl errno: %#X (%d)\n" : "ioctl(2) errno: %#X (%d)\n", err, err);
    sync();
    bio::BioSleep(4000);
    if (r == 0) return true;
  }
  return false;
}

}  // namespace

void SetPartitionSnapshot(const PartitionSnapshotEntry* head) {
  g_snapshot = Copy(head);
  g_haveSnapshot = true;
}

EngineError UpdateKernelPartitions(const PartitionSnapshotEntry* head) {
  const std::vector<Part> fresh = Copy(head);
  EngineError result = 0;
  for (int d = 0; !GetDiskPath(d).empty(); ++d) {
    if (IsImageDisk(d)) continue;  // an image file has no kernel partitions
    const std::string path = GetDiskPath(d);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = bioerr::kRestartNeeded;
      continue;
    }
    bool ok = true;
    if (g_haveSnapshot && head) {
      std::map<int, Part> oldParts, newParts;
      for (const Part& p : g_snapshot)
        if (p.disk == d) oldParts[p.id % 256] = p;
      for (const Part& p : fresh)
        if (p.disk == d) newParts[p.id % 256] = p;
      // Everything the kernel knows goes, not only what the snapshot says it
      // was told: a stale snapshot must not leave deleted partitions behind.
      const auto kernel = KernelPartitions(path);
      std::set<int> gone, kept;
      for (const auto& [n, p] : oldParts) gone.insert(n);
      for (const auto& [n, k] : kernel) gone.insert(n);
      const int highestOld = oldParts.empty() ? 0 : oldParts.rbegin()->first;
      for (const auto& [n, p] : newParts)
        if (n > highestOld) gone.insert(n);
      // A partition the kernel already has with the same bounds stays as it is,
      // so an unchanged partition in use does not block the update.
      for (const auto& [n, p] : newParts) {
        auto k = kernel.find(n);
        if (k != kernel.end() && k->second == std::make_pair(p.start, p.length)) kept.insert(n);
      }
      for (int n : gone) {
        if (kept.count(n)) continue;
        if (!Blkpg(fd, BLKPG_DEL_PARTITION, n, 0, 0, "") && errno != ENXIO) {
          DebugLogPrintf("BLKPG delete %s %d errno: %d\n", path.c_str(), n, errno);
          ok = false;
        }
      }
      for (const auto& [n, p] : newParts) {
        if (kept.count(n)) continue;
        if (!Blkpg(fd, BLKPG_ADD_PARTITION, n, p.start, p.length, GetPartitionDeviceName(p.id))) {
          DebugLogPrintf("BLKPG add %s %d errno: %d\n", path.c_str(), n, errno);
          ok = false;
        }
      }
    } else {
      ok = RereadTable(fd);
    }
    close(fd);
    if (!ok) result = bioerr::kRestartNeeded;
  }
  g_snapshot = fresh;
  g_haveSnapshot = head != nullptr;
  return result;
}
