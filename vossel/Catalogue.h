#pragma once
// Compiled translation catalogues in the .qm format of Qt 3, read by our own
// bounded reader: a malformed file is refused as a whole, never over-read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vossel {

// ELF hash of the bytes of a text; 0, an empty text and null give 1.
std::uint32_t ElfHash(const char* text);

// UTF-16 code units to UTF-8, with the module's rules for surrogates.
std::string Utf16ToUtf8(const std::uint16_t* units, std::size_t count);

struct TranslationMessage {
  std::uint32_t hash = 0;
  std::vector<std::uint16_t> translation;  // code units; empty when absent
};

// Parses a whole .qm image. False (and `out` unspecified) when the file is
// short or malformed.
bool ParseQm(const std::uint8_t* data, std::size_t size, std::vector<TranslationMessage>& out);

// Loads a .qm file and puts it at the front of the catalogue list; returns its
// identifier (ElfHash of the path as given) or -1.
std::int32_t LoadCatalogue(const char* path);
// Removes the first catalogue with that identifier; false when none.
bool UnloadCatalogue(std::int32_t id);
// The UTF-8 translation of the text with that hash in the catalogue, or false.
bool LookupCatalogue(std::int32_t id, std::uint32_t hash, std::string& utf8);
void ClearCatalogues();

}  // namespace vossel
