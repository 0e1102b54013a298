#pragma once
// The driver's check of an NTFS volume.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/CStrings.h"
#include "ZYNK_SDK/src/api/CTime.h"
#include "ZYNK_SDK/src/api/CheckReport.h"
#include "ZYNK_SDK/src/api/IMessage.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"

namespace ZYNK {

// Mounts the volume read-only and counts every cluster its files' runs name
// against $Bitmap; nothing is written (a repair is not made).
std::uint32_t CheckNtfs(CMemoryManager* manager, CStrings* strings, CRWBlock* block, CTime* time, IMessage* message,
                        bool repair, std::uint8_t report[kCheckReportSize]);

// Makes the fragmented data streams and index allocations of user files
// and folders contiguous whenever the free space in total holds them (see
// NtfsDefrag.cpp). `options` is the caller's 32-byte record (null: the
// default request codes); the report (after the moves, the final one) is
// copied into `report` as far as whole entries fit, `used` receiving its
// size.
std::uint32_t DefragNtfs(CMemoryManager* manager, CStrings* strings, CRWBlock* block, CTime* time, IMessage* message,
                         const std::uint8_t* options, std::uint8_t* report, std::uint32_t reportSize,
                         std::uint32_t* used);

}  // namespace ZYNK
