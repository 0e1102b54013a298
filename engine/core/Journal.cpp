#include "engine/core/Journal.h"

#include <new>

#include "bio/TextLog.h"
#include "engine/core/Step.h"

namespace {
CTextLog* g_journal = nullptr;
bool g_enabled = true;
}  // namespace

EngineError OpenJournal(std::uint32_t startFlags) {
  if (!g_journal) {
    g_journal = new (std::nothrow) CTextLog("stubact.log", 0);
    if (!g_journal) return zerr::kNoMemory;
  }
  g_journal->WriteStartHeader(startFlags);
  return zerr::kSuccess;
}

void CloseJournal(CStep* root) {
  if (!g_journal) return;
  g_journal->WriteCloseHeader();
  g_journal->Flush(root);
  delete g_journal;
  g_journal = nullptr;
}

CTextLog* Journal() { return g_journal; }

void SetJournalEnabled(bool on) { g_enabled = on; }

void JournalAction(CStep* step, std::int32_t action, const void* record, std::uint32_t length, bool isVirtual,
                   EngineError result) {
  if (!g_journal || !g_enabled || !IsQueuedCode(action)) return;
  // The per-action blocks of the journal are written by its block writers;
  // until they exist only the operation's name and result are kept.
  const char* name = OperationName(action);
  LogPrintf(g_journal, "%s%s: %s (%u)\n", isVirtual ? "[virtual] " : "", name ? name : "Operation",
            result ? "failed" : "done", static_cast<unsigned>(result));
  (void)step;
  (void)record;
  (void)length;
}
