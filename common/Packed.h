#pragma once
// Packed-record conventions for on-disk and interface records.
//
// Records are declared with ZPACKED so no padding creeps in, and each one is
// followed by size and offset asserts:
//
//   struct ZPACKED GptHeader { LE64 signature; LE32 revision; ... };
//   ZRECORD_SIZE(GptHeader, 92);
//   ZRECORD_OFFSET(GptHeader, entriesLba, 72);
//
// Field types carry their byte order, so the record reads the same on any host
// and unaligned fields cannot fault. Buffers are decoded with LoadRecord after
// checking their length; a raw buffer is never cast to a record.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#define ZPACKED __attribute__((packed))
#define ZRECORD_SIZE(T, n) static_assert(sizeof(T) == (n), #T " size")
#define ZRECORD_OFFSET(T, f, n) static_assert(offsetof(T, f) == (n), #T "." #f " offset")

namespace zbits {

template <typename T>
constexpr T ByteSwap(T v) {
  using U = std::make_unsigned_t<T>;
  if constexpr (sizeof(T) == 1) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(static_cast<U>(v)));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(static_cast<U>(v)));
  } else {
    return static_cast<T>(__builtin_bswap64(static_cast<U>(v)));
  }
}

// A value of type T stored in a fixed byte order, at any alignment.
template <typename T, bool kLittle>
class __attribute__((packed)) Endian {
 public:
  static_assert(std::is_integral_v<T>);
  constexpr Endian() = default;
  constexpr Endian(T v) { Set(v); }  // NOLINT: implicit by design
  constexpr T Get() const {
    T v = std::bit_cast<T>(bytes_);
    return (kLittle == (std::endian::native == std::endian::little)) ? v : ByteSwap(v);
  }
  constexpr void Set(T v) {
    if (kLittle != (std::endian::native == std::endian::little)) v = ByteSwap(v);
    bytes_ = std::bit_cast<decltype(bytes_)>(v);
  }
  constexpr operator T() const { return Get(); }  // NOLINT: implicit by design
  constexpr Endian& operator=(T v) {
    Set(v);
    return *this;
  }

 private:
  struct Bytes {
    unsigned char b[sizeof(T)];
  } bytes_;  // no initializer: keeps the type trivial, so packed records stay POD
};

}  // namespace zbits

using LE16 = zbits::Endian<std::uint16_t, true>;
using LE32 = zbits::Endian<std::uint32_t, true>;
using LE64 = zbits::Endian<std::uint64_t, true>;
using LES16 = zbits::Endian<std::int16_t, true>;
using LES32 = zbits::Endian<std::int32_t, true>;
using LES64 = zbits::Endian<std::int64_t, true>;
using BE16 = zbits::Endian<std::uint16_t, false>;
using BE32 = zbits::Endian<std::uint32_t, false>;
using BE64 = zbits::Endian<std::uint64_t, false>;
static_assert(sizeof(LE16) == 2 && alignof(LE16) == 1);
static_assert(sizeof(LE32) == 4 && alignof(LE32) == 1);
static_assert(sizeof(LE64) == 8 && alignof(LE64) == 1);

namespace zbits {

// Little- and big-endian loads and stores at a byte pointer (no alignment needed).
inline std::uint16_t GetLE16(const void* p) { LE16 v; std::memcpy(&v, p, 2); return v; }
inline std::uint32_t GetLE32(const void* p) { LE32 v; std::memcpy(&v, p, 4); return v; }
inline std::uint64_t GetLE64(const void* p) { LE64 v; std::memcpy(&v, p, 8); return v; }
inline std::uint16_t GetBE16(const void* p) { BE16 v; std::memcpy(&v, p, 2); return v; }
inline std::uint32_t GetBE32(const void* p) { BE32 v; std::memcpy(&v, p, 4); return v; }
inline std::uint64_t GetBE64(const void* p) { BE64 v; std::memcpy(&v, p, 8); return v; }
inline void PutLE16(void* p, std::uint16_t x) { LE16 v(x); std::memcpy(p, &v, 2); }
inline void PutLE32(void* p, std::uint32_t x) { LE32 v(x); std::memcpy(p, &v, 4); }
inline void PutLE64(void* p, std::uint64_t x) { LE64 v(x); std::memcpy(p, &v, 8); }
inline void PutBE16(void* p, std::uint16_t x) { BE16 v(x); std::memcpy(p, &v, 2); }
inline void PutBE32(void* p, std::uint32_t x) { BE32 v(x); std::memcpy(p, &v, 4); }
inline void PutBE64(void* p, std::uint64_t x) { BE64 v(x); std::memcpy(p, &v, 8); }

// Copies a short run of bytes (a name, an index entry) in 8-byte words. For
// runs of tens of bytes this is several times faster than the string move the
// compiler makes of a memcpy whose size it knows to be bounded.
inline void CopyShort(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) std::memcpy(d + i, s + i, 8);
  for (; i < n; ++i) d[i] = s[i];
}

}  // namespace zbits

// Decodes a record from a buffer of `size` bytes at `offset`; false when the
// buffer is too short. The record type must be trivially copyable.
template <typename T>
[[nodiscard]] inline bool LoadRecord(T& out, const void* buf, std::size_t size, std::size_t offset = 0) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (offset > size || size - offset < sizeof(T)) return false;
  std::memcpy(&out, static_cast<const unsigned char*>(buf) + offset, sizeof(T));
  return true;
}

// Encodes a record into a buffer; false when it does not fit.
template <typename T>
[[nodiscard]] inline bool StoreRecord(const T& in, void* buf, std::size_t size, std::size_t offset = 0) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (offset > size || size - offset < sizeof(T)) return false;
  std::memcpy(static_cast<unsigned char*>(buf) + offset, &in, sizeof(T));
  return true;
}

// A value that must fit a narrower record field; false (nothing stored) when it
// does not, so a 64-bit sector number is refused rather than cut.
template <typename Narrow, typename Wide>
[[nodiscard]] constexpr bool FitsIn(Wide v) {
  if constexpr (std::is_signed_v<Wide> == std::is_signed_v<Narrow>) {
    return v >= static_cast<Wide>(std::numeric_limits<Narrow>::min()) &&
           v <= static_cast<Wide>(std::numeric_limits<Narrow>::max());
  } else if constexpr (std::is_signed_v<Wide>) {
    return v >= 0 && static_cast<std::make_unsigned_t<Wide>>(v) <= std::numeric_limits<Narrow>::max();
  } else {
    return v <= static_cast<std::make_unsigned_t<Narrow>>(std::numeric_limits<Narrow>::max());
  }
}
