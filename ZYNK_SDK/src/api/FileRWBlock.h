#pragma once
// A block device over an open image file or Linux block device, whole or a
// window of it: the one every host of the driver on Linux uses (tools,
// tests, benchmarks, the boot media builder). Transfers that leave the
// device are refused before any I/O; short reads and writes are failures.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"

namespace ZYNK {

class CFileRWBlock : public CRWBlock {
 public:
  // Opens `path`; ok() tells whether that worked. sectorSize 0 takes a block
  // device's own (512 for a file).
  CFileRWBlock(const char* path, bool readOnly, std::uint32_t sectorSize = 512);
  // A window of `length` bytes (0: to the end) at `offset` of a descriptor;
  // closed with the object only when `owned`.
  CFileRWBlock(int fd, bool owned, bool readOnly, std::uint64_t offset = 0, std::uint64_t length = 0,
               std::uint32_t sectorSize = 512);
  ~CFileRWBlock();
  CFileRWBlock(const CFileRWBlock&) = delete;
  CFileRWBlock& operator=(const CFileRWBlock&) = delete;

  bool ok() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  // The device's bytes now: a file that grew or shrank is taken as it is.
  std::uint64_t Bytes() const;
  // Writes of zeros of 4 KB or more become holes where the file allows.
  void SetPunchZeros(bool on) { m_punchZeros = on; }

  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override;
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override;
  std::uint32_t GetBlockSize() override { return m_block; }
  void SetBlockSize(std::uint32_t size) override { m_block = size != 0 ? size : 512; }
  std::uint64_t GetNumberOfBlocks() override { return Bytes() / m_block; }
  std::uint32_t Flush() override;
  bool IsReadOnly() override { return m_readOnly; }
  std::uint32_t GetSectorSize() override { return m_sector; }
  // Reads the range through.
  std::uint32_t Verify(const std::uint64_t& first, std::uint32_t count) override;

 protected:
  // What a transfer outside the device answers, and a transfer the system
  // cut short (offset and length in bytes); hosts add their messages.
  virtual std::uint32_t OutOfRange(bool write);
  virtual std::uint32_t TransferFailed(bool write, std::uint64_t offset, std::uint64_t length);

 private:
  void Measure(std::uint32_t sectorSize);
  bool Range(const std::uint64_t& first, std::uint32_t count, std::uint64_t* offset, std::uint64_t* length) const;

  int m_fd = -1;
  bool m_owned = true;
  bool m_readOnly = false;
  bool m_punchZeros = false;
  bool m_file = false;
  std::uint64_t m_offset = 0, m_length = 0, m_bytes = 0;
  mutable std::uint64_t m_seen = 0;
  std::uint32_t m_block = 512, m_sector = 512;
};

}  // namespace ZYNK
