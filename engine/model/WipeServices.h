#pragma once
// The engine's wipe methods as the partition objects reach them. The
// methods and their block enumerators lie above the model in the build, so
// the program that links them fills this table (RegisterDriverServices);
// with it empty the partition's own wipes answer "not supported" and the
// engine's wipe actions do the work themselves.
#include <cstdint>

#include "common/EngineError.h"

class CPartitionBase;

struct PartitionWipeServices {
  // Runs wipe method `method` (0-9) over the partition's blocks: every
  // block, or with unusedOnly only those no file or structure of its file
  // system holds. verify: the share of the data read back, in percent.
  EngineError (*runMethod)(CPartitionBase* partition, std::int32_t method, std::uint16_t verify,
                           bool unusedOnly) = nullptr;
};

// Copies the table; null empties it.
void SetPartitionWipeServices(const PartitionWipeServices* services);
const PartitionWipeServices& PartitionWipe();

// The fields of a wipe request the partition objects read.
inline constexpr std::uint32_t kWipeRequestMethodAt = 160;  // method number, first byte
inline constexpr std::uint32_t kWipeRequestOptionAt = 164;  // 16-bit verify share
inline constexpr std::uint32_t kWipeRequestResetAt = 166;   // 32-bit: every block, and the partition reset
inline constexpr std::uint32_t kWipeRequestSize = 174;

// The record of GetBlockStatusMap: the display's cell count and its buffer,
// which receives a 24-byte head (cells, clusters per cell, clusters, bits
// per cell) and then one 3-bit status per cell (CBlockStatusMap).
struct BlockStatusMapRequest {
  std::uint32_t cells = 0;
  std::uint32_t bufferSize = 0;  // in: bytes at buffer; out on 69658: bytes needed
  std::uint8_t* buffer = nullptr;
};
inline constexpr std::uint32_t kBlockStatusHeadSize = 24;
