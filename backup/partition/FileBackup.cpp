#include "backup/partition/FileBackup.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "backup/driver/DriverFiles.h"
#include "backup/partition/FileBackupList.h"
#include "common/Packed.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Step.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionInfo.h"
#include "engine/model/Pc.h"
#include "zynkapi/zynkapi.h"

namespace backup {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMaxEntries = 4096;
constexpr std::size_t kCopyChunk = 1 << 20;
constexpr std::int32_t kLogInfo = 1, kLogError = 2;
constexpr std::uint32_t kDriverNotFound = 0xA000010E, kAttrDirectory = 0x10;
constexpr unsigned char kPathUtf16 = 2;
constexpr int kMaxDepth = 64;
// 100-ns units from 1601 to 1970.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;

void Log(std::int32_t kind, EngineError error, const std::string& text) {
  if (CProgressSink* sink = CurrentProgressSink()) sink->Log(kind, std::int32_t(error), text.c_str(), 0);
}

bool WriteAll(int fd, const char* data, std::size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= std::size_t(w);
  }
  return true;
}

EngineError SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return zerr::kWriteFile;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok ? 0 : zerr::kWriteFile;
}

// What a run wrote, taken away again unless it is kept: the files it
// stored and the folders it made, never anything that was there before.
class CMadeFiles {
 public:
  CMadeFiles() = default;
  CMadeFiles(const CMadeFiles&) = delete;
  CMadeFiles& operator=(const CMadeFiles&) = delete;
  ~CMadeFiles() {
    std::error_code ec;
    for (auto it = m_files.rbegin(); it != m_files.rend(); ++it) fs::remove(*it, ec);
    // A folder that still holds something (of another's) stays.
    for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it) fs::remove(*it, ec);
  }
  // Makes the folder and the missing ones above it, each noted.
  EngineError Folders(const fs::path& folder) {
    fs::path at;
    for (const fs::path& part : folder.lexically_normal()) {
      at /= part;
      std::error_code ec;
      const fs::file_status st = fs::symlink_status(at, ec);
      if (fs::is_directory(st)) continue;
      if (fs::exists(st) || !fs::create_directory(at, ec) || ec) return zerr::kWriteFile;
      m_folders.push_back(at);
    }
    return 0;
  }
  void File(const fs::path& file) { m_files.push_back(file); }
  // The run is whole: what it wrote stays.
  void Keep() {
    m_files.clear();
    m_folders.clear();
  }

 private:
  std::vector<fs::path> m_files, m_folders;
};

// ---- UTF-8 and the driver's UTF-16 ---------------------------------------------------------

