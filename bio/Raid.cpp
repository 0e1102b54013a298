// Device-mapper glue of the RAID sets: membership, removal, activation of the
// sets of our own probes, and the "/dev/dm%c" names.
#include "bio/Raid.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdevmapper.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDevice.h"
#include "bio/DmraidGlue.h"

namespace {

std::string MapperDir() { return bio::BioPaths().devRoot + "/mapper"; }

struct DmTaskDeleter {
  void operator()(dm_task* t) const { dm_task_destroy(t); }
};
using DmTask = std::unique_ptr<dm_task, DmTaskDeleter>;

// The device numbers a mapper device depends on; false when it cannot be asked.
bool MapperDeps(const std::string& name, std::vector<dev_t>* out) {
  DmTask t(dm_task_create(DM_DEVICE_DEPS));
  if (!t || !dm_task_set_name(t.get(), name.c_str()) || !dm_task_run(t.get())) return false;
  dm_info info{};
  if (!dm_task_get_info(t.get(), &info) || !info.exists) return false;
  const dm_deps* deps = dm_task_get_deps(t.get());
  if (!deps) return false;
  for (std::uint32_t i = 0; i < deps->count; ++i)
    out->push_back(makedev(major(deps->device[i]), minor(deps->device[i])));
  return true;
}

bool RemoveMapper(const std::string& name) {
  DmTask t(dm_task_create(DM_DEVICE_REMOVE));
  return t && dm_task_set_name(t.get(), name.c_str()) && dm_task_run(t.get());
}

bool CreateMapper(const std::string& name, const std::string& table) {
  // "start length target params"
  unsigned long long start = 0, length = 0;
  char target[64] = {};
  int used = 0;
  if (std::sscanf(table.c_str(), "%llu %llu %63s %n", &start, &length, target, &used) != 3) return false;
  DmTask t(dm_task_create(DM_DEVICE_CREATE));
  return t && dm_task_set_name(t.get(), name.c_str()) &&
         dm_task_add_target(t.get(), start, length, target, table.c_str() + used) && dm_task_run(t.get());
}

// Block devices under the mapper folder: name -> device number.
bool MapperEntries(std::vector<std::pair<std::string, dev_t>>* out) {
  DIR* d = opendir(MapperDir().c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    const std::string p = MapperDir() + "/" + e->d_name;
    if (stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) out->push_back({e->d_name, st.st_rdev});
  }
  closedir(d);
  return true;
}

// The kernel's "dm-N" node of a device number, waited for a bounded time.
std::string KernelNode(dev_t rdev) {
  const std::string dev = bio::BioPaths().devRoot;
  for (int attempt = 0; attempt < 50; ++attempt) {
    DIR* d = opendir(dev.c_str());
    if (d) {
      std::string found;
      while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "dm-", 3) != 0 || e->d_name[3] < '0' || e->d_name[3] > '9') continue;
        struct stat st {};
        const std::string p = dev + "/" + e->d_name;
        if (stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == rdev) {
          found = p;
          break;
        }
      }
      closedir(d);
      if (!found.empty()) return found;
    }
    bio::BioSleep(100);
  }
  return {};
}

