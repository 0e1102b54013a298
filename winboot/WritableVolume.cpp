// The partition's volume for writing: through the file-system driver the
// program registered with the model, or through the host's files when the
// system has the volume mounted (two writers on one mounted volume would
// break it).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/VolumeDriver.h"
#include "winboot/HostFiles.h"
#include "winboot/WinVolume.h"

namespace {

constexpr std::uint32_t kWriteMode = 1;
// One transfer of the driver; a file is written in pieces of this size.
constexpr std::uint32_t kChunk = 1u << 20;
// Beside the file being replaced; 8.3 names that any FAT volume can hold.
constexpr char kNewName[] = "ZYNKNEW.$$$";
constexpr char kOldName[] = "ZYNKOLD.$$$";
// What a replaced file keeps of the old one's attributes: read-only, hidden
// and system (a boot partition's BOOT.INI carries all three). Being
// written, the new file is marked for archiving.
constexpr std::uint32_t kKeptAttributes = 0x07, kArchive = 0x20;

EngineError MapDriver(std::uint32_t code) {
  if (code == 0) return zerr::kSuccess;
  return DriverServices().mapError ? DriverServices().mapError(code) : zerr::kWriteFile;
}

// A volume in the driver: the partition's own mount, held for the object's
// life over a device opened for writing.
class CDriverWinVolume final : public IWinVolume {
 public:
  CDriverWinVolume(CPartitionBase* partition, IDriverVolume* volume) : m_partition(partition), m_volume(volume) {}
  ~CDriverWinVolume() override {
    m_partition->ReleaseDriver();
    m_partition->ReleaseRWBlock();
  }
  CDriverWinVolume(const CDriverWinVolume&) = delete;
  CDriverWinVolume& operator=(const CDriverWinVolume&) = delete;

  bool Find(const std::string& path, VolumeFileInfo* info) override {
    std::string exact;
    DriverDirEntry entry;
    if (!Resolve(path, &exact, &entry)) return false;
    if (info) *info = {entry.size, entry.folder, entry.name};
    return true;
  }

  EngineError ListRoot(std::vector<VolumeFileInfo>* entries) override {
    entries->clear();
    return MapDriver(m_volume->List(
        "/",
        [](const DriverDirEntry& e, void* context) {
          static_cast<std::vector<VolumeFileInfo>*>(context)->push_back({e.size, e.folder, e.name});
          return true;
        },
        entries));
  }

  EngineError ReadAll(const std::string& path, std::uint32_t limit, std::vector<std::uint8_t>* data) override {
    std::string exact;
    DriverDirEntry entry;
    if (!Resolve(path, &exact, &entry) || entry.folder || entry.size > limit) return zerr::kReadFile;
    return ReadExact(exact, entry.size, data);
  }

  EngineError ReplaceFile(const std::string& path, const void* data, std::size_t size) override {
    std::string exact;
    DriverDirEntry entry;
    if (!Resolve(path, &exact, &entry) || entry.folder) return zerr::kCantOpenFile;
    const std::size_t cut = exact.rfind('/');
    const std::string folder = exact.substr(0, cut + 1);
    const std::string fresh = folder + kNewName, old = folder + kOldName;
    // Left over by a replace that was cut: the file itself is whole either way.
    (void)m_volume->Unlink(fresh.c_str());
    (void)m_volume->Unlink(old.c_str());
    EngineError e = Write(fresh, data, size);
    if (e == zerr::kSuccess && (entry.attributes & kKeptAttributes))
      e = MapDriver(m_volume->SetAttributes(fresh.c_str(), (entry.attributes & kKeptAttributes) | kArchive));
    if (e == zerr::kSuccess) e = MapDriver(m_volume->Rename(exact.c_str(), old.c_str()));
    if (e != zerr::kSuccess) {
      (void)m_volume->Unlink(fresh.c_str());
      return e == zerr::kSuccess ? zerr::kWriteFile : e;
    }
    e = MapDriver(m_volume->Rename(fresh.c_str(), exact.c_str()));
    if (e != zerr::kSuccess) {
      // The old file goes back under its name; the new one is dropped.
      (void)m_volume->Rename(old.c_str(), exact.c_str());
      (void)m_volume->Unlink(fresh.c_str());
      return e;
    }
    (void)m_volume->Unlink(old.c_str());
    return zerr::kSuccess;
  }

