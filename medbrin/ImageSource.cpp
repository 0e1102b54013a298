#include "medbrin/ImageSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "medbrin/Utf8Paths.h"

namespace medbrin {
namespace {
class file_source final : public image_source {
 public:
  file_source(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
  ~file_source() override { ::close(m_fd); }
  uint64_t size() const override { return m_size; }
  void read(uint64_t offset, void* buffer, uint32_t length) override {
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
      ssize_t n = ::pread(m_fd, p, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the image file ends early or cannot be read");
      p += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint32_t>(n);
    }
  }

 private:
  int m_fd;
  uint64_t m_size;
};
}  // namespace

std::shared_ptr<image_source> open_file_source(const QString& path) {
  int fd = open_utf8(path.toUtf8().constData(), O_RDONLY, 0);
  if (fd < 0) throw std::runtime_error("the image file cannot be opened");
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("the image is not a regular file");
  }
  return std::make_shared<file_source>(fd, static_cast<uint64_t>(st.st_size));
}

}  // namespace medbrin
