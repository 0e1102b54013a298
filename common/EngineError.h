#pragma once
// The 32-bit result of every engine, driver adapter and library call; 0 is
// success. The complete table of codes and texts lives with the engine; the
// codes here are the ones every layer needs.
#include <cstdint>

using EngineError = std::uint32_t;

namespace zerr {
inline constexpr EngineError kSuccess = 0;
inline constexpr EngineError kPartitionOverrun = 0x10001;   // 65537
inline constexpr EngineError kNoMemory = 0x1001A;           // 65562
inline constexpr EngineError kInternal = 0x10022;           // 65570
inline constexpr EngineError kCantOpenFile = 0x10023;       // 65571
inline constexpr EngineError kAborted = 0x10091;            // 65681
inline constexpr EngineError kInvalidOpcode = 0x10093;      // 65683, also "not supported"
inline constexpr EngineError kBadObjectType = 0x11006;      // 69638
inline constexpr EngineError kBadParameter = 0x1100A;       // 69642
inline constexpr EngineError kUndefined = 0x11018;          // 69656
inline constexpr EngineError kParamMemoryTooSmall = 0x1101A;  // 69658
inline constexpr EngineError kReadFile = 0x11020;           // 69664
inline constexpr EngineError kWriteFile = 0x11025;          // 69669
inline constexpr EngineError kNoRestartLog = 0x12001;       // 73729

// Families by value.
inline constexpr EngineError kFamilyGeneral = 0x10000;   // partition, file-system, general
inline constexpr EngineError kFamilyStep = 0x11000;      // step engine
inline constexpr EngineError kFamilyRestart = 0x12000;   // restart, protection, platform
inline constexpr EngineError kFamilyArchive = 0x20000;   // archive library (bit 0x20000)
}  // namespace zerr

// Propagates a failure unchanged to the caller.
#define ZRETURN_IF_ERROR(expr)                      \
  do {                                              \
    const EngineError zreturn_err_ = (expr);        \
    if (zreturn_err_ != ::zerr::kSuccess) return zreturn_err_; \
  } while (0)
