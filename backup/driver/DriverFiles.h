#pragma once
// The engine's way to files inside partitions through the driver API
// library (start and stop, free space, archive files, directory searches
// over a model partition), and the file-by-file copy of a mounted volume
// onto a freshly formatted block device.
#include <cstddef>
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/IMessage.h"
#include "common/Packed.h"

class CNAFile;
class CVObject;
namespace ZYNK {
class CZYNK;
}

// ---- the driver API library ------------------------------------------------------------

// Starts the library with every file system allowed on every block device
// and its default memory, strings and time services (engine start); 0 or
// the library's error. Each call is matched by one ShutdownZynkApi.
std::uint32_t InitZynkApi();
std::uint32_t ShutdownZynkApi();
// The engine is about to delete the block device: the library drops its
// driver instance on it (files and searches on it must be closed first).
std::uint32_t NotifyBlockDeviceGone(ZYNK::CRWBlock* block);
// Free bytes of the volume on the block device (0 when it has none).
std::uint64_t GetBlockDeviceFreeSpace(ZYNK::CRWBlock* block);
// The library's archive file on the block device's volume, or null.
CNAFile* NewArcFileOnBlock(ZYNK::CRWBlock* block);

// The block device of a model partition or volume (kinds 13, 17, 21),
// shared with the object's other users until CPartitionBase::ReleaseRWBlock:
// 0, 69642 for any other object, the object's error (0xA0000103 when it
// gives none) when it has no device now. The device reads only unless it
// was opened for writing before (a mount asks for no mode).
std::uint32_t AcquireObjectBlock(CVObject* object, ZYNK::CRWBlock** block);

// ---- directory searches over a model partition -------------------------------------------

// The engine's directory entry, filled from the driver's: the name (260
// UTF-16 units of room) and the short name (260 bytes), each ended by a NUL
// character of its type.
struct ZPACKED ObjectFindRecord {
  std::uint8_t attributes[8];  // entry bytes 32-39: attributes and the file system's word
  LE64 times[3];               // creation, last access, last write
  LE64 size;
  std::uint8_t nameType;       // 1 bytes, 2 UTF-16, else 0
  std::uint8_t name[520];
  std::uint8_t shortNameType;
  std::uint8_t shortName[260];
};
ZRECORD_SIZE(ObjectFindRecord, 822);
ZRECORD_OFFSET(ObjectFindRecord, times, 8);
ZRECORD_OFFSET(ObjectFindRecord, nameType, 40);
ZRECORD_OFFSET(ObjectFindRecord, name, 41);
ZRECORD_OFFSET(ObjectFindRecord, shortNameType, 561);
ZRECORD_OFFSET(ObjectFindRecord, shortName, 562);

// The first entry matching the pattern (path type 1 UTF-8, 2 UTF-16); the
// search holds the partition's block device until ObjectFindClose.
std::uint32_t ObjectFindFirst(CVObject* object, std::uint8_t pathType, const void* pattern, ObjectFindRecord* out,
                              void** search);
std::uint32_t ObjectFindNext(void* search, ObjectFindRecord* out);
std::uint32_t ObjectFindClose(CVObject* object, void* search);

// ---- volume copy -----------------------------------------------------------------------

struct ZPACKED VolumeCopyOptions {
  // Non-zero: the root's "pagefile.sys" and "hiberfil.sys" get their size
  // only, not their data.
  std::uint8_t skipPagingData = 0;
  std::uint8_t reserved = 0;
  // The sector size of the format (0: the device's).
  LE16 sectorSize;
};
ZRECORD_SIZE(VolumeCopyOptions, 4);

// Formats `target` with the source volume's file system (FAT16 as FAT32
// and the other way round when the target cannot hold the source's kind),
// its label and serial, then copies every folder and file but the root's
// recycle bins, reporting to `progress` (may be null). formatValue,
// formatWord1 and formatWord2 are the format's hidden sectors, sectors per
// track and heads. The first error; a file that cannot be read whole stops
// the copy with 0xA000010C after a line naming it.
std::uint32_t CopyVolumeFiles(ZYNK::CZYNK* source, ZYNK::CRWBlock* target, ZYNK::IMessage* progress,
                              const VolumeCopyOptions& options, std::uint16_t formatWord1, std::uint16_t formatWord2,
                              std::uint32_t formatValue);
