#include "engine/core/PlatformStubs.h"

#include <unistd.h>

#include <new>

#include "bio/TextLog.h"
#include "engine/core/Dispatch.h"

int StartUserCommand(const char* commandLine, int, const char*, const char*, const char*, int) {
  if (!commandLine || !*commandLine) return kNoUserCommand;
  // Starting outside programs is not built here; the operation learns it
  // from the wait and fails, so no backup goes on as if the command had run.
  // The command line itself may carry a password: it is not logged.
  DebugLogPrintf("The user command could not be started: running commands is not supported here\n");
  return -1;
}

int WaitUserCommand(int handle, int) { return handle == kNoUserCommand ? 0 : static_cast<int>(kNotSupported); }

const char* GetComputerName() {
  static char name[52];
  name[0] = 0;
  if (::gethostname(name, sizeof name) != 0) name[0] = 0;
  name[sizeof name - 1] = 0;
  return name;
}

CNAFile* CreatePipeArcFile(const char*) { return nullptr; }

int CNullCountFile::OpenCreateFile(const char*, std::uint32_t, std::uint32_t, std::uint32_t) {
  m_size = m_position = 0;
  return 0;
}

int CNullCountFile::CloseFile() {
  m_size = m_position = 0;
  return 0;
}

int CNullCountFile::ReadFile(void*, std::uint32_t length) {
  m_position += length;
  return 0;
}

int CNullCountFile::WriteFile(const void*, std::uint32_t length) {
  // Every sequential write counts, even after the position moved back.
  m_size += length;
  m_position += length;
  return 0;
}

int CNullCountFile::WriteFileEx(const void*, std::uint32_t length, std::uint64_t offset) {
  if (offset + length > m_size) m_size = offset + length;
  return 0;
}

CNAFile* CreateCountFile() { return new (std::nothrow) CNullCountFile(); }
