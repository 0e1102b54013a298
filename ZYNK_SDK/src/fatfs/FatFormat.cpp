// FAT16 and FAT32 formatting: the layouts, the cluster sizes a volume
// allows, and the formatter that writes boot area, FATs and root directory.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/fatfs/FatFS.h"
#include "bootcode/BootCode.h"
#include "common/VolumeSerials.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kWorkBytes = 2u << 20;

std::uint32_t Fat16Sectors(std::uint64_t n, std::uint32_t s) { return std::uint32_t((s + 2 * n + 3) / s); }
std::uint32_t Fat32Sectors(std::uint64_t n, std::uint32_t s) { return std::uint32_t((s + 4 * n + 7) / s); }

// After the clusters are counted: the fixed area (FAT16 root, FAT32 reserved
// sectors) grows until the data area starts on a multiple of 8 sectors, and
// clusters are given up while the layout does not fit. The FAT then always
// belongs to the final count.
std::uint32_t Finish(std::uint64_t total, std::uint32_t spc, std::uint32_t fats, std::uint32_t* fixed,
                     std::uint32_t extra, std::uint32_t s, bool align, std::uint64_t n, bool fat32,
                     std::uint32_t* fatSectors) {
  std::uint32_t area = *fixed;
  for (int round = 0; round < 64 && n > 0; ++round) {
    const std::uint32_t fat = fat32 ? Fat32Sectors(n, s) : Fat16Sectors(n, s);
    std::uint64_t system = std::uint64_t(fats) * fat + *fixed + extra;
    area = *fixed;
    if (align && system % 8 != 0) {
      area += std::uint32_t(8 - system % 8);
      system += 8 - system % 8;
    }
    if (system + n * spc <= total) {
      *fixed = area;
      *fatSectors = fat;
      return std::uint32_t(n);
    }
    const std::uint64_t over = system + n * spc - total;
    const std::uint64_t drop = (over + spc - 1) / spc;
    n = drop >= n ? 0 : n - drop;
  }
  return 0;
}
}  // namespace

std::uint32_t Fat16Layout(std::uint64_t total, std::uint32_t spc, std::uint32_t fats, std::uint32_t* rootSectors,
                          std::uint32_t s, bool align, std::uint32_t* fatSectors) {
  const std::uint64_t r = *rootSectors;
  if (total <= r + 1 || spc == 0 || s == 0) return 0;
  const std::uint64_t q = (total - r - 1) * s / (std::uint64_t(spc) * s + std::uint64_t(fats) * 2);
  if (q >= 0x100000000ULL || q > 0x70000000) return 0;
  std::uint64_t n = q;
  auto fits = [&](std::uint64_t k) { return std::uint64_t(fats) * Fat16Sectors(k, s) + r + 1 + k * spc <= total; };
  if (fits(n) && total - (std::uint64_t(fats) * Fat16Sectors(n, s) + r + 1 + n * spc) > spc) {
    while (n < 0xFFF4 && fits(n + 1)) ++n;
  } else {
    while (!fits(n) && n > 4085) --n;
  }
  if (n > 0xFFF4 || n <= 4084 || Fat16Sectors(n, s) >= 0x10000 || !fits(n)) return 0;
  std::uint32_t fixed = *rootSectors, fat = 0;
  const std::uint32_t result = Finish(total, spc, fats, &fixed, 1, s, align, n, false, &fat);
  if (result <= 4084) return 0;
  *rootSectors = fixed;
  *fatSectors = fat;
  return result;
}

