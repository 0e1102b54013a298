#include "vavezu/fsengines/FsLabels.h"

#include <algorithm>
#include <cstring>

#include "bio/BlockDevices.h"
#include "common/FatRecords.h"
#include "platform/mirlo/mirlo.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fat/FatCache.h"
#include "vavezu/fsengines/FsEngineTable.h"
#include "vavezu/fsengines/FsEngines.h"
#include "vavezu/fsengines/FsProbe.h"

namespace {

constexpr char kNoName[] = "NO NAME    ";
constexpr std::uint32_t kLabelWindow = 254;

bool IsPlaceholder(const char* label11) {
  if (std::memcmp(label11, kNoName, 11) == 0) return true;
  return std::all_of(label11, label11 + 11, [](char c) { return c == ' ' || c == 0; });
}

bool IsLabelEntry(const std::uint8_t* e) {
  return e[0] != 0 && e[0] != 0xE5 && (e[11] & ~kFatAttrArchive & 0xFF) == kFatAttrVolumeId;
}

// A code-page label field as UTF-8, trailing blanks dropped.
void OemFieldToUtf8(const char* field, std::size_t n, char* out, std::size_t length) {
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == 0)) --n;
  char text[64] = {};
  const int got = n ? OemToUtf8(text, sizeof text - 1, field, n) : 0;
  const std::size_t len = got > 0 ? std::min<std::size_t>(static_cast<std::size_t>(got), length - 1) : 0;
  std::size_t valid = len;
  Utf8Length(text, len, &valid);
  std::memcpy(out, text, valid);
}

// The FAT12/16 root region or the FAT32 root chain, with the cache it was
// read through (FAT32) left open for the write back.
std::uint32_t LoadRoot(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, FatCache** cache,
                       std::vector<std::uint8_t>* root) {
  *cache = FatCacheOpen(io, first + info.reservedSectors, info.fatSectors, info.fsType, info.fatCount, kLabelWindow);
  if (!*cache) return fscore::kCodeNoMemory;
  return FatReadRoot(io, first, info, *cache, root);
}

}  // namespace

void LabelToRecordField(const char* text, char out[11]) {
  std::memset(out, ' ', 11);
  std::size_t keep = 0;
  // Whole characters within the 11 bytes, cut at the first invalid one.
  Utf8Length(text, strnlen(text, 11), &keep);
  std::memcpy(out, text, keep);
  for (int i = 0; i < 11; ++i)
    if (out[i] == 0) out[i] = ' ';
  if (std::memcmp(out, kNoName, 11) == 0) std::memset(out, ' ', 11);
  for (std::size_t end = 11; end > 0 && out[end - 1] == ' ';) out[--end] = 0;
}

std::uint32_t FindLabelEntry(const std::uint8_t* entries, std::uint32_t count, char* out, std::size_t length) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = entries + std::size_t{i} * 32;
    if (e[0] == 0) break;
    if (!IsLabelEntry(e)) continue;
    if (IsPlaceholder(reinterpret_cast<const char*>(e))) return 8;
    std::memcpy(out, e, std::min<std::size_t>(11, length));
    return 0;
  }
  return 1;
}

bool PutLabelEntry(std::uint8_t* entries, std::uint32_t count, const char* label) {
  std::uint8_t* slot = nullptr;
  for (std::uint32_t i = 0; i < count && !slot; ++i)
    if (IsLabelEntry(entries + std::size_t{i} * 32)) slot = entries + std::size_t{i} * 32;
  const bool set = label && static_cast<unsigned char>(label[0]) > ' ';
  if (!slot) {
    if (!set) return true;  // no label to remove
    for (std::uint32_t i = 0; i < count && !slot; ++i) {
      std::uint8_t* e = entries + std::size_t{i} * 32;
      if (e[0] == 0 || e[0] == 0xE5) slot = e;
    }
    if (!slot) return false;
  }
  if (set) {
    char oem[11];
    if (!LabelToOem(label, oem)) return false;
    std::memset(slot, 0, 32);
    std::memcpy(slot, oem, 11);
    slot[11] = kFatAttrVolumeId;
    zbits::PutLE16(slot + 24, 0x0021);
  } else {
    slot[0] = 0xE5;
    slot[11] = 0;
  }
  return true;
}

