// Prints each disk the block-device layer serves (its number, path, size,
// geometry and table kind) with its partitions and free space as the
// engine's model sees them, and names every image of ZDISK_IMAGES that is
// left out with the reason. With -v also each disk's first two sectors (the
// MBR and the sector after it) as they are on the disk.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "bio/BlockDevices.h"
#include "common/Packed.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"
#include "fdisk/src/DiskLayout.h"
#include "fdisk/src/DiskRWBlock.h"
#include "fdisk/src/FDisk.h"

namespace {
constexpr unsigned kSector = 512;

void HexDump(const unsigned char* p, unsigned n) {
  for (unsigned row = 0; row < n; row += 16) {
    std::printf("  %04x ", row);
    for (unsigned i = 0; i < 16; ++i) std::printf(" %02x", p[row + i]);
    std::printf("  ");
    for (unsigned i = 0; i < 16; ++i) {
      unsigned char c = p[row + i];
      std::putchar(c >= 0x20 && c < 0x7f ? c : '.');
    }
    std::putchar('\n');
  }
}

// The disk's first two sectors: its MBR entries and a dump of both.
int DumpFirstSectors(int index) {
  DriveParams dp{};
  const int drive = 0x80 + index;
  if (GetDriveParameters(drive, &dp, bio::kGdpDeviceSize) != 0) return 1;
  unsigned char buf[2 * kSector] = {};
  if (EngineError err = AbsRW(0, &dp, 0, 2, buf); err != 0) {
    std::fprintf(stderr, "disk %d (0x%02x): cannot read sectors 0 and 1 (error %u)\n", index, drive, err);
    return 1;
  }
  std::printf("  disk signature: 0x%08x, boot mark: 0x%04x\n", zbits::GetLE32(buf + 440), zbits::GetLE16(buf + 510));
  for (int i = 0; i < 4; ++i) {
    const unsigned char* e = buf + 446 + 16 * i;
    if (e[4] == 0) continue;
    std::printf("  entry %d: type 0x%02x%s, start %u, %u sectors\n", i + 1, e[4], e[0] == 0x80 ? " (active)" : "",
                zbits::GetLE32(e + 8), zbits::GetLE32(e + 12));
  }
  std::printf(" sector 0:\n");
  HexDump(buf, kSector);
  std::printf(" sector 1:\n");
  HexDump(buf + kSector, kSector);
  return 0;
}

// The disk's number, path, size and geometry, and the kind of table the
// model found on it.
int PrintDisk(int index, const CHardDisk* disk) {
  DriveParams dp{};
  const int drive = 0x80 + index;
  if (GetDriveParameters(drive, &dp, bio::kGdpDeviceSize) != 0) return 1;
  const unsigned long long sectors = GetDiskSizeSectors(index);
  const char* table = !disk                    ? "table not read"
                      : disk->IsReadOnlyView() ? (disk->IsGpt() ? "GPT, damaged: read only" : "MBR, damaged: read only")
                      : disk->IsDynamic()      ? (disk->IsGpt() ? "GPT dynamic disk" : "MBR dynamic disk")
                      : disk->IsGpt()          ? "GPT"
                                               : "MBR";
  std::printf("disk %d (0x%02x): %s\n  %.1f MiB, %llu sectors of %u bytes, geometry %u/%u/%u, %s\n", index, drive,
              GetDiskPath(index).c_str(), sectors * kSector / 1048576.0, sectors, kSector,
              static_cast<unsigned>(dp.cylinders), static_cast<unsigned>(dp.heads),
              static_cast<unsigned>(dp.sectorsPerTrack), table);
  return 0;
}

const char* FsName(std::uint8_t kind) {
  switch (kind) {
    case kFsFat16: return "FAT16";
    case kFsFat12: return "FAT12";
    case kFsFat32: return "FAT32";
    case kFsHpfs: return "HPFS";
    case kFsNtfs: return "NTFS";
    case kFsExt2: return "ext2";
    case kFsSwap0:
    case kFsSwap1: return "swap";
    case kFsExt3: return "ext3";
    case kFsReiser: return "ReiserFS";
    case kFsHfsPlus: return "HFS+";
    default: return "?";
  }
}

// GPT partition types by their type GUID, with the names the partitioning
// tools print for them.
struct GptTypeRow {
  const char* guid;
  const char* name;
};
constexpr GptTypeRow kGptTypes[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system partition"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot partition"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows RE"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "Windows LDM data"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "Windows LDM metadata"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
    {"8DA63339-0007-60C0-C436-083AC8230908", "Linux reserved"},
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux /home"},
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux x86-64 root (/)"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS/HFS+"},
};

const char* GptTypeName(const char* guid) {
  for (const GptTypeRow& row : kGptTypes)
    if (strcasecmp(row.guid, guid) == 0) return row.name;
  return "Unknown";
}

