#pragma once
// Cluster sizes a file system allows when a volume is formatted.
#include <cstdint>

#include "common/Packed.h"

namespace ZYNK {

// In bytes: smallest allowed, largest allowed, the default.
struct t_FormatParams {
  std::uint32_t smallest, largest, standard;
};

// The options record of a format.
struct OptFormat {
  LE32 hiddenSectors;   // the partition's first sector on its disk
  LE16 sectorsPerTrack;
  LE16 heads;
  std::uint8_t media;
  std::uint8_t compressRoot;
  LE16 reserved;
  LE32 windowsVersion;  // 6: the newer boot code and upcase table
};
ZRECORD_SIZE(OptFormat, 16);
ZRECORD_OFFSET(OptFormat, media, 8);
ZRECORD_OFFSET(OptFormat, windowsVersion, 12);

}  // namespace ZYNK
