#pragma once
// The Windows boot configuration as the model and the engine reach it: the
// fixers that let drive letters, volume keys and BCD loaders follow a
// partition that was moved, resized, copied, restored or deleted, and the
// BCD correction of action 540 (the BOOT.INI check of 539 is the model's
// SetBootIniCheckHook). They lie above the model in the build
// (winboot); the program that links them fills this table. With a slot
// empty the layout change is made and Windows' references stay as they
// were; action 540 answers "not supported".
#include <cstdint>
#include <vector>

class CPc;
class CHardDisk;
class CPartitionBase;

// One volume of a disk rebuilt as a basic MBR disk: its id before (the
// dynamic volume's or the GPT partition's GUID) and its old place.
struct RelayoutVolume {
  std::uint8_t guid[16];
  std::uint64_t oldOffset;  // bytes
};

// One partition a whole-disk restore placed: where the archived disk had it
// and where it is now, in sectors.
struct PartitionMove {
  std::uint64_t oldFirstSector, oldSectorCount;
  std::uint64_t newFirstSector, newSectorCount;
};

struct BootConfigFixers {
  // Before a partition's contents go (delete, wipe, restore over it): the
  // loaders that boot from it are removed.
  void (*removeBcdEntriesOfPartition)(CPc* pc, std::uint32_t signature, std::uint32_t firstSector) = nullptr;
  // After a move or resize on one disk: the partition's old first sector
  // and size.
  void (*fixMovedPartition)(CPc* pc, std::uint32_t oldFirstSector, std::uint32_t oldSectorCount,
                            CPartitionBase* partition) = nullptr;
  // After a copy or a restore made the partition from another.
  void (*fixCopiedPartition)(CPc* pc, std::uint32_t oldSignature, std::uint32_t oldFirstSector,
                             std::uint32_t oldSectorCount, CPartitionBase* partition, bool otherDisk, bool restore,
                             bool skipLetters) = nullptr;
  // After a disk was rebuilt as a basic MBR disk (a dynamic or GPT disk
  // turned MBR): its volumes in table order, as they were.
  void (*fixDiskRelayout)(CPc* pc, std::uint32_t oldSignature, const std::vector<RelayoutVolume>& volumes,
                          CHardDisk* disk) = nullptr;
  // After a whole disk was restored from an archive: the archived disk's
  // signature and every restored partition's old and new place, all at
  // once (a partition put where another was takes only its own references).
  void (*fixPartitionMoves)(CPc* pc, std::uint32_t oldSignature, const std::vector<PartitionMove>& moves,
                            CHardDisk* disk) = nullptr;
  // After a whole disk was copied.
  void (*fixDiskCopy)(CPc* pc, CHardDisk* source, CHardDisk* target) = nullptr;
  // The BCD stores of one disk (null: all disks); true when one changed.
  bool (*correctBcd)(CPc* pc, CHardDisk* disk) = nullptr;
  // Every SYSTEM hive's volume keys get their class; true when one changed.
  bool (*repairVolumeClassKeys)(CPc* pc) = nullptr;
  // The Windows installations of the computer (action 534): 452-byte
  // records one after another, appended to *records.
  void (*scanInstallations)(CPc* pc, bool server, bool version, std::vector<std::uint8_t>* records) = nullptr;
  // A new machine SID for the Windows installations of the partition, or of
  // the whole disk (real mode), steered by the changer's option text; 65683
  // where it cannot be done.
  std::uint32_t (*changeSid)(CPartitionBase* partition, const char* options) = nullptr;
  std::uint32_t (*changeDiskSid)(CHardDisk* disk, const char* options) = nullptr;
  // The Windows of the partition made ready for other hardware (real mode):
  // its SYSTEM hives patched, automatic reboots after a crash off.
  std::uint32_t (*adaptToNewHardware)(CPartitionBase* partition) = nullptr;
};

// Copies the table; null empties every slot.
void SetBootConfigFixers(const BootConfigFixers* fixers);
const BootConfigFixers& BootConfig();
