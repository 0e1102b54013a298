#pragma once
// The engine's one table of actions: for every code everything the entry,
// the step dispatcher, the queue, the journal and the commit need to know,
// in one row. The action code table of names and answer values
// (ActCodeTable.h) is joined to it by code.
#include <cstddef>
#include <cstdint>

#include "common/EngineError.h"
#include "engine/core/ActionSupport.h"

// How a request reaches its handler.
enum class ActionRoute : std::uint8_t {
  kEntry,            // answered by the entry before any step (`entry`)
  kStep,             // the step dispatcher: the length rule, then the handler
  kOwn,              // a handler of its own, reached before the range rules (a null
                     // record is not refused up front even from 512 on)
  kPartitionRecord,  // a 457-byte PartitionRecord naming a partition of the step
  kPartitionInfo,    // a 1,312-byte PartitionInfo naming a partition
  kStepMember,       // an operation of the step itself (the record holds at least a word)
};

// An action the entry answers itself: the step handle as the caller gave it.
using EntryHandler = EngineError (*)(ZHandle step, void* record, std::uint32_t length);

// Handle/id pairs that a queued copy of the request carries as ids only.
struct QueuedIds {
  std::uint32_t minimum;     // a shorter queued record is refused with shortError
  EngineError shortError;
  std::uint32_t handle1, id1;
  std::int32_t handle2, id2;  // -1: none
  std::int32_t marker;        // -1: none; else a byte set to say the ids are valid
  bool firstOptional;         // the first pair is converted only when its handle is set
  bool byHandler;             // the handler converts the pairs; the offsets serve the scrub
};

// Why a row without work refuses. The number it answers stays the one
// callers have always had (mostly 65683); this says which cause it is, so
// `grep kNotBuilt` lists the work still to build.
enum class Refusal : std::uint8_t {
  kNone,         // the row does its work (or its whole work is the route's checks)
  kUnknownCode,  // no engine ever had work under this code: a caller's mistake
  kNotBuilt,     // the work exists but is not built here
  kNoFacility,   // the work needs what Linux does not have
};

struct ActionRow {
  std::int32_t code;
  ActionRoute route;
  ActionHandler handler = nullptr;    // null: `answer`, after the route's checks
  EngineError answer = 0;
  Refusal refusal = Refusal::kNone;   // set on exactly the rows that refuse without work
  std::uint32_t minimum = 0;          // the length rule: the shortest record (0: none) ...
  EngineError shortAnswer = 0;        // ... the answer to a shorter one ...
  bool exact = false;                 // ... and whether a longer one is refused too
  bool queued = false;                // a step being built queues it
  bool rebuildsModel = false;         // after its commit the model is built again from the disks
  bool archive = false;               // one of the archive family's actions
  const char* operation = nullptr;    // the queued operation's name in the journal and the progress list
  const QueuedIds* ids = nullptr;
  EntryHandler entry = nullptr;       // kEntry rows
  bool cutLosesData = false;          // a power loss while it is carried out can lose data
  EngineError nullAnswer = 0;         // the answer to a null record (0: the short answer)
};

// The row of a code, or null for a code the engine does not know.
const ActionRow* FindActionRow(std::int32_t code);
// Every row, by code.
const ActionRow* ActionRows(std::size_t* count);

// The work of the archive family's actions (the archive actions and the
// file backup) is done above the engine: each archive row names the piece
// of work it hands its request to, and the backup side registers the
// pieces. A piece not registered answers "not supported".
struct ArchiveWorks {
  ActionHandler restore = nullptr;          // restore, checkRestore
  ActionHandler backup = nullptr;
  ActionHandler archiveHandle = nullptr;
  ActionHandler archiveParent = nullptr;
  ActionHandler archiveChildren = nullptr;
  ActionHandler merge = nullptr;
  ActionHandler archiveInfo = nullptr;      // getArchiveInfo, getArchiveInfo2
  ActionHandler integrity = nullptr;
  ActionHandler predict = nullptr;
  ActionHandler incrementParams = nullptr;
  ActionHandler transform = nullptr;
  ActionHandler deleteArchive = nullptr;
  ActionHandler rearrange = nullptr;
  ActionHandler archiveState = nullptr;
  ActionHandler archiveReader = nullptr;    // openArchiveReader, closeArchiveReader
  ActionHandler releaseArchive = nullptr;
  ActionHandler addArchiveToDb = nullptr;
  ActionHandler fileBackup = nullptr;
};
void SetArchiveWorks(const ArchiveWorks& works);
// The boot manager's and the recovery environment's actions (770-783) live with the Windows boot code
// above the engine, which registers their handler here; until then they
// answer "not supported".
void SetBootManActionHandler(ActionHandler handler);
EngineError BootManServiceAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
