#pragma once
// The core's temporary files (vavezu/core/TempFiles.h) on a FAT12, FAT16 or
// FAT32 temp partition: each file one run of clusters in the root folder.
// Making a file takes its run in every copy of the table before its name is
// written; removing it takes the name away before the run is freed; each
// table write goes to every copy, the information sector's free count
// follows. So a power loss at any write leaves at worst a run taken that
// no name reaches, or copies that differ in the run's entries, both of
// which the removal, run again over the recorded places, puts right.
#include "vavezu/core/TempFiles.h"

const TempFileServices* FatTempFileServices();
