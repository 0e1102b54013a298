#pragma once
// Changing the cluster size of an NTFS volume where it lies, to any of 1,
// 2, 4 ... 128 sectors, with its size kept; and, as the same job at the same
// size, moving $MFT into one run.
//
// Until the boot sector is rewritten the old file system stays whole: the
// new $MFT, $MFTMirr and $Bitmap, rewritten index blocks and attribute
// lists, and the data that cannot stay where it lies (runs that do not
// start on a new cluster) are written only into clusters that are free in
// the old volume, and nothing of the old metadata is written. The boot
// sector is the one write that switches to the new volume; its backup
// follows. A job cut short before the switch runs again from the start at
// the next start (the old volume is as it was); one cut after it only
// writes the backup boot sector.
//
//   if (NtfsIsClusterChange(*job)) return NtfsChangeClusterSize(job);
#include "common/EngineError.h"

struct FsJobParams;

// The job is a cluster-size change: a fresh job whose cluster size differs
// from the volume's, or the resume of one the restart record holds.
bool NtfsIsClusterChange(const FsJobParams& job);
// Runs (or finishes after a reboot) the change to job.sectorsPerCluster,
// or the $MFT defragmentation the restart record holds.
EngineError NtfsChangeClusterSize(FsJobParams* job);
// The $MFT defragmentation: the same job at the same cluster size, with the
// new $MFT in one run, or in as few (2 to 10) as the free space allows when
// the host agrees (question 49 with present fragments x 256 + planned ones;
// 1 goes on). $MFT in one run already, or a host that declines, is success
// with nothing written; more than ten runs is 0x10033. Every other file
// keeps its clusters; $MFTMirr and $Bitmap move with $MFT, so that up to the
// boot sector's switch the old metadata stays whole. As the first stage of
// the files' defragmentation, `filesAfter` holds kFilesFollow and that
// job's restart state byte (RecordRewrite.h): a move a power loss cut is
// then taken up with the defragmentation after it, and a move that ends
// hands its restart support on to it, the record naming the
// defragmentation (*handedOver set): that job ends restart support.
EngineError NtfsDefragmentMft(FsJobParams* job, std::uint8_t filesAfter = 0, bool* handedOver = nullptr);
