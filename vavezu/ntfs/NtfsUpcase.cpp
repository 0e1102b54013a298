#include "vavezu/ntfs/NtfsUpcase.h"

#include <array>
#include <cstdlib>

namespace {

struct UpcaseRange {
  std::uint16_t first, last, index;
};
// Twelve ranges; their values stand one after another in one array.
constexpr UpcaseRange kRanges[] = {
    {0x0061, 0x007A, 0},    {0x00E0, 0x0217, 26},   {0x0253, 0x0292, 338},  {0x03AC, 0x03EF, 402},
    {0x0430, 0x04F9, 470},  {0x0561, 0x0586, 672},  {0x10D0, 0x10F5, 710},  {0x1E01, 0x1F7D, 748},
    {0x1FB0, 0x1FE5, 1129}, {0x2170, 0x217F, 1183}, {0x24D0, 0x24E9, 1199}, {0xFF41, 0xFF5A, 1225},
};
constexpr std::uint32_t kValueCount = 1251;

// The characters that change, as spans: every `step`-th unit from first to
// last maps to itself plus delta. Every other unit of the ranges maps to
// itself. The values array is built from these at compile time.
struct Change {
  std::uint16_t first, last, step;
  std::int32_t delta;
};
constexpr Change kChanges[] = {
    {0x0061, 0x007A, 1, -0x20}, {0x00E0, 0x00F6, 1, -0x20}, {0x00F8, 0x00FE, 1, -0x20}, {0x00FF, 0x00FF, 1, 0x0178 - 0x00FF},
    {0x0101, 0x012F, 2, -1},    {0x0133, 0x0137, 2, -1},    {0x013A, 0x0148, 2, -1},    {0x014B, 0x0177, 2, -1},
    {0x017A, 0x017E, 2, -1},    {0x0183, 0x0185, 2, -1},    {0x0188, 0x0188, 1, -1},    {0x018C, 0x018C, 1, -1},
    {0x0192, 0x0192, 1, -1},    {0x0199, 0x0199, 1, -1},    {0x01A1, 0x01A5, 2, -1},    {0x01A8, 0x01A8, 1, -1},
    {0x01AD, 0x01AD, 1, -1},    {0x01B0, 0x01B0, 1, -1},    {0x01B4, 0x01B6, 2, -1},    {0x01B9, 0x01B9, 1, -1},
    {0x01BD, 0x01BD, 1, -1},    {0x01C6, 0x01C6, 1, -2},    {0x01C9, 0x01C9, 1, -2},    {0x01CC, 0x01CC, 1, -2},
    {0x01CE, 0x01DC, 2, -1},    {0x01DD, 0x01DD, 1, 0x018E - 0x01DD}, {0x01DF, 0x01EF, 2, -1}, {0x01F3, 0x01F3, 1, -2},
    {0x01F5, 0x01F5, 1, -1},    {0x01FB, 0x0217, 2, -1},    {0x0253, 0x0253, 1, 0x0181 - 0x0253},
    {0x0254, 0x0254, 1, 0x0186 - 0x0254}, {0x0256, 0x0257, 1, -0xCD}, {0x0259, 0x0259, 1, 0x018F - 0x0259},
    {0x025B, 0x025B, 1, 0x0190 - 0x025B}, {0x0260, 0x0260, 1, 0x0193 - 0x0260}, {0x0263, 0x0263, 1, 0x0194 - 0x0263},
    {0x0268, 0x0268, 1, 0x0197 - 0x0268}, {0x0269, 0x0269, 1, 0x0196 - 0x0269}, {0x026F, 0x026F, 1, 0x019C - 0x026F},
    {0x0272, 0x0272, 1, 0x019D - 0x0272}, {0x0275, 0x0275, 1, 0x019F - 0x0275}, {0x0283, 0x0283, 1, 0x01A9 - 0x0283},
    {0x0288, 0x0288, 1, 0x01AE - 0x0288}, {0x028A, 0x028B, 1, -0xD9}, {0x0292, 0x0292, 1, 0x01B7 - 0x0292},
    {0x03AC, 0x03AC, 1, 0x0386 - 0x03AC}, {0x03AD, 0x03AF, 1, -0x25}, {0x03B1, 0x03C1, 1, -0x20},
    {0x03C2, 0x03C2, 1, 0x03A3 - 0x03C2}, {0x03C3, 0x03CB, 1, -0x20}, {0x03CC, 0x03CC, 1, 0x038C - 0x03CC},
    {0x03CD, 0x03CE, 1, -0x3F}, {0x03E3, 0x03EF, 2, -1},    {0x0430, 0x044F, 1, -0x20}, {0x0451, 0x045C, 1, -0x50},
    {0x045E, 0x045F, 1, -0x50}, {0x0461, 0x0481, 2, -1},    {0x0491, 0x04BF, 2, -1},    {0x04C2, 0x04C4, 2, -1},
    {0x04C8, 0x04C8, 1, -1},    {0x04CC, 0x04CC, 1, -1},    {0x04D1, 0x04EB, 2, -1},    {0x04EF, 0x04F5, 2, -1},
    {0x04F9, 0x04F9, 1, -1},    {0x0561, 0x0586, 1, -0x30}, {0x1E01, 0x1E95, 2, -1},    {0x1EA1, 0x1EF9, 2, -1},
    {0x1F00, 0x1F07, 1, 0x8},   {0x1F10, 0x1F15, 1, 0x8},   {0x1F20, 0x1F27, 1, 0x8},   {0x1F30, 0x1F37, 1, 0x8},
    {0x1F40, 0x1F45, 1, 0x8},   {0x1F51, 0x1F57, 2, 0x8},   {0x1F60, 0x1F67, 1, 0x8},   {0x1F70, 0x1F71, 1, 0x4A},
    {0x1F72, 0x1F75, 1, 0x56},  {0x1F76, 0x1F77, 1, 0x64},  {0x1F78, 0x1F79, 1, 0x80},  {0x1F7A, 0x1F7B, 1, 0x70},
    {0x1F7C, 0x1F7D, 1, 0x7E},  {0x1FB0, 0x1FB1, 1, 0x8},   {0x1FD0, 0x1FD1, 1, 0x8},   {0x1FE0, 0x1FE1, 1, 0x8},
    {0x1FE5, 0x1FE5, 1, 0x1FEC - 0x1FE5}, {0x2170, 0x217F, 1, -0x10}, {0x24D0, 0x24E9, 1, -0x1A},
    {0xFF41, 0xFF5A, 1, -0x20},
};

constexpr std::array<std::uint16_t, kValueCount> MakeValues() {
  std::array<std::uint16_t, kValueCount> values{};
  for (const UpcaseRange& r : kRanges)
    for (std::uint32_t c = r.first; c <= r.last; ++c) values[r.index + (c - r.first)] = static_cast<std::uint16_t>(c);
  for (const Change& change : kChanges) {
    for (std::uint32_t c = change.first; c <= change.last; c += change.step) {
      for (const UpcaseRange& r : kRanges)
        if (c >= r.first && c <= r.last)
          values[r.index + (c - r.first)] = static_cast<std::uint16_t>(static_cast<std::int32_t>(c) + change.delta);
    }
  }
  return values;
}
constexpr std::array<std::uint16_t, kValueCount> kValues = MakeValues();

constexpr std::uint32_t CountChanged() {
  std::uint32_t n = 0;
  for (const UpcaseRange& r : kRanges)
    for (std::uint32_t c = r.first; c <= r.last; ++c) n += kValues[r.index + (c - r.first)] != c;
  return n;
}
static_assert(kRanges[11].index + (kRanges[11].last - kRanges[11].first) + 1 == kValueCount);
static_assert(CountChanged() == 636);

constexpr std::uint32_t kTableUnits = 65536;

}  // namespace

