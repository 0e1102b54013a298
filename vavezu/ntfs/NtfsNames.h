#pragma once
// Comparison of NTFS names (UTF-16, any alignment in their buffers).
#include <cstdint>

// Negative, zero or positive like a string comparison: unit by unit, through
// the built-in upper-case table unless exact, then by length. Two empty names
// (null or length 0) are equal.
int NtfsNameCompare(const void* a, std::uint32_t aLength, const void* b, std::uint32_t bLength, bool exact);
// A name against the name inside a $FILE_NAME value, without regard to case;
// a null name or value compares equal.
int CompareWithFileName(const void* name, std::uint32_t length, const std::uint8_t* fileNameValue);
