#pragma once
// What the NTFS engine asks of the driver (vavezu/ntfs/NtfsDriverServices.h):
// the defragmentation a power loss cut short, served over the job's
// partition.
void RegisterNtfsDefragment();
void UnregisterNtfsDefragment();