std::u16string Wide(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t n = 1;
    if (c >= 0xF0 && i + 3 < text.size()) {
      cp = (c & 0x07u) << 18 | (text[i + 1] & 0x3Fu) << 12 | (text[i + 2] & 0x3Fu) << 6 | (text[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = (c & 0x0Fu) << 12 | (text[i + 1] & 0x3Fu) << 6 | (text[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = (c & 0x1Fu) << 6 | (text[i + 1] & 0x3Fu);
      n = 2;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += n;
  }
  return out;
}

std::string Narrow(const char16_t* text, std::size_t room) {
  std::string out;
  for (std::size_t i = 0; i < room && text[i]; ++i) {
    std::uint32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < room && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | cp >> 6));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | cp >> 12));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | cp >> 18));
      out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string EntryName(const ZYNK_FILE_INFO& info) {
  std::string name;
  if (info.strType.Get() == 2) {
    char16_t units[sizeof info.name / 2];
    std::memcpy(units, info.name, sizeof units);
    name = Narrow(units, sizeof info.name / 2);
  } else {
    name.assign(reinterpret_cast<const char*>(info.name), strnlen(reinterpret_cast<const char*>(info.name), sizeof info.name));
  }
  const std::size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

struct SourceItem {
  std::string path;  // in its source
  bool folder = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970
};

// Files and folders the backup reads: this computer's, or a partition
// volume's through the driver.
class ISource {
 public:
  virtual ~ISource() = default;
  virtual EngineError Stat(const std::string& path, SourceItem* out) = 0;
  // The entries of a folder; links are not listed, so a folder loop cannot
  // make the walk endless.
  virtual EngineError List(const std::string& folder, std::vector<SourceItem>* out) = 0;
  // Reads the file in chunks, each handed to `sink`.
  virtual EngineError Read(const std::string& path, const std::function<EngineError(const char*, std::size_t)>& sink) = 0;
  virtual std::string Shown(const std::string& path) const = 0;
};

class CHostSource : public ISource {
 public:
  EngineError Stat(const std::string& path, SourceItem* out) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return zerr::kCantOpenFile;
    out->path = path;
    out->folder = S_ISDIR(st.st_mode);
    out->size = S_ISREG(st.st_mode) ? std::uint64_t(st.st_size) : 0;
    out->modified = st.st_mtime;
    if (!out->folder && !S_ISREG(st.st_mode)) out->path.clear();  // neither file nor folder
    return 0;
  }
  EngineError List(const std::string& folder, std::vector<SourceItem>* out) override {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return zerr::kReadFile;
    for (; it != end; it.increment(ec)) {
      if (ec) return zerr::kReadFile;
      SourceItem item;
      if (Stat(it->path().string(), &item) == 0 && !item.path.empty()) out->push_back(item);
    }
    std::sort(out->begin(), out->end(), [](const SourceItem& a, const SourceItem& b) { return a.path < b.path; });
    return 0;
  }
  EngineError Read(const std::string& path, const std::function<EngineError(const char*, std::size_t)>& sink) override {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return zerr::kCantOpenFile;
    std::vector<char> buffer(kCopyChunk);
    EngineError e = 0;
    for (;;) {
      const ssize_t r = ::read(in, buffer.data(), buffer.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) e = zerr::kReadFile;
      if (r <= 0) break;
      if ((e = sink(buffer.data(), std::size_t(r))) != 0) break;
    }
    ::close(in);
    return e;
  }
  std::string Shown(const std::string& path) const override { return path; }
};

class CPartitionSource : public ISource {
 public:
  CPartitionSource(CPartitionBase* partition, std::uint32_t handle) : m_partition(partition), m_handle(handle) {}
  ~CPartitionSource() override {
    if (m_block) m_partition->ReleaseRWBlock();
  }
  EngineError Open() {
    if (m_block) return 0;
    return AcquireObjectBlock(m_partition, &m_block);
  }
  EngineError Stat(const std::string& path, SourceItem* out) override {
    if (const EngineError e = Open()) return e;
    out->path = path;
    if (path == "/") {
      out->folder = true;
      return 0;
    }
    ZYNK_FILE_INFO info{};
    void* search = nullptr;
    const std::u16string wide = Wide(path);
    const std::uint32_t rc = ZYNKFindFirst(m_block, kPathUtf16, wide.c_str(), &info, &search);
    if (search) (void)ZYNKFindClose(search);
    if (rc != 0) return zerr::kCantOpenFile;
    Fill(info, path, out);
    return 0;
  }
  EngineError List(const std::string& folder, std::vector<SourceItem>* out) override {
    if (const EngineError e = Open()) return e;
    const std::string base = folder == "/" ? std::string("/") : folder + "/";
    const std::u16string pattern = Wide(base + "*");
    ZYNK_FILE_INFO info{};
    void* search = nullptr;
    std::uint32_t rc = ZYNKFindFirst(m_block, kPathUtf16, pattern.c_str(), &info, &search);
    if (rc != 0 && rc != kDriverNotFound) return zerr::kReadFile;
    while (rc == 0) {
      const std::string name = EntryName(info);
      if (!name.empty() && name != "." && name != "..") {
        SourceItem item;
        Fill(info, base + name, &item);
        out->push_back(item);
      }
      info = ZYNK_FILE_INFO{};
      rc = ZYNKFindNext(search, &info);
    }
    if (search) (void)ZYNKFindClose(search);
    if (rc != kDriverNotFound) return zerr::kReadFile;
    std::sort(out->begin(), out->end(), [](const SourceItem& a, const SourceItem& b) { return a.path < b.path; });
    return 0;
  }
  EngineError Read(const std::string& path, const std::function<EngineError(const char*, std::size_t)>& sink) override {
    if (const EngineError e = Open()) return e;
    const std::u16string wide = Wide(path);
    void* file = ZYNKOpenFile(m_block, kPathUtf16, wide.c_str(), "r");
    if (!file) return zerr::kCantOpenFile;
    std::vector<char> buffer(kCopyChunk);
    EngineError e = 0;
    for (;;) {
      std::uint32_t got = 0;
      if (ZYNKReadFile(file, buffer.data(), std::uint32_t(buffer.size()), &got) != 0) {
        e = zerr::kReadFile;
        break;
      }
      if (got == 0) break;
      if ((e = sink(buffer.data(), got)) != 0) break;
    }
    (void)ZYNKCloseFile(file);
    return e;
  }
  std::string Shown(const std::string& path) const override {
    return kPartitionScheme + std::to_string(m_handle) + path;
  }

