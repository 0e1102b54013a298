#pragma once
// Engine error numbers the model objects produce besides those of
// common/EngineError.h.
#include "common/EngineError.h"

namespace merr {
inline constexpr EngineError kTableRecordOutOfParent = 0x10001;  // 65537
inline constexpr EngineError kBadPartitionOrder = 0x10003;       // 65539
inline constexpr EngineError kNoFreePrimarySlot = 0x10004;       // 65540
inline constexpr EngineError kLockedEntry = 0x10005;             // 65541
inline constexpr EngineError kSecondExtended = 0x1000A;          // 65546
inline constexpr EngineError kSidChangeFailed = 0x10030;         // 65584 "Invalid SID changer arguments"
inline constexpr EngineError kInvalidDrive = 0x10011;            // 65553
inline constexpr EngineError kNoFileSystem = 0x10013;            // 65555: none the operation could read
inline constexpr EngineError kNotAPartition = 0x10014;           // 65556
inline constexpr EngineError kFsNotSupported = 0x10013;          // 65555 "Unknown partition type (unsupported file system)"
inline constexpr EngineError kNoExtendedPartition = 0x1001C;     // 65564
inline constexpr EngineError kAllDynamic = 0x10060;              // 65632
inline constexpr EngineError kSectorIo = 0x10097;                // 65687
inline constexpr EngineError kUnreadableContents = 0x100A4;      // 65700: no file system read, not known empty
inline constexpr EngineError kNoDisk = 0x11008;                  // 69640
inline constexpr EngineError kNotADisk = 0x11009;                // 69641
inline constexpr EngineError kUnmountFailed = 0x1100B;           // 69643
inline constexpr EngineError kNoRoomForLogical = 0x1100D;        // 69645
inline constexpr EngineError kNoComputer = 0x1100F;              // 69647
inline constexpr EngineError kLastErrorOpenDevice = 0x11113;     // 69907
inline constexpr EngineError kDeviceInUse = 0x11114;             // 69908
inline constexpr EngineError kNotGptDisk = 0x12002;              // 73730
inline constexpr EngineError kDynamicCopyTarget = 0x1200F;       // 73743 a disk copy onto a dynamic disk
// A sector number or count that does not fit the 32-bit fields of the
// partition records: refused, never cut.
inline constexpr EngineError kSectorBeyond32Bits = 0x10001;      // 65537, as a record outside its parent
}  // namespace merr
