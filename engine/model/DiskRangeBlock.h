#pragma once
// A range of a disk's sectors as a block device (the wipe engine's target,
// the driver's view of a partition): reads go to the disk, writes through
// the disk's real-mode test, and nothing outside the range is ever
// addressed. A read-only device refuses writes as the driver expects.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"

class CHardDisk;

class CDiskRangeBlock : public ZYNK::CRWBlock {
 public:
  CDiskRangeBlock(CHardDisk* disk, std::uint64_t first, std::uint64_t count, bool readOnly = false)
      : m_disk(disk), m_first(first), m_count(count), m_readOnly(readOnly) {}
  ~CDiskRangeBlock() = default;
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override;
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override;
  std::uint32_t GetBlockSize() override { return m_blockSize; }
  void SetBlockSize(std::uint32_t size) override;
  std::uint64_t GetNumberOfBlocks() override { return m_count * 512 / m_blockSize; }
  bool IsReadOnly() override { return m_readOnly; }
  // The disk's lazy writes made durable.
  std::uint32_t Flush() override;

 private:
  bool ToSectors(std::uint64_t first, std::uint32_t count, std::uint64_t* sector, std::uint32_t* sectors) const;
  CHardDisk* m_disk;
  std::uint64_t m_first;
  std::uint64_t m_count;
  bool m_readOnly;
  std::uint32_t m_blockSize = 512;
  std::uint64_t m_unsyncedSectors = 0;  // lazy writes since writeback last started
};
