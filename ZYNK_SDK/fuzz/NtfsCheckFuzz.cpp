// The check of NTFS volumes from hostile bytes: the disk is described as
// for the other volume targets (DriverFuzz.h) and offered as writable; it
// is checked once with a message interface that formats every line it is
// given and once without one, asked to repair. The check must end and
// never write: a write stops the run.
#include <cstdint>

#include "ZYNK_SDK/fuzz/DriverFuzz.h"
#include "ZYNK_SDK/fuzz/FuzzMessage.h"
#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"

namespace {

class CWritesStop final : public ZYNK::CRWBlock {
 public:
  explicit CWritesStop(ZYNK::CRWBlock* disk) : m_disk(disk) {}
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    return m_disk->ReadBlocks(first, buffer, count);
  }
  std::uint32_t WriteBlocks(const std::uint64_t&, const void*, std::uint32_t) override { __builtin_trap(); }
  std::uint32_t GetBlockSize() override { return m_disk->GetBlockSize(); }
  void SetBlockSize(std::uint32_t size) override { m_disk->SetBlockSize(size); }
  std::uint64_t GetNumberOfBlocks() override { return m_disk->GetNumberOfBlocks(); }

 private:
  ZYNK::CRWBlock* m_disk;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16 || size > (1u << 20)) return 0;
  fuzzkit::CSparseDevice disk(data, size);
  CWritesStop device(&disk);
  fuzzkit::CFormattingMessage message;
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  ZYNK::CHKDSK_INFO report{};
  (void)ZYNK::CZYNK::CheckFs(ZYNK::ZYNK_FS_NTFS, m, ZYNK_GetStringsService(), &device, ZYNK_GetTimeService(), &message,
                             false, false, report);
  (void)ZYNK::CZYNK::CheckFs(ZYNK::ZYNK_FS_NTFS, m, ZYNK_GetStringsService(), &device, ZYNK_GetTimeService(), nullptr,
                             true, false, report);
  return 0;
}
