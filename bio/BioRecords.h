#pragma once
// Fixed records that cross the block-device layer's interface. Callers keep
// copies of them, so their layout is binding.
#include <cstddef>
#include <cstdint>

#include "common/Packed.h"

// Geometry and flags of one disk of the layer's table.
struct ZPACKED DriveParams {
  LE64 totalSectors;     // cylinders x heads x sectors per track
  LE32 cylinders;
  LE32 heads;
  LE32 sectorsPerTrack;
  LE32 bytesPerSector;   // as the device reports it (512 when it reports nothing)
  std::uint8_t driveNumber;  // 0x80 + disk index
  std::uint8_t ioFlags;      // kIo* bits
  std::uint8_t reserved26[2];
  LES32 readSlowdown;    // by-sector reads take this many times longer (-1: unmeasurable)
  LES32 writeSlowdown;
  std::uint8_t deviceFlags;  // kDev* bits
  std::uint8_t reserved37[3];
};
ZRECORD_SIZE(DriveParams, 40);
ZRECORD_OFFSET(DriveParams, cylinders, 8);
ZRECORD_OFFSET(DriveParams, heads, 12);
ZRECORD_OFFSET(DriveParams, sectorsPerTrack, 16);
ZRECORD_OFFSET(DriveParams, bytesPerSector, 20);
ZRECORD_OFFSET(DriveParams, driveNumber, 24);
ZRECORD_OFFSET(DriveParams, ioFlags, 25);
ZRECORD_OFFSET(DriveParams, readSlowdown, 28);
ZRECORD_OFFSET(DriveParams, writeSlowdown, 32);
ZRECORD_OFFSET(DriveParams, deviceFlags, 36);

namespace bio {
inline constexpr std::uint8_t kDriveBase = 0x80;
inline constexpr int kMaxDisks = 128;
inline constexpr int kMaxCdroms = 20;
inline constexpr std::uint32_t kSectorSize = 512;

// DriveParams::ioFlags
inline constexpr std::uint8_t kIoReadTested = 0x20;
inline constexpr std::uint8_t kIoWriteTested = 0x40;
inline constexpr std::uint8_t kIoNoFlush = 0x80;
// DriveParams::deviceFlags
inline constexpr std::uint8_t kDevRemovable = 0x01;
}  // namespace bio

// A timing record's drive number that times every drive.
inline constexpr std::uint8_t kTimeEveryDrive = 0xFF;

// The engine's I/O timing record; the layer adds to its four totals.
struct ZPACKED DiskIoTiming {
  std::uint8_t readDrive;    // drive whose reads are timed (0 = none, kTimeEveryDrive = all)
  std::uint8_t writeDrive;   // drive whose writes are timed (0 = none, kTimeEveryDrive = all)
  std::uint8_t engineFlags;  // not used by the layer
  std::uint8_t reserved3;
  LE32 readTime;             // hundredths of a second
  LE32 readSectors;
  LE32 writeTime;
  LE32 writeSectors;
  std::uint8_t engine[20];   // the engine's own fields
};
ZRECORD_SIZE(DiskIoTiming, 40);
ZRECORD_OFFSET(DiskIoTiming, readTime, 4);
ZRECORD_OFFSET(DiskIoTiming, readSectors, 8);
ZRECORD_OFFSET(DiskIoTiming, writeTime, 12);
ZRECORD_OFFSET(DiskIoTiming, writeSectors, 16);

// Description of a disk; the archive code copies its first 60 bytes.
struct ZPACKED HddDescription {
  char serial[20];      // NUL-terminated, trailing blanks removed; empty for SCSI
  char model[40];       // NUL-terminated, trailing blanks removed
  LE32 sizeSectors;     // device size in 512-byte sectors (low 32 bits)
  LE32 fromScsi;        // 1 when the description came from a SCSI inquiry
};
ZRECORD_SIZE(HddDescription, 68);
ZRECORD_OFFSET(HddDescription, model, 20);
ZRECORD_OFFSET(HddDescription, sizeSectors, 60);
ZRECORD_OFFSET(HddDescription, fromScsi, 64);

// Identification of a CD/DVD drive.
struct ZPACKED CdDriveInfo {
  char product[16];     // NUL-terminated, trailing blanks removed
  std::uint8_t unused16[4];
  char vendor[8];       // NUL-terminated, trailing blanks removed
  std::uint8_t unused28[36];
  LE32 kind;            // 0 ATA, 1 SCSI
};
ZRECORD_SIZE(CdDriveInfo, 68);
ZRECORD_OFFSET(CdDriveInfo, vendor, 20);
ZRECORD_OFFSET(CdDriveInfo, kind, 64);

// Header of one record of the restart file; the data and three filler bytes follow.
struct ZPACKED RestartRecordHeader {
  char magic[4];        // "INF1"
  LE32 version;         // 0x90091FC2
  LE32 length;          // data length + 27
  LE32 kind;            // the engine's action code
  LE32 two;             // always 2
  LE32 dataLength;
};
ZRECORD_SIZE(RestartRecordHeader, 24);
ZRECORD_OFFSET(RestartRecordHeader, kind, 12);
ZRECORD_OFFSET(RestartRecordHeader, dataLength, 20);
