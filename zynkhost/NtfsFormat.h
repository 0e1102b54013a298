#pragma once
// What the NTFS engine asks of the driver (vavezu/ntfs/NtfsDriverServices.h):
// the format, and the defragmentation a power loss cut short, served over
// the job's partition.
void RegisterNtfsFormat();
void UnregisterNtfsFormat();
