#pragma once
// Changing the cluster size of an NTFS volume where it lies, to any of 1,
// 2, 4 ... 128 sectors, with its size kept.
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
// Runs (or finishes after a reboot) the change to job.sectorsPerCluster.
EngineError NtfsChangeClusterSize(FsJobParams* job);
