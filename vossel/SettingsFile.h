#pragma once
// The settings file config.ini: one "name = value" line per setting, read into a
// whole LayoutSettings record, and the custom strings (product name, vendor,
// web pages) that the message texts take in their "{NAME}" fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/EngineError.h"
#include "vossel/LayoutSettings.h"

namespace vossel {

// The one-byte mask of the "SMTP Server password" value. The value is only
// obscured, not encrypted; every program that writes or reads config.ini uses
// this mask.
inline constexpr std::uint8_t kSmtpPasswordMask = 0x5C;

// Number of custom-string keys (61-72, 74, 75) and their names in that order.
inline constexpr int kCustomStringCount = 14;
const char* CustomStringName(int index);
// The loaded value of a custom string, or null when none are loaded.
const char* CustomStringValue(int index);
bool CustomStringsLoaded();

// Name of a key number of the key table; "" for a number the table lacks.
const char* SettingsKeyName(int key);

// Fills `record` with the defaults of the key table and then with the keys
// found in `text` (the whole file, `size` bytes). Returns 0, or 0x1100A when no
// line names a known key (the record keeps its defaults then).
EngineError ParseSettingsText(const char* text, std::size_t size, LayoutSettings& record);

// Reads the file at `path` into `record` as above. 0x10023 when the file cannot
// be opened, sized or read or holds nothing; 0x1001A when memory runs out.
EngineError ReadSettingsFile(const char* path, LayoutSettings& record);

// The masked hexadecimal form of a password for a "SMTP Server password" line,
// quotes included.
std::string MaskSmtpPassword(const char* password);

// Writes a whole file that may hold a secret (config.ini, layout.ini) with
// mode 0600: written beside it as <path>.new, synced, then renamed over it,
// so that a failure leaves the file as it was. 0x10023 when it cannot be
// opened, 0x11025 when the write, the sync or the rename fails.
EngineError WritePrivateFile(const char* path, const void* data, std::size_t size);

// Clears the secrets of a record (the SMTP password) in a copy meant for a log
// or a dump.
void ScrubSecrets(LayoutSettings& record);

// The module's own record, filled by LoadCustomStrings.
const LayoutSettings& ModuleSettings();

// Forgets the custom strings and clears the module's record (tests only).
void ResetCustomStrings();

}  // namespace vossel
