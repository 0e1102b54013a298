#pragma once
// Result codes of the partition-table library and its trace hooks.
//
// The library answers Win32-style numbers for its own argument and memory
// failures, driver-style 0xA00001xx codes that come from devices and table
// checks, and its own 0x800404xx codes for item commands. Codes are passed
// back unchanged; nothing here throws.
#include <cstdint>

using FDiskResult = std::uint32_t;

namespace fdr {
inline constexpr FDiskResult kOk = 0;
inline constexpr FDiskResult kNoMemory = 8;
inline constexpr FDiskResult kBadArgument = 87;
inline constexpr FDiskResult kUnknownControl = 120;
inline constexpr FDiskResult kBufferTooSmall = 122;

inline constexpr FDiskResult kNotFreeSpace = 0x80040403;
inline constexpr FDiskResult kNoPrimarySlot = 0x80040404;
inline constexpr FDiskResult kExtendedExists = 0x80040405;
inline constexpr FDiskResult kLayoutChanged = 0x80040406;
inline constexpr FDiskResult kUnalignedStart = 0x80040407;
inline constexpr FDiskResult kLdmPartitions = 0x80040411;
inline constexpr FDiskResult kGptFull = 0x80040421;
inline constexpr FDiskResult kNoReservedPartition = 0x80040422;
inline constexpr FDiskResult kReservedTooSmall = 0x80040423;
inline constexpr FDiskResult kReservedTooLarge = 0x80040424;
inline constexpr FDiskResult kInconsistentStyle = 0x80040425;
inline constexpr FDiskResult kServicePartitions = 0x80040426;
inline constexpr FDiskResult kNoDynamicArea = 0x80040427;

inline constexpr FDiskResult kDriverBadParameters = 0xA0000101;
inline constexpr FDiskResult kDriverInvalidTable = 0xA0000106;
inline constexpr FDiskResult kDriverNoMemory = 0xA0000107;
inline constexpr FDiskResult kDriverCantRead = 0xA000010C;
inline constexpr FDiskResult kDriverCantWrite = 0xA000010D;
inline constexpr FDiskResult kDriverReadOnly = 0xA0000120;
inline constexpr FDiskResult kDriverNotSupported = 0xA0000124;
inline constexpr FDiskResult kDriverBufferTooSmall = 0xA0000125;
inline constexpr FDiskResult kDriverMoreData = 0xA0000126;
}  // namespace fdr

// Trace hooks. They print nothing in this system; a test may install a sink
// to see the messages.
using FDiskTraceSink = void (*)(const char* text);
void SetFDiskTraceSink(FDiskTraceSink sink);
void FDiskTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void FDiskTraceError(FDiskResult code, const char* file, int line);

// Traces a failure with its source position and yields the code.
#define FDISK_FAIL(code) (FDiskTraceError((code), __FILE__, __LINE__), (code))
