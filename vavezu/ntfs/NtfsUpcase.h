#pragma once
// The built-in upper-case mapping of NTFS names: a short list of UTF-16
// ranges with their upper-case values, for comparing names without a volume's
// $UpCase at hand and for writing a new $UpCase.
#include <cstdint>

// The upper-case form of one unit; units outside every range are unchanged.
std::uint16_t NtfsUpcaseChar(std::uint16_t unit);
// The lower-case form of an upper-case unit, the mapping read backwards
// (of two, the one of a run of letters: U+03A3 gives U+03C3); a unit that
// is no letter's upper case is unchanged.
std::uint16_t NtfsDowncaseChar(std::uint16_t unit);
// True when every unit equals its upper-case form (also for null or empty).
bool NtfsIsUpcase(const std::uint16_t* text, std::uint32_t length);
// Upper-cases a zero-terminated string in place.
void NtfsUpcaseString(std::uint16_t* text);
// Allocates (malloc) the 65,536-unit table and hands it out, unless sizeOnly;
// the size 131,072 is given whenever size is not null. 0, or 1 when the
// allocation fails (nothing is then reported).
std::uint32_t NtfsBuildUpcaseTable(std::uint16_t** table, std::uint32_t* size, bool sizeOnly);
