#pragma once
// UTF-16 names (unsigned 16-bit units, zero-terminated) and byte strings of
// the NTFS and FAT engines. Nothing here allocates; null pointers are
// answered as each routine says.
#include <cstdint>

// Units before the terminator; 0 for null.
std::uint32_t WStrLen(const std::uint16_t* s);
// The first unit equal to c, never the terminator; null when none.
const std::uint16_t* WStrChr(const std::uint16_t* s, std::uint16_t c);
// Compares unit by unit in upper case, up to the first difference or the end
// of a: the difference of the last two upper-cased units, 0 when equal.
int WStrICmp(const std::uint16_t* a, const std::uint16_t* b);
// Turns trailing blanks into terminators; returns s.
std::uint16_t* WStrTrimRight(std::uint16_t* s);
// Copies at most count bytes, each as the unit of the same value (bytes
// 0x80-0xFF become 0x0080-0x00FF), stopping after a NUL: the units before
// the NUL (count when none was met). The destination is terminated only when
// the NUL lies within count. 0 when either pointer is null.
std::uint32_t AnsiToWide(std::uint16_t* dst, std::uint32_t count, const char* src);
// Copies at most count units as their low bytes, stopping after a unit whose
// low byte is 0: the bytes before it. 0 when either pointer is null.
std::uint32_t WideToAnsi(char* dst, std::uint32_t count, const std::uint16_t* src);
