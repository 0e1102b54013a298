#pragma once
// The code-page information file (<code page>.CPI): a 153-byte header, a
// list of the languages the code page serves, the table that decodes single
// bytes, for double-byte code pages the table of lead bytes with one
// sub-table per lead byte, and the reverse table that encodes UTF-16 values
// in ranges. The generator and the loader share these records.
#include <cstddef>

#include "common/Packed.h"

struct ZPACKED CpiHeader {
  char signature[96];    // free text, not read
  LE16 codePage;
  std::uint8_t doubleByte;
  std::uint8_t version;  // kCpiVersion
  std::uint8_t reserved100[2];
  LE32 namesSize;
  LE32 namesOffset;
  LE16 rangeCount;
  LE32 reverseSize;
  LE32 reverseOffset;
  LE32 byteTableOffset;
  LE32 byteTableSize;
  std::uint8_t leadCount;
  LE32 leadOffset;
  LE32 leadSize;
  std::uint8_t reserved137[16];
};
ZRECORD_SIZE(CpiHeader, 153);
ZRECORD_OFFSET(CpiHeader, codePage, 96);
ZRECORD_OFFSET(CpiHeader, version, 99);
ZRECORD_OFFSET(CpiHeader, namesSize, 102);
ZRECORD_OFFSET(CpiHeader, rangeCount, 110);
ZRECORD_OFFSET(CpiHeader, reverseOffset, 116);
ZRECORD_OFFSET(CpiHeader, byteTableOffset, 120);
ZRECORD_OFFSET(CpiHeader, leadCount, 128);
ZRECORD_OFFSET(CpiHeader, leadOffset, 129);
ZRECORD_OFFSET(CpiHeader, leadSize, 133);

// One range of the reverse table: the code of u in [first, last] is
// data[index + u - first]; 0 means no code.
struct ZPACKED CpiRange {
  LE16 first, last, index;
};
ZRECORD_SIZE(CpiRange, 6);

inline constexpr std::uint8_t kCpiVersion = 1;
