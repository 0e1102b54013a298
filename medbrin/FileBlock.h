#pragma once
// A disk or image file as a block device of the file-system driver, so that
// the builder can change files on the media it has written.
#include <QString>

#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"

namespace medbrin {

class CFileBlock final : public ZYNK::CRWBlock {
 public:
  explicit CFileBlock(const QString& path);
  // A window of `length` bytes at `offset` of an open disk the caller owns
  // (length 0: to the disk's end).
  CFileBlock(int fd, std::uint64_t offset, std::uint64_t length);
  ~CFileBlock();
  CFileBlock(const CFileBlock&) = delete;
  CFileBlock& operator=(const CFileBlock&) = delete;
  bool ok() const { return m_fd >= 0; }
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override;
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override;
  std::uint32_t GetBlockSize() override { return m_block; }
  void SetBlockSize(std::uint32_t size) override { m_block = size; }
  std::uint64_t GetNumberOfBlocks() override;
  std::uint32_t Flush() override;

 private:
  std::uint64_t Bytes();
  int m_fd = -1;
  bool m_owned = true;
  std::uint64_t m_offset = 0, m_length = 0;
  std::uint32_t m_block = 512;
};

// Deletes a file from the root folder of the volume on `path` through the
// driver; answers the driver's error (0: deleted).
std::uint32_t delete_root_file(const QString& path, const char* name);

}  // namespace medbrin
