#pragma once
// The records of a defragmentation shared by its engines and the hosts that
// show it: what the partition layer asks of one, the questions and handle
// kinds of its report, the volume's state before and after the moves, and
// the items of its most-fragmented list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/HandleTable.h"
#include "common/Packed.h"

// What the partition layer asks of a defragmentation.
struct ZPACKED DefragOptions {
  LE32 size;          // 32
  LE32 placement;     // bit 0: "PAGEFILE.SYS" and "HIBERFIL.SYS" of the root get new runs, uncopied
  LE32 order;         // kOrder* bits
  LE32 mapKind;       // 0: the extent map
  LE32 word16;
  LE32 word20;
  LE32 unused24;
  LE32 analyseOnly;   // non-zero: report and stop
};
ZRECORD_SIZE(DefragOptions, 32);
ZRECORD_OFFSET(DefragOptions, analyseOnly, 28);

// The options of a defragmentation request's flags (0x200 page-file
// placement, 0x1 0x4 0x8 0x20 0x40 0x100 the order, 0x1000 analysis only).
inline DefragOptions DefragOptionsFromRequest(std::uint32_t flags) {
  DefragOptions o{};
  o.size = sizeof(DefragOptions);
  if (flags & 0x200) o.placement = 1;
  static constexpr std::uint32_t kBits[][2] = {{0x1, 1}, {0x4, 2}, {0x8, 4}, {0x20, 8}, {0x40, 0x10}, {0x100, 0x20}};
  std::uint32_t bits = 0;
  for (const auto& b : kBits)
    if (flags & b[0]) bits |= b[1];
  o.order = bits;
  if (flags & 0x1000) o.analyseOnly = 1;
  return o;
}

namespace fatdefrag {
// DefragOptions::order; 0x40 is always added (0x50 without options).
inline constexpr std::uint32_t kOrderDateUp = 0x01, kOrderDateDown = 0x02;
inline constexpr std::uint32_t kOrderSizeUp = 0x04, kOrderSizeDown = 0x08;
inline constexpr std::uint32_t kOrderDirsFirst = 0x10, kOrderDirsLast = 0x20;
inline constexpr std::uint32_t kOrderStartUp = 0x40, kOrderStartDown = 0x80;
inline constexpr std::uint32_t kOrderEntryUp = 0x100, kOrderEntryDown = 0x200;
// Questions to the host: the report (before: 0 ends the job), nothing to move.
inline constexpr int kQuestionReport = 53;
inline constexpr int kQuestionNothingToMove = 54;
// The handle kinds of the report and of its most-fragmented list.
inline constexpr std::uint32_t kReportKind = zkind::Make(zkind::kBuffer, 53);
inline constexpr std::uint32_t kFragListKind = zkind::Make(zkind::kFsCore, 0x53);
// The result of a volume with bad clusters (the partition layer's 0x10048).
inline constexpr std::uint32_t kBadClusters = 56;
inline constexpr std::size_t kFragListSize = 30;
}  // namespace fatdefrag

// The state of a volume as the host is shown it before and after the moves.
struct ZPACKED FsReport {
  LE64 totalBytes;
  LE64 usedBytes;
  LE64 largestFreeBytes;
  LE64 badBytes;
  LE64 freeRuns;
  LE16 label[32];
  LE16 labelEnd;
  char driveLetter;
  std::uint8_t unused107[5];
  LE32 clusterBytes;
  LE32 badRuns;
  LE64 files;
  LE64 fragmentedFiles;
  LE64 directories;
  LE64 fragmentedDirectories;
  // NTFS only (FAT leaves them 0): the MFT's size, records and fragments.
  LE64 mftBytes;
  LE64 mftRecords;
  LE32 mftFragments;
  LE32 elapsedSeconds;   // of the moves (second report)
  LE32 phase;            // 0 before, 1 after
  LE32 willRun;          // 0 in analyse-only mode
  std::uint8_t unused184[64];
  LE32 fragList;         // handle (kFragListKind) of the most-fragmented list, valid during the question
};
ZRECORD_SIZE(FsReport, 252);
ZRECORD_OFFSET(FsReport, label, 40);
ZRECORD_OFFSET(FsReport, driveLetter, 106);
ZRECORD_OFFSET(FsReport, clusterBytes, 112);
ZRECORD_OFFSET(FsReport, files, 120);
ZRECORD_OFFSET(FsReport, fragmentedDirectories, 144);
ZRECORD_OFFSET(FsReport, mftBytes, 152);
ZRECORD_OFFSET(FsReport, mftFragments, 168);
ZRECORD_OFFSET(FsReport, elapsedSeconds, 172);
ZRECORD_OFFSET(FsReport, willRun, 180);
ZRECORD_OFFSET(FsReport, fragList, 248);

// One of the most fragmented items.
struct FatFragNode {
  std::uint32_t fragments = 0;
  std::uint64_t bytes = 0;
  std::string name;  // full path, or "<root directory>"
};