std::uint32_t Fat32Layout(std::uint64_t total, std::uint32_t spc, std::uint32_t fats, std::uint32_t* reserved,
                          std::uint32_t s, bool align, std::uint32_t* fatSectors) {
  const std::uint64_t v = *reserved;
  if (total <= v || spc == 0 || s == 0) return 0;
  const std::uint64_t q = (total - v) * s / (std::uint64_t(spc) * s + std::uint64_t(fats) * 4);
  if (q >= 0x100000000ULL || q >= 0x0FFFFFF6) return 0;
  std::uint64_t n = q;
  if (n * spc > 0xFFFFFFFFULL || n * spc > total) return 0;
  auto fits = [&](std::uint64_t k) { return v + std::uint64_t(fats) * Fat32Sectors(k, s) + k * spc <= total; };
  if (fits(n) && total - (v + std::uint64_t(fats) * Fat32Sectors(n, s) + n * spc) > spc) {
    while (n + 1 <= 0x0FFFFFF5 && fits(n + 1)) ++n;
  } else {
    while (!fits(n) && n > 0xFFF5) --n;
  }
  if (n < 0xFFF5 || n >= 0x0FFFFFF6 || !fits(n)) return 0;
  std::uint32_t fixed = *reserved, fat = 0;
  const std::uint32_t result = Finish(total, spc, fats, &fixed, 0, s, align, n, true, &fat);
  if (result < 0xFFF5) return 0;
  *reserved = fixed;
  *fatSectors = fat;
  return result;
}

bool GetFatFormatParameters(std::uint32_t type, std::uint64_t sectors, std::uint32_t sectorSize, t_FormatParams* out,
                            const std::uint16_t* hint) {
  t_FormatParams local{};
  if (out == nullptr) out = &local;
  *out = {0, 0, 0};
  if (sectors >= 0xFFFFFFFFULL || sectorSize < 512) return false;
  std::uint32_t smallest = 0, largest = 0, standard = 0;
  for (std::uint32_t spc = 1; spc <= 128; spc *= 2) {
    const std::uint64_t bytes = std::uint64_t(spc) * sectorSize;
    if (bytes > 65536) break;
    std::uint32_t fat = 0, n = 0;
    if (type == 0x20) {
      std::uint32_t root = (16384 + sectorSize - 1) / sectorSize;
      if (hint != nullptr && *hint > root) root = *hint;
      n = Fat16Layout(sectors, spc, 2, &root, sectorSize, true, &fat);
    } else if (type == 0x40) {
      std::uint32_t reserved = hint != nullptr && *hint >= 32 ? *hint : 32;
      n = Fat32Layout(sectors, spc, 2, &reserved, sectorSize, true, &fat);
    } else {
      return false;
    }
    if (n == 0) continue;
    if (smallest == 0) smallest = std::uint32_t(bytes);
    largest = std::uint32_t(bytes);
  }
  if (type == 0x20) {
    standard = sectors < 0x8000 ? 2048 : sectors < 0x10000 ? 512 : sectors < 0x20000 ? 1024 : sectors < 0x40000 ? 2048
               : sectors < 0x80000 ? 4096 : sectors < 0x100000 ? 8192 : sectors < 0x200000 ? 16384
               : sectors < 0x400000 ? 32768 : 65536;
  } else {
    standard = sectors < 0x20000 ? 512 : sectors < 0x40000 ? 1024 : sectors < 0x80000 ? 2048
               : sectors <= 0xFFFFFF ? 4096 : sectors <= 0x1FFFFFF ? 8192 : sectors <= 0x3FFFFFF ? 16384
               : sectors < 0x8000000 ? 32768 : 65536;
  }
  if (smallest == 0) return false;
  if (standard < smallest) standard = smallest;
  if (standard > largest) standard = largest;
  *out = {smallest, largest, standard};
  return true;
}

void PutFatBootCode(std::uint8_t sector[512], bool fat32) { bootcode::PutFatCode(sector, fat32); }

void MakeFat32Continuation(std::uint8_t sector[512]) {
  std::memcpy(sector, bootcode::kFat32Next, sizeof bootcode::kFat32Next);
}

namespace {
// Work of one format: the device, progress and the buffer.
struct t_Format {
  CRWBlock* block;
  IMessage* message;
  std::uint8_t* buffer;
  std::uint32_t bufferSectors;
  std::uint32_t sectorSize;
  std::uint64_t position;
};

std::uint32_t Step(t_Format& f, std::uint64_t sector, std::uint32_t count) {
  if (f.message != nullptr) {
    f.position += count;
    f.message->SetPosition(f.position);
    if (f.message->IsCancelled(false)) return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
  }
  return f.block->WriteBlocks(sector, f.buffer, count);
}

// Zeros over a range of sectors, in pieces of the buffer (whose first
// `count` sectors hold zeros).
std::uint32_t Zero(t_Format& f, std::uint64_t sector, std::uint64_t count) {
  while (count > 0) {
    const std::uint32_t n = count < f.bufferSectors ? std::uint32_t(count) : f.bufferSectors;
    ZYNK_RETURN_IF_ERROR(Step(f, sector, n));
    sector += n;
    count -= n;
  }
  return 0;
}

void EncodeFatEntry(std::uint8_t* fat, bool fat32, std::uint32_t index, std::uint32_t value) {
  if (fat32) zbits::PutLE32(fat + 4 * index, value & 0x0FFFFFFF);
  else zbits::PutLE16(fat + 2 * index, std::uint16_t(value));
}
}  // namespace

