#pragma once
// The run-time state of the file-system operation core that the restart
// record and the sector mover share with every other job: the message and
// question callbacks, cancellation, the data-changed mark and the restart
// depth; and the core's result codes.
#include <cstdint>

#include "common/EngineError.h"

namespace fscore {

// Core result codes; code c reaches the engine as 0x10010 + c.
inline constexpr std::uint32_t kCodeInvalidDrive = 1;
inline constexpr std::uint32_t kCodeUnknownFs = 3;        // not this file system (unsupported)
inline constexpr std::uint32_t kCodeBadFsData = 4;        // control blocks incompatible
inline constexpr std::uint32_t kCodeBadClusterSize = 5;
inline constexpr std::uint32_t kCodeNoRoom = 6;           // the partition cannot take the size
inline constexpr std::uint32_t kCodeClusterTooSmall = 7;  // no FAT type fits
inline constexpr std::uint32_t kCodeCrossLinked = 8;
inline constexpr std::uint32_t kCodeDataTooLarge = 9;
inline constexpr std::uint32_t kCodeNoMemory = 10;
inline constexpr std::uint32_t kCodeFileIo = 11;
inline constexpr std::uint32_t kCodeOutOfRange = 12;
inline constexpr std::uint32_t kCodeBadRestartData = 13;
inline constexpr std::uint32_t kCodeBootAreaSmall = 14;
inline constexpr std::uint32_t kCodeRootTooSmall = 15;
inline constexpr std::uint32_t kCodeBootAreaBad = 16;
inline constexpr std::uint32_t kCodeBadDirTree = 17;
inline constexpr std::uint32_t kCodeInternal = 18;
inline constexpr std::uint32_t kCodeTooSmallForFs = 28;  // the partition is too small for the file system
inline constexpr std::uint32_t kCodeDenied = 31;
inline constexpr std::uint32_t kCodeIoError = 128;
inline constexpr std::uint32_t kCodeAborted = 129;

// Message sink kinds.
inline constexpr std::uint32_t kMsgText = 2;
inline constexpr std::uint32_t kMsgBeginPercent = 3;
inline constexpr std::uint32_t kMsgEndPercent = 4;
inline constexpr std::uint32_t kMsgPercent = 5;
inline constexpr std::uint32_t kMsgTimes = 9;

}  // namespace fscore

// A core code in 1..0xFFFF becomes 0x10000 + 16 + code; 0 and engine errors
// pass unchanged.
inline EngineError CoreCodeToError(std::uint32_t code) {
  return code >= 1 && code <= 0xFFFF ? 0x10000u + 16 + code : code;
}

// The engine installs these when it starts.
using FsMessageSink = void (*)(std::uint32_t kind, const char* text);
using FsQuestionFunc = int (*)(int question, int additional);
void SetFsMessageSink(FsMessageSink sink);
void SetFsQuestionFunc(FsQuestionFunc func);
FsMessageSink GetFsMessageSink();
// Asks the installed question function; 0 when none is installed.
int FsAsk(int question, int additional);

// Cancellation of the running job through the disk layer's polling.
void FsEnableCancel();   // clears a pending request, switches polling on
void FsDisableCancel();
// From now on a cancel is reported as unsafe; raises the data-changed mark.
std::uint32_t SetCancelUnsafe();
std::uint32_t FsDataChanged();
void FsClearDataChanged();

// How many restartable jobs are open; only the outermost installs and
// removes restart support.
std::uint32_t RestartDepth();
void RestartEnterJob();
void RestartLeaveJob();
