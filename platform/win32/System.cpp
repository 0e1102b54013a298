#include "platform/win32/System.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/win32/Errors.h"

namespace {
struct LanguageName {
  const char* code;
  const char* name;
};
constexpr LanguageName kLanguages[] = {
    {"en", "English"}, {"de", "German"},     {"fr", "French"},  {"es", "Spanish"}, {"it", "Italian"},
    {"ru", "Russian"}, {"uk", "Ukrainian"},  {"bg", "Bulgarian"}, {"pl", "Polish"}, {"cs", "Czech"},
    {"pt", "Portuguese"}, {"nl", "Dutch"},   {"ja", "Japanese"}, {"zh", "Chinese"}, {"ko", "Korean"},
    {"sv", "Swedish"}, {"fi", "Finnish"},    {"da", "Danish"},  {"nb", "Norwegian"}, {"tr", "Turkish"},
    {"el", "Greek"},   {"hu", "Hungarian"},  {"sr", "Serbian"},
};

std::string LocaleVariable() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}
}  // namespace

UINT GetOEMCP() {
  const char* v = std::getenv("ZWIN32_OEMCP");
  if (v && *v) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (*end == 0 && n >= 1 && n <= 65535) return static_cast<UINT>(n);
  }
  return 437;
}

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* info) {
  if (!info) return TIME_ZONE_ID_INVALID;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!::localtime_r(&now, &local)) return TIME_ZONE_ID_INVALID;
  info->Bias = static_cast<LONG>(-local.tm_gmtoff / 60);
  return TIME_ZONE_ID_UNKNOWN;
}

int GetLocaleInfoA(DWORD, DWORD type, char* data, int size) {
  if (type != LOCALE_SENGLANGUAGE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string code = LocaleVariable().substr(0, 2);
  const char* name = "English";
  for (const LanguageName& l : kLanguages)
    if (code == l.code) name = l.name;
  const int need = static_cast<int>(std::strlen(name)) + 1;
  if (!data || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size == 0 ? need : 0;
  }
  std::memcpy(data, name, need);
  return need;
}

BOOL SystemParametersInfoA(UINT action, UINT, void* value, UINT) {
  if (!value) return FALSE;
  if (action == SPI_GETKEYBOARDDELAY) *static_cast<int*>(value) = 1;
  else if (action == SPI_GETKEYBOARDSPEED) *static_cast<int*>(value) = 31;
  else return FALSE;
  return TRUE;
}
