/*
 * Holds the steps that bring the program up: finding its folder, loading strings, starting the
 * toolkit, checking the mouse and loading pictures. They share MAS::Settings and NoMouseDaemon, so
 * their order matters. The toolkit must run before fonts are measured, and the JPEG loader must be
 * registered before LoadGuiImages, which reads .jpg files. The custom strings come before the
 * pictures as well, because message 17 names the product picture.
 */
#include "gui/Startup.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <jpgalleg.h>

#include "gui/GuiEnv.h"
#include "platform/masking/AllegroApi.h"
#include "vossel/vossel.h"

bool NoMouseDaemon = false;

// "/opt/app/prog" and "/opt/app/" both give "/opt/app". "/prog" gives an empty string, because the
// only separator is the first character; a null path gives one too.
std::string CutProgramFolder(const char* argv0) {
  std::string s = argv0 ? argv0 : "";
  if (s.empty()) return s;
  if (s.back() == '/' || s.back() == '\\') {
    s.pop_back();
    return s;
  }
  const std::size_t cut = s.find_last_of("/\\");
  if (cut != std::string::npos) s.erase(cut);
  return s;
}

std::string FindCustomStrings(int argc, char** argv) {
  constexpr const char kOption[] = "/respath=";
  for (int i = 1; i < argc; ++i) {
    // The size of kOption counts its terminating zero, so one less, 9, is the length compared and
    // skipped. An option with an empty path or a missing file does not end the search; a later one
    // can still win.
    if (!argv[i] || strncasecmp(argv[i], kOption, sizeof kOption - 1) != 0) continue;
    const char* path = argv[i] + sizeof kOption - 1;
    if (*path && FileExists(path)) return path;
  }
  return "";
}

namespace {
// Index 7 tries zh, cn and zn, then ca to cz. An index outside 0 to 9 has no codes of its own and
// goes straight to ea to ez. Rows with fewer than three codes end in null, which the loop passes
// over.
bool LoadTranslation(int language, TranslatorLoader load) {
  struct Row {
    const char* codes[3];
    char first;
  };
  static const Row kRows[] = {
      {{"en"}, 'e'}, {{"de"}, 'd'}, {{"ru"}, 'r'}, {{"fr"}, 'f'}, {{"sp", "sr"}, 's'},
      {{"pl"}, 'p'}, {{"it"}, 'i'}, {{"zh", "cn", "zn"}, 'c'}, {{"jp"}, 'j'}, {{"tr"}, 't'},
  };
  const bool known = language >= 0 && language < static_cast<int>(sizeof kRows / sizeof kRows[0]);
  if (known)
    for (const char* code : kRows[language].codes)
      if (code && load(code)) return true;
  char code[3] = {known ? kRows[language].first : 'e', 'a', 0};
  for (char second = 'a'; second <= 'z'; ++second) {
    code[1] = second;
    if (load(code)) return true;
  }
  return false;
}
}  // namespace

bool SelectLanguage(int argc, char** argv, int language, TranslatorLoader load) {
  const std::string custom = FindCustomStrings(argc, argv);
  LoadCustomStrings(custom.c_str());
  // The first custom strings loaded stay: the default file that each
  // translation attempt asks for does not replace them.
  return !LoadTranslation(language, load);
}

namespace {
struct FallbackMode {
  int width, height, depth;
  bool antialiasing;
};
// Tried from first to last. The antialiasing value holds only for the attempt itself, since
// StartGui turns it off once a mode works.
constexpr FallbackMode kFallbacks[] = {{640, 480, 16, true}, {800, 600, 8, false}, {640, 480, 8, false}};
}  // namespace