std::uint32_t FatReadLabel(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                           std::size_t length) {
  std::uint8_t boot[512];
  if (const EngineError e = io.Transfer(0, first, 1, boot)) return e;
  const bool fat32 = info.fsType == fscore::kFsFat32;
  const std::size_t ext = fat32 ? offsetof(Fat32BootSector, ext) : offsetof(Fat16BootSector, ext);
  FatExtBpb x{};
  if (!LoadRecord(x, boot, sizeof boot, ext)) return fscore::kCodeInternal;
  char field[11];
  std::memset(field, ' ', sizeof field);
  std::uint32_t found = 1;
  // The root's label entry first: the boot sector's field is the older copy
  // on most systems.
  FatCache* cache = nullptr;
  std::vector<std::uint8_t> root;
  if (LoadRoot(io, first, info, &cache, &root) == 0)
    found = FindLabelEntry(root.data(), static_cast<std::uint32_t>(root.size() / 32), field, sizeof field);
  FatCacheClose(&cache);
  if (found != 0 && x.bootSignature == 0x29 && !IsPlaceholder(x.label)) std::memcpy(field, x.label, 11), found = 0;
  if (found == 0) OemFieldToUtf8(field, 11, out, length);
  return 0;
}

std::uint32_t FatWriteLabel(const FsSectorIo& io, std::uint64_t first, FsVolumeInfo* info, const char* label) {
  char oem[11];
  if (!LabelToOem(label, oem)) return fscore::kCodeOutOfRange;
  const bool empty = std::all_of(oem, oem + 11, [](char c) { return c == ' '; });
  std::uint8_t boot[512];
  if (const EngineError e = io.Transfer(bio::kAbsRetry, first, 1, boot)) return e;
  const bool fat32 = info->fsType == fscore::kFsFat32;
  const std::size_t ext = fat32 ? offsetof(Fat32BootSector, ext) : offsetof(Fat16BootSector, ext);
  FatExtBpb x{};
  if (!LoadRecord(x, boot, sizeof boot, ext)) return fscore::kCodeInternal;
  if (x.bootSignature == 0x29) {
    std::memcpy(x.label, empty ? kNoName : oem, 11);
    if (!StoreRecord(x, boot, sizeof boot, ext)) return fscore::kCodeInternal;
    if (const EngineError e = io.Transfer(bio::kAbsWrite, first, 1, boot)) return e;
    // The FAT32 backup boot sector keeps the same parameter block, or the
    // volume's checkers see two boot sectors that disagree.
    const std::uint32_t backup = info->backupBootSector;
    if (fat32 && backup != 0 && backup != 0xFFFF && backup < info->reservedSectors)
      if (const EngineError e = io.Transfer(bio::kAbsWrite, first + backup, 1, boot)) return e;
  }
  FatCache* cache = nullptr;
  std::vector<std::uint8_t> root;
  std::uint32_t code = LoadRoot(io, first, *info, &cache, &root);
  if (code == 0 && !PutLabelEntry(root.data(), static_cast<std::uint32_t>(root.size() / 32), label)) {
    // A full root keeps its entries; the boot sector has the label.
    FatCacheClose(&cache);
    return 0;
  }
  if (code == 0) {
    if (fat32) {
      std::uint32_t entries = 0;
      code = FatReadChain(fscore::kChainWrite, info->rootCluster, info->sectorsPerCluster, first + FatFirstDataSector(*info),
                          &entries, &root, cache, info->clusters + 1);
    } else {
      const std::uint64_t at = first + info->reservedSectors + std::uint64_t{info->fatCount} * info->fatSectors;
      code = io.Transfer(bio::kAbsWrite | bio::kAbsRetry, at, static_cast<std::uint32_t>(root.size() / 512), root.data());
    }
  }
  if (!FatCacheClose(&cache) && code == 0) code = fscore::kCodeIoError;
  return code;
}

