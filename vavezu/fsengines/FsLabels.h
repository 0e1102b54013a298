#pragma once
// Volume labels of FAT (boot sector and root-directory entry), HPFS (boot
// sector), NTFS ($Volume) and ext2/ext3 (superblock). Labels travel as UTF-8;
// FAT and HPFS keep them in the DOS code page.
#include <cstddef>
#include <cstdint>

#include "bio/BioRecords.h"
#include "engine/model/PartitionRecord.h"
#include "vavezu/core/BootSector.h"
#include "vavezu/core/FsRecords.h"
#include "vavezu/core/SectorIo.h"

// The label of a probed volume as UTF-8 into out (length bytes, the rest
// blanks, the last byte NUL); all blanks when it has none or it cannot be
// read.
void ReadPartitionLabel(const DriveParams* drive, std::uint32_t firstSector, const FsVolumeInfo& info, char* out,
                        std::size_t length);
void ReadVolumeLabel(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                     std::size_t length);
// 11 bytes: NULs become blanks and "NO NAME    " 11 blanks.
void ReadLabelPadded(const DriveParams* drive, std::uint32_t firstSector, const FsVolumeInfo& info, char out[11]);
// The label of the first volume-label entry among count entries into out:
// 0 copied, 8 when it is "NO NAME    " or blanks, 1 when there is none (out
// left alone in both cases).
std::uint32_t FindLabelEntry(const std::uint8_t* entries, std::uint32_t count, char* out, std::size_t length);
// Puts a UTF-8 label into the first label entry, else into the first free
// or deleted entry; an empty label deletes the label entry. False when no
// entry could take it.
bool PutLabelEntry(std::uint8_t* entries, std::uint32_t count, const char* label);
// Writes a new label (UTF-8; null: the record's own). 0, a core code + 16,
// or an engine error of the engine that wrote it.
int SetPartitionLabel(const PartitionRecord* record, const char* label);

// A UTF-8 label as a record's 11-byte field: whole characters that fit,
// "NO NAME    " and blanks as no label, trailing blanks as NULs.
void LabelToRecordField(const char* text, char out[11]);

// The FAT engine's label members (boot sector and root-directory entry).
std::uint32_t FatReadLabel(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                           std::size_t length);
std::uint32_t FatWriteLabel(const FsSectorIo& io, std::uint64_t first, FsVolumeInfo* info, const char* label);
