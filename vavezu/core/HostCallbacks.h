#pragma once
// What the host hands the engines through question 37: a user value, its
// time-zone bias and its name converters between UTF-16 and UTF-8. The
// engine passes the record by its handle; the host fills it and registers
// each converter in the handle table under kNameConverterKind.
#include <cstdint>

#include "common/HandleTable.h"
#include "common/Packed.h"

namespace fscore {
inline constexpr int kQuestionHostCallbacks = 37;
inline constexpr std::uint32_t kHostCallbacksKind = zkind::Make(zkind::kBuffer, kQuestionHostCallbacks);
inline constexpr std::uint32_t kNameConverterKind = 0x00070037u;
}  // namespace fscore

struct ZPACKED HostCallbackRequest {
  LE16 value;
  LES16 bias;  // minutes
  std::uint8_t save;
  std::uint8_t fromRestart;
  LE32 userData;
  LE32 utf16ToUtf8;  // handles of HostNameConverter objects
  LE32 utf8ToUtf16;
};
ZRECORD_SIZE(HostCallbackRequest, 18);
ZRECORD_OFFSET(HostCallbackRequest, userData, 6);
ZRECORD_OFFSET(HostCallbackRequest, utf16ToUtf8, 10);
ZRECORD_OFFSET(HostCallbackRequest, utf8ToUtf16, 14);

// Converts a zero-terminated source (UTF-8 or UTF-16) into at most dstSize
// units of the other form, terminated; its result is returned to the caller.
struct HostNameConverter {
  int (*convert)(std::uint32_t userData, const void* source, std::uint32_t dstSize, void* destination);
};