MAS::Error StartGui(int language, const char* settingsFile) {
  MAS::Error e;
  if (settingsFile && FileExists(settingsFile)) {
    e = MAS::InstallMASkinG(settingsFile, language);
  } else {
    // No settings file: a window of the X display, as on a desktop.
    MAS::Settings::gfxMode = 1;
    MAS::Settings::fullscreen = false;
    MAS::Settings::screenWidth = 800;
    MAS::Settings::screenHeight = 600;
    MAS::Settings::colorDepth = 32;
    e = MAS::InstallMASkinG(nullptr, language);
  }
  // Only a screen-mode error leads to another attempt; success or another kind of error ends the
  // loop. When all three modes fail, the caller gets the last error.
  for (const FallbackMode& m : kFallbacks) {
    if (!e || e.kind() != MAS::Error::GFX_MODE) break;
    MAS::Settings::gfxMode = 1;
    MAS::Settings::fullscreen = true;
    MAS::Settings::screenWidth = m.width;
    MAS::Settings::screenHeight = m.height;
    MAS::Settings::colorDepth = m.depth;
    MAS::Settings::antialiasing = m.antialiasing;
    e = MAS::InstallMASkinG(nullptr, language);
    // A fall-back mode runs without antialiasing, which tells the main
    // screen that the video mode is low.
    if (!e) MAS::Settings::antialiasing = false;
  }
  return e;
}

void RegisterJpegLoader() { jpgalleg_init(); }

void WarmUpFonts() {
  for (int i = 0; i < 3; ++i) (void)MAS::TheSkin().GetFont(i).TextLength("\a");
}

void CheckMouseDaemon() {
  // Reads the fullscreen setting that StartGui leaves behind, so it must run after it. A fall-back
  // mode sets fullscreen, and then the pid file alone decides, even if DISPLAY is set.
  const bool window = !MAS::Settings::fullscreen && std::getenv("DISPLAY");
  if (window || FileExists(kGpmPidFile)) {
    MAS::Settings::showMouse = true;
    NoMouseDaemon = false;
  } else {
    remove_mouse();
    MAS::Settings::showMouse = false;
    NoMouseDaemon = true;
  }
}

bool EnableMouseIfDaemon() {
  // Without the pid file nothing changes, so this can be called again and again. The driver is
  // installed before its speed is set.
  if (!FileExists(kGpmPidFile)) return false;
  install_mouse();
  set_mouse_speed(MAS::Settings::mouseSpeed, MAS::Settings::mouseSpeed);
  NoMouseDaemon = false;
  MAS::Settings::showMouse = true;
  return true;
}

std::string ProductPicturePath(const char* shortName) {
  std::string name = shortName ? shortName : "";
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The name comes from the custom strings: it names a file in images/res
  // and nothing outside it.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos)
    return "";
  return "images/res/sp_" + name + ".jpg";
}

void LoadGuiImages() {
  GuiImages& images = SharedImages();
  // A wizard picture that is already there is kept.
  if (images.wizard.IsNull()) (void)images.wizard.Load("images/dcw_img.jpg");
  const std::string product = ProductPicturePath(getMessage(17));
  if (!product.empty()) (void)images.product.Load(product.c_str());
  if (!images.progress.Load("images/progress.bmp")) DrawProgressPicture(images.progress);
  // The Mac skin tries its own picture first and falls back to the common one; the icon is drawn
  // only if neither loads.
  const bool loaded = (IsMacSkin() && images.attention.Load("images/atten1.jpg")) ||
                      images.attention.Load("images/atten.jpg");
  if (!loaded) DrawAttentionIcon(images.attention);
  // The order is that of the slots IconSlot returns in the browser. An icon that fails to load
  // stays null, and the browser then draws a replacement.
  static const char* const kBrowserIcons[9] = {"fb_comp", "fb_part", "fb_fold", "fb_foldd", "fb_file",
                                               "fb_filea", "fb_share", "fb_cdrom", "fb_media"};
  for (int i = 0; i < 9; ++i)
    (void)images.browserIcons[i].Load((std::string("images/fb_icons/") + kBrowserIcons[i] + ".bmp").c_str());
}
