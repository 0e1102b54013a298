#pragma once
// The archive code's file class over a volume that only the file-system
// driver understands: archives, boot files and hives read and written by
// UTF-8 path ('/' separated) on the volume of a block device.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/NAFile.h"

class CArcZYNKFile : public CNAFile {
 public:
  CArcZYNKFile() = default;
  ~CArcZYNKFile() override;

  // Binds the device; 0xA0000101 for null.
  std::uint32_t Create(ZYNK::CRWBlock* block);

  int OpenCreateFile(const char* path, std::uint32_t disposition, std::uint32_t access, std::uint32_t flags) override;
  int CloseFile() override;
  // 0, or 0xA000010C when fewer bytes came than asked.
  int ReadFile(void* buffer, std::uint32_t length) override;
  int ReadFileEx(void* buffer, std::uint32_t length, std::uint64_t offset) override;
  // 0, or 0xA000010D when fewer bytes went than asked.
  int WriteFile(const void* data, std::uint32_t length) override;
  int WriteFileEx(const void* data, std::uint32_t length, std::uint64_t offset) override;
  std::uint64_t GetFilePointer() const override;
  int SetFilePointer(std::uint64_t position) override;
  std::uint64_t GetFileSize() override;
  std::uint64_t GetMaxFileSize() const override;
  int SetFileSize(std::uint64_t size) override;
  std::uint64_t GetMediaSize() const override { return 0; }
  char PathSeparator() const override { return '/'; }
  int InternalMakeDir(const char* path, int parentOnly) override;
  int DeleteFile(const char* path) override;
  int Flush() override;
  int MakeDir(const char* path) override;
  int DeleteDir(const char* path) override;
  int Rename(const char* oldPath, const char* newPath) override;
  int GetFileAttributes(const char* path) override;
  int GetFileTimes(std::uint64_t* creation, std::uint64_t* access, std::uint64_t* write) override;
  int SetFileTimes(std::uint64_t* creation, std::uint64_t* access, std::uint64_t* write) override;

  // The error of the last size or position query.
  std::uint32_t GetQueryError() const { return m_nQueryError; }

 private:
  ZYNK::CRWBlock* m_pBlock = nullptr;
  void* m_pFile = nullptr;
  mutable std::uint32_t m_nQueryError = 0;
  mutable std::uint64_t m_nMaxFileSize = 0;
};
