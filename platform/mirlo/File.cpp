// Files named by UTF-8 paths. Linux file names are bytes and this system
// names files in UTF-8, so a valid path is used as it is.
#include <fcntl.h>
#include <unistd.h>

#include "platform/mirlo/Utf.h"
#include "platform/mirlo/mirlo.h"

using namespace mirlo;

extern "C" {

int utf8_creat(const char* path, mode_t mode) {
  if (path == nullptr || *path == 0) {
    errno = EINVAL;
    return -1;
  }
  if (!CheckUtf8(reinterpret_cast<const unsigned char*>(path), TerminatedLength(path)).valid) {
    errno = EILSEQ;
    return -1;
  }
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t utf8_write(int fd, const void* data, std::size_t bytes) {
  if (data == nullptr && bytes != 0) {
    errno = EINVAL;
    return -1;
  }
  if (bytes > static_cast<std::size_t>(SSIZE_MAX)) {
    errno = EOVERFLOW;
    return -1;
  }
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = write(fd, p + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {  // no progress: the device takes nothing more
      errno = EIO;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int utf8_close(int fd) {
  int result = 0;
  int error = 0;
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {  // EINVAL/EROFS: a pipe or special file
    result = -1;
    error = errno;
  }
  // Linux releases the descriptor even when close reports an error, so it is
  // never retried.
  if (close(fd) != 0 && result == 0) {
    result = -1;
    error = errno;
  }
  if (result != 0) errno = error;
  return result;
}

}  // extern "C"
