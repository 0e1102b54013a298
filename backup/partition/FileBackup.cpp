#include "backup/partition/FileBackup.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/Packed.h"
#include "engine/core/EngineState.h"
#include "engine/core/Dispatch.h"
#include "engine/core/Progress.h"

namespace backup {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMaxEntries = 4096;
constexpr std::size_t kCopyChunk = 1 << 20;
constexpr std::int32_t kLogInfo = 1, kLogError = 2;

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

// A file written whole beside its place, made durable, then put there.
EngineError DurableCopy(const fs::path& from, const fs::path& to, std::uint64_t* bytes) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return zerr::kCantOpenFile;
  const fs::path part = to.string() + ".part";
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    ::close(in);
    return zerr::kWriteFile;
  }
  std::vector<char> buffer(kCopyChunk);
  EngineError e = 0;
  for (;;) {
    const ssize_t r = ::read(in, buffer.data(), buffer.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      e = zerr::kReadFile;
      break;
    }
    if (r == 0) break;
    if (!WriteAll(out, buffer.data(), std::size_t(r))) {
      e = zerr::kWriteFile;
      break;
    }
    *bytes += std::uint64_t(r);
  }
  if (e == 0 && ::fsync(out) != 0) e = zerr::kWriteFile;
  if (::close(out) != 0 && e == 0) e = zerr::kWriteFile;
  ::close(in);
  if (e == 0 && ::rename(part.c_str(), to.c_str()) != 0) e = zerr::kWriteFile;
  if (e != 0) ::unlink(part.c_str());
  return e;
}

EngineError SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return zerr::kWriteFile;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok ? 0 : zerr::kWriteFile;
}

struct Copier {
  const FileBackupRequest& request;
  fs::path location;
  std::vector<std::string> include = SplitMasks(request.include), exclude = SplitMasks(request.exclude);
  std::string list;
  std::uint64_t bytes = 0;
  std::uint32_t files = 0;

  bool Included(const std::string& name) const {
    return include.empty() || MatchesAnyMask(name, include);
  }

  EngineError File(const fs::path& from, const fs::path& relative) {
    if (!Included(from.filename().string()) || MatchesAnyMask(from.filename().string(), exclude)) return 0;
    const fs::path to = location / relative;
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return zerr::kWriteFile;
    std::uint64_t copied = 0;
    const EngineError e = DurableCopy(from, to, &copied);
    if (e != 0) {
      Log(kLogError, e, "Could not back up " + from.string());
      return e;
    }
    bytes += copied;
    ++files;
    list += std::to_string(copied) + "\t" + relative.string() + "\n";
    Log(kLogInfo, 0, "Backed up " + from.string());
    return 0;
  }

  // Links are not followed, so a folder loop cannot make the walk endless.
  EngineError Entry(const fs::path& source) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(source, ec);
    if (ec) return zerr::kCantOpenFile;
    const fs::path root = source.filename().empty() ? fs::path("root") : source.filename();
    if (fs::is_regular_file(st)) return File(source, root);
    if (!fs::is_directory(st)) {
      Log(kLogInfo, 0, "Skipped " + source.string() + ": not a file or folder");
      return 0;
    }
    fs::recursive_directory_iterator it(source, fs::directory_options::none, ec), end;
    if (ec) return zerr::kCantOpenFile;
    for (; it != end; it.increment(ec)) {
      if (ec) return zerr::kReadFile;
      if (engine::IsBreak()) return zerr::kAborted;
      const fs::file_status s = it->symlink_status(ec);
      if (ec) return zerr::kReadFile;
      const std::string name = it->path().filename().string();
      if (fs::is_directory(s)) {
        if (MatchesAnyMask(name, exclude)) it.disable_recursion_pending();
        continue;
      }
      if (!fs::is_regular_file(s)) continue;
      ZRETURN_IF_ERROR(File(it->path(), root / fs::relative(it->path(), source)));
    }
    return 0;
  }
};

EngineError CheckRequest(const FileBackupRequest& r) {
  if (r.location.empty() || r.location.front() != '/') return zerr::kBadParameter;
  if (r.entries.empty()) return zerr::kBadParameter;
  const fs::path location = fs::path(r.location).lexically_normal();
  for (const std::string& e : r.entries) {
    if (e.empty() || e.front() != '/') return zerr::kBadParameter;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(e, ec))) return zerr::kCantOpenFile;
    // A backup folder inside what it backs up would back itself up.
    const fs::path source = fs::path(e).lexically_normal();
    const auto [a, b] = std::mismatch(source.begin(), source.end(), location.begin(), location.end());
    if (a == source.end()) return zerr::kBadParameter;
  }
  return 0;
}

EngineError RunBackup(const FileBackupRequest& request) {
  Copier copier{request, fs::path(request.location)};
  std::error_code ec;
  fs::create_directories(copier.location, ec);
  if (ec) return zerr::kWriteFile;
  Log(kLogInfo, 0, "File backup to " + request.location);
  for (const std::string& entry : request.entries) ZRETURN_IF_ERROR(copier.Entry(entry));
  // The list goes last: a folder with its list is a whole backup.
  std::string text = "# comment: " + request.comment + "\n" + copier.list;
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
  ZRETURN_IF_ERROR(SyncFolder(copier.location));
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
  // Backups on a base archive, split volumes and compression are not built:
  // the files are stored as they are.
  out->baseKind = zbits::GetLE32(rec + kFbBaseKind);
  out->splitSize = zbits::GetLE32(rec + kFbSplitSize);
  out->level = zbits::GetLE32(rec + kFbLevel);
  if (out->baseKind != 0 || out->splitSize != 0) return kNotSupported;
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

EngineError FileBackupAction(CStep*, std::int32_t, void* record, std::uint32_t length, PendingOp*) {
  FileBackupRequest request;
  ZRETURN_IF_ERROR(ParseFileBackupRecord(static_cast<const std::uint8_t*>(record), length, &request));
  // A step being built only checks; the files are copied when it is applied.
  if (!engine::IsRealMode()) return 0;
  return RunBackup(request);
}

}  // namespace backup
