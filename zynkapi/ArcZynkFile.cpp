#include "zynkapi/ArcZynkFile.h"

#include <cstdlib>
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "zynkapi/ZynkManager.h"
#include "zynkapi/zynkapi.h"

namespace {
constexpr int kFailed = -1;
constexpr int kNoMemory = 65562;
constexpr std::uint32_t kAttributeMask = 0x01 | 0x02 | 0x04 | 0x10 | 0x20 | 0x80000000u;
}  // namespace

CArcZYNKFile::~CArcZYNKFile() { (void)CloseFile(); }

std::uint32_t CArcZYNKFile::Create(ZYNK::CRWBlock* block) {
  if (block == nullptr) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  m_pBlock = block;
  m_nMaxFileSize = 0;
  return 0;
}

int CArcZYNKFile::OpenCreateFile(const char* path, std::uint32_t disposition, std::uint32_t access, std::uint32_t) {
  const char* mode = nullptr;
  if (disposition == kOpenExisting) {
    if (access == kAccessRead) mode = "rb";
    else if (access == kAccessWrite || access == (kAccessRead | kAccessWrite)) mode = "r+b";
    else return kFailed;
  } else if (disposition == kCreate) {
    mode = "w+b";
  } else {
    return kFailed;
  }
  void* file = ZYNKOpenFile(m_pBlock, ZYNK_PATH_BYTES, path, mode);
  if (file == nullptr) return int(ZYNKGetLastError());
  m_pFile = file;
  return 0;
}

int CArcZYNKFile::CloseFile() {
  if (m_pFile == nullptr) return 0;
  const std::uint32_t rc = ZYNKCloseFile(m_pFile);
  // A failed close keeps the handle, so the caller may try again.
  if (rc == 0) m_pFile = nullptr;
  return int(rc);
}

int CArcZYNKFile::ReadFile(void* buffer, std::uint32_t length) {
  if (buffer == nullptr || length == 0) return 0;
  std::uint32_t got = 0;
  const std::uint32_t rc = ZYNKReadFile(m_pFile, buffer, length, &got);
  if (rc != 0) return int(rc);
  return got < length ? int(ZYNK::ZYNK_ERR_CANT_READ) : 0;
}

int CArcZYNKFile::ReadFileEx(void* buffer, std::uint32_t length, std::uint64_t offset) {
  (void)GetFilePointer();
  if (m_nQueryError != 0) return int(m_nQueryError);
  const std::uint32_t rc = ZYNKSetFilePointer(m_pFile, offset, ZYNK_FROM_START);
  if (rc != 0) return int(rc);
  std::uint32_t got = 0;
  const std::uint32_t read = ZYNKReadFile(m_pFile, buffer, length, &got);
  if (read != 0) return int(read);
  return got < length ? int(ZYNK::ZYNK_ERR_CANT_READ) : 0;
}

int CArcZYNKFile::WriteFile(const void* data, std::uint32_t length) {
  if (data == nullptr || length == 0) return 0;
  std::uint32_t put = 0;
  const std::uint32_t rc = ZYNKWriteFile(m_pFile, data, length, &put);
  if (rc != 0) return int(rc);
  return put < length ? int(ZYNK::ZYNK_ERR_CANT_WRITE) : 0;
}

int CArcZYNKFile::WriteFileEx(const void* data, std::uint32_t length, std::uint64_t offset) {
  std::uint64_t here = 0;
  std::uint32_t rc = ZYNKGetFilePointer(m_pFile, &here);
  if (rc != 0) return int(rc);
  rc = ZYNKSetFilePointer(m_pFile, offset, ZYNK_FROM_START);
  if (rc != 0) return int(rc);
  std::uint32_t put = 0;
  rc = ZYNKWriteFile(m_pFile, data, length, &put);
  if (rc != 0) return int(rc);
  if (put < length) return int(ZYNK::ZYNK_ERR_CANT_WRITE);
  return int(ZYNKSetFilePointer(m_pFile, here, ZYNK_FROM_START));
}

std::uint64_t CArcZYNKFile::GetFilePointer() const {
  std::uint64_t position = 0;
  m_nQueryError = ZYNKGetFilePointer(m_pFile, &position);
  return m_nQueryError == 0 ? position : 0;
}

int CArcZYNKFile::SetFilePointer(std::uint64_t position) {
  return int(ZYNKSetFilePointer(m_pFile, position, ZYNK_FROM_START));
}

