#pragma once
// The restart record kept in sector 56 of the first disk while a job that
// cannot be undone half way runs, so that it can be finished after a power
// loss.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

// Where a resize keeps one of its large tables inside the volume (or, in
// temporary files mode, where a temporary file lies on the temp partition).
struct ZPACKED SaveArea {
  LE32 firstSector;   // absolute on the job's disk (the temp disk)
  LE32 capacity;      // sectors
  LE32 length;        // bytes of data held
};
ZRECORD_SIZE(SaveArea, 12);

struct ZPACKED RestartData {
  LE32 stepState[4];           // the FAT resize's state of its current step
  std::uint8_t jobKind;        // kJobNone, kJobResize, kJobSectorMove, kJobDefrag
  std::uint8_t restartFlags;   // kRestart* bits
  std::uint8_t savedCmos;      // the progress register as found at installation
  std::uint8_t tempDisk;
  LE32 progress;               // bits 0-7 step, bits 8-31 position / 12
  LE32 moveCount;
  SaveArea saveAreas[6];
  std::uint8_t jobCopy[43];    // the job to resume (layout by kind)
  std::uint8_t tempFiles;      // bit i: temporary file i is made (TempFiles.h), its place in saveAreas[i]
  LE32 hdrFirstSector;         // job header: old first sector of the partition
  LE32 hdrFirstSector2;        // job header: new first sector
  LE32 hdrSectors;             // job header: new size
  std::uint8_t hdrDisk;        // job header: disk index
  std::uint8_t hdrPartType;
  std::uint8_t hdrFlags;       // bit 0 make active, bit 1 hide
  std::uint8_t hdrOption;
  std::uint8_t engineState[352];
};
ZRECORD_SIZE(RestartData, 512);
ZRECORD_OFFSET(RestartData, jobKind, 16);
ZRECORD_OFFSET(RestartData, restartFlags, 17);
ZRECORD_OFFSET(RestartData, savedCmos, 18);
ZRECORD_OFFSET(RestartData, tempDisk, 19);
ZRECORD_OFFSET(RestartData, progress, 20);
ZRECORD_OFFSET(RestartData, moveCount, 24);
ZRECORD_OFFSET(RestartData, saveAreas, 28);
ZRECORD_OFFSET(RestartData, jobCopy, 100);
ZRECORD_OFFSET(RestartData, tempFiles, 143);
ZRECORD_OFFSET(RestartData, hdrFirstSector, 144);
ZRECORD_OFFSET(RestartData, hdrFirstSector2, 148);
ZRECORD_OFFSET(RestartData, hdrSectors, 152);
ZRECORD_OFFSET(RestartData, hdrDisk, 156);
ZRECORD_OFFSET(RestartData, hdrPartType, 157);
ZRECORD_OFFSET(RestartData, hdrFlags, 158);
ZRECORD_OFFSET(RestartData, hdrOption, 159);
ZRECORD_OFFSET(RestartData, engineState, 160);

// Where the partition an operation of several jobs changes stood when it
// began, and where it stands once they are all done.
struct ZPACKED RestartGoal {
  LE32 startFirst;
  LE32 goalFirst;
  LE32 goalCount;
  std::uint8_t kind;       // the model's kStaged* (engine/model/DataMove.h)
  std::uint8_t diskIndex;  // counted from 0
};
ZRECORD_SIZE(RestartGoal, 14);

namespace fscore {
// RestartData::jobKind
inline constexpr std::uint8_t kJobNone = 0;
inline constexpr std::uint8_t kJobResize = 4;
inline constexpr std::uint8_t kJobSectorMove = 5;
inline constexpr std::uint8_t kJobDefrag = 6;
// RestartData::restartFlags
inline constexpr std::uint8_t kRestartHeaderValid = 0x01;
inline constexpr std::uint8_t kRestartTempFiles = 0x02;
// The job is done: only its temporary files are left to remove.
inline constexpr std::uint8_t kRestartTempFilesLeft = 0x40;
// The sector move's own chunk count at jobCopy + 20 is valid. The position
// the progress register and the record share can be torn by a power loss
// between their two writes; an overlapping move must resume at its exact
// chunk, so the move keeps the full count in the record as well.
inline constexpr std::uint8_t kRestartMoveCount = 0x04;
inline constexpr std::size_t kMoveCountOffset = 20;  // inside jobCopy, after the job's 20 bytes
// A move whose chunks each land on the source of the one before commits its
// chunk count together with the chunk it names, in one flush: the record
// may reach the disk before that chunk does. The digest of what that last
// chunk wrote (u64) and the span it wrote (first and end sector inside the
// chunk, u16 each) stand at jobCopy + kMoveCheckOffset; a resume that finds
// the span holding something else moves that chunk again.
inline constexpr std::uint8_t kRestartMoveCheck = 0x10;
inline constexpr std::size_t kMoveCheckOffset = 24;  // inside jobCopy, after the chunk count
// A FAT resize that copies onto another partition: the target's disk (one
// byte) and first sector (32 bits) stand at engineState + kCopyTargetOffset,
// in bytes no engine's own state uses. The source is never written, so the
// job resumes by copying again.
inline constexpr std::uint8_t kRestartCopyTarget = 0x08;
inline constexpr std::size_t kCopyTargetOffset = 310;
// An operation of several jobs (a move with a resize, a moved boundary
// between two partitions, the move of an extended partition) keeps its goal
// in the record from before its first job to after its last, so that a
// power loss in any job, or between two, is finished to the goal at the
// next start: a RestartGoal at engineState + kGoalOffset, in bytes no
// engine's own state uses.
inline constexpr std::uint8_t kRestartGoal = 0x20;
inline constexpr std::size_t kGoalOffset = 338;
static_assert(kGoalOffset + sizeof(RestartGoal) <= sizeof(RestartData::engineState));
// Beside the goal, how far the operation has come (u16): the logicals the
// move of an extended partition has begun, in the order they move. It goes
// to the disk with the record of the job that begins the next one, so a
// power loss anywhere leaves the count and the job header in step. (The FAT
// defragmenter's state reaches into these bytes; it never runs inside such
// an operation.)
inline constexpr std::size_t kGoalDoneOffset = 336;
static_assert(kGoalDoneOffset + 2 == kGoalOffset);
// Each flag of restartFlags has a bit of its own.
static_assert((kRestartHeaderValid + kRestartTempFiles + kRestartMoveCount + kRestartCopyTarget + kRestartMoveCheck +
               kRestartGoal + kRestartTempFilesLeft) ==
              (kRestartHeaderValid | kRestartTempFiles | kRestartMoveCount | kRestartCopyTarget | kRestartMoveCheck |
               kRestartGoal | kRestartTempFilesLeft));

// Sectors of the first disk that restart support uses.
inline constexpr std::uint32_t kRestartRecordSector = 56;
inline constexpr std::uint32_t kSavedMbrSector = 62;
// Where the restart boot program carries its marker, the partition table and
// the boot signature.
inline constexpr std::size_t kMarkerOffset = 440;
inline constexpr std::size_t kPartitionTableOffset = 446;
inline constexpr std::size_t kSignatureOffset = 510;
inline constexpr char kMarker[4] = {'K', 'v', 'r', 't'};
}  // namespace fscore
