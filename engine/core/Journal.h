#pragma once
// The operation journal stubact.log: a start header when the root step is
// made, one block per queued action (virtual when queued, again when the
// commit carries it out) and a closing header.
#include <cstdint>

#include "common/EngineError.h"

class CStep;
class CTextLog;

EngineError OpenJournal(std::uint32_t startFlags);
// Writes the closing header and flushes through the root step.
void CloseJournal(CStep* root);
CTextLog* Journal();
// Writes the record of one action; the result only tells why its block
// stopped early. Nothing for actions that are not queued operations.
EngineError WriteJournalEntry(CStep* step, std::int32_t action, const void* record, std::uint32_t length,
                              bool isVirtual, EngineError result);
// Records an action the step dispatcher handled.
void JournalAction(CStep* step, std::int32_t action, const void* record, std::uint32_t length, bool isVirtual,
                   EngineError result);
// The dry runs switch the journal off while they run.
void SetJournalEnabled(bool on);