  EngineError WriteNewFile(const std::string& path, const void* data, std::size_t size) override {
    const std::size_t cut = path.rfind('/');
    if (cut == std::string::npos || cut + 1 >= path.size()) return zerr::kCantOpenFile;
    const std::string name = path.substr(cut + 1);
    if (name == "." || name == "..") return zerr::kCantOpenFile;
    std::string folder;
    DriverDirEntry entry;
    if (cut > 0 && (!Resolve(path.substr(0, cut), &folder, &entry) || !entry.folder)) return zerr::kCantOpenFile;
    // A file of the name in another case is the one rewritten.
    std::string exact;
    const bool exists = Resolve(path, &exact, &entry);
    if (exists && entry.folder) return zerr::kCantOpenFile;
    return Write(exists ? exact : folder + "/" + name, data, size);
  }

  EngineError Remove(const std::string& path) override {
    std::string exact;
    DriverDirEntry entry;
    if (!Resolve(path, &exact, &entry)) return zerr::kCantOpenFile;
    if (entry.folder) {
      // Only an empty folder goes: the driver is not trusted to refuse
      // another (its FAT side takes the folder with everything in it).
      bool empty = true;
      if (m_volume->List(exact.c_str(),
                         [](const DriverDirEntry&, void* context) {
                           *static_cast<bool*>(context) = false;
                           return false;
                         },
                         &empty) != 0 ||
          !empty)
        return zerr::kCantOpenFile;
    }
    const std::uint32_t rc = entry.folder ? m_volume->RemoveDir(exact.c_str()) : m_volume->Unlink(exact.c_str());
    return rc == 0 ? zerr::kSuccess : zerr::kCantOpenFile;
  }

  EngineError Rename(const std::string& from, const std::string& to) override {
    std::string exact, folder, taken;
    DriverDirEntry entry;
    const std::size_t cut = to.rfind('/');
    if (!Resolve(from, &exact, &entry) || Resolve(to, &taken, &entry) || cut == std::string::npos ||
        cut + 1 >= to.size())
      return zerr::kCantOpenFile;
    const std::string name = to.substr(cut + 1);
    if (name == "." || name == "..") return zerr::kCantOpenFile;
    if (cut > 0 && (!Resolve(to.substr(0, cut), &folder, &entry) || !entry.folder)) return zerr::kCantOpenFile;
    return m_volume->Rename(exact.c_str(), (folder + "/" + name).c_str()) == 0 ? zerr::kSuccess
                                                                                : zerr::kCantOpenFile;
  }

  EngineError MakeFolders(const std::string& path) override {
    const std::vector<std::string> parts = SplitVolumePath(path);
    if (parts.size() > kMaxPathDepth) return zerr::kCantOpenFile;
    std::string at;
    for (const std::string& part : parts) {
      if (part == "." || part == "..") return zerr::kCantOpenFile;
      std::string exact;
      DriverDirEntry entry;
      if (Resolve(at + "/" + part, &exact, &entry)) {
        if (!entry.folder) return zerr::kCantOpenFile;
        at = exact;
        continue;
      }
      at += "/" + part;
      if (m_volume->MakeDir(at.c_str()) != 0) return zerr::kCantOpenFile;
    }
    return zerr::kSuccess;
  }

