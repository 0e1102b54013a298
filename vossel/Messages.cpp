// Text tables: lookup and the one-time preparation (escape, translate,
// unescape, custom strings) of the nine built-in tables.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vossel/Catalogue.h"
#include "vossel/MessageTables.h"
#include "vossel/ModuleState.h"
#include "vossel/SettingsFile.h"
#include "vossel/TextEscape.h"
#include "vossel/vossel.h"

namespace vossel {
namespace {

struct TableRef {
  MessageEntry* rows;
  std::size_t count;  // rows including the end row
};

// The nine tables in the order in which they are prepared.
const TableRef kTables[] = {
    {g_messageTexts, kMessageRows + 1},       {g_actCodeComments, kActCodeRows + 1},
    {g_errorDescriptions, kErrorRows + 1},    {g_scriptErrors, kScriptErrorRows + 1},
    {g_textMenuTable, kMenuRows},             {g_actParamComments, kActParamRows + 1},
    {g_archiveTypeNames, kArchiveTypeRows + 1}, {g_partitionTypeNames, kPartitionTypeRows + 1},
    {g_fsKindNames, kFsKindRows + 1},
};
constexpr std::size_t kTableCount = sizeof kTables / sizeof kTables[0];

bool g_prepared = false;
// Where an interrupted preparation resumes, so that no row is prepared twice.
std::size_t g_resumeTable = 0;
std::size_t g_resumeRow = 0;
// Texts the module made (prepared rows, setErrorDescription copies); they live
// until the process ends.
std::vector<char*> g_ownedTexts;
// The built-in text pointers, kept from the first change so that tests can put
// the tables back.
std::vector<std::vector<const char*>> g_original;

const char kEmpty[] = "";

void SnapshotOriginals() {
  if (!g_original.empty()) return;
  try {
    for (const TableRef& t : kTables) {
      std::vector<const char*> texts(t.count);
      for (std::size_t i = 0; i < t.count; ++i) texts[i] = t.rows[i].text;
      g_original.push_back(std::move(texts));
    }
  } catch (const std::bad_alloc&) {
    g_original.clear();
  }
}

// A row still holding its placeholder "Message N": no program is meant to
// name it (scripts/check-messages shows that none can).
bool IsPlaceholderText(std::uint32_t number, const char* text) {
  if (std::strncmp(text, "Message ", 8) != 0) return false;
  char expected[24];
  std::snprintf(expected, sizeof expected, "Message %u", static_cast<unsigned>(number));
  return std::strcmp(text, expected) == 0;
}

// A placeholder that reaches a window or a log is named on standard error;
// with ZVOSSEL_STRICT set (every test run sets it) the program stops there,
// so that no test passes over one unseen.
void ReportPlaceholder(std::uint32_t number) {
  std::fprintf(stderr, "vossel: message %u has no text\n", static_cast<unsigned>(number));
  const char* strict = std::getenv("ZVOSSEL_STRICT");
  if (strict && *strict) std::abort();
}

bool IsMenuMarker(const char* text) {
  return text == VOSSEL_MENU_END_OF_TABLE || text == VOSSEL_MENU_SEPARATOR || text == VOSSEL_MENU_END_OF_LIST;
}

const char* SkipBells(const char* text) {
  while (*text == '\a') ++text;
  return text;
}

// Replaces `current` (a copy or the row's original) by `next` when a rule changed it.
void Advance(const char*& current, char* next, const char* original) {
  if (next != current) {
    FreeIfCopy(current, original);
    current = next;
  }
}

// Prepares one row; false when memory ran out (the row keeps its old text).
bool PrepareRow(MessageEntry& row) {
  if (row.key == 0 || IsMenuMarker(row.text)) return true;
  const char* original = row.text;
  const char* current = original;
  char* next = EscapeText(current);
  if (next == nullptr) return false;
  Advance(current, next, original);

  std::string translated;
  if (LookupCatalogue(State().messageCatalogue, ElfHash(current), translated)) {
    char* unescapedOriginal = UnescapeText(current);
    if (unescapedOriginal == nullptr) {
      FreeIfCopy(current, original);
      return false;
    }
    char* unescapedTranslation = UnescapeText(translated.c_str());
    if (unescapedTranslation == nullptr) {
      FreeIfCopy(unescapedOriginal, current);
      FreeIfCopy(current, original);
      return false;
    }
    // A catalogue may not change the printf conversions of a text.
    const bool keep = SameConversions(unescapedOriginal, unescapedTranslation);
    FreeIfCopy(unescapedOriginal, current);
    FreeIfCopy(unescapedTranslation, translated.c_str());
    if (keep) {
      char* copy = static_cast<char*>(std::malloc(translated.size() + 1));
      if (copy == nullptr) {
        FreeIfCopy(current, original);
        return false;
      }
      std::memcpy(copy, translated.c_str(), translated.size() + 1);
      Advance(current, copy, original);
    }
  }

  next = UnescapeText(current);
  if (next == nullptr) {
    FreeIfCopy(current, original);
    return false;
  }
  Advance(current, next, original);

  if (CustomStringsLoaded()) {
    for (int i = 0; i < kCustomStringCount; ++i) {
      const char* name = CustomStringName(i);
      const std::size_t nameLen = std::strlen(name);
      if (nameLen == 0 || nameLen >= 4096) continue;
      std::string field = "{";
      field += name;
      field += "}";
      next = ReplaceAll(current, field.c_str(), CustomStringValue(i));
      if (next == nullptr) {
        FreeIfCopy(current, original);
        return false;
      }
      Advance(current, next, original);
    }
  }
  if (current != original) {
    try {
      g_ownedTexts.push_back(const_cast<char*>(current));
    } catch (const std::bad_alloc&) {
      FreeIfCopy(current, original);
      return false;
    }
    row.text = current;
  }
  return true;
}

void PrepareTables() {
  if (g_prepared) return;
  SnapshotOriginals();
  for (; g_resumeTable < kTableCount; ++g_resumeTable, g_resumeRow = 0) {
    const TableRef& t = kTables[g_resumeTable];
    for (; g_resumeRow < t.count; ++g_resumeRow) {
      MessageEntry& row = t.rows[g_resumeRow];
      if (row.key == -1) break;
      if (!PrepareRow(row)) return;  // the next lookup tries again from here
    }
  }
  g_prepared = true;
}

}  // namespace

void ResetTables() {
  if (!g_original.empty()) {
    for (std::size_t t = 0; t < kTableCount; ++t) {
      for (std::size_t i = 0; i < kTables[t].count; ++i) kTables[t].rows[i].text = g_original[t][i];
    }
  }
  for (char* p : g_ownedTexts) std::free(p);
  g_ownedTexts.clear();
  g_prepared = false;
  g_resumeTable = 0;
  g_resumeRow = 0;
}

void ResetModuleForTests() {
  ResetTables();
  ResetTranslator();
  ResetCustomStrings();
}

}  // namespace vossel

