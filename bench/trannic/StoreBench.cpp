// The archive library storing a disk image: "make <image> <MiB>" writes a
// half-compressible image, "store <image> <archive> [level]" stores it in
// 2 MiB blocks through the library and prints the seconds it took and the
// archive's size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/trannic/trannic.h"

namespace {

constexpr std::uint32_t kBlockSectors = 4096;

int MakeImage(const char* path, std::uint64_t mib) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  std::vector<std::uint8_t> block(1 << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  static const char kText[] = "Directory of C:\\Windows\\System32  12/17/2026  10:42 AM  kernel32.dll  ";
  for (std::uint64_t m = 0; m < mib; ++m) {
    // Every 4 KiB: 2 KiB of noise, then 2 KiB of repeating text.
    for (std::size_t at = 0; at < block.size(); at += 4096) {
      for (std::size_t i = 0; i < 2048; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&block[at + i], &x, 8);
      }
      for (std::size_t i = 0; i < 2048; ++i) block[at + 2048 + i] = std::uint8_t(kText[(i + m) % (sizeof kText - 1)]);
    }
    if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) return 1;
  }
  return ::close(fd) == 0 ? 0 : 1;
}

int Store(const char* image, const char* archive, int level) {
  const int fd = ::open(image, O_RDONLY);
  if (fd < 0) return 1;
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom);
  trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", archive);
  trannic::CRecordBinding binding(ref.data(), nullptr, 0, "");
  binding.Record().level = std::uint8_t(level);
  std::vector<std::uint8_t> header(3817, 0);
  const std::uint32_t length = std::uint32_t(header.size()), blockSectors = kBlockSectors;
  std::memcpy(&header[trannic::kHdrLength], &length, 4);
  std::memcpy(&header[trannic::kHdrBlockSize], &blockSectors, 4);
  const auto start = std::chrono::steady_clock::now();
  trannic::CHDArchive* a = nullptr;
  if (naCrtArch(&binding.Record(), header.data(), 0, nullptr, &a) != 0) return 1;
  std::vector<std::uint8_t> buffer(std::size_t(kBlockSectors) * 512);
  std::uint32_t first = 0;
  for (;;) {
    ssize_t n = 0, got;
    while (n < ssize_t(buffer.size()) && (got = ::read(fd, buffer.data() + n, buffer.size() - std::size_t(n))) > 0) n += got;
    if (n <= 0) break;
    std::uint8_t rec[trannic::kBlockRecordSize] = {};
    const std::uint32_t count = std::uint32_t((n + 511) / 512);
    std::memcpy(rec + trannic::kBlockFirst, &first, 4);
    std::memcpy(rec + trannic::kBlockCount, &count, 4);
    if (naArchRW(1, a, rec, nullptr, buffer.data(), nullptr) != 0) return 1;
    first += count;
  }
  if (naCloseArch(a) != 0) return 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct stat st {};
  ::stat(archive, &st);
  std::printf("%.3f %lld\n", seconds, static_cast<long long>(st.st_size));
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "make") == 0) return MakeImage(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (argc >= 4 && std::strcmp(argv[1], "store") == 0) return Store(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 3);
  std::fprintf(stderr, "usage: ztrannic-store make <image> <MiB> | store <image> <archive> [level]\n");
  return 2;
}
