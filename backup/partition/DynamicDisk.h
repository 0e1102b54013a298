#pragma once
// What a disk archive of a Windows dynamic disk keeps and where its volumes
// go back to. The LDM database is never rewritten: its sectors are archived
// as they are and, on a restore, left as the disk has them; a volume goes
// back into the volume of the same GUID, which must be there already.
#include <cstdint>
#include <utility>
#include <vector>

#include "common/EngineError.h"

class CHardDisk;
class CPartitionBase;

namespace backup {

// The table tag of a dynamic disk archive's volume GUIDs (16 bytes per
// archived volume, behind its records).
inline constexpr char kVolumeGuidTable[4] = {'L', 'D', 'M', 'V'};

// A dynamic disk whose table is a GPT: its database lies in the LDM
// metadata partition, its volumes in the LDM data partition.
bool IsGptDynamic(CHardDisk* disk);

// The sectors of a dynamic disk outside its logical disk ([first, count)
// runs, in disk order): of an MBR disk the first track with the private
// header, and the database with its copies at the end; of a GPT disk its
// tables and the LDM metadata partition with the database. A logical disk
// that does not lie on the disk answers an error.
EngineError LdmAreaRuns(CHardDisk* disk, std::vector<std::pair<std::uint64_t, std::uint64_t>>* runs);

// The volumes with an extent on a dynamic disk, each once (its first extent
// there), in disk order.
std::vector<CPartitionBase*> DynamicDiskVolumes(CHardDisk* disk);

// The volume of a dynamic disk with that GUID, or null.
CPartitionBase* FindDynamicVolume(CHardDisk* disk, const std::uint8_t guid[16]);

}  // namespace backup
