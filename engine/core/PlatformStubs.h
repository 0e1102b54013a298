#pragma once
// Services the backup and archive code calls, in their forms for the
// recovery environment: the user commands around an operation (run as a
// program with its arguments, never through a shell), the host name, no pipe
// files, and a file that stores nothing and counts what is written (archive
// size prediction).
#include <cstdint>

#include "ZYNK_SDK/src/api/NAFile.h"

// The handle of an empty command line: nothing to run, nothing to wait for.
inline constexpr int kNoUserCommand = 0;
// The handle of a command that could not be started.
inline constexpr int kUserCommandNotStarted = -1;
// Starts the command line as a program with its arguments: words split at
// blanks, a double-quoted part kept whole (quotes removed), no shell, no
// expansions; a program named without a '/' is looked up in PATH. Each
// variable argument (null for none) is one environment pair stored as name,
// NUL, value, added to the program's environment. An empty or blank line
// gives kNoUserCommand; a line that cannot be split (an open quote, too many
// words) or a program that cannot be started gives kUserCommandNotStarted;
// else the handle of the running program.
int StartUserCommand(const char* commandLine, int reserved1, const char* vssVariable, const char* levelVariable,
                     const char* errorVariable, int reserved2);
// Waits for the program to end, whatever the wait flag says, so that the disk
// work a command frames never runs beside it: 0 for kNoUserCommand and for a
// program that ended with status 0; 65571 for one that could not be started;
// 69656 for one that failed (another status, or a signal). The operation
// around it fails with that result.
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
