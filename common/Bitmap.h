#pragma once
// Bit arrays over plain byte buffers: cluster bitmaps, MFT record bitmaps and
// used-cluster maps of the FAT engine.
//
// Bit n is bit (n mod 8) of byte n / 8, least significant bit first (the order
// of the NTFS $Bitmap); a set bit means "in use". Buffers carry no header.
//
// Every routine touches only the bytes that hold bits of its range, so a
// buffer need not be padded; buffers sized with BitmapBytes are anyway.
// The scans work a 64-bit word at a time: cluster bitmaps of hundreds of
// megabytes are walked many times per job.
//
// The 32-bit forms take the start bit by reference and the count by value; the
// 64-bit forms take both as CUInt64. "Offset" is the distance from the start
// bit. A find that finds nothing returns kBitmapNone (32-bit forms) or
// CUInt64::AllOnes() (64-bit forms).
#include <array>
#include <cstdint>

#include "common/CUInt64.h"

inline constexpr std::uint32_t kBitmapNone = 0xFFFFFFFFu;

// Byte-indexed lookup tables.
namespace zbitmap {
constexpr std::array<std::uint8_t, 256> MakeTable(int kind) {
  std::array<std::uint8_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned n = 0;
    switch (kind) {
      case 0:  // population count
        for (unsigned b = 0; b < 8; ++b) n += (v >> b) & 1;
        break;
      case 1:  // trailing ones
        while (n < 8 && ((v >> n) & 1)) ++n;
        break;
      case 2:  // trailing zeros
        while (n < 8 && !((v >> n) & 1)) ++n;
        break;
      case 3:  // leading ones
        while (n < 8 && ((v >> (7 - n)) & 1)) ++n;
        break;
      default:  // leading zeros
        while (n < 8 && !((v >> (7 - n)) & 1)) ++n;
        break;
    }
    t[v] = static_cast<std::uint8_t>(n);
  }
  return t;
}
}  // namespace zbitmap

inline constexpr std::array<std::uint8_t, 256> kBitPopCount = zbitmap::MakeTable(0);
inline constexpr std::array<std::uint8_t, 256> kBitTrailingOnes = zbitmap::MakeTable(1);
inline constexpr std::array<std::uint8_t, 256> kBitTrailingZeros = zbitmap::MakeTable(2);
inline constexpr std::array<std::uint8_t, 256> kBitLeadingOnes = zbitmap::MakeTable(3);
inline constexpr std::array<std::uint8_t, 256> kBitLeadingZeros = zbitmap::MakeTable(4);

// Single bits.
inline bool BitmapTest32(const std::uint32_t& bit, const void* buffer) {
  return (static_cast<const std::uint8_t*>(buffer)[bit >> 3] >> (bit & 7)) & 1;
}
inline void BitmapSet32(const std::uint32_t& bit, void* buffer) {
  static_cast<std::uint8_t*>(buffer)[bit >> 3] |= static_cast<std::uint8_t>(1u << (bit & 7));
}
inline void BitmapClearBit(const std::uint32_t& bit, void* buffer) {
  static_cast<std::uint8_t*>(buffer)[bit >> 3] &= static_cast<std::uint8_t>(~(1u << (bit & 7)));
}
inline bool BitmapTest64(const CUInt64& bit, const void* buffer) {
  const std::uint64_t b = bit.Value();
  return (static_cast<const std::uint8_t*>(buffer)[b >> 3] >> (b & 7)) & 1;
}
inline void BitmapSet64(const CUInt64& bit, void* buffer) {
  const std::uint64_t b = bit.Value();
  static_cast<std::uint8_t*>(buffer)[b >> 3] |= static_cast<std::uint8_t>(1u << (b & 7));
}
inline void BitmapClear64(const CUInt64& bit, void* buffer) {
  const std::uint64_t b = bit.Value();
  static_cast<std::uint8_t*>(buffer)[b >> 3] &= static_cast<std::uint8_t>(~(1u << (b & 7)));
}

// Whole-range tests. An empty range is both clear and set.
bool BitmapIsClear(const void* buffer, const std::uint32_t& start, std::uint32_t count);
bool BitmapIsSet(const void* buffer, const std::uint32_t& start, std::uint32_t count);
bool BitmapIsClear64(const void* buffer, const CUInt64& start, const CUInt64& count);
bool BitmapIsSet64(const void* buffer, const CUInt64& start, const CUInt64& count);

// Offset of the first 0 (1) bit of the range, or none.
std::uint32_t BitmapFindClear(const void* buffer, const std::uint32_t& start, std::uint32_t count);
std::uint32_t BitmapFindSet(const void* buffer, const std::uint32_t& start, std::uint32_t count);
CUInt64 BitmapFindClear64(const void* buffer, const CUInt64& start, const CUInt64& count);
CUInt64 BitmapFindSet64(const void* buffer, const CUInt64& start, const CUInt64& count);

