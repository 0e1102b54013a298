#pragma once
// Items of dynamic disks: group, volume, component, partition and disk, built
// from the library's LDM context. They change no table except when a disk is
// turned back into a basic disk.
#include <cstdint>

#include "fdisk/src/Item.h"
#include "fdisk/src/LdmApi.h"

namespace fdkind {
inline constexpr std::uint32_t kDynGroup = 6;
inline constexpr std::uint32_t kDynVolume = 7;
inline constexpr std::uint32_t kDynComponent = 8;
inline constexpr std::uint32_t kDynPartition = 9;
inline constexpr std::uint32_t kDynDisk = 10;
}  // namespace fdkind

// The dynamic-disk item's answer to this code: the number of disks of its
// group's database (4 bytes).
inline constexpr std::uint32_t kCtlDynGroupDisks = 0x1C;

class CDynGroupItem final : public CFDiskItem {
 public:
  using CFDiskItem::CFDiskItem;
  FDiskResult Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                      std::uint32_t outputLength, std::uint32_t* returned) override;
  FDiskResult Init(CLdmGroupEntry* group);
  FDiskResult BuildVolumeItems();
  CLdmGroupEntry* m_pGroup = nullptr;
  LdmGroupInfo m_info{};
};

class CDynVolumeItem final : public CFDiskItem {
 public:
  using CFDiskItem::CFDiskItem;
  FDiskResult Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                      std::uint32_t outputLength, std::uint32_t* returned) override;
  FDiskResult OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) override;
  FDiskResult BuildComponentItems();
  CLdmVolume* m_pVolume = nullptr;
  LdmVolumeInfo m_info{};
};

class CDynComponentItem final : public CFDiskItem {
 public:
  using CFDiskItem::CFDiskItem;
  FDiskResult Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                      std::uint32_t outputLength, std::uint32_t* returned) override;
  FDiskResult BuildPartitionItems();
  CLdmComponent* m_pComponent = nullptr;
  LdmComponentInfo m_info{};
};

class CDynPartitionItem final : public CFDiskItem {
 public:
  using CFDiskItem::CFDiskItem;
  FDiskResult Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                      std::uint32_t outputLength, std::uint32_t* returned) override;
  FDiskResult OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) override;
  FDiskResult BuildDiskItem();
  CLdmPartition* m_pPartition = nullptr;
  LdmPartitionInfo m_info{};
};

class CDynDiskItem final : public CFDiskItem {
 public:
  using CFDiskItem::CFDiskItem;
  CFDiskDevice* GetDiskDevice() override { return m_pDevice; }
  FDiskResult Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                      std::uint32_t outputLength, std::uint32_t* returned) override;
  FDiskResult OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) override;
  FDiskResult Init(CLdmDisk* disk);
  CFDiskDevice* m_pDevice = nullptr;
  CLdmDisk* m_pDisk = nullptr;
  DriveInfo m_drive{};
  LdmDiskInfo m_info{};
};
