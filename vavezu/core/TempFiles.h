#pragma once
// The temporary files of a restartable resize kept on another partition
// (the temp partition) instead of save areas inside the volume. The restart
// record names the partition by its disk and first sector (tempDisk,
// moveCount), so that a job taken up after a reboot finds it again.
//
// Each file is one run of clusters, made at its full size when the job
// begins and written in place after: the partition's tables change only
// while the files are made and while they go. Before either, the record
// holds where every file lies (bit i of tempFiles, saveAreas[i]: first
// sector on the temp disk, sectors, bytes), so that a power loss at any of
// those writes leaves what the next start can take away again: a removal
// run once more over the same places finishes whatever the cut left, and
// leaves the tables as they were before the files were made.
//
// The tables are the file system's: the FAT engine, which lies above the
// core, fills the services table (FatTempFiles.h); without it no file can be
// made and the job says so.
#include <cstdint>

#include "vavezu/core/RestartRecords.h"

// The files, in the order of their bits and save-area slots.
enum TempFileIndex : int {
  kTempDatMap = 0,     // the FAT resize's bad-unit and move lists
  kTempDirTree = 1,    // its directory names
  kTempTreePtr = 2,    // its directory order
  kTempSavRoot = 3,    // its saved root directory
  kTempWorkCluster = 4,  // its work buffer of one new cluster
  kTempExt2Save = 5,   // the ext2 resize's save file
  kTempFileCount = 6,
};
inline constexpr const char* kTempFileNames[kTempFileCount] = {"datmap.tmp",  "dirtree.tmp", "treeptr.tmp",
                                                               "savroot.tmp", "wclust.tmp",  "restart.dat"};
static_assert(kTempFileCount <= sizeof(RestartData::saveAreas) / sizeof(SaveArea), "a save-area slot per file");

// The file system's part, on the partition whose first sector is `first` on
// the disk with BIOS number `disk`. Both answer 0 or a core code.
struct TempFileServices {
  // Places each file of `mask` (bytes[i] long; 0: an empty file) in one run
  // of free clusters, in the root folder under its name, clear of the
  // sectors [keepFirst, keepEnd) of that disk; places[i] gets the run.
  // `record` is called with the places before the first write and must make
  // them durable; the runs are then taken in every copy of the table, and
  // the names written last. A partition that is no consistent volume, holds
  // one of the names already, or lacks the room, is refused untouched (11).
  // Without `record` nothing is written: whether the files could be made.
  std::uint32_t (*make)(std::uint8_t disk, std::uint32_t first, std::uint8_t mask, const std::uint32_t* bytes,
                        std::uint64_t keepFirst, std::uint64_t keepEnd, SaveArea* places, bool (*record)());
  // Takes away the files of `mask` that lie at `places`, their names first,
  // then their runs; a name or a cluster that is no longer the file's is
  // left alone, so that running it again finishes a removal or a make that
  // a power loss cut short.
  std::uint32_t (*remove)(std::uint8_t disk, std::uint32_t first, std::uint8_t mask, const SaveArea* places);
};

// Copies the table; null empties it.
void SetTempFileServices(const TempFileServices* services);

// The files of the job the restart record holds, on the temp partition it
// names. Making them takes away first what an earlier start of the same
// job left; 0 or 11.
std::uint32_t TempFilesMake(std::uint8_t mask, const std::uint32_t bytes[kTempFileCount]);
// Whether they could be made, writing nothing: for a job to refuse before
// its first write. 0 or 11.
std::uint32_t TempFilesCheck(std::uint8_t mask, const std::uint32_t bytes[kTempFileCount]);
// Bytes of a file the record names; 0 for one it does not.
std::uint32_t TempFileBytes(int file);
// Transfers inside a file's bytes (a file never grows); false past its end,
// for a place that does not lie on the temp disk, or when a transfer fails.
// A write is on the disk when it returns.
bool TempFileWrite(int file, std::uint64_t offset, const void* data, std::uint32_t bytes);
bool TempFileRead(int file, std::uint64_t offset, void* data, std::uint32_t bytes);
// Takes away every file the record names and forgets them; false when the
// partition could not be written.
bool TempFilesRemove();
// The end of a job that used the files, before it ends restart support.
// A job that is done first records that only the files are left to remove
// (a start that finds it so removes them and ends restart support,
// RestartProcess); one that ends before it changed the volume does not,
// for its record must not read as a finished job. Then the files go and
// the record forgets the temp partition.
void TempFilesEnd(bool jobDone);
