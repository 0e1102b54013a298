#pragma once
// State shared by the parts of the message module. One thread uses it (the
// module takes no locks, as its callers expect).
#include <cstddef>
#include <cstdint>

namespace vossel {

struct ModuleState {
  std::int32_t messageCatalogue = -1;  // identifier of vossel_<xx>.qm
  std::int32_t driverCatalogue = -1;   // identifier of zynk_<xx>.qm
  const char* lastTranslation = nullptr;  // answered for key 0xFFFFFF
};

ModuleState& State();

// The interface language settings.xml names: the two letters that stand 17
// bytes after "<Locale>", lowered. False (the language stays) when the text
// has no such pair.
bool LocaleOfSettingsXml(const char* text, std::size_t size, char code[2]);

// Puts the whole module back to its state at load: tables unprepared with
// their built-in texts, no catalogues, no custom strings. For tests, which
// check the load-before-first-lookup rules in one process.
void ResetModuleForTests();

// Parts of the reset that live with their owners.
void ResetTables();
void ResetTranslator();

}  // namespace vossel
