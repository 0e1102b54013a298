#pragma once
// The NTFS volume defragmenter: every stream of the files laid out one after
// another from the first cluster after $Boot, each in one run, in the order
// the host's options ask for; the runs go straight to their places as
// these come free, and what lies in places that wait for one another moves
// to the highest free run first. $MFT goes into one run first (ClusterChange.h),
// then whole to right after $Boot, with both boot sectors and $MFTMirr.
// The system files are packed too ($MFTMirr, $LogFile, $Bitmap, $UpCase,
// $Secure's streams, the $Extend files...), and files whose streams go on
// in extension records through an attribute list. $Boot and $BadClus,
// files whose attribute list and extension records disagree, and streams
// whose record has no room for their new runs stay where they lie; the
// packing steps over them, and over bad clusters. A file larger than the
// free space moves a piece at a time, what lies in each piece's place
// going to the end of the volume first, so the used clusters end packed
// from the start with the free space in one piece behind them.
//
// Questions: 51 with the number of bad-cluster runs (0 stops, success);
// 53 with the report before (0 stops, success) and after the moves; 52 with
// a file whose place moved past bad clusters (0 stops, success); 54 when
// nothing needs moving. Each move is whole on its own, so a power cut is
// finished by the restart record's resume.
//
//   DefragOptions o{}; o.size = 32; o.order = fatdefrag::kOrderDirsFirst;
//   EngineError e = NtfsDefragment(&job, &o, false);
#include "common/EngineError.h"
#include "vavezu/core/DefragRecords.h"

struct FsJobParams;

namespace ntfsdefrag {
inline constexpr int kQuestionBadClusters = 51;
inline constexpr int kQuestionBadPlacement = 52;
}  // namespace ntfsdefrag

// The whole job; options may be null (record order, no page-file
// placement). Analysis only reports and writes nothing.
EngineError NtfsDefragment(FsJobParams* job, const DefragOptions* options, bool analyseOnly);

// Runs the file-system driver's defragmentation of the job's volume
// (run(context)) inside this engine's restart support, unless the job is
// in fast mode or its disk cannot hold the restart record. The driver's
// every move is whole, but a power loss between its writes leaves clusters
// marked that no file holds, the mirror or the backup boot sector behind
// $MFT, and the volume marked dirty: the next start makes all of them
// whole from the files and lets the driver go on with `ordering` (its
// ordering flags), through NtfsDriverServices.h.
EngineError NtfsProtectDriverDefrag(FsJobParams* job, std::uint8_t ordering, EngineError (*run)(void* context),
                                    void* context);
