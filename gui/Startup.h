#pragma once
// The recovery program's start and end: the checks before any window, the
// language and custom strings, the toolkit with its fall-back screen modes,
// the picture loaders and the shared pictures, and the orderly shutdown.
#include <cstdint>
#include <string>

#include "platform/masking/masking.h"

// The folder part of the program's path: a trailing separator is dropped,
// otherwise the last component; a path without a separator stays whole.
std::string CutProgramFolder(const char* argv0);

// The custom-strings file: the first "/respath=FILE" argument (any case) whose
// file exists, "" for the default config.ini.
std::string FindCustomStrings(int argc, char** argv);
// Loads the custom strings and a translation for the language index: its
// codes in order, then every code of its first letter with a second letter
// a-z. True when no translation loaded. `load` answers non-zero when the
// code's translation loaded (LoadTranslator; tests give their own).
using TranslatorLoader = std::int32_t (*)(const char* code);
bool SelectLanguage(int argc, char** argv, int language, TranslatorLoader load);

// Starts the toolkit: the settings file when it exists, otherwise a window
// of the X display; on a screen-mode failure the three fall-back modes.
// Antialiasing stays off in a fall-back mode.
MAS::Error StartGui(int language, const char* settingsFile);

// Registers the JPEG/JFIF decoder for ".jpg" pictures and datafile objects.
void RegisterJpegLoader();
// Measures the bell character with skin fonts 0-2 so that their glyph
// caches are filled before the first window.
void WarmUpFonts();

// True while the console mouse daemon is missing (its pid file absent at
// start); the main screen polls for it.
extern bool NoMouseDaemon;
inline constexpr const char* kGpmPidFile = "/var/run/gpm.pid";
// At start: the mouse is shown when the daemon runs (always in a window of
// an X display, whose server has the mouse); otherwise removed.
void CheckMouseDaemon();
// When the daemon has come: the mouse driver, speed and double-click time;
// true then.
bool EnableMouseIfDaemon();

// "images/res/sp_<name>.jpg" with the name in lower case; "" for a name that
// is empty or would leave that folder.
std::string ProductPicturePath(const char* shortName);
// The shared pictures, from the working folder (images/...); a picture that
// does not load is drawn by the program itself.
void LoadGuiImages();