 private:
  static void Fill(const ZYNK_FILE_INFO& info, const std::string& path, SourceItem* out) {
    out->path = path;
    out->folder = info.attributes.Get() & kAttrDirectory;
    out->size = out->folder ? 0 : info.size.Get();
    const std::uint64_t written = info.lastWriteTime.Get();
    out->modified = written > kUnixEpochTicks ? std::int64_t((written - kUnixEpochTicks) / 10000000) : 0;
  }
  CPartitionBase* m_partition;
  std::uint32_t m_handle;
  ZYNK::CRWBlock* m_block = nullptr;
};

// ---- where files are written ---------------------------------------------------------------

// One stored file: written beside its place and made durable piece by
// piece; gzip-compressed at the level given (0: as it is); with a split
// size, cut into pieces "<name>.001", ".002", ... of at most that size once
// it grows past it.
class CStoredFile {
 public:
  CStoredFile(fs::path name, std::uint32_t level, std::uint32_t split, CMadeFiles* made)
      : m_name(std::move(name)), m_level(level), m_split(split), m_made(made) {}
  ~CStoredFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_zipping) deflateEnd(&m_z);
    if (!m_done && !m_part.empty()) {
      std::error_code ec;
      fs::remove(m_part, ec);
    }
  }
  EngineError Open() {
    if (m_level) {
      m_z = z_stream{};
      // 16 + 15 window bits: the gzip wrapper, as gunzip reads it.
      if (deflateInit2(&m_z, int(std::min<std::uint32_t>(m_level, 9)), Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return zerr::kNoMemory;
      m_zipping = true;
    }
    return OpenPiece();
  }
  EngineError Write(const char* data, std::size_t n) {
    if (!m_zipping) return Store(data, n);
    return Deflate(data, n, Z_NO_FLUSH);
  }
  EngineError Finish() {
    if (m_zipping) ZRETURN_IF_ERROR(Deflate(nullptr, 0, Z_FINISH));
    ZRETURN_IF_ERROR(ClosePiece(m_pieces > 1 ? Piece(m_piece) : m_name));
    m_done = true;
    return 0;
  }
  std::uint32_t Pieces() const { return m_pieces; }

 private:
  fs::path Piece(std::uint32_t n) const {
    if (n == 0) return m_name;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%03u", n);
    return fs::path(m_name.string() + suffix);
  }
  EngineError OpenPiece() {
    m_part = Piece(m_piece).string() + ".part";
    m_fd = ::open(m_part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    m_inPiece = 0;
    return m_fd < 0 ? zerr::kWriteFile : 0;
  }
  EngineError ClosePiece(const fs::path& final) {
    const fs::path part = m_part;
    EngineError e = ::fsync(m_fd) == 0 ? 0 : zerr::kWriteFile;
    if (::close(m_fd) != 0 && e == 0) e = zerr::kWriteFile;
    m_fd = -1;
    if (e == 0 && ::rename(part.c_str(), final.c_str()) != 0) e = zerr::kWriteFile;
    if (e == 0) m_made->File(final);
    return e;
  }
  EngineError Store(const char* data, std::size_t n) {
    while (n) {
      if (m_split && m_inPiece == m_split) {
        // The first piece was written under the file's own name until now.
        if (m_piece == 0) m_piece = 1;
        ZRETURN_IF_ERROR(ClosePiece(Piece(m_piece)));
        ++m_piece;
        m_pieces = m_piece;
        ZRETURN_IF_ERROR(OpenPiece());
      }
      std::size_t take = n;
      if (m_split) take = std::min<std::size_t>(take, m_split - m_inPiece);
      if (!WriteAll(m_fd, data, take)) return zerr::kWriteFile;
      m_inPiece += take;
      data += take;
      n -= take;
    }
    return 0;
  }
  EngineError Deflate(const char* data, std::size_t n, int flush) {
    m_z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    m_z.avail_in = uInt(n);
    char out[1 << 16];
    int rc;
    do {
      m_z.next_out = reinterpret_cast<Bytef*>(out);
      m_z.avail_out = sizeof out;
      rc = deflate(&m_z, flush);
      if (rc == Z_STREAM_ERROR) return zerr::kInternal;
      ZRETURN_IF_ERROR(Store(out, sizeof out - m_z.avail_out));
    } while (m_z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return 0;
  }

  fs::path m_name;
  std::uint32_t m_level, m_split;
  CMadeFiles* m_made;
  int m_fd = -1;
  fs::path m_part;
  std::uint32_t m_piece = 0, m_pieces = 1;
  std::uint64_t m_inPiece = 0;
  z_stream m_z{};
  bool m_zipping = false, m_done = false;
};

// ---- the copy ------------------------------------------------------------------------------

struct Copier {
  const FileBackupRequest& request;
  CMadeFiles* made;
  fs::path location;
  std::vector<std::string> include, exclude;
  const BaseList* base = nullptr;  // only what changed since it is kept
  std::string list;
  std::uint64_t bytes = 0;
  std::uint32_t files = 0;
  // Stored paths so far: a file two entries of one volume reach is kept once.
  std::set<std::string> stored;

  bool Included(const std::string& name) const { return include.empty() || MatchesAnyMask(name, include); }

  bool Changed(const SourceItem& item, const std::string& relative) const {
    if (!base) return true;
    const auto it = base->sizes.find(relative);
    return it == base->sizes.end() || it->second != item.size || item.modified >= base->made;
  }

  EngineError File(ISource* source, const SourceItem& item, const fs::path& relative) {
    const std::string name = fs::path(item.path).filename().string();
    if (!Included(name) || MatchesAnyMask(name, exclude)) return 0;
    if (!Changed(item, relative.string()) || !stored.insert(relative.string()).second) return 0;
    fs::path to = location / relative;
    if (request.level) to += ".gz";
    ZRETURN_IF_ERROR(made->Folders(to.parent_path()));
    CStoredFile stored(to, request.level, request.splitSize, made);
    std::uint64_t copied = 0;
    EngineError e = stored.Open();
    if (e == 0)
      e = source->Read(item.path, [&](const char* data, std::size_t n) -> EngineError {
        copied += n;
        return stored.Write(data, n);
      });
    if (e == 0) e = stored.Finish();
    if (e != 0) {
      Log(kLogError, e, "Could not back up " + source->Shown(item.path));
      return e;
    }
    bytes += copied;
    ++files;
    list += std::to_string(copied) + "\t" + relative.string();
    if (request.level) list += "\tgzip";
    if (stored.Pieces() > 1) list += "\tparts=" + std::to_string(stored.Pieces());
    list += "\n";
    Log(kLogInfo, 0, "Backed up " + source->Shown(item.path));
    return 0;
  }

  EngineError Walk(ISource* source, const SourceItem& folder, const fs::path& relative, int depth) {
    if (depth > kMaxDepth) return zerr::kReadFile;
    std::vector<SourceItem> children;
    ZRETURN_IF_ERROR(source->List(folder.path, &children));
    for (const SourceItem& child : children) {
      if (engine::IsBreak()) return zerr::kAborted;
      const std::string name = fs::path(child.path).filename().string();
      if (child.folder) {
        if (MatchesAnyMask(name, exclude)) continue;
        ZRETURN_IF_ERROR(Walk(source, child, relative / name, depth + 1));
      } else {
        ZRETURN_IF_ERROR(File(source, child, relative / name));
      }
    }
    return 0;
  }

  EngineError Entry(ISource* source, const std::string& path, const std::string& root) {
    SourceItem item;
    if (source->Stat(path, &item) != 0) return zerr::kCantOpenFile;
    if (item.path.empty()) {
      Log(kLogInfo, 0, "Skipped " + source->Shown(path) + ": not a file or folder");
      return 0;
    }
    return item.folder ? Walk(source, item, fs::path(root), 0) : File(source, item, fs::path(root));
  }
};

// The source of an entry and its path there, or null when it names none.
// `earlierRoot` is the folder the lists of earlier versions kept the entry
// under: a volume's root under the partition's number in its table,
// anything else under its own name.
std::unique_ptr<ISource> SourceOf(const std::string& entry, std::string* path, std::string* earlierRoot = nullptr) {
  std::string root;
  std::unique_ptr<ISource> source;
  std::uint32_t handle = 0;
  if (SplitPartitionEntry(entry, &handle, path)) {
    CPartitionBase* partition = ResolvePartition(handle);
    if (!partition) return nullptr;
    if (*path == "/" && earlierRoot) {
      PartitionInfo info{};
      const std::uint32_t number = partition->GetPartitionInfo(&info) == 0 ? info.partitionNumber.Get() : 0;
      root = "partition" + std::to_string(number);
    }
    source = std::make_unique<CPartitionSource>(partition, handle);
  } else {
    if (entry.empty() || entry.front() != '/') return nullptr;
    *path = entry;
    source = std::make_unique<CHostSource>();
  }
  if (earlierRoot) *earlierRoot = root.empty() ? fs::path(*path).filename().string() : root;
  return source;
}

// Where a backup goes: its own folder, or beside its base.
EngineError BackupFolder(const FileBackupRequest& r, fs::path* out) {
  const fs::path location = fs::path(r.location).lexically_normal();
  switch (r.baseKind) {
    case kBaseNone: *out = location; return 0;
    case kBaseImage: {
      fs::path folder = location;
      folder.replace_extension();
      *out = folder.string() + kImageBaseFolderEnding;
      return 0;
    }
    case kBaseFiles:
      for (unsigned n = 1; n < 100000; ++n) {
        const fs::path folder = location.parent_path() / (kIncrementFolder + std::to_string(n));
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(folder, ec))) {
          *out = folder;
          return 0;
        }
      }
      return zerr::kWriteFile;
    default: return kNotSupported;
  }
}

EngineError CheckRequest(const FileBackupRequest& r) {
  if (r.location.empty() || r.location.front() != '/') return zerr::kBadParameter;
  if (r.baseKind > kBaseFiles) return kNotSupported;
  // A base is named by its file: the image archive, or the earlier
  // backup's list.
  if (r.baseKind == kBaseFiles && fs::path(r.location).filename() != kFileBackupList) return zerr::kBadParameter;
  if (r.baseKind != kBaseNone && (r.location.back() == '/' || !fs::is_regular_file(r.location))) return zerr::kCantOpenFile;
  // With an earlier backup as base its own files are taken.
  if (r.baseKind != kBaseFiles && r.entries.empty()) return zerr::kBadParameter;
  fs::path location;
  ZRETURN_IF_ERROR(BackupFolder(r, &location));
  for (const std::string& e : r.entries) {
    if (r.baseKind == kBaseFiles) break;
    std::string path;
    const std::unique_ptr<ISource> source = SourceOf(e, &path);
    if (!source) return zerr::kBadParameter;
    if (dynamic_cast<CHostSource*>(source.get())) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(e, ec))) return zerr::kCantOpenFile;
      // A backup folder inside what it backs up would back itself up.
      const fs::path from = fs::path(e).lexically_normal();
      const auto [a, b] = std::mismatch(from.begin(), from.end(), location.begin(), location.end());
      if (a == from.end()) return zerr::kBadParameter;
    }
  }
  return 0;
}

