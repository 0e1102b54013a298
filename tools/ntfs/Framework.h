#pragma once
// The host services every NTFS command-line tool hands to the file-system
// driver (terminal messages, block device, counting memory manager, UTF-8
// strings, time), and the few process-wide helpers they share.
#include <csignal>
#include <cstdarg>
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/FileRWBlock.h"
#include "ZYNK_SDK/src/api/IMessage.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace ntools {

// The driver's synchronous-request hook: (service, request code, data).
using SyncRequestFunc = int (*)(ZYNK::IMessage* message, std::uint32_t code, void* data);

// Progress lines, questions and Ctrl-C on the terminal.
class CZYNK_Message : public ZYNK::IMessage {
 public:
  CZYNK_Message() = default;
  ~CZYNK_Message();
  CZYNK_Message(const CZYNK_Message&) = delete;
  CZYNK_Message& operator=(const CZYNK_Message&) = delete;

  int Hook0() override { return 1; }
  int Hook1() override { return 1; }
  int Hook2() override { return 1; }
  int StartProgress(const char* format, ...) override;
  int EndProgress() override;
  void SetTotal(const std::uint64_t& total) override { m_total = total; }
  std::uint64_t GetTotal() override { return m_total; }
  void SetPosition(const std::uint64_t& position) override;
  std::uint64_t GetPosition() override { return m_position; }
  void AddPosition(const std::uint64_t& delta) override;
  std::uint32_t GetPercent() override;
  int Print(int kind, const char* format, ...) override;
  int Ask(int kind, const char* format, ...) override;
  int SyncRequest(std::uint32_t code, void* data) override;
  bool IsCancelled(bool clear) override;

  int VPrint(int kind, const char* format, va_list args);
  int VAsk(int kind, const char* format, va_list args);
  void SetSyncRequest(SyncRequestFunc callback) { m_callback = callback; }
  // Ends the line a progress figure stands on, so that what follows
  // starts a line of its own.
  void BreakLine();
  // Whether a question met the end of standard input (its careful answer
  // was taken then, not the user's).
  bool InputEnded() const { return m_inputEnded; }

 private:
  void ResetProgress();

  std::int32_t m_depth = 0;
  std::int32_t m_shown = -1;
  std::uint64_t m_total = 0;
  std::uint64_t m_position = 0;
  char* m_kept = nullptr;
  SyncRequestFunc m_callback = nullptr;
  bool m_inputEnded = false;
};

// A Linux block device or image file, with the tools' messages for a
// transfer that fails.
class CZYNK_RWBlock final : public ZYNK::CFileRWBlock {
 public:
  CZYNK_RWBlock(int fd, bool readOnly, std::uint32_t sectorSize)
      : ZYNK::CFileRWBlock(fd, true, readOnly, 0, 0, sectorSize) {}
  // A block size the driver does not know is taken as 512.
  void SetBlockSize(std::uint32_t size) override {
    ZYNK::CFileRWBlock::SetBlockSize(1u << ZYNK::GetLog2OfBlockSize(size));
  }

 protected:
  std::uint32_t OutOfRange(bool) override { return ZYNK::ZYNK_ERR_BAD_PARAMETERS; }
  std::uint32_t TransferFailed(bool write, std::uint64_t offset, std::uint64_t length) override;
};

// Counts calls and bytes so that a tool can report its peak use and leaks.
// Blocks carry a 16-byte prefix with their size, so what the driver gets
// keeps the alignment of the C library's allocator.
class ZYNK_MemoryManager : public ZYNK::CMemoryManager {
 public:
  static constexpr std::uint32_t kPrefix = 16;
  ZYNK_MemoryManager() = default;
  ~ZYNK_MemoryManager();
  void* Memset(void* dst, std::uint8_t value, std::uint32_t count) override;
  void* Memcpy(void* dst, const void* src, std::uint32_t count) override;
  void* Memmove(void* dst, const void* src, std::uint32_t count) override;
  std::int32_t Memcmp(const void* a, const void* b, std::uint32_t count) override;
  void* Malloc(std::uint32_t size) override;
  void Free(void* block) override;

  // The report the destructor sends to the trace.
  void Report() const;
  std::uint64_t Current() const { return m_current; }
  std::uint64_t Peak() const { return m_peak; }

 private:
  std::uint64_t m_memset = 0, m_memcpy = 0, m_memmove = 0, m_memcmp = 0, m_malloc = 0, m_free = 0;
  std::uint64_t m_maxRequest = 0, m_current = 0, m_peak = 0;
};

// Byte strings are UTF-8; characters beyond U+FFFF travel as surrogate
// pairs so that no name is cut in a copy. Everything else is the driver's
// default string service.
class CZYNK_Strings : public ZYNK_Strings {
 public:
  std::int32_t Convert(ZYNK::STRType srcType, const void* src, std::uint32_t srcLength, void* dst,
                       std::uint32_t dstLength, std::uint32_t* written) override;
  std::int32_t ConvertOEM(ZYNK::STRType dstType, const char* src, std::uint32_t srcLength, void* dst,
                          std::uint32_t dstLength, std::uint32_t* written) override;
  std::int32_t ConvertToOEM(ZYNK::STRType srcType, const void* src, std::uint32_t srcLength, char* dst,
                            std::uint32_t dstLength, std::uint32_t* written) override;
};

// The message service; the first call switches Ctrl-C handling on.
CZYNK_Message* GetMessageService(SyncRequestFunc callback);
void SetCancelEnabled(bool enabled);
void EnableTrace();
bool TraceEnabled();
void vZYNKTrace(const char* format, va_list args);
// Hands vZYNKTrace to the driver library.
void RegisterTrace();

std::uint32_t OpenBlockDevice(const char* path, bool readOnly, CZYNK_RWBlock** out, int* fd);

ZYNK_MemoryManager* GetMemoryManager();
ZYNK::CStrings* GetStringsService();
ZYNK::CTime* GetTimeService();

// The text of a driver error code; null for 0.
const char* GetErrorText(std::uint32_t code);
// "Error 0x%x, \"%s\"\n" on standard error.
void ReportError(std::uint32_t code);

// The request path to a volume that the kernel driver mounted: ioctl
// 0x362C on any open file of that volume. Tests replace the handler.
constexpr unsigned long kDriverIoctlRequest = 0x362C;
struct DriverIoctlRecord {
  std::uint32_t code;
  const void* input;
  std::uint32_t inputSize;
  void* output;
  std::uint32_t outputSize;
  std::uint32_t* returned;
};
using DriverIoctlHandler = int (*)(int fd, const DriverIoctlRecord& record);
void SetDriverIoctlHandler(DriverIoctlHandler handler);
int DriverIoctl(int fd, std::uint32_t code, const void* input, std::uint32_t inputSize, void* output,
                std::uint32_t outputSize, std::uint32_t* returned);

// Exit status of a driver code: codes above 255 would lose their meaning in
// the low eight bits (0xA0000100 would read as success), so such failures
// end with 1 unless their low byte is already non-zero.
int ExitStatusOf(std::uint32_t code);

// For tests: the Ctrl-C flag as the SIGINT handler sets it.
void RaiseCtrlC();

}  // namespace ntools
