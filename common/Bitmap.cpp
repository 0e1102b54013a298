#include "common/Bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Whole words are loaded as little-endian values so bit n of a word is bit n
// of the array; the engines run on little-endian hosts only.
static_assert(std::endian::native == std::endian::little, "bitmap words assume a little-endian host");

namespace {

using u8 = std::uint8_t;
using u64 = std::uint64_t;
constexpr u64 kNone = ~u64{0};

inline u64 Load64(const u8* p) {
  u64 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store64(u8* p, u64 v) { std::memcpy(p, &v, sizeof v); }

// The low `bits` bits (1..63) set.
inline u64 LowMask(u64 bits) { return (u64{1} << bits) - 1; }

// Reads the last 1..7 bytes of a range into the low end of a word, without
// touching any byte past the range.
inline u64 LoadTail(const u8* p, u64 bytes) {
  u64 v = 0;
  std::memcpy(&v, p, bytes);
  return v;
}

// True when a 64-byte block holds no bit that the scan looks for: no 1 bit
// for kSet, no 0 bit otherwise. Four 16-byte lanes are folded into one test,
// so a run of free or used space costs a few instructions per 64 bytes.
template <bool kSet>
inline bool BlockIsEmpty(const u8* p) {
#if defined(__SSE2__)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  if constexpr (kSet) {
    const __m128i x = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())) == 0xFFFF;
  } else {
    const __m128i x = _mm_and_si128(_mm_and_si128(a, b), _mm_and_si128(c, d));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(-1))) == 0xFFFF;
  }
#else
  u64 x = kSet ? 0 : kNone;
  for (int i = 0; i < 8; ++i) x = kSet ? (x | Load64(p + 8 * i)) : (x & Load64(p + 8 * i));
  return x == (kSet ? 0 : kNone);
#endif
}

// Offset from `start` of the first bit equal to kSet in [start, start + count),
// or kNone.
template <bool kSet>
u64 FindFirst(const u8* buf, u64 start, u64 count) {
  if (count == 0) return kNone;
  constexpr u64 kFlip = kSet ? 0 : kNone;  // turns the wanted bits into 1 bits
  const u8* p = buf + (start >> 3);
  const unsigned shift = start & 7;
  u64 done = 0;  // offset of bit 0 of *p from the start
  if (shift != 0) {
    const u64 avail = 8 - shift;
    u64 b = ((*p ^ kFlip) & 0xFF) >> shift;
    if (count < avail) b &= LowMask(count);
    if (b != 0) return std::countr_zero(b);
    if (count <= avail) return kNone;
    done = avail;
    ++p;
  }
  u64 left = count - done;
  while (left >= 512) {
    if (!BlockIsEmpty<kSet>(p)) break;  // located word by word below
    p += 64;
    done += 512;
    left -= 512;
  }
  while (left >= 64) {
    const u64 w = Load64(p) ^ kFlip;
    if (w != 0) return done + std::countr_zero(w);
    p += 8;
    done += 64;
    left -= 64;
  }
  if (left != 0) {
    const u64 w = (LoadTail(p, (left + 7) >> 3) ^ kFlip) & LowMask(left);
    if (w != 0) return done + std::countr_zero(w);
  }
  return kNone;
}

// Offset from `lo` of the highest bit equal to kSet in [lo, lo + count), or
// kNone.
template <bool kSet>
u64 FindLast(const u8* buf, u64 lo, u64 count) {
  if (count == 0) return kNone;
  constexpr u64 kFlip = kSet ? 0 : kNone;
  u64 end = lo + count;  // exclusive, walks down
  if ((end & 7) != 0) {
    const u64 byteStart = end & ~u64{7};
    u64 b = (buf[end >> 3] ^ kFlip) & LowMask(end & 7);
    if (lo > byteStart) b &= ~LowMask(lo - byteStart);
    if (b != 0) return byteStart + (63 - std::countl_zero(b)) - lo;
    if (lo >= byteStart) return kNone;
    end = byteStart;
  }
  const u64 alignedLo = (lo + 7) & ~u64{7};
  while (end - alignedLo >= 512) {
    if (!BlockIsEmpty<kSet>(buf + ((end - 512) >> 3))) break;
    end -= 512;
  }
  while (end - alignedLo >= 64) {
    const u64 w = Load64(buf + ((end - 64) >> 3)) ^ kFlip;
    if (w != 0) return end - 64 + (63 - std::countl_zero(w)) - lo;
    end -= 64;
  }
  if (end - alignedLo != 0) {
    const u64 bytes = (end - alignedLo) >> 3;
    const u64 w = LoadTail(buf + (alignedLo >> 3), bytes) ^ kFlip;
    const u64 masked = w & LowMask(bytes * 8);
    if (masked != 0) return alignedLo + (63 - std::countl_zero(masked)) - lo;
    end = alignedLo;
  }
  if (lo < end) {  // the range began inside the byte below alignedLo
    const u64 b = (buf[lo >> 3] ^ kFlip) & 0xFF & ~LowMask(lo & 7);
    if (b != 0) return (lo & ~u64{7}) + (63 - std::countl_zero(b)) - lo;
  }
  return kNone;
}