 private:
  EngineError ReadExact(const std::string& path, std::uint64_t size, std::vector<std::uint8_t>* data) {
    data->assign(static_cast<std::size_t>(size), 0);
    for (std::uint64_t at = 0; at < size;) {
      const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, size - at));
      std::uint32_t done = 0;
      if (m_volume->ReadAt(path.c_str(), at, data->data() + at, want, &done) != 0 || done != want) {
        data->clear();
        return zerr::kReadFile;
      }
      at += done;
    }
    return zerr::kSuccess;
  }

  // Writes the new file and reads it back: only a copy known to be whole
  // takes the old file's place.
  EngineError Write(const std::string& path, const void* data, std::size_t size) {
    ZRETURN_IF_ERROR(MapDriver(m_volume->Create(path.c_str())));
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t at = 0; at < size;) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kChunk, size - at));
      ZRETURN_IF_ERROR(MapDriver(m_volume->WriteAt(path.c_str(), at, bytes + at, n)));
      at += n;
    }
    DriverDirEntry entry;
    std::vector<std::uint8_t> back;
    if (m_volume->Stat(path.c_str(), &entry) != 0 || entry.size != size ||
        ReadExact(path, entry.size, &back) != zerr::kSuccess || (size && std::memcmp(back.data(), data, size) != 0))
      return zerr::kWriteFile;
    return zerr::kSuccess;
  }

  // The path with each name as the volume spells it; names match without
  // regard to case.
  bool Resolve(const std::string& path, std::string* exact, DriverDirEntry* entry) {
    const std::vector<std::string> parts = SplitVolumePath(path);
    if (parts.empty() || parts.size() > kMaxPathDepth) return false;
    std::string at;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      struct Look {
        const std::string* want;
        DriverDirEntry hit;
        bool found = false;
      } look{&parts[i], {}, false};
      const std::string folder = at.empty() ? "/" : at;
      if (m_volume->List(folder.c_str(),
                         [](const DriverDirEntry& e, void* context) {
                           auto* l = static_cast<Look*>(context);
                           if (!SameNameNoCase(e.name, *l->want)) return true;
                           l->hit = e;
                           l->found = true;
                           return false;
                         },
                         &look) != 0 ||
          !look.found || (i + 1 < parts.size() && !look.hit.folder))
        return false;
      at += "/";
      at += look.hit.name;
      *entry = look.hit;
    }
    *exact = at;
    return true;
  }

  CPartitionBase* m_partition;
  IDriverVolume* m_volume;
};

// A volume the system has mounted: its files through the mount path.
class CHostWinVolume final : public IWinVolume {
 public:
  explicit CHostWinVolume(std::string root) : m_root(std::move(root)) {}

