#pragma once
// Partition creation, format and conversion actions, the hidden backup
// partition and the recovery-environment install.
// Handlers of the action table (ActionHandlers.h): 80, 84 and 105 in the
// PartitionRecord form; 515, 516/517 and 521/522 with records of their own
// (engine/core/CreateActionRecords.h).
#include <cstdint>

class CPartitionBase;

// The default format option bits and option word of a file-system kind
// (8 bytes, zero-filled first); 69642 for a null area.
std::uint32_t GetFormatOptionFlags(CPartitionBase* partition, std::uint8_t kind, std::uint8_t* out);
