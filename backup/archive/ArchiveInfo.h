#pragma once
// The 2,069-byte information record of an archive and the conversions of
// archived object records into the model's information records.
#include <cstddef>
#include <cstdint>

namespace backup {

inline constexpr std::size_t kArchiveInfoSize = 2069;
inline constexpr std::size_t kPartitionRecordSize = 457, kDiskRecordSize = 373;
inline constexpr std::size_t kPartitionInfoSize = 1312, kDiskInfoSize = 462;
// ArchiveInfo offsets.
inline constexpr std::size_t kAiHandle = 0, kAiBase = 4, kAiKind = 8, kAiVersion = 12, kAiTime = 16, kAiStamp = 20,
                             kAiFlags = 24, kAiFlags2 = 25, kAiRecord = 28, kAiInfo = 485, kAiComment = 1797,
                             kAiFileName = 2057, kAiExtra = 2061, kAiExtraLength = 2065;

// The content kind (1-5, 0 merged) of a header's content-kind byte.
std::int32_t ContentKindOf(std::uint8_t headerKind);
void DiskRecordToInfo(const std::uint8_t* record, std::uint8_t* info);
void PartitionRecordToInfo(const std::uint8_t* record, std::uint8_t* info);

}  // namespace backup