using namespace vossel;

extern "C" {

VOSSEL_API const char* getResourceMessage(const MessageEntry* table, std::int32_t count, std::int32_t key,
                                          std::int32_t sorted) {
  if (table == nullptr || count <= 0) return kEmpty;
  const std::uint32_t k = static_cast<std::uint32_t>(key);
  if (sorted != 0 && count > 2) {
    const std::int32_t lastRow = count - 2;
    if (table[0].key == key) return table[0].text;
    if (table[lastRow].key == key) return table[lastRow].text;
    const std::uint32_t lowKey = static_cast<std::uint32_t>(table[0].key);
    const std::uint32_t highKey = static_cast<std::uint32_t>(table[lastRow].key);
    if (lowKey < k && k < highKey) {
      std::int32_t low = 0;
      std::int32_t high = lastRow;
      while (low <= high) {
        const std::int32_t mid = low + (high - low) / 2;
        const std::uint32_t midKey = static_cast<std::uint32_t>(table[mid].key);
        if (midKey == k) return table[mid].text;
        if (midKey < k) {
          low = mid + 1;
        } else {
          high = mid - 1;
        }
      }
      // Not found by halves: the linear scan below settles it.
    } else if (k == VOSSEL_LAST_TRANSLATION_KEY && State().lastTranslation != nullptr) {
      return State().lastTranslation;
    }
  }
  for (std::int32_t i = 0; i < count; ++i) {
    if (table[i].key == -1) return table[i].text != nullptr ? table[i].text : kEmpty;
    if (table[i].key == key) return table[i].text != nullptr ? table[i].text : kEmpty;
  }
  return kEmpty;
}

VOSSEL_API const char* getResMessage(MessageEntry* table, std::int32_t count, std::int32_t key, std::int32_t sorted) {
  PrepareTables();
  const char* text = getResourceMessage(table, count, key, sorted);
  if (IsMenuMarker(text)) return kEmpty;
  return SkipBells(text);
}

VOSSEL_API const char* getMessage(std::uint32_t number) {
  const char* text = getResMessage(g_messageTexts, kMessageRows + 1, static_cast<std::int32_t>(number), 1);
  if (IsPlaceholderText(number, text)) ReportPlaceholder(number);
  return text;
}
VOSSEL_API const char* getActCodeComment(std::int32_t code) {
  return getResMessage(g_actCodeComments, kActCodeRows + 1, code, 0);
}
VOSSEL_API const char* getErrorDescription(std::uint32_t error) {
  return getResMessage(g_errorDescriptions, kErrorRows + 1, static_cast<std::int32_t>(error), 0);
}
VOSSEL_API const char* getScriptError(std::int32_t number) {
  return getResMessage(g_scriptErrors, kScriptErrorRows + 1, number, 1);
}
VOSSEL_API const char* getActParamComment(std::int32_t parameter) {
  return getResMessage(g_actParamComments, kActParamRows + 1, parameter, 0);
}
VOSSEL_API const char* getArchiveTypeName(std::int32_t archiveType) {
  return getResMessage(g_archiveTypeNames, kArchiveTypeRows + 1, archiveType, 0);
}
VOSSEL_API const char* getFSTypeName(std::int32_t partitionType) {
  return getResMessage(g_partitionTypeNames, kPartitionTypeRows + 1, partitionType, 0);
}
VOSSEL_API const char* getFTypeName(std::int32_t fsKind) {
  return getResMessage(g_fsKindNames, kFsKindRows + 1, fsKind, 0);
}

// The menu is read by row index. An index outside the table reads as the end
// of the table, never outside the array.
VOSSEL_API const char* getDosMenuItemText(std::int32_t index) {
  PrepareTables();
  if (index < 0 || static_cast<std::size_t>(index) >= kMenuRows) return VOSSEL_MENU_END_OF_TABLE;
  const char* text = g_textMenuTable[index].text;
  if (IsMenuMarker(text)) return text;
  return SkipBells(text);
}

VOSSEL_API std::int32_t getDosMenuItemID(std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= kMenuRows) return 0;
  return g_textMenuTable[index].key;
}

