#pragma once
// The sparse image the volume and image fuzz targets read, so that a whole
// disk, volume or ISO image fits in a few kilobytes: a u32 size in 512-byte
// sectors, then records of {u32 sector, u16 length, bytes} laid from that
// sector on (the last record may end early); what no record names reads
// zero. ZYNK_SDK/fuzz/make_volume_corpus.py turns an image into one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bio/TestDisks.h"
#include "common/Packed.h"

namespace sparse {

inline std::uint32_t Sectors(const std::uint8_t* data, std::size_t size) {
  return size >= 4 ? zbits::GetLE32(data) : 0;
}

// Calls visit(first byte's offset, bytes, length) for each record in order.
template <class Visit>
void ForEachRecord(const std::uint8_t* data, std::size_t size, Visit visit) {
  for (std::size_t at = 4; at + 6 <= size;) {
    const std::uint64_t offset = std::uint64_t{zbits::GetLE32(data + at)} * 512;
    const std::size_t length = std::min<std::size_t>(zbits::GetLE16(data + at + 4), size - at - 6);
    at += 6;
    visit(offset, data + at, length);
    at += length;
  }
}

// The image as bytes: `sectors` of them (the input's own size when 0),
// what lies beyond left out.
inline std::vector<std::uint8_t> Expand(const std::uint8_t* data, std::size_t size, std::uint64_t sectors = 0) {
  if (sectors == 0) sectors = Sectors(data, size);
  std::vector<std::uint8_t> image(static_cast<std::size_t>(sectors * 512), 0);
  ForEachRecord(data, size, [&](std::uint64_t offset, const std::uint8_t* bytes, std::size_t length) {
    if (offset >= image.size()) return;
    std::copy(bytes, bytes + std::min<std::uint64_t>(length, image.size() - offset), image.begin() + offset);
  });
  return image;
}

// The image as a memory disk of `sectors` sectors.
inline std::shared_ptr<bio::CMemoryDisk> MemoryDisk(const std::uint8_t* data, std::size_t size, std::uint64_t sectors) {
  auto mem = std::make_shared<bio::CMemoryDisk>(sectors);
  const std::uint64_t bytes = sectors * 512;
  ForEachRecord(data, size, [&](std::uint64_t offset, const std::uint8_t* b, std::size_t length) {
    if (offset < bytes) mem->Poke(offset, b, static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes - offset)));
  });
  return mem;
}

}  // namespace sparse
