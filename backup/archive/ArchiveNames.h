#pragma once
// Names around an archive: following volumes, map files and the map library.
#include <cstdint>
#include <string>

#include "common/EngineError.h"

namespace backup {

// The volume counter: three hexadecimal digits and a NUL, "000" on a new
// reference.
inline constexpr std::size_t kVolumeCounterSize = 4;

// Renames the reference's file to the next volume: with increment the
// counter is raised first ("%03x"; after "fff" the counter would not fit and
// nothing changes). shortNames keeps 8.3 names (name.z01, name.001).
// 0, 65562 when the name does not fit the reference, or trannic::kTooManyVolumes.
EngineError NextVolumeName(std::uint8_t* reference, char counter[kVolumeCounterSize], bool shortNames, bool increment);

// The archive file name with everything from its last '.' replaced by
// ".kxw"; empty when the file name has no '.'.
std::string MakeMapFileName(const std::string& archiveFileName);
// The "KxwLibr" folder beside the engine folder; empty when it has no separator.
std::string GetMapLibraryFolder(const std::string& engineFolder);
// path + "/" + "%08x.kxw" of (low + high x 65536), in 32 bits.
std::string AppendMapLibraryName(const std::string& path, std::uint32_t sessionLow, std::uint32_t sessionHigh);

// The file name of a path, after its last '/' or '\' ("" for null).
std::string BaseName(const char* path);
// Where a member of an archive lies beside it: the archive's folder with
// the member's own file name.
std::string BesideArchive(const char* archiveName, const char* memberName);

}  // namespace backup
