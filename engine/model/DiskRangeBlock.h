#pragma once
// A range of a disk's sectors as a block device (the wipe engine's target,
// the driver's view of a partition): reads go to the disk, writes through
// the disk's real-mode test, and nothing outside the range is ever
// addressed. A read-only device refuses writes as the driver expects.
// Each write is durable when it returns, unless syncs are deferred.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"

class CHardDisk;

class CDiskRangeBlock : public ZYNK::CRWBlock {
 public:
  // writesNow: the writes reach the disk at once, also outside an apply
  // (the user's own file work, which no step plans); otherwise they reach
  // it only while a step is applied.
  CDiskRangeBlock(CHardDisk* disk, std::uint64_t first, std::uint64_t count, bool readOnly = false,
                  bool writesNow = false)
      : m_disk(disk), m_first(first), m_count(count), m_readOnly(readOnly), m_writesNow(writesNow) {}
  // Writes left unsynced are made durable at the latest here.
  ~CDiskRangeBlock();
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override;
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override;
  std::uint32_t GetBlockSize() override { return m_blockSize; }
  void SetBlockSize(std::uint32_t size) override;
  std::uint64_t GetNumberOfBlocks() override { return m_count * 512 / m_blockSize; }
  bool IsReadOnly() override { return m_readOnly; }
  // With deferred syncs the device's writes are not made durable one by one
  // but at the writer's Flush(): for a writer that flushes wherever a later
  // write must not reach the disk before an earlier one. Turning it off
  // syncs what is pending.
  std::uint32_t DeferSyncs(bool on);
  // Makes the writes left unsynced durable; 0 or the sector error.
  std::uint32_t Flush() override;

 private:
  bool ToSectors(std::uint64_t first, std::uint32_t count, std::uint64_t* sector, std::uint32_t* sectors) const;
  CHardDisk* m_disk;
  std::uint64_t m_first;
  std::uint64_t m_count;
  bool m_readOnly;
  bool m_writesNow;
  bool m_deferSyncs = false;
  bool m_unsynced = false;  // lazy or deferred writes not yet synced
  std::uint32_t m_blockSize = 512;
  std::uint64_t m_unsyncedSectors = 0;  // lazy writes since writeback last started
};
