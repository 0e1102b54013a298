// Mounts, remembered mounts, drive-letter links, free space and media types.
#include "bio/Mounts.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/swap.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <list>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/TextLog.h"
#include "common/MountSource.h"

const char* const FsKindNames[24] = {"vfat", "vfat",   "vfat",  "hpfs",  "ntfs",    "ext2",  "swap", "swap",
                                     "ext3", "reiserfs", "bfs", "cramfs", "minix", "umsdos", "msdos", "iso9660",
                                     "vxfs", "romfs",  "qnx4",  "udf",   "jfs",     "zynk",  "ntfs", "hfs"};

namespace {

// What a mount was (to make it again) and its flags word (0 for a swap area),
// under the partition's device that it was taken off: its source may name
// the same bytes otherwise (a link, a loop device over the partition).
struct SavedMount : bio::MountBack {
  std::string partition;
  std::uint32_t flags = 0;
};
std::list<SavedMount> g_saved;

bool ReadText(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Piece by piece: a whole-stream copy takes a failure half way (a read
  // error, a failed allocation) for the end of the text, and a mount table
  // cut short would say a mounted partition is free.
  std::string text;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return false;
  *out = std::move(text);
  return true;
}

// Decodes the octal escapes the kernel writes for blanks, tabs, newlines and
// backslashes in mount table fields.
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
        s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string MountsPath() { return bio::BioPaths().procRoot + "/mounts"; }

std::vector<std::string> SplitOptions(const std::string& options) {
  std::vector<std::string> out;
  std::stringstream ss(options);
  std::string word;
  while (std::getline(ss, word, ',')) {
    if (!word.empty()) out.push_back(word);
  }
  return out;
}

std::string JoinOptions(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ",") + w;
  return out;
}

// A name that can only be a program's: no path, nothing read as an option.
bool IsPlainProgramName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '-' || name[0] == '.') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// The first executable file of that name in the program folders, or "".
std::string FindProgram(const std::string& name) {
  if (!IsPlainProgramName(name)) return {};
  for (const std::string& folder : bio::BioPaths().programFolders) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Joins a relative link target to the folder of the link, without ever
// changing the process's current directory, and removes "." and "..".
std::string JoinLink(const std::string& link, const std::string& target) {
  std::string path = target;
  if (target.empty() || target[0] != '/') {
    const std::size_t slash = link.rfind('/');
    path = (slash == std::string::npos ? std::string(".") : link.substr(0, slash)) + "/" + target;
  }
  std::vector<std::string> parts;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string CompatibleName(const std::string& path) {
  const std::string dev = bio::BioPaths().devRoot + "/";
  if (path.compare(0, dev.size(), dev) != 0) return path;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return path;
  const std::string classic = bio::ClassicDevfsName(path.substr(dev.size()), major(st.st_rdev), minor(st.st_rdev));
  return classic.empty() ? path : dev + classic;
}

bool SameDeviceDepth(const std::string& a, const std::string& b, int depth) {
  if (a == b) return true;
  const std::string ca = CompatibleName(a), cb = CompatibleName(b);
  if (ca == b || a == cb || ca == cb) return true;
  if (depth <= 0) return false;  // a loop of links
  char buf[PATH_MAX];
  for (int side = 0; side < 2; ++side) {
    const std::string& p = side == 0 ? a : b;
    const ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    const std::string resolved = JoinLink(p, std::string(buf, static_cast<std::size_t>(n)));
    if (side == 0 ? SameDeviceDepth(resolved, b, depth - 1) : SameDeviceDepth(a, resolved, depth - 1)) return true;
  }
  return false;
}

// The bytes a device holds, for finding its mounts whatever names them;
// false when the path names no file or block device.
bool DeviceExtent(const std::string& device, zmount::Extent* out) {
  return !device.empty() && zmount::ExtentOf(device, out, bio::BioPaths().sysRoot);
}

// Whether a mount table's source is the device: by its name or its links,
// or by the bytes it holds (a loop device over it, a partition node of
// another name), which a mount under any name reaches.
bool SourceIsDevice(const std::string& source, const std::string& device, const zmount::Extent* extent) {
  return bio::IsSameDevice(source, device) ||
         (extent != nullptr && zmount::SourceReaches(source, *extent, bio::BioPaths().sysRoot));
}

SavedMount* FindSaved(const std::string& device) {
  for (SavedMount& m : g_saved)
    if (m.partition == device) return &m;
  return nullptr;
}

bool IsActiveSwap(const std::string& device) {
  std::string text;
  if (!ReadText(bio::BioPaths().procRoot + "/swaps", &text)) return false;
  for (const std::string& d : bio::ParseSwaps(text))
    if (d == device || bio::IsSameDevice(d, device)) return true;
  return false;
}

std::string DirOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LinkPath(char letter) {
  return bio::BioPaths().driveLinkRoot + "/" + std::string(1, letter) + ":";
}

}  // namespace

namespace bio {

std::uint32_t MountFlagsFromOptions(const std::string& options) {
  std::uint32_t flags = 0xC0ED0000u;
  static const struct {
    const char* word;
    std::uint32_t bit;
  } kWords[] = {{"ro", 1}, {"noexec", 8}, {"nosuid", 2}, {"nodev", 4}, {"sync", 16}, {"mand", 64}, {"noatime", 1024}};
  std::stringstream ss(options);
  std::string word;
  while (std::getline(ss, word, ',')) {
    for (const auto& w : kWords)
      if (word == w.word) flags |= w.bit;
  }
  return flags;
}

std::vector<MountEntry> ParseMountTable(const std::string& text) {
  std::vector<MountEntry> out;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    MountEntry e;
    if (!(fields >> e.device >> e.dir >> e.type >> e.options)) continue;
    e.device = Unescape(e.device);
    e.dir = Unescape(e.dir);
    e.type = Unescape(e.type);
    e.options = Unescape(e.options);
    e.flags = MountFlagsFromOptions(e.options);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> ParseSwaps(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string dev;
    if (!(fields >> dev)) continue;
    if (first && dev == "Filename") {
      first = false;
      continue;
    }
    first = false;
    out.push_back(Unescape(dev));
  }
  return out;
}

bool IsSameDevice(const std::string& a, const std::string& b) { return SameDeviceDepth(a, b, 16); }

bool FindDeviceMount(const std::string& device, std::string* dir, std::string* type, std::uint32_t* flags) {
  struct stat st {};
  const bool isRoot = stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && GetRootDeviceNumber() != 0 &&
                      st.st_rdev == GetRootDeviceNumber();
  zmount::Extent extent;
  const bool known = DeviceExtent(device, &extent);
  std::string text;
  if (ReadText(MountsPath(), &text)) {
    for (const MountEntry& e : ParseMountTable(text)) {
      if (SourceIsDevice(e.device, device, known ? &extent : nullptr) || (isRoot && e.device == "/dev/root")) {
        *dir = e.dir;
        *type = e.type;
        *flags = e.flags;
        return true;
      }
    }
  }
  if (IsActiveSwap(device)) {
    dir->clear();
    *type = "swp";
    *flags = 0;
    return true;
  }
  if (const SavedMount* m = FindSaved(device)) {
    *dir = m->dir;
    *type = m->type;
    *flags = m->flags;
    return true;
  }
  return false;
}

bool IsFuseType(const std::string& type) {
  return type == "fuse" || type == "fuseblk" || type.compare(0, 5, "fuse.") == 0 || type.compare(0, 8, "fuseblk.") == 0;
}

std::string FuseHelperOf(const std::string& type, const std::string& device) {
  for (const std::string prefix : {"fuseblk.", "fuse."}) {
    if (type.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string subtype = type.substr(prefix.size());
    return IsPlainProgramName(subtype) ? subtype : std::string();
  }
  if (type != "fuseblk") return {};
  // The kernel does not name the program of a plain "fuseblk" mount: the file
  // system on the device says which one serves it.
  const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char boot[16] = {};
  const ssize_t n = pread(fd, boot, sizeof boot, 0);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof boot)) return {};
  if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) return "ntfs-3g";
  if (std::memcmp(boot + 3, "EXFAT   ", 8) == 0) return "exfat-fuse";
  return {};
}

