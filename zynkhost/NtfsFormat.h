#pragma once
// The core's NTFS format (vavezu/ntfs/NtfsDriverServices.h), served by
// the driver's formatter over the job's partition.
void RegisterNtfsFormat();
void UnregisterNtfsFormat();
