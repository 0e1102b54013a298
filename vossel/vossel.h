#pragma once
// The message module: every user-visible text of the system by number, the
// translation catalogues and the custom strings of config.ini. The functions
// are exported from libvossel.so under their plain names with C linkage.
// Every text returned belongs to the module and stays valid for the process;
// callers never free or change it.
#include <cstdint>

#if defined(__GNUC__)
#define VOSSEL_API __attribute__((visibility("default")))
#else
#define VOSSEL_API
#endif

extern "C" {

// One row of a text table. A table ends with the row whose key is -1.
struct MessageEntry {
  std::int32_t key;
  const char* text;
};

// One row of the time-zone table: the display label and the offset from UTC in
// minutes (signed 16-bit in the low half of the cell).
struct TimeZoneEntry {
  const char* name;
  std::int32_t bias;
};

// Marker values of the text-mode menu, returned in place of a text.
#define VOSSEL_MENU_END_OF_TABLE ((const char*)0)
#define VOSSEL_MENU_SEPARATOR ((const char*)1)
#define VOSSEL_MENU_END_OF_LIST ((const char*)2)

// The key under which getTranslation leaves its last result for getMessage.
#define VOSSEL_LAST_TRANSLATION_KEY 0xFFFFFF

VOSSEL_API void* const* GetResHandle(void);
VOSSEL_API std::int32_t LoadCustomStrings(const char* path);
VOSSEL_API std::int32_t LoadTranslator(const char* languageCode);
VOSSEL_API std::int32_t UnLoadTranslator(void);
VOSSEL_API const char* getActCodeComment(std::int32_t actionCode);
VOSSEL_API const char* getActParamComment(std::int32_t parameter);
VOSSEL_API const char* getArchiveTypeName(std::int32_t archiveType);
VOSSEL_API std::int32_t getDosMenuItemByID(std::int32_t id);
VOSSEL_API std::int32_t getDosMenuItemID(std::int32_t index);
VOSSEL_API const char* getDosMenuItemText(std::int32_t index);
VOSSEL_API const char* getErrorDescription(std::uint32_t error);
VOSSEL_API const char* getFSTypeName(std::int32_t partitionType);
VOSSEL_API const char* getFTypeName(std::int32_t fsKind);
VOSSEL_API std::int32_t getLanguageID(void);
VOSSEL_API const char* getLanguageLocale(void);
VOSSEL_API const char* getLanguageName(std::int32_t ignored);
VOSSEL_API const char* getMessage(std::uint32_t number);
VOSSEL_API const char* getResLang(void);
VOSSEL_API const char* getResMessage(MessageEntry* table, std::int32_t count, std::int32_t key, std::int32_t sorted);
VOSSEL_API const char* getResourceMessage(const MessageEntry* table, std::int32_t count, std::int32_t key,
                                          std::int32_t sorted);
VOSSEL_API const char* getScriptError(std::int32_t number);
VOSSEL_API const TimeZoneEntry* getTimeZones(std::int32_t* count);
VOSSEL_API const char* getTranslation(const char* text, std::int32_t* key);
VOSSEL_API std::int32_t setErrorDescription(std::uint32_t error, const char* text);

}  // extern "C"