// Number of consecutive 0 (1) bits from the start, at most the count.
std::uint32_t BitmapClearRunLength(const void* buffer, const std::uint32_t& start, std::uint32_t count);
std::uint32_t BitmapSetRunLength(const void* buffer, const std::uint32_t& start, std::uint32_t count);
CUInt64 BitmapClearRunLength64(const void* buffer, const CUInt64& start, const CUInt64& count);
CUInt64 BitmapSetRunLength64(const void* buffer, const CUInt64& start, const CUInt64& count);

// Going down from the start bit (start, start − 1, ...): the distance of the
// first 0 bit within the count, or none; and the number of consecutive 0 bits.
// The walk stops at bit 0: a count larger than start + 1 is cut to it.
std::uint32_t BitmapFindClearBack(const void* buffer, const std::uint32_t& start, std::uint32_t count);
CUInt64 BitmapFindClearBack64(const void* buffer, const CUInt64& start, const CUInt64& count);
std::uint32_t BitmapClearRunLengthBack(const void* buffer, const std::uint32_t& start, std::uint32_t count);
CUInt64 BitmapClearRunLengthBack64(const void* buffer, const CUInt64& start, const CUInt64& count);

// Number of 1 bits in the range, and in whole bytes.
std::uint32_t BitmapCountSet(const void* buffer, const std::uint32_t& start, std::uint32_t count);
CUInt64 BitmapCountSet64(const void* buffer, const CUInt64& start, const CUInt64& count);
std::uint32_t BitmapCountBytes(const void* buffer, std::uint32_t bytes);
CUInt64 BitmapCountBytes64(const void* buffer, const CUInt64& bytes);

// target |= source over the first bits (or whole bytes) of both arrays.
void BitmapOrBits(void* target, const void* source, std::uint32_t bits);
void BitmapOrBits64(void* target, const void* source, const CUInt64& bits);
void BitmapOrBytes(void* target, const void* source, std::uint32_t bytes);
void BitmapOrBytes64(void* target, const void* source, const CUInt64& bytes);

// Compares two arrays over whole bytes: true when any bit differs, with the
// number of differing bits and the bit number (from the start of the arrays)
// of the first one. When none differ, count is 0 and first is none.
bool BitmapCompare(const void* a, const void* b, std::uint32_t bytes, std::uint32_t& first, std::uint32_t& count);
bool BitmapCompare64(const void* a, const void* b, const CUInt64& bytes, CUInt64& first, CUInt64& count);

// First bit of a run of `length` clear bits among the first `bits`, searched
// from the hint and then from bit 0; kBitmapNone when there is none.
std::uint32_t BitmapFindClearRun(const void* buffer, std::uint32_t bits, std::uint32_t hint, std::uint32_t length);
// Reverses the bit order inside each byte of the first `bits` bits (for maps
// stored most significant bit first); returns the number of bytes.
std::uint32_t BitmapReverseBitOrder(void* buffer, std::uint32_t bits);

// Clear or set every bit of a range.
void BitmapClearRange(const std::uint32_t& start, std::uint32_t count, void* buffer);
void BitmapSetRange(const std::uint32_t& start, std::uint32_t count, void* buffer);
void BitmapClearRange64(const CUInt64& start, const CUInt64& count, void* buffer);
void BitmapSetRange64(const CUInt64& start, const CUInt64& count, void* buffer);

// Bytes for a bitmap of that many bits: ⌈⌈bits / 8⌉ / 8⌉ × 8, so whole words
// can always be read at its end.
constexpr std::uint32_t BitmapBytes(std::uint32_t bits) {
  return static_cast<std::uint32_t>(((static_cast<std::uint64_t>(bits) + 63) / 64) * 8);
}
template <ZWideInteger T>
std::uint32_t BitmapBytes(T) = delete;  // pass a CUInt64, so the high half is kept
constexpr CUInt64 BitmapBytes(const CUInt64& bits) {
  const std::uint64_t bytes = bits.Value() / 8 + (bits.Value() % 8 != 0);
  return CUInt64::FromValue((bytes / 8 + (bytes % 8 != 0)) * 8);
}

// The mask of `bits` bits from bit `first` of one byte (first + bits ≤ 8).
constexpr std::uint8_t BitMask(std::uint32_t first, std::uint32_t bits) {
  if (first >= 8 || bits == 0) return 0;
  const std::uint32_t run = bits >= 8 ? 0xFFu : ((1u << bits) - 1);
  return static_cast<std::uint8_t>(run << first);
}

// Kept for callers that name the index they compute; both return their argument.
constexpr std::uint32_t BitmapByteIndex(std::uint32_t index) { return index; }
constexpr std::uint32_t BitmapBitIndex(std::uint32_t index) { return index; }
