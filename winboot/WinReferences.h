#pragma once
// What a SYSTEM hive remembers of where its partitions are: the drive
// letters of "MountedDevices" and the volume keys of the current control
// set, brought in line with a partition's new identity.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "reg/src/RegHive.h"

// The old and the new identity of one partition; byte sizes are sector
// numbers times 512.
struct ZPACKED PartMoveRecord {
  LE32 gpt;  // 1: the GUID fields identify the partition
  LE32 oldSignature;
  LE64 oldOffset;
  LE64 oldLength;
  LE32 newSignature;
  LE64 newOffset;
  LE64 newLength;
  std::uint8_t oldDiskGuid[16];
  std::uint8_t oldPartitionGuid[16];
  std::uint8_t newDiskGuid[16];
  std::uint8_t newPartitionGuid[16];
};
ZRECORD_SIZE(PartMoveRecord, 108);
ZRECORD_OFFSET(PartMoveRecord, newSignature, 24);
ZRECORD_OFFSET(PartMoveRecord, oldDiskGuid, 44);

struct ZPACKED PartIdRecord {
  std::uint8_t volumeGuid[16];
  LE32 signature;
  LE64 offset;
  LE64 length;
};
ZRECORD_SIZE(PartIdRecord, 36);

// Move mode (move given): drive letters that named the old place name the
// new one, a letter that already named the new place is dropped, and a
// volume key for the new identity joins the old one. List mode (list
// given): drive letters of dynamic volumes whose GUID is listed take the
// listed partition's MBR form, and each listed partition gets its volume
// key. True when a drive letter was rewritten and the hive was written.
bool FixMountedDevicesInHive(IRegHiveFile* file, const PartMoveRecord* move, const std::vector<PartIdRecord>* list);
// Several partitions moved at once (list null): each letter follows the
// first move whose old place it names, once, so chained moves (one
// partition into the place another left) are applied once.
bool FixMountedDevicesInHive(IRegHiveFile* file, const std::vector<PartMoveRecord>& moves,
                             const std::vector<PartIdRecord>* list);
class CPc;

// The devices of loaders whose partition is gone or cannot be read, found
// by CheckBcdDevice over a store's device elements.
struct BcdPurgeList {
  CPc* pc = nullptr;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> mbr;  // signature, start offset
  std::vector<std::array<std::uint8_t, 32>> gpt;             // disk GUID, partition GUID
};
// The test BcdForEachDeviceElement calls (context: a BcdPurgeList): true,
// with the device put on the list, when the element names a partition that
// no disk of the computer has readable. Elements of other device kinds are
// not partitions and are never put on the list.
bool CheckBcdDevice(std::uint8_t* data, std::uint32_t size, void* context);
// Removes from the store at path the loaders of every partition that is
// gone; true when one was removed.
bool PurgeVanishedBcdEntries(const std::string& storePath, CPc* pc);

// Every volume key gets the "Class" and "ClassGUID" it lacks; true when a
// "ClassGUID" was added and the hive was written.
bool RepairVolumeClassKeysInHive(IRegHiveFile* file);

// The same over a store file the caller opened.
bool PurgeVanishedBcdEntriesInStore(IRegHiveFile* file, CPc* pc);

// ---- the references of the installations on one partition ----------------
// Each opens the partition's volume for writing (OpenWritableWinVolume) and
// the hives and stores the scan found on it; a hive or store that cannot be
// opened, or fails, ends the work on it only. Nothing happens outside real
// mode or without a writer.
class CWinInstallList;
class CPartitionBase;

// Every installation of the partition with a Windows folder: its SYSTEM
// hive's drive letters and volume keys, as FixMountedDevicesInHive.
bool FixMountedDevices(const CWinInstallList& list, CPartitionBase* partition, const PartMoveRecord* move,
                       const std::vector<PartIdRecord>* ids);

// What FixBcdOfPartition does with the store on the partition.
struct BcdFixMode {
  bool remove = false;        // the loaders of the record's new place go
  bool add = false;           // a loader for the new place is added when it has none
  bool replaceInAdd = false;  // in add mode a changed identity is rewritten instead
  std::uint32_t kind = 0;     // the added loader's kind (bcd::LoaderKind)
  CPc* purge = nullptr;       // set: the loaders of vanished partitions go, no record used
};
bool FixBcdOfPartition(const CWinInstallList& list, CPartitionBase* partition, const PartMoveRecord* record,
                       const BcdFixMode& mode);

bool RepairVolumeClassKeysOfPartition(const CWinInstallList& list, CPartitionBase* partition);

// Several partitions moved at once (a disk restored or copied): every
// reference follows the first move that names its old place, once.
bool FixMountedDevicesForMoves(const CWinInstallList& list, CPartitionBase* partition,
                               const std::vector<PartMoveRecord>& moves);
bool FixBcdOfPartitionForMoves(const CWinInstallList& list, CPartitionBase* partition,
                               const std::vector<PartMoveRecord>& moves);

// The SYSTEM hive and BCD store paths on a volume.
std::string SystemHivePath(const std::string& folder);
inline constexpr char kBcdStorePath[] = "/Boot/BCD";
