#pragma once
// The table through which the desktop programs' browser reaches the volume
// of a partition of the engine's disks: the engine host keeps one driver
// instance per partition for every browsing object of the process, and
// refuses the browser's writes while the engine holds the partition. The
// operations are those of the driver API library, on a volume handle in
// place of a block device; search and file handles are the library's.
// Results are the driver's codes, or one of the refusals below.
#include <cstdint>

#include "common/EngineError.h"

namespace enginehost {

// Why a write (a new folder, a new name, a removal, a file opened for
// writing, a write) is refused:
// a queued operation of an open step names the partition's disk; the engine
// is carrying out operations now (every access waits until it is done); the
// engine has the partition's device open for its own work (an archive or an
// image in the volume is open), through which it would not see the write.
inline constexpr EngineError kVolumeChangeQueued = 0x11116, kVolumeBeingChanged = 0x11117,
                             kVolumeInEngineUse = 0x11118;
// The partition is gone (the engine built its model again, or stopped).
inline constexpr EngineError kVolumeGone = 0x11115;

struct SharedVolumeApi {
  std::uint32_t size;  // of this table
  // A volume for the partition the engine's object handle names (any step's
  // object of it); one more user of the partition's volume. 0 or the error.
  std::uint32_t (*open)(std::uint32_t partition, std::uint32_t* volume);
  std::uint32_t (*release)(std::uint32_t volume);
  std::uint32_t (*findFirst)(std::uint32_t volume, unsigned char pathType, const void* mask, void* info600,
                             void** search);
  std::uint32_t (*findNext)(void* search, void* info600);
  std::uint32_t (*findClose)(void* search);
  std::uint32_t (*getObjInfo)(std::uint32_t volume, unsigned char pathType, const void* path, void* info600);
  std::uint32_t (*createDir)(std::uint32_t volume, unsigned char pathType, const void* path);
  // A file or folder given another path in the volume.
  std::uint32_t (*rename)(std::uint32_t volume, unsigned char pathType, const void* oldPath, const void* newPath);
  // Null with lastError() set when the file cannot be opened.
  void* (*openFile)(std::uint32_t volume, unsigned char pathType, const void* path, const char* mode);
  std::uint32_t (*closeFile)(void* file);
  std::uint32_t (*readFile)(void* file, void* buffer, std::uint32_t length, std::uint32_t* read);
  std::uint32_t (*writeFile)(void* file, const void* data, std::uint32_t length, std::uint32_t* written);
  std::uint32_t (*flushFile)(void* file);
  std::uint32_t (*setFilePointer)(void* file, std::uint64_t offset, std::uint32_t origin);
  std::uint32_t (*getFileSize)(void* file, std::uint64_t* size);
  std::uint32_t (*lastError)();
  // A file, or an empty folder, removed from the volume.
  std::uint32_t (*deleteFile)(std::uint32_t volume, unsigned char pathType, const void* path);
  std::uint32_t (*deleteDir)(std::uint32_t volume, unsigned char pathType, const void* path);
};

}  // namespace enginehost
