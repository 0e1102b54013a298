#pragma once
// Services of the subsystems built above the engine: the file-system driver
// interface library, the disc library, the backup code and the boot
// configuration correction. The engine may not link them, so it calls them
// through this table, which the program that links them fills. A null slot
// is skipped: the engine then runs without that service.
#include <cstdint>

#include "common/EngineError.h"

class CNAFile;
class CStep;
class CVObject;

// The disc library's progress callback (event 0 at start, 1 at the end).
using CdProgressFunc = void (*)(std::uint32_t event, std::uint32_t value, std::uint32_t a, std::uint32_t b);

// The callbacks the file-system engines report through.
using FsMessageFunc = void (*)(std::uint32_t code, const char* text);
using FsQuestionFunc = int (*)(int question, int additional);

struct EngineServices {
  // Hands the file-system engines their message and question callbacks.
  void (*connectFsCore)(FsMessageFunc message, FsQuestionFunc question) = nullptr;
  // Starts the driver interface library with the engine's block devices and
  // its default services; 0 or the library's error.
  EngineError (*startZynkApi)() = nullptr;
  // Drops the engine's reference to the driver interface library.
  EngineError (*shutdownZynkApi)() = nullptr;
  // Starts and stops the disc-burning library; 0 or its status.
  EngineError (*cdInit)(CdProgressFunc progress, std::uint32_t value) = nullptr;
  EngineError (*cdDone)() = nullptr;
  // Deletes the archive objects of a step's archive list (the items stay).
  void (*releaseArchives)(CStep* step) = nullptr;
  // The BOOT.INI pass over the disks that applied operations marked.
  EngineError (*correctBootIniAfterApply)() = nullptr;
  // A file object for files inside a model object's volume, reached through
  // the file-system driver; null when the object has no volume the driver
  // takes. Deleted with DeleteNAFile.
  CNAFile* (*createObjectFile)(CVObject* object) = nullptr;
};

// Copies the table; null empties every slot.
void SetEngineServices(const EngineServices* services);
const EngineServices& GetEngineServices();

// ---- the code-page strings service of the driver ----

namespace ZYNK {
class CStrings;
}

// The host's converters between its code page and UTF-16, called with the
// code-page object the host gave, the source with its NUL, the destination
// size in characters and the destination.
// Bytes to UTF-16: the characters written (0 for an empty source, -1 when
// the code page cannot convert that way).
using CodePageToUtf16Func = int (*)(std::uint32_t codePage, const char* source, std::uint32_t size,
                                    char16_t* destination);
// UTF-16 to bytes: the characters that became '?' (0 when all converted, -1
// when the code page cannot convert that way).
using CodePageFromUtf16Func = int (*)(std::uint32_t codePage, const char16_t* source, std::uint32_t size,
                                      char* destination);
// The handles a host writes into the question 37 record for its converters.
std::uint32_t RegisterCodePageToUtf16(CodePageToUtf16Func func);
std::uint32_t RegisterCodePageFromUtf16(CodePageFromUtf16Func func);

// Question 37: the host fills this record. u16 at 0, the signed time-zone
// bias in minutes at 2, the code-page object at 6, the UTF-16-to-bytes
// converter's handle at 10, the bytes-to-UTF-16 converter's at 14.
inline constexpr std::size_t kQuestion37Size = 18;
// Asks question 37 with the record (reached by the host as a registered
// buffer whose handle is the question's additional code); the answer.
int AskCodePageQuestion(std::uint8_t* record);

// The strings service for the driver in the user's code page: one shared
// object while anyone holds it, else the driver library's default service
// (when the host gives no code page). Null when memory runs out.
ZYNK::CStrings* AcquireCodePageStrings();
// Releases what AcquireCodePageStrings gave; the shared object goes with
// its last holder. The default service and null are left alone.
void ReleaseCodePageStrings(ZYNK::CStrings* strings);
// Tests: the shared object's holders (0 when it does not exist).
std::uint32_t CodePageStringsUseCount();
