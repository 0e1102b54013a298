// Labels and serial numbers kept in a volume's own first sectors: the ext2
// superblock's name, the FAT boot sector's label with its root-folder entry,
// and the FAT and NTFS boot-sector serial numbers.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "common/Ext2Records.h"
#include "common/FatRecords.h"
#include "common/Packed.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineState.h"
#include "engine/core/FatLabelLayout.h"
#include "engine/core/PartitionActions.h"
#include "engine/model/FsProbe.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"

// The writes themselves, below.
static EngineError WriteExtLabel(CPartitionBase* p, const char* label, std::uint32_t length);
static EngineError WriteFatLabel(CPartitionBase* p, const char* label, std::uint32_t length);

namespace {

// Applied, the system must not hold the volume while its boot sector or
// superblock changes beneath it; it is mounted again whatever the write did.
template <typename Write>
EngineError Unmounted(CPartitionBase* p, Write write) {
  if (!engine::IsRealMode()) return write();
  ZRETURN_IF_ERROR(p->UnmountAll());
  const EngineError e = write();
  const EngineError remount = p->CloseAndRemount(0);
  return e != zerr::kSuccess ? e : remount;
}

}  // namespace

// ---- ext2/ext3 labels -----------------------------------------------------------------

EngineError SetExtLabel(CPartitionBase* p, const char* label, std::uint32_t length) {
  if (!p) return zerr::kBadParameter;
  return Unmounted(p, [&] { return WriteExtLabel(p, label, length); });
}

static EngineError WriteExtLabel(CPartitionBase* p, const char* label, std::uint32_t length) {
  if (!p || !label || length > sizeof(Ext2SuperBlock::volumeName)) return zerr::kBadParameter;
  // The superblock lies 1,024 bytes into the volume: sectors 2 and 3.
  constexpr std::uint32_t kAt = kExt2SuperBlockOffset / 512;
  std::uint8_t sb[sizeof(Ext2SuperBlock)];
  Ext2SuperBlock super{};
  const bool read = p->ReadSectors(kAt, 2, sb) == zerr::kSuccess && LoadRecord(super, sb, sizeof sb) &&
                    super.magic == kExt2Magic;
  // While a step is built the volume may not be on the disk yet (a move or
  // copy queued before): the model's view holds until the apply checks it.
  if (!read && engine::IsRealMode()) return merr::kFsNotSupported;
  // A checksummed superblock would need its checksum recomputed.
  if (read && (super.featureRoCompat & kExt2RoCompatMetadataCsum)) return kNotSupported;
  if (engine::IsRealMode()) {
    std::memset(super.volumeName, 0, sizeof super.volumeName);
    std::memcpy(super.volumeName, label, length);
    if (!StoreRecord(super, sb, sizeof sb)) return zerr::kInternal;
    ZRETURN_IF_ERROR(p->WriteSectors(kAt, 2, sb));
  }
  if (CFsObject* fs = p->GetFsObject()) {
    PartitionRecord& r = fs->MutableRecord();
    std::memset(r.label, 0, sizeof r.label);
    std::memcpy(r.label, label, std::min<std::size_t>(length, sizeof r.label));
  }
  return zerr::kSuccess;
}

// ---- FAT labels and boot-sector serial numbers ------------------------------------------

namespace {

bool HasBootSignature(const std::uint8_t sector[512]) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// FAT32 keeps a backup of its boot sector inside the reserved area; a field
// changed in the boot sector is changed there too.
EngineError UpdateFat32Backup(CPartitionBase* p, const Fat32BootSector& bs, std::size_t at, const void* bytes,
                              std::size_t size) {
  const std::uint32_t backupAt = bs.backupBootSector;
  if (backupAt == 0 || backupAt == 0xFFFF || backupAt >= bs.bpb.reservedSectors) return zerr::kSuccess;
  std::uint8_t backup[512];
  ZRETURN_IF_ERROR(p->ReadSectors(backupAt, 1, backup));
  if (!HasBootSignature(backup)) return zerr::kSuccess;
  std::memcpy(backup + at, bytes, size);
  return p->WriteSectors(backupAt, 1, backup);
}

bool FatLabelChar(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  return c >= 0x20 && !std::strchr("\"*+,./:;<=>?[\\]|", ch);
}

bool IsLabelEntry(const FatDirEntry& d) {
  return (d.attributes & 0x3F) != kFatAttrLongName && (d.attributes & (kFatAttrVolumeId | kFatAttrDirectory)) == kFatAttrVolumeId;
}

}  // namespace

