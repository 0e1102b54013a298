#pragma once
// What a step needs of the disk model beyond the computer object: loading
// the root's disks, copying a computer into a new step, and finding a disk
// or partition again by its ObjectId.
#include <cstdint>
#include <vector>

#include "common/EngineError.h"
#include "engine/model/Pc.h"
#include "engine/model/VObject.h"

class IFDisk;

// Builds the computer from the partition-table library's disks.
EngineError LoadPcFromLibrary(CPc* pc, IFDisk* library);
// Fills an empty computer with copies of the source's disks and partitions.
EngineError CopyPcModel(CPc* target, CPc* source);
// The disk (kinds 8, 9, 10, 12) or partition (13, 17, 21) that the id names.
CVObject* FindModelObject(CPc* pc, const ObjectInfo& id);
