#pragma once
// A volume of a Windows dynamic disk. Each member extent of the volume is
// one object on the disk that holds it (all with the volume's GUID); the
// volume's sectors are reached through the partition-table library's
// volume device, never as one range of one disk, so its file system is
// formatted, labelled and read through the file-system driver.
#include <cstdint>
#include <memory>

#include "engine/model/PartitionBase.h"

struct LdmVolumeInfo;

// The engine's volume kinds: 0 none, 1 simple, 2 spanned (a simple volume
// of several extents), 3 striped, 4 mirrored, 5 RAID-5, 6 the library's
// kind 5.
enum : std::uint32_t {
  kDynNone = 0,
  kDynSimple = 1,
  kDynSpanned = 2,
  kDynStriped = 3,
  kDynMirrored = 4,
  kDynRaid5 = 5,
  kDynOther = 6,
};

class CDynamicVolume final : public CPartitionBase {
 public:
  CDynamicVolume() : CPartitionBase(kKindDynamicVolume) {}
  ~CDynamicVolume() override = default;

  EngineError InitFromEntry(CHardDisk* disk, const PartitionEntry* entry) override;
  EngineError InitAsCopyOf(CHardDisk* disk, CPartitionBase* source) override;
  // Through the driver: FAT16, FAT32 and NTFS only.
  EngineError Format(PartitionRecord* record, std::uint32_t journal) override;
  EngineError CheckFsByEngine() override;
  EngineError ReadFsInfo(PartitionRecord* record) override;
  // The base information with the dynamic-volume flag (bit 4 of byte 986),
  // the volume's GUID and, in place of a type GUID, the volume kind.
  EngineError GetPartitionInfo(PartitionInfo* info) override;
  bool IsReadable() const override { return false; }
  bool IsSpecial() const override { return true; }
  EngineError Unmount(std::uint32_t flags) override;
  std::uint32_t GetClusterCount() override { return static_cast<std::uint32_t>(m_secondCount); }
  // The volume's sectors (every member's), not this extent's.
  std::uint64_t GetSectorCount32() const override { return m_size; }
  EngineError SetVolumeSerial(const std::uint8_t serial[8]) override;
  EngineError CreateRWBlock(std::uint32_t mode) override;
  // Sectors of the volume (not of this extent's disk), through its device.
  EngineError ReadSectors(std::uint64_t first, std::uint32_t count, void* buffer) override;
  EngineError WriteSectors(std::uint64_t first, std::uint32_t count, const void* buffer) override;
  bool IsMounted() const override { return CPartitionBase::IsMounted(); }

  // Fills kind, name and GUID from the library's volume record; the
  // extents of the volume (its member partitions) are counted by the caller.
  EngineError InitFromLdmVolume(const LdmVolumeInfo& volume, std::uint32_t extents);
  void SetExtentCount(std::uint32_t n) { m_extentCount = n; }
  void SetVolumeKind(std::uint32_t kind) { m_volumeKind = kind; }
  std::uint32_t GetVolumeKind() const { return m_volumeKind; }
  void SetUsedSectors(std::uint64_t size) { m_size = size; }
  void SetFreeSectors(std::uint64_t count) { m_secondCount = count; }
  // The objects of every disk that carry this volume, disk order then
  // partition order, the first one first; null with the last error set
  // when the volume is not on a computer.
  CPartitionBase* const* FindMemberPartition();
  // Fills the format parameters of a record for the volume's size through
  // the driver (sectors per cluster and its bounds, the NTFS fields).
  EngineError DetectFsKind(PartitionRecord* record);

 private:
  EngineError Transfer(std::uint64_t first, std::uint32_t count, void* buffer, bool write);
  std::unique_ptr<CPartitionBase*[]> m_members;
  std::uint32_t m_volumeKind = kDynNone;
  std::uint64_t m_size = 0;
  std::uint64_t m_secondCount = 0;
  std::uint32_t m_extentCount = 0;
};

// The model kind test of the driver-side code.
inline CDynamicVolume* AsDynamicVolume(CVObject* o) {
  return IsDynamicVolume(o) ? static_cast<CDynamicVolume*>(o) : nullptr;
}