// A backup settled before anything is written: the request with a base's
// files and masks in place of its own, the base's list, the entries as the
// new list names them and the folder each is kept under. Everything a run
// can be refused for is found here, whether the step is being built or
// carried out.
struct PreparedBackup {
  FileBackupRequest request;
  BaseList base;
  std::vector<std::string> listEntries;
  std::vector<std::string> roots;
};

EngineError Prepare(CPc* pc, const FileBackupRequest& request, PreparedBackup* out) {
  out->request = request;
  FileBackupRequest& r = out->request;
  if (r.baseKind == kBaseFiles) {
    ZRETURN_IF_ERROR(ReadBaseList(r.location, &out->base));
    r.entries.clear();
    for (const std::string& entry : out->base.entries) {
      std::string now;
      ZRETURN_IF_ERROR(EntryForThisRun(pc, entry, &now));
      r.entries.push_back(now);
    }
    r.include = out->base.include;
    r.exclude = out->base.exclude;
    if (r.entries.empty()) return zerr::kBadParameter;
  }
  out->listEntries.clear();
  std::vector<std::string> wanted;
  std::map<std::string, std::uint32_t> volumes;  // the handle each volume name stands for
  for (const std::string& entry : r.entries) {
    std::string path, earlier;
    if (!SourceOf(entry, &path, &earlier)) return zerr::kBadParameter;
    std::string named;
    ZRETURN_IF_ERROR(EntryForTheList(entry, &named));
    std::uint32_t handle = 0;
    if (SplitPartitionEntry(entry, &handle, &path)) {
      // Two volumes of one name (disks copied with their signature) could
      // not be told apart by the list, nor their files in the backup.
      const std::size_t from = sizeof kPartitionScheme - 1;
      const std::string name = named.substr(from, named.find('/', from) - from);
      if (!volumes.emplace(name, handle).second && volumes[name] != handle) return kFbVolumesAlike;
    }
    out->listEntries.push_back(named);
    // A base keeps its entries where it has them: its own roots, or those
    // of the earlier versions that wrote lists without them.
    if (r.baseKind == kBaseFiles) wanted.push_back(out->base.roots.empty() ? earlier : out->base.roots[wanted.size()]);
  }
  out->roots = UniqueRoots(out->listEntries, wanted);
  // A volume's path with "." or ".." in it would keep its files outside the folder.
  for (const std::string& root : out->roots)
    if (!SafeRoot(root)) return zerr::kBadParameter;
  return 0;
}

