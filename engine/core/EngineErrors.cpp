#include "engine/core/EngineErrors.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

EngineError ZynkErrorToEngineError(std::uint32_t r) {
  switch (r) {
    case 0: return zerr::kSuccess;
    case zdrv::kBadParameter: return zerr::kBadParameter;
    case zdrv::kDamaged:
    case zdrv::kDamaged2: return zerr::kCrossLinked;
    case zdrv::kNoMemory: return zerr::kNoMemory;
    case zdrv::kReadError: return zerr::kReadFile;
    case zdrv::kWriteError: return zerr::kWriteFile;
    case zdrv::kReadOnly: return zerr::kProtectedPartition;
    case zdrv::kNoSpace: return zerr::kNoFreeSpace;
    case zdrv::kNotImplemented: return zerr::kInvalidOpcode;
    case zdrv::kCancelled: return zerr::kAborted;
    default: return r;
  }
}

EngineError FdiskResultToError(std::uint32_t r) { return r == 0 ? zerr::kSuccess : zerr::kInternal; }

namespace {
struct FsPair {
  std::int32_t driverCode;
  std::int32_t engineKind;
};
constexpr FsPair kFsPairs[] = {
    {2, 4}, {256, 3}, {8, 5}, {16, 1}, {32, 0}, {64, 2}, {512, 9}, {16384, 23},
};
}  // namespace

std::int32_t MapFsType(std::int32_t number, int direction) {
  // Searched from the last pair, as the table has always been read.
  for (int i = static_cast<int>(std::size(kFsPairs)) - 1; i >= 0; --i) {
    const FsPair& p = kFsPairs[i];
    if (direction != 0 && p.driverCode == number) return p.engineKind;
    if (direction == 0 && p.engineKind == number) return p.driverCode;
  }
  return -1;
}

void GetRangeOverlap(std::uint32_t start1, std::uint32_t length1, std::uint32_t start2, std::uint32_t length2,
                     std::uint32_t* outStart, std::uint32_t* outLength) {
  if (!outStart || !outLength) return;
  if (start1 == start2 && length1 == length2) {
    *outStart = start1;
    *outLength = length1;
    return;
  }
  // Ends in 64 bits so a range reaching the top of the sector space cannot wrap.
  const std::uint64_t end1 = std::uint64_t{start1} + length1;
  const std::uint64_t end2 = std::uint64_t{start2} + length2;
  const std::uint64_t start = std::max(start1, start2);
  const std::uint64_t end = std::min(end1, end2);
  if (start < end) {
    *outStart = static_cast<std::uint32_t>(start);
    *outLength = static_cast<std::uint32_t>(end - start);
  } else {
    *outStart = 0;
    *outLength = 0;
  }
}

std::uint32_t DescriptionNumber(std::uint32_t error) {
  // Only a bare code, below every family, is widened: a number with a
  // family of its own (the driver's 0xA00001xx, 0xE0000114) is looked up
  // as it stands, never as another number.
  return error != 0 && error < zerr::kFamilyGeneral ? (error | zerr::kFamilyGeneral) : error;
}
