#pragma once
// Computer, disk and handle actions: listing the disks, addressing model
// objects by handle and id, direct sector access and the disk-level
// operations of the model. Handlers of the action table (ActionHandlers.h).
#include <cstdint>

#include "common/EngineError.h"

class CHardDisk;

// Whether any partition of the disk is mounted in the running system.
bool HasMountedPartitions(CHardDisk* disk);
