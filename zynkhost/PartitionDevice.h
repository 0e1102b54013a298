#pragma once
// A partition's sectors on one of the machine's disks (the disk layer) as
// the driver's block device: nothing outside the partition is addressed.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "bio/BioRecords.h"

class CPartitionDevice final : public ZYNK::CRWBlock {
 public:
  CPartitionDevice() = default;
  ~CPartitionDevice() = default;
  // The sectors [first, first + sectors) of a disk (0x80 + n). Writes are
  // made durable together by Flush. False for a disk the layer does not have.
  bool Open(std::uint8_t disk, std::uint64_t first, std::uint64_t sectors);

  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override;
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override;
  std::uint32_t GetBlockSize() override { return m_blockSize; }
  void SetBlockSize(std::uint32_t size) override;
  std::uint64_t GetNumberOfBlocks() override { return m_sectors * 512 / m_blockSize; }
  std::uint32_t Flush() override;
  const DriveParams& Drive() const { return m_drive; }

 private:
  std::uint32_t Transfer(bool write, std::uint64_t first, void* buffer, std::uint32_t count);
  DriveParams m_drive{};
  std::uint64_t m_first = 0;
  std::uint64_t m_sectors = 0;
  std::uint32_t m_blockSize = 512;
};
