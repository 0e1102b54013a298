#pragma once
// Engine error numbers produced by the block-device layer and its logs, beside
// the common ones of common/EngineError.h.
#include "common/EngineError.h"

namespace bioerr {
// Raw results of AbsRW and SysRW (not engine numbers: callers test them as such).
inline constexpr EngineError kNoDisk = 1;
inline constexpr EngineError kIoError = 128;

inline constexpr EngineError kInvalidDrive = 0x10011;        // 65553 "Invalid drive specified"
inline constexpr EngineError kNoDriveLetter = 0x10014;       // 65556
inline constexpr EngineError kIncompatibleVersion = 0x10042; // 65602 "Incompatible version components"
inline constexpr EngineError kCantMount = 0x10061;           // 65633 "Can't mount partition"
inline constexpr EngineError kCantUmount = 0x10062;          // 65634 "Can't umount partition"
inline constexpr EngineError kDriveNotReady = 0x10097;       // 65687 "Drive not ready error"
inline constexpr EngineError kRestartNeeded = 0x1100B;       // 69643 "Restart is needed for operations completion"
inline constexpr EngineError kNoSuchCdrom = 0x1101C;         // 69660 "Such CD-ROM doesn't exist"
inline constexpr EngineError kCantEject = 0x1101D;           // 69661 "Can't eject CD-ROM"
inline constexpr EngineError kNoRWBlock = 0x1101F;           // 69663
inline constexpr EngineError kRestartLogFormat = 0x12010;    // 73744 "Restart log file has wrong format."
}  // namespace bioerr
