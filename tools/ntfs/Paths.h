#pragma once
// Turning command-line paths into what the tools need: absolute paths,
// the other name of a linked device, whether a device is mounted, and the
// split of a path into device, mount point and the path inside the volume.
#include <cstddef>

namespace ntools {

// The absolute form of a path with at least one '/'; false with a message
// on standard error otherwise.
bool GetAbsPath(const char* path, bool verbose, char* buffer, std::size_t size);
// The name of the same device through a symbolic link in /dev, or the
// target of the link the path is; null when there is none. One static
// buffer, overwritten by each call.
const char* GetAnotherName(const char* device, bool verbose);
// "dir type options freq pass" of the device's mount, or null when it is
// not mounted. One static buffer, overwritten by each call.
const char* GetMount(const char* device, bool verbose);
// A volume tool's checks of its device before opening it: -2 after "Device
// is not supplied" when there is none; with a `consequence`, -3 when a file
// system has the device mounted, after "The device ... is mounted as ..."
// and the consequence (or the consequence first) on standard error; else 0.
int CheckDevice(const char* device, bool verbose, const char* consequence, bool consequenceFirst = false);
// Splits a path; the outputs are heap copies (free()) or null. Returns the
// rest of the path inside the volume (a position inside `path`), or null.
const char* ParsePath(const char* path, bool verbose, char** device, char** mountPoint, char** options,
                      char** fsType, char** relative, bool* mounted);

// The mount table the functions read; tests point it at a file of their own.
void SetMountTable(const char* path);

}  // namespace ntools
