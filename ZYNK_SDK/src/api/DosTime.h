#pragma once
// DOS dates and times (local time, two-second steps, 1980 to 2107) and the
// driver's 100-ns counts since 1601.
#include <cstdint>

#include "ZYNK_SDK/src/api/CTime.h"

namespace ZYNK {

void DosFromFileTime(std::uint64_t time, std::uint16_t* date, std::uint16_t* dosTime);
std::uint64_t FileTimeFromDos(std::uint16_t date, std::uint16_t dosTime);
// The current local time of the time service as DOS date and time.
void DosNow(CTime* time, std::uint16_t* date, std::uint16_t* dosTime);

}  // namespace ZYNK
