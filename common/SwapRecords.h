#pragma once
// The header page of a Linux swap area (its first 4,096 bytes). Version 0
// is a usable-page bitmap in front of the signature "SWAP-SPACE"; version
// 1 ("SWAPSPACE2") names its last page, its bad pages, a UUID and a label.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

inline constexpr std::size_t kSwapPageBytes = 4096;
inline constexpr std::size_t kSwapSignatureOffset = 4086;
inline constexpr char kSwapSignatureV0[] = "SWAP-SPACE";
inline constexpr char kSwapSignatureV1[] = "SWAPSPACE2";
// Version 0: bytes 0 to 4,085 are the bitmap, bit n set when page n is usable.
inline constexpr std::size_t kSwapBitmapBytes = 4086;

struct ZPACKED SwapHeaderV1 {
  std::uint8_t bootBits[1024];
  LE32 version;                // 1
  LE32 lastPage;               // pages - 1
  LE32 badPageCount;
  std::uint8_t uuid[16];
  char label[16];
  LE32 padding[117];
  LE32 badPages[637];          // ascending page numbers
  std::uint8_t unused4084[2];
  char signature[10];
};
ZRECORD_SIZE(SwapHeaderV1, 4096);
ZRECORD_OFFSET(SwapHeaderV1, version, 1024);
ZRECORD_OFFSET(SwapHeaderV1, lastPage, 1028);
ZRECORD_OFFSET(SwapHeaderV1, badPageCount, 1032);
ZRECORD_OFFSET(SwapHeaderV1, uuid, 1036);
ZRECORD_OFFSET(SwapHeaderV1, label, 1052);
ZRECORD_OFFSET(SwapHeaderV1, badPages, 1536);
ZRECORD_OFFSET(SwapHeaderV1, signature, 4086);
