/*
 * Holds the callbacks, data-changed mark and restart depth that jobs share, and passes cancel
 * settings on to the disk layer.
 */
#include "vavezu/core/CoreState.h"

#include "bio/BlockDevices.h"

namespace {
FsMessageSink g_sink = nullptr;
FsQuestionFunc g_question = nullptr;
std::uint8_t g_dataChanged = 0;
std::uint32_t g_restartDepth = 0;
// The cancel kind the disk layer passes with its question once data changed.
constexpr std::uint8_t kCancelUnsafe = 2;
}  // namespace

void SetFsMessageSink(FsMessageSink sink) { g_sink = sink; }
void SetFsQuestionFunc(FsQuestionFunc func) { g_question = func; }
FsMessageSink GetFsMessageSink() { return g_sink; }
// An answer of 0 therefore also means that nobody was asked.
int FsAsk(int question, int additional) { return g_question ? g_question(question, additional) : 0; }

void FsEnableCancel() {
  DiskTakeBreakState();
  DiskSetCancelCheck(1);
}

void FsDisableCancel() { DiskSetCancelCheck(0); }

std::uint32_t SetCancelUnsafe() {
  DiskSetQuestionCode(kCancelUnsafe);
  // Stops at 255, because a wrap to 0 would read as unchanged data.
  if (g_dataChanged != 0xFF) ++g_dataChanged;
  return 0;
}

std::uint32_t FsDataChanged() { return g_dataChanged; }
void FsClearDataChanged() { g_dataChanged = 0; }

std::uint32_t RestartDepth() { return g_restartDepth; }
void RestartEnterJob() { ++g_restartDepth; }
void RestartLeaveJob() {
  // A leave without an enter stays at 0 instead of wrapping to 0xFFFFFFFF.
  if (g_restartDepth) --g_restartDepth;
}
