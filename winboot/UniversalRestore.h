#pragma once
// A SYSTEM hive of a restored Vista-family installation is made ready for
// other hardware: the next start runs the deployment pass, storage and bus
// drivers start at boot, and on request automatic reboots after a crash
// stop and the standard IDE controllers become critical devices. The hive
// is changed in memory and written back only when every step succeeded.
#include <cstdint>

#include "common/EngineError.h"
#include "common/Packed.h"
#include "reg/src/RegHive.h"

class CPartitionBase;

struct ZPACKED UniversalRestoreOptions {
  std::uint8_t disableAutoReboot;
  std::uint8_t addIdeControllers;
};
ZRECORD_SIZE(UniversalRestoreOptions, 2);

namespace urestore {
inline constexpr EngineError kNotFound = static_cast<EngineError>(-14);  // Select, control set, Services or Setup
inline constexpr EngineError kNoControlSet = 65537;
inline constexpr EngineError kNoControl = 65538;  // Control or CriticalDeviceDatabase; Services unreadable
inline constexpr EngineError kNoSetup = 65539;
// The partition's volume cannot be mounted for writing.
inline constexpr EngineError kNoVolume = 1;
}  // namespace urestore

struct UniversalRestoreRequest {
  UniversalRestoreOptions options{1, 0};
};

// Windows Vista and Windows Server 2008 installations are patched; others
// are passed over.
bool WantsUniversalRestore(std::uint32_t versionBits);

// A read-only hive is refused (regerr::kReadOnly) and never written; on any
// failure the file keeps its contents.
EngineError PatchSystemHiveForNewHardware(IRegHiveFile* file, const UniversalRestoreRequest& request);

// The one entry of the adaptation to new hardware, for the engine's action
// and for restores: the SYSTEM hive of every Vista-family installation on
// the partition, found by the installation probe, patched through the
// driver (each hive rewritten in one piece). 0 also when there is nothing
// to patch (no Windows, another file system); kNoVolume when the volume
// cannot be mounted; else the first error, the hives before it patched.
EngineError UniversalRestorePartition(CPartitionBase* partition, const UniversalRestoreRequest& request);