// Population count of whole words. Where the processor has the popcnt
// instruction a copy compiled for it is used; the portable form costs about
// a dozen instructions per word.
u64 CountWordsPortable(const u8* p, u64 words) {
  u64 n = 0;
  for (u64 i = 0; i < words; ++i) n += std::popcount(Load64(p + 8 * i));
  return n;
}
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("popcnt"))) u64 CountWordsPopcnt(const u8* p, u64 words) {
  u64 a = 0, b = 0, c = 0, d = 0;
  u64 i = 0;
  for (; i + 4 <= words; i += 4) {
    a += __builtin_popcountll(Load64(p + 8 * i));
    b += __builtin_popcountll(Load64(p + 8 * i + 8));
    c += __builtin_popcountll(Load64(p + 8 * i + 16));
    d += __builtin_popcountll(Load64(p + 8 * i + 24));
  }
  for (; i < words; ++i) a += __builtin_popcountll(Load64(p + 8 * i));
  return a + b + c + d;
}
const bool kHavePopcnt = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") != 0;
}();
inline u64 CountWords(const u8* p, u64 words) {
  return kHavePopcnt ? CountWordsPopcnt(p, words) : CountWordsPortable(p, words);
}
#else
inline u64 CountWords(const u8* p, u64 words) { return CountWordsPortable(p, words); }
#endif

u64 CountBits(const u8* buf, u64 start, u64 count) {
  if (count == 0) return 0;
  const u8* p = buf + (start >> 3);
  const unsigned shift = start & 7;
  u64 n = 0;
  if (shift != 0) {
    const u64 avail = 8 - shift;
    u64 b = u64{*p} >> shift;
    if (count < avail) return std::popcount(b & LowMask(count));
    n = std::popcount(b);
    count -= avail;
    ++p;
  }
  const u64 words = count >> 6;
  n += CountWords(p, words);
  p += words * 8;
  count &= 63;
  if (count != 0) n += std::popcount(LoadTail(p, (count + 7) >> 3) & LowMask(count));
  return n;
}

void FillRange(u8* buf, u64 start, u64 count, bool set) {
  if (count == 0) return;
  u8* p = buf + (start >> 3);
  const unsigned shift = start & 7;
  auto apply = [set](u8& byte, unsigned mask) {
    byte = static_cast<u8>(set ? (byte | mask) : (byte & ~mask));
  };
  if (shift != 0) {
    const u64 avail = 8 - shift;
    if (count <= avail) {
      apply(*p, static_cast<unsigned>(LowMask(count) << shift));
      return;
    }
    apply(*p, (0xFFu << shift) & 0xFF);
    count -= avail;
    ++p;
  }
  const u64 bytes = count >> 3;
  std::memset(p, set ? 0xFF : 0x00, bytes);
  p += bytes;
  if ((count & 7) != 0) apply(*p, static_cast<unsigned>(LowMask(count & 7)));
}

void OrBytes(u8* t, const u8* s, u64 bytes) {
  u64 i = 0;
  for (; i + 8 <= bytes; i += 8) Store64(t + i, Load64(t + i) | Load64(s + i));
  for (; i < bytes; ++i) t[i] = static_cast<u8>(t[i] | s[i]);
}

void OrBits(u8* t, const u8* s, u64 bits) {
  OrBytes(t, s, bits >> 3);
  if ((bits & 7) != 0) {
    const u64 i = bits >> 3;
    t[i] = static_cast<u8>(t[i] | (s[i] & LowMask(bits & 7)));
  }
}

bool Compare(const u8* a, const u8* b, u64 bytes, u64& first, u64& count) {
  first = kNone;
  count = 0;
  u64 i = 0;
  for (; i + 8 <= bytes; i += 8) {
    const u64 x = Load64(a + i) ^ Load64(b + i);
    if (x == 0) continue;
    if (first == kNone) first = i * 8 + std::countr_zero(x);
    count += std::popcount(x);
  }
  for (; i < bytes; ++i) {
    const unsigned x = a[i] ^ b[i];
    if (x == 0) continue;
    if (first == kNone) first = i * 8 + kBitTrailingZeros[x];
    count += kBitPopCount[x];
  }
  return count != 0;
}

