/*
 * Feeds a fuzzer's bytes to the partition table readers as if they were a disk. CFuzzDisk answers
 * reads from a copy of the input placed at the start or end of a disk of the given size, and
 * refuses writes. FuzzScan runs both layout readers over such a device, then builds the item tree
 * and visits its items, so that parsing and tree code see the same bytes.
 */
#pragma once
// A read-only disk over a fuzzer's input for the table readers: the input is
// the start of the disk, the rest reads as zeros.
#include <cstring>
#include <vector>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "fdisk/src/FDisk.h"

class CFuzzDisk final : public CFDiskDevice {
 public:
  // The input is the start of the disk, or its end with `atEnd`.
  CFuzzDisk(const std::uint8_t* data, std::size_t size, std::uint64_t diskBytes, bool atEnd = false)
      : m_data(data, data + size), m_base(atEnd && size < diskBytes ? diskBytes - size : 0) {
    std::memset(&m_info, 0, sizeof m_info);
    m_info.TotalSectors = diskBytes / 512;
    m_info.TracksPerCylinder = 255;
    m_info.SectorsPerTrack = 63;
    // Whole cylinders only: a 2 MiB disk has 4096 sectors, fewer than the 16065 of one cylinder,
    // so this is 0.
    m_info.Cylinders = m_info.TotalSectors / (255 * 63);
    m_info.BytesPerSector = 512;
    m_info.MediaType = kMediaFixed;
  }
  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override {
    const std::uint64_t offset = first * m_block, length = static_cast<std::uint64_t>(count) * m_block;
    // A read past the end fails whole, with the buffer untouched; one that ends exactly at the
    // last byte passes.
    if (first > m_info.TotalSectors || offset + length > m_info.TotalSectors * 512) return ZYNK::ZYNK_ERR_CANT_READ;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::memset(out, 0, length);
    for (std::uint64_t i = 0; i < length; ++i) {
      const std::uint64_t at = offset + i;
      // The lower bound is tested first, so the unsigned subtraction cannot wrap.
      if (at >= m_base && at - m_base < m_data.size()) out[i] = m_data[at - m_base];
    }
    return 0;
  }
  std::uint32_t WriteBlocks(const std::uint64_t&, const void*, std::uint32_t) override {
    return ZYNK::ZYNK_ERR_WRITE_PROTECTED;
  }
  std::uint32_t GetBlockSize() override { return m_block; }
  // Changes the unit of later reads and of the block count: 2 MiB is 4096 blocks of 512 bytes but
  // 512 blocks of 4096.
  void SetBlockSize(std::uint32_t size) override { m_block = size; }
  std::uint64_t GetNumberOfBlocks() override { return m_info.TotalSectors * 512 / m_block; }
  void Release() override {}
  void SetReadOnly(std::uint8_t) override {}
  FDiskResult IoControl(std::uint32_t code, const void*, std::uint32_t, void* output, std::uint32_t outputLength,
                        std::uint32_t* returned) override {
    if (returned) *returned = 0;
    if (code == fdctl::kDriveInfo && output && outputLength >= sizeof m_info) {
      std::memcpy(output, &m_info, sizeof m_info);
      return 0;
    }
    return ZYNK::ZYNK_ERR_NOT_IMPLEMENTED;
  }

 private:
  std::vector<std::uint8_t> m_data;
  // Disk offset of the input's first byte: 1 MiB of input at the end of a 2 MiB disk gives 1 MiB,
  // and an input as large as the disk or larger gives 0.
  std::uint64_t m_base;
  DriveInfo m_info;
  std::uint32_t m_block = 512;
};

// Reads the layouts and builds (and walks) the whole item tree.
inline void FuzzScan(CFDiskDevice* device) {
  ZYNK::CMemoryManager* mm = ZYNK_GetMemoryManager();
  DriveLayout* layout = nullptr;
  std::uint32_t size = 0;
  if (GetDriveLayout(device, mm, &layout, &size) == 0) mm->Free(layout);
  DriveLayoutEx* ex = nullptr;
  if (GetDriveLayoutEx(device, mm, &ex, &size) == 0) mm->Free(ex);
  IFDisk* fdisk = nullptr;
  CFDiskDevice* list[1] = {device};
  if (CreateFDisk(list, 1, mm, &fdisk) != 0) return;
  std::uint8_t info[kItemInfoSize];
  // A lambda cannot name itself, so it is passed to itself to recurse, children before the next
  // sibling. All levels share the info buffer, whose contents are not used.
  auto walk = [&](IFDiskItem* item, auto&& self) -> void {
    for (IFDiskItem* c = item->GetFirstChild(); c; c = c->GetNext()) {
      std::uint32_t returned = 0;
      c->Control(0, nullptr, 0, info, sizeof info, &returned);
      self(c, self);
    }
  };
  walk(fdisk->GetRoot(), walk);
  fdisk->Release();
}
