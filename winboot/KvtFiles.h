#pragma once
// Files of the recovery environment and the boot manager on partitions:
// its own loader configuration recognised, files kept once before they are
// replaced, and the leftovers of earlier installations removed.
#include <string>

#include "common/EngineError.h"

class CPartitionBase;
class CPc;
class IWinVolume;

// The first 1,024 bytes begin with "vandrel_jboot" or name one of the two
// labels the preparation writes.
bool KvtIsOwnLoaderConfig(const std::string& text);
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