std::uint16_t NtfsUpcaseChar(std::uint16_t unit) {
  for (const UpcaseRange& r : kRanges) {
    if (unit < r.first) break;
    if (unit <= r.last) return kValues[r.index + (unit - r.first)];
  }
  return unit;
}

std::uint16_t NtfsDowncaseChar(std::uint16_t unit) {
  std::uint16_t single = unit;
  for (const Change& change : kChanges) {
    const std::int32_t lower = static_cast<std::int32_t>(unit) - change.delta;
    if (lower < change.first || lower > change.last || (lower - change.first) % change.step != 0) continue;
    if (change.first != change.last) return static_cast<std::uint16_t>(lower);
    if (single == unit) single = static_cast<std::uint16_t>(lower);
  }
  return single;
}

bool NtfsIsUpcase(const std::uint16_t* text, std::uint32_t length) {
  if (!text) return true;
  for (std::uint32_t i = 0; i < length; ++i)
    if (NtfsUpcaseChar(text[i]) != text[i]) return false;
  return true;
}

void NtfsUpcaseString(std::uint16_t* text) {
  if (!text) return;
  for (; *text; ++text) *text = NtfsUpcaseChar(*text);
}

std::uint32_t NtfsBuildUpcaseTable(std::uint16_t** table, std::uint32_t* size, bool sizeOnly) {
  if (!sizeOnly) {
    auto* t = static_cast<std::uint16_t*>(std::malloc(kTableUnits * sizeof(std::uint16_t)));
    if (!t) return 1;
    for (std::uint32_t u = 0; u < kTableUnits; ++u) t[u] = static_cast<std::uint16_t>(u);
    for (const UpcaseRange& r : kRanges)
      for (std::uint32_t c = r.first; c <= r.last; ++c) t[c] = kValues[r.index + (c - r.first)];
    if (table) *table = t; else std::free(t);
  }
  if (size) *size = kTableUnits * sizeof(std::uint16_t);
  return 0;
}
