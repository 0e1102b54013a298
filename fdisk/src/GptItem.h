#pragma once
// A basic disk with a GUID partition table: the disk item and its partition
// and free-space items in start order, with upkeep of a retained MBR.
#include <cstdint>

#include "fdisk/src/Item.h"
#include "fdisk/src/MbrItem.h"

class CGptPartitionItem;

class CGptDiskItem final : public CFDiskItem {
 public:
  CGptDiskItem(ZYNK::CMemoryManager* manager, CFDiskItem* parent, CFDisk* library, CFDiskDevice* device,
               const DriveInfo& info);
  ~CGptDiskItem() override;

  CFDiskDevice* GetDiskDevice() override { return m_pDevice; }
  CGptDiskItem* AsGptDisk() override { return this; }
  FDiskResult OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) override;
  FDiskResult Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                      std::uint32_t outputLength, std::uint32_t* returned) override;

  FDiskResult LoadLayout(const DriveLayoutEx* layout);
  FDiskResult ValidateLayout();
  FDiskResult WriteLayout();
  FDiskResult CreatePartition(CGptPartitionItem* free, const CreatePartitionRequest& request,
                              DriveLayoutExEntry* out);
  FDiskResult DeletePartition(CGptPartitionItem* item);
  FDiskResult ResizeAndMove(CGptPartitionItem* item, const std::uint64_t* request, bool query,
                            std::uint64_t* outStart, std::uint64_t* outLength);
  FDiskResult GrowPartition(CGptPartitionItem* item, std::uint64_t newLength);

  const DriveInfo& Info() const { return m_info; }
  std::uint32_t SectorSize() const;
  std::uint64_t DiskBytes() const;
  std::uint64_t UsableStart() const { return m_nStartingUsableOffset; }
  std::uint64_t UsableEnd() const { return m_nStartingUsableOffset + m_nUsableLength; }
  std::uint64_t BytesPerTrack() const { return m_nBytesPerTrack; }
  std::uint64_t BytesPerCylinder() const { return m_nBytesPerCylinder; }
  bool Retained() const { return m_nRetained != 0; }
  void SetModified() { m_nModified = 1; }

 private:
  FDiskResult ReadLayoutIntoBuffer();
  std::uint32_t UsedChildren() const;
  std::uint64_t RoundSector(std::uint64_t v, bool up) const;
  // A free-space item of [start, start + length) under `parent` (or none).
  CGptPartitionItem* NewFreeItem(CFDiskItem* parent, std::uint64_t start, std::uint64_t length);

  std::uint32_t m_nModified = 0;
  DriveLayoutEx* m_pLayout = nullptr;
  DriveLayout* m_pRetainedMbr = nullptr;
  std::uint32_t m_nLayoutSize = 0;
  std::uint32_t m_nRetainedSize = 0;
  std::uint32_t m_nBytesPerCylinder = 0;
  std::uint32_t m_nBytesPerTrack = 0;
  CFDiskDevice* m_pDevice;
  DriveInfo m_info;
  Guid m_diskId{};
  std::uint64_t m_nStartingUsableOffset = 0;
  std::uint64_t m_nUsableLength = 0;
  std::uint32_t m_nMaxPartitionCount = 0;
  std::uint32_t m_nRetained = 0;
};

class CGptPartitionItem final : public CFDiskItem {
 public:
  CGptPartitionItem(ZYNK::CMemoryManager* manager, CFDiskItem* parent, CFDisk* library,
                    const DriveLayoutExEntry& entry)
      : CFDiskItem(manager, parent, library), m_entry(entry) {}

  CFDiskDevice* GetDiskDevice() override { return Parent() ? Parent()->GetDiskDevice() : nullptr; }
  CGptPartitionItem* AsGptPartition() override { return this; }
  FDiskResult OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) override;
  FDiskResult Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                      std::uint32_t outputLength, std::uint32_t* returned) override;

  bool IsFree() const;
  std::uint64_t Start() const { return m_entry.StartingOffset; }
  std::uint64_t Length() const { return m_entry.PartitionLength; }
  std::uint64_t End() const { return Start() + Length(); }

  std::uint32_t m_nModified = 0;
  DriveLayoutExEntry m_entry;
};
