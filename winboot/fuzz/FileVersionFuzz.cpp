// Version resources of the executables an installation holds (the kernel of
// the NT family, USER.EXE of the 9x family), read from arbitrary bytes: every
// offset of the PE or NE structures stays inside the file.
#include <cstddef>
#include <cstdint>

#include "winboot/WinVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t ms = 0, ls = 0;
  if (ParseFileVersion(data, size, &ms, &ls) == 0) {
    (void)ClassifyFileVersion(false, ms, ls);
    (void)ClassifyFileVersion(true, ms, ls);
  }
  return 0;
}
