#pragma once
// The built-in English tables (MessageTables.cpp) and their row counts. Rows are
// changed in place once, when the module prepares them.
#include <cstddef>

#include "vossel/vossel.h"

namespace vossel {

inline constexpr std::size_t kMessageRows = 2403;
inline constexpr std::size_t kActCodeRows = 148;
// The 280 rows of the engine's error numbers, then the system's own.
inline constexpr std::size_t kErrorRows = 344;
inline constexpr std::size_t kScriptErrorRows = 71;
inline constexpr std::size_t kMenuRows = 170;
inline constexpr std::size_t kActParamRows = 62;
inline constexpr std::size_t kArchiveTypeRows = 6;
inline constexpr std::size_t kPartitionTypeRows = 35;
inline constexpr std::size_t kFsKindRows = 24;
inline constexpr std::size_t kTimeZoneRows = 50;

// The arrays hold their rows and the end row (key -1); the menu has no end row
// of that kind: its last row holds the marker 0.
extern MessageEntry g_messageTexts[kMessageRows + 1];
extern MessageEntry g_actCodeComments[kActCodeRows + 1];
extern MessageEntry g_errorDescriptions[kErrorRows + 1];
extern MessageEntry g_scriptErrors[kScriptErrorRows + 1];
extern MessageEntry g_textMenuTable[kMenuRows];
extern MessageEntry g_actParamComments[kActParamRows + 1];
extern MessageEntry g_archiveTypeNames[kArchiveTypeRows + 1];
extern MessageEntry g_partitionTypeNames[kPartitionTypeRows + 1];
extern MessageEntry g_fsKindNames[kFsKindRows + 1];
extern const TimeZoneEntry g_timeZoneTable[kTimeZoneRows];

}  // namespace vossel