  bool Find(const std::string& path, VolumeFileInfo* info) override {
    std::string host;
    struct stat st {};
    if (!Resolve(path, &host) || ::stat(host.c_str(), &st) != 0) return false;
    if (info) *info = {static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode), host.substr(host.rfind('/') + 1)};
    return true;
  }

  EngineError ListRoot(std::vector<VolumeFileInfo>* entries) override {
    entries->clear();
    DIR* dir = ::opendir(m_root.c_str());
    if (!dir) return zerr::kCantOpenFile;
    while (const dirent* d = ::readdir(dir)) {
      if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, "..")) continue;
      struct stat st {};
      const std::string full = m_root + "/" + d->d_name;
      if (::lstat(full.c_str(), &st) != 0) continue;
      entries->push_back({static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode), d->d_name});
    }
    ::closedir(dir);
    return zerr::kSuccess;
  }

  EngineError ReadAll(const std::string& path, std::uint32_t limit, std::vector<std::uint8_t>* data) override {
    std::string host, text;
    if (!Resolve(path, &host)) return zerr::kReadFile;
    ZRETURN_IF_ERROR(ReadHostFile(host, limit, &text));
    data->assign(text.begin(), text.end());
    return zerr::kSuccess;
  }

  EngineError ReplaceFile(const std::string& path, const void* data, std::size_t size) override {
    std::string host;
    if (!Resolve(path, &host)) return zerr::kCantOpenFile;
    return ReplaceHostFile(host, data, size);
  }

  EngineError WriteNewFile(const std::string& path, const void* data, std::size_t size) override {
    const std::size_t cut = path.rfind('/');
    if (cut == std::string::npos || cut + 1 >= path.size()) return zerr::kCantOpenFile;
    const std::string name = path.substr(cut + 1);
    if (name == "." || name == ".." || name.find('\\') != std::string::npos) return zerr::kCantOpenFile;
    std::string folder = m_root;
    if (cut > 0 && !Resolve(path.substr(0, cut), &folder)) return zerr::kCantOpenFile;
    std::string host = FindHostFileNoCase(folder, name);
    if (host.empty()) host = folder + "/" + name;
    struct stat st {};
    if (::lstat(host.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return zerr::kCantOpenFile;
    if (::lstat(host.c_str(), &st) != 0) {
      // A new file: made empty first, so that the replacement has one to go over.
      const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) return zerr::kCantOpenFile;
      ::close(fd);
    }
    return ReplaceHostFile(host, data, size);
  }

  EngineError Remove(const std::string& path) override {
    std::string host;
    if (!Resolve(path, &host)) return zerr::kCantOpenFile;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return zerr::kCantOpenFile;
    const int rc = S_ISDIR(st.st_mode) ? ::rmdir(host.c_str()) : ::unlink(host.c_str());
    return rc == 0 ? zerr::kSuccess : zerr::kCantOpenFile;
  }

  EngineError Rename(const std::string& from, const std::string& to) override {
    std::string host, folder = m_root, taken;
    const std::size_t cut = to.rfind('/');
    if (!Resolve(from, &host) || Resolve(to, &taken) || cut == std::string::npos || cut + 1 >= to.size())
      return zerr::kCantOpenFile;
    const std::string name = to.substr(cut + 1);
    if (name == "." || name == ".." || name.find('\\') != std::string::npos) return zerr::kCantOpenFile;
    if (cut > 0 && !Resolve(to.substr(0, cut), &folder)) return zerr::kCantOpenFile;
    // No existing name is replaced, not even one made meanwhile.
    return ::renameat2(AT_FDCWD, host.c_str(), AT_FDCWD, (folder + "/" + name).c_str(), RENAME_NOREPLACE) == 0
               ? zerr::kSuccess
               : zerr::kCantOpenFile;
  }

  EngineError MakeFolders(const std::string& path) override {
    const std::vector<std::string> parts = SplitVolumePath(path);
    if (parts.size() > kMaxPathDepth) return zerr::kCantOpenFile;
    std::string at = m_root;
    for (const std::string& part : parts) {
      if (part == "." || part == ".." || part.find('\\') != std::string::npos) return zerr::kCantOpenFile;
      std::string next = FindHostFileNoCase(at, part);
      if (next.empty()) {
        next = at + "/" + part;
        if (::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return zerr::kCantOpenFile;
      }
      // No folder is made or entered through a link.
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return zerr::kCantOpenFile;
      at = next;
    }
    return zerr::kSuccess;
  }

 private:
  bool Resolve(const std::string& path, std::string* host) {
    const std::vector<std::string> parts = SplitVolumePath(path);
    if (parts.empty() || parts.size() > kMaxPathDepth) return false;
    std::string at = m_root;
    for (const std::string& part : parts) {
      if (part == "." || part == "..") return false;
      at = FindHostFileNoCase(at, part);
      // A link could lead out of the volume: no path goes through one.
      struct stat st {};
      if (at.empty() || ::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    }
    *host = at;
    return true;
  }

  std::string m_root;
};

WinVolumeOpener g_writableOpener = nullptr;

std::unique_ptr<IWinVolume> OpenOwnWriter(CPartitionBase* partition) {
  // One the engine has unmounted for raw writes is written through the
  // driver: its mount folder is empty meanwhile.
  if (partition->HasMountEntry() && !partition->IsUnmounted())
    return std::make_unique<CHostWinVolume>(partition->GetMountPath());
  if (!IsReadableVolume(partition) || !HaveDriver() || !partition->GetRWBlock(kWriteMode)) return nullptr;
  auto* volume = static_cast<IDriverVolume*>(partition->GetDriver());
  if (!volume) {
    partition->ReleaseRWBlock();
    return nullptr;
  }
  return std::make_unique<CDriverWinVolume>(partition, volume);
}

}  // namespace

EngineError IWinVolume::ReplaceFile(const std::string&, const void*, std::size_t) { return zerr::kInvalidOpcode; }
EngineError IWinVolume::WriteNewFile(const std::string&, const void*, std::size_t) { return zerr::kInvalidOpcode; }
EngineError IWinVolume::Remove(const std::string&) { return zerr::kInvalidOpcode; }
EngineError IWinVolume::MakeFolders(const std::string&) { return zerr::kInvalidOpcode; }
EngineError IWinVolume::Rename(const std::string&, const std::string&) { return zerr::kInvalidOpcode; }

std::unique_ptr<IWinVolume> OpenWritableWinVolume(CPartitionBase* partition) {
  // A volume the system has mounted is reached through its mount path
  // whatever its file system; others through the driver, FAT and NTFS.
  if (!partition || partition->IsFreeSpace() || partition->IsExtended() || !partition->IsFormatted() ||
      !IsRealMode())
    return nullptr;
  return g_writableOpener ? g_writableOpener(partition) : OpenOwnWriter(partition);
}

void SetWritableWinVolumeOpener(WinVolumeOpener opener) { g_writableOpener = opener; }
