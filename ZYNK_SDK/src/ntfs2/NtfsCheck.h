#pragma once
// The driver's check of an NTFS volume.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/CStrings.h"
#include "ZYNK_SDK/src/api/CTime.h"
#include "ZYNK_SDK/src/api/IMessage.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"

namespace ZYNK {

// The check report: u32 status at 0 (0 no errors, 2 errors found and not
// fixed, 4 only clusters marked used that nothing uses, 1 not checked),
// u32 file-system type bit at 4, u32 clusters, free clusters and bytes per
// cluster at 8, 12, 16, u32 files at 20, directories at 28, bad clusters at
// 32, u64 bytes of system files at 56 and of $LogFile at 64, u32 MFT
// records at 72, major and minor version at 84 and 85.
inline constexpr std::uint32_t kCheckReportSize = 88;

// Mounts the volume read-only and counts every cluster its files' runs name
// against $Bitmap; nothing is written (a repair is not made).
std::uint32_t CheckNtfs(CMemoryManager* manager, CStrings* strings, CRWBlock* block, CTime* time, IMessage* message,
                        bool repair, std::uint8_t report[kCheckReportSize]);

// Defragments the plain data streams of user files, each moved whole into
// one free run (see NtfsDefrag.cpp). `options` is the caller's 32-byte
// record (null: the default request codes); the analysis report is copied
// into `report` as far as whole entries fit, `used` receiving its size.
std::uint32_t DefragNtfs(CMemoryManager* manager, CStrings* strings, CRWBlock* block, CTime* time, IMessage* message,
                         const std::uint8_t* options, std::uint8_t* report, std::uint32_t reportSize,
                         std::uint32_t* used);

}  // namespace ZYNK
