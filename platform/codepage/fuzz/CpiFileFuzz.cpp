// Code-page information files as a medium may carry them: the input is the
// file; it is opened for the code page its header names, its names and both
// tables loaded, and a text converted both ways through them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/codepage/Cpi.h"

namespace {

const std::string& FilePath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/cpi-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) std::abort();
    return std::string(made) + "/fuzz.CPI";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(CpiHeader)) return 0;
  std::FILE* f = std::fopen(FilePath().c_str(), "wb");
  if (!f) std::abort();
  if (std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  const std::uint16_t codePage = static_cast<std::uint16_t>(data[96] | data[97] << 8);
  CpiFile file;
  CpiHeader header{};
  if (!file.Open(FilePath(), "", codePage, &header)) return 0;
  char names[512];
  (void)ReadCpiNames(file, header, sizeof names, names);
  CpiTables tables;
  if (tables.Load(file, header, kCpiEncode | kCpiDecode) != CpiStatus::kOk) return 0;
  char bytes[64];
  for (int i = 0; i < 63; ++i) bytes[i] = static_cast<char>(0x80 + i * 2 + 1);
  bytes[63] = 0;
  char16_t text[64];
  (void)tables.ToUnicode(bytes, 64, text);
  const char16_t wide[] = u"Gr\u00fc\u00dfe \u0416\u30c6\u30b9\u30c8 \uffff\U0001f600";
  char out[64];
  (void)tables.FromUnicode(wide, sizeof out, out);
  (void)tables.Encode(0x20ac);
  return 0;
}
