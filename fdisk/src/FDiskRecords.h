#pragma once
// The fixed records at the partition-table library's boundary: drive
// information, the MBR-style DriveLayout and the extended DriveLayoutEx.
// Layouts are variable-length buffers taken from the caller's memory manager:
// a header followed by `PartitionCount` entries.
#include <cstddef>
#include <cstdint>
#include <new>

#include "common/Packed.h"
#include "fdisk/src/GptRecords.h"

inline constexpr std::uint32_t kMediaRemovable = 11;
inline constexpr std::uint32_t kMediaFixed = 12;

struct ZPACKED DriveInfo {
  LE64 Cylinders;
  LE32 MediaType;
  LE32 TracksPerCylinder;
  LE32 SectorsPerTrack;
  LE32 BytesPerSector;
  LE64 TotalSectors;
  LE32 DiskNumber;
  LE32 Reserved;
  char Model[40];
  char FirmwareRev[8];
  char SerialNumber[20];
};
ZRECORD_SIZE(DriveInfo, 108);
ZRECORD_OFFSET(DriveInfo, TotalSectors, 24);
ZRECORD_OFFSET(DriveInfo, DiskNumber, 32);
ZRECORD_OFFSET(DriveInfo, Model, 40);
ZRECORD_OFFSET(DriveInfo, FirmwareRev, 80);
ZRECORD_OFFSET(DriveInfo, SerialNumber, 88);

struct ZPACKED DriveLayoutEntry {
  LE64 StartingOffset;   // bytes
  LE64 PartitionLength;  // bytes
  LE32 HiddenSectors;    // start relative to its table, as stored
  LE32 PartitionNumber;  // 1, 2, ... for data partitions; 0 for links and empty slots
  std::uint8_t PartitionType;
  std::uint8_t BootIndicator;
  std::uint8_t RecognizedPartition;
  std::uint8_t RewritePartition;
  LE32 Zero;
};
ZRECORD_SIZE(DriveLayoutEntry, 32);
ZRECORD_OFFSET(DriveLayoutEntry, HiddenSectors, 16);
ZRECORD_OFFSET(DriveLayoutEntry, PartitionType, 24);
ZRECORD_OFFSET(DriveLayoutEntry, RewritePartition, 27);

struct ZPACKED DriveLayout {
  LE32 PartitionCount;  // four per table sector
  LE32 Signature;
  DriveLayoutEntry PartitionEntry[];
};
ZRECORD_SIZE(DriveLayout, 8);

inline constexpr std::uint32_t kStyleMbr = 0;
inline constexpr std::uint32_t kStyleGpt = 1;
inline constexpr std::uint32_t kStyleRaw = 2;

struct ZPACKED DriveLayoutExMbr {
  std::uint8_t PartitionType;
  std::uint8_t BootIndicator;
  std::uint8_t RecognizedPartition;
  std::uint8_t Zero;
  LE32 HiddenSectors;
  std::uint8_t Rest[104];
};
ZRECORD_SIZE(DriveLayoutExMbr, 112);

struct ZPACKED DriveLayoutExGpt {
  Guid PartitionType;  // all zero = unused
  Guid PartitionId;
  LE64 Attributes;
  LE16 Name[36];
};
ZRECORD_SIZE(DriveLayoutExGpt, 112);

struct ZPACKED DriveLayoutExEntry {
  LE32 PartitionStyle;
  LE64 StartingOffset;
  LE64 PartitionLength;
  LE32 PartitionNumber;  // GPT: array index + 1
  std::uint8_t RewritePartition;
  std::uint8_t Pad[3];
  union ZPACKED {
    DriveLayoutExMbr Mbr;
    DriveLayoutExGpt Gpt;
  };
};
ZRECORD_SIZE(DriveLayoutExEntry, 140);
ZRECORD_OFFSET(DriveLayoutExEntry, StartingOffset, 4);
ZRECORD_OFFSET(DriveLayoutExEntry, PartitionNumber, 20);
ZRECORD_OFFSET(DriveLayoutExEntry, RewritePartition, 24);
ZRECORD_OFFSET(DriveLayoutExEntry, Mbr, 28);
ZRECORD_OFFSET(DriveLayoutExEntry, Gpt, 28);

struct ZPACKED DriveLayoutEx {
  LE32 PartitionStyle;
  LE32 PartitionCount;
  union ZPACKED {
    struct ZPACKED {
      LE32 Signature;
      std::uint8_t Rest[32];
    } Mbr;
    struct ZPACKED {
      Guid DiskId;
      LE64 StartingUsableOffset;
      LE64 UsableLength;
      LE32 MaxPartitionCount;
    } Gpt;
  };
  DriveLayoutExEntry PartitionEntry[];
};
ZRECORD_SIZE(DriveLayoutEx, 44);

constexpr std::uint32_t DriveLayoutSize(std::uint32_t count) { return 8 + 32 * count; }
constexpr std::uint32_t DriveLayoutExSize(std::uint32_t count) { return 44 + 140 * count; }
// Entries a buffer of `size` bytes has room for.
constexpr std::uint32_t DriveLayoutCapacity(std::uint32_t size) { return size < 8 ? 0 : (size - 8) / 32; }
constexpr std::uint32_t DriveLayoutExCapacity(std::uint32_t size) { return size < 44 ? 0 : (size - 44) / 140; }

// Begins a layout in a zeroed buffer of `size` bytes with room for `count`
// entries: the header and its entries are created in the buffer, not read
// from it by a cast. Null when the buffer is too small.
inline DriveLayout* StartDriveLayout(void* buffer, std::size_t size, std::uint32_t count) {
  if (!buffer || size < DriveLayoutSize(count)) return nullptr;
  auto* layout = ::new (buffer) DriveLayout{};
  for (std::uint32_t i = 0; i < count; ++i) ::new (&layout->PartitionEntry[i]) DriveLayoutEntry{};
  return layout;
}
inline DriveLayoutEx* StartDriveLayoutEx(void* buffer, std::size_t size, std::uint32_t count) {
  if (!buffer || size < DriveLayoutExSize(count)) return nullptr;
  auto* layout = ::new (buffer) DriveLayoutEx{};
  for (std::uint32_t i = 0; i < count; ++i) ::new (&layout->PartitionEntry[i]) DriveLayoutExEntry{};
  return layout;
}

// Control codes the library sends through the disk devices' IoControl.
namespace fdctl {
inline constexpr std::uint32_t kNewGuid = 0;
inline constexpr std::uint32_t kDriveInfo = 1;
inline constexpr std::uint32_t kGetLayout = 2;
inline constexpr std::uint32_t kSetLayout = 3;
inline constexpr std::uint32_t kGetLayoutEx = 4;
inline constexpr std::uint32_t kSetLayoutEx = 5;
inline constexpr std::uint32_t kGrowPartition = 6;
inline constexpr std::uint32_t kPropertiesChanged = 7;
}  // namespace fdctl
