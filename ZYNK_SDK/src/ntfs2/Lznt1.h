#pragma once
// LZNT1, the compression of NTFS compressed attributes: chunks of up to
// 4,096 bytes, each stored raw or as flag groups of literals and
// back-references.
#include <cstdint>

namespace ZYNK {

// Decodes `length` bytes into at most `outSize`; 0xA000011C when the data
// cannot be decoded. Never reads or writes outside the two buffers.
std::uint32_t Lznt1Decompress(std::uint8_t* out, std::uint32_t outSize, const std::uint8_t* in, std::uint32_t length,
                              std::uint32_t* outLength);

// Encodes `length` bytes; answers the compressed length, or `outSize` when
// the data does not fit (the caller then stores it uncompressed). Reads only
// the given bytes. `maximum` searches every earlier position of a chunk.
std::uint32_t Lznt1Compress(const std::uint8_t* in, std::uint32_t length, std::uint8_t* out, std::uint32_t outSize,
                            bool maximum);

}  // namespace ZYNK
