#pragma once
// A window of a disk's sectors that a block device transfers through: the
// part the engine's disk device and its partition devices share. Sector and
// block numbers are 64-bit throughout, so a disk of 2 TiB or more is
// addressed whole, and a transfer that does not lie inside the window is
// refused rather than clipped or wrapped into a neighbour.
#include <cstdint>

#include "bio/BioRecords.h"

class CSectorWindow {
 public:
  // Access bits of the mode.
  static constexpr std::uint32_t kRead = 1;
  static constexpr std::uint32_t kWrite = 2;

  explicit CSectorWindow(bool readOnly) : m_mode(readOnly ? kRead : kRead | kWrite) {}
  virtual ~CSectorWindow() = default;
  CSectorWindow(const CSectorWindow&) = delete;
  CSectorWindow& operator=(const CSectorWindow&) = delete;

  // Sectors [first, end) of the drive, whose record must outlive the window.
  // 69642 for no drive, an empty window or one past the drive's end.
  virtual std::uint32_t Attach(const DriveParams* drive, std::uint64_t first, std::uint64_t end);
  // Blocks [first, first + count) in the direction kRead or kWrite: 0, or
  // the driver's codes (read-only 0xA0000120, outside the window 0xA0000101,
  // no memory 0xA0000107, cancelled 0xA0000128, read or write failure).
  virtual std::uint32_t Transfer(std::uint64_t firstBlock, void* buffer, std::uint32_t count, std::uint32_t direction);
  virtual std::uint32_t GetMode() const { return m_mode; }
  virtual void SetMode(std::uint32_t mode) { m_mode = mode; }
  // 0 while the window is not usable.
  virtual std::uint32_t GetBlockSize() const;
  // Powers of two from 1,024 to 65,536; any other size means 512.
  virtual void SetBlockSize(std::uint32_t size);
  virtual std::uint64_t GetNumberOfBlocks() const;
  // A hard disk (BIOS number with bit 7) with a geometry and a non-empty
  // window, and a block size no smaller than its sectors.
  virtual bool IsValid() const;

  const DriveParams* Drive() const { return m_drive; }
  std::uint64_t FirstSector() const { return m_first; }
  std::uint64_t SectorCount() const { return m_count; }

 private:
  std::uint32_t m_mode;
  std::uint8_t m_blockShift = 0;
  std::uint8_t m_sectorShift = 0;
  const DriveParams* m_drive = nullptr;
  std::uint64_t m_first = 0;
  std::uint64_t m_end = 0;
  std::uint64_t m_count = 0;
};

// The block-device operations the disk device and the partition devices
// answer alike, from their window (Base: the driver's block-device class).
template <class Base>
class CWindowBlock : public Base {
 public:
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    return m_window.Transfer(first, buffer, count, CSectorWindow::kRead);
  }
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override {
    return m_window.Transfer(first, const_cast<void*>(buffer), count, CSectorWindow::kWrite);
  }
  std::uint32_t GetBlockSize() override { return m_window.GetBlockSize(); }
  void SetBlockSize(std::uint32_t size) override { m_window.SetBlockSize(size); }
  std::uint64_t GetNumberOfBlocks() override { return m_window.GetNumberOfBlocks(); }
  bool IsReadOnly() override { return m_window.GetMode() == CSectorWindow::kRead; }
  void SetReadOnly(std::uint8_t flag) override {
    m_window.SetMode(flag ? CSectorWindow::kRead : CSectorWindow::kRead | CSectorWindow::kWrite);
  }

 protected:
  explicit CWindowBlock(bool readOnly) : m_window(readOnly) {}
  ~CWindowBlock() = default;

  CSectorWindow m_window;
};
