// zwipe <image> <method 0-9 | pattern byte as 0xNN> [verify percent] [estimate]
// Wipes every block of an image file with the wipe engine and syncs it; with
// "estimate" prints the engine's estimate in seconds instead (nothing is
// written).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "engine/core/WipeEnumerators.h"
#include "engine/core/WipeMethods.h"

namespace {

// Every block of the file.
class CAllBlocks : public CBlockEnumerator {
 public:
  explicit CAllBlocks(std::uint64_t blocks) : CBlockEnumerator(false), m_blocks(blocks) {}
  int FindRun(std::uint64_t from, std::uint64_t* first, std::uint32_t* length, int kind) override {
    if (kind != 0 || from >= m_blocks) return 1;
    *first = 0;
    *length = static_cast<std::uint32_t>(m_blocks);
    return 0;
  }
  EngineError Prepare() override { return 0; }
  int GetBlockKind(std::uint64_t) override { return 0; }
  std::uint64_t GetTotalBlocks() override { return m_blocks; }

 private:
  std::uint64_t m_blocks;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zwipe <image> <method 0-9 | 0xNN> [verify percent]\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDWR);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(st.st_size) / 512 * 512;
  ZYNK::CFileRWBlock device(fd, false, false, 0, bytes);
  CAllBlocks blocks(bytes / 512);
  const std::uint16_t verify = argc > 3 ? static_cast<std::uint16_t>(std::atoi(argv[3])) : 0;
  IWipeMethod* method = nullptr;
  EngineError e;
  if (std::strncmp(argv[2], "0x", 2) == 0)
    e = CreatePatternWipe(&device, &blocks, static_cast<std::uint8_t>(std::strtoul(argv[2], nullptr, 16)), verify,
                          &method);
  else
    e = CreateWipeMethod(std::atoi(argv[2]), &device, &blocks, 0, verify, &method);
  const bool estimate = argc > 4 && std::strcmp(argv[4], "estimate") == 0;
  std::uint32_t seconds = 0;
  if (e == 0) e = estimate ? method->EstimateTime(&seconds) : method->Run();
  if (e == 0 && estimate) std::printf("%u\n", seconds);
  DestroyWipeMethod(method);
  if (::fdatasync(fd) != 0 && e == 0) e = 0xA0000102;
  ::close(fd);
  if (e) std::fprintf(stderr, "wipe failed: %u\n", e);
  return e ? 1 : 0;
}
