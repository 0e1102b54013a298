#include "gui/GuiEnv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/ProgramFolder.h"
#include "vossel/vossel.h"

namespace {
char HelpFilePath[1024];
int g_language = -1;
MAS::Dialog* g_main = nullptr;
GuiImages g_images;
}  // namespace

const char* MessageText(std::uint32_t number) {
  const char* t = getMessage(number);
  return t ? t : "";
}

bool IsMacSkin() { return MAS::TheSkin().name == "MAC"; }
bool IsXpsSkin() { return MAS::TheSkin().name == "XPS"; }
bool IsEmptyText(const char* text) { return text && text[0] == '\0'; }

bool IsBlankText(const char* text) {
  if (!text) return true;
  for (const char* p = text; *p; ++p)
    if (*p != ' ') return false;
  return true;
}

bool FileExists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0;
}

namespace {
// Function-local, so that a static initialiser elsewhere may ask for it.
std::string& ProgramFolderOverride() {
  static std::string folder;
  return folder;
}
}  // namespace

const char* ProgramFolder() {
  if (!ProgramFolderOverride().empty()) return ProgramFolderOverride().c_str();
  static const std::string own = [] {
    const std::string folder = RunningProgramFolder();
    return folder.empty() ? std::string(".") : folder;
  }();
  return own.c_str();
}

void SetProgramFolder(const char* folder) { ProgramFolderOverride() = folder ? folder : ""; }

const char* GetHelpFilePath() {
  HelpFilePath[0] = '\0';
  const char* name = "quelbrin.txt";
  char lang[3];
  GetLangCode(lang);
  // The program's own doc/Vandrel (a build tree's) comes before the
  // installed one, as its etc/allegro does; each in the language first.
  const std::string own = std::string(ProgramFolder()) + "/doc";
  for (const char* folder : {own.c_str(), "/usr/share/doc"}) {
    char candidate[sizeof HelpFilePath];
    for (bool language : {true, false}) {
      if (language) std::snprintf(candidate, sizeof candidate, "%s/Vandrel.%s/%s", folder, lang, name);
      else std::snprintf(candidate, sizeof candidate, "%s/Vandrel/%s", folder, name);
      if (FileExists(candidate)) {
        std::snprintf(HelpFilePath, sizeof HelpFilePath, "%s", candidate);
        return HelpFilePath;
      }
    }
  }
  return HelpFilePath;
}

bool HelpFileExists() { return FileExists(GetHelpFilePath()); }

int ReadTextLine(const char* data, int length, char* out, std::size_t outSize) {
  constexpr int kLineMax = 4096;
  if (!data || length < 0) return -1;
  int end = 0;
  while (end < length && data[end] != '\r' && data[end] != '\n') {
    if (end + 1 >= kLineMax) return -1;  // no room for the line and its terminator
    ++end;
  }
  int consumed = end;
  if (consumed < length) {
    const char first = data[consumed++];
    if (consumed < length && ((first == '\r' && data[consumed] == '\n') || (first == '\n' && data[consumed] == '\r')))
      ++consumed;
  }
  int a = 0, b = end;
  while (a < b && std::isspace(static_cast<unsigned char>(data[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(data[b - 1]))) --b;
  if (b > a && out && outSize > 0) {
    std::size_t n = static_cast<std::size_t>(b - a);
    if (n > outSize - 1) n = outSize - 1;
    std::memcpy(out, data + a, n);
    out[n] = '\0';
  }
  return consumed;
}

bool IsNetworkFsType(const char* type) {
  return type && (std::strcmp(type, "smbfs") == 0 || std::strcmp(type, "cifs") == 0);
}

bool DecodeMountEscapes(char* text) {
  // The mount tables write blank, tab, line feed and backslash of a field
  // as a backslash and three octal digits; each such escape stands for
  // exactly the byte it names.
  if (!text || !*text) return true;
  const std::size_t len = std::strlen(text);
  if (len > 255) return false;
  char DecodedMountField[512];
  std::size_t o = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const char* p = text + i;
    if (p[0] == '\\' && i + 3 < len + 1 && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' &&
        p[3] <= '7') {
      const int v = (p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0');
      if (v != 0) {
        DecodedMountField[o++] = static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    DecodedMountField[o++] = *p;
  }
  DecodedMountField[o] = '\0';
  if (o > 0) std::memcpy(text, DecodedMountField, o + 1);
  return true;
}

void DecodeSmbfsName(char* text) {
  if (!text) return;
  for (char* p = text; *p; ++p)
    if (*p == '_') *p = ' ';
}

void GetLangCode(char* buffer) {
  const char* lang = std::getenv("LANG");
  if (lang && std::strlen(lang) >= 2) {
    buffer[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lang[0])));
    buffer[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(lang[1])));
  } else {
    buffer[0] = 'e';
    buffer[1] = 'n';
  }
  buffer[2] = '\0';
}

int GetInterfaceLanguage() {
  if (g_language >= 0) return g_language;
  // The language part of the locale name decides, whole: "C", "POSIX",
  // "pt_BR" or "sv_SE" are not languages of the program and give English.
  std::string part;
  if (const char* lang = std::getenv("LANG"))
    for (const char* p = lang; *p && *p != '_' && *p != '.' && *p != '@'; ++p)
      part += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  static const struct {
    const char* code;
    int index;
  } kCodes[] = {{"en", 0}, {"de", 1}, {"ru", 2}, {"fr", 3}, {"es", 4}, {"sp", 4}, {"pl", 5}, {"it", 6},
                {"zh", 7}, {"cn", 7}, {"zn", 7}, {"ja", 8}, {"jp", 8}, {"tr", 9}};
  g_language = 0;
  for (const auto& c : kCodes)
    if (part == c.code) g_language = c.index;
  return g_language;
}

void ResetInterfaceLanguage() { g_language = -1; }

MAS::Dialog* GetMainDialog() { return g_main; }
void SetMainDialog(MAS::Dialog* dialog) { g_main = dialog; }

void MainIdle() {
  if (g_main) MAS::Dialog::Step();
}

void MainSetCursor(int cursor) {
  // Only drawn: a key typed while a window is about to open is that
  // window's, never one for the window beneath it.
  if (!g_main) return;
  g_main->SetMouseCursor(cursor);
  MAS::Dialog::Repaint();
}

GuiImages& SharedImages() { return g_images; }

void DrawAttentionIcon(MAS::Bitmap& into) {
  // A yellow warning triangle with a black exclamation mark, 32 x 32.
  into = MAS::Bitmap(32, 32);
  const MAS::Color back = MAS::TheSkin().GetColor(MAS::Skin::DIALOG_BACK);
  into.Clear(back.IsTransparent() ? MAS::Color::lightgray : back);
  for (int y = 2; y < 30; ++y) {
    const int half = (y - 2) / 2;
    into.HLine(16 - half, y, 15 + half, MAS::Color::yellow);
    into.PutPixel(16 - half - 1, y, MAS::Color::black);
    into.PutPixel(15 + half + 1, y, MAS::Color::black);
  }
  into.HLine(1, 30, 30, MAS::Color::black);
  into.RectFill(15, 10, 16, 22, MAS::Color::black);
  into.RectFill(15, 25, 16, 27, MAS::Color::black);
}

void DrawProgressPicture(MAS::Bitmap& into) {
  // One column of a blue gradient; the bars repeat it along their length.
  into = MAS::Bitmap(1, 14);
  for (int y = 0; y < 14; ++y) {
    const int d = y < 7 ? y : 13 - y;
    into.PutPixel(0, y, MAS::Color(40 + 12 * d, 90 + 15 * d, 200 + 7 * d));
  }
}
