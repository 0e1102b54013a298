// zynk_ntfs_tool IMAGE cat PATH  - writes a file's data to standard output
// zynk_ntfs_tool IMAGE walk      - prints every path of the volume
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"

namespace {

class CFileDevice : public ZYNK::CRWBlock {
 public:
  explicit CFileDevice(int fd) : m_fd(fd) {
    struct stat st{};
    if (fstat(fd, &st) == 0) m_bytes = std::uint64_t(st.st_size);
  }
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    std::uint64_t off = first * m_block, len = std::uint64_t(count) * m_block;
    auto* p = static_cast<char*>(buffer);
    while (len > 0) {
      ssize_t n = pread(m_fd, p, len, off);
      if (n <= 0) return 0xA000010C;
      p += n, off += std::uint64_t(n), len -= std::uint64_t(n);
    }
    return 0;
  }
  std::uint32_t WriteBlocks(const std::uint64_t&, const void*, std::uint32_t) override { return 0xA0000120; }
  std::uint32_t GetBlockSize() override { return m_block; }
  void SetBlockSize(std::uint32_t size) override { m_block = size; }
  std::uint64_t GetNumberOfBlocks() override { return m_bytes / m_block; }
  bool IsReadOnly() override { return true; }

 private:
  int m_fd;
  std::uint64_t m_bytes = 0;
  std::uint32_t m_block = 512;
};

std::string Narrow(const std::uint8_t* units, std::uint32_t n) {
  std::string s;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t c = units[2 * i] | (units[2 * i + 1] << 8);
    if (c < 0x80) s += char(c);
    else if (c < 0x800) s += char(0xC0 | (c >> 6)), s += char(0x80 | (c & 0x3F));
    else s += char(0xE0 | (c >> 12)), s += char(0x80 | ((c >> 6) & 0x3F)), s += char(0x80 | (c & 0x3F));
  }
  return s;
}

std::uint64_t Walk(ZYNK::CZYNK* z, const std::string& dir, std::string* out) {
  std::string mask = dir + "/*";
  ZYNK::t_FileInfo info{};
  void* search = nullptr;
  std::uint64_t count = 0;
  std::vector<std::string> subdirs;
  for (std::uint32_t rc = z->FindFirst(ZYNK::STR_CHAR, mask.c_str(), info, search); rc == 0;
       rc = z->FindNext(search, info)) {
    std::string path = dir + "/" + Narrow(info.name, info.nameLength);
    *out += path;
    *out += '\n';
    ++count;
    if (info.attributes & ZYNK::FILE_ATTR_DIRECTORY) subdirs.push_back(path);
  }
  if (search != nullptr) z->FindClose(search);
  if (out->size() > (1 << 20)) {
    fwrite(out->data(), 1, out->size(), stdout);
    out->clear();
  }
  for (const auto& d : subdirs) count += Walk(z, d, out);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s IMAGE cat PATH | walk\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) return 1;
  CFileDevice dev(fd);
  auto* z = new (ZYNK_GetMemoryManager()) ZYNK::CZYNK(ZYNK_GetMemoryManager());
  std::uint32_t rc = z->Init(ZYNK_GetStringsService(), &dev, 0xFFFF, ZYNK_GetTimeService(), nullptr, 0x20);
  if (rc != 0) {
    fprintf(stderr, "mount: 0x%x %s\n", rc, ZYNK::GetErrorText(rc));
    return 1;
  }
  int status = 0;
  if (std::strcmp(argv[2], "cat") == 0 && argc > 3) {
    void* h = nullptr;
    rc = z->Open(h, ZYNK::STR_CHAR, argv[3], 0);
    if (rc != 0) {
      fprintf(stderr, "open: 0x%x %s\n", rc, ZYNK::GetErrorText(rc));
      status = 1;
    } else {
      std::vector<char> buf(4 << 20);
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
  } else if (std::strcmp(argv[2], "walk") == 0) {
    std::string out;
    std::uint64_t n = Walk(z, "", &out);
    fwrite(out.data(), 1, out.size(), stdout);
    fprintf(stderr, "%llu entries\n", static_cast<unsigned long long>(n));
  }
  delete z;
  close(fd);
  return status;
}
