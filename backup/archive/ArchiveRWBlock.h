#pragma once
// A read-only block device over an open archive, through which the
// file-system driver mounts a partition image: reads go through a window of
// 4,096 sectors that the archive library fills by sector.
#include <cstdint>
#include <memory>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "backup/archive/Archive.h"

namespace backup {

class CArchiveRWBlock final : public ZYNK::CRWBlock {
 public:
  static constexpr std::uint32_t kWindowSectors = 4096;
  static constexpr std::uint32_t kBadArgument = 0xA0000101, kNoMemory = 0xA0000107, kReadOnly = 0xA0000120;

  CArchiveRWBlock();
  ~CArchiveRWBlock();

  // Binds the device to an archive object (kept open until Release) and
  // loads its map.
  std::uint32_t Init(CVObject* object);
  void Release();

  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override;
  std::uint32_t WriteBlocks(const std::uint64_t&, const void*, std::uint32_t) override { return kReadOnly; }
  std::uint32_t GetBlockSize() override { return m_sectorsPerBlock * 512; }
  // A size that is no whole number of sectors (0 among them) is refused:
  // the device keeps its block size, so no later division meets zero.
  void SetBlockSize(std::uint32_t size) override;
  std::uint64_t GetNumberOfBlocks() override { return m_totalSectors / m_sectorsPerBlock; }
  bool IsReadOnly() override { return true; }

  std::uint8_t FsKind() const { return m_fsKind; }
  std::uint64_t TotalSectors() const { return m_totalSectors; }
  // Window loads so far (each one a library read).
  std::uint32_t Loads() const { return m_loads; }

 private:
  std::uint32_t LoadWindow(std::uint64_t first);

  CArchive* m_archive = nullptr;
  trannic::CHDArchive* m_library = nullptr;
  std::uint64_t m_totalSectors = 0;
  std::unique_ptr<std::uint8_t[]> m_window;
  std::uint64_t m_windowFirst = ~std::uint64_t(0);
  std::uint8_t m_fsKind = 0;
  std::uint32_t m_sectorsPerBlock = 1;
  std::uint32_t m_loads = 0;
};

}  // namespace backup
