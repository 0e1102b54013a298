#pragma once
// The boot image of a bootable backup disc, taken from the ISO image the
// settings name ("Bootable backup ISO"): its El Torito catalogue's default
// entry and the image it boots, which the disc writer puts on the disc with
// a catalogue of its own.
#include <cstdint>
#include <string>
#include <vector>

#include "common/EngineError.h"

namespace cdarc {

struct DiscBootImage {
  std::vector<std::uint8_t> data;  // the image, whole
  bool noEmulation = true;
  std::uint8_t mediaType = 0;      // the catalogue's media type
  std::uint16_t loadSegment = 0;
  std::uint16_t sectorCount = 0;   // 512-byte sectors the firmware loads
};

// Reads the boot image of the ISO image at `path`. 65571 when the file
// cannot be opened; 69664 when it holds no bootable x86 catalogue entry or
// its image cannot be read whole (an image of more than 64 MiB included).
EngineError ReadDiscBootImage(const std::string& path, DiscBootImage* image);

}  // namespace cdarc
