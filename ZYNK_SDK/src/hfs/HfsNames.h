#pragma once
// HFS+ names: the catalog's name orders (case-folding and binary), the
// text-encoding hint stored with a new name, and the conversion between host
// names and the decomposed form that HFS+ stores.
#include <cstdint>

namespace ZYNK {

// Folded value of one unit in the case-folding order (0 for an ignorable
// unit, 0xFFFF for NUL).
std::uint16_t HfsFoldChar(std::uint16_t c);
// -1, 0 or 1 in the case-folding order (ignorable units skipped).
int HfsFastUnicodeCompare(const std::uint16_t* a, std::uint32_t la, const std::uint16_t* b, std::uint32_t lb);
// The difference of the first differing units, else la - lb.
int HfsBinaryCompare(const std::uint16_t* a, std::uint32_t la, const std::uint16_t* b, std::uint32_t lb);
int HfsCompareNames(const std::uint16_t* a, std::uint32_t la, const std::uint16_t* b, std::uint32_t lb,
                    bool binary);

// Mac text-encoding number for a new name: 0 Roman, 1 Japanese, 2
// traditional Chinese, 3 Korean, 4 Arabic, 5 Hebrew, 6 Greek, 7 Cyrillic,
// 21 Thai, 25 simplified Chinese, 126 Unicode.
std::uint32_t HfsGetTextEncoding(const std::uint16_t* name, std::uint32_t length, std::uint32_t defaultEncoding,
                                 int* preferredMask, const bool* keepDefaultForDiacritics);

bool HfsNeedsDecomposition(const std::uint16_t* name, std::uint32_t length);
bool HfsNeedsComposition(const std::uint16_t* name, std::uint32_t length);
// Host to stored form: decomposed, NUL as U+2400, ':' and '/' swapped (a
// stored '/' is a host ':'). True when the whole result fit; the full
// length is counted either way.
bool HfsNameFromHost(const std::uint16_t* host, std::uint32_t length, std::uint16_t* out, std::uint32_t* outLength,
                     std::uint32_t capacity);
// Stored form to host: composed, marks in canonical order, U+2400 as NUL
// and '/' and ':' swapped back, so a stored name never shows a separator.
bool HfsNameToHost(const std::uint16_t* name, std::uint32_t length, std::uint16_t* out, std::uint32_t* outLength,
                   std::uint32_t capacity);
// Units of the stored form of one character (0 when it does not decompose).
std::uint32_t HfsDecomposeChar(std::uint16_t c, std::uint16_t out[4]);
// The character composed of base and mark, or 0.
std::uint16_t HfsComposeChars(std::uint16_t base, std::uint16_t mark);
std::uint8_t HfsCombiningClass(std::uint16_t c);

}  // namespace ZYNK