bool FindMountInfo(const std::string& dir, std::string* type) {
  std::string text;
  if (!ReadText(BioPaths().procRoot + "/self/mountinfo", &text)) return false;
  bool found = false;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream in(line);
    std::vector<std::string> fields;
    std::string f;
    while (in >> f) fields.push_back(f);
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 7 || dash + 2 >= fields.size() || Unescape(fields[4]) != dir) continue;
    *type = Unescape(fields[dash + 1]);
    found = true;  // a later line is a mount over it: the last one is what is seen
  }
  return found;
}

std::uint32_t KernelMountFlags(const std::string& options, std::string* data) {
  static const struct {
    const char* word;
    std::uint32_t bit;
  } kFlags[] = {{"rw", 0},
                {"ro", MS_RDONLY},
                {"nosuid", MS_NOSUID},
                {"nodev", MS_NODEV},
                {"noexec", MS_NOEXEC},
                {"sync", MS_SYNCHRONOUS},
                {"mand", MS_MANDLOCK},
                {"dirsync", MS_DIRSYNC},
                {"noatime", MS_NOATIME},
                {"nodiratime", MS_NODIRATIME},
                {"relatime", MS_RELATIME},
                {"strictatime", MS_STRICTATIME},
                {"lazytime", MS_LAZYTIME},
                // Shown by the security module, not an option of the file system.
                {"seclabel", 0}};
  std::uint32_t flags = 0xC0ED0000u;
  std::vector<std::string> rest;
  for (const std::string& w : SplitOptions(options)) {
    bool flag = false;
    for (const auto& k : kFlags) {
      if (w != k.word) continue;
      flags |= k.bit;
      flag = true;
    }
    if (!flag) rest.push_back(w);
  }
  if (data) *data = JoinOptions(rest);
  return flags;
}

