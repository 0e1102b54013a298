#pragma once
// Reads an image file with pread, as the host's file reader does; shared by
// the tool-image tests and the benchmark.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tornak/Tornak.h"

namespace tornaktest {

class FileReader : public tornak::reader {
 public:
  explicit FileReader(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY)) {}
  ~FileReader() override {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  std::uint64_t size() override {
    off_t end = ::lseek(m_fd, 0, SEEK_END);
    return end < 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(end);
  }
  bool read(std::uint64_t offset, void* buffer, std::uint32_t length) override {
    auto* out = static_cast<char*>(buffer);
    while (length > 0) {
      ssize_t n = ::pread(m_fd, out, length, static_cast<off_t>(offset));
      if (n <= 0) return false;
      out += n;
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint32_t>(n);
    }
    return true;
  }

 private:
  int m_fd;
};

}  // namespace tornaktest
