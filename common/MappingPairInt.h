#pragma once
// The integer fields of NTFS mapping pairs: little-endian values of 1 to 8
// bytes, the LCN delta signed and the run length unsigned.
#include <cstdint>

#include "common/CUInt64.h"

// Loads `length` little-endian bytes into the low end of a value. With
// signExtend, a length below 8 whose last byte has bit 7 set fills the upper
// bytes with 0xFF; otherwise they are 0. A length outside 1..8 (a mapping-pair
// header nibble can say up to 15) is refused: false, and the value is 0.
bool MappingPairLoadSigned(CUInt64& value, const void* bytes, std::uint32_t length, bool signExtend);
// The same into a pair of 32-bit words, low word first.
bool MappingPairLoadSigned(std::uint32_t& low, std::uint32_t& high, const void* bytes, std::uint32_t length,
                           bool signExtend);

// Bytes (1..8) needed to store the value: leading bytes equal to the top byte
// (0x00 or 0xFF) are dropped; a top byte of any other value needs all 8.
std::uint32_t MappingPairByteLength(const CUInt64& value);
// The same, keeping one more byte when the top bit of the last kept byte would
// read back with the wrong sign (set after dropped 0x00 bytes, clear after
// dropped 0xFF bytes). Both forms need 1 byte for 0 and for all ones.
std::uint32_t MappingPairSignedByteLength(const CUInt64& value);