std::string FuseHelperOptions(const std::string& options) {
  static const char* const kKernelOwn[] = {"user_id", "group_id", "blksize", "max_read", "rootmode", "fd"};
  std::vector<std::string> kept;
  for (const std::string& w : SplitOptions(options)) {
    const std::string key = w.substr(0, w.find('='));
    bool own = false;
    for (const char* k : kKernelOwn) own = own || key == k;
    if (!own) kept.push_back(w);
  }
  return JoinOptions(kept);
}

std::vector<std::string> FuseMountCommand(const MountBack& m) {
  // Both names come from the mount table: an absolute path can never be read
  // as an option by the program.
  if (m.device.empty() || m.device[0] != '/' || m.dir.empty() || m.dir[0] != '/') return {};
  const std::string options = FuseHelperOptions(m.options);
  const bool known = IsPlainProgramName(m.fuseHelper);
  const std::string mount = FindProgram("mount");
  const std::string helper = known ? FindProgram("mount." + m.fuseHelper) : std::string();
  std::vector<std::string> argv;
  if (!mount.empty() && (!known || !helper.empty())) {
    // mount(8) runs "mount.X" for "-t X", or finds the type itself.
    argv = {mount};
    if (known) argv.insert(argv.end(), {"-t", m.fuseHelper});
    if (!options.empty()) argv.insert(argv.end(), {"-o", options});
    argv.insert(argv.end(), {m.device, m.dir});
    return argv;
  }
  const std::string program = !helper.empty() ? helper : known ? FindProgram(m.fuseHelper) : std::string();
  if (program.empty()) return {};
  argv = {program, m.device, m.dir};
  if (!options.empty()) argv.insert(argv.end(), {"-o", options});
  return argv;
}