std::uint32_t FormatFat(std::uint32_t type, CMemoryManager* manager, CRWBlock* block, CStrings* strings, CTime* time,
                        IMessage* message, std::uint32_t sectorSize, std::uint32_t clusterSize, STRType labelType,
                        const void* label, const t_BadRange* bad, const OptFormat* options,
                        const std::uint16_t* hint) {
  if (manager == nullptr || block == nullptr || strings == nullptr || time == nullptr) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  if (type != 0x20 && type != 0x40) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const bool fat32 = type == 0x40;
  std::uint32_t s = sectorSize != 0 ? sectorSize : block->GetSectorSize();
  if (s < 512) s = 512;
  if (s > 4096 || (s & (s - 1)) != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (clusterSize < s) clusterSize = s;
  if (clusterSize > 65536 || (clusterSize & (clusterSize - 1)) != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t spc = clusterSize / s;

  // The label, upper case and blank padded; "NO NAME" without one.
  std::uint8_t labelBytes[11];
  std::memcpy(labelBytes, "NO NAME    ", 11);
  if (label != nullptr && (labelType == STR_CHAR || labelType == STR_UTF16) && strings->strlen(labelType, label) > 0) {
    ZYNK_RETURN_IF_ERROR(MakeLabel(strings, labelType, label, labelBytes));
  }

  t_Format f{block, message, nullptr, kWorkBytes / s, s, 0};
  while (f.bufferSectors > 0 && (f.buffer = static_cast<std::uint8_t*>(manager->Malloc(f.bufferSectors * s))) == nullptr) {
    f.bufferSectors /= 2;
  }
  if (f.buffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::memset(f.buffer, 0, std::size_t(f.bufferSectors) * s);
  auto fail = [&](std::uint32_t rc) {
    manager->Free(f.buffer);
    return rc;
  };

  block->SetBlockSize(s);
  const std::uint64_t total = block->GetNumberOfBlocks();
  if (total >= 0x100000000ULL) {
    if (message != nullptr) message->Print(2, "Volume is too big to be formatted as FAT");
    return fail(ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS));
  }
  const std::uint8_t media = options != nullptr && options->media != 0 ? options->media : 0xF8;
  const std::uint32_t fats = media == 0xF8 ? 2 : 1;
  std::uint32_t rootSectors = 0, reserved = 1, fatSectors = 0, clusters = 0;
  if (fat32) {
    reserved = hint != nullptr && *hint >= 32 ? *hint : 32;
    clusters = Fat32Layout(total, spc, fats, &reserved, s, true, &fatSectors);
  } else {
    rootSectors = (16384 + s - 1) / s;
    if (hint != nullptr && *hint > rootSectors) rootSectors = *hint;
    clusters = Fat16Layout(total, spc, fats, &rootSectors, s, true, &fatSectors);
  }
  if (clusters == 0) return fail(ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS));
  const std::uint64_t firstData = reserved + std::uint64_t(fats) * fatSectors + rootSectors;
  // Sectors past the last whole cluster stay outside the volume when the
  // FAT could not describe one more cluster.
  std::uint64_t volumeSectors = total;
  const std::uint64_t fatEntries = std::uint64_t(fatSectors) * s / (fat32 ? 4 : 2);
  if ((total - firstData) / spc + 2 > fatEntries) volumeSectors = firstData + std::uint64_t(clusters) * spc;
  clusters = std::uint32_t((volumeSectors - firstData) / spc);
  const std::uint64_t systemEnd = fat32 ? firstData + spc : firstData;

  // Bad sectors in the system area make the volume unusable; those in the
  // data area become bad clusters.
  std::uint32_t badClusters = 0;
  for (const t_BadRange* r = bad; r != nullptr && r->count != 0; ++r) {
    if (r->first < systemEnd) {
      if (message != nullptr) message->Ask(0, "Can't format FAT due to bad blocks");
      return fail(ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS));
    }
  }

  std::uint8_t boot[512] = {};
  boot[0] = 0xEB;
  boot[1] = fat32 ? 0x58 : 0x3C;
  boot[2] = 0x90;
  zbits::PutLE16(boot + 11, std::uint16_t(s));
  boot[13] = std::uint8_t(spc);
  zbits::PutLE16(boot + 14, std::uint16_t(reserved));
  boot[16] = std::uint8_t(fats);
  zbits::PutLE16(boot + 17, std::uint16_t(fat32 ? 0 : rootSectors * s / 32));
  if (volumeSectors < 0x10000) zbits::PutLE16(boot + 19, std::uint16_t(volumeSectors));
  else zbits::PutLE32(boot + 32, std::uint32_t(volumeSectors));
  boot[21] = media;
  zbits::PutLE16(boot + 24, options != nullptr ? std::uint16_t(options->sectorsPerTrack) : 63);
  zbits::PutLE16(boot + 26, options != nullptr ? std::uint16_t(options->heads) : 255);
  zbits::PutLE32(boot + 28, options != nullptr ? std::uint32_t(options->hiddenSectors) : 0);
  const std::uint32_t serial = TakeVolumeSerial(std::uint32_t(time->Time()));
  if (fat32) {
    zbits::PutLE32(boot + 36, fatSectors);
    zbits::PutLE32(boot + 44, 2);
    zbits::PutLE16(boot + 48, 1);
    zbits::PutLE16(boot + 50, 6);
    boot[64] = 0x80;
    // The extended boot signature: without it checkers take the serial,
    // label and type that follow as absent.
    boot[66] = kFatExtBootSignature;
    zbits::PutLE32(boot + 67, serial);
    std::memcpy(boot + 71, labelBytes, 11);
    std::memcpy(boot + 82, "FAT32   ", 8);
  } else {
    zbits::PutLE16(boot + 22, std::uint16_t(fatSectors));
    boot[36] = 0x80;
    boot[38] = kFatExtBootSignature;
    zbits::PutLE32(boot + 39, serial);
    std::memcpy(boot + 43, labelBytes, 11);
    std::memcpy(boot + 54, "FAT16   ", 8);
  }
  PutFatBootCode(boot, fat32);
  boot[510] = 0x55;
  boot[511] = 0xAA;

  const std::uint64_t systemSectors = reserved + std::uint64_t(fats) * fatSectors + (fat32 ? spc : rootSectors);
  if (message != nullptr) {
    message->SetTotal(systemSectors);
    message->SetPosition(0);
  }
  std::uint32_t rc = 0;
  // The FATs: the first piece carries the first entries, the rest is zeros.
  const std::uint32_t head = fatSectors < f.bufferSectors ? fatSectors : f.bufferSectors;
  for (std::uint32_t copy = 0; copy < fats && rc == 0; ++copy) {
    std::memset(f.buffer, 0, s);
    EncodeFatEntry(f.buffer, fat32, 0, 0x0FFFFF00 | media);
    EncodeFatEntry(f.buffer, fat32, 1, 0x0FFFFFFF);
    if (fat32) EncodeFatEntry(f.buffer, fat32, 2, 0x0FFFFFFF);
    rc = Step(f, reserved + std::uint64_t(copy) * fatSectors, head);
  }
  std::memset(f.buffer, 0, s);
  for (std::uint32_t copy = 0; copy < fats && rc == 0; ++copy) {
    rc = Zero(f, reserved + std::uint64_t(copy) * fatSectors + head, fatSectors - head);
  }
  if (rc != 0) return fail(rc);

  // Bad clusters of the data area, marked in every FAT copy.
  for (const t_BadRange* r = bad; r != nullptr && r->count != 0 && rc == 0; ++r) {
    for (std::uint64_t sector = r->first; sector < r->first + r->count && rc == 0; ++sector) {
      if (sector < firstData || sector >= volumeSectors) continue;
      const std::uint32_t cluster = std::uint32_t((sector - firstData) / spc) + 2;
      if (fat32 && cluster == 2) continue;  // the root's first cluster lies in the system area checked above
      const std::uint64_t offset = std::uint64_t(cluster) * (fat32 ? 4 : 2);
      const std::uint64_t fatSector = offset / s;
      std::uint8_t* one = f.buffer + std::size_t(s);  // the buffer's first sector stays zeros
      if (f.bufferSectors < 2) one = f.buffer;
      for (std::uint32_t copy = 0; copy < fats && rc == 0; ++copy) {
        const std::uint64_t at = reserved + std::uint64_t(copy) * fatSectors + fatSector;
        rc = block->ReadBlocks(at, one, 1);
        if (rc != 0) break;
        const std::uint32_t before = fat32 ? zbits::GetLE32(one + offset % s) & 0x0FFFFFFF : zbits::GetLE16(one + offset % s);
        EncodeFatEntry(one + offset % s, fat32, 0, 0x0FFFFFF7);
        rc = block->WriteBlocks(at, one, 1);
        if (copy == 0 && before == 0) ++badClusters;
      }
      if (one == f.buffer) std::memset(f.buffer, 0, s);
      // The rest of the cluster's sectors need no second marking.
      sector = firstData + std::uint64_t(cluster - 1) * spc - 1;
    }
  }
  if (rc != 0) return fail(rc);

  // The root: its first sector starts with the label entry.
  const std::uint64_t rootStart = reserved + std::uint64_t(fats) * fatSectors;
  const std::uint64_t rootLength = fat32 ? spc : rootSectors;
  FatDirEntry labelEntry{};
  std::memcpy(labelEntry.name, labelBytes, 11);
  labelEntry.attributes = kFatAttrVolumeId;
  (void)StoreRecord(labelEntry, f.buffer, s);
  rc = Step(f, rootStart, 1);
  std::memset(f.buffer, 0, s);
  if (rc == 0) rc = Zero(f, rootStart + 1, rootLength - 1);
  // Sector 0, then the other reserved sectors.
  if (rc == 0) {
    std::memcpy(f.buffer, boot, 512);
    rc = Step(f, 0, 1);
    std::memset(f.buffer, 0, s);
  }
  if (rc == 0) rc = Zero(f, 1, reserved - 1);
  if (rc == 0 && fat32) {
    const std::uint32_t fsInfo = 1, backup = 6;
    FatFsInfo info{};
    info.leadSignature = kFatFsInfoLead;
    info.structSignature = kFatFsInfoStruct;
    info.freeCount = clusters - 1 - badClusters;
    info.nextFree = 3;
    info.trailSignature = kFatFsInfoTrail;
    std::memset(f.buffer, 0, s);
    (void)StoreRecord(info, f.buffer, s);
    if (fsInfo < reserved) rc = block->WriteBlocks(fsInfo, f.buffer, 1);
    if (rc == 0 && fsInfo + backup < reserved) rc = block->WriteBlocks(fsInfo + backup, f.buffer, 1);
    std::memset(f.buffer, 0, s);
    f.buffer[510] = 0x55, f.buffer[511] = 0xAA;
    if (rc == 0 && fsInfo + 1 < reserved) rc = block->WriteBlocks(fsInfo + 1, f.buffer, 1);
    if (rc == 0 && fsInfo + 1 + backup < reserved) rc = block->WriteBlocks(fsInfo + 1 + backup, f.buffer, 1);
    std::memset(f.buffer, 0, s);
    std::memcpy(f.buffer, boot, 512);
    if (rc == 0 && backup < reserved) rc = block->WriteBlocks(backup, f.buffer, 1);
    if (rc == 0 && reserved >= 13) {
      MakeFat32Continuation(f.buffer);
      rc = block->WriteBlocks(12, f.buffer, 1);
    }
  }
  if (rc == 0) rc = block->Flush();
  if (rc != 0) return fail(rc);
  if (message != nullptr) {
    message->Print(1, "Format complete");
    message->Print(1, "Reserved sectors    %u", reserved);
    message->Print(1, "Sectors per fat     %u x %u", fats, fatSectors);
    message->Print(1, "Bytes per cluster   %u", clusterSize);
    message->Print(1, "Available clusters  %u", clusters);
  }
  return fail(0);
}

}  // namespace ZYNK
