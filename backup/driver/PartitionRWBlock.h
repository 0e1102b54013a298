#pragma once
// The driver's block device over a partition or volume of one of the
// machine's disks: a window of the disk's sectors from the partition's first
// sector to its end. Nothing outside the window is reachable; writes become
// durable together at Flush.
#include <cstdint>

#include "bio/BioRecords.h"
#include "fdisk/src/RWBlockEx.h"
#include "fdisk/src/SectorWindow.h"

class CVObject;

class CPartitionRWBlock final : public CRWBlockEx {
 public:
  explicit CPartitionRWBlock(bool readOnly = false) : m_window(readOnly) {}
  ~CPartitionRWBlock() = default;
  CPartitionRWBlock(const CPartitionRWBlock&) = delete;
  CPartitionRWBlock& operator=(const CPartitionRWBlock&) = delete;

  // A partition object (kinds 13, 17, 21) of a disk: 0, or 69642 for
  // anything else.
  std::uint32_t Open(CVObject* partition);
  // Sectors [first, end) of the disk with BIOS number `drive` (0x80 + n),
  // for work that names a disk and a range rather than an object: 0, the
  // disk layer's 65553, or 69642 for a range outside the disk.
  std::uint32_t OpenSectors(std::uint8_t drive, std::uint64_t first, std::uint64_t end);

  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    return m_window.Transfer(first, buffer, count, CSectorWindow::kRead);
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    return m_window.Transfer(first, const_cast<void*>(buffer), count, CSectorWindow::kWrite);
  }
  std::uint32_t GetBlockSize() override { return m_window.GetBlockSize(); }
  void SetBlockSize(std::uint32_t size) override { m_window.SetBlockSize(size); }
  std::uint64_t GetNumberOfBlocks() override { return m_window.GetNumberOfBlocks(); }
  std::uint32_t Flush() override;
  bool IsReadOnly() override { return m_window.GetMode() == CSectorWindow::kRead; }
  void Release() override { delete this; }
  void SetReadOnly(std::uint8_t flag) override {
    m_window.SetMode(flag ? CSectorWindow::kRead : CSectorWindow::kRead | CSectorWindow::kWrite);
  }

  const DriveParams& Drive() const { return m_drive; }

 private:
  std::uint32_t AttachTo(const DriveParams& drive, std::uint64_t first, std::uint64_t end);

  // The disk's record, with its writes left unsynced until Flush.
  DriveParams m_drive{};
  CSectorWindow m_window;
};
