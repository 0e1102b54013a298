#pragma once
// Name rules shared by the image file systems, and UTF-8/UTF-16 conversion of
// host names.
#include <cstddef>
#include <cstdint>
#include <string>

bool IsForbiddenNameChar(char16_t unit);
void ReplaceForbiddenNameChars(char16_t* text);
void ReplaceForbiddenNameCharsBE(char16_t* text);
void ReplaceNonDCharacters(char* text);

// UTF-8 to UTF-16 (host order); bytes that are not UTF-8 are taken as
// Latin-1, so every host name converts.
std::u16string CdbUtf8ToUtf16(const std::string& text);
std::string CdbUtf16ToUtf8(const char16_t* text, size_t units);
inline std::string CdbUtf16ToUtf8(const std::u16string& text) { return CdbUtf16ToUtf8(text.data(), text.size()); }

// Whether a name read from an image may become one component of a host path:
// not empty, not "." or "..", no '/' and no NUL.
bool CdbIsSafePathComponent(const std::string& name);
