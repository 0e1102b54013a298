#pragma once
// The driver's check of an HFS+ volume.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/CStrings.h"
#include "ZYNK_SDK/src/api/CTime.h"
#include "ZYNK_SDK/src/api/CheckReport.h"
#include "ZYNK_SDK/src/api/IMessage.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"

namespace ZYNK {

// Mounts the volume read-only, verifies its two B-trees and counts every
// block its files' extents name against the allocation file; nothing is
// written (a repair is not made). A volume whose journal still holds
// transactions cannot be read as it stands without replaying them, which
// writes: it is not checked (ZYNK_ERR_NOT_IMPLEMENTED, status 1).
std::uint32_t CheckHfs(CMemoryManager* manager, CStrings* strings, CRWBlock* block, CTime* time, IMessage* message,
                       bool repair, std::uint8_t report[kCheckReportSize]);

}  // namespace ZYNK
