#pragma once
// The boot code the system writes, assembled from this folder's sources at
// build time: the boot sector of new FAT volumes and the code blocks of the
// FAT12/16, FAT32 and NTFS boot sectors, with the second FAT32 sector and
// the NTFS loader code that follow them. The engine and the driver both
// write these, so every volume either makes boots the same way.
#include <cstddef>
#include <cstdint>
#include <cstring>

// Each program and shared library keeps its own copy of the tables: a
// static library's data linked into two shared libraries would otherwise be
// one exported global defined twice.
#pragma GCC visibility push(hidden)
namespace bootcode {

// The boot sector the engine's formats start from: jump to 90, OEM name,
// a parameter block preset for a small FAT16 volume, the FAT12/16 code,
// system code 0 at 509, the signature.
extern const std::uint8_t kFatBootSector[512];

// Bytes 62-509 of a FAT12/16 boot sector (entered at 62 or at 90).
inline constexpr std::size_t kFat16CodeAt = 62;
extern const std::uint8_t kFat16Code[448];
// Bytes 90-509 of a FAT32 boot sector, and the sector it loads from sector
// 12 of the volume.
inline constexpr std::size_t kFat32CodeAt = 90;
inline constexpr std::uint32_t kFat32NextSector = 12;
extern const std::uint8_t kFat32Code[420];
extern const std::uint8_t kFat32Next[512];
// A template's text of a missing system and its system code, read by both
// FAT codes.
inline constexpr std::size_t kSystemTextAt = 225;
inline constexpr std::size_t kSystemCodeAt = 509;

// Bytes 84-511 of an NTFS boot sector, and the loader code the volume's
// boot area holds from byte 512: one variant for the newer boot manager
// (version 6, BOOTMGR first) and one for the older loader (NTLDR first).
inline constexpr std::size_t kNtfsCodeAt = 84;
extern const std::uint8_t kNtfsCodeNewer[428];
extern const std::uint8_t kNtfsLoaderNewer[3624];
extern const std::uint8_t kNtfsCodeOlder[428];
extern const std::uint8_t kNtfsLoaderOlder[2772];

inline const std::uint8_t* NtfsCode(std::uint32_t version) { return version == 6 ? kNtfsCodeNewer : kNtfsCodeOlder; }
inline const std::uint8_t* NtfsLoader(std::uint32_t version, std::size_t* size) {
  *size = version == 6 ? sizeof kNtfsLoaderNewer : sizeof kNtfsLoaderOlder;
  return version == 6 ? kNtfsLoaderNewer : kNtfsLoaderOlder;
}

// The code block of a FAT boot sector for its kind, over what the sector
// held there (its parameter block stays).
inline void PutFatCode(std::uint8_t* sector, bool fat32) {
  if (fat32)
    std::memcpy(sector + kFat32CodeAt, kFat32Code, sizeof kFat32Code);
  else
    std::memcpy(sector + kFat16CodeAt, kFat16Code, sizeof kFat16Code);
}

// The boot manager's code files, installed in the folder kBootManFolder
// beside the programs with the SHA-256 digests of both in kBootManDigests
// (lines of a digest in hex, two blanks and the file's name).
inline constexpr const char* kBootManFolder = "bootman";
inline constexpr const char* kBootManDigests = "bootman.sha256";

}  // namespace bootcode
#pragma GCC visibility pop
