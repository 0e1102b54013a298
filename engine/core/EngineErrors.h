#pragma once
// The engine's error codes beyond the common ones, the translation of the
// file-system driver's and the partition-table library's results, and the
// range routine the file-system engines share.
#include <cstdint>

#include "common/EngineError.h"

namespace zerr {
inline constexpr EngineError kNoFreeSpace = 0x10003;            // 65539
inline constexpr EngineError kNoFreeEntry = 0x10004;            // 65540
inline constexpr EngineError kInvalidPartitionId = 0x10005;     // 65541
inline constexpr EngineError kInvalidDrive = 0x10011;           // 65553
inline constexpr EngineError kInvalidPartitionData = 0x10014;   // 65556
inline constexpr EngineError kCrossLinked = 0x10018;            // 65560
inline constexpr EngineError kIncompatibleVersion = 0x10042;    // 65602
inline constexpr EngineError kStubExists = 0x11000;             // 69632
inline constexpr EngineError kNotInitialized = 0x11001;         // 69633
inline constexpr EngineError kNoPreviousStep = 0x11003;         // 69635
inline constexpr EngineError kNextStepExists = 0x11004;         // 69636
inline constexpr EngineError kNoNextStep = 0x11005;             // 69637
inline constexpr EngineError kNotThisStep = 0x11007;            // 69639
inline constexpr EngineError kDiskAbsent = 0x11008;             // 69640
inline constexpr EngineError kDiskNotValid = 0x11009;           // 69641
inline constexpr EngineError kRestartNeeded = 0x1100B;          // 69643
inline constexpr EngineError kProtectedPartition = 0x12000;     // 73728
inline constexpr EngineError kInvalidForObject = 0x12002;       // 73730
inline constexpr EngineError kRestartFormat = 0x12010;          // 73744
inline constexpr EngineError kNoCorrections = 0x1201A;         // 73754 "No corrections have been made."
// 73755 "The interrupted operation was finished only in part"
inline constexpr EngineError kFinishedInPart = 0x1201B;
}  // namespace zerr

// Results of the file-system driver.
namespace zdrv {
inline constexpr std::uint32_t kBadParameter = 0xA0000101;
inline constexpr std::uint32_t kDamaged = 0xA0000106;
inline constexpr std::uint32_t kNoMemory = 0xA0000107;
inline constexpr std::uint32_t kReadError = 0xA000010C;
inline constexpr std::uint32_t kWriteError = 0xA000010D;
inline constexpr std::uint32_t kDamaged2 = 0xA000011C;
inline constexpr std::uint32_t kReadOnly = 0xA0000120;
inline constexpr std::uint32_t kNoSpace = 0xA0000123;
inline constexpr std::uint32_t kNotImplemented = 0xA0000124;
inline constexpr std::uint32_t kCancelled = 0xA0000128;
}  // namespace zdrv

EngineError ZynkErrorToEngineError(std::uint32_t driverResult);
// Any non-zero result of the partition-table library is an internal error.
EngineError FdiskResultToError(std::uint32_t libraryResult);
// direction non-zero: driver file-system code -> engine kind; 0: the reverse.
// -1 when the number has no pair.
std::int32_t MapFsType(std::int32_t number, int direction);
// The common part of two sector ranges; (0, 0) when they do not overlap.
// Nothing is written when an output is null.
void GetRangeOverlap(std::uint32_t start1, std::uint32_t length1, std::uint32_t start2, std::uint32_t length2,
                     std::uint32_t* outStart, std::uint32_t* outLength);
// The number the description lookup uses: a bare file-system-core code
// (below 0x10000) gets the general family bit; any other is its own.
std::uint32_t DescriptionNumber(std::uint32_t error);
