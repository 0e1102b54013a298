#pragma once
// The ground the ext2/ext3 and swap engines share: the process-wide error
// word and its numbers (every step records its failure with SetError; each
// entry point clears the word at its start and answers it at its end), bit
// and UUID helpers, and the bad-block scan of a new area.
#include <cstdint>
#include <vector>

#include "bio/BioRecords.h"

namespace ext2 {

// The engine's error numbers (the core turns n into 0x10010 + n).
inline constexpr std::uint32_t kErrDrive = 1;
inline constexpr std::uint32_t kErrUnsupported = 3;  // features or inode size the engine does not handle
inline constexpr std::uint32_t kErrNotExt2 = 4;
inline constexpr std::uint32_t kErrBlockSize = 5;
inline constexpr std::uint32_t kErrBadVolume = 8;
inline constexpr std::uint32_t kErrNoFreeBlock = 9;
inline constexpr std::uint32_t kErrMemory = 10;
inline constexpr std::uint32_t kErrSave = 11;
inline constexpr std::uint32_t kErrTooSmall = 12;
inline constexpr std::uint32_t kErrBadArea = 16;
inline constexpr std::uint32_t kErrLimit = 18;
inline constexpr std::uint32_t kErrJournal = 35;
inline constexpr std::uint32_t kErrIo = 128;

void SetError(std::uint32_t number, const char* step);
std::uint32_t ErrorWord();
void ClearError();

inline bool TestBit(const std::uint8_t* map, std::uint32_t i) { return (map[i >> 3] >> (i & 7)) & 1; }
inline void SetBit(std::uint8_t* map, std::uint32_t i) { map[i >> 3] = static_cast<std::uint8_t>(map[i >> 3] | (1u << (i & 7))); }
inline void ClearBit(std::uint8_t* map, std::uint32_t i) {
  map[i >> 3] = static_cast<std::uint8_t>(map[i >> 3] & ~(1u << (i & 7)));
}

// A random (version 4) UUID of a new volume.
void NewUuid(std::uint8_t* uuid);

// A message line through the core's message sink.
void ReportLine(std::uint32_t message);

// The bad sectors a surface scan finds in a range, as ascending units of
// 2^shift sectors relative to the range; false with the error recorded
// when the scan fails (a fatal disk error or a cancel).
bool GetBadBlocks(const DriveParams& drive, std::uint64_t first, std::uint64_t count, std::uint64_t base,
                  std::uint32_t shift, std::vector<std::uint32_t>* units);

}  // namespace ext2