EngineError SetFatLabel(CPartitionBase* p, const char* label, std::uint32_t length) {
  if (!p) return zerr::kBadParameter;
  return Unmounted(p, [&] { return WriteFatLabel(p, label, length); });
}

static EngineError WriteFatLabel(CPartitionBase* p, const char* label, std::uint32_t length) {
  if (!p || !label || length > sizeof(FatExtBpb::label)) return zerr::kBadParameter;
  char name[sizeof(FatExtBpb::label)];
  std::memset(name, ' ', sizeof name);
  for (std::uint32_t i = 0; i < length; ++i) {
    if (!FatLabelChar(label[i])) return zerr::kBadParameter;
    name[i] = (label[i] >= 'a' && label[i] <= 'z') ? static_cast<char>(label[i] - 'a' + 'A') : label[i];
  }
  auto keepInModel = [&]() {
    if (CFsObject* fs = p->GetFsObject()) {
      PartitionRecord& r = fs->MutableRecord();
      std::memset(r.label, 0, sizeof r.label);
      std::memcpy(r.label, name, length);
    }
    return zerr::kSuccess;
  };
  std::uint8_t bs[512];
  FatBoot boot;
  FatLabelLayout f;
  std::vector<std::uint32_t> sectors;
  EngineError e = p->ReadSectors(0, 1, bs);
  if (e == zerr::kSuccess && (!HasBootSignature(bs) || !boot.Load(bs))) e = merr::kFsNotSupported;
  if (e == zerr::kSuccess) e = ReadFatLabelLayout(boot, p->GetSectorCount(), &f);
  const FatExtBpb& ext = f.fat32 ? boot.fat32.ext : boot.fat16.ext;
  if (e == zerr::kSuccess && ext.bootSignature != kFatExtBootSignature) e = merr::kFsNotSupported;
  if (e == zerr::kSuccess) {
    const FsSectorReader read = [p](std::uint64_t s, std::uint32_t n, void* b) { return p->ReadSectors(s, n, b); };
    e = FatRootFolderSectors(f, read, &sectors);
  }
  // While a step is built the volume may not be on the disk yet (a move or
  // copy queued before): the model's view holds until the apply checks it.
  if (e != zerr::kSuccess) return engine::IsRealMode() ? e : keepInModel();
  const std::size_t labelAt = f.extAt + offsetof(FatExtBpb, label);

  // Find the label entry, or the first free slot for one; the folder's end
  // marker (a zero first byte) ends the search.
  constexpr int kEntries = 512 / sizeof(FatDirEntry);
  std::uint8_t dir[512];
  std::uint32_t entrySector = 0, freeSector = 0;
  int entryAt = -1, freeAt = -1;
  bool ended = false;
  for (std::uint32_t s : sectors) {
    if (ended) break;
    ZRETURN_IF_ERROR(p->ReadSectors(s, 1, dir));
    for (int i = 0; i < kEntries; ++i) {
      FatDirEntry d{};
      if (!LoadRecord(d, dir, sizeof dir, i * sizeof d)) return zerr::kInternal;
      const std::uint8_t first = static_cast<std::uint8_t>(d.name[0]);
      if (first == 0) {
        if (freeAt < 0) freeSector = s, freeAt = i;
        ended = true;
        break;
      }
      if (first == kFatDeletedEntry) {
        if (freeAt < 0) freeSector = s, freeAt = i;
        continue;
      }
      if (IsLabelEntry(d)) {
        entrySector = s, entryAt = i;
        ended = true;
        break;
      }
    }
  }
  if (entryAt < 0 && length && freeAt < 0) return zerr::kNoFreeSpace;  // the root folder is full

  if (engine::IsRealMode()) {
    // The entry first, then the boot sector: a cut between them leaves a
    // difference the checker repairs from the folder.
    if (entryAt >= 0 || length) {
      const std::uint32_t s = entryAt >= 0 ? entrySector : freeSector;
      const std::size_t at = std::size_t(entryAt >= 0 ? entryAt : freeAt) * sizeof(FatDirEntry);
      ZRETURN_IF_ERROR(p->ReadSectors(s, 1, dir));
      FatDirEntry d{};
      if (!LoadRecord(d, dir, sizeof dir, at)) return zerr::kInternal;
      if (length == 0) {
        d.name[0] = static_cast<char>(kFatDeletedEntry);
      } else {
        if (entryAt < 0) d = FatDirEntry{};
        std::memcpy(d.name, name, sizeof d.name);
        d.attributes = kFatAttrVolumeId;
      }
      if (!StoreRecord(d, dir, sizeof dir, at)) return zerr::kInternal;
      ZRETURN_IF_ERROR(p->WriteSectors(s, 1, dir));
    }
    std::memcpy(bs + labelAt, length ? name : "NO NAME    ", sizeof name);
    ZRETURN_IF_ERROR(p->WriteSectors(0, 1, bs));
    if (f.fat32) ZRETURN_IF_ERROR(UpdateFat32Backup(p, boot.fat32, labelAt, bs + labelAt, sizeof name));
  }
  return keepInModel();
}

