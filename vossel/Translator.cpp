// Translation catalogues per language, getTranslation for the driver's texts
// and the interface language of settings.xml.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

#include "vossel/Catalogue.h"
#include "vossel/ModuleState.h"
#include "vossel/TextEscape.h"
#include "vossel/vossel.h"

namespace vossel {
namespace {

// One UTF-8 copy per distinct translation: a progress line translated again
// and again costs its text once, not once per call.
std::unordered_set<std::string>& TranslationCache() {
  static std::unordered_set<std::string> cache;
  return cache;
}

char g_resLang[3] = {'e', 'n', '\0'};
bool g_resLangRead = false;

constexpr std::size_t kMaxSettingsXmlBytes = 512000;
constexpr std::size_t kLocaleCodeOffset = 17;  // from the start of "<Locale>"
constexpr std::size_t kLocaleMinRemaining = 20;

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void ReadResLang() {
  std::FILE* f = std::fopen("./settings.xml", "r");
  if (f == nullptr) return;
  std::string data;
  long length = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
  if (length > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
    try {
      data.resize(std::min<std::size_t>(static_cast<std::size_t>(length), kMaxSettingsXmlBytes));
      data.resize(std::fread(data.data(), 1, data.size(), f));
    } catch (const std::bad_alloc&) {
      data.clear();
    }
  }
  std::fclose(f);
  char code[2];
  if (!LocaleOfSettingsXml(data.data(), data.size(), code)) return;
  g_resLang[0] = code[0];
  g_resLang[1] = code[1];
}

}  // namespace

bool LocaleOfSettingsXml(const char* text, std::size_t size, char code[2]) {
  const std::string_view data(text, size);
  const std::size_t at = data.find("<Locale>");
  if (at == std::string_view::npos || data.size() - at < kLocaleMinRemaining) return false;
  const char a = data[at + kLocaleCodeOffset];
  const char b = data[at + kLocaleCodeOffset + 1];
  // Only letters make a language code; anything else keeps "en".
  if (!IsAsciiLetter(a) || !IsAsciiLetter(b)) return false;
  code[0] = Lower(a);
  code[1] = Lower(b);
  return true;
}

ModuleState& State() {
  static ModuleState state;
  return state;
}

void ResetTranslator() {
  ClearCatalogues();
  TranslationCache().clear();
  State() = ModuleState{};
  g_resLang[0] = 'e';
  g_resLang[1] = 'n';
  g_resLang[2] = '\0';
  g_resLangRead = false;
}

}  // namespace vossel

using namespace vossel;

extern "C" {

VOSSEL_API std::int32_t LoadTranslator(const char* languageCode) {
  LoadCustomStrings("");
  if (languageCode == nullptr) return 0;
  const std::size_t len = std::strlen(languageCode);
  if (len == 0 || len > 2) return 0;
  const std::string code(languageCode, len);
  const std::string own = "./resource/lang/vossel_" + code + ".qm";
  const std::string driver = "./resource/lang/zynk_" + code + ".qm";
  State().messageCatalogue = LoadCatalogue(own.c_str());
  State().driverCatalogue = LoadCatalogue(driver.c_str());
  return State().messageCatalogue != -1 ? 1 : 0;
}

VOSSEL_API std::int32_t UnLoadTranslator(void) {
  if (State().messageCatalogue == -1) return 0;
  return UnloadCatalogue(State().messageCatalogue) ? 1 : 0;
}

VOSSEL_API const char* getTranslation(const char* text, std::int32_t* key) {
  if (text == nullptr) text = "";
  const char* result = text;
  const std::uint32_t hash = ElfHash(text);
  std::string utf8;
  if (LookupCatalogue(State().driverCatalogue, hash, utf8) ||
      LookupCatalogue(State().messageCatalogue, hash, utf8)) {
    // The driver formats the result with its own arguments.
    if (SameConversions(text, utf8.c_str())) {
      try {
        result = TranslationCache().insert(std::move(utf8)).first->c_str();
      } catch (const std::bad_alloc&) {
        result = text;
      }
    }
  }
  State().lastTranslation = result;
  if (key != nullptr) *key = VOSSEL_LAST_TRANSLATION_KEY;
  return result;
}

VOSSEL_API const char* getResLang(void) {
  if (!g_resLangRead) {
    g_resLangRead = true;
    ReadResLang();
  }
  return g_resLang;
}

}  // extern "C"