EngineError MountBackAsItWas(const MountBack& m) {
  if (IsFuseType(m.type)) {
    // mount(2) cannot start the program that serves a FUSE volume.
    const std::vector<std::string> argv = FuseMountCommand(m);
    if (argv.empty()) {
      BioTrace("RemountPartition dev=%s path=%s type=%s no mount program\n", m.device.c_str(), m.dir.c_str(),
               m.type.c_str());
      return bioerr::kCantMount;
    }
    int status = RunProgram(argv);
    if (status != 0) {
      // The program of the unmount may still be letting the device go.
      BioTrace("mount sleep\n");
      BioSleep(1000);
      status = RunProgram(argv);
    }
    if (status == 0) return 0;
    BioTrace("RemountPartition dev=%s path=%s program=%s status=%d\n", m.device.c_str(), m.dir.c_str(),
             argv[0].c_str(), status);
    return bioerr::kCantMount;
  }
  std::string data;
  const std::uint32_t flags = KernelMountFlags(m.options, &data);
  if (mount(m.device.c_str(), m.dir.c_str(), m.type.c_str(), flags, data.empty() ? nullptr : data.c_str()) == 0)
    return 0;
  int err = errno;
  if (!data.empty() && err == EINVAL) {
    // An option the kernel shows but does not take back: the volume is
    // mounted with its flags (read-only stays read-only) rather than not at all.
    BioTrace("RemountPartition dev=%s path=%s options=%s refused\n", m.device.c_str(), m.dir.c_str(), data.c_str());
    if (mount(m.device.c_str(), m.dir.c_str(), m.type.c_str(), flags, nullptr) == 0) return 0;
    err = errno;
  }
  BioTrace("RemountPartition dev=%s path=%s errno=%d\n", m.device.c_str(), m.dir.c_str(), err);
  return bioerr::kCantMount;
}

bool IsSystemDirectory(const std::string& dir) {
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) return true;  // unresolvable: refuse
  const std::string r = real;
  static const char* const kSystem[] = {"/",     "/bin",  "/boot", "/dev", "/etc",  "/home", "/lib", "/lib32",
                                        "/lib64", "/libx32", "/media", "/mnt", "/opt", "/proc", "/root", "/run",
                                        "/sbin", "/srv",  "/sys",  "/tmp", "/usr",  "/var"};
  for (const char* s : kSystem)
    if (r == s) return true;
  for (const char* tree : {"/proc/", "/sys/", "/dev/", "/usr/", "/etc/", "/boot/", "/bin/", "/sbin/", "/lib/"})
    if (r.compare(0, std::strlen(tree), tree) == 0) return true;
  return false;
}

}  // namespace bio

int IsFSMountable(unsigned fsIndex) {
  if (fsIndex > 23) return 0;
  const std::string name = FsKindNames[fsIndex];
  static const char* const kModules[] = {"vfat", "hpfs", "ext2", "ext3", "reiserfs", "zynk", "ntfs"};
  bool module = false;
  for (const char* m : kModules) module = module || name == m;
  if (module) {
    bio::RunProgram({"modprobe", "-q", name});
  } else {
    bio::BioTrace("IsFSMountable %s\n", name.c_str());
  }
  std::ifstream in(bio::BioPaths().procRoot + "/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    if (fields >> first && first == name) return 1;
  }
  return 0;
}