void PrintPartitions(CVContainer* parent, bool gpt, int depth) {
  for (CVObject* o = parent->GetFirstChild(); o; o = parent->GetNextChild(o)) {
    if (!IsPartitionObject(o)) continue;
    auto* part = static_cast<CPartitionBase*>(o);
    PartitionRecord r{};
    if (part->GetPartitionRecord(&r) != 0) continue;
    const unsigned long long first = r.firstSector, count = r.sectorCount;
    std::printf("  %*s%-9s %10llu %10llu  %6.1f MiB", depth * 2, "",
                part->IsFreeSpace() ? "free" : part->IsExtended() ? "extended" : part->IsPrimary() ? "primary" : "logical",
                first, count, count * kSector / 1048576.0);
    if (!part->IsFreeSpace() && gpt) {
      // A GPT partition's type is its type GUID; the model's type id is a
      // stand-in that says nothing of it.
      Guid type;
      std::memcpy(type.bytes, part->GetGptTypeGuid(), sizeof type.bytes);
      char text[40];
      GuidToText(type, text, sizeof text);
      std::printf("  type %s (%s)", text, GptTypeName(text));
    } else if (!part->IsFreeSpace()) {
      std::printf("  type 0x%02x", r.typeId);
    }
    if (!part->IsFreeSpace()) {
      if (r.flagsB & kPrFormatted) {
        std::string label(r.label, strnlen(r.label, sizeof r.label));
        std::printf("  %-6s \"%s\"", FsName(r.fsKind), label.c_str());
        if (r.usedSectors != 0xFFFFFFFFu)
          std::printf("  %.1f MiB used", static_cast<double>(r.usedSectors) * kSector / 1048576.0);
      }
    }
    std::putchar('\n');
    if (part->IsExtended()) PrintPartitions(part, gpt, depth + 1);
  }
}

// Every served disk with the model's view of it, read through the
// partition-table library.
int WalkDisks(bool verbose) {
  std::vector<CDiskRWBlock*> devices;
  for (int i = 0; i < GetDiskCount(); ++i) {
    auto* d = new CDiskRWBlock();
    if (d->Open(i) == 0)
      devices.push_back(d);
    else
      d->Release();
  }
  std::vector<CFDiskDevice*> list(devices.begin(), devices.end());
  IFDisk* library = nullptr;
  int rc = 0;
  CPc pc;
  if (CreateFDisk(list.data(), static_cast<std::uint32_t>(list.size()), ZYNK_GetMemoryManager(), &library) != 0) {
    std::fprintf(stderr, "zdiskwalk: the partition tables could not be read\n");
    library = nullptr;
    rc = 1;
  } else if (pc.LoadFromLibrary(library) != 0) {
    std::fprintf(stderr, "zdiskwalk: the disk model could not be built\n");
    rc = 1;
  }
  for (int i = 0; i < GetDiskCount(); ++i) {
    CHardDisk* disk = nullptr;
    for (CVObject* o = pc.GetFirstChild(); o && !disk; o = pc.GetNextChild(o))
      if (static_cast<int>(static_cast<CHardDisk*>(o)->GetIndex()) == i) disk = static_cast<CHardDisk*>(o);
    if (i > 0) std::putchar('\n');
    rc |= PrintDisk(i, disk);
    if (verbose) rc |= DumpFirstSectors(i);
    if (!disk) continue;
    std::printf("  %-9s %10s %10s\n", "kind", "first", "sectors");
    PrintPartitions(disk, disk->IsGpt(), 0);
  }
  pc.DeleteAllChildren();
  if (library) library->Release();
  for (auto* d : devices) d->Release();
  return rc;
}
}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else {
      std::fprintf(stderr, "usage: zdiskwalk [-v]\n  -v  also dump each disk's first two sectors\n");
      return 2;
    }
  }
  const char* images = std::getenv("ZDISK_IMAGES");
  if (!images || !*images) {
    std::fprintf(stderr, "zdiskwalk: set ZDISK_IMAGES to image files separated by ':'\n");
    return 2;
  }
  if (InitBlockDevices(128) != 0) return 1;
  // A left-out image moves every later disk up a number: it is named first,
  // so that no disk below is taken for another.
  for (const bio::UnservedDisk& u : bio::UnservedDisks())
    std::fprintf(stderr, "zdiskwalk: disk image %s is left out: it is %s\n", u.path.c_str(), u.reason.c_str());
  int rc = 0;
  if (GetDiskCount() == 0)
    std::fprintf(stderr, "zdiskwalk: no disks found in ZDISK_IMAGES\n");
  else
    rc = WalkDisks(verbose);
  CloseBlockDevices();
  return rc;
}
