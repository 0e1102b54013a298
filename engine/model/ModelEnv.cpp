/*
 * Holds the process-wide state that links the model to the engine above it: the settings, the
 * hooks and the last refusal noted. Hooks start null, and the wrappers supply a default answer
 * while they are; the BOOT.INI hook is instead handed out as it is, so its caller tests for null.
 * Nothing here takes a lock.
 */
#include "engine/model/ModelEnv.h"

#include <new>

namespace {
CModelSettings g_settings;
RealModeFn g_realMode = nullptr;
CritAnsFn g_critAns = nullptr;
BootIniCheckFn g_bootIni = nullptr;
LogMessageFn g_logMessage = nullptr;
std::uint32_t g_refusalReason = 0;
std::string g_refusalDetail;
}  // namespace

CModelSettings& ModelSettings() { return g_settings; }

void SetRealModeHook(RealModeFn fn) { g_realMode = fn; }
int g_realModeDepth = 0;
// The depth outranks the hook: between EnterRealMode and LeaveRealMode the answer is true even
// when the engine's own test says no.
bool IsRealMode() { return g_realModeDepth > 0 || (g_realMode && g_realMode()); }
void EnterRealMode() { ++g_realModeDepth; }
void LeaveRealMode() {
  if (g_realModeDepth > 0) --g_realModeDepth;
}

void SetCritAnsHook(CritAnsFn fn) { g_critAns = fn; }
std::uint32_t CallCritAns(std::uint32_t question, std::uint32_t extra) { return g_critAns ? g_critAns(question, extra) : 1; }

void SetBootIniCheckHook(BootIniCheckFn fn) { g_bootIni = fn; }
BootIniCheckFn GetBootIniCheckHook() { return g_bootIni; }

void SetLogMessageHook(LogMessageFn fn) { g_logMessage = fn; }
void CallLogMessage(std::uint32_t message, std::uint32_t value) {
  if (g_logMessage) g_logMessage(message, value);
}

void NoteRefusalReason(std::uint32_t message, const std::string& detail) {
  g_refusalReason = message;
  // Short of memory the reason stands without its detail.
  try {
    g_refusalDetail = detail;
  } catch (const std::bad_alloc&) {
    g_refusalDetail.clear();
  }
}
std::uint32_t RefusalReason() { return g_refusalReason; }
const std::string& RefusalDetail() { return g_refusalDetail; }
void ClearRefusalReason() {
  g_refusalReason = 0;
  g_refusalDetail.clear();
}