VOSSEL_API std::int32_t getDosMenuItemByID(std::int32_t id) {
  for (std::int32_t i = 0; getDosMenuItemText(i) != VOSSEL_MENU_END_OF_TABLE; ++i) {
    if (g_textMenuTable[i].key == id) return i;
  }
  return -1;
}

VOSSEL_API const TimeZoneEntry* getTimeZones(std::int32_t* count) {
  if (count != nullptr) *count = static_cast<std::int32_t>(kTimeZoneRows);
  return g_timeZoneTable;
}

VOSSEL_API std::int32_t getLanguageID(void) { return 9; }
VOSSEL_API const char* getLanguageLocale(void) { return SkipBells("en"); }
VOSSEL_API const char* getLanguageName(std::int32_t) { return "English"; }

VOSSEL_API std::int32_t setErrorDescription(std::uint32_t error, const char* text) {
  const std::int32_t key = static_cast<std::int32_t>(error);
  if (text == nullptr) text = "";
  SnapshotOriginals();
  for (std::size_t i = 0; i < kErrorRows; ++i) {
    MessageEntry& row = g_errorDescriptions[i];
    if (row.key != key) continue;
    // Each row gets its own copy; the earlier text stays allocated, since a
    // caller may still hold it.
    const std::size_t len = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(len + 1));
    if (copy == nullptr) continue;
    std::memcpy(copy, text, len + 1);
    try {
      g_ownedTexts.push_back(copy);
    } catch (const std::bad_alloc&) {
      std::free(copy);
      continue;
    }
    row.text = copy;
  }
  return -1;
}

VOSSEL_API void* const* GetResHandle(void) {
  static void* const kHandle[] = {
      reinterpret_cast<void*>(&getMessage),         reinterpret_cast<void*>(&getActCodeComment),
      reinterpret_cast<void*>(&getErrorDescription), reinterpret_cast<void*>(&getScriptError),
      reinterpret_cast<void*>(&getTimeZones),       reinterpret_cast<void*>(&getLanguageName),
      reinterpret_cast<void*>(&getDosMenuItemText), reinterpret_cast<void*>(&getActParamComment),
      reinterpret_cast<void*>(&getArchiveTypeName), nullptr,
  };
  return kHandle;
}

}  // extern "C"
