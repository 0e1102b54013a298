#pragma once
// The NTFS engine's job entry points: each makes one volume object, runs
// one job on it and deletes it, and answers one engine error (0: done). The
// volume queries work on a volume that NtfsCreateVolume made and the caller
// deletes.
//
//   EngineError e = NtfsCheckVolume(0x80, first, sectors);
//   CNtfsVolume* v = nullptr;
//   if (NtfsCreateVolume(0x80, first, sectors, 0, &v) == 0) { ... }
//   delete v;
#include <cstddef>
#include <cstdint>

#include "common/EngineError.h"

class CNtfsVolume;
struct DriveParams;
struct FsJobParams;

// The operation core's scan of a run of sectors for bad ones, which the
// surface test of an area a resize adds goes through: `scan` calls onBad
// with each bad sector's index from `first` (a non-zero answer stops it)
// and answers 0 or a core code; `reportBad` shows a bad sector (counted
// from the volume's start) and its cluster. Without one the test answers
// "not supported".
struct NtfsSurfaceScan {
  std::uint32_t (*scan)(const DriveParams* drive, std::uint64_t first, std::uint64_t count, void* context,
                        std::uint32_t (*onBad)(void* context, std::uint64_t index));
  void (*reportBad)(std::uint64_t sector, std::uint32_t cluster);
};
// Not owned.
void SetNtfsSurfaceScan(const NtfsSurfaceScan* scan);

// Mounts the volume for a check and proves that its bitmaps describe
// exactly what its files use.
EngineError NtfsCheckVolume(int disk, std::uint64_t first, std::uint64_t size);
// The volume's version word (major × 256 + minor).
EngineError NtfsQueryVersion(int disk, std::uint64_t first, std::uint64_t size, std::uint16_t* version);
// Resizes the volume to the job's sector count: data beyond the new end
// moves below it, the MFT and bitmaps are rewritten, and the boot sector
// and its backup (in the last sector) follow; with the surface-test option
// the added sectors are scanned first and bad ones kept out of use. A job
// with another start or disk as its target also moves the volume there (a
// shrink first, the used clusters through the core's sector mover, then a
// grow). Unless in fast mode each step is recorded for a restart first
// where the first disk can hold restart support (a job whose record cannot
// be written is refused, writing nothing); a job taken up with a resume step
// rebuilds the volume's bitmaps from its files and runs again to its end.
EngineError NtfsResize(FsJobParams* job);
// Judges a resize in place of the job's volume to its sector count as
// NtfsResize does before its first write, reading only: 0, or what the
// resize would be refused with. Jobs that do more than resize (a move, a
// conversion, a new cluster size) answer 0 and are judged by themselves.
EngineError NtfsCheckResize(FsJobParams* job);
// Converts the job's FAT volume into NTFS in place (the job names NTFS),
// or finishes such a conversion after a reboot: the FAT volume stays as it
// was until the finishing step, which a resume repeats from its saved
// state. A data area out of line with the new clusters is moved down onto
// them first.
EngineError NtfsConvertFromFat(FsJobParams* job);
// Converts the job's NTFS volume into FAT32, FAT16 or FAT12 in place (the
// job names it), or finishes such a conversion after a reboot; the FAT
// clusters are the NTFS clusters. Nothing is written for a volume that holds
// a file of 4 GiB or more, an encrypted file or a hard link, or that the
// type cannot describe (a cluster count outside the type's, past 2 TiB, a
// FAT12/16 root that does not hold its entries).
EngineError NtfsConvertToFat(FsJobParams* job);
// A conversion into the job's type is what the restart record holds (its
// kind, when asked).
bool NtfsConversionPending(const FsJobParams& job, std::uint8_t* kind);
// Sets the version word (1.2, 3.0 or 3.1 only; a 3.x volume is not made 1.2).
EngineError NtfsSetVersion(int disk, std::uint64_t first, std::uint64_t size, std::uint16_t version);
// 0x10044 for a version the engine does not change.
EngineError NtfsCheckParams(FsJobParams* job);

// Deletes the volume the slot holds, then makes one and opens its boot
// sector; on failure the half-open volume stays for the caller to delete.
EngineError NtfsCreateVolume(int disk, std::uint64_t first, std::uint64_t size, std::uint32_t unused,
                             CNtfsVolume** volume);
// A copy of $Bitmap into the slot (the old copy freed), without the root's
// paging and hibernation files when asked; the caller frees it with free.
EngineError NtfsGetClusterBitmap(CNtfsVolume* volume, std::uint8_t** bitmap, bool skipPagingFiles);
// Clears the clusters of $BadClus:$Bad in the caller's bitmap.
EngineError NtfsClearBadClusters(CNtfsVolume* volume, std::uint8_t* bitmap);
// Records in use (at least 16), or the error of loading $MFT (above 0xFFFF).
std::uint64_t NtfsGetUsedRecordCount(CNtfsVolume* volume);
EngineError NtfsGetVersion(CNtfsVolume* volume, std::uint16_t* version);
// The label as UTF-8, cut to size - 1 bytes and terminated.
EngineError NtfsGetVolumeLabel(CNtfsVolume* volume, char* buffer, std::size_t size);
// Writes a UTF-8 label (at most 128 characters) into $Volume and $MFTMirr.
EngineError NtfsSetVolumeLabel(CNtfsVolume* volume, const char* label);
