#include "engine/core/PlatformStubs.h"

#include <unistd.h>

#include <new>

int StartUserCommand(const char*, int, const char*, const char*, const char*, int) { return -1; }

int WaitUserCommand(int, int) { return 0; }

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
