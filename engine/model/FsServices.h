#pragma once
// The file-system core's jobs as the partition objects reach them. The core
// lies above the model in the build, so the program that links it fills
// this table (RegisterFsCore); with a slot empty the operation answers
// "not supported" and nothing is written.
#include <cstdint>
#include <memory>

#include "engine/model/DataMove.h"
#include "engine/model/PartitionRecord.h"

struct FsJobServices {
  // Formats the record's area as its kind: a core code (1-0xFFFF) in the low
  // byte and the new volume's type code above it, or an engine error above
  // 0xFFFF.
  std::uint32_t (*format)(PartitionRecord* record) = nullptr;
  // Brings the file system to the record's sector count where it stands,
  // then runs commit (the table that follows it, may be null) while restart
  // support still stands; restartable installs restart support around both,
  // so a power loss anywhere is finished at the next start. An engine error.
  EngineError (*resize)(PartitionRecord* record, bool restartable, PartitionCommitFn commit, void* context) = nullptr;
  // Proves the file system consistent without changing it; an engine error.
  EngineError (*check)(PartitionRecord* record) = nullptr;
  // Writes a UTF-8 label; 0, a core code + 16, or an engine error.
  std::uint32_t (*setLabel)(const PartitionRecord* record, const char* label) = nullptr;
  // Parameters: mode bit 0 the defaults of a new volume, else the current
  // ones; a core code.
  std::uint32_t (*queryParams)(PartitionRecord* record, std::uint32_t mode) = nullptr;
  // What the core does for volumes of a kind (kFsCan* bits, from its engine
  // rows): asked before a plan is accepted, so that a step never queues
  // work the apply cannot do.
  std::uint32_t (*capabilities)(std::uint8_t fsKind) = nullptr;
  // Whether the core's resize converts a volume of one kind into the other.
  bool (*canConvert)(std::uint8_t from, std::uint8_t to) = nullptr;
  // Defragments the file system in place as the defragmentation request's
  // flags ask (the order, the page-file placement, 0x1000 analysis only);
  // an engine error.
  EngineError (*defragment)(PartitionRecord* record, std::uint32_t flags) = nullptr;
  // The version word of an NTFS volume (major × 256 + minor).
  EngineError (*setNtfsVersion)(const PartitionRecord* record, std::uint16_t version) = nullptr;
  EngineError (*queryNtfsVersion)(const PartitionRecord* record, std::uint16_t* version) = nullptr;
  // Copies the source's file system onto the target record's disk and first
  // sector at the source record's sector count (larger or smaller), reading
  // the source only; kinds with kFsCanCopyResize. An engine error.
  EngineError (*copyResize)(const PartitionRecord* source, const PartitionRecord* target) = nullptr;
  // Reads every sector of a run of a disk (BIOS number), reporting progress;
  // stops at the first bad one. An engine error.
  EngineError (*surfaceTest)(std::uint8_t disk, std::uint64_t first, std::uint64_t count) = nullptr;
  // The used-block map of the record's volume as the driver's bitmap is
  // laid out: an 8-byte head (first block 0, block count), then bit b for
  // block b of the volume's clusters from its first data sector. 65560 for
  // a file system the core cannot map; an engine error.
  EngineError (*usedBlockMap)(const PartitionRecord* record, std::unique_ptr<std::uint8_t[]>* map,
                              std::uint32_t* blocks) = nullptr;
  // Whether the FAT layout of the record (kind, size, cluster size, reserved
  // sectors, root entries, FAT count) gives the kind it asks for: 0, or the
  // core code of why not. Asked while a format or a conversion is planned,
  // so that neither is accepted to give another file system or to fail at
  // its apply. A conversion to FAT16 that FAT16 cannot count is refused;
  // a format asks at its apply whether to go on as FAT32.
  std::uint32_t (*checkFatLayout)(const PartitionRecord* record, bool conversion) = nullptr;
  // Defragments an NTFS volume in place (restartable unless the record asks
  // for no restart): flags 0x400 $MFT only, 0x800 $MFT and the files, with
  // 0x1000 analysis only; an engine error.
  EngineError (*defragmentNtfs)(PartitionRecord* record, std::uint32_t flags) = nullptr;
  // Joins the second volume into the first over both records' sectors, the
  // second's root becoming the folder `folder` (UTF-8) of the first's root.
  // Without apply only the pair's kinds and geometry are judged (a step
  // being planned), reading nothing; with apply the volumes are checked and
  // the merge is refused before anything is written when one fails, when
  // the folder exists or when the result would not fit, and it is restart-
  // safe from its first write; commit (the table that follows it, may be
  // null) runs while restart support still stands, so a power loss anywhere
  // is finished at the next start. thenKind (kMergeStaysNtfs, or
  // kMergeThenFat16/32) is what the caller makes the merged volume
  // afterwards, which that next start makes it too. 65683 for a pair the
  // core does not merge.
  EngineError (*merge)(const PartitionRecord* first, const PartitionRecord* second, const char* folder, bool apply,
                       std::uint8_t thenKind, PartitionCommitFn commit, void* context) = nullptr;
  // Runs the file-system driver's defragmentation of the record's NTFS
  // volume (run(context)) under restart support: a power loss anywhere in
  // it is made whole at the next start (the volume's bitmap and mirror made
  // from its files again) and the defragmentation goes on there with the
  // driver's ordering flags `ordering`. Without restart (a record that asks
  // for none, fast mode) run alone. An engine error.
  EngineError (*protectNtfsDefrag)(const PartitionRecord* record, std::uint8_t ordering,
                                   EngineError (*run)(void* context), void* context) = nullptr;
  // Judges a resize of the record's file system where it lies to the
  // record's sector count as the resize would before its first write,
  // reading only: an operation whose later job resizes a volume asks it
  // before its own first write, so that a refusal leaves the disk as it
  // was. 0 where the core has nothing to judge; an engine error.
  EngineError (*checkResize)(PartitionRecord* record) = nullptr;
};

enum : std::uint32_t {
  kFsCanFormat = 0x01,
  kFsCanResize = 0x02,
  kFsCanCheck = 0x04,
  kFsCanLabel = 0x08,
  kFsCanDefragment = 0x10,
  kFsCanCopyResize = 0x20,
};

// Copies the table; null empties every slot.
void SetFsJobServices(const FsJobServices* services);
const FsJobServices& GetFsJobServices();

// The core's code for "not this file system".
inline constexpr std::uint32_t kCoreNotThisFs = 3;
// Its codes for a cluster size out of limits, and for a partition too
// small for the file system asked for.
inline constexpr std::uint32_t kCoreBadClusterSize = 5;
inline constexpr std::uint32_t kCoreTooSmallForFs = 28;

// A format result as an engine error: success only for a core code of 0 in
// the low byte of a result up to 0xFFFF (the byte above names the volume
// made); "not this file system" is "not supported"; an engine error above
// 0xFFFF stays an error whatever its low byte.
EngineError FormatResultToError(std::uint32_t code);
