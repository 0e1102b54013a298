#include "vossel/TextEscape.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace vossel {
namespace {

struct EscapeRule {
  const char* chars;
  const char* token;
};

// The order matters: ">" and "<" go before "<br>", so "<br>" is stored as
// "{_LT_}br{_GT_}", which is how catalogues hold it.
constexpr EscapeRule kRules[] = {
    {"&", "{_AMP_}"},  {"'", "{_APS_}"},  {"\"", "{_QUOTE_}"}, {">", "{_GT_}"},   {"<", "{_LT_}"},
    {"<br>", "{_BR_}"}, {"\r", "{_CR_}"}, {"\n", "{_NL_}"},    {"\a", "{_BELL_}"}, {"\t", "{_TAB_}"},
};

char* ApplyRules(const char* text, bool escape) {
  const char* current = text;
  for (const EscapeRule& rule : kRules) {
    const char* from = escape ? rule.chars : rule.token;
    const char* to = escape ? rule.token : rule.chars;
    char* next = ReplaceAll(current, from, to);
    if (next == nullptr) {
      FreeIfCopy(current, text);
      return nullptr;
    }
    if (next != current) {
      FreeIfCopy(current, text);
      current = next;
    }
  }
  return const_cast<char*>(current);
}

// The conversion characters of a printf format, "%%" left out.
std::string Conversions(const char* format, bool& hasN) {
  std::string out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    // Flags, width, precision, positional index and length modifiers.
    while (*p != '\0' && std::strchr("0123456789$#-+ '.*hlLqjzt", *p) != nullptr) {
      if (*p == '*') out.push_back('*');
      ++p;
    }
    if (*p == '\0') break;
    if (*p == 'n') hasN = true;
    out.push_back(*p);
  }
  return out;
}

}  // namespace

char* ReplaceAll(const char* text, const char* pattern, const char* replacement) {
  if (text == nullptr || pattern == nullptr || replacement == nullptr) return const_cast<char*>(text);
  const std::size_t patLen = std::strlen(pattern);
  const std::size_t repLen = std::strlen(replacement);
  if (*text == '\0' || patLen == 0 || repLen == 0) return const_cast<char*>(text);
  std::size_t hits = 0;
  for (const char* p = std::strstr(text, pattern); p != nullptr; p = std::strstr(p + patLen, pattern)) ++hits;
  if (hits == 0) return const_cast<char*>(text);
  const std::size_t textLen = std::strlen(text);
  const std::size_t outLen = textLen - hits * patLen + hits * repLen;
  char* out = static_cast<char*>(std::calloc(outLen + 1, 1));
  if (out == nullptr) return nullptr;
  char* w = out;
  const char* r = text;
  for (const char* p = std::strstr(r, pattern); p != nullptr; p = std::strstr(r, pattern)) {
    std::memcpy(w, r, static_cast<std::size_t>(p - r));
    w += p - r;
    std::memcpy(w, replacement, repLen);
    w += repLen;
    r = p + patLen;
  }
  std::memcpy(w, r, std::strlen(r));
  return out;
}

char* EscapeText(const char* text) { return ApplyRules(text, true); }
char* UnescapeText(const char* text) { return ApplyRules(text, false); }

void FreeIfCopy(const char* result, const char* original) {
  if (result != nullptr && result != original) std::free(const_cast<char*>(result));
}

bool SameConversions(const char* original, const char* translation) {
  bool originalN = false;
  bool translatedN = false;
  const std::string a = Conversions(original, originalN);
  const std::string b = Conversions(translation, translatedN);
  return !translatedN && a == b;
}

}  // namespace vossel
