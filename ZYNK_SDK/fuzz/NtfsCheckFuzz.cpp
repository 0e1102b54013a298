// The check of NTFS volumes from hostile bytes: the disk is described as
// for the other volume targets (DriverFuzz.h) and offered as writable; it
// is checked once with a message interface that formats every line it is
// given and once without one, asked to repair. The check must end and
// never write: a write stops the run.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "ZYNK_SDK/fuzz/DriverFuzz.h"
#include "ZYNK_SDK/src/ZYNK.h"
#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/IMessage.h"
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

class CFormattingMessage final : public ZYNK::IMessage {
 public:
  int Hook0() override { return 1; }
  int Hook1() override { return 1; }
  int Hook2() override { return 1; }
  int StartProgress(const char* format, ...) override {
    if (format != nullptr) {
      va_list args;
      va_start(args, format);
      Format(format, args);
      va_end(args);
    }
    return 1;
  }
  int EndProgress() override { return 1; }
  void SetTotal(const std::uint64_t& t) override { m_total = t; }
  std::uint64_t GetTotal() override { return m_total; }
  void SetPosition(const std::uint64_t& p) override { m_position = p; }
  std::uint64_t GetPosition() override { return m_position; }
  void AddPosition(const std::uint64_t& n) override { m_position += n; }
  std::uint32_t GetPercent() override { return m_total ? std::uint32_t(m_position * 100 / m_total) : 0; }
  int Print(int, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Format(format, args);
    va_end(args);
    return 1;
  }
  int Ask(int, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    Format(format, args);
    va_end(args);
    return 0;
  }
  int SyncRequest(std::uint32_t, void*) override { return 0; }
  bool IsCancelled(bool) override { return false; }

 private:
  void Format(const char* format, va_list args) { (void)std::vsnprintf(m_line, sizeof m_line, format, args); }
  char m_line[512];
  std::uint64_t m_total = 0, m_position = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16 || size > (1u << 20)) return 0;
  fuzzkit::CSparseDevice disk(data, size);
  CWritesStop device(&disk);
  CFormattingMessage message;
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  ZYNK::CHKDSK_INFO report{};
  (void)ZYNK::CZYNK::CheckFs(ZYNK::ZYNK_FS_NTFS, m, ZYNK_GetStringsService(), &device, ZYNK_GetTimeService(), &message,
                             false, false, report);
  (void)ZYNK::CZYNK::CheckFs(ZYNK::ZYNK_FS_NTFS, m, ZYNK_GetStringsService(), &device, ZYNK_GetTimeService(), nullptr,
                             true, false, report);
  return 0;
}
