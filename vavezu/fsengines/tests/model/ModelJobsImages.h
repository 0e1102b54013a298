#pragma once
// The disks of the partition-job tests: MBR or GPT, 256 MiB, an NTFS, a
// FAT32 and an ext3 volume (128-byte inodes and the features the ext2/ext3
// engine handles) with files, then free space; and an MBR disk that holds
// the same volumes and a swap area with gaps, the last three as logical
// partitions.
#include <cstdint>
#include <map>
#include <string>

#include "tests/fixtures/Fixtures.h"

namespace modeljobs {

inline constexpr std::uint32_t kSectorsPerMiB = 2048;
inline constexpr std::uint32_t kDiskMiB = 256;
// The volumes in table order: first sector and size.
struct VolumeSpan {
  std::uint32_t first, sectors;
  testrig::Fs fs;
};
inline constexpr VolumeSpan kVolumes[3] = {
    {2048, 96 * kSectorsPerMiB, testrig::Fs::kNtfs},
    {2048 + 96 * kSectorsPerMiB, 64 * kSectorsPerMiB, testrig::Fs::kFat32},
    {2048 + 160 * kSectorsPerMiB, 64 * kSectorsPerMiB, testrig::Fs::kExt3},
};

// The disk with logical partitions: the NTFS volume, a 16 MiB gap, then an
// extended partition to the disk's end holding the FAT32 volume, an 8 MiB
// gap, the ext3 volume and a swap area, then free space. Volume i holds
// VolumeFiles(i); the swap area none.
inline constexpr VolumeSpan kLogicalVolumes[4] = {
    {2048, 64 * kSectorsPerMiB, testrig::Fs::kNtfs},
    {82 * kSectorsPerMiB, 48 * kSectorsPerMiB, testrig::Fs::kFat32},
    {139 * kSectorsPerMiB, 48 * kSectorsPerMiB, testrig::Fs::kExt3},
    {188 * kSectorsPerMiB, 16 * kSectorsPerMiB, testrig::Fs::kSwap},
};
inline constexpr std::uint32_t kLogicalExtendedFirst = 81 * kSectorsPerMiB;

// Each volume's files: a few small ones and one of several MiB, so moves
// and copies carry data the volume's tail may hold.
inline std::map<std::string, std::string> VolumeFiles(int volume) {
  std::string big;
  std::uint32_t x = 0x9E3779B9u * static_cast<std::uint32_t>(volume + 1);
  big.reserve(3u << 20);
  for (std::uint32_t i = 0; i < (3u << 20); ++i) {
    x = x * 1103515245u + 12345u;
    big.push_back(static_cast<char>(x >> 24));
  }
  const std::string tag = "volume " + std::to_string(volume + 1) + "\n";
  return {{"README.TXT", tag}, {"DATA/BIG.BIN", big}, {"DATA/EMPTY.DAT", ""}, {"DOCS/NOTES.TXT", tag + tag}};
}

inline const char* VolumeLabel(int volume) {
  static const char* const kLabels[4] = {"JOBS_NTFS", "JOBS_FAT", "jobs_ext3", "jobs_swap"};
  return kLabels[volume];
}

// The mixed MBR disk with a 32 MiB FAT16 volume "SMALL16" holding
// VolumeFiles(1) in the second slot (scaled by 1.5 it reaches a FAT16 limit
// of 48 MiB), or one of `sectors` (at most the slot's 64 MiB), as file
// `name` in `dir`; empty on failure.
inline constexpr std::uint32_t kSmallFat16Sectors = 32 * kSectorsPerMiB;
inline std::string Fat16Source(const testrig::TempDir& dir, const std::string& name,
                               std::uint32_t sectors = kSmallFat16Sectors) {
  const std::string source = testrig::PrivateCopy("model-jobs-mbr", dir, name);
  const testrig::PartSpan small{kVolumes[1].first, sectors, "6"};
  const bool made = !source.empty() &&
                    testrig::RunTool({"sfdisk", "--no-reread", "--no-tell-kernel", "-N", "2", source},
                                     std::to_string(small.start) + "," + std::to_string(small.sectors) + ",6\n")
                        .ok() &&
                    testrig::FormatPartition(source, small, testrig::Fs::kFat16, {"SMALL16", VolumeFiles(1)});
  return made ? source : std::string();
}

}  // namespace modeljobs
