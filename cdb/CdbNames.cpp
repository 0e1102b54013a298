/*
 * Makes names fit for an image by replacing characters in place, and converts names between UTF-8
 * and UTF-16. The two replacers for UTF-16 text share one test and differ only in the byte order
 * they expect, while the one for 8-bit text keeps its own, narrower set. The path component check
 * changes nothing and only accepts or rejects a name.
 */
#include "cdb/CdbNames.h"

#include "platform/mirlo/Utf.h"

bool IsForbiddenNameChar(char16_t u) {
  if (u <= 31) return true;
  switch (u) {
    case u'\\': case u'/': case u':': case u'*': case u'?': case u'"': case u'<': case u'>': case u'|': case u';':
      return true;
    default:
      return false;
  }
}

void ReplaceForbiddenNameChars(char16_t* text) {
  if (!text) return;
  for (; *text; ++text)
    if (IsForbiddenNameChar(*text)) *text = u'_';
}

// Units are stored byte-swapped: '/' (0x002F) is held as 0x2F00, swapped back for the test, then
// overwritten with 0x5F00, the swapped '_'.
void ReplaceForbiddenNameCharsBE(char16_t* text) {
  if (!text) return;
  for (; *text; ++text) {
    char16_t host = static_cast<char16_t>((*text >> 8) | (*text << 8));
    if (IsForbiddenNameChar(host)) *text = static_cast<char16_t>(u'_' << 8);
  }
}

// Lower case is replaced too: "Read.me" becomes "R___.__".
void ReplaceNonDCharacters(char* text) {
  if (!text) return;
  for (; *text; ++text) {
    char c = *text;
    bool d = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
    if (!d) *text = '_';
  }
}

std::u16string CdbUtf8ToUtf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    char32_t cp = 0;
    const int len = mirlo::DecodeUtf8(s + i, n - i, cp);
    if (len == 0) {
      // A byte that starts no valid character is kept as its own unit.
      out.push_back(static_cast<char16_t>(s[i]));
      ++i;
      continue;
    }
    mirlo::AppendUtf16(out, cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string CdbUtf16ToUtf8(const char16_t* text, size_t units) {
  std::string out;
  // The loop has no increment of its own and relies on NextUtf16 to move i forward.
  for (size_t i = 0; i < units;) mirlo::AppendUtf8(out, mirlo::NextUtf16(text, units, i));
  return out;
}

bool CdbIsSafePathComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}