EngineError MountLinuxPartition(int partitionId, int fsIndex, const char* dirArg, unsigned flags,
                                const char* flagText) {
  const std::string dev = GetPartitionDeviceName(partitionId);
  const char* name = fsIndex >= 0 && fsIndex <= 23 ? FsKindNames[fsIndex] : "";
  const char* ftext = flagText ? flagText : "";
  if (!dirArg || !*dirArg) {
    bio::BioTrace("MountLinuxPartition dev=%s type=%s path=%s flg=%s\n", dev.c_str(), name, dirArg ? dirArg : "", ftext);
    return 0;
  }
  if (fsIndex < 0 || fsIndex > 23 || dev.empty()) return bioerr::kCantMount;
  std::string dir = dirArg;
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // A caller's folder is mounted over only when it is a plain existing folder
  // outside the system's own.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || bio::IsSystemDirectory(dir)) {
    bio::BioTrace("MountLinuxPartition refused path=%s\n", dir.c_str());
    return zerr::kBadParameter;
  }
  const bool plain = fsIndex == 3 || fsIndex == 5 || fsIndex == 8 || fsIndex == 9;
  const char* options = plain ? "" : "iocharset=utf8";
  if (mount(dev.c_str(), dir.c_str(), name, flags, options) == 0) return 0;
  bio::BioTrace("mount sleep\n");
  bio::BioSleep(1000);
  if (mount(dev.c_str(), dir.c_str(), name, flags, options) == 0) return 0;
  const int err = errno;
  bio::BioTrace("MountLinuxPartition dev=%s type=%s path=%s flg=%s err=%d errno=%d\n", dev.c_str(), name, dir.c_str(),
                ftext, -1, err);
  return bioerr::kCantMount;
}

EngineError UmountLinuxPartition(const char* dir, int* flags, char* type, int typeSize) {
  if (!dir) return zerr::kBadParameter;
  std::string text;
  if (!ReadText(MountsPath(), &text)) return zerr::kCantOpenFile;
  for (const bio::MountEntry& e : bio::ParseMountTable(text)) {
    if (e.dir != dir) continue;
    if (flags) *flags = static_cast<int>(e.flags);
    if (type && typeSize > 0) std::snprintf(type, static_cast<std::size_t>(typeSize), "%s", e.type.c_str());
    break;
  }
  if (umount(dir) == 0 || errno == EINVAL) return 0;
  bio::BioTrace("UmountLinuxPartition dir=%s err=%d errno=%d\n", dir, -1, errno);
  return bioerr::kCantUmount;
}

int UnmountPartition(int partitionId) {
  const std::string dev = GetPartitionDeviceName(partitionId);
  if (dev.empty()) return 0;
  std::string dir, type, options;
  std::uint32_t flags = 0;
  SavedMount* known = FindSaved(dev);
  // A remembered mount only answers where the device was; what counts is
  // whether it is mounted now.
  zmount::Extent extent;
  const bool haveExtent = DeviceExtent(dev, &extent);
  std::string text, source = dev;
  bool mounted = false;
  if (ReadText(MountsPath(), &text)) {
    for (const bio::MountEntry& e : bio::ParseMountTable(text)) {
      if (SourceIsDevice(e.device, dev, haveExtent ? &extent : nullptr)) {
        source = e.device;
        dir = e.dir;
        type = e.type;
        options = e.options;
        flags = e.flags;
        mounted = true;
        break;
      }
    }
  }
  const bool swap = !mounted && IsActiveSwap(dev);
  if (!mounted && !swap) return 1;
  SavedMount node;
  node.partition = dev;
  node.device = source;
  node.dir = swap ? std::string() : dir;
  node.type = swap ? std::string("swp") : type;
  node.flags = swap ? 0 : flags;
  if (!swap) {
    // Whatever is needed to mount it back the way the system did, read while
    // it is still mounted.
    node.options = options;
    std::string infoType;
    if (bio::FindMountInfo(dir, &infoType) && bio::IsFuseType(infoType)) node.type = infoType;
    if (bio::IsFuseType(node.type)) node.fuseHelper = bio::FuseHelperOf(node.type, dev);
  }
  if (swap) {
    // The engine is about to write to the area: it must not stay in use.
    if (swapoff(dev.c_str()) != 0) {
      bio::BioTrace("UnmountPartition swapoff dev=%s errno=%d\n", dev.c_str(), errno);
      if (known) g_saved.remove_if([&](const SavedMount& m) { return m.partition == dev; });
      return 0;
    }
  } else if (UmountLinuxPartition(dir.c_str(), nullptr, nullptr, 0) != 0) {
    if (known) g_saved.remove_if([&](const SavedMount& m) { return m.partition == dev; });
    return 0;
  }
  if (known) {
    *known = node;
  } else {
    g_saved.push_back(node);
  }
  return 1;
}