std::uint64_t CArcZYNKFile::GetFileSize() {
  std::uint64_t size = 0;
  m_nQueryError = ZYNKGetFileSize(m_pFile, &size);
  return m_nQueryError == 0 ? size : 0;
}

std::uint64_t CArcZYNKFile::GetMaxFileSize() const {
  // The first answer stays until the next Create, also one given while no
  // file was open.
  if (m_nMaxFileSize == 0) m_nMaxFileSize = m_pFile != nullptr ? ZYNKGetMaxFileSize(m_pFile) : kZynkNoSizeLimit;
  if (m_nMaxFileSize == 0) m_nMaxFileSize = kZynkFatSizeLimit;
  return m_nMaxFileSize;
}

int CArcZYNKFile::SetFileSize(std::uint64_t size) {
  const std::uint32_t rc = ZYNKSetFilePointer(m_pFile, size, ZYNK_FROM_START);
  if (rc != 0) return int(rc);
  return int(ZYNKSetEOF(m_pFile));
}

int CArcZYNKFile::InternalMakeDir(const char* path, int parentOnly) {
  if (path == nullptr) return kFailed;
  const std::size_t length = std::strlen(path);
  auto* copy = static_cast<char*>(std::calloc(length + 2, 1));
  if (copy == nullptr) return kNoMemory;
  std::memcpy(copy, path, length);
  for (char* c = copy; *c != 0; ++c) {
    if (*c == '\\') *c = '/';
  }
  int result = 0;
  if (parentOnly != 0) {
    char* last = std::strrchr(copy, '/');
    if (last == nullptr) {
      std::free(copy);
      return 0;
    }
    *last = 0;
  }
  // Find the first missing folder from the left; a file on the way ends it.
  char* firstMissing = nullptr;
  for (char* c = std::strchr(copy, '/'); c != nullptr; c = std::strchr(c + 1, '/')) {
    *c = 0;
    if (copy[0] != 0) {
      const int attributes = GetFileAttributes(copy);
      if (attributes == kFailed) {
        *c = '/';
        firstMissing = c;
        break;
      }
      if ((std::uint32_t(attributes) & 0x10) == 0) {
        std::free(copy);
        return kFailed;
      }
    }
    *c = '/';
  }
  // Make every folder from there on, then the whole path.
  for (char* c = firstMissing; c != nullptr && result == 0; c = std::strchr(c + 1, '/')) {
    *c = 0;
    if (copy[0] != 0 && MakeDir(copy) != 0) result = kFailed;
    *c = '/';
  }
  if (result == 0 && copy[0] != 0 && MakeDir(copy) != 0) result = kFailed;
  std::free(copy);
  return result;
}

int CArcZYNKFile::DeleteFile(const char* path) {
  (void)CloseFile();
  return int(ZYNKDeleteFile(m_pBlock, ZYNK_PATH_BYTES, path));
}

int CArcZYNKFile::Flush() { return int(ZYNKFFlush(m_pFile)); }

int CArcZYNKFile::MakeDir(const char* path) {
  const std::uint32_t rc = ZYNKCreateDir(m_pBlock, ZYNK_PATH_BYTES, path);
  return rc == ZYNK::ZYNK_ERR_EXISTS ? 0 : int(rc);
}

int CArcZYNKFile::DeleteDir(const char* path) { return int(ZYNKDeleteDir(m_pBlock, ZYNK_PATH_BYTES, path)); }

int CArcZYNKFile::Rename(const char* oldPath, const char* newPath) {
  (void)CloseFile();
  // A target that exists is an error here: nothing was renamed.
  return int(ZYNKRenameFile(m_pBlock, ZYNK_PATH_BYTES, oldPath, newPath));
}

int CArcZYNKFile::GetFileAttributes(const char* path) {
  std::uint32_t attributes = 0, second = 0;
  if (ZYNKGetFileAttributes(m_pBlock, ZYNK_PATH_BYTES, path, &attributes, &second) != 0) return kFailed;
  return int(attributes & kAttributeMask);
}

int CArcZYNKFile::GetFileTimes(std::uint64_t*, std::uint64_t*, std::uint64_t*) { return 0; }
int CArcZYNKFile::SetFileTimes(std::uint64_t*, std::uint64_t*, std::uint64_t*) { return 0; }
