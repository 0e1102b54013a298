#pragma once
// The boot manager on track 0 of an MBR disk: the checksum that guards its
// MBR, the primitives that write and restore its sectors, and the install,
// uninstall and option actions built on them.
#include <cstdint>
#include <string>
#include <vector>

#include "common/EngineError.h"
#include "winboot/BootManRecords.h"

class CHardDisk;
class CPartitionBase;

namespace bootman {
inline constexpr EngineError kInvalidPartitionData = 0x10014;  // 65556
inline constexpr EngineError kAlreadyExists = 0x11104;         // 69892
inline constexpr EngineError kMissing = 0x11105;               // 69893
// A code file the settings do not trust: "Boot Manager files are damaged",
// with the file named by the refusal's reason (a message number).
inline constexpr EngineError kUnknownCode = 0x11101;           // 69889
inline constexpr std::uint32_t kUnknownMbrCode = 2430;         // mbr.com is not one of ours
inline constexpr std::uint32_t kUnknownMainCode = 2431;        // boot.com is not one of ours
}  // namespace bootman

struct BootManSettings {
  // SHA-256 (lower-case hex) of the code files that may be installed; a
  // file whose digest is not listed is refused.
  std::vector<std::string> trustedDigests;
  // Where an installation keeps the first state of sectors 0-62 of each
  // disk, so that removal can give back what it changed; empty: nowhere.
  std::string undoFolder;
  // Seconds; null: the system clock.
  std::uint32_t (*clock)() = nullptr;
};
void SetBootManSettings(const BootManSettings& settings);
const BootManSettings& GetBootManSettings();

std::uint32_t MbrChecksum(const std::uint8_t* sector);
// Marker at 436 and a matching self checksum.
bool HasBootManMbr(const std::uint8_t* sector);
// The parameter block after the first marker of a 20,480-byte code area.
BootManParams* BootManFindParams(std::uint8_t* codeArea);

// The code files an installation writes: "mbr.com" (its last sector counts)
// and "boot.com".
struct BootManCode {
  std::string mbr, main;
};
// Whether the code files may be written, as an installation checks them:
// kReadFile for a main code larger than the code area or an MBR code
// shorter than a sector, kUnknownCode (the file noted as the refusal's
// reason) for one whose digest the settings do not list.
EngineError BootManCheckCode(const BootManCode& code);
// The two files of a folder on the partition's volume (null: the host's
// files), read and checked; kCantOpenFile when one is not there.
EngineError BootManReadCode(CPartitionBase* partition, const std::string& folder, BootManCode* code);

// A GPT disk, or one whose table or a partition starts inside sectors 0-61,
// cannot take the boot manager: kInvalidPartitionData, nothing written.
EngineError BootManCheckDisk(CHardDisk* disk);

EngineError BootManCreateRecords(CHardDisk* disk);
EngineError BootManRestoreMbr(CHardDisk* disk);

// installBootMan: the code files "mbr.com" and "boot.com" of the folder, on
// the file partition's volume or (null) on the host. Both are read and
// checked before anything is written; virtual mode checks and answers 0.
// With an own partition (mounted, or FAT, NTFS or ext2/ext3, else
// kInvalidPartitionData) the header starts it, every partition loses the
// leftovers of earlier installations, the partition gets the marker file
// "VdrJBoot" (kWriteFile when it cannot be made) and, when logical, its
// boot sector's hidden-sectors field.
EngineError InstallBootMan(CHardDisk* disk, const BootManInstallParams& request, CPartitionBase* filePartition,
                           CPartitionBase* ownPartition);
// The start fields of the header for the recovery environment: for good
// (start mode 2 of the first active partition's start) or for one start
// (start mode 1, the mode found kept as the saved one). kMissing without a
// header.
EngineError BootManSetStart(CHardDisk* disk, bool forGood);
// uninstallBootMan: the MBR code saved at installation comes back; with the
// installation's record, every other sector it wrote and that is unchanged
// since gets its first content back.
EngineError UninstallBootMan(CHardDisk* disk);
// Sectors 0-62 of a disk that carries the boot manager given back from a
// saved copy of them (63 × 512 bytes), the disk's partition table kept; a
// disk without the boot manager is left alone. Sector 0 is written last.
EngineError BootManRestoreTrack(CHardDisk* disk, const std::uint8_t* saved);
EngineError BootManReadOptions(CHardDisk* disk, BootManOptionsData* data);
EngineError BootManWriteOptions(CHardDisk* disk, const BootManOptionsData* data);
// The disk's menu with the visibility each link of the computer's disks
// gives its entries; kMissing without boot-manager records.
class CPc;
EngineError BootManReadDiskConfig(CHardDisk* disk, BootManConfigDisk* block);
// getBootManConfigs: every disk of the computer with records, by index.
EngineError BootManReadConfigs(CPc* pc, std::uint8_t* record, std::uint32_t length);
// setBootManConfigs' writing: every disk of the computer gets a fresh
// header and a menu from its blocks (an empty one without), with the links
// the visibility items ask for. The handles of the record must already
// name disks and partitions. A configuration past what the records hold
// (23 menu entries, 31 links, logical partitions 0-23) is refused before
// anything is written (kBadParameter).
EngineError BootManWriteConfigs(CPc* pc, const std::uint8_t* record, std::uint32_t length);

// The place of a partition in the menu records: 0-3 for a primary slot,
// 0x80 + its position among the extended partition's children, 0xFF when
// it is in neither.
EngineError BootManSlotIndex(CPartitionBase* partition, std::uint8_t* slot);
// A sum over the disk's partition starts that changes with the layout.
EngineError BootManLayoutFingerprint(CHardDisk* disk, std::uint32_t* fingerprint);

// The engine's actions 770-775 (install, uninstall, options, menus) and the
// recovery environment's 776-783 (KvtFiles.h) go to their code from now on;
// Unregister puts "not supported" back.
void RegisterBootManActions();
void UnregisterBootManActions();