namespace {

// Reads the boot sector, and when applied writes the serial into it and
// its backup; the model's cache takes the serial on success.
EngineError WriteBootSectorSerial(CPartitionBase* p, const std::uint8_t serial[8], std::uint8_t kind, std::size_t at,
                                  std::size_t size) {
  std::uint8_t cached[8] = {};
  std::memcpy(cached, serial, size);
  std::uint8_t bs[512];
  FatBoot boot;
  EngineError e = p->ReadSectors(0, 1, bs);
  if (e == zerr::kSuccess && (!HasBootSignature(bs) || !boot.Load(bs))) e = merr::kFsNotSupported;
  const bool ntfs = std::memcmp(bs + 3, "NTFS    ", 8) == 0;
  if (e == zerr::kSuccess && ntfs != (kind == kFsNtfs)) e = merr::kFsNotSupported;
  const FatExtBpb& ext = kind == kFsFat32 ? boot.fat32.ext : boot.fat16.ext;
  if (e == zerr::kSuccess && !ntfs && ext.bootSignature != kFatExtBootSignature)
    e = merr::kFsNotSupported;  // no extended boot signature
  if (e != zerr::kSuccess) {
    // A volume a queued move or copy has not put in place yet: the model's
    // view holds until the apply checks it.
    if (engine::IsRealMode()) return e;
    p->SetVolumeSerialCache(cached);
    return zerr::kSuccess;
  }
  if (engine::IsRealMode()) {
    std::memcpy(bs + at, serial, size);
    ZRETURN_IF_ERROR(p->WriteSectors(0, 1, bs));
    if (kind == kFsFat32) ZRETURN_IF_ERROR(UpdateFat32Backup(p, boot.fat32, at, serial, size));
    if (ntfs) {
      // The backup boot sector follows the volume's last sector.
      const std::uint64_t total = zbits::GetLE64(bs + 0x28);
      std::uint8_t backup[512];
      if (total < p->GetSectorCount() && p->ReadSectors(total, 1, backup) == zerr::kSuccess &&
          std::memcmp(backup + 3, "NTFS    ", 8) == 0) {
        std::memcpy(backup + at, serial, size);
        ZRETURN_IF_ERROR(p->WriteSectors(total, 1, backup));
      }
    }
  }
  p->SetVolumeSerialCache(cached);
  return zerr::kSuccess;
}

}  // namespace

EngineError SetBootSectorSerial(CPartitionBase* p, const std::uint8_t serial[8]) {
  if (!p || !serial) return zerr::kBadParameter;
  if (p->IsFreeSpace() || p->IsExtended() || !p->IsFormatted()) return merr::kFsNotSupported;
  const std::uint8_t kind = p->GetFsKind();
  std::size_t at = 0, size = 0;
  if (!BootSectorSerialField(kind, &at, &size)) return merr::kFsNotSupported;
  return Unmounted(p, [&] { return WriteBootSectorSerial(p, serial, kind, at, size); });
}
