#include "winboot/RegArcFile.h"

#include <cstdlib>
#include <cstring>

#include "winboot/WinVolume.h"

namespace {
// The hive library addresses its file with 32-bit offsets.
constexpr std::uint32_t kMaxArcHive = 0xFFFFFFFFu;
}  // namespace

EngineError CRegArcFile::Open(IWinVolume* volume, const std::string& path) {
  m_volume = nullptr;
  m_staged.clear();
  m_staging = false;
  if (!volume || volume->ReadAll(path, kMaxArcHive, &m_data) != zerr::kSuccess) {
    m_data.clear();
    return zerr::kCantOpenFile;
  }
  m_volume = volume;
  m_path = path;
  return zerr::kSuccess;
}

void* CRegArcFile::Alloc(std::uint32_t size) { return std::malloc(size ? size : 1); }
void CRegArcFile::Free(void* block) { std::free(block); }

EngineError CRegArcFile::Read(std::uint32_t offset, void* buffer, std::uint32_t length) {
  const std::vector<std::uint8_t>& from = m_staging ? m_staged : m_data;
  if (!m_volume || std::uint64_t{offset} + length > from.size()) return zerr::kReadFile;
  if (length) std::memcpy(buffer, from.data() + offset, length);
  return zerr::kSuccess;
}

EngineError CRegArcFile::Write(std::uint32_t offset, const void* buffer, std::uint32_t length) {
  if (!m_volume) return zerr::kWriteFile;
  if (!m_staging) {
    m_staged = m_data;
    m_staging = true;
  }
  if (std::uint64_t{offset} + length > m_staged.size()) m_staged.resize(std::size_t{offset} + length);
  if (length) std::memcpy(m_staged.data() + offset, buffer, length);
  return zerr::kSuccess;
}

EngineError CRegArcFile::SetSize(std::uint32_t bytes) {
  if (!m_volume) return zerr::kWriteFile;
  if (!m_staging) {
    m_staged = m_data;
    m_staging = true;
  }
  m_staged.resize(bytes);
  return zerr::kSuccess;
}

void CRegArcFile::Log(int, const char*, ...) {}

EngineError CRegArcFile::Commit() {
  if (!m_volume) return zerr::kWriteFile;
  if (!m_staging) return zerr::kSuccess;
  const EngineError e = m_volume->ReplaceFile(m_path, m_staged.data(), m_staged.size());
  if (e == zerr::kSuccess) m_data.swap(m_staged);
  m_staged.clear();
  m_staging = false;
  return e;
}