// Gives a mapper device (a set, or a partition of a set) its "/dev/dm%c[p]" link.
bool CreateSetName(const std::string& name) {
  const std::string node = MapperDir() + "/" + name;
  struct stat st {};
  if (name.empty() || stat(node.c_str(), &st) != 0) return false;
  const dev_t own = st.st_rdev;
  dev_t numbered = own;
  std::string part;
  std::vector<dev_t> deps;
  std::vector<std::pair<std::string, dev_t>> entries;
  if (MapperDeps(name, &deps) && deps.size() == 1 && MapperEntries(&entries)) {
    for (const auto& [parent, rdev] : entries) {
      if (rdev != deps[0] || name.compare(0, parent.size(), parent) != 0) continue;
      part = name.substr(parent.size());
      while (!part.empty() && (part[0] < '0' || part[0] > '9')) part.erase(0, 1);
      numbered = rdev;
      break;
    }
  }
  const std::string dev = bio::BioPaths().devRoot;
  char letter = 0;
  for (char c = 'a'; c <= 'z' && !letter; ++c) {
    struct stat s {};
    if (stat((dev + "/dm" + c).c_str(), &s) == 0 && s.st_rdev == numbered) letter = c;
  }
  for (char c = 'a'; c <= 'z' && !letter; ++c) {
    struct stat s {};
    if (lstat((dev + "/dm" + c).c_str(), &s) != 0) letter = c;
  }
  if (!letter) return false;
  std::string kernel = KernelNode(own);
  if (kernel.empty()) {
    // Without udev nobody makes the node: make it like the mapper's own.
    kernel = dev + "/dm-" + std::to_string(minor(own));
    if (mknod(kernel.c_str(), S_IFBLK | (st.st_mode & 07777), own) != 0 && errno != EEXIST) {
      bio::BioTrace("CreateSetName %s node errno=%d\n", name.c_str(), errno);
      return false;
    }
  }
  const std::string link = dev + "/dm" + letter + part;
  unlink(link.c_str());
  return symlink(kernel.c_str(), link.c_str()) == 0;
}

extern "C" void DmraidTrace(void*, const char* what, int index, const char* name, const char* path, int result) {
  if (std::strcmp(what, "dev") == 0) {
    bio::BioTrace("dev %d %s %s RAID=%d\n", index, name, path, result);
  } else {
    bio::BioTrace("set %d %s\n", index, name);
  }
}

extern "C" void DmraidSetReady(void*, const char* name) {
  CreateSetName(name);
  // The library maps each partition of a set as the set's name and a number.
  std::vector<std::pair<std::string, dev_t>> entries;
  if (!MapperEntries(&entries)) return;
  const std::string set = name;
  for (const auto& [n, rdev] : entries)
    if (n.size() > set.size() && n.compare(0, set.size(), set) == 0) CreateSetName(n);
}

// Our own probes over the disks of the table.
std::vector<bio::CRaidMember> ProbeTableDisks() {
  std::vector<bio::CRaidMember> members;
  for (int d = 0; !GetDiskPath(d).empty(); ++d) {
    const std::string path = GetDiskPath(d);
    const std::uint64_t sectors = GetDiskSizeSectors(d);
    if (IsImageDisk(d) || path.compare(0, bio::BioPaths().devRoot.size() + 3, bio::BioPaths().devRoot + "/dm") == 0 ||
        sectors < bio::kAdaMetaSectorsFromEnd + 1)
      continue;
    DriveParams dp{};
    if (GetDriveParameters(bio::kDriveBase + d, &dp, 0) != 0) continue;
    std::vector<std::uint8_t> buf(bio::kAdaMetaSectorsFromEnd * 512);
    if (AbsRW(0, &dp, sectors - bio::kAdaMetaSectorsFromEnd, bio::kAdaMetaSectorsFromEnd, buf.data()) != 0) continue;
    bio::CRaidMember m;
    const bool lsi = bio::ProbeLsiv3(buf.data() + buf.size() - 512, 512, &m);
    const bool ada = !lsi && bio::ProbeAda(buf.data(), buf.size(), &m);
    if (!lsi && !ada) continue;
    if (ada) bio::BioTrace("%s\n", path.c_str());
    if (!bio::ControllerIsSataSil(path)) continue;
    m.device = path;
    members.push_back(m);
  }
  return members;
}

}  // namespace

int IsRaidMember(const char* devicePath) {
  if (!devicePath) return -1;
  struct stat st {};
  if (stat(devicePath, &st) != 0) return -1;
  std::vector<std::pair<std::string, dev_t>> entries;
  if (!MapperEntries(&entries)) return -2;
  for (const auto& [name, rdev] : entries) {
    std::vector<dev_t> deps;
    if (!MapperDeps(name, &deps)) continue;
    for (dev_t d : deps)
      if (d == st.st_rdev) return 1;
  }
  return 0;
}

