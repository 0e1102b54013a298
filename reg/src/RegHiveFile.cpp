// Host and memory files under a hive, and the empty hive.
#include "reg/src/RegHiveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace regfmt;

namespace {

void FormatTo(RegLogSink sink, const char* format, va_list ap) {
  if (!sink) return;
  char line[1024];
  std::vsnprintf(line, sizeof line, format, ap);
  sink(line);
}

bool WriteAll(int fd, const void* buf, std::size_t len, off_t at) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (len) {
    ssize_t n = ::pwrite(fd, p, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// ---- host file -------------------------------------------------------------------

CRegHiveHostFile::~CRegHiveHostFile() { Close(); }

EngineError CRegHiveHostFile::Open(const std::string& path, bool writable) {
  Close();
  m_fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (m_fd < 0) return zerr::kCantOpenFile;
  m_path = path;
  m_writable = writable;
  return 0;
}

void CRegHiveHostFile::DropStage() {
  if (m_stage >= 0) {
    ::close(m_stage);
    ::unlink(m_stagePath.c_str());
  }
  m_stage = -1;
  m_stagePath.clear();
}

void CRegHiveHostFile::Close() {
  DropStage();
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void* CRegHiveHostFile::Alloc(std::uint32_t size) { return std::malloc(size ? size : 1); }
void CRegHiveHostFile::Free(void* block) { std::free(block); }

void CRegHiveHostFile::Follow() {
  if (m_fd < 0 || m_stage >= 0) return;
  struct stat held {}, named {};
  if (::fstat(m_fd, &held) != 0 || ::stat(m_path.c_str(), &named) != 0) return;
  if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) return;
  const int fd = ::open(m_path.c_str(), (m_writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return;
  ::close(m_fd);
  m_fd = fd;
}

EngineError CRegHiveHostFile::Read(std::uint32_t offset, void* buffer, std::uint32_t length) {
  Follow();
  if (m_fd < 0) return zerr::kReadFile;
  auto* p = static_cast<std::uint8_t*>(buffer);
  off_t at = offset;
  while (length) {
    ssize_t n = ::pread(m_stage >= 0 ? m_stage : m_fd, p, length, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return zerr::kReadFile;
    p += n;
    length -= static_cast<std::uint32_t>(n);
    at += n;
  }
  return 0;
}

// Copies the file beside itself; writes then go to the copy until Commit.
EngineError CRegHiveHostFile::Stage() {
  if (m_stage >= 0) return 0;
  Follow();
  if (!m_writable || m_fd < 0) return zerr::kWriteFile;
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) return zerr::kWriteFile;
  std::string tmpl = m_path + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return zerr::kWriteFile;
  m_stage = fd;
  m_stagePath = name.data();
  (void)::fchmod(fd, st.st_mode & 07777);
  std::vector<std::uint8_t> buf(1 << 20);
  for (off_t at = 0; at < st.st_size;) {
    ssize_t n = ::pread(m_fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAll(fd, buf.data(), static_cast<std::size_t>(n), at)) {
      DropStage();
      return zerr::kWriteFile;
    }
    at += n;
  }
  return 0;
}

EngineError CRegHiveHostFile::Write(std::uint32_t offset, const void* buffer, std::uint32_t length) {
  ZRETURN_IF_ERROR(Stage());
  return WriteAll(m_stage, buffer, length, offset) ? 0 : zerr::kWriteFile;
}

EngineError CRegHiveHostFile::SetSize(std::uint32_t bytes) {
  ZRETURN_IF_ERROR(Stage());
  return ::ftruncate(m_stage, bytes) == 0 ? 0 : zerr::kWriteFile;
}

EngineError CRegHiveHostFile::Commit() {
  if (m_stage < 0) return 0;
  if (::fsync(m_stage) != 0) return zerr::kWriteFile;
  if (::rename(m_stagePath.c_str(), m_path.c_str()) != 0) return zerr::kWriteFile;
  // The new name must be durable too before the write-back counts as done.
  int dir = ::open(DirOf(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  ::close(m_fd);
  m_fd = m_stage;
  m_stage = -1;
  m_stagePath.clear();
  return 0;
}

void CRegHiveHostFile::Log(int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  FormatTo(m_log, format, ap);
  va_end(ap);
}

// ---- memory file -----------------------------------------------------------------

void* CRegHiveMemFile::Alloc(std::uint32_t size) { return std::malloc(size ? size : 1); }
void CRegHiveMemFile::Free(void* block) { std::free(block); }

EngineError CRegHiveMemFile::Read(std::uint32_t offset, void* buffer, std::uint32_t length) {
  if (offset > m_data.size() || m_data.size() - offset < length) return zerr::kReadFile;
  if (length) std::memcpy(buffer, m_data.data() + offset, length);
  return 0;
}

EngineError CRegHiveMemFile::Write(std::uint32_t offset, const void* buffer, std::uint32_t length) {
  ++m_writes;
  std::size_t end = std::size_t{offset} + length;
  if (end > m_data.size()) m_data.resize(end);
  if (length) std::memcpy(m_data.data() + offset, buffer, length);
  return 0;
}

EngineError CRegHiveMemFile::SetSize(std::uint32_t bytes) {
  ++m_writes;
  m_data.resize(bytes);
  return 0;
}

void CRegHiveMemFile::Log(int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  FormatTo(m_log, format, ap);
  va_end(ap);
}

// ---- empty hive -------------------------------------------------------------------

std::vector<std::uint8_t> RegBuildEmptyHive(std::uint32_t minor, const char* root) {
  std::vector<std::uint8_t> f(kBaseBlockSize + 4096, 0);
  std::uint32_t nameLen = static_cast<std::uint32_t>(std::strlen(root));
  if (nameLen > 255) nameLen = 255;
  RegBaseBlock h{};
  h.signature = kSigRegf;
  h.primarySeq = 1;
  h.secondarySeq = 1;
  h.majorVersion = 1;
  h.minorVersion = minor;
  h.fileType = 0;
  h.fileFormat = 1;
  h.rootCell = kBinHeaderSize;
  h.binsSize = 4096;
  h.clustering = 1;
  for (std::uint32_t i = 0; i < nameLen && i < 31; ++i) h.fileName[2 * i] = static_cast<std::uint8_t>(root[i]);
  h.checksum = CRegHive::Checksum(h);
  (void)StoreRecord(h, f.data(), f.size());

  std::uint8_t* bin = f.data() + kBaseBlockSize;
  RegBinHeader bh{};
  bh.signature = kSigHbin;
  bh.offset = 0;
  bh.size = 4096;
  bh.spare = 4096;
  (void)StoreRecord(bh, bin, 4096);

  std::uint32_t pos = kBinHeaderSize;
  std::uint32_t nkSize = (4 + sizeof(RegKeyRecord) + nameLen + 7) & ~7u;
  std::uint32_t skOff = pos + nkSize;
  zbits::PutLE32(bin + pos, static_cast<std::uint32_t>(-static_cast<std::int32_t>(nkSize)));
  RegKeyRecord k{};
  k.signature = kSigNk;
  k.flags = kKeyRoot | kKeyNoDelete | kKeyCompName;
  k.parent = 0;
  k.subkeyIndex = kNoCell;
  k.volatileSubkeyIndex = kNoCell;
  k.valueList = kNoCell;
  k.security = skOff;
  k.classCell = kNoCell;
  k.nameLength = static_cast<std::uint16_t>(nameLen);
  (void)StoreRecord(k, bin + pos + 4, nkSize - 4);
  std::memcpy(bin + pos + 4 + sizeof(RegKeyRecord), root, nameLen);

  // A self-relative descriptor without a DACL (everyone has access), owner
  // and group BUILTIN\Administrators.
  static const std::uint8_t kSid[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  std::uint8_t sd[52] = {1, 0, 0x00, 0x80};
  zbits::PutLE32(sd + 4, 20);
  zbits::PutLE32(sd + 8, 36);
  std::memcpy(sd + 20, kSid, 16);
  std::memcpy(sd + 36, kSid, 16);
  std::uint32_t skSize = (4 + sizeof(RegSecurityRecord) + sizeof sd + 7) & ~7u;
  zbits::PutLE32(bin + skOff, static_cast<std::uint32_t>(-static_cast<std::int32_t>(skSize)));
  RegSecurityRecord s{};
  s.signature = kSigSk;
  s.next = skOff;
  s.prev = skOff;
  s.refCount = 1;
  s.descriptorSize = sizeof sd;
  (void)StoreRecord(s, bin + skOff + 4, skSize - 4);
  std::memcpy(bin + skOff + 4 + sizeof(RegSecurityRecord), sd, sizeof sd);
  std::uint32_t freeOff = skOff + skSize;
  zbits::PutLE32(bin + freeOff, 4096 - freeOff);
  return f;
}
