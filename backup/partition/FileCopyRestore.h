#pragma once
// A restore by file copy: the archived volume is mounted through the driver
// from the archive, the partition formatted with its file system and every
// file copied over (CopyVolumeFiles). The partition's identifying sectors
// are held back in memory while the copy runs, so that a copy cut short
// never leaves a volume that looks whole.
#include <cstdint>
#include <vector>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "common/EngineError.h"

namespace backup {

class CArchive;

// A device that writes through to another but keeps its first `head` and
// last `tail` sectors in memory: reads of them see what was written there.
// Zero writes zeros over them on the device; Commit flushes the device,
// writes them and flushes again.
class CHeldBackBlock final : public ZYNK::CRWBlock {
 public:
  CHeldBackBlock(ZYNK::CRWBlock* device, std::uint64_t sectors, std::uint32_t head, std::uint32_t tail);
  ~CHeldBackBlock() = default;
  CHeldBackBlock(const CHeldBackBlock&) = delete;
  CHeldBackBlock& operator=(const CHeldBackBlock&) = delete;

  std::uint32_t Zero();
  std::uint32_t Commit();

  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override;
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override;
  std::uint32_t GetBlockSize() override { return m_blockSectors * 512; }
  void SetBlockSize(std::uint32_t size) override;
  std::uint64_t GetNumberOfBlocks() override { return m_sectors / m_blockSectors; }
  std::uint32_t Flush() override { return m_device->Flush(); }

 private:
  // Whether the sector is held, and where its copy lies.
  std::uint8_t* Held(std::uint64_t sector);
  std::uint32_t Transfer(std::uint64_t sector, std::uint8_t* data, std::uint64_t count, bool write);

  ZYNK::CRWBlock* m_device;
  std::uint64_t m_sectors;
  std::uint32_t m_head, m_tail;
  std::uint32_t m_blockSectors = 1;
  std::vector<std::uint8_t> m_held;
};

// Formats `target` with the archived volume's file system and copies every
// file of the archive's volume onto it; sectorsPerTrack, heads and
// hiddenSectors go into the new boot sector. Engine errors (the driver's
// mapped).
EngineError CopyFilesFromArchive(CArchive* archive, ZYNK::CRWBlock* target, std::uint16_t sectorsPerTrack,
                                 std::uint16_t heads, std::uint32_t hiddenSectors);

}  // namespace backup
