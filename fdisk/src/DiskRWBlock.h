#pragma once
// The engine's block device over one disk of the block-device layer: a
// window over the whole disk (the device size, not the CHS-addressable
// part: a GPT keeps its backup in the device's last sector), with the drive
// information the partition-table library reads and the geometry the
// engine's settings may impose.
#include <cstdint>

#include "bio/BioRecords.h"
#include "fdisk/src/FDiskRecords.h"
#include "fdisk/src/RWBlockEx.h"
#include "fdisk/src/SectorWindow.h"

class CDiskRWBlock final : public CWindowBlock<CFDiskDevice> {
 public:
  explicit CDiskRWBlock(bool readOnly = false) : CWindowBlock(readOnly) {}
  ~CDiskRWBlock() = default;
  CDiskRWBlock(const CDiskRWBlock&) = delete;
  CDiskRWBlock& operator=(const CDiskRWBlock&) = delete;

  // Opens disk n (from 0) of the layer: 0, 65553 for a disk it does not
  // have, or the error of reading sector 0 for the settings' geometry.
  std::uint32_t Open(int diskIndex);

  void Release() override { delete this; }
  // 0: a new unique identifier (16 bytes); 1: the drive information (108
  // bytes, nothing copied into less); any other code 0xA0000124.
  FDiskResult IoControl(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                        std::uint32_t outputLength, std::uint32_t* returned) override;

  const DriveInfo& Info() const { return m_info; }
  const DriveParams& Params() const { return m_params; }

 private:
  std::uint32_t ApplyGeometrySetting();

  DriveParams m_params{};
  DriveInfo m_info{};
};
