// The config.ini reader on arbitrary text, into a whole settings record.
#include <cstddef>
#include <cstdint>

#include "vossel/SettingsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LayoutSettings record{};
  (void)vossel::ParseSettingsText(reinterpret_cast<const char*>(data), size, record);
  return 0;
}