// A run that fails leaves nothing of itself behind.
EngineError RunBackup(const PreparedBackup& prepared) {
  const FileBackupRequest& r = prepared.request;
  CMadeFiles made;
  Copier copier{r, &made, fs::path(), SplitMasks(r.include), SplitMasks(r.exclude)};
  if (r.baseKind == kBaseFiles) copier.base = &prepared.base;
  ZRETURN_IF_ERROR(BackupFolder(r, &copier.location));
  ZRETURN_IF_ERROR(made.Folders(copier.location));
  Log(kLogInfo, 0, "File backup to " + copier.location.string());
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    std::string path;
    const std::unique_ptr<ISource> source = SourceOf(r.entries[i], &path);
    if (!source) return zerr::kBadParameter;
    ZRETURN_IF_ERROR(copier.Entry(source.get(), path, prepared.roots[i]));
  }
  // The list goes last: a folder with its list is a whole backup.
  std::string text = "# comment: " + r.comment + "\n";
  for (std::size_t i = 0; i < prepared.listEntries.size(); ++i)
    text += "# entry: " + prepared.listEntries[i] + "\n# root: " + prepared.roots[i] + "\n";
  if (!r.include.empty()) text += "# include: " + r.include + "\n";
  if (!r.exclude.empty()) text += "# exclude: " + r.exclude + "\n";
  if (r.baseKind != kBaseNone) text += "# base: " + fs::relative(r.location, copier.location).string() + "\n";
  text += copier.list;
  const fs::path list = copier.location / kFileBackupList;
  const fs::path part = list.string() + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return zerr::kWriteFile;
  bool ok = WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(part.c_str(), list.c_str()) == 0;
  if (!ok) {
    ::unlink(part.c_str());
    return zerr::kWriteFile;
  }
  made.File(list);
  ZRETURN_IF_ERROR(SyncFolder(copier.location));
  made.Keep();
  Log(kLogInfo, 0, std::to_string(copier.files) + " files backed up, " + std::to_string(copier.bytes) + " bytes");
  return 0;
}

}  // namespace

