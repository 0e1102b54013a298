#pragma once
// Services the backup and archive code calls, in their forms for the
// recovery environment: user commands that fail plainly (none can be started
// here), the host name, no pipe files, and
// a file that stores nothing and counts what is written (archive size
// prediction).
#include <cstdint>

#include "ZYNK_SDK/src/api/NAFile.h"

// The handle of an empty command line: nothing to run, nothing to wait for.
inline constexpr int kNoUserCommand = 0;
// Outside programs are not started here: an empty command line gives
// kNoUserCommand, any other -1 (no command handle; the failure is logged).
int StartUserCommand(const char* commandLine, int reserved1, const char* vssVariable, const char* levelVariable,
                     const char* errorVariable, int reserved2);
// 0 for kNoUserCommand; else 65683, so the operation around a command that
// could not run fails instead of going on as if it had succeeded.
int WaitUserCommand(int handle, int waitFlag);
// The host name, at most 51 characters, in one static buffer ("" on failure).
const char* GetComputerName();
// No pipe files on this platform.
CNAFile* CreatePipeArcFile(const char* name);

// A file that keeps no data: size is the highest extent written, position
// the current offset. What it does not replace answers as the base does.
class CNullCountFile : public CNAFile {
 public:
  CNullCountFile() = default;
  ~CNullCountFile() override { m_size = m_position = 0; }

  int OpenCreateFile(const char* path, std::uint32_t disposition, std::uint32_t access,
                     std::uint32_t flags) override;
  int CloseFile() override;
  int ReadFile(void* buffer, std::uint32_t length) override;
  int ReadFileEx(void*, std::uint32_t, std::uint64_t) override { return 0; }
  int WriteFile(const void* data, std::uint32_t length) override;
  int WriteFileEx(const void* data, std::uint32_t length, std::uint64_t offset) override;
  std::uint64_t GetFilePointer() const override { return m_position; }
  int SetFilePointer(std::uint64_t offset) override {
    m_position = offset;
    return 0;
  }
  std::uint64_t GetFileSize() override { return m_size; }
  std::uint64_t GetMaxFileSize() const override { return ~std::uint64_t{0}; }
  int SetFileSize(std::uint64_t) override { return -1; }
  std::uint64_t GetMediaSize() const override { return 0; }
  char PathSeparator() const override { return '\\'; }

 private:
  std::uint64_t m_size = 0;
  std::uint64_t m_position = 0;
};

// A counting file with size and position 0 (null when memory runs out).
CNAFile* CreateCountFile();
