#pragma once
// SCO UNIX division tables: an MBR partition of type 0x63 shown with its
// slices. Read only: the library never writes SCO structures.
#include <cstdint>

#include "fdisk/src/MbrItem.h"
#include "fdisk/src/ScoRecords.h"

// Fills the four records of the primary positions (zero first). Answers the
// device's error only when sector 0 cannot be read.
FDiskResult ReadScoDivisions(CFDiskDevice* device, ZYNK::CMemoryManager* manager, std::uint32_t sectorsPerTrack,
                             std::uint32_t heads, ScoDivisionInfo records[4]);
void DumpScoDivision(const ScoDivisionInfo& info, std::uint64_t partitionStart);

class CScoPartitionItem final : public CMbrPartitionItem {
 public:
  CScoPartitionItem(ZYNK::CMemoryManager* manager, CFDiskItem* parent, CFDisk* library, CMbrDiskItem* disk,
                    const DriveLayoutEntry& entry, std::uint32_t slot, const ScoDivisionInfo& info);

  FDiskResult OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) override;
  FDiskResult Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                      std::uint32_t outputLength, std::uint32_t* returned) override;
  FDiskResult BuildScoSlices();

  ScoDivisionInfo m_scoInfo;
};

class CScoSliceItem final : public CFDiskItem {
 public:
  CScoSliceItem(ZYNK::CMemoryManager* manager, CFDiskItem* parent, CFDisk* library, std::uint64_t partitionStart,
                const ScoSlice& slice, std::uint32_t divisionOffset)
      : CFDiskItem(manager, parent, library),
        m_nPartitionStart(partitionStart),
        m_slice(slice),
        m_nDivisionOffset(divisionOffset) {}

  CFDiskDevice* GetDiskDevice() override { return Parent() ? Parent()->GetDiskDevice() : nullptr; }
  FDiskResult OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) override;
  FDiskResult Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                      std::uint32_t outputLength, std::uint32_t* returned) override;

  std::uint64_t m_nPartitionStart;
  ScoSlice m_slice;
  std::uint32_t m_nDivisionOffset;
};