EngineError RemountPartition(int partitionId) {
  const std::string dev = GetPartitionDeviceName(partitionId);
  SavedMount* m = dev.empty() ? nullptr : FindSaved(dev);
  if (!m) return zerr::kBadObjectType;
  const SavedMount node = *m;
  g_saved.remove_if([&](const SavedMount& s) { return s.partition == dev; });
  if (node.flags == 0) {
    const int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      int ro = 0;
      ioctl(fd, BLKROSET, &ro);
      close(fd);
    }
    if (node.type == "swp" && swapon(dev.c_str(), 0) != 0) return bioerr::kCantMount;
    return 0;
  }
  return bio::MountBackAsItWas(node);
}

void GetPartitionMountPoint(int partitionId, char* out, int size) {
  if (!out || size <= 0) return;
  out[0] = '\0';
  const std::string dev = GetPartitionDeviceName(partitionId);
  std::string dir, type;
  std::uint32_t flags = 0;
  if (!dev.empty() && bio::FindDeviceMount(dev, &dir, &type, &flags))
    std::snprintf(out, static_cast<std::size_t>(size), "%s", dir.c_str());
}

void GetDiskRangeMountPoint(int diskIndex, std::uint64_t first, std::uint64_t count, char* out, int size) {
  if (!out || size <= 0) return;
  out[0] = '\0';
  zmount::Extent disk;
  if (count == 0 || !DeviceExtent(GetDiskPath(diskIndex), &disk)) return;
  const zmount::Extent range = zmount::SubExtent(disk, first * 512, count * 512);
  std::string text;
  if (!ReadText(MountsPath(), &text)) return;
  for (const bio::MountEntry& e : bio::ParseMountTable(text)) {
    if (!zmount::SourceReaches(e.device, range, bio::BioPaths().sysRoot)) continue;
    std::snprintf(out, static_cast<std::size_t>(size), "%s", e.dir.c_str());
    return;
  }
}

int GetPartitionDriveLetter(int partitionId) {
  // The partition's name by the simpler rule of the drive links.
  const int index = partitionId / 256 - 1;
  const std::string disk = GetDiskPath(index);
  if (partitionId <= 0 || disk.empty()) return 256;
  const unsigned n = static_cast<unsigned>(partitionId % 256);
  std::string name = disk;
  if (disk.size() >= 11 && disk.compare(disk.size() - 4, 3, "c0d") == 0) name += "p";
  name += std::to_string(n);
  const std::string real = GetPartitionDeviceName(partitionId);
  char target[PATH_MAX];
  std::string nodeTarget;
  if (const ssize_t t = readlink(real.c_str(), target, sizeof target - 1); t > 0)
    nodeTarget = JoinLink(real, std::string(target, static_cast<std::size_t>(t)));
  std::string text;
  const bool haveMounts = ReadText(MountsPath(), &text);
  const std::vector<bio::MountEntry> mounts = haveMounts ? bio::ParseMountTable(text) : std::vector<bio::MountEntry>();
  DIR* d = opendir(bio::BioPaths().driveLinkRoot.c_str());
  if (!d) return 256;
  int answer = 256;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = bio::BioPaths().driveLinkRoot + "/" + e->d_name;
    const ssize_t t = readlink(link.c_str(), target, sizeof target - 1);
    if (t <= 0) continue;
    const std::string dir(target, static_cast<std::size_t>(t));
    std::string device;
    for (const bio::MountEntry& m : mounts) {
      if (m.dir != dir) continue;
      device = m.device;
      const std::size_t pos = m.options.find("dev=");
      if (m.type == "supermount" && pos != std::string::npos)
        device = m.options.substr(pos + 4, m.options.find(',', pos) - pos - 4);
      break;
    }
    if (device.empty()) device = "/dev/" + dir.substr(dir.rfind('/') + 1);
    if (device == name || device == real || (!nodeTarget.empty() && device == nodeTarget)) {
      answer = e->d_name[0] - 64;
      break;
    }
  }
  closedir(d);
  return answer;
}

