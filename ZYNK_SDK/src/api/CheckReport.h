#pragma once
// The report every file system's check fills: u32 status at 0 (0 no
// errors, 2 errors found and not fixed, 4 only units marked used that
// nothing uses, 1 not checked), u32 file-system type bit at 4, u32 units,
// free units and bytes per unit at 8, 12, 16, u32 files at 20, directories
// at 28, bad units at 32, u64 bytes of system files at 56 and of the log at
// 64, u32 file records at 72, major and minor version at 84 and 85.
#include <cstdint>
#include <cstring>

#include "common/Packed.h"

namespace ZYNK {

inline constexpr std::uint32_t kCheckReportSize = 88;

enum : std::uint32_t {
  kCheckSound = 0,
  kCheckNotChecked = 1,
  kCheckErrors = 2,
  kCheckOnlyLostUnits = 4,
};

// An empty report for the file-system type bit, "not checked" until the
// check has run.
inline void BeginCheckReport(std::uint8_t report[kCheckReportSize], std::uint32_t fsType) {
  std::memset(report, 0, kCheckReportSize);
  zbits::PutLE32(report, kCheckNotChecked);
  zbits::PutLE32(report + 4, fsType);
}

}  // namespace ZYNK