// Walking down from `start`, the distance of the first bit equal to kSet
// within `count` bits; the walk never goes below bit 0.
template <bool kSet>
u64 FindBack(const u8* buf, u64 start, u64 count) {
  count = std::min(count, start + 1);
  if (count == 0) return kNone;
  const u64 lo = start + 1 - count;
  const u64 at = FindLast<kSet>(buf, lo, count);
  return at == kNone ? kNone : count - 1 - at;
}

inline std::uint32_t To32(u64 v) { return v == kNone ? kBitmapNone : static_cast<std::uint32_t>(v); }
// Counts of a 32-bit form can pass 2^32 only over arrays of more than 512 MB;
// they stop at the largest value rather than wrap to a small one.
inline std::uint32_t Saturate32(u64 v) { return static_cast<std::uint32_t>(std::min<u64>(v, 0xFFFFFFFFu)); }
inline CUInt64 To64(u64 v) { return CUInt64::FromValue(v); }
inline const u8* Bytes(const void* p) { return static_cast<const u8*>(p); }
inline u8* Bytes(void* p) { return static_cast<u8*>(p); }

}  // namespace

bool BitmapIsClear(const void* buffer, const std::uint32_t& start, std::uint32_t count) {
  return FindFirst<true>(Bytes(buffer), start, count) == kNone;
}
bool BitmapIsSet(const void* buffer, const std::uint32_t& start, std::uint32_t count) {
  return FindFirst<false>(Bytes(buffer), start, count) == kNone;
}
bool BitmapIsClear64(const void* buffer, const CUInt64& start, const CUInt64& count) {
  return FindFirst<true>(Bytes(buffer), start.Value(), count.Value()) == kNone;
}
bool BitmapIsSet64(const void* buffer, const CUInt64& start, const CUInt64& count) {
  return FindFirst<false>(Bytes(buffer), start.Value(), count.Value()) == kNone;
}

std::uint32_t BitmapFindClear(const void* buffer, const std::uint32_t& start, std::uint32_t count) {
  return To32(FindFirst<false>(Bytes(buffer), start, count));
}
std::uint32_t BitmapFindSet(const void* buffer, const std::uint32_t& start, std::uint32_t count) {
  return To32(FindFirst<true>(Bytes(buffer), start, count));
}
CUInt64 BitmapFindClear64(const void* buffer, const CUInt64& start, const CUInt64& count) {
  return To64(FindFirst<false>(Bytes(buffer), start.Value(), count.Value()));
}
CUInt64 BitmapFindSet64(const void* buffer, const CUInt64& start, const CUInt64& count) {
  return To64(FindFirst<true>(Bytes(buffer), start.Value(), count.Value()));
}

std::uint32_t BitmapClearRunLength(const void* buffer, const std::uint32_t& start, std::uint32_t count) {
  const u64 at = FindFirst<true>(Bytes(buffer), start, count);
  return static_cast<std::uint32_t>(at == kNone ? count : at);
}
std::uint32_t BitmapSetRunLength(const void* buffer, const std::uint32_t& start, std::uint32_t count) {
  const u64 at = FindFirst<false>(Bytes(buffer), start, count);
  return static_cast<std::uint32_t>(at == kNone ? count : at);
}
CUInt64 BitmapClearRunLength64(const void* buffer, const CUInt64& start, const CUInt64& count) {
  const u64 at = FindFirst<true>(Bytes(buffer), start.Value(), count.Value());
  return at == kNone ? count : To64(at);
}
CUInt64 BitmapSetRunLength64(const void* buffer, const CUInt64& start, const CUInt64& count) {
  const u64 at = FindFirst<false>(Bytes(buffer), start.Value(), count.Value());
  return at == kNone ? count : To64(at);
}

std::uint32_t BitmapFindClearBack(const void* buffer, const std::uint32_t& start, std::uint32_t count) {
  return To32(FindBack<false>(Bytes(buffer), start, count));
}
CUInt64 BitmapFindClearBack64(const void* buffer, const CUInt64& start, const CUInt64& count) {
  return To64(FindBack<false>(Bytes(buffer), start.Value(), count.Value()));
}
std::uint32_t BitmapClearRunLengthBack(const void* buffer, const std::uint32_t& start, std::uint32_t count) {
  const u64 n = std::min<u64>(count, u64{start} + 1);
  const u64 at = FindBack<true>(Bytes(buffer), start, n);
  return static_cast<std::uint32_t>(at == kNone ? n : at);
}
CUInt64 BitmapClearRunLengthBack64(const void* buffer, const CUInt64& start, const CUInt64& count) {
  const u64 n = std::min<u64>(count.Value(), start.Value() + 1);
  const u64 at = FindBack<true>(Bytes(buffer), start.Value(), n);
  return To64(at == kNone ? n : at);
}

