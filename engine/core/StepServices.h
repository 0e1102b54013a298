#pragma once
// Services of a step's model: the in-use check before an apply and the
// bad-block maps the disk layer records failed transfers in.
#include <cstdint>
#include <vector>

#include "bio/Mounts.h"
#include "common/EngineError.h"
#include "common/Packed.h"

class CBadBlockMaps;
class CStep;
struct PartitionRecord;

// One partition as the kernel is told it. A list is a vector of these;
// `next` holds the 1-based position of the following node in it (0 for the
// last), never an address.
struct ZPACKED KernelPartitionNode {
  LE32 disk;          // disk index
  LE64 firstSector;
  LE64 sectorCount;
  LE32 deviceNumber;  // (disk index + 1) x 256 + partition number
  LE32 next;
};
ZRECORD_SIZE(KernelPartitionNode, 28);
ZRECORD_OFFSET(KernelPartitionNode, firstSector, 4);
ZRECORD_OFFSET(KernelPartitionNode, sectorCount, 12);
ZRECORD_OFFSET(KernelPartitionNode, deviceNumber, 20);
ZRECORD_OFFSET(KernelPartitionNode, next, 24);

// 1 when a queued operation of the step or an older one touches an object
// the system uses, else 0.
EngineError CheckApplyStep(CStep* step);

// Once per program: one map per disk of the step's computer that is not
// dynamic; installs the disk layer's error callback.
void InitBadBlockMaps(CStep* step);
void FreeBadBlockMaps();
CBadBlockMaps* GetBadBlockMaps();
// The handle under which action 533 hands the maps out.
std::uint32_t BadBlockMapsHandle();
// The disk layer's callback for a failed or retried transfer.
int OnDiskIoError(int disk, std::uint64_t sector, std::uint32_t count, int code, int* answer);

// The partitions of the step's computer that the kernel should know
// (allocated, not extended): every disk's primaries, then its logicals. On an
// error the list is left empty.
EngineError CollectKernelPartitions(CStep* step, std::vector<KernelPartitionNode>* out);
// The list in the block layer's form, linked in order (valid while `nodes`
// and the returned vector live); empty for an empty list.
std::vector<PartitionSnapshotEntry> ToSnapshotEntries(const std::vector<KernelPartitionNode>& nodes);
// After the engine changed disks: unmounts the step's mounted partitions,
// tells the kernel the new tables, rebuilds the RAID sets and mounts the
// partitions again. Also 69643 when the kernel kept its old view: the
// partitions then stay unmounted until the machine restarts.
EngineError RepartLinuxDrive(CStep* step);
// Partition n (logicals counted inside their extended partition) of the
// root's disk with that index: 1 with its record, 0 when anything is missing.
int GetPartitionRecord(std::uint32_t diskIndex, std::int32_t partitionNumber, PartitionRecord* out);
// The first run of known bad sectors within first..last of the disk's map:
// its length, with its first sector and the sector after it; 0 when there
// is none, -1 when the disk has no map.
std::int64_t FindBadSector(int diskIndex, std::uint64_t first, std::uint64_t last, std::uint64_t* firstBad,
                           std::uint64_t* next);
