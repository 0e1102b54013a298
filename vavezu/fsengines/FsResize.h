#pragma once
// The one job that changes an existing file system's size, place, cluster
// layout or type: it identifies the partition and hands the job to the row
// of the file system that results.
#include <cstdint>

#include "vavezu/core/CoreRecords.h"

// A core code, or an engine error passed through; "not supported" for a
// file system whose row has no resize.
std::uint32_t FsResize(FsJobParams* job);

// Whether the pending job of kind 4 the restart record gives back (Restart.h)
// has left its old volume whole so far: the row that would finish it says,
// and a row that cannot tell has it finished.
bool FsResizeDiscardable(const FsJobParams& job);
