#pragma once
// Expansion of one compression unit of a compressed NTFS attribute (LZNT1:
// chunks of at most 4,096 bytes, each stored or made of flag groups of
// literals and back-references).
#include <cstdint>

// Bytes written to the destination; 0 when the data is malformed or an
// argument is null or zero. Never reads or writes outside the two buffers.
std::uint32_t NtfsDecompress(std::uint8_t* destination, std::uint32_t destinationSize, const std::uint8_t* source,
                             std::uint32_t sourceSize);
// The same under the name the record code uses.
inline std::uint32_t Lznt1Decompress(std::uint8_t* output, std::uint32_t outputSize, const std::uint8_t* input,
                                     std::uint32_t inputSize) {
  return NtfsDecompress(output, outputSize, input, inputSize);
}
