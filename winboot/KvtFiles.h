#pragma once
// Files of the recovery environment and the boot manager on partitions:
// its own loader configuration recognised, files kept once before they are
// replaced, and the leftovers of earlier installations removed.
#include <string>

#include "common/EngineError.h"
#include "common/Packed.h"
#include "winboot/BootManRecords.h"

class CPartitionBase;
class CPc;
class IWinVolume;

// The first 1,024 bytes begin with "vandrel_jboot" or name one of the two
// labels the preparation writes.
bool KvtIsOwnLoaderConfig(const std::string& text);
// The file at path on the volume is such a configuration.
bool KvtIsOwnLoaderConfigFile(IWinVolume* volume, const std::string& path);
// When the file exists and the backup does not, the file's bytes go to the
// backup and the file is removed; a backup already there is never
// overwritten, so the first file kept stays.
EngineError KvtSaveBackup(IWinVolume* volume, const std::string& path, const std::string& backup);
// The boot manager's and the recovery environment's leftovers on a FAT or
// NTFS partition (through the driver, or the mount path of a mounted
// volume); real mode only. Failures are passed over: what can go goes.
void KvtCleanPartition(CPartitionBase* partition);
// Every partition of every disk, or only the hidden backup partitions.
void KvtCleanAllPartitions(CPc* pc, bool backupPartitionsOnly);

namespace kvt {
inline constexpr std::uint32_t kScenarioReboot = 1;
inline constexpr std::uint32_t kScenarioBoot = 2;
inline constexpr std::uint32_t kDos = 1;
inline constexpr std::uint32_t kLinux = 2;
inline constexpr std::uint32_t kAll = 3;
inline constexpr std::uint32_t kImage = 4;
inline constexpr std::uint32_t kFlagKeepBootMan = 0x1;
inline constexpr std::uint32_t kFlagOneShotDos = 0x2;
inline constexpr std::uint32_t kFlagMbrsOnly = 0x4;
inline constexpr std::uint32_t kFlagRunNow = 0x8;
// No recovery image opens at any path tried: "Can't open/create file",
// with the paths named by the refusal's reason (a message number).
inline constexpr std::uint32_t kImageNotFound = 2432;
}  // namespace kvt

// The request of the recovery environment's actions 776-783.
struct ZPACKED KvtInstallParams {
  LE32 scenario;
  LE32 environment;
  LE32 mode;
  std::uint8_t sourceOnPartition;
  LE32 sourceHandle;
  std::uint8_t sourceId[156];
  char imagePath[260];
  std::uint8_t targetOnPartition;
  LE32 targetHandle;
  std::uint8_t targetId[156];
  char installRoot[260];
  LE32 flags;
  LE32 codePartition;
  char codeFolder[260];
  std::uint8_t reserved1[8];
  LE32 useParams;
  BootManParams params;
  std::uint8_t reserved2[10];
  LE32 requiredKb;
  LE32 installed;
};
ZRECORD_SIZE(KvtInstallParams, 1237);
ZRECORD_OFFSET(KvtInstallParams, sourceHandle, 13);
ZRECORD_OFFSET(KvtInstallParams, imagePath, 173);
ZRECORD_OFFSET(KvtInstallParams, targetHandle, 434);
ZRECORD_OFFSET(KvtInstallParams, installRoot, 594);
ZRECORD_OFFSET(KvtInstallParams, flags, 854);
ZRECORD_OFFSET(KvtInstallParams, codeFolder, 862);
ZRECORD_OFFSET(KvtInstallParams, useParams, 1130);
ZRECORD_OFFSET(KvtInstallParams, params, 1134);
ZRECORD_OFFSET(KvtInstallParams, requiredKb, 1229);
ZRECORD_OFFSET(KvtInstallParams, installed, 1233);

// The locale names of a user-interface language code: "en_EN.UTF-8" and
// "en" for the codes the environment does not know.
std::string KvtLocaleName(const char* language, bool longForm);
// The loader configuration the preparation writes (without the 16 zero
// bytes that follow it in the file).
std::string KvtLoaderConfigText(std::uint32_t scenario, std::uint32_t environment, const char* language);

class CStep;
// The engine's actions 776-783 (one record of 1,237 bytes).
EngineError KvtAction(CStep* step, std::int32_t code, std::uint8_t* record, std::uint32_t length);
