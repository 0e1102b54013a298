// ZIP archives from hostile bytes: the input is the archive itself, read
// through a device of one-byte blocks; the walk lists and reads every file.
#include "ZYNK_SDK/fuzz/DriverFuzz.h"

namespace {

class CByteDevice final : public ZYNK::CRWBlock {
 public:
  CByteDevice(const std::uint8_t* data, std::size_t size) : m_pData(data), m_nSize(size) {}
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    const std::uint64_t from = first * m_nBlock, n = std::uint64_t(count) * m_nBlock;
    if (from + n > m_nSize) return 0xA000010C;
    std::memcpy(buffer, m_pData + from, n);
    return 0;
  }
  std::uint32_t WriteBlocks(const std::uint64_t&, const void*, std::uint32_t) override { return 0xA0000120; }
  std::uint32_t GetBlockSize() override { return m_nBlock; }
  void SetBlockSize(std::uint32_t size) override { m_nBlock = size == 0 ? 1 : size; }
  std::uint64_t GetNumberOfBlocks() override { return m_nSize / m_nBlock; }
  bool IsReadOnly() override { return true; }

 private:
  const std::uint8_t* m_pData;
  std::size_t m_nSize;
  std::uint32_t m_nBlock = 512;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  CByteDevice dev(data, size);
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  auto* z = new (m) ZYNK::CZYNK(m);
  if (z->Init(ZYNK_GetStringsService(), &dev, ZYNK::ZYNK_FS_ZIP, ZYNK_GetTimeService(), nullptr, 0) == 0) {
    fuzzkit::g_budget = 2000;
    fuzzkit::Walk(z, u"", 0);
  }
  delete z;
  return 0;
}
