#pragma once
// Single files on a FAT or NTFS partition without the file-system driver:
// a context holds one partition and at most one open file on it; FAT files
// are found by a backslash path of 8.3 names, read whole and written back
// in place over their clusters (a file never grows or shrinks). Below it,
// the FAT directory iterator and the walk over every directory of a FAT
// volume.
//
//   PartFileContext ctx{};
//   if (PartFileMount(&ctx, 0, 1) == 0 && PartFileOpen(&ctx, "\\BOOT.INI") == 0) {
//     std::uint8_t* data = nullptr; std::uint32_t size = 0;
//     if (PartFileReadAll(&ctx, &data, &size) == 0) { ...; PartFileWrite(&ctx, data); std::free(data); }
//   }
//   PartFileCloseAll(&ctx);
//
// Results: 0; 34 a bad argument, a closed handle or a file system other
// than FAT and NTFS; 33 a chain that leaves the volume's clusters; 26 out
// of memory; 19 a FAT handle of another type; 27 a path component not
// found or not an 8.3 name; 17 the disk's parameters could not be read; a
// disk or probe error e as e + 16; -1 from PartFileMount for a partition
// that does not exist. NTFS gives the codes of NtfsFileAccess.h.
#include <cstdint>

#include "bio/BioRecords.h"
#include "engine/model/PartitionRecord.h"
#include "vavezu/fat/FatCache.h"

struct NtfsFile;
struct NtfsVolumeHandle;

namespace partfile {
inline constexpr int kBadArgument = 34;
inline constexpr int kBadChain = 33;
inline constexpr int kNoMemory = 26;
inline constexpr int kNotFat = 19;
inline constexpr int kNotFound = 27;
inline constexpr int kNoDriveParams = 17;
inline constexpr int kLowerError = 16;  // added to a disk or probe error
inline constexpr int kNoPartition = -1;
// FatDirOpen attribute masks.
inline constexpr std::int8_t kMaskDirectories = 16;
inline constexpr std::int8_t kMaskFiles = static_cast<std::int8_t>(0x98);  // neither folders nor labels
}  // namespace partfile

// One open FAT file.
struct FatFile {
  std::uint32_t firstDataSector = 0;  // absolute
  std::uint32_t firstCluster = 0;
  std::uint32_t size = 0;             // bytes
  std::uint32_t clusterLimit = 0;     // clusters of the volume + 2
  FatCache* cache = nullptr;          // owned
  DriveParams drive{};
  std::uint8_t fatType = 0;           // 0 FAT16, 1 FAT12, 2 FAT32
  std::uint8_t sectorsPerCluster = 0;
};

// A partition and the handles of what is open on it (owned, null when closed).
struct PartFileContext {
  PartitionRecord record{};
  FatFile* fatFile = nullptr;
  NtfsFile* ntfsFile = nullptr;
  NtfsVolumeHandle* ntfsVolume = nullptr;
};

int PartFileMount(PartFileContext* context, std::uint32_t diskIndex, std::int32_t partition);
int PartFileOpen(PartFileContext* context, const char* path);
// The whole file into a buffer the caller frees with std::free, rounded up
// to whole clusters on FAT (as PartFileWrite wants it); its exact size.
int PartFileReadAll(PartFileContext* context, std::uint8_t** buffer, std::uint32_t* size);
// Writes the file back in place from a buffer as PartFileReadAll gave it.
int PartFileWrite(PartFileContext* context, const std::uint8_t* buffer);
int PartFileClose(PartFileContext* context);
void PartFileCloseAll(PartFileContext* context);

// The FAT layer. FatFileOpen makes its volume the core's current FAT volume
// (which the directory iterator reads) until the handle is closed.
int FatFileOpen(PartFileContext* context, const char* path, FatFile** handle);
int FatFileReadAll(FatFile* handle, std::uint8_t** buffer, std::uint32_t* size);
int FatFileWrite(FatFile* handle, const std::uint8_t* buffer);
int FatFileClose(FatFile** slot);

// An iterator over one directory of the current FAT volume. The sector
// buffer is shared by every iterator of the process: one at a time.
struct FatDirIter {
  char name[12] = {};         // a folder: "%08X." of its first cluster; else the 11 raw name bytes
  char displayName[13] = {};  // the 8.3 name without blanks
  std::uint8_t attributes = 0;
  std::uint32_t firstCluster = 0;
  std::uint32_t size = 0;
  std::uint16_t time = 0, date = 0;
  const std::uint8_t* nameKey = nullptr;  // 11 raw bytes, or none
  std::uint32_t clusterKey = fscore::kFatBad;  // kFatBad: none
  std::int8_t mask = 0;       // bit 7 clear: one of its bits needed; set: none of them allowed
  std::uint8_t fat32 = 0;
  std::uint8_t root = 0;      // reads the FAT12/16 root region
  std::uint8_t ended = 0;     // the listing is over
  std::uint32_t currentCluster = 0;
  std::uint32_t next = 0;     // byte offset of the next entry in the buffer
  std::uint32_t bufferBytes = 0;
  std::uint32_t firstDataSector = 0;
  std::uint8_t keyBytes[11] = {};
};

// 1 on success, 0 on failure (the walk-error flag is then set). A key of
// the form "%08X." finds a folder by its first cluster; other keys are 8.3
// names as 11 raw bytes.
int FatDirOpen(FatDirIter* iter, const char* directory, const char* key, std::int8_t mask, bool fat32,
               bool keepBuffer);
// 1 with the next matching entry; 0 at the end or on failure.
int FatDirNext(FatDirIter* iter);
void FatDirClose(FatDirIter* iter);
// Whether the last iterator call failed (rather than ended).
bool FatWalkFailed();

// Depth first over every folder of the current FAT volume, parents before
// children, never "." or "..": the callback gets the 8.3 display path and
// the folder's first cluster, and 0 from it ends the walk. 1 when every
// folder was visited.
using FatWalkCallback = int (*)(const char* path, std::uint32_t firstCluster, void* user);
int FatWalkDirectories(FatWalkCallback callback, void* user, bool fat32);
