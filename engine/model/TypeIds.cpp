#include "engine/model/TypeIds.h"

#include <cstring>

namespace {
bool In(std::uint8_t id, const std::uint8_t* set, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (set[i] == id) return true;
  return false;
}

const std::uint8_t kInverted[] = {0x03, 0x28, 0x29, 0x8F, 0xCB, 0xCE, 0xEE};
const std::uint8_t kFixed[] = {0x05, 0x0F, 0x44, 0x45, 0xA7, 0xA8};
const std::uint8_t kKnown[] = {0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C,
                               0x0E, 0x0F, 0x27, 0x42, 0x82, 0x83, 0xAF, 0xBC};
const std::uint8_t kService[] = {0x0A, 0x12, 0x84, 0xA0, 0xDE, 0xFE};
const std::uint8_t kTableList[] = {0x01, 0x04, 0x06, 0x0E, 0x05, 0x0F, 0x0B, 0x0C, 0x07, 0x07, 0x83,
                                   0x82, 0x82, 0x0A, 0x63, 0x65, 0x67, 0x68, 0x69, 0x86, 0x87, 0xA5};

// Builds the stored (mixed-endian) byte order of a textual GUID's fields.
struct G {
  std::uint8_t b[16];
};
constexpr G Guid(std::uint32_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d, std::uint64_t e) {
  G g{};
  for (int i = 0; i < 4; ++i) g.b[i] = static_cast<std::uint8_t>(a >> (8 * i));
  for (int i = 0; i < 2; ++i) g.b[4 + i] = static_cast<std::uint8_t>(b >> (8 * i));
  for (int i = 0; i < 2; ++i) g.b[6 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  g.b[8] = static_cast<std::uint8_t>(d >> 8);
  g.b[9] = static_cast<std::uint8_t>(d);
  for (int i = 0; i < 6; ++i) g.b[10 + i] = static_cast<std::uint8_t>(e >> (8 * (5 - i)));
  return g;
}

struct NamedGuid {
  G guid;
  std::uint32_t message;
};
const NamedGuid kNames[] = {
    {{{0x67, 0xA8, 0x3A, 0xDC, 0x3F, 0xF1, 0x13, 0x4A, 'V', 'A', 'N', 'D', 'R', 'E', 'L', 0xBC}}, 1755},
    {G{}, 1756},
    {Guid(0xC12A7328, 0xF81F, 0x11D2, 0xBA4B, 0x00A0C93EC93B), 1757},
    {Guid(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C0, 0x68B6B72699C7), 1758},
    {Guid(0x48465300, 0x0000, 0x11AA, 0xAA11, 0x00306543ECAC), 1759},
    {Guid(0x024DEE41, 0x33E7, 0x11D3, 0x9D69, 0x0008C781F39F), 1760},
    {Guid(0xE3C9E316, 0x0B5C, 0x4DB8, 0x817D, 0xF92DF00215AE), 1761},
    {Guid(0xA19D880F, 0x05FC, 0x4D3B, 0xA006, 0x743F0F84911E), 1762},
    {Guid(0x0657FD6D, 0xA4AB, 0x43C4, 0x84E5, 0x0933C84B4F4F), 1763},
    {Guid(0xE6D6D379, 0xF507, 0x44C2, 0xA23C, 0x238F2A3DF928), 1764},
    {Guid(0xAF9B60A0, 0x1431, 0x4F62, 0xBC68, 0x3311714A69AD), 1765},
    {Guid(0x5808C8AA, 0x7E8F, 0x42E0, 0x85D2, 0xE1E90434CFB3), 1766},
};
}  // namespace

const std::uint8_t kVorlaneTypeGuid[16] = {0x67, 0xA8, 0x3A, 0xDC, 0x3F, 0xF1, 0x13, 0x4A,
                                           'V',  'A',  'N',  'D',  'R',  'E',  'L',  0xBC};
const std::uint8_t kEfiSystemTypeGuid[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                             0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

TypeIdClass ClassOfTypeId(std::uint8_t id) {
  const std::uint8_t masked = id & 0xEF;
  if (In(masked, kInverted, sizeof kInverted)) return TypeIdClass::kInverted;
  if (In(masked, kFixed, sizeof kFixed)) return TypeIdClass::kFixed;
  return TypeIdClass::kOrdinary;
}

std::uint8_t HiddenTypeId(std::uint8_t id) {
  switch (ClassOfTypeId(id)) {
    case TypeIdClass::kOrdinary: return id | 0x10;
    case TypeIdClass::kInverted: return id & 0xEF;
    case TypeIdClass::kFixed: break;
  }
  return id;
}

std::uint8_t UnhiddenTypeId(std::uint8_t id) {
  switch (ClassOfTypeId(id)) {
    case TypeIdClass::kOrdinary: return id & 0xEF;
    case TypeIdClass::kInverted: return id | 0x10;
    case TypeIdClass::kFixed: break;
  }
  return id;
}

bool IsHiddenTypeId(std::uint8_t id) { return id != UnhiddenTypeId(id); }
bool IsKnownTypeId(std::uint8_t id) { return In(id, kKnown, sizeof kKnown); }
bool IsServiceTypeId(std::uint8_t id) { return In(id, kService, sizeof kService); }
bool IsExtendedTypeId(std::uint8_t id) {
  std::uint8_t u = UnhiddenTypeId(id);
  return u == 0x05 || u == 0x0F;
}
bool IsFatTypeId(std::uint8_t id) { return id == 0x01 || id == 0x04 || id == 0x06 || id == 0x0B || id == 0x0C; }
bool IsTableListTypeId(std::uint8_t id) { return In(id, kTableList, sizeof kTableList); }

std::uint32_t GptTypeNameMessage(const std::uint8_t guid[16]) {
  if (!guid) return 0;
  for (const NamedGuid& n : kNames)
    if (std::memcmp(n.guid.b, guid, 16) == 0) return n.message;
  return 0;
}
