#pragma once
// A bounded recogniser of the file systems a partition may carry (FAT12/16/32,
// NTFS, ext2/ext3, Linux swap, ReiserFS, HFS+): it reads the boot sector or the
// superblock and the few structures needed for the used-sector count, and
// fills the file-system fields of a record's head. It stands in for the
// file-system operation core's probe, which replaces it through
// SetFsProbeHook once that core is linked; everything it reads is checked
// against the partition's size first.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/model/PartitionRecord.h"

// Reads count 512-byte sectors at a sector relative to the partition start.
using FsSectorReader = std::function<EngineError(std::uint64_t sector, std::uint32_t count, void* buffer)>;

// Core result codes of a probe.
enum : std::uint32_t {
  kProbeOk = 0,
  kProbeUnknown = 3,  // no file system recognised
  kProbeReadFailed = 8,
};

// Probes the area of record->sectorCount sectors and writes kind, label,
// cluster size and sizes into the head; returns a core result code. Type ids
// 0x12, 0xAC, 0xBC and 0xDE are probed as the ids whose volumes they carry.
std::uint32_t ProbeFileSystem(const FsSectorReader& read, PartitionRecord* record);

// Sectors per cluster that an NTFS boot sector's byte 13 gives: 1 to 128 in
// powers of two; 0 for every other value, which no reader of ours accepts
// (the bytes 0x81-0xFF that some writers use for clusters past 64 KiB
// among them).
std::uint32_t NtfsClusterSectors(std::uint8_t code);

// A volume whose signature the probes know but whose file system they do not
// take (ext4, or a damaged or newer volume of a kind they read): the
// partition holds data that no file-system operation may cut, move over or
// rewrite, and each refusal names it.
struct UnsupportedFs {
  const char* name;
  EngineError refusal;  // the message that names the file system
  // The system's use of such a volume, while it is mounted, leaves marks
  // that the core does not take (an ext3 journal waits to be replayed as
  // long as it is mounted): the header probe above names it then.
  bool namedWhileMounted;
};
// The unsupported volume at the start of an area of `sectors` sectors; null
// when no known signature stands there (the area holds no file system).
const UnsupportedFs* RecogniseUnsupportedFs(const FsSectorReader& read, std::uint64_t sectors);

// The probe the partition objects call: the file-system core installs its
// own; without one, ProbeFileSystem above answers.
using FsProbeFn = std::uint32_t (*)(const FsSectorReader& read, PartitionRecord* record);
void SetFsProbeHook(FsProbeFn fn);
// HFS+, which the core has no engine for, is still known by its header.
std::uint32_t RunFsProbe(const FsSectorReader& read, PartitionRecord* record);

// The volume serial number of a boot sector by file-system kind: NTFS 8 bytes
// at 72, FAT32 4 bytes at 67, FAT12/16 4 bytes at 39; other kinds 0.
void SerialFromBootSector(const std::uint8_t sector[512], std::uint8_t fsKind, std::uint8_t out[8]);
// Where a boot sector of a file-system kind keeps its serial number: its
// offset and size in bytes; false for a kind that has none there.
bool BootSectorSerialField(std::uint8_t fsKind, std::size_t* offset, std::size_t* size);
