// Copying a script into the store.
#include "kadrem/src/StoreScript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/win32/Errors.h"

namespace {

std::uint32_t Code(int e) { return Win32ErrorFromErrno(e); }

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

std::uint32_t CopyScriptIntoStore(const std::string& storeFolder, const std::string& script, std::string* inStore) {
  const std::string store = RealPath(storeFolder);
  const std::string source = RealPath(script);
  if (store.empty()) return Code(errno);
  if (source.empty()) return 2;
  struct stat src{};
  if (stat(source.c_str(), &src) != 0 || !S_ISREG(src.st_mode)) return 2;
  // Inside the store: below its folder on a separator boundary.
  if (source.size() > store.size() + 1 && source.compare(0, store.size(), store) == 0 && source[store.size()] == '/') {
    *inStore = source;
    return 0;
  }
  if (std::uint64_t(src.st_size) > kMaxScriptBytes) return 223;
  const std::string name = source.substr(source.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return 87;
  const std::string target = store + "/" + name;
  struct stat dst{};
  if (stat(target.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    *inStore = target;  // the same file under another path
    return 0;
  }
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Code(errno);
  std::string scratch = target;
  scratch.back() = '_';
  const int out = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const std::uint32_t c = Code(errno);
    close(in);
    return c;
  }
  std::vector<char> buf(65536);
  std::uint64_t total = 0;
  std::uint32_t result = 0;
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Code(errno);
      break;
    }
    if (n == 0) break;
    total += std::uint64_t(n);
    if (total > kMaxScriptBytes) {  // grew while being copied
      result = 223;
      break;
    }
    for (ssize_t done = 0; done < n && result == 0;) {
      const ssize_t w = write(out, buf.data() + done, std::size_t(n - done));
      if (w < 0 && errno != EINTR) result = Code(errno);
      if (w > 0) done += w;
    }
    if (result != 0) break;
  }
  close(in);
  if (result == 0 && fsync(out) != 0) result = Code(errno);
  if (close(out) != 0 && result == 0) result = Code(errno);
  if (result == 0 && rename(scratch.c_str(), target.c_str()) != 0) result = Code(errno);
  if (result != 0) {
    unlink(scratch.c_str());
    return result;
  }
  *inStore = target;
  return 0;
}
