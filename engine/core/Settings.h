#pragma once
// The engine folder and the engine's current settings record, loaded once
// from layout.ini (or imported from the older layout.cfg) and written back
// through a private file, since the record holds the SMTP password.
#include <string>

#include "common/EngineError.h"
#include "vossel/LayoutSettings.h"

// The settings file: the whole record as text. 0 when the whole record was
// read (a missing or malformed file is an error: 65571 or 69664).
EngineError LoadLayoutIni(const char* path, LayoutSettings* record);
// 0 when the whole record was written (mode 0600, synced).
EngineError SaveLayoutIni(const char* path, const LayoutSettings* record);

// Action 528: sets the engine folder from a program path that exists (the
// last two components dropped); null or a missing path leaves it, and the
// first use without one takes the working directory.
void SetModuleName(const char* path);
// The engine folder, ending in "/" ("" when none could be found).
const std::string& EngineFolder();
// The parent of the engine folder ("" when the engine folder is "/").
std::string SettingsFolder();

// Copies the current record (loading it on first use); always 0.
EngineError LoadLayout(LayoutSettings* destination);
// The current record for reading only (loaded on first use, nothing
// re-applied): what the logs ask before every line.
void CopyCurrentSettings(LayoutSettings* destination);
// Stores the record (null: the current one) in layout.ini and makes it
// current; always 0.
EngineError SaveLayout(const LayoutSettings* source);
// Log files are written unless the log mode is 1.
bool AreLogsEnabled();
// The archive I/O buffer size that byte 31 sets (bytes).
std::uint32_t EngineBufferSize();

// Tests: forgets the current record, the loaded bit and the engine folder.
void ResetSettingsForTest();