int AddPartLink(const char* dir) {
  if (!dir) return 0;
  mkdir(bio::BioPaths().driveLinkRoot.c_str(), 0755);
  for (char c = 'C'; c <= 'Z'; ++c) {
    const std::string link = LinkPath(c);
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) continue;
    if (symlink(dir, link.c_str()) == 0) {
      bio::BioTrace("AddPartLink %s for %s\n", link.c_str(), dir);
      return 0;
    }
  }
  return 0;
}

int RmPartLink(const char* dir) {
  if (!dir) return 0;
  char target[PATH_MAX];
  for (char c = 'C'; c <= 'Z'; ++c) {
    const std::string link = LinkPath(c);
    const ssize_t t = readlink(link.c_str(), target, sizeof target - 1);
    if (t <= 0 || std::string(target, static_cast<std::size_t>(t)) != dir) continue;
    unlink(link.c_str());
    bio::BioTrace("RmPartLink for %s\n", link.c_str());
    return 0;
  }
  return 0;
}

int CheckLinks() {
  bio::BioTrace("CheckLinks\n");
  std::string text;
  if (!ReadText(MountsPath(), &text)) return 0;
  char target[PATH_MAX];
  for (const bio::MountEntry& m : bio::ParseMountTable(text)) {
    if (m.device.compare(0, 5, "/dev/") != 0 || m.type == "subfs" || m.type == "iso9660") continue;
    bool linked = false;
    for (char c = 'C'; c <= 'Z' && !linked; ++c) {
      const ssize_t t = readlink(LinkPath(c).c_str(), target, sizeof target - 1);
      linked = t > 0 && std::string(target, static_cast<std::size_t>(t)) == m.dir;
    }
    if (!linked) AddPartLink(m.dir.c_str());
  }
  return 0;
}

namespace {
// The HAL daemon is gone from current systems; without its script there is
// nothing to stop or start.
void RunHalScript(const char* verb) {
  const std::string& script = bio::BioPaths().halScript;
  if (script.empty() || access(script.c_str(), X_OK) != 0) return;
  bio::RunProgram({script, verb});
}
}  // namespace

int StopHalDaemon() {
  RunHalScript("stop");
  return 0;
}

int StartHalDaemon() {
  CheckLinks();
  RunHalScript("start");
  return 0;
}

std::uint64_t GetFreeSpc(const char* path) {
  if (!path) return 0;
  struct statfs fs {};
  if (statfs(DirOf(path).c_str(), &fs) != 0) return 0;
  return static_cast<std::uint64_t>(fs.f_bsize / 512) * static_cast<std::uint64_t>(fs.f_bfree);
}

EngineError GetMediaTypeByPath(const char* path, int* type) {
  if (!path || !type) return zerr::kBadParameter;
  struct statfs fs {};
  int rc = statfs(DirOf(path).c_str(), &fs);
  if (rc != 0) {
    *type = 3;
  } else {
    switch (static_cast<std::uint32_t>(fs.f_type)) {
      case 0x9660:
      case 0x15013346:
        *type = 1;
        break;
      case 0x517B:
      case 0x6969:
      case 0xFF534D42:
        *type = 2;
        break;
      default:
        *type = 0;
    }
  }
  bio::BioTrace("GetMediaTypeByPath path=%s rc=%d type=%x\n", path, rc, static_cast<unsigned>(*type));
  return 0;
}

void FreeSavedMounts() { g_saved.clear(); }
