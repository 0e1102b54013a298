#include "ZYNK_SDK/src/api/NAFile.h"

CNAFile::~CNAFile() = default;

char CNAFile::PathSeparator() const { return '/'; }
int CNAFile::InternalMakeDir(const char*, int) { return 0; }
int CNAFile::DeleteFile(const char*) { return -1; }
int CNAFile::Flush() { return -1; }
int CNAFile::MakeDir(const char*) { return -1; }
int CNAFile::DeleteDir(const char*) { return -1; }
int CNAFile::Rename(const char*, const char*) { return -1; }
int CNAFile::GetFileAttributes(const char*) { return -1; }
int CNAFile::GetFileTimes(std::uint64_t*, std::uint64_t*, std::uint64_t*) { return -1; }
int CNAFile::SetFileTimes(std::uint64_t*, std::uint64_t*, std::uint64_t*) { return -1; }

int CNAFile::FragmentedWriteFile(const void* data, std::uint32_t length) {
  if (m_fragmentSize == 0) return WriteFile(data, length);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  int result = 0;
  for (std::uint32_t done = 0; done < length && result == 0;) {
    const std::uint32_t chunk = length - done < m_fragmentSize ? length - done : m_fragmentSize;
    result = WriteFile(bytes + done, chunk);
    done += chunk;
  }
  return result;
}

void DeleteNAFile(CNAFile* file) { delete file; }
