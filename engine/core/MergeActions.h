#pragma once
// What the rest of the engine needs of the partition merge (299).
#include <cstdint>

namespace mergeact {

inline constexpr std::int32_t kMergeActionCode = 299;

// Whether a record of restart.log is a merge its handler put there before
// its first write (the request with the note of the volumes' old kinds).
// The context is not used.
bool IsResumableMergeRecord(const std::uint8_t* data, std::uint32_t length, const void* context);

}  // namespace mergeact
