#pragma once
// The engines' unsigned 64-bit count: clusters, VCNs, LCNs, MFT records,
// sectors and byte sizes of the NTFS and FAT engines.
//
// It is kept as two 32-bit halves, low half first, because it sits inside
// records whose layout was fixed for 32-bit hosts (it must not force 8-byte
// alignment on them) and is read in place from NTFS structures. Arithmetic is
// done on the whole 64-bit value; the results are those of 64-bit unsigned
// arithmetic.
//
// Division and remainder by 0 never fault: a quotient by 0 is all ones and a
// remainder by 0 is the low word. A corrupt geometry that reaches a division
// then fails where the result is used instead of bringing the process down.
#include <cstdint>
#include <type_traits>

// Integers wider than the 32-bit operand forms. They are refused at compile
// time so a 64-bit host value never loses its high half on the way in; use
// CUInt64::FromValue for them.
template <typename T>
concept ZWideInteger = std::is_integral_v<T> && (sizeof(T) > 4);

class CUInt64 {
 public:
  // Leaves the value unset, so the type stays trivial inside records and
  // zero-filled objects.
  CUInt64() = default;
  constexpr CUInt64(std::uint32_t low) : m_low(low), m_high(0) {}  // NOLINT: implicit by design
  constexpr CUInt64(std::uint32_t low, std::uint32_t high) : m_low(low), m_high(high) {}
  template <ZWideInteger T>
  CUInt64(T) = delete;
  CUInt64(const CUInt64&) = default;
  CUInt64& operator=(const CUInt64&) = default;
  constexpr CUInt64& operator=(std::uint32_t v) {
    m_low = v;
    m_high = 0;
    return *this;
  }

  // The whole value as a host integer, for code that works in 64 bits.
  static constexpr CUInt64 FromValue(std::uint64_t v) {
    return CUInt64(static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32));
  }
  static constexpr CUInt64 AllOnes() { return CUInt64(0xFFFFFFFFu, 0xFFFFFFFFu); }
  constexpr std::uint64_t Value() const { return (static_cast<std::uint64_t>(m_high) << 32) | m_low; }
  constexpr std::uint32_t Low() const { return m_low; }
  constexpr std::uint32_t High() const { return m_high; }
  constexpr bool IsAllOnes() const { return (m_low & m_high) == 0xFFFFFFFFu; }

  constexpr CUInt64& operator+=(const CUInt64& v) { return Store(Value() + v.Value()); }
  constexpr CUInt64& operator+=(std::uint32_t v) { return Store(Value() + v); }
  constexpr CUInt64& operator-=(const CUInt64& v) { return Store(Value() - v.Value()); }
  constexpr CUInt64& operator-=(std::uint32_t v) { return Store(Value() - v); }
  // Keeps the low 64 bits of the product.
  constexpr CUInt64& operator*=(std::uint32_t v) { return Store(Value() * v); }
  constexpr CUInt64& operator/=(std::uint32_t v) { return Store(v ? Value() / v : ~std::uint64_t{0}); }
  // Replaces the value by its remainder and returns it as the low word.
  constexpr std::uint32_t operator%=(std::uint32_t v) {
    Store(v ? Value() % v : m_low);
    return m_low;
  }
  template <ZWideInteger T>
  CUInt64& operator=(T) = delete;
  template <ZWideInteger T>
  CUInt64& operator+=(T) = delete;
  template <ZWideInteger T>
  CUInt64& operator-=(T) = delete;
  template <ZWideInteger T>
  CUInt64& operator*=(T) = delete;
  template <ZWideInteger T>
  CUInt64& operator/=(T) = delete;
  template <ZWideInteger T>
  std::uint32_t operator%=(T) = delete;
  template <ZWideInteger T>
  bool operator==(T) const = delete;
  template <ZWideInteger T>
  bool operator<(T) const = delete;
  template <ZWideInteger T>
  bool operator>(T) const = delete;
  template <ZWideInteger T>
  bool operator<=(T) const = delete;
  template <ZWideInteger T>
  bool operator>=(T) const = delete;

  // Shifts of 32 and more are defined too (0 from 64 on); a shift by 0 leaves
  // the value as it is.
  constexpr CUInt64& operator>>=(std::uint32_t s) { return Store(s < 64 ? Value() >> s : 0); }

  constexpr CUInt64& operator++() { return Store(Value() + 1); }
  constexpr CUInt64 operator++(int) {
    const CUInt64 old = *this;
    Store(Value() + 1);
    return old;
  }
  constexpr CUInt64& operator--() { return Store(Value() - 1); }
  constexpr CUInt64 operator--(int) {
    const CUInt64 old = *this;
    Store(Value() - 1);
    return old;
  }

  // High halves first, then low halves: the order of the unsigned value.
  constexpr bool operator==(const CUInt64& v) const { return m_low == v.m_low && m_high == v.m_high; }
  constexpr bool operator!=(const CUInt64& v) const { return !(*this == v); }
  constexpr bool operator<(const CUInt64& v) const { return Value() < v.Value(); }
  constexpr bool operator<=(const CUInt64& v) const { return Value() <= v.Value(); }
  constexpr bool operator>(const CUInt64& v) const { return Value() > v.Value(); }
  constexpr bool operator>=(const CUInt64& v) const { return Value() >= v.Value(); }
  // Against 32 bits a non-zero high half makes the value greater.
  constexpr bool operator==(std::uint32_t v) const { return m_high == 0 && m_low == v; }
  constexpr bool operator!=(std::uint32_t v) const { return !(*this == v); }
  constexpr bool operator<(std::uint32_t v) const { return m_high == 0 && m_low < v; }
  constexpr bool operator<=(std::uint32_t v) const { return m_high == 0 && m_low <= v; }
  constexpr bool operator>(std::uint32_t v) const { return m_high != 0 || m_low > v; }
  constexpr bool operator>=(std::uint32_t v) const { return m_high != 0 || m_low >= v; }

 private:
  constexpr CUInt64& Store(std::uint64_t v) {
    m_low = static_cast<std::uint32_t>(v);
    m_high = static_cast<std::uint32_t>(v >> 32);
    return *this;
  }

  std::uint32_t m_low;
  std::uint32_t m_high;
};

