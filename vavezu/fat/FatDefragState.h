#pragma once
// The FAT defragmenter's own records and helpers, shared by its analysis
// and plan (FatDefrag.cpp) and its moves (FatDefragMove.cpp): flags, the
// commit of a batch of moves as the restart record keeps it, and entry
// edits.
#include <cstdint>
#include <cstring>

#include "common/FatRecords.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fat/FatDefrag.h"

namespace fatdefrag {

// m_flags
inline constexpr std::uint32_t kStop = 0x08;    // a cancel was accepted during the moves
inline constexpr std::uint32_t kMoving = 0x10;  // the moves on disk run

// Move::flags
inline constexpr std::uint8_t kMoveHead = 0x01;     // the entry at entrySector names the chain
inline constexpr std::uint8_t kMoveDirHead = 0x02;  // a directory's start: its subdirectories' ".." follow
inline constexpr std::uint8_t kMoveRoot = 0x04;     // the FAT32 root's start: the boot sectors follow

inline constexpr std::uint32_t kNoFreeCluster = 0x10033;
inline constexpr std::uint32_t kBufferBytes = 1048576;

// Moves committed together, at most as many as the restart record holds.
inline constexpr std::size_t kBatchMoves = 11;
// Clusters of the items laid out between two sweeps for foreign data.
inline constexpr std::uint32_t kGroupClusters = 4096;

struct ZPACKED FatDefragMoveRecord {
  LE32 source, target, count, predecessor, successor;
  LE32 entrySector;
  LE16 entryOffset;
  std::uint8_t flags;
};
ZRECORD_SIZE(FatDefragMoveRecord, 27);

// The job and its last commit in the restart record's engine state.
struct ZPACKED FatDefragState {
  std::uint8_t disk;
  std::uint8_t writeFlags;
  std::uint8_t moveCount;   // the moves below are committed and may be half written
  std::uint8_t hasOptions;
  LE32 volumeStart;
  DefragOptions options;
  FatDefragMoveRecord moves[kBatchMoves];
};
ZRECORD_SIZE(FatDefragState, 337);
static_assert(sizeof(FatDefragState) <= sizeof(RestartData::engineState));

inline FatDefragState LoadState() {
  FatDefragState s{};
  std::memcpy(&s, RestartRecord().engineState, sizeof s);
  return s;
}
inline void StoreState(const FatDefragState& s) { std::memcpy(RestartRecord().engineState, &s, sizeof s); }

// Names the cluster in an entry in use; false when nothing changed.
inline bool PutEntryCluster(std::uint8_t* e, std::uint32_t value, bool fat32) {
  if (e[0] == 0 || e[0] == kFatDeletedEntry || (e[11] & 0x3F) == kFatAttrLongName || (e[11] & kFatAttrVolumeId))
    return false;
  if (FatEntryFirstCluster(e, fat32) == value) return false;
  zbits::PutLE16(e + 26, static_cast<std::uint16_t>(value));
  if (fat32) zbits::PutLE16(e + 20, static_cast<std::uint16_t>(value >> 16));
  return true;
}

inline bool IsDotName(const std::uint8_t* e) { return std::memcmp(e, ".          ", 11) == 0; }
inline bool IsDotDotName(const std::uint8_t* e) { return std::memcmp(e, "..         ", 11) == 0; }

}  // namespace fatdefrag
