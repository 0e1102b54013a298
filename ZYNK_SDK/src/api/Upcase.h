#pragma once
// Case-insensitive comparison of UTF-16 names and the upper-case tables the
// NTFS formatter writes. Surrogates are compared as themselves.
#include <cstdint>

namespace ZYNK {

// The case table of Windows NT to XP; what every comparison here uses.
std::uint16_t UpcaseCharNt(std::uint16_t c);
// The case table of Windows 6.x, used only to build $UpCase for such volumes.
std::uint16_t UpcaseCharVista(std::uint16_t c);
inline std::uint16_t UpcaseChar(std::uint16_t c) { return UpcaseCharNt(c); }

// Upper-cases `count` units in place (no terminator needed or written).
void UpcaseString(std::uint16_t* chars, std::uint32_t count);

// Negative, zero or positive by upper-case unit value (or the units
// themselves when exact), then by length.
std::int32_t CompareUnicodeNames(const std::uint16_t* name1, std::uint32_t length1, const std::uint16_t* name2,
                                 std::uint32_t length2, std::uint8_t exact);

// Fills a 65,536-entry table (kind 2 the Vista table, any other the NT
// table) when one is given; answers its size in bytes either way.
std::uint32_t BuildUpcaseTable(std::uint32_t kind, std::uint16_t* table);

}  // namespace ZYNK
