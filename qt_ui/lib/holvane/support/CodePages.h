#pragma once
// Code pages of file names and boot texts, read from the code-page files
// (<number>.cpi) of the NLS folder, with the two converters handed to the
// engine; and the time zones of the message module's table.
#include <QList>
#include <QString>
#include <cstdint>
#include <memory>

#include "platform/codepage/Cpi.h"
#include "qt_ui/lib/holvane/HolvaneExport.h"

class QComboBox;

namespace cpierr {
inline constexpr int kPathTooLong = 34;
inline constexpr int kBadFile = 65;
inline constexpr int kNoMemory = 26;
inline constexpr unsigned kEngineBadCodePage = 0x00010041;
inline constexpr unsigned kEngineNoMemory = 0x0001001A;
}  // namespace cpierr

// Loaded parts.
enum : std::uint8_t { kCpFromUnicode = kCpiEncode, kCpToUnicode = kCpiDecode };

class HOLVANE_API CCodePage : public CpiTables {
 public:
  // 0, or one of the cpierr file numbers; every table is checked against
  // the header and the file before it is kept.
  int Load(const char* folder, std::uint16_t codePage, std::uint8_t parts);
};

HOLVANE_API CCodePage* LoadCodePage(unsigned short codePage, bool showError);
// Through the two-slot cache, which owns the objects. An object that leaves
// its slot stays readable until FreeCodePages, since the engine may still
// hold it as its converter.
HOLVANE_API CCodePage* GetCodePage(unsigned short codePage, int slot, bool showError);
HOLVANE_API void FreeCodePages();

// UTF-16 to the code page, at most capacity bytes with the zero: the number
// of characters without a code; -1 without data; a null object gives 0.
HOLVANE_API int CodePageFromUnicode(CCodePage* cp, const char16_t* text, int capacity, char* out);
// The code page to UTF-16, at most capacity units with the zero: the units written.
HOLVANE_API int CodePageToUnicode(CCodePage* cp, const char* text, int capacity, char16_t* out);

HOLVANE_API unsigned ListCodePageFiles(const char* folder, unsigned* capacity, unsigned short* numbers);
HOLVANE_API int ReadCodePageNames(const char* folder, unsigned short codePage, unsigned capacity, char* names);
// The code-page folder for an application folder, written back in place.
HOLVANE_API int FindNLSFolder(char* folder, unsigned capacity);

struct CodePageListEntry {
  QString text;
  std::uint16_t codePage = 0;
  std::uint16_t nameIndex = 0;
};
HOLVANE_API void FillCodePageCombo(QComboBox* combo, QList<CodePageListEntry>* entries);
HOLVANE_API void FillTimeZoneCombo(QComboBox* combo, const void** table, int* count);
HOLVANE_API std::uint8_t TimeZoneIndexFromOffset(short offset);
HOLVANE_API short TimeZoneOffsetFromIndex(std::uint8_t index);
