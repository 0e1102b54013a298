#pragma once
// Starting and stopping the library, and the texts of error codes. An error
// code holds its module in the high 16 bits (0x0001/0x0002 engine, 0x0020 file
// backup, 0x0100 repository, 0x0200 wizard libraries, 0x0300 this library).
#include <QByteArray>
#include <QMap>
#include <QString>

#include "qt_ui/lib/holvane/HolvaneExport.h"

namespace holvaneerr {
inline constexpr unsigned kInvalidArgument = 0x01000001;
inline constexpr unsigned kObjectNotFound = 0x01000002;
inline constexpr unsigned kNotImplemented = 0x01000100;
inline constexpr unsigned kUnexpected = 0x01000101;
inline constexpr unsigned kNoMemory = 0x01000102;
inline constexpr unsigned kAborted = 0x01000103;
inline constexpr unsigned kWalkSkipChildren = 0x01000104;
// A volume in an image or archive file cannot be opened; its password is
// missing or wrong.
inline constexpr unsigned kVolumeCannotBeOpened = 0x01000106;
inline constexpr unsigned kArchivePasswordWrong = 0x01000107;
inline constexpr unsigned kQuarvexNotLoaded = 0x02000006;
inline constexpr unsigned kCannotInitialize = 0x03000002;
inline constexpr unsigned kInvalidStructSize = 0x03000003;
inline constexpr unsigned kNotInitialized = 0x03000005;
inline constexpr unsigned kZynProtocolFailed = 0x03000009;
// The engine's "not supported".
inline constexpr unsigned kNotSupported = 65683;
}  // namespace holvaneerr

using ErrorTextMap = QMap<unsigned long, QByteArray>;

extern "C" {
HOLVANE_API unsigned HolvaneInit(int argc, char** argv, const char* locale, unsigned flags);
// The remaining nesting count, 0 once the library has stopped.
HOLVANE_API int HolvaneDone(bool deleteApplication);
HOLVANE_API bool HolvaneIsInitialized();
}

class HOLVANE_API CHolvaneImpl {
 public:
  static bool IsInitialized();
  static QString GetLanguage();
};

HOLVANE_API bool GetErrorDescription(unsigned long code, const ErrorTextMap* map, QString& text);
HOLVANE_API bool GetErrorSource(unsigned long code, const ErrorTextMap* moduleMap, QString& text);
HOLVANE_API bool GetSystemErrorText(unsigned long win32Error, QString& text);

// Fills the engine settings' code page, language and time zone from the
// system unless the user chose them (bits 0x02 and 0x01 of byte 17); the
// engine's answer, 0 when stored.
HOLVANE_API unsigned ApplyRegionalDefaults();
