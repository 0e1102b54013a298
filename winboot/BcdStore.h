#pragma once
// The BCD store, a registry hive: the loader entries that boot from a
// partition are found, their partition identity rewritten, the entries of a
// vanished partition removed and new loader entries added. Every operation
// opens the store on the caller's file, works in memory and writes the hive
// back only when it changed and nothing failed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/Packed.h"
#include "reg/src/RegHive.h"

struct ZPACKED BcdDeviceElement {
  std::uint8_t options[16];
  LE32 deviceType;  // 6: partition
  LE32 flags;
  LE32 length;      // 72, from offset 16
  LE32 reserved1;
  std::uint8_t partition[16];  // GPT partition GUID, or the MBR start offset in bytes
  LE32 reserved2;
  LE32 style;                  // 0 GPT, 1 MBR
  std::uint8_t disk[16];       // GPT disk GUID, or the MBR signature
  std::uint8_t reserved3[16];
};
ZRECORD_SIZE(BcdDeviceElement, 88);
ZRECORD_OFFSET(BcdDeviceElement, partition, 32);
ZRECORD_OFFSET(BcdDeviceElement, style, 52);
ZRECORD_OFFSET(BcdDeviceElement, disk, 56);

namespace bcd {
inline constexpr EngineError kNotFound = 0xC0000034;
inline constexpr EngineError kNoMemory = 0xC000009A;
inline constexpr EngineError kDamagedCache = 0xC0000102;
inline constexpr EngineError kNoTimesLeft = 0x8000001A;
enum LoaderKind : std::uint32_t { kVista = 0, kServer2008 = 1, kEarlierWindows = 2 };
}  // namespace bcd

BcdDeviceElement BcdMbrDevice(std::uint32_t signature, std::uint64_t startOffset);
BcdDeviceElement BcdGptDevice(const std::uint8_t* diskGuid, const std::uint8_t* partitionGuid);

// The test gets each device element's data (a copy it may change) and
// answers true when it matched; changed data is written back.
using BcdDeviceTest = bool (*)(std::uint8_t* data, std::uint32_t size, void* context);
EngineError BcdForEachDeviceElement(IRegHiveFile* file, BcdDeviceTest test, void* context, std::uint32_t* count);

EngineError BcdCountMbrEntries(IRegHiveFile* file, std::uint32_t signature, std::uint64_t startOffset, bool* found);
EngineError BcdCountGptEntries(IRegHiveFile* file, const std::uint8_t* diskGuid, const std::uint8_t* partitionGuid,
                               bool* found);
EngineError BcdRewriteMbrDevice(IRegHiveFile* file, std::uint32_t oldSignature, std::uint32_t newSignature,
                                std::uint64_t oldOffset, std::uint64_t newOffset, std::uint32_t* count,
                                std::uint32_t* second);
// Several partitions moved at once: each device element takes the first
// move whose old place it names, and is rewritten once.
struct BcdMbrMove {
  std::uint32_t oldSignature, newSignature;
  std::uint64_t oldOffset, newOffset;
};
EngineError BcdRewriteMbrDevices(IRegHiveFile* file, const std::vector<BcdMbrMove>& moves, std::uint32_t* count);
EngineError BcdRewriteGptDevice(IRegHiveFile* file, const std::uint8_t* oldDisk, const std::uint8_t* newDisk,
                                const std::uint8_t* oldPartition, const std::uint8_t* newPartition,
                                std::uint32_t* count, std::uint32_t* second);
// Removes every loader whose application device names the partition: those
// of the display order (taken out of it) and unlisted ones alike. 0 when
// one was removed, else bcd::kNotFound.
EngineError BcdRemoveMbrEntries(IRegHiveFile* file, std::uint32_t signature, std::uint64_t startOffset);
EngineError BcdRemoveGptEntries(IRegHiveFile* file, const std::uint8_t* diskGuid, const std::uint8_t* partitionGuid);
// Creates a loader and lists it in the display order; when any step fails
// the store is left as it was.
EngineError BcdAddMbrEntry(IRegHiveFile* file, std::uint32_t signature, std::uint64_t startOffset,
                           std::uint32_t kind);
EngineError BcdAddGptEntry(IRegHiveFile* file, const std::uint8_t* diskGuid, const std::uint8_t* partitionGuid,
                           std::uint32_t kind);

// 36 lower-case characters (a terminator when there is room); 0 and
// nothing written for a buffer of 35 bytes or fewer.
std::size_t GuidToLowerString(const std::uint8_t* guid, char* buffer, std::size_t size);
// A range of UUID times: start, count, clock sequence and node.
void UuidAllocateTimeRange(std::uint64_t* start, std::uint32_t* count, std::uint32_t* sequence,
                           std::uint8_t* node);
// The clock in whole seconds since 1601 for the allocator; null: the system
// clock. For tests.
void SetUuidClock(std::uint64_t (*seconds1601)());
