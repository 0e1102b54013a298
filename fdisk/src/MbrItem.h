#pragma once
// A basic disk with an MBR table: the disk item, its primary-area items
// (partitions, the extended partition, free space) and the items inside the
// extended partition (logical partitions and free space).
#include <cstdint>

#include "fdisk/src/Item.h"

// Item commands of the disk and partition items (Control codes).
namespace fdcmd {
inline constexpr std::uint32_t kInfo = 0;
inline constexpr std::uint32_t kReload = 1;
inline constexpr std::uint32_t kModified = 2;
inline constexpr std::uint32_t kDiskNumber = 3;
inline constexpr std::uint32_t kBytesPerSector = 4;
inline constexpr std::uint32_t kStartSector = 5;
inline constexpr std::uint32_t kLargestSize = 6;
inline constexpr std::uint32_t kResizeMove = 7;
inline constexpr std::uint32_t kResizeMoveQuery = 8;
inline constexpr std::uint32_t kGrow = 9;
inline constexpr std::uint32_t kHasType = 10;
inline constexpr std::uint32_t kSetType = 11;
inline constexpr std::uint32_t kCreateOptions = 12;
inline constexpr std::uint32_t kSizeLimits = 13;
inline constexpr std::uint32_t kCreate = 15;
inline constexpr std::uint32_t kCanDelete = 17;
inline constexpr std::uint32_t kDelete = 18;
inline constexpr std::uint32_t kExtent = 19;
inline constexpr std::uint32_t kMapSectors = 20;
inline constexpr std::uint32_t kConvertToMbr = 22;
inline constexpr std::uint32_t kIsEmpty = 23;
inline constexpr std::uint32_t kConvertToGpt = 24;
inline constexpr std::uint32_t kConvertToDynamic = 28;
inline constexpr std::uint32_t kCanRetain = 29;
inline constexpr std::uint32_t kRetain = 30;
}  // namespace fdcmd

// The 24-byte creation request of control code 15.
struct ZPACKED CreatePartitionRequest {
  LE64 offset;     // from the start of the free-space item
  LE64 size;       // bytes; 0 = sizeMiB
  LE32 sizeMiB;
  LE32 kind;       // 0 primary, 1 extended, 2 logical
};
ZRECORD_SIZE(CreatePartitionRequest, 24);

inline constexpr std::uint32_t kKindPrimary = 0;
inline constexpr std::uint32_t kKindExtended = 1;
inline constexpr std::uint32_t kKindLogical = 2;

class CMbrPartitionItem;

class CMbrDiskItem final : public CFDiskItem {
 public:
  CMbrDiskItem(ZYNK::CMemoryManager* manager, CFDiskItem* parent, CFDisk* library, CFDiskDevice* device,
               const DriveInfo& info);
  ~CMbrDiskItem() override;

  CFDiskDevice* GetDiskDevice() override { return m_pDevice; }
  CMbrDiskItem* AsMbrDisk() override { return this; }
  FDiskResult OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) override;
  FDiskResult Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                      std::uint32_t outputLength, std::uint32_t* returned) override;

  // Takes the disk's extended layout (MBR style) and builds the children.
  FDiskResult Load(const DriveLayoutEx* layout);
  FDiskResult LoadLayout(const DriveLayout* layout);

  // The operations behind the partition items' commands.
  FDiskResult CheckItemTree();
  FDiskResult WriteLayout();
  FDiskResult ValidateLayout();
  FDiskResult CreatePartition(CMbrPartitionItem* free, const CreatePartitionRequest& request,
                              DriveLayoutEntry* out, std::uint32_t* outSlot);
  FDiskResult DeletePartition(CMbrPartitionItem* item);
  FDiskResult ResizeAndMove(CMbrPartitionItem* item, const std::uint64_t* request, bool query,
                            std::uint64_t* outStart, std::uint64_t* outLength);
  FDiskResult GrowPartition(CMbrPartitionItem* item, std::uint64_t newLength);
  FDiskResult SetPartitionType(CMbrPartitionItem* item, std::uint8_t type);
  FDiskResult BuildLogicalItems(CMbrPartitionItem* extended, const DriveLayoutEntry* entries, std::uint32_t count);

  const DriveInfo& Info() const { return m_info; }
  std::uint32_t SectorSize() const;
  std::uint64_t DiskBytes() const;
  std::uint64_t BytesPerTrack() const { return m_nBytesPerTrack; }
  std::uint64_t BytesPerCylinder() const { return m_nBytesPerCylinder; }
  std::uint64_t RoundDownCylinder(std::uint64_t v) const { return v - v % BytesPerCylinder(); }
  std::uint64_t RoundUpCylinder(std::uint64_t v) const;
  CMbrPartitionItem* Extended() const;
  void SetModified() { m_nModified = 1; }

 private:
  // The disk's layout into the buffer; for a change, a damaged chain refuses it.
  FDiskResult ReadLayoutIntoBuffer(bool forChange = true);
  void Counts(std::uint32_t* primary, std::uint32_t* extended, std::uint32_t* logical) const;
  // A free-space item of [start, start + length) under `parent` (or none).
  CMbrPartitionItem* NewFreeItem(CFDiskItem* parent, std::uint64_t start, std::uint64_t length, bool primary);

  std::uint32_t m_nModified = 0;
  DriveLayout* m_pLayout = nullptr;
  std::uint32_t m_nLayoutSize = 0;
  DriveInfo m_info;
  std::uint32_t m_nSignature = 0;
  std::uint32_t m_nBytesPerCylinder = 0;
  std::uint32_t m_nBytesPerTrack = 0;
  CFDiskDevice* m_pDevice;
};

class CMbrPartitionItem : public CFDiskItem {
 public:
  CMbrPartitionItem(ZYNK::CMemoryManager* manager, CFDiskItem* parent, CFDisk* library, CMbrDiskItem* disk,
                    const DriveLayoutEntry& entry, std::uint32_t slot, bool primary);

  CFDiskDevice* GetDiskDevice() override;
  CMbrPartitionItem* AsMbrPartition() override { return this; }
  FDiskResult OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) override;
  FDiskResult Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                      std::uint32_t outputLength, std::uint32_t* returned) override;

  bool IsFree() const { return m_entry.PartitionType == 0; }
  bool IsExtended() const { return IsMbrLinkTypeByte(m_entry.PartitionType); }
  bool IsPrimaryArea() const { return m_bPrimary != 0; }
  std::uint64_t Start() const { return m_entry.StartingOffset; }
  std::uint64_t Length() const { return m_entry.PartitionLength; }
  std::uint64_t End() const { return Start() + Length(); }
  std::uint32_t Kind() const;

  DriveLayoutEntry m_entry;
  std::uint32_t m_nModified = 0;
  std::uint32_t m_nSlot;
  CMbrDiskItem* m_pDisk;
  std::uint8_t m_bPrimary;
  // The table sector (in bytes) that holds a logical partition's entry; 0
  // when not known. A logical partition never moves below it.
  std::uint64_t m_nEbrOffset = 0;

 protected:
  void OnDetached() override { m_pDisk = nullptr; }
  static bool IsMbrLinkTypeByte(std::uint8_t t) { return t == 0x05 || t == 0x0F; }
};
