// Name rules of the hive: the upper-case table that orders subkey indexes,
// name comparison, the "lh" hash and the stored name form.
#include <array>

#include "reg/src/RegHive.h"

namespace {

// Upper-case deltas for U+0000-U+05FF, U+1E00-U+1FFF and the few small ranges
// above, built once from pair and offset rules. Characters the table leaves
// alone (U+00B5, U+0131, U+017F, U+01C5, U+0450, U+045D, ...) match what
// Windows stores in its hives, so index order stays the one it expects.
class CUpcaseTable {
 public:
  CUpcaseTable() {
    low_.fill(0);
    ext_.fill(0);
    Range(0x61, 0x7A, -32);
    Range(0xE0, 0xF6, -32);
    Range(0xF8, 0xFE, -32);
    Set(0xFF, 0x178);
    // Latin Extended-A: pairs upper/lower.
    Pairs(0x100, 0x12F);
    Pairs(0x132, 0x137);
    Pairs(0x139, 0x148, true);
    Pairs(0x14A, 0x177);
    Pairs(0x179, 0x17E, true);
    // Latin Extended-B.
    for (unsigned c : {0x183u, 0x185u, 0x188u, 0x18Cu, 0x192u, 0x199u, 0x1A1u, 0x1A3u, 0x1A5u, 0x1A8u,
                       0x1ADu, 0x1B0u, 0x1B4u, 0x1B6u, 0x1B9u, 0x1BDu, 0x1F5u})
      Set(c, c - 1);
    Set(0x1C6, 0x1C4);
    Set(0x1C9, 0x1C7);
    Set(0x1CC, 0x1CA);
    Pairs(0x1CD, 0x1DC, true);
    Set(0x1DD, 0x18E);
    Pairs(0x1DE, 0x1EF);
    Set(0x1F3, 0x1F1);
    Pairs(0x1FA, 0x217);
    const unsigned ipa[][2] = {{0x253, 0x181}, {0x254, 0x186}, {0x256, 0x189}, {0x257, 0x18A},
                               {0x259, 0x18F}, {0x25B, 0x190}, {0x260, 0x193}, {0x263, 0x194},
                               {0x268, 0x197}, {0x269, 0x196}, {0x26F, 0x19C}, {0x272, 0x19D},
                               {0x275, 0x19F}, {0x283, 0x1A9}, {0x288, 0x1AE}, {0x28A, 0x1B1},
                               {0x28B, 0x1B2}, {0x292, 0x1B7}};
    for (const auto& p : ipa) Set(p[0], p[1]);
    // Greek.
    Set(0x3AC, 0x386);
    Range(0x3AD, 0x3AF, -37);
    Range(0x3B1, 0x3C1, -32);
    Set(0x3C2, 0x3A3);
    Range(0x3C3, 0x3CB, -32);
    Set(0x3CC, 0x38C);
    Set(0x3CD, 0x38E);
    Set(0x3CE, 0x38F);
    Pairs(0x3E2, 0x3EF);
    // Cyrillic; U+0450 and U+045D have no upper case in this table.
    Range(0x430, 0x44F, -32);
    Range(0x451, 0x45C, -80);
    Range(0x45E, 0x45F, -80);
    Pairs(0x460, 0x481);
    Pairs(0x490, 0x4BF);
    Pairs(0x4C1, 0x4C4, true);
    Pairs(0x4C7, 0x4C8, true);
    Pairs(0x4CB, 0x4CC, true);
    Pairs(0x4D0, 0x4EB);
    Pairs(0x4EE, 0x4F5);
    Pairs(0x4F8, 0x4F9);
    // Armenian.
    Range(0x561, 0x586, -48);
    // Latin Extended Additional (U+1E9E stays as it is).
    Pairs(0x1E00, 0x1E95);
    Pairs(0x1EA0, 0x1EF9);
    // Greek Extended.
    for (unsigned base : {0x1F00u, 0x1F10u, 0x1F20u, 0x1F30u, 0x1F40u, 0x1F60u, 0x1F80u, 0x1F90u, 0x1FA0u}) {
      unsigned n = (base == 0x1F10 || base == 0x1F40) ? 6 : 8;
      Range(base, base + n - 1, 8);
    }
  }

  std::uint16_t Upcase(std::uint16_t c) const {
    if (c <= 96) return c;
    if (c <= 122) return static_cast<std::uint16_t>(c - 32);
    if (c < 0x600) return static_cast<std::uint16_t>(c + low_[c]);
    if (c >= 0x1E00 && c < 0x2000) return static_cast<std::uint16_t>(c + ext_[c - 0x1E00]);
    if (c >= 0x2170 && c <= 0x217F) return static_cast<std::uint16_t>(c - 16);
    if (c >= 0x24D0 && c <= 0x24E9) return static_cast<std::uint16_t>(c - 26);
    if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<std::uint16_t>(c - 32);
    return c;
  }

 private:
  void Set(unsigned lower, unsigned upper) {
    auto d = static_cast<std::uint16_t>(upper - lower);
    if (lower < 0x600) low_[lower] = d;
    else ext_[lower - 0x1E00] = d;
  }
  void Range(unsigned from, unsigned to, int delta) {
    for (unsigned c = from; c <= to; ++c) Set(c, static_cast<unsigned>(static_cast<int>(c) + delta));
  }
  // Alternating upper/lower pairs; `oddUpper` when the upper case of a pair
  // sits at the odd code point.
  void Pairs(unsigned from, unsigned to, bool oddUpper = false) {
    for (unsigned c = from; c <= to; ++c)
      if ((c & 1) == (oddUpper ? 0u : 1u)) Set(c, c - 1);
  }
  std::array<std::uint16_t, 0x600> low_;
  std::array<std::uint16_t, 0x200> ext_;
};

const CUpcaseTable& Table() {
  static const CUpcaseTable table;
  return table;
}

}  // namespace

std::uint16_t RegUpcase(std::uint16_t c) { return Table().Upcase(c); }

int RegCompareNames(const RegName& a, const RegName& b) {
  const CUpcaseTable& t = Table();
  std::uint32_t n = a.length < b.length ? a.length : b.length;
  for (std::uint32_t i = 0; i < n; ++i) {
    int d = static_cast<int>(t.Upcase(a.At(i))) - static_cast<int>(t.Upcase(b.At(i)));
    if (d) return d;
  }
  return static_cast<int>(a.length) - static_cast<int>(b.length);
}

std::uint32_t RegNameHash(const RegName& name) {
  const CUpcaseTable& t = Table();
  std::uint32_t h = 0;
  for (std::uint32_t i = 0; i < name.length; ++i) h = h * 37 + t.Upcase(name.At(i));
  return h;
}

std::uint32_t RegStoreName(const RegName& name, std::uint8_t* out, bool* eightBit) {
  bool narrow = true;
  if (name.utf16)
    for (std::uint32_t i = 0; i < name.length && narrow; ++i) narrow = name.At(i) < 256;
  *eightBit = narrow;
  std::uint32_t bytes = narrow ? name.length : name.length * 2;
  if (out) {
    for (std::uint32_t i = 0; i < name.length; ++i) {
      std::uint16_t c = name.At(i);
      if (narrow) {
        out[i] = static_cast<std::uint8_t>(c);
      } else {
        out[2 * i] = static_cast<std::uint8_t>(c);
        out[2 * i + 1] = static_cast<std::uint8_t>(c >> 8);
      }
    }
  }
  return bytes;
}
