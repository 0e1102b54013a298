#pragma once
// The key table of config.ini: for each key its name, the form of its value,
// where it goes in LayoutSettings and its default. One row per key; the reader
// and the default pass both walk this table.
#include <cstddef>
#include <cstdint>

namespace vossel {

enum class ValueForm : std::uint8_t {
  kFlag,    // "on" in any case (first two characters) or off
  kNumber,  // decimal number at the start of the value
  kText,    // the value without its first and last characters
  kWord,    // the first of the given words the value starts with
  kDrive,   // drive letter after the opening quote, counted from C
  kMasked,  // hexadecimal pairs, each combined with the password mask
};

enum class NumberRule : std::uint8_t {
  kNone,
  kClamp,         // below a becomes a, above b becomes b
  kZeroBecomes,   // 0 becomes a
  kAtLeastBecomes // a and above become b
};

struct WordChoice {
  const char* word;
  std::int32_t value;
};

struct SettingsKey {
  int key;
  const char* name;
  ValueForm form;
  std::uint16_t offset;
  std::uint8_t width;        // bytes of a number or flag: 1, 2 or 4
  std::uint8_t mask;         // non-zero: a bit field of the byte at offset
  std::uint8_t shift;        // of the bit field
  std::uint16_t textLimit;   // characters of a text (field size less one)
  const WordChoice* words;
  std::uint8_t wordCount;
  std::int32_t otherwise;    // word: the value when no word matches
  NumberRule rule;
  std::int32_t a, b;
  bool hasDefault;
  std::int32_t defaultValue;
  const char* defaultText;
  const char* emptyText;     // text: what an empty text becomes
  bool keepOnEmptyQuotes;    // a value beginning with "" leaves the field
};

const SettingsKey* SettingsKeys(std::size_t& count);
const SettingsKey* FindSettingsKey(const char* name, std::size_t length);

}  // namespace vossel