void ReadVolumeLabel(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                     std::size_t length) {
  if (!out || length == 0) return;
  std::memset(out, ' ', length - 1);
  out[length - 1] = 0;
  const FsEngineOps* row = FindFsEngine(info.fsType);
  if (!row) return;
  char text[256] = {};
  if (row->readLabel) {
    if (row->readLabel(io, first, info, text, sizeof text) != 0) return;
  } else if (info.fsType == fscore::kFsHpfs) {
    // HPFS keeps its label in the boot sector's field.
    std::uint8_t boot[512];
    if (io.Transfer(0, first, 1, boot) != 0) return;
    OemFieldToUtf8(reinterpret_cast<const char*>(boot + 43), 11, text, sizeof text);
  } else {
    return;
  }
  std::memcpy(out, text, std::min(std::strlen(text), length - 1));
}

void ReadPartitionLabel(const DriveParams* drive, std::uint32_t firstSector, const FsVolumeInfo& info, char* out,
                        std::size_t length) {
  if (!drive) {
    if (out && length) std::memset(out, ' ', length - 1), out[length - 1] = 0;
    return;
  }
  ReadVolumeLabel(FsSectorIo::OnDrive(*drive), firstSector, info, out, length);
}

void ReadLabelPadded(const DriveParams* drive, std::uint32_t firstSector, const FsVolumeInfo& info, char out[11]) {
  char text[12];
  ReadPartitionLabel(drive, firstSector, info, text, sizeof text);
  for (int i = 0; i < 11; ++i) out[i] = text[i] ? text[i] : ' ';
  if (std::memcmp(out, kNoName, 11) == 0) std::memset(out, ' ', 11);
}

int SetPartitionLabel(const PartitionRecord* record, const char* label) {
  static constexpr std::uint32_t kBias = 16;
  if (!record) return static_cast<int>(fscore::kCodeInternal + kBias);
  FsJobParams job{};
  std::memcpy(&job, record, kJobHeadBytes);
  char own[12] = {};
  if (!label) {
    std::memcpy(own, record->label, 11);
    label = own;
  }
  static constexpr std::uint8_t kKnownTypes[] = {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x07, 0x0E, 0x83, 0x82, 0x42, 0x21, 0xBC};
  if (std::find(std::begin(kKnownTypes), std::end(kKnownTypes), job.partType) == std::end(kKnownTypes))
    return static_cast<int>(fscore::kCodeUnknownFs + kBias);
  FsVolumeInfo info{};
  DriveParams drive{};
  if (GetDriveParameters(job.disk, &drive, 0) != 0) return static_cast<int>(fscore::kCodeInvalidDrive + kBias);
  if (const std::uint32_t code = ProbeFileSystem(job.firstSector, &drive, 0, &info)) {
    CloseFsContext(&info);
    return static_cast<int>(code > 0xFFFF ? code : code + kBias);
  }
  const FsEngineOps* row = FindFsEngine(info.fsType);
  const FsSectorIo io = FsSectorIo::OnDrive(drive);
  std::uint32_t result;
  if (row && row->writeLabel) {
    result = row->writeLabel(io, job.firstSector, &info, label);
  } else if (info.fsType == fscore::kFsHpfs) {
    char oem[11];
    std::uint8_t boot[512];
    result = LabelToOem(label, oem) ? io.Transfer(bio::kAbsRetry, job.firstSector, 1, boot) : fscore::kCodeOutOfRange;
    if (result == 0) {
      std::memcpy(boot + 43, oem, 11);
      result = io.Transfer(bio::kAbsWrite, job.firstSector, 1, boot);
    }
  } else {
    result = 3;
  }
  CloseFsContext(&info);
  if (result > 0xFFFF) return static_cast<int>(result);
  return result ? static_cast<int>(result + kBias) : 0;
}