std::uint32_t BitmapCountSet(const void* buffer, const std::uint32_t& start, std::uint32_t count) {
  return static_cast<std::uint32_t>(CountBits(Bytes(buffer), start, count));
}
CUInt64 BitmapCountSet64(const void* buffer, const CUInt64& start, const CUInt64& count) {
  return To64(CountBits(Bytes(buffer), start.Value(), count.Value()));
}
std::uint32_t BitmapCountBytes(const void* buffer, std::uint32_t bytes) {
  return Saturate32(CountBits(Bytes(buffer), 0, u64{bytes} * 8));
}
CUInt64 BitmapCountBytes64(const void* buffer, const CUInt64& bytes) {
  return To64(CountBits(Bytes(buffer), 0, bytes.Value() * 8));
}

void BitmapOrBits(void* target, const void* source, std::uint32_t bits) { OrBits(Bytes(target), Bytes(source), bits); }
void BitmapOrBits64(void* target, const void* source, const CUInt64& bits) {
  OrBits(Bytes(target), Bytes(source), bits.Value());
}
void BitmapOrBytes(void* target, const void* source, std::uint32_t bytes) {
  OrBytes(Bytes(target), Bytes(source), bytes);
}
void BitmapOrBytes64(void* target, const void* source, const CUInt64& bytes) {
  OrBytes(Bytes(target), Bytes(source), bytes.Value());
}

bool BitmapCompare(const void* a, const void* b, std::uint32_t bytes, std::uint32_t& first, std::uint32_t& count) {
  u64 f = 0, n = 0;
  const bool differ = Compare(Bytes(a), Bytes(b), bytes, f, n);
  first = To32(f);
  count = Saturate32(n);
  return differ;
}
bool BitmapCompare64(const void* a, const void* b, const CUInt64& bytes, CUInt64& first, CUInt64& count) {
  u64 f = 0, n = 0;
  const bool differ = Compare(Bytes(a), Bytes(b), bytes.Value(), f, n);
  first = To64(f);
  count = To64(n);
  return differ;
}

void BitmapClearRange(const std::uint32_t& start, std::uint32_t count, void* buffer) {
  FillRange(Bytes(buffer), start, count, false);
}
void BitmapSetRange(const std::uint32_t& start, std::uint32_t count, void* buffer) {
  FillRange(Bytes(buffer), start, count, true);
}
void BitmapClearRange64(const CUInt64& start, const CUInt64& count, void* buffer) {
  FillRange(Bytes(buffer), start.Value(), count.Value(), false);
}
void BitmapSetRange64(const CUInt64& start, const CUInt64& count, void* buffer) {
  FillRange(Bytes(buffer), start.Value(), count.Value(), true);
}

std::uint32_t BitmapFindClearRun(const void* buffer, std::uint32_t bits, std::uint32_t hint, std::uint32_t length) {
  if (length == 0 || length > bits) return kBitmapNone;
  if (hint >= bits) hint = 0;
  auto scan = [&](std::uint32_t from, std::uint32_t to) -> std::uint32_t {
    // A run must start before `to` and end inside the map.
    std::uint32_t n = from;
    while (n < to && u64{n} + length <= bits) {
      const std::uint32_t clear = BitmapClearRunLength(buffer, n, std::min(bits - n, length));
      if (clear >= length) return n;
      n += clear;
      n += BitmapSetRunLength(buffer, n, bits - n);
    }
    return kBitmapNone;
  };
  std::uint32_t found = scan(hint, bits);
  if (found == kBitmapNone && hint != 0) found = scan(0, hint);
  return found;
}

std::uint32_t BitmapReverseBitOrder(void* buffer, std::uint32_t bits) {
  auto* b = static_cast<std::uint8_t*>(buffer);
  const std::uint32_t bytes = static_cast<std::uint32_t>((u64{bits} + 7) / 8);
  for (std::uint32_t i = 0; i < bytes; ++i) {
    std::uint8_t v = b[i], r = 0;
    for (int k = 0; k < 8; ++k) r = static_cast<std::uint8_t>(r | (((v >> k) & 1) << (7 - k)));
    b[i] = r;
  }
  return bytes;
}
