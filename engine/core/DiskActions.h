#pragma once
// Computer, disk and handle actions: listing the disks, addressing model
// objects by handle and id, direct sector access and the disk-level
// operations of the model. Handlers of the action table (ActionHandlers.h).
#include <cstdint>

#include "common/EngineError.h"

class CPc;
class CHardDisk;
struct DiskRecord;

// The computer's disk copy: the source disk (handle at 369) onto the target
// disk (handle at 365) with the record's copy options. While a step is
// planned only the target's model changes; in real mode the partitions'
// sectors are copied first and the target's table is written last, so the
// table never points at data that is not there yet. MBR and GPT sources;
// the target takes the source's table kind. Dynamic disks are not copied
// (their LDM database is not written here).
EngineError CopyDisk(CPc* pc, DiskRecord* record);

// Whether any partition of the disk is mounted in the running system.
bool HasMountedPartitions(CHardDisk* disk);
