#pragma once
// Copies of a volume into fewer sectors than it has, shared by the
// partition and disk copies: the source is only read.
#include <cstdint>

#include "bio/SectorCopy.h"
#include "common/EngineError.h"
#include "engine/model/DiskCopy.h"

class CHardDisk;
class CPartitionBase;

// How the source's volume may be copied smaller, with the core connected.
CopySmaller HowToCopySmaller(CPartitionBase* source);
// The fewest sectors the volume may be copied into as the core's resize
// allows; 0 when not known.
std::uint32_t LeastVolumeSectors(CPartitionBase* source);
// The fewest sectors a scaled copy gives the volume: its data, an eighth
// more and 2 MiB for the tables a shrink rewrites, at most its own length.
// 0 (and kNo) when it cannot be copied smaller.
std::uint32_t LeastScaledSectors(CPartitionBase* source, CopySmaller* how);
// The most sectors a scaled copy may give the volume: a FAT16 (or FAT12)
// volume stops below the FAT16 limit, unless the settings let it go on as
// FAT32 without asking; 0 for no bound.
std::uint32_t MostScaledSectors(CPartitionBase* source);
// Settings byte 30: a FAT16 volume taken to the FAT16 limit goes on as
// FAT32 without a question.
bool ConvertsToFat32Freely();

// Copies the volume into `made` (applied only; the table is the caller's to
// write after). A kCopyThenShrink copy needs the source's whole length free
// at the target's start.
EngineError CopyVolumeSmaller(const SmallerCopy& copy);

// The surface test of a copy's target area, asked for by the request: bad
// sectors there are written over only when the user says so (question 6;
// 65681 on a no). Applied only; without the core's test, nothing is read.
EngineError TestCopyTarget(CHardDisk* target, std::uint32_t first, std::uint32_t count);
