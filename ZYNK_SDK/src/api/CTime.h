#pragma once
// Time service of the file-system driver.
#include <cstdint>

namespace ZYNK {

// 100-nanosecond units between 1601-01-01 and 1970-01-01 (UTC).
constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

class CTime {
 public:
  // Now, in 100-ns units since 1601-01-01 00:00 UTC.
  virtual std::uint64_t Time() = 0;
  // Time-zone bias in minutes, positive west of Greenwich; drivers subtract
  // it to turn UTC into local time.
  virtual std::int32_t GetBias() = 0;

 protected:
  CTime() = default;
  CTime(const CTime&) = default;
  CTime& operator=(const CTime&) = default;
  ~CTime() = default;
};

}  // namespace ZYNK