bool MatchesAnyMask(const std::string& name, const std::vector<std::string>& masks) {
  for (const std::string& m : masks) {
    if (m == "*.*" || m == "*") return true;
    if (::fnmatch(m.c_str(), name.c_str(), FNM_PERIOD) == 0) return true;
  }
  return false;
}

std::vector<std::string> SplitMasks(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find(';', at), text.size());
    std::string mask = text.substr(at, end - at);
    if (!mask.empty()) out.push_back(std::move(mask));
    at = end + 1;
  }
  return out;
}

EngineError ParseFileBackupRecord(const std::uint8_t* rec, std::uint32_t length, FileBackupRequest* out) {
  if (!rec) return zerr::kBadParameter;
  if (length < kFbTexts || zbits::GetLE32(rec + kFbLength) != length) return zerr::kParamMemoryTooSmall;
  out->baseKind = zbits::GetLE32(rec + kFbBaseKind);
  out->splitSize = zbits::GetLE32(rec + kFbSplitSize);
  out->level = zbits::GetLE32(rec + kFbLevel);
  const std::uint32_t entries = zbits::GetLE32(rec + kFbEntries);
  if (entries > kMaxEntries) return zerr::kBadParameter;
  std::vector<std::string> texts;
  std::size_t at = kFbTexts;
  while (at < length) {
    const void* nul = std::memchr(rec + at, 0, length - at);
    if (!nul) return zerr::kBadParameter;
    const std::size_t end = std::size_t(static_cast<const std::uint8_t*>(nul) - rec);
    texts.emplace_back(reinterpret_cast<const char*>(rec + at), end - at);
    at = end + 1;
  }
  if (texts.size() != std::size_t(entries) + 4) return zerr::kBadParameter;
  out->location = texts[0];
  out->include = texts[1];
  out->exclude = texts[2];
  out->comment = texts[3];
  out->entries.assign(texts.begin() + 4, texts.end());
  return CheckRequest(*out);
}

EngineError FileBackupAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  FileBackupRequest request;
  ZRETURN_IF_ERROR(ParseFileBackupRecord(static_cast<const std::uint8_t*>(record), length, &request));
  // The volumes a base's list names are looked for on the step's disks.
  CStep* at = step ? step : engine::RootStep();
  PreparedBackup prepared;
  ZRETURN_IF_ERROR(Prepare(at ? at->GetPc() : nullptr, request, &prepared));
  // A step being built only checks; the files are copied when it is applied.
  if (!engine::IsRealMode()) return 0;
  return RunBackup(prepared);
}

}  // namespace backup
