#pragma once
// Helpers of the recovery program's user interface that ask about its
// surroundings (skin, files, help file, text lines, mount-table fields), the
// interface language, and the few things every window shares: the dialog
// windows pop up over, its mouse cursor and the shared pictures.
#include <cstddef>
#include <cstdint>

#include "platform/masking/masking.h"

// Which of the maker's tools the program presents itself as.
constexpr int BuildVariant = 7;

// A message of the program's catalogue; "" when it has none.
const char* MessageText(std::uint32_t number);

bool IsMacSkin();
bool IsXpsSkin();
bool IsEmptyText(const char* text);
bool IsBlankText(const char* text);
bool FileExists(const char* path);
// The folder of the running program (no trailing slash), unless a folder
// was set in its place (tests; empty: the program's own again).
const char* ProgramFolder();
void SetProgramFolder(const char* folder);
// The help file's path, or "" when there is none (a buffer the next call overwrites).
const char* GetHelpFilePath();
bool HelpFileExists();
// The first line of `data`: returns the bytes it takes with its line end, or
// -1 when the line is 4,096 bytes or longer. The line without its leading
// and trailing white space goes to `out` (cut to outSize - 1 bytes) unless
// it is blank; `out` may be null.
int ReadTextLine(const char* data, int length, char* out, std::size_t outSize);
bool IsNetworkFsType(const char* type);
// Decodes the octal escapes of a mount-table field in place ("my\040share"
// becomes "my share"). A field longer than 255 bytes is left as it is and
// false returned.
bool DecodeMountEscapes(char* text);
void DecodeSmbfsName(char* text);

// The first two letters of LANG in lower case, or "en"; `buffer` holds 3 bytes.
void GetLangCode(char* buffer);
// The interface language index 0-9 of LANG's language, worked out once.
int GetInterfaceLanguage();
// For tests: forget the index so that the next call works it out again.
void ResetInterfaceLanguage();

// The dialog every window pops up over (the main screen), null before it exists.
MAS::Dialog* GetMainDialog();
void SetMainDialog(MAS::Dialog* dialog);
// The main dialog's cursor, drawn at once; no input is handled meanwhile.
void MainSetCursor(int cursor);
void MainIdle();

// Pictures every window shares; an empty bitmap where none was loaded.
struct GuiImages {
  MAS::Bitmap progress;   // fill of the percentage bars
  MAS::Bitmap attention;  // icon of the message windows and dialogs
  MAS::Bitmap wizard;     // picture 7 of the dialog templates
  MAS::Bitmap product;    // the please-wait window's picture, when there is one
  // The file browser's icons: computer, partition, folder, folder up, file,
  // archive file, share, CD/DVD, media folder; an empty one is drawn in code.
  MAS::Bitmap browserIcons[9];
};
GuiImages& SharedImages();
// Our own pictures, drawn here: the attention icon and the bar fill.
void DrawAttentionIcon(MAS::Bitmap& into);
void DrawProgressPicture(MAS::Bitmap& into);
