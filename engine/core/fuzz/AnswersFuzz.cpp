// The saved action answers ("code:value," pairs) from any text: the parse
// stays in its buffer, and the answers it kept read back the same once saved.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/core/ActCodeTable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto table = std::make_unique<CActCodeTable>();
  table->ParseAnswers(text.c_str());
  std::unique_ptr<char[]> saved(table->FormatAnswers());
  if (!saved) return 0;
  if (std::strlen(saved.get()) > CActCodeTable::kParseLimit) return 0;
  auto again = std::make_unique<CActCodeTable>();
  again->ParseAnswers(saved.get());
  std::unique_ptr<char[]> resaved(again->FormatAnswers());
  if (!resaved || std::strcmp(saved.get(), resaved.get()) != 0) std::abort();
  return 0;
}
