#pragma once
// The 8.3 names of files.
#include <cstdint>

namespace ZYNK {

class CFSObject;
class CNtfsDir;
class CNtfsFS;
class CNtfsFileRecord;

struct t_StripCounts {
  std::uint32_t examined = 0, stripped = 0;
};

// Takes away a file's DOS name: a Win32 and DOS pair becomes its long name
// alone, a name that was both becomes a POSIX name, in the record and in
// its directory's index. A long name without its partner (or the reverse),
// or a pair in two directories, is damage (0xA000011C) and nothing changes.
std::uint32_t StripShortName(CNtfsFS* volume, CNtfsFileRecord* record, t_StripCounts* counts);

// Gives the file the 8.3 name in the directory: its long name there becomes
// the Win32 partner of the upper-cased DOS name, or a name that is both when
// they are equal. A name another file of the directory holds answers
// 0xA000010F (0 when quiet); the open object learns its new short name.
std::uint32_t SetShortName(CNtfsDir* dir, CNtfsFileRecord* record, CFSObject* object, const std::uint16_t* name,
                           std::uint32_t length, bool quiet);

}  // namespace ZYNK
