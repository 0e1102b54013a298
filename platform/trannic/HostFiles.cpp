// Volume files on the host: plain files, and files that live in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/trannic/trannic.h"

namespace {

class CHostArcFile final : public CNAFile {
 public:
  ~CHostArcFile() override { CloseFile(); }

  int OpenCreateFile(const char* path, std::uint32_t disposition, std::uint32_t access, std::uint32_t) override {
    if (m_fd >= 0 || !path) return -1;
    const bool write = access & kAccessWrite;
    const bool read = access & kAccessRead;
    int flags = O_CLOEXEC | (write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY);
    if (disposition == kCreate) flags |= O_CREAT | O_TRUNC;
    // Not world-writable: volumes and maps are read by whoever may read the folder.
    m_fd = ::open(path, flags, 0644);
    return m_fd < 0 ? -1 : 0;
  }
  int CloseFile() override {
    m_unsynced = 0;
    if (m_fd < 0) return 0;
    const int r = ::close(m_fd);
    m_fd = -1;
    return r == 0 ? 0 : -1;
  }
  int ReadFile(void* buffer, std::uint32_t length) override {
    std::uint32_t done = 0;
    while (done < length) {
      const ssize_t n = ::read(m_fd, static_cast<char*>(buffer) + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      done += std::uint32_t(n);
    }
    return int(done);
  }
  int ReadFileEx(void* buffer, std::uint32_t length, std::uint64_t offset) override {
    std::uint32_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(m_fd, static_cast<char*>(buffer) + done, length - done, off_t(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      done += std::uint32_t(n);
    }
    return int(done);
  }
  int WriteFile(const void* data, std::uint32_t length) override {
    std::uint32_t done = 0;
    while (done < length) {
      const ssize_t n = ::write(m_fd, static_cast<const char*>(data) + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += std::uint32_t(n);
    }
    StartWriteback(length);
    return 0;
  }
  int WriteFileEx(const void* data, std::uint32_t length, std::uint64_t offset) override {
    std::uint32_t done = 0;
    while (done < length) {
      const ssize_t n = ::pwrite(m_fd, static_cast<const char*>(data) + done, length - done, off_t(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += std::uint32_t(n);
    }
    return 0;
  }
  std::uint64_t GetFilePointer() const override {
    const off_t p = ::lseek(m_fd, 0, SEEK_CUR);
    return p < 0 ? 0 : std::uint64_t(p);
  }
  int SetFilePointer(std::uint64_t position) override {
    return ::lseek(m_fd, off_t(position), SEEK_SET) < 0 ? -1 : 0;
  }
  std::uint64_t GetFileSize() override {
    struct stat st {};
    return ::fstat(m_fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
  }
  std::uint64_t GetMaxFileSize() const override { return std::uint64_t(INT64_MAX); }
  int SetFileSize(std::uint64_t size) override { return ::ftruncate(m_fd, off_t(size)) == 0 ? 0 : -1; }
  std::uint64_t GetMediaSize() const override {
    struct statvfs vs {};
    if (m_fd < 0 || ::fstatvfs(m_fd, &vs) != 0) return 0;
    return std::uint64_t(vs.f_blocks) * vs.f_frsize;
  }
  int InternalMakeDir(const char* path, int forFile) override {
    if (!path) return -1;
    std::string p(path);
    if (forFile) {
      const auto slash = p.find_last_of('/');
      if (slash == std::string::npos || slash == 0) return 0;
      p.resize(slash);
    }
    for (std::size_t i = 1; i <= p.size(); ++i) {
      if (i != p.size() && p[i] != '/') continue;
      const std::string part = p.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return 0;
  }
  int DeleteFile(const char* path) override { return path && ::unlink(path) == 0 ? 0 : -1; }
  int Flush() override { return m_fd >= 0 && ::fsync(m_fd) == 0 ? 0 : -1; }
  int MakeDir(const char* path) override { return path && ::mkdir(path, 0755) == 0 ? 0 : -1; }
  int DeleteDir(const char* path) override { return path && ::rmdir(path) == 0 ? 0 : -1; }
  int Rename(const char* oldPath, const char* newPath) override {
    return oldPath && newPath && ::rename(oldPath, newPath) == 0 ? 0 : -1;
  }
  int GetFileAttributes(const char* path) override {
    struct stat st {};
    if (!path || ::stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 0x10 : 0x20;
  }

 private:
  // What a volume written in order holds starts going out every 64 MiB,
  // so that the flush that closes it has little left to wait for.
  void StartWriteback(std::uint32_t written) {
    constexpr std::uint64_t kEvery = 64u << 20;
    if ((m_unsynced += written) < kEvery) return;
    const off_t end = ::lseek(m_fd, 0, SEEK_CUR);
    if (end > off_t(m_unsynced)) (void)::sync_file_range(m_fd, end - off_t(m_unsynced), off_t(m_unsynced), SYNC_FILE_RANGE_WRITE);
    m_unsynced = 0;
  }

  int m_fd = -1;
  std::uint64_t m_unsynced = 0;
};

class CMemArcFile final : public CNAFile {
 public:
  int OpenCreateFile(const char*, std::uint32_t disposition, std::uint32_t, std::uint32_t) override {
    if (disposition == kCreate) m_data.clear();
    m_position = 0;
    m_open = true;
    return 0;
  }
  int CloseFile() override {
    m_open = false;
    return 0;
  }
  int ReadFile(void* buffer, std::uint32_t length) override {
    const int n = ReadFileEx(buffer, length, m_position);
    if (n > 0) m_position += std::uint64_t(n);
    return n;
  }
  int ReadFileEx(void* buffer, std::uint32_t length, std::uint64_t offset) override {
    if (!m_open) return -1;
    if (offset >= m_data.size()) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(length, m_data.size() - offset);
    std::memcpy(buffer, m_data.data() + offset, n);
    return int(n);
  }
  int WriteFile(const void* data, std::uint32_t length) override {
    const int r = WriteFileEx(data, length, m_position);
    if (r == 0) m_position += length;
    return r;
  }
  int WriteFileEx(const void* data, std::uint32_t length, std::uint64_t offset) override {
    if (!m_open) return -1;
    try {
      if (offset + length > m_data.size()) m_data.resize(offset + length);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    if (length) std::memcpy(m_data.data() + offset, data, length);
    return 0;
  }
  std::uint64_t GetFilePointer() const override { return m_position; }
  int SetFilePointer(std::uint64_t position) override {
    m_position = position;
    return 0;
  }
  std::uint64_t GetFileSize() override { return m_data.size(); }
  std::uint64_t GetMaxFileSize() const override { return std::uint64_t(1) << 40; }
  int SetFileSize(std::uint64_t size) override {
    try {
      m_data.resize(size);
    } catch (const std::bad_alloc&) {
      return -1;
    }
    return 0;
  }
  std::uint64_t GetMediaSize() const override { return 0; }

 private:
  std::vector<std::uint8_t> m_data;
  std::uint64_t m_position = 0;
  bool m_open = false;
};

}  // namespace

CNAFile* CreateArcFile() { return new (std::nothrow) CHostArcFile(); }
void DestroyArcFile(CNAFile* file) { delete file; }
CNAFile* CNAMemFile::CreateInstance() { return new (std::nothrow) CMemArcFile(); }
