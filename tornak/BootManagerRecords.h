#pragma once
// The boot-manager state file "BM_STAT." of a recovery image: a header and one
// entry per boot-menu line.
#include <cstdint>

#include "common/Packed.h"

namespace tornak::ondisk {

inline constexpr std::uint32_t kBmStatMagic = 0xEE5517B9;

struct ZPACKED BmStatHeader {
  LE32 magic;
  std::uint8_t count;
  LE16 reserved;  // must be 0
  std::uint8_t unused7;
};
ZRECORD_SIZE(BmStatHeader, 8);
ZRECORD_OFFSET(BmStatHeader, count, 4);
ZRECORD_OFFSET(BmStatHeader, reserved, 5);

// Offsets are bytes from baseSector * 512 to a directory record in the image;
// 0 means "none" (the kernel offset is never 0).
struct ZPACKED BmStatEntry {
  char label[15];
  std::uint8_t unused15[4];
  LE32 baseSector;  // 512-byte units
  LE32 kernelRecord;
  std::uint8_t unused27[8];
  LE32 optionsRecord;
  LE32 initrdRecord;
  std::uint8_t unused43;
};
ZRECORD_SIZE(BmStatEntry, 44);
ZRECORD_OFFSET(BmStatEntry, baseSector, 19);
ZRECORD_OFFSET(BmStatEntry, kernelRecord, 23);
ZRECORD_OFFSET(BmStatEntry, optionsRecord, 35);
ZRECORD_OFFSET(BmStatEntry, initrdRecord, 39);

}  // namespace tornak::ondisk
