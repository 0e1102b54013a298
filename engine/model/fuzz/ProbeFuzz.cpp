// The volume probe over arbitrary bytes: it must reject what it cannot
// recognise without reading outside the volume or looping.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/model/FsProbe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (std::size_t{8} << 20)) return 0;
  const std::uint64_t sectors = (size + 511) / 512;
  const FsSectorReader reader = [&](std::uint64_t s, std::uint32_t n, void* out) -> EngineError {
    if (s > sectors || n > sectors - s) return 128;
    std::memset(out, 0, std::size_t{n} * 512);
    const std::size_t offset = static_cast<std::size_t>(s) * 512;
    if (offset < size) std::memcpy(out, data + offset, std::min<std::size_t>(size - offset, std::size_t{n} * 512));
    return 0;
  };
  PartitionRecord r{};
  // The partition is taken larger than the bytes half of the time, so sizes
  // in the volume's own fields are checked against both.
  r.sectorCount = static_cast<std::uint32_t>((size & 1) ? sectors * 4 : sectors);
  ProbeFileSystem(reader, &r);
  std::uint8_t serial[8];
  if (size >= 512) SerialFromBootSector(data, r.fsKind, serial);
  return 0;
}
