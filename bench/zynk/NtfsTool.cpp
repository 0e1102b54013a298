// zynk_ntfs_tool IMAGE cat PATH  - writes a file's data to standard output
// zynk_ntfs_tool IMAGE walk      - prints every path of the volume
// zynk_ntfs_tool IMAGE put FILE PATH - writes a host file into the volume
// zynk_ntfs_tool IMAGE touch DIR N   - makes DIR with N empty files in it
// Paths are UTF-8 on both sides.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "platform/mirlo/mirlo.h"

namespace {

// Paths are UTF-8 on the command line and on standard output, and UTF-16 to
// the driver, so no name is narrowed on the way.
std::u16string Utf16Of(const std::string& utf8) {
  const int n = Utf8ToUtf16(nullptr, 0, utf8.data(), utf8.size());
  if (n < 0) return {};
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  Utf8ToUtf16(reinterpret_cast<std::uint16_t*>(out.data()), out.size(), utf8.data(), utf8.size());
  return out;
}

std::string Utf8Of(const std::u16string& utf16) {
  const auto* units = reinterpret_cast<const std::uint16_t*>(utf16.data());
  const int n = Utf16ToUtf8(nullptr, 0, units, utf16.size());
  if (n < 0) {
    // A name with an unpaired surrogate has no UTF-8 form: each such unit
    // shows as U+FFFD, the characters around it as they are.
    std::string out;
    for (std::size_t i = 0; i < utf16.size(); ++i) {
      const char16_t u = utf16[i];
      const bool pair = u >= 0xD800 && u < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
                        utf16[i + 1] <= 0xDFFF;
      if (pair) {
        out += Utf8Of(utf16.substr(i++, 2));
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        out += "\xEF\xBF\xBD";
      } else {
        out += Utf8Of(std::u16string(1, u));
      }
    }
    return out;
  }
  std::string out(static_cast<std::size_t>(n), '\0');
  Utf16ToUtf8(out.data(), out.size(), units, utf16.size());
  return out;
}

// The entry's name as UTF-16, in whichever form the driver gave it, into a
// buffer the walk keeps, so an entry costs no allocation of its own.
void NameOf(const ZYNK::t_FileInfo& info, std::u16string* name) {
  if (info.strType == ZYNK::STR_CHAR) {
    *name = Utf16Of(std::string(reinterpret_cast<const char*>(info.name), info.nameLength));
    return;
  }
  const std::uint32_t length = info.nameLength;
  const std::uint32_t held = std::min<std::uint32_t>(length, sizeof info.name / 2);
  name->resize(length);
  char16_t* units = name->data();
  for (std::uint32_t i = 0; i < held; ++i)
    units[i] = static_cast<char16_t>(info.name[2 * i] | (info.name[2 * i + 1] << 8));
}

// Appends the UTF-8 form of the name to `out` through a buffer of the
// longest form a name can take (no UTF-16 unit takes more than three bytes),
// so the output is never filled first only to be overwritten; a name
// without a UTF-8 form takes the unit-by-unit path of Utf8Of.
void AppendUtf8(std::string* out, const std::u16string& name) {
  char bytes[3 * (sizeof ZYNK::t_FileInfo{}.name / 2)];
  const int n = name.size() * 3 <= sizeof bytes
                    ? Utf16ToUtf8(bytes, sizeof bytes, reinterpret_cast<const std::uint16_t*>(name.data()), name.size())
                    : -1;
  if (n < 0) {
    *out += Utf8Of(name);
    return;
  }
  out->append(bytes, static_cast<std::size_t>(n));
}

// The folder's path comes in both forms, so each entry converts only its
// own name, straight into the output. "." and ".." are never walked into
// (no listing holds them, and a walk that followed them would not end); the
// first error met on the way (a folder that cannot be listed, a loop) goes
// into *error and the walk goes on with the rest.
std::uint64_t Walk(ZYNK::CZYNK* z, const std::u16string& dir, const std::string& dir8, std::string* out,
                   std::uint32_t* error) {
  const std::u16string mask = dir + u"/*";
  ZYNK::t_FileInfo info{};
  void* search = nullptr;
  std::uint64_t count = 0;
  std::vector<std::pair<std::u16string, std::string>> subdirs;
  std::u16string name;
  std::uint32_t rc = z->FindFirst(ZYNK::STR_UTF16, mask.c_str(), info, search);
  for (; rc == 0; rc = z->FindNext(search, info)) {
    NameOf(info, &name);
    if (name == u"." || name == u"..") continue;
    const std::size_t start = out->size();
    *out += dir8;
    *out += '/';
    AppendUtf8(out, name);
    if (info.attributes & ZYNK::FILE_ATTR_DIRECTORY)
      subdirs.emplace_back(dir + u"/" + name, out->substr(start, out->size() - start));
    *out += '\n';
    ++count;
  }
  if (search != nullptr) z->FindClose(search);
  if (rc != ZYNK::ZYNK_ERR_NOT_FOUND) {
    fprintf(stderr, "walk: %s: 0x%x %s\n", dir8.empty() ? "/" : dir8.c_str(), rc, ZYNK::GetErrorText(rc));
    if (*error == 0) *error = rc;
  }
  // Written in pieces a cache holds, not grown to megabytes first.
  if (out->size() > (1 << 16)) {
    fwrite(out->data(), 1, out->size(), stdout);
    out->clear();
  }
  for (const auto& [d, d8] : subdirs) count += Walk(z, d, d8, out, error);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s IMAGE cat PATH | walk | put FILE PATH | touch DIR N\n", argv[0]);
    return 2;
  }
  const bool writes = std::strcmp(argv[2], "put") == 0 || std::strcmp(argv[2], "touch") == 0;
  int fd = open(argv[1], writes ? O_RDWR : O_RDONLY);
  if (fd < 0) return 1;
  ZYNK::CFileRWBlock dev(fd, false, !writes);
  auto* z = new (ZYNK_GetMemoryManager()) ZYNK::CZYNK(ZYNK_GetMemoryManager());
  std::uint32_t rc = z->Init(ZYNK_GetStringsService(), &dev, 0xFFFF, ZYNK_GetTimeService(), nullptr, 0x20);
  if (rc != 0) {
    fprintf(stderr, "mount: 0x%x %s\n", rc, ZYNK::GetErrorText(rc));
    delete z;
    close(fd);
    return 1;
  }
  int status = 0;
  if (std::strcmp(argv[2], "cat") == 0 && argc > 3) {
    void* h = nullptr;
    const std::u16string path = Utf16Of(argv[3]);
    if (path.empty()) {
      fprintf(stderr, "open: the path is not UTF-8\n");
      status = 2;
    } else if ((rc = z->Open(h, ZYNK::STR_UTF16, path.c_str(), 0)) != 0) {
      fprintf(stderr, "open: 0x%x %s\n", rc, ZYNK::GetErrorText(rc));
      status = 1;
    } else {
      // Pieces the processor's cache holds: the copy out of the page cache
      // and the write that follows both stay in it.
      std::vector<char> buf(256 << 10);
      for (std::uint32_t done = 1; done != 0;) {
        rc = z->Read(done, buf.data(), std::uint32_t(buf.size()), h);
        if (rc != 0) {
          status = 1;
          break;
        }
        fwrite(buf.data(), 1, done, stdout);
      }
      z->Close(h);
    }
  } else if (std::strcmp(argv[2], "put") == 0 && argc > 4) {
    int in = open(argv[3], O_RDONLY);
    void* h = nullptr;
    const std::u16string path = Utf16Of(argv[4]);
    if (in < 0 || (rc = z->Open(h, ZYNK::STR_UTF16, path.c_str(), ZYNK::ZYNK_OPEN_CREATE)) != 0) {
      fprintf(stderr, "open: 0x%x %s\n", rc, ZYNK::GetErrorText(rc));
      status = 1;
    } else {
      std::vector<char> buf(4 << 20);
      for (ssize_t n; (n = read(in, buf.data(), buf.size())) > 0;) {
        std::uint32_t done = 0;
        rc = z->Write(done, buf.data(), std::uint32_t(n), h);
        if (rc != 0 || done != std::uint32_t(n)) {
          fprintf(stderr, "write: 0x%x %s\n", rc, ZYNK::GetErrorText(rc));
          status = 1;
          break;
        }
      }
      if (z->Close(h) != 0) status = 1;
    }
    if (in >= 0) close(in);
  } else if (std::strcmp(argv[2], "touch") == 0 && argc > 4) {
    const std::u16string dir = Utf16Of(argv[3]);
    const long n = std::strtol(argv[4], nullptr, 10);
    if ((rc = z->MkDir(ZYNK::STR_UTF16, dir.c_str())) != 0) {
      fprintf(stderr, "mkdir: 0x%x %s\n", rc, ZYNK::GetErrorText(rc));
      status = 1;
    }
    // The folder stays open, as a host's would while it fills it.
    void* d = nullptr;
    if (status == 0) (void)z->OpenDir(ZYNK::STR_UTF16, dir.c_str(), d);
    for (long i = 0; status == 0 && i < n; ++i) {
      const std::u16string path = dir + u"/file_" + Utf16Of(std::to_string(i)) + u".txt";
      void* h = nullptr;
      if ((rc = z->Open(h, ZYNK::STR_UTF16, path.c_str(), ZYNK::ZYNK_OPEN_CREATE)) != 0 || z->Close(h) != 0) {
        fprintf(stderr, "create: 0x%x %s\n", rc, ZYNK::GetErrorText(rc));
        status = 1;
      }
    }
    if (d != nullptr) (void)z->CloseDir(d);
  } else if (std::strcmp(argv[2], "walk") == 0) {
    std::string out;
    std::uint32_t error = 0;
    std::uint64_t n = Walk(z, u"", "", &out, &error);
    fwrite(out.data(), 1, out.size(), stdout);
    fprintf(stderr, "%llu entries\n", static_cast<unsigned long long>(n));
    if (error != 0) status = 1;
  }
  if (writes && z->FlushAll() != 0) status = 1;
  delete z;
  close(fd);
  return status;
}
