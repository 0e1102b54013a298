#pragma once
// Wipe actions: disks, partitions and free space wiped by the chosen
// method, the wipe report and the time estimate.
// Handlers of the action table (ActionHandlers.h): 269 wipe, 546 wipeAdvanced,
// 531 getWipeETA.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "common/EngineError.h"
#include "engine/core/WipeRecords.h"
#include "engine/model/DiskRangeBlock.h"

class CVObject;
class CHardDisk;

// The object's wipe by a numbered method (real mode only; 0 and nothing
// done outside it): a disk or partition over its blocks or only its free
// blocks, an extended partition over its free blocks or each logical whole.
// A partition wiped whole (each logical one of an extended partition) is
// left without a file system, in the model at once: type id 0x04 and an
// unformatted record. Locked entries are not wiped whole (65556).
EngineError ExtendedWipeObject(CVObject* object, const AdvancedWipeRequest* request);
// The object's own wipe: the pattern byte at 160 written byte 161 times
// (at least once), verified with flag bit 1, the whole object with flag
// bit 0, else its free blocks (real mode only). Whole partitions end as
// above; a disk wiped whole gets an empty MBR table.
EngineError WipeObject(CVObject* object, const WipeRequest* request);
// The record of getWipeParams (530): the handle of the method list and its
// entry count; 69658 for a record shorter than 8 bytes.
EngineError GetWipeParams(void* record, std::uint32_t length);
// The seconds a wipe by the request would take; reads only.
EngineError EstimateWipeTime(CVObject* object, const AdvancedWipeRequest* request, std::uint32_t* seconds);