int RemoveMapperLink(const char* linkPath) {
  if (!linkPath) return -1;
  struct stat lst {};
  if (lstat(linkPath, &lst) != 0 || !S_ISLNK(lst.st_mode)) return -1;
  char target[PATH_MAX];
  if (!realpath(linkPath, target)) return -1;
  struct stat st {};
  if (stat(target, &st) != 0) return -1;
  std::vector<std::pair<std::string, dev_t>> entries;
  if (!MapperEntries(&entries)) return -2;
  for (const auto& [name, rdev] : entries) {
    if (rdev != st.st_rdev) continue;
    if (!RemoveMapper(name)) return 0;
    unlink(linkPath);
    unlink(target);
    return 1;
  }
  return -3;
}

int RemoveLinuxRaid() {
  bio::BioTrace("RemoveLinuxRaid\n");
  const std::string prefix = bio::BioPaths().devRoot + "/dm";
  for (int d = 0; !GetDiskPath(d).empty(); ++d) {
    const std::string path = GetDiskPath(d);
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    bio::BioTrace("raid %s\n", path.c_str());
    for (int n = 0; n < 32; ++n) RemoveMapperLink((path + std::to_string(n)).c_str());
  }
  return 0;
}

int MakeLinuxRaid() {
  bio::BioTrace("MakeLinuxRaid\n");
  zbio_dmraid_hooks hooks{nullptr, DmraidTrace, DmraidSetReady};
  // With a fixed list of disks (ZDISK_IMAGES, tests) the library looks at the
  // block devices of that list only, never at the machine's own disks.
  std::vector<std::string> fixed;
  if (bio::GetDiskSource()->FixedDiskList(&fixed)) {
    std::vector<std::string> nodes;
    for (int d = 0; !GetDiskPath(d).empty(); ++d) {
      struct stat st {};
      if (!IsImageDisk(d) && stat(GetDiskPath(d).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) nodes.push_back(GetDiskPath(d));
    }
    if (!nodes.empty()) {
      std::vector<char*> argv;
      for (std::string& n : nodes) argv.push_back(n.data());
      argv.push_back(nullptr);
      zbio_dmraid_activate(&hooks, argv.data());
    }
  } else {
    zbio_dmraid_activate(&hooks, nullptr);
  }
  // The formats libdmraid does not know.
  for (const bio::CRaidSet& set : bio::GroupRaidMembers(ProbeTableDisks())) {
    const std::string table = bio::RaidSetTable(set);
    if (table.empty()) {
      bio::BioTrace("set %s incomplete\n", set.name.c_str());
      continue;
    }
    // Device-mapper is only handed kernel block devices.
    bool blocks = true;
    for (const bio::CRaidMember& m : set.members) {
      struct stat st {};
      blocks = blocks && stat(m.device.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    }
    if (!blocks) {
      bio::BioTrace("set %s %s members are not block devices\n", set.name.c_str(), table.c_str());
      continue;
    }
    const bool ok = CreateMapper(set.name, table);
    bio::BioTrace("set %s %s RAID=%d\n", set.name.c_str(), table.c_str(), ok ? 1 : 0);
    if (!ok) continue;
    CreateSetName(set.name);
    // The set's own partitions get mappings and names like libdmraid's.
    unsigned long long start = 0, length = 0;
    std::sscanf(table.c_str(), "%llu %llu", &start, &length);
    std::uint8_t mbr[512] = {};
    const std::string node = MapperDir() + "/" + set.name;
    const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = fd >= 0 && pread(fd, mbr, sizeof mbr, 0) == static_cast<ssize_t>(sizeof mbr);
    if (fd >= 0) close(fd);
    if (!read) continue;
    for (const auto& [name, line] : bio::RaidPartitionMappings(mbr, sizeof mbr, set.name, length)) {
      if (CreateMapper(name, line)) CreateSetName(name);
    }
  }
  return 0;
}
