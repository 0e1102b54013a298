#pragma once
// Services the backup and archive code calls, in their forms for the
// recovery environment: no user commands, the host name, no pipe files, and
// a file that stores nothing and counts what is written (archive size
// prediction).
#include <cstdint>

class CNAFile;

// Starts nothing here: -1, no command handle.
int StartUserCommand(const char* commandLine, int reserved1, const char* vssVariable, const char* levelVariable,
                     const char* errorVariable, int reserved2);
// 0 at once: every backup and restore proceeds as if the command succeeded.
int WaitUserCommand(int handle, int waitFlag);
// The host name, at most 51 characters, in one static buffer ("" on failure).
const char* GetComputerName();
// No pipe files on this platform.
CNAFile* CreatePipeArcFile(const char* name);

// A file that keeps no data: size is the highest extent written, position
// the current offset. The operations follow the slot order of the archive
// file interface, so the class can take that interface as its base.
class CNullCountFile {
 public:
  CNullCountFile() = default;
  virtual ~CNullCountFile() { m_size = m_position = 0; }

  virtual int OpenCreateFile(const char* path, std::uint32_t disposition, std::uint32_t access, std::uint32_t flags);
  virtual int CloseFile();
  virtual int ReadFile(void* buffer, std::uint32_t length);
  virtual int ReadFileEx(void* buffer, std::uint32_t length, std::uint64_t offset) { return 0; }
  virtual int WriteFile(const void* data, std::uint32_t length);
  virtual int WriteFileEx(const void* data, std::uint32_t length, std::uint64_t offset);
  virtual std::uint64_t GetFilePointer() const { return m_position; }
  virtual int SetFilePointer(std::uint64_t offset) {
    m_position = offset;
    return 0;
  }
  virtual std::uint64_t GetFileSize() const { return m_size; }
  virtual std::uint64_t GetMaxFileSize() const { return ~std::uint64_t{0}; }
  virtual int SetFileSize(std::uint64_t) { return -1; }
  virtual std::uint64_t GetMediaSize() const { return 0; }
  virtual char PathSeparator() const { return '\\'; }
  virtual int InternalMakeDir(const char*) { return 0; }
  virtual int DeleteFile(const char*) { return -1; }
  virtual int Flush() { return -1; }
  virtual int MakeDir(const char*) { return -1; }
  virtual int DeleteDir(const char*) { return -1; }
  virtual int Rename(const char*, const char*) { return -1; }
  virtual int GetFileAttributes(const char*, std::uint32_t*) { return -1; }
  virtual int GetFileTimes(void*) { return -1; }
  virtual int SetFileTimes(const void*) { return -1; }
  virtual int FragmentedWriteFile(const void* data, std::uint32_t length) { return WriteFile(data, length); }

 private:
  std::uint64_t m_size = 0;
  std::uint64_t m_position = 0;
};

// A counting file with size and position 0 (null when memory runs out).
CNullCountFile* CreateCountFile();
