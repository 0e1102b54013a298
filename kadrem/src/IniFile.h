#pragma once
// The store's INI files: open for reading or for writing, locate a section
// and a key, read a text or an unsigned number, write a text, close. A file
// opened for writing is written anew from the in-memory picture at closing.
#include <cstddef>

struct IniFile;

// mode: "r", "w" or "a", then optionally "b" (keep the previous content as
// the "~" file) and "i" (case-sensitive names). Null with errno set on
// failure. Write mode creates a missing file; a file that exists but cannot
// be read is never emptied.
IniFile* IniOpen(const char* name, const char* mode, const char* comment = nullptr);
// 0 found (current, with no current key); -1 not found (it becomes pending).
int IniLocateSection(IniFile* ini, const char* section);
// 0 found in the current section; -1 not found (it becomes pending).
int IniLocateKey(IniFile* ini, const char* key);
// The current key's value, trimmed, at most size - 1 bytes; the count before
// trimming, or -1.
int IniReadText(IniFile* ini, char* buffer, std::size_t size);
int IniReadUnsigned(IniFile* ini, unsigned* value);
// Refuses (-1) a value holding a line end or end-of-file byte: a value is
// one line and can never add a key or a section.
int IniWriteText(IniFile* ini, const char* value);
int IniReadSectionText(IniFile* ini, const char* section, const char* key, char* buffer, std::size_t size);
int IniReadSectionUnsigned(IniFile* ini, const char* section, const char* key, unsigned* value);
// 0, or -1 when the file could not be written.
int IniClose(IniFile* ini);
