#pragma once
// Image files as read-only block devices for readers in this process (the
// desktop programs' file-system driver): a file of this computer by its
// absolute path, or a file inside a partition's volume by its driver URL
// ("zyn://diskD.partP.partlogL.primaryX/path"), which the engine's driver
// reads through its file interface. A disk image gives the volume of its
// first partition, any other image the whole file. A device leaves as a
// handle that ResolveEngineBlock resolves as it does a partition's device.
#include <cstdint>

#include "common/EngineError.h"

namespace enginehost {

// 0 and the handle, or: 65571 no such file (or no such partition, or a
// partition whose volume the driver does not read), 69638 not an image (a
// folder, a file shorter than a sector), 65562 no memory.
EngineError OpenImageDevice(const char* place, std::uint32_t* handle);
// 69642 for a handle that names no image.
EngineError ReleaseImageDevice(std::uint32_t handle);
// The images inside partitions' volumes hold the engine's partitions: the
// engine's stop closes them (a reader's later read is an error).
void RegisterImageDevices();

}  // namespace enginehost
