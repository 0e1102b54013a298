// The .qm reader on arbitrary bytes: it must refuse or accept, never over-read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vossel/Catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<vossel::TranslationMessage> messages;
  if (vossel::ParseQm(data, size, messages)) {
    for (const auto& m : messages) (void)vossel::Utf16ToUtf8(m.translation.data(), m.translation.size());
  }
  return 0;
}
