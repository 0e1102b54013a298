// The interface language of settings.xml from arbitrary text: the reader
// stays inside the text and answers two lowercase letters or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vossel/ModuleState.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char code[2] = {};
  if (vossel::LocaleOfSettingsXml(reinterpret_cast<const char*>(data), size, code))
    for (char c : code)
      if (c < 'a' || c > 'z') std::abort();
  return 0;
}
