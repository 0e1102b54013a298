#pragma once
// Time and small helpers shared by the engine, the file-system engines, the
// archive code and the logs. Times are 64-bit: they work past 2038.
#include <cstddef>
#include <cstdint>

#include "common/EngineError.h"

struct BrokenDownTime {
  std::int32_t sec, min, hour;
  std::int32_t mday;   // 1-31
  std::int32_t mon;    // 0-11
  std::int32_t year;   // years since 1900
  std::int32_t wday;   // 0 = Sunday
  std::int32_t yday;   // 0-based
  std::int32_t isdst;  // always 0
};

// Seconds since 1970-01-01 UTC, from the layer's clock; -1 when it fails.
std::int64_t GetUnixTime();
// UTC calendar of a time into one process-wide record; null for a negative
// time or one past the year 9999.
BrokenDownTime* GmTimeOf(const std::int64_t* seconds);
// The current UTC time: years since 1900, month 1-12, day, hour, minute, second.
void GetCurrentDateTime(std::uint8_t* year, std::uint8_t* month, std::uint8_t* day, std::uint8_t* hour,
                        std::uint8_t* minute, std::uint8_t* second);
inline constexpr std::size_t kLogTimeSize = 32;
// "dd.mm.yyyy hh:mm:ss (GM)" into a buffer of kLogTimeSize; "" when the clock fails.
void FormatLogTime(char* buffer);
// Hours, minutes, seconds of a duration (a day or more wraps).
void SplitDuration(std::int64_t seconds, int* hours, int* minutes, int* secs);
int CalcElapsedAndRemaining(int start, int end, float percent, int* elapsedH, int* elapsedM, int* elapsedS,
                            int* remainingH, int* remainingM, int* remainingS);
// readlink with the result NUL-terminated (when it fits); the length or -1.
long ReadLink(const char* path, char* buffer, std::size_t size);

template <typename T>
int DeleteAndNull(T*& object) {
  if (object) {
    delete object;
    object = nullptr;
  }
  return 0;
}

// Fills the NTFS layout fields of a new volume's 116-byte job record
// (`FsJobParams`); 18 for a null record.
inline constexpr std::size_t kFsJobParamsSize = 116;
int SetNtfsLayoutDefaults(void* record);
