#include "vavezu/ntfs/NtfsNames.h"

#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/NtfsUpcase.h"

int NtfsNameCompare(const void* a, std::uint32_t aLength, const void* b, std::uint32_t bLength, bool exact) {
  if (!a) aLength = 0;
  if (!b) bLength = 0;
  const std::uint32_t n = aLength < bLength ? aLength : bLength;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint16_t x = ntfs::U16(a, 2 * i);
    std::uint16_t y = ntfs::U16(b, 2 * i);
    if (!exact) {
      x = NtfsUpcaseChar(x);
      y = NtfsUpcaseChar(y);
    }
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
  }
  return static_cast<int>(aLength) - static_cast<int>(bLength);
}

int CompareWithFileName(const void* name, std::uint32_t length, const std::uint8_t* fileNameValue) {
  if (!name || !fileNameValue) return 0;
  return NtfsNameCompare(name, length, ntfs::FileNameText(fileNameValue), ntfs::U8(fileNameValue, ntfs::kFnNameLength),
                         false);
}