// A 64-bit value as a CUInt64 (the spelling the engines' arithmetic uses).
inline constexpr CUInt64 AsCUInt64(std::uint64_t v) { return CUInt64::FromValue(v); }
static_assert(sizeof(CUInt64) == 8 && alignof(CUInt64) == 4);

constexpr CUInt64 operator+(CUInt64 a, const CUInt64& b) { return a += b; }
constexpr CUInt64 operator-(CUInt64 a, const CUInt64& b) { return a -= b; }
constexpr CUInt64 operator+(CUInt64 a, std::uint32_t b) { return a += b; }
constexpr CUInt64 operator-(CUInt64 a, std::uint32_t b) { return a -= b; }
constexpr CUInt64 operator*(CUInt64 a, std::uint32_t b) { return a *= b; }
constexpr CUInt64 operator/(CUInt64 a, std::uint32_t b) { return a /= b; }
constexpr CUInt64 operator>>(CUInt64 a, std::uint32_t s) { return a >>= s; }
// value − (value / divisor) × divisor, as 32 bits.
constexpr std::uint32_t operator%(CUInt64 a, std::uint32_t b) { return a %= b; }
template <ZWideInteger T>
CUInt64 operator+(CUInt64, T) = delete;
template <ZWideInteger T>
CUInt64 operator-(CUInt64, T) = delete;
template <ZWideInteger T>
CUInt64 operator*(CUInt64, T) = delete;
template <ZWideInteger T>
CUInt64 operator/(CUInt64, T) = delete;
template <ZWideInteger T>
std::uint32_t operator%(CUInt64, T) = delete;
constexpr bool operator==(std::uint32_t a, const CUInt64& b) { return b == a; }
constexpr bool operator!=(std::uint32_t a, const CUInt64& b) { return b != a; }

// The low 32 bits of a value given by address.
constexpr std::uint32_t GetLow(const CUInt64* v) { return v->Low(); }

// ⌈value / unit⌉ × unit.
constexpr CUInt64 RoundUp64(const CUInt64& value, std::uint32_t unit) {
  if (unit == 0) return value;
  const std::uint64_t v = value.Value();
  const std::uint64_t rest = v % unit;
  return CUInt64::FromValue(rest ? v + (unit - rest) : v);
}
// ⌈value / unit⌉.
constexpr CUInt64 DivRoundUp64(const CUInt64& value, std::uint32_t unit) {
  if (unit == 0) return CUInt64::AllOnes();
  const std::uint64_t v = value.Value();
  return CUInt64::FromValue(v / unit + (v % unit != 0));
}
// ⌈value / unit⌉ in 32 bits. Computed without forming value + unit − 1, which
// would wrap for values near 2^32 and give a far too small result.
constexpr std::uint32_t DivRoundUp(const std::uint32_t& value, std::uint32_t unit) {
  if (unit == 0) return 0xFFFFFFFFu;
  return value / unit + (value % unit != 0);
}
// ⌈value / unit⌉ × unit in 32 bits; a result past 2^32 − 1 wraps, as 32-bit
// arithmetic does.
constexpr std::uint32_t RoundUpTo(std::uint32_t value, std::uint32_t unit) {
  return unit ? DivRoundUp(value, unit) * unit : value;
}
// Rounds up to a multiple of a power of two: value + unit − 1 with the low
// bits cleared.
constexpr CUInt64 RoundUpPow2(const CUInt64& value, std::uint32_t unit) {
  const std::uint64_t u = unit ? unit : 1;
  return CUInt64::FromValue((value.Value() + u - 1) & ~(u - 1));
}

// Remembers a 32-bit variable and its value, so a caller can change it for a
// while and put it back with Restore.
class CTempValue {
 public:
  explicit CTempValue(std::uint32_t& variable) : m_variable(&variable), m_saved(variable) {}
  void Set(std::uint32_t value) { *m_variable = value; }
  void Restore() { *m_variable = m_saved; }
  std::uint32_t Saved() const { return m_saved; }

 private:
  std::uint32_t* m_variable;
  std::uint32_t m_saved;
};
