#pragma once
// The engine's block device over one disk of the block-device layer: whole
// blocks through AbsRW, drive information for the partition-table library.
#include <cstdint>

#include "bio/BioRecords.h"
#include "fdisk/src/FDiskRecords.h"
#include "fdisk/src/RWBlockEx.h"

class CDiskRWBlock final : public CFDiskDevice {
 public:
  explicit CDiskRWBlock(bool readOnly = false) : m_bReadOnly(readOnly ? 1 : 0) {}
  ~CDiskRWBlock() = default;
  CDiskRWBlock(const CDiskRWBlock&) = delete;
  CDiskRWBlock& operator=(const CDiskRWBlock&) = delete;

  // Opens disk `diskIndex` of the layer: 0, or the layer's error.
  std::uint32_t Open(int diskIndex);

  std::uint32_t ReadBlocks(const std::uint64_t& first, void* buffer, std::uint32_t count) override;
  std::uint32_t WriteBlocks(const std::uint64_t& first, const void* buffer, std::uint32_t count) override;
  std::uint32_t GetBlockSize() override { return m_nBlockSize; }
  void SetBlockSize(std::uint32_t size) override;
  std::uint64_t GetNumberOfBlocks() override;
  bool IsReadOnly() override { return m_bReadOnly != 0; }
  std::uint32_t GetSectorSize() override { return kSector; }
  void Release() override { delete this; }
  void SetReadOnly(std::uint8_t flag) override { m_bReadOnly = flag; }
  FDiskResult IoControl(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                        std::uint32_t outputLength, std::uint32_t* returned) override;

  const DriveInfo& Info() const { return m_info; }
  const DriveParams& Params() const { return m_params; }

 private:
  static constexpr std::uint32_t kSector = 512;
  std::uint32_t Transfer(bool write, std::uint64_t first, void* buffer, std::uint32_t count);

  DriveParams m_params{};
  DriveInfo m_info{};
  std::uint64_t m_nSectors = 0;
  std::uint32_t m_nBlockSize = kSector;
  std::uint8_t m_bReadOnly;
  bool m_bOpen = false;
};
