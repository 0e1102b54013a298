#pragma once
// Which Windows sits in a folder: the kernel's (NT family) or USER.EXE's
// (9x family) version resource read from the volume, a 16-bit version code,
// the edition from a few marker files, and from the code a bit per
// installation kind or a display name.
#include <cstddef>
#include <cstdint>
#include <string>

class CPartitionBase;
class IWinVolume;

// Bits 8-15 the Windows version, 4-7 the edition, 0-3 the service pack.
using WinVersionCode = std::uint16_t;

namespace winver {
inline constexpr WinVersionCode kNt351 = 0x3500, kNt40 = 0x4000, kWin95 = 0x4000, kWin98 = 0x4100,
                                kWinMe = 0x4900, kWin2000 = 0x5000, kWinXp = 0x5100, kWin2003 = 0x5200,
                                kVista = 0x6000;
inline constexpr std::uint8_t kEdition9x = 0xF, kEditionServer = 0x3, kEditionWorkstation = 0x2,
                              kEditionHome = 0x1;
inline constexpr WinVersionCode Version(WinVersionCode code) { return code & 0xFF00; }
inline constexpr std::uint8_t Edition(WinVersionCode code) { return (code >> 4) & 0xF; }
inline constexpr std::uint8_t ServicePack(WinVersionCode code) { return code & 0xF; }
// Callers test for Vista or later with bits above this.
inline constexpr std::uint32_t kBeforeVistaBits = 0x3FFF;
inline constexpr std::uint32_t kServer2008Bit = 0x8000;
}  // namespace winver

// The version and service pack of a file version (MS = major << 16 | minor,
// LS = build << 16 | revision), edition 0; 0 for a version not in the table.
WinVersionCode ClassifyFileVersion(bool nineX, std::uint32_t ms, std::uint32_t ls);

// The fixed file version of a PE or NE executable held in memory: 0 and MS,
// LS when a sound version resource was found, 1 otherwise. Every offset is
// checked against the size.
int ParseFileVersion(const std::uint8_t* data, std::size_t size, std::uint32_t* ms, std::uint32_t* ls);
// The same for a file of a volume (at least 64 bytes, below 4 GiB).
int ReadFileVersion(IWinVolume* volume, const std::string& path, std::uint32_t* ms, std::uint32_t* ls);

// Whether a root folder holds a kernel or USER.EXE with a sound version
// resource; its full code (edition included, version part 0 when the
// version is not in the table).
bool ReadFolderVersion(IWinVolume* volume, const std::string& folder, WinVersionCode* code);
// The full code of the installation in a root folder (edition included);
// 0 when none is recognised there.
WinVersionCode GetFolderVersionCode(IWinVolume* volume, const std::string& folder);
// The kind bit of a full code; 0 for none.
std::uint32_t VersionBitsOf(WinVersionCode code);

// The bits of the folder, or of every root folder for null or "", ORed.
std::uint32_t GetWindowsVersionFlags(IWinVolume* volume, const char* folder);
std::uint32_t GetWindowsVersionFlags(CPartitionBase* partition, const char* folder);

// The display name; nothing for a null buffer or one below 64 bytes.
void GetWindowsName(WinVersionCode code, char* buffer, std::size_t size, bool withDetails);
// Appends " (on Volume N)" as far as the buffer holds it.
void AppendVolumeSuffix(unsigned long number, char* buffer, std::size_t size);
