// The back end for an NTFS volume that the kernel driver mounted: data of
// the unnamed stream through ordinary file calls, everything else through
// the driver's control codes on the files' own descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/Packed.h"
#include "tools/ntfs/XCopy.h"

namespace ntools {

namespace {
FileHandle* NewHandle(const char* path, int fd, bool directory, std::uint64_t size) {
  auto* h = new (std::nothrow) FileHandle;
  if (h == nullptr) return nullptr;
  h->path = strdup(path);
  h->fd = fd;
  h->directory = directory;
  h->position = size;
  return h;
}

std::uint64_t SizeOf(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

bool IsMainStream(const FileHandle* h, const StreamEntry& e) {
  return !h->directory && e.type == 0x80 && e.nameBytes == 0;
}

// Path records carry the path by address: {u32 string type, u32 0, u64
// address}, the form a 64-bit kernel driver takes.
void PutPath(std::uint8_t* record, const char* inner) {
  zbits::PutLE32(record, 1);
  zbits::PutLE32(record + 4, 0);
  const auto address = reinterpret_cast<std::uintptr_t>(inner);
  zbits::PutLE64(record + 8, std::uint64_t(address));
}
constexpr std::uint32_t kPathRecord = 16;
}  // namespace

bool XCopyDrv::Open(const char* mountPoint) {
  std::size_t n = std::strlen(mountPoint);
  if (n > 1 && mountPoint[n - 1] == '/') --n;
  m_mountLength = std::uint32_t(n);
  m_mountFd = ::open(mountPoint, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return m_mountFd >= 0;
}

XCopyDrv::~XCopyDrv() {
  if (m_mountFd >= 0) ::close(m_mountFd);
}

const char* XCopyDrv::Inner(const char* path) const {
  const char* inner = std::strlen(path) >= m_mountLength ? path + m_mountLength : "";
  return *inner != 0 ? inner : "/";
}

std::uint32_t XCopyDrv::Times(const char* path, FileTimes* times) {
  std::uint8_t record[kPathRecord];
  PutPath(record, Inner(path));
  std::uint32_t returned = 0;
  if (DriverIoctl(m_mountFd, 72, record, sizeof record, times->t, 32, &returned) != 0) {
    std::perror("Read file times failed");
    std::fprintf(stderr, "Path: %s\n", PrintablePath(Inner(path), 0));
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  if (returned != 32) {
    Warn("Internal error\n");
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  return 0;
}

bool XCopyDrv::IsDirectory(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool XCopyDrv::IsSkipped(const char* path, std::uint32_t, const CopyOptions& options) {
  if (options.flags & kCopySystemFiles) return false;
  const char* inner = Inner(path);
  return std::strlen(inner) == 13 && inner[0] == '/' &&
         (strcasecmp(inner + 1, "pagefile.sys") == 0 || strcasecmp(inner + 1, "hiberfil.sys") == 0);
}

std::uint32_t XCopyDrv::ListDirectory(void* handle, NameNode** names) {
  return ListLinuxDirectory(static_cast<FileHandle*>(handle)->path, names);
}

std::uint32_t XCopyDrv::CreateDirectory(const char* path, void** handle, const CopyOptions&) {
  if (::mkdir(path, 0777) != 0 && errno != EEXIST) {
    std::perror("mkdir failed");
    return ZYNK::ZYNK_ERR_CANT_MKDIR;
  }
  if (handle == nullptr) return 0;
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open64 failed");
    return ZYNK::ZYNK_ERR_CANT_CREATE_FILE;
  }
  *handle = NewHandle(path, fd, true, 0);
  return *handle != nullptr ? 0u : (::close(fd), std::uint32_t(ZYNK::ZYNK_ERR_NO_MEMORY));
}

std::uint32_t XCopyDrv::OpenDirectory(const char* path, void** handle, const CopyOptions&, FileTimes* times,
                                      bool* system, bool* root) {
  if (times != nullptr) ZYNK_RETURN_IF_ERROR(Times(path, times));
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open64 failed");
    return ZYNK::ZYNK_ERR_CANT_CREATE_FILE;
  }
  auto* h = NewHandle(path, fd, true, 0);
  if (h == nullptr) return ::close(fd), std::uint32_t(ZYNK::ZYNK_ERR_NO_MEMORY);
  const bool meta = IsMetaFile(h);
  const char* inner = Inner(path);
  if (system != nullptr) *system = meta;
  if (root != nullptr) *root = meta && (std::strcmp(inner, "/") == 0 || std::strcmp(inner, "/.") == 0);
  *handle = h;
  return 0;
}

std::uint32_t XCopyDrv::CreateFile(const char* path, void** handle) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open64 failed");
    return ZYNK::ZYNK_ERR_CANT_CREATE_FILE;
  }
  *handle = NewHandle(path, fd, false, SizeOf(fd));
  return *handle != nullptr ? 0u : (::close(fd), std::uint32_t(ZYNK::ZYNK_ERR_NO_MEMORY));
}

std::uint32_t XCopyDrv::OpenExistFile(const char* path, void** handle, FileTimes* times) {
  if (times != nullptr) ZYNK_RETURN_IF_ERROR(Times(path, times));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open64 failed");
    return ZYNK::ZYNK_ERR_CANT_OPEN_FILE;
  }
  *handle = NewHandle(path, fd, false, SizeOf(fd));
  return *handle != nullptr ? 0u : (::close(fd), std::uint32_t(ZYNK::ZYNK_ERR_NO_MEMORY));
}

std::uint32_t XCopyDrv::Close(void* handle, const FileTimes* times) {
  auto* h = static_cast<FileHandle*>(handle);
  if (h == nullptr) return 0;
  std::uint32_t rc = 0;
  if (h->fd >= 0 && ::close(h->fd) != 0) rc = ZYNK::ZYNK_ERR_CANT_WRITE;
  if (times != nullptr && !times->Empty()) {
    std::uint8_t record[kPathRecord + 32];
    PutPath(record, Inner(h->path));
    std::memcpy(record + kPathRecord, times->t, 32);
    if (DriverIoctl(m_mountFd, 74, record, sizeof record, nullptr, 0, nullptr) != 0) {
      std::perror("Read file times failed");
    }
  }
  std::free(h->path);
  delete h;
  return rc;
}

std::uint32_t XCopyDrv::ReadObjectInfo(void* handle, std::uint8_t** info) {
  *info = nullptr;
  const int fd = static_cast<FileHandle*>(handle)->fd;
  std::uint32_t size = 1040;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto* out = static_cast<std::uint8_t*>(std::malloc(size));
    if (out == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
    std::uint8_t record[8] = {};
    std::uint32_t returned = 0;
    const int r = DriverIoctl(fd, 69, record, sizeof record, out, size, &returned);
    const std::uint32_t stated = returned >= 8 ? zbits::GetLE32(out + kObjectInfoLengthAt) : 0;
    if (r != 0 && errno == EOVERFLOW && returned >= 8) {
      std::free(out);
      size = stated > size ? stated : size * 2;
      continue;
    }
    if (r != 0 || returned < kObjectInfoLeast || stated < kObjectInfoLeast || stated > size) {
      if (r != 0) std::perror("Read object info failed");
      std::free(out);
      return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
    }
    *info = out;
    return 0;
  }
  return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
}

std::uint32_t XCopyDrv::WriteObjectInfo(void* handle, const std::uint8_t* info) {
  const std::uint32_t length = zbits::GetLE32(info + kObjectInfoLengthAt);
  std::uint8_t* record = Scratch(length + 8);
  if (record == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  std::memset(record, 0, 8);
  std::memcpy(record + 8, info, length);
  if (DriverIoctl(static_cast<FileHandle*>(handle)->fd, 71, record, length + 8, nullptr, 0, nullptr) != 0) {
    std::perror("Write object info failed");
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  return 0;
}

std::uint32_t XCopyDrv::GetStreams(void* handle, std::uint8_t** list, std::uint32_t* size) {
  *list = nullptr;
  *size = 0;
  const int fd = static_cast<FileHandle*>(handle)->fd;
  std::uint32_t capacity = 1064;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto* out = static_cast<std::uint8_t*>(std::malloc(capacity));
    if (out == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
    std::uint8_t record[8] = {};
    std::uint32_t returned = 0;
    if (DriverIoctl(fd, 121, record, sizeof record, out, capacity, &returned) == 0) {
      *list = out;
      *size = returned;
      return 0;
    }
    std::free(out);
    if (errno != EOVERFLOW) {
      std::perror("Get streams failed");
      return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
    }
    capacity *= 2;
  }
  return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
}

std::uint32_t XCopyDrv::StoreStreams(void* handle, const std::uint8_t* list, std::uint32_t size) {
  std::uint8_t* record = Scratch(size + 8);
  if (record == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  std::memset(record, 0, 8);
  std::memcpy(record + 8, list, size);
  if (DriverIoctl(static_cast<FileHandle*>(handle)->fd, 123, record, size + 8, nullptr, 0, nullptr) != 0) {
    std::perror("Store streams failed");
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  return 0;
}

std::uint32_t XCopyDrv::ReadStream(void* handle, const StreamEntry& entry, std::uint64_t* offset, std::uint32_t size,
                                   void* buffer, std::uint32_t* done) {
  auto* h = static_cast<FileHandle*>(handle);
  *done = 0;
  std::uint32_t got = 0;
  if (IsMainStream(h, entry)) {
    while (got < size) {
      const ssize_t n = ::pread(h->fd, static_cast<std::uint8_t*>(buffer) + got, size - got, off_t(*offset + got));
      if (n <= 0) break;
      got += std::uint32_t(n);
    }
    if (got == size) {
      *done = got;
      return 0;
    }
    if (*offset + size <= h->position) {
      std::perror("Read default stream failed");
      return ZYNK::ZYNK_ERR_CANT_READ;
    }
  }
  // The rest: other streams whole, or the tail of whole 512-byte units
  // beyond the file's size.
  std::uint8_t* record = Scratch(kStreamHead + entry.nameBytes);
  if (record == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  const std::uint32_t length = BuildStreamRecord(record, 0, *offset + got, entry, 0);
  std::uint32_t returned = 0;
  if (DriverIoctl(h->fd, 125, record, length, static_cast<std::uint8_t*>(buffer) + got, size - got, &returned) != 0) {
    std::perror("Read stream failed");
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  *done = got + returned;
  return 0;
}

std::uint32_t XCopyDrv::WriteStream(void* handle, const StreamEntry& entry, std::uint64_t* offset, std::uint32_t size,
                                    const void* data, std::uint32_t* done) {
  auto* h = static_cast<FileHandle*>(handle);
  *done = 0;
  if (IsMainStream(h, entry)) {
    std::uint32_t put = 0;
    while (put < size) {
      const ssize_t n = ::pwrite(h->fd, static_cast<const std::uint8_t*>(data) + put, size - put, off_t(*offset + put));
      if (n <= 0) break;
      put += std::uint32_t(n);
    }
    if (put != size) {
      std::perror("Write default stream failed");
      return ZYNK::ZYNK_ERR_CANT_WRITE;
    }
    *done = put;
    return 0;
  }
  const std::uint32_t at = (kStreamHead + entry.nameBytes + 7) & ~7u;
  std::uint8_t* record = Scratch(at + size);
  if (record == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  BuildStreamRecord(record, 0, *offset, entry, std::uint16_t(at));
  std::memset(record + kStreamHead + entry.nameBytes, 0, at - kStreamHead - entry.nameBytes);
  std::memcpy(record + at, data, size);
  std::uint8_t answer[4] = {};
  std::uint32_t returned = 0;
  if (DriverIoctl(h->fd, 127, record, at + size, answer, 4, &returned) != 0) {
    std::perror("Write stream failed");
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  if (returned != 4) {
    Warn("Internal error\n");
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  *done = zbits::GetLE32(answer);
  return 0;
}

std::uint32_t XCopyDrv::CreateStream(void* handle, const StreamEntry& entry) {
  std::uint8_t* record = Scratch(20 + entry.nameBytes);
  if (record == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  std::memset(record, 0, 20);
  zbits::PutLE32(record + 8, entry.type);
  zbits::PutLE16(record + 12, std::uint16_t(entry.nameBytes));
  zbits::PutLE16(record + 16, entry.createFlags);
  std::memcpy(record + 20, entry.name, entry.nameBytes);
  if (DriverIoctl(static_cast<FileHandle*>(handle)->fd, 129, record, 20 + entry.nameBytes, nullptr, 0, nullptr) != 0) {
    std::perror("Create stream failed");
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  return 0;
}

std::uint32_t XCopyDrv::SetStreamSize(void* handle, const StreamEntry& entry) {
  auto* h = static_cast<FileHandle*>(handle);
  if (IsMainStream(h, entry)) {
    if (::fsync(h->fd) != 0) std::perror("fsync failed");
    if (::ftruncate(h->fd, off_t(entry.size)) != 0) {
      std::perror("Set default stream size failed");
      return ZYNK::ZYNK_ERR_CANT_WRITE;
    }
    return 0;
  }
  std::uint8_t* record = Scratch(kStreamHead + entry.nameBytes);
  if (record == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  const std::uint32_t length = BuildStreamRecord(record, 0, entry.size, entry, 0);
  if (DriverIoctl(h->fd, 133, record, length, nullptr, 0, nullptr) != 0) {
    std::perror("Set stream size failed");
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  return 0;
}

bool XCopyDrv::IsMetaFile(void* handle) {
  std::uint8_t record[8] = {};
  std::uint8_t answer[4] = {};
  std::uint32_t returned = 0;
  if (DriverIoctl(static_cast<FileHandle*>(handle)->fd, 77, record, sizeof record, answer, 4, &returned) == 0 &&
      returned == 4) {
    return zbits::GetLE32(answer) != 0;
  }
  Warn("IsMetaFile failed\n");
  return false;
}

std::uint32_t XCopyDrv::CreateHardLink(const char* existing, std::uint32_t, const char* path, std::uint32_t) {
  (void)::unlink(path);
  if (::link(existing, path) != 0) {
    std::perror("link failed:");
    return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED;
  }
  return 0;
}

}  // namespace ntools
