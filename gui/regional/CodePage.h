#pragma once
// Code pages for file names: the code-page information files of the nls
// folder, the loaded object with its two conversions (bytes to UTF-16 and
// back), and the three-slot cache the code-page question is answered from.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/EngineError.h"
#include "common/HandleTable.h"
#include "platform/codepage/Cpi.h"

namespace cperr {
inline constexpr EngineError kInvalidFile = 0x10041;  // 65601 "Invalid code page file"
inline constexpr EngineError kPathTooLong = 0x11017;  // 69655 "File too long"
}  // namespace cperr

// The handle-table kind of a loaded code page handed to the engine.
inline constexpr std::uint32_t kCodePageKind = zkind::Make(zkind::kPlatform, 0x0437);

// Directions of a load.
enum : std::uint8_t { kCpEncode = kCpiEncode, kCpDecode = kCpiDecode };

class CCodePage : public CpiTables {
 public:
  CCodePage() = default;
  ~CCodePage() { Free(); }

  // Reads <folder>/<codePage>.CPI (or .cpi) for the directions, checking
  // every table against the header and the file before it is used.
  EngineError Load(const char* folder, std::uint16_t codePage, std::uint8_t directions);
  void Free();
  // The handle the engine gets for this object (0 until asked for).
  ZHandle Handle();

 private:
  ZHandle m_handle = kNullHandle;
};

// 0 and the folder's path in out when one of the usual places holds
// code-page files, -1 otherwise.
int FindNlsFolder(const char* programFolder, char* out, std::size_t capacity);
// 0 when the folder holds an entry that is not a directory and ends with
// ".cpi" in any case; -1 otherwise.
int FolderHasCodePageFiles(const char* folder);
// The numbers at the start of the names of the folder's code-page files,
// at most *count of them; *count becomes the number found, which is also
// returned.
int ListCodePageFiles(const char* folder, int* count, int* numbers);
// The name list of the code page's file into out, always ended by an empty name.
EngineError ReadCodePageNames(const char* folder, int codePage, std::size_t capacity, char* out);

// Loads both directions from the nls folder; null on any failure, shown in
// the error box when asked to.
CCodePage* CreateCodePage(int codePage, bool showErrors);
// The cached object of the code page: slot 1 first, then slot 0, else a
// new load into the given slot (0 the settings' or the dialog's choice, 1 a
// code page the engine named).
CCodePage* GetCodePage(int codePage, int slot, bool showErrors);
void ReleaseCodePages();
// The cached object behind a handle the engine was given, or null.
CCodePage* CodePageOfHandle(std::uint32_t handle);

// Bytes to UTF-16: the units written before the terminator (-1 without the
// decoding direction or a text).
int CodePageToUnicode(const CCodePage* cp, const char* bytes, std::uint32_t capacity, char16_t* out);
// UTF-16 to bytes: the characters that had no code (-1 without the encoding
// direction or a text).
int UnicodeToCodePage(const CCodePage* cp, const char16_t* text, std::uint32_t capacity, char* out);
const CpiRange* FindReverseRange(const CCodePage* cp, std::uint16_t value);
std::uint16_t EncodeChar(const CCodePage* cp, std::uint16_t value);
