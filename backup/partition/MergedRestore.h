#pragma once
// The archives that name other archives: a merged archive restored onto
// the disks its members came from, and merged and disk archives verified
// member by member.
#include <cstdint>

#include "common/EngineError.h"

class CStep;

namespace backup {

class CArchive;

// Restores every member of an open merged archive onto its own disk (found
// by the archived signature, else by the archived index): a partition
// member onto exactly its archived range, a disk member onto the whole
// disk. Code 273 only checks; a real restore is checked whole first, so a
// member that cannot be read or placed stops it before any disk is touched.
// In virtual mode a missing disk or a layout that differs from the archive
// is confirmed by the user (questions 279 and 280; a refusal gives 65681).
EngineError RestoreMergedArchive(CStep* step, CArchive* merged, std::int32_t code, const char* password);

// Verifies a disk or merged archive member by member: each partition
// archive among its descendants read through. A member that cannot be
// opened is skipped when the user agrees (question 265), else 65681.
EngineError VerifyMembers(CArchive* archive);

// One restore request (272 or 273) of a merged archive's member, as the
// restore action runs it; the record holds the member's handle at 12.
// `checked`: every record of the member was read already (a partition
// member's records are then not read twice before they are written).
EngineError RestoreMember(CStep* step, std::int32_t code, std::uint8_t* record, std::uint32_t length, bool checked);

}  // namespace backup
