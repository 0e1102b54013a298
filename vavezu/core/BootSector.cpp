#include "vavezu/core/BootSector.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "bio/BlockDevices.h"
#include "common/FatRecords.h"
#include "platform/mirlo/mirlo.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/core/FsRecords.h"

using fscore::Clamp16;

void FillBootSectorBpb(std::uint8_t* boot, const FsJobParams& job, const DriveParams& drive, std::uint8_t kind) {
  FatBpb bs{};
  if (!LoadRecord(bs, boot, 512)) return;
  bs.bytesPerSector = 512;
  bs.sectorsPerCluster = job.sectorsPerCluster;
  bs.reservedSectors = kind == fscore::kFsHpfs ? 1 : job.reservedSectors.Get();
  bs.fatCount = job.fatCount;
  bs.rootEntries = Clamp16((job.rootEntries + 15) / 16 * 16);
  bs.totalSectors16 = job.sectorCount <= 0xFFFE ? static_cast<std::uint16_t>(job.sectorCount) : 0;
  bs.hiddenSectors = job.hiddenSectors.Get();
  bs.sectorsPerTrack = Clamp16(drive.sectorsPerTrack);
  bs.heads = Clamp16(drive.heads);
  bs.totalSectors32 = job.sectorCount.Get();
  if (!StoreRecord(bs, boot, 512)) return;
  char label[11];
  if (!LabelToOem(std::string(job.label, job.label + 11).c_str(), label)) std::memset(label, ' ', sizeof label);
  if (std::all_of(label, label + 11, [](char c) { return c == ' '; })) std::memcpy(label, "NO NAME    ", 11);
  FatExtBpb x{};
  x.driveNumber = 0x80;
  x.reserved1 = 0;
  std::memcpy(x.label, label, 11);
  if (kind == fscore::kFsFat32) {
    std::memset(boot + 52, 0, 12);
    FatExtBpb old{};
    (void)LoadRecord(old, boot, 512, offsetof(Fat32BootSector, ext));
    x.bootSignature = 0x29;
    x.volumeId = old.volumeId.Get();
    std::memcpy(x.fsType, "FAT32   ", 8);
    (void)StoreRecord(x, boot, 512, offsetof(Fat32BootSector, ext));
    return;
  }
  // A FAT32 block left from an earlier layout goes.
  if (boot[66] == 0x29) std::memset(boot + 62, 0, 28);
  FatExtBpb old{};
  (void)LoadRecord(old, boot, 512, offsetof(Fat16BootSector, ext));
  x.bootSignature = kind == fscore::kFsHpfs ? 0x28 : 0x29;
  x.volumeId = old.volumeId.Get();
  std::memcpy(x.fsType, kind == fscore::kFsHpfs ? "HPFS    " : kind == fscore::kFsFat12 ? "FAT12   " : "FAT16   ", 8);
  (void)StoreRecord(x, boot, 512, offsetof(Fat16BootSector, ext));
}

std::uint32_t ApplyBootTemplate(std::uint8_t* boot, const DriveParams& drive, std::uint32_t firstSector,
                                std::uint8_t kind, std::uint8_t system) {
  static const char* const kKinds[] = {"FAT", "FAT", "FAT32", "HPFS", "NTFS"};
  if (kind > fscore::kFsNtfs || system > 6) return fscore::kCodeInternal;
  // Every system gets the built-in code: the boot code of other systems is
  // theirs to install. It finds BOOTMGR or NTLDR itself, and shows the
  // text below for a system it cannot start.
  std::memcpy(boot, kFatBootSector, 3);
  // An NTFS volume is known by its name: the built-in OEM name would hide it.
  if (kind != fscore::kFsNtfs) std::memcpy(boot + 3, kFatBootSector + 3, 8);
  const bool fat32 = kind == fscore::kFsFat32;
  if (kind == fscore::kFsNtfs)
    std::memcpy(boot + 80, kFatBootSector + 80, bootcode::kSystemCodeAt - 80);
  else
    bootcode::PutFatCode(boot, fat32);
  boot[bootcode::kSystemCodeAt] = system;
  if (system != 0) {
    char text[bootcode::kSystemCodeAt - bootcode::kSystemTextAt];
    std::snprintf(text, sizeof text,
                  "Can not load %s from %s partition!\n\rInsert boot diskette and press any key ...\n\r",
                  InstalledOsName(system), kKinds[kind]);
    std::memcpy(boot + bootcode::kSystemTextAt, text, std::strlen(text) + 1);
  }
  // The second FAT32 sector goes where the first one loads it from, inside
  // the reserved area only.
  if (fat32 && zbits::GetLE16(boot + 14) > bootcode::kFat32NextSector) {
    std::uint8_t next[512];
    std::memcpy(next, bootcode::kFat32Next, sizeof next);
    if (AbsRW(bio::kAbsWrite | bio::kAbsRetry | bio::kAbsVerify, &drive,
              std::uint64_t{firstSector} + bootcode::kFat32NextSector, 1, next) != 0)
      return fscore::kCodeIoError;
  }
  return 0;
}

bool LabelToOem(const char* label, char out[11]) {
  std::memset(out, ' ', 11);
  if (!label) return true;
  const std::size_t n = std::strlen(label);
  if (n == 0) return true;
  char text[64] = {};
  const int got = Utf8ToOem(text, sizeof text - 1, label, n);
  if (got < 0) return false;
  std::memcpy(out, text, std::min<std::size_t>(static_cast<std::size_t>(got), 11));
  return true;
}

const char* InstalledOsName(int code) {
  static const char* const kNames[] = {"None", "MS DOS", "Windows 95", "Windows 95OSR2/98", "Windows NT",
                                       "Windows NT 4.0", "Windows 2000"};
  return code >= 0 && code < 7 ? kNames[code] : nullptr;
}
