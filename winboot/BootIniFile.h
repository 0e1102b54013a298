#pragma once
// One BOOT.INI held in memory: read from the root of a partition, sections
// and key lines found as the loader's INI format has them, lines edited in
// place within a fixed capacity, and the whole text written back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/EngineError.h"

class CPartitionBase;

// Where one key line of a section walk stands; all zero before the first step.
struct BootIniIterator {
  std::size_t sectionStart = 0, bodyStart = 0, sectionLength = 0;
  std::size_t keyStart = 0, keyLength = 0, valueStart = 0, valueLength = 0;
  std::size_t lineStart = 0, nextLine = 0;  // the current line and where the walk goes on
};

class BootIniFile {
 public:
  static constexpr std::size_t kCapacity = 8192;

  // Reads "/BOOT.INI" of the partition: from its mount path when it has a
  // mount entry, else through our volume reader. 0, or 1 when the file is
  // missing, larger than the capacity or unreadable.
  int Open(CPartitionBase* partition);
  // Reads a host file (the saved text goes back to it). 0 or 1 as above.
  int OpenHostFile(const std::string& path);
  // Takes text from memory; it has no file to be saved to.
  int OpenText(const std::string& text);
  // Writes the text to a new file beside the old one and renames it over,
  // so a failed save leaves the old file whole. 0; kBadParameter without a
  // file; kInvalidOpcode (not supported) for a volume the program has no
  // writer for (no file-system driver registered, or not in real mode);
  // kWriteFile when the write fails.
  EngineError Save();
  void Close();

  bool FindSection(const std::string& name, std::size_t* start, std::size_t* body, std::size_t* length) const;
  // 0 with the next key line of the section, 1 at its end (the iterator is
  // then cleared).
  int NextKeyValue(const std::string& section, BootIniIterator* it) const;
  // The value of the key, cut to size - 1 characters; the default (cut the
  // same way) when section or key is missing.
  std::string GetValue(const std::string& section, const std::string& key, std::size_t size,
                       const std::string& fallback) const;
  // 0, or 1 when the text would not fit (nothing changes then).
  int SetKeyValue(const std::string& section, const std::string& key, const std::string& value,
                  const char* trailing);
  int ReplaceValue(BootIniIterator* it, const std::string& text);
  int ReplaceKey(BootIniIterator* it, const std::string& text);
  // Removes the current line with its line end; 1 without a current line.
  int DeleteLine(BootIniIterator* it);

  const std::string& Text() const { return m_text; }
  bool Modified() const { return m_modified; }
  std::string Key(const BootIniIterator& it) const { return m_text.substr(it.keyStart, it.keyLength); }
  std::string Value(const BootIniIterator& it) const { return m_text.substr(it.valueStart, it.valueLength); }

 private:
  int Load(std::string text);
  int Replace(std::size_t at, std::size_t length, const std::string& with);

  std::string m_text;
  std::string m_hostPath;
  CPartitionBase* m_partition = nullptr;  // read from its volume, saved back through the driver
  bool m_modified = false;
  bool m_open = false;
};

// The first line of the section body [body, body + length) whose key equals
// key (without case, equal length): true with the positions of its key,
// value and line.
bool FindKeyInSection(const std::string& text, std::size_t body, std::size_t length, const std::string& key,
                      BootIniIterator* found);
// Whether, scanning back over other white space, a line feed comes first.
bool EndsWithNewline(const std::string& text);
