#pragma once
// The operation core's job entry points and its run-time state. Every entry
// point copies the first 94 bytes of the caller's PartitionRecord into a
// fresh FsJobParams, runs the job on that copy and, for the jobs that
// compute parameters, copies the 94 bytes back; nothing beyond them is
// touched.
//
// Results are core codes (1-0xFFFF; the caller maps code c to the engine
// error 0x10010 + c), engine errors (above 0xFFFF) passed through, or 0.
#include <cstdint>

#include "engine/model/PartitionRecord.h"
#include "vavezu/core/CoreRecords.h"
#include "vavezu/core/CoreSettings.h"

struct DefragOptions;

// Copies the record's head into a fresh job (resume fields 0, in place).
void InitJobParams(const PartitionRecord* record, FsJobParams* job);

// Mode bit 0: defaults for a new file system, else the current values
// completed by defaults. The head is copied back also on failure.
std::uint32_t QueryFsParams(PartitionRecord* record, std::uint32_t mode);
// The defaults for a new size, on a copy; the record gets cluster size, root
// entries, reserved sectors, type and the FAT32 option only on success.
std::uint32_t FillFsDefaults(PartitionRecord* record, std::uint32_t sectorCount);
// Checks the parameters of a resize or conversion as a dry run in place.
std::uint32_t CheckFsParams(PartitionRecord* record);
// Identifies the file system and fills kind, sizes, label and limits.
std::uint32_t GetPartitionFsInfo(PartitionRecord* record);
// Formats the partition: the core code in the low byte, the new volume's
// type code in the byte above it.
std::uint32_t FormatPartition(PartitionRecord* record);
// Resizes, moves, copies or converts; temp and target may be null. Core
// codes come back as engine errors (0x10010 + code).
EngineError ResizePartitionFs(PartitionRecord* record, const PartitionRecord* temp, const PartitionRecord* target);
// Defragments the record's NTFS volume in place: flags 0x400 $MFT only,
// 0x800 $MFT and the files; with 0x1000 the files are only counted.
EngineError DefragmentNtfsVolume(PartitionRecord* record, std::uint32_t flags);
// Proves the partition's file system consistent without changing it, through
// its row's check; "not supported" where no row offers one.
EngineError CheckPartitionFs(PartitionRecord* record);
// Judges a resize in place of the partition's file system to the record's
// sector count through its row, reading only: 0 where the row has nothing
// to judge or the record asks another kind (a conversion judges itself).
EngineError CheckPartitionFsResize(PartitionRecord* record);
// Defragments the partition's file system in place through its row
// (options may be null: directories first); "not supported" where no row
// offers it. Bad clusters give core code 56.
EngineError DefragmentPartitionFs(PartitionRecord* record, const DefragOptions* options, bool verify);
// The target values of a file-system conversion (the record's fsType names
// the target).
std::uint32_t GetConvertParams(PartitionRecord* record);
// Whether the FAT layout the record asks for gives its FAT type, reading
// nothing: 0, or the core code of the refusal (FsJobServices).
std::uint32_t CheckFatLayout(const PartitionRecord* record, bool conversion);

// Stores the working directory (the current one for null) and starts the
// block-device layer.
EngineError EngineInit(const char* path);
// Closes every disk device; 1.
int EngineDone();
// Byte 3 non-zero allows 64 KB clusters; byte 0 >> 1 is the surface test's
// write check.
void ApplyEngineSettings(const std::uint8_t* settings);
// The drive-letter code of a disk: above 255 means none (always here).
std::uint32_t FsGetDriveLetter(std::uint8_t disk);
