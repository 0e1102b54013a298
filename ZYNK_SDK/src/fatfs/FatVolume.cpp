// The FAT volume: the kinds' rows, the boot sector, mounting, volume
// information, the clean-shutdown flag and the boot area of a new layout.
#include <cstring>
#include <new>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/fatfs/FatFS.h"

namespace ZYNK {

// Mounts, describes, lays out and flushes a FAT12, FAT16 or FAT32 volume, with the differences
// between the three held in a t_FatKind row that the methods consult through m_pKind. Mount reads
// the first sector into m_boot, checks it, derives the geometry and scans the FAT into
// m_clusterBitmap; OpenRoot then loads the root directory. InitForFormat fills the same members
// for a new layout, without that scan. Changes gather in m_boot, in cached FAT windows and in open
// directories: Flush sends out the windows, the FSInfo sector and the directories in that order,
// while WriteBootArea writes m_boot.
const t_FatKind kFat12Kind = {0x10, "FAT12", 3, 1, 4084, true, 39, 43, 36, 54, "FAT12   ", 0};
// The cluster ranges of the rows meet without a gap: 4084 is the last FAT12 count and 4085 the
// first FAT16 one, 65524 the last FAT16 count and 65525 the first FAT32 one. The last field is the
// clean-shutdown bit of FAT entry 1; FAT12 has none and holds 0.
const t_FatKind kFat16Kind = {0x20, "FAT16", 4, 4085, 65524, true, 39, 43, 36, 54, "FAT16   ", 0x8000};
// FAT32 entries take 8 nibbles but carry 28 bits of value. The extended boot fields lie 28 bytes
// further on than in the other rows, for instance the serial at 67 instead of 39.
const t_FatKind kFat32Kind = {0x40, "FAT32", 8, 65525, 268435444, false, 67, 71, 64, 82, "FAT32   ", 0x08000000};

// Takes a single type bit, not a mask: 0x30 matches no row and gives null.
const t_FatKind* FindFatKind(std::uint32_t typeBit) {
  for (const t_FatKind* k : {&kFat12Kind, &kFat16Kind, &kFat32Kind}) {
    if (k->typeBit == typeBit) return k;
  }
  return nullptr;
}

CFileSystem* CreateFatVolume(std::uint32_t typeBit, CMemoryManager* manager, CStrings* strings, CTime* time) {
  switch (typeBit) {
    case 0x10: return new (manager) CFat12FS(manager, strings, time);
    case 0x20: return new (manager) CFat16FS(manager, strings, time);
    case 0x40: return new (manager) CFat32FS(manager, strings, time);
    default: return nullptr;
  }
}

CFatFS::CFatFS(CMemoryManager* manager, CStrings* strings, CTime* time, const t_FatKind* kind)
    : CFileSystem(manager, strings, time), m_pKind(kind), m_clusterBitmap(manager) {}

CFatFS::~CFatFS() {
  // Flush has to run before FreeWindows, because dirty windows may hold FAT changes that exist
  // nowhere else. Its result is dropped, so a caller that must know about a failed write flushes
  // before destroying the volume.
  CloseRoot();
  (void)Flush();
  FreeWindows();
  free(m_pClusterBuffer);
  m_pClusterBuffer = nullptr;
  (void)m_clusterBitmap.Reallocate(0, false, false);
}

// Frees the windows without writing them, so a dirty one is lost unless it was flushed before.
// Each next pointer is read before its node is freed.
void CFatFS::FreeWindows() {
  FatWindow* w = m_pWindows;
  for (std::uint32_t i = 0; i < m_nLoadedWindows && w != nullptr; ++i) {
    FatWindow* next = w->next;
    free(w->buffer);
    free(w);
    w = next;
  }
  m_pWindows = nullptr;
  m_nLoadedWindows = 0;
}

bool CFatFS::MayWrite() {
  // This flag overrides both the read-only device and the inconsistent mark, and it answers
  // without looking at m_pBlock, which is why Flush tests that pointer itself.
  if (m_bWritesAllowed) return true;
  return m_pBlock != nullptr && !m_pBlock->IsReadOnly() && !m_bInconsistent;
}

// ---- kind operations ----------------------------------------------------------

bool CFatFS::IsBootSectorValid() const {
  FatBpb bpb;
  if (!LoadRecord(bpb, m_boot, sizeof m_boot)) return false;
  // 128 and 256 pass here as FAT sector sizes, but Mount then refuses them with a different error.
  const std::uint32_t bps = bpb.bytesPerSector;
  if (bps != 128 && bps != 256 && bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return false;
  const std::uint32_t spc = bpb.sectorsPerCluster;
  // A power of two has one bit set: 8 & 7 is 0, while 6 & 5 is 4. The shift counts in
  // ComputeGeometry depend on this.
  if (spc == 0 || (spc & (spc - 1)) != 0) return false;
  if (bpb.reservedSectors == 0 || bpb.fatCount == 0) return false;
  if (bpb.totalSectors16 == 0 && bpb.totalSectors32 == 0) return false;
  if (GetFatSectors() == 0) return false;
  if (m_boot[510] != 0x55 || m_boot[511] != 0xAA) return false;
  // The last tests tell the kinds apart. FAT12 and FAT16 need a root entry count, FAT32 needs a
  // 16-bit FAT size of 0 and a root cluster of at least 2.
  if (m_pKind->rootRegion) return bpb.rootEntries != 0;
  return bpb.fatSectors16 == 0 && zbits::GetLE32(m_boot + 44) > 1;
}

// 0 stands for the fixed root region; it can't clash with a real cluster, since those are numbered
// from 2.
std::uint32_t CFatFS::GetRootCluster() const { return m_pKind->rootRegion ? 0 : zbits::GetLE32(m_boot + 44); }

std::uint32_t CFatFS::GetEntryCluster(const FatDirEntry& e) const {
  std::uint32_t low = e.firstClusterLow;
  return m_pKind->rootRegion ? low : (std::uint32_t(e.firstClusterHigh) << 16) | low;
}

void CFatFS::SetEntryCluster(FatDirEntry& e, std::uint32_t cluster) const {
  e.firstClusterLow = std::uint16_t(cluster);
  // FAT12 and FAT16 keep the high half as it is, because GetEntryEaHandle reads the same field
  // there as a handle.
  if (!m_pKind->rootRegion) e.firstClusterHigh = std::uint16_t(cluster >> 16);
}

std::uint32_t CFatFS::GetEntryEaHandle(const FatDirEntry& e) const {
  // 0xFFFFFFFF is a value no 16-bit handle can take, so it marks a FAT32 entry as having none.
  return m_pKind->rootRegion ? std::uint32_t(e.firstClusterHigh) : 0xFFFFFFFF;
}

std::uint32_t CFatFS::GetFatSectors() const {
  return m_pKind->rootRegion ? zbits::GetLE16(m_boot + 22) : zbits::GetLE32(m_boot + 36);
}

// Brings the entry widths to one 28-bit scale, so callers can compare special values without
// knowing the kind: 0xFFF on FAT12 and 0xFFFF on FAT16 both come out as 0x0FFFFFFF. The index
// counts from the start of the given buffer, so for a window the caller first subtracts the
// window's first entry.
std::uint32_t CFatFS::DecodeEntry(const std::uint8_t* fat, std::uint32_t index) const {
  switch (m_pKind->entryNibbles) {
    case 3: {
      // Two 12-bit entries share three bytes. Entry 2 starts at byte 3 and takes the low 12 bits
      // of the word there; entry 3 starts at byte 4 and takes the high 12.
      std::uint32_t word = zbits::GetLE16(fat + index + index / 2);
      std::uint32_t v = (index & 1) ? word >> 4 : word & 0xFFF;
      return v < 0xFF7 ? v : v | 0x0FFFF000;
    }
    case 4: {
      std::uint32_t v = zbits::GetLE16(fat + 2 * index);
      return v < 0xFFF7 ? v : v + 0x0FFF0000;
    }
    default: return zbits::GetLE32(fat + 4 * index) & 0x0FFFFFFF;
  }
}

// Takes values on the scale of DecodeEntry and cuts them to the entry's width, so 0x0FFFFFFF is
// stored as 0xFFF or 0xFFFF. Only the buffer changes; marking the window dirty is left to the
// caller.
void CFatFS::EncodeEntry(std::uint8_t* fat, std::uint32_t index, std::uint32_t value) const {
  switch (m_pKind->entryNibbles) {
    case 3: {
      std::uint8_t* p = fat + index + index / 2;
      std::uint32_t word = zbits::GetLE16(p);
      // Four bits of this word belong to the neighbouring entry and must survive: the low four for
      // an odd index, the high four for an even one.
      word = (index & 1) ? (word & 0x000F) | ((value & 0xFFF) << 4) : (word & 0xF000) | (value & 0xFFF);
      zbits::PutLE16(p, std::uint16_t(word));
      break;
    }
    case 4: zbits::PutLE16(fat + 2 * index, std::uint16_t(value)); break;
    default: zbits::PutLE32(fat + 4 * index, value & 0x0FFFFFFF); break;
  }
}

// A set bit in entry 1 means a clean shutdown. A kind without the bit, or a first window that
// can't be loaded, is reported as clean too.
VolumeState CFatFS::GetVolumeState() {
  if (m_pKind->cleanBit == 0) return VOLUME_STATE_CLEAN;
  // The raw entry, not the decoded value: the flag bits sit in its top.
  FatWindow* w = nullptr;
  if (GetWindow(0, &w) != 0) return VOLUME_STATE_CLEAN;
  std::uint32_t raw = m_pKind->entryNibbles == 4 ? zbits::GetLE16(w->buffer + 2) : zbits::GetLE32(w->buffer + 4);
  return (raw & m_pKind->cleanBit) ? VOLUME_STATE_CLEAN : VOLUME_STATE_DIRTY;
}

// Changes the flag in the cached window and marks it dirty; the device sees it when that window is
// flushed. False means nothing was changed: a kind without the bit, a state other than clean or
// dirty, or a window that failed to load.
bool CFatFS::SetVolumeState(VolumeState state) {
  if (m_pKind->cleanBit == 0 || (state != VOLUME_STATE_DIRTY && state != VOLUME_STATE_CLEAN)) return false;
  FatWindow* w = nullptr;
  if (GetWindow(0, &w) != 0) return false;
  std::uint8_t* p = w->buffer + (m_pKind->entryNibbles == 4 ? 2 : 4);
  std::uint32_t raw = m_pKind->entryNibbles == 4 ? zbits::GetLE16(p) : zbits::GetLE32(p);
  raw = state == VOLUME_STATE_CLEAN ? raw | m_pKind->cleanBit : raw & ~m_pKind->cleanBit;
  if (m_pKind->entryNibbles == 4) zbits::PutLE16(p, std::uint16_t(raw));
  else zbits::PutLE32(p, raw);
  w->dirty = 1;
  return true;
}

bool CFatFS::IsClusterCountValid() const {
  // Needs ComputeGeometry first. The limit is one past the highest cluster number and numbering
  // starts at 2, hence the subtraction. A volume of 5000 clusters fails here as FAT12 and passes
  // as FAT16.
  const std::uint32_t clusters = m_nClusterLimit - 2;
  if (clusters < m_pKind->minClusters || clusters > m_pKind->maxClusters) return false;
  return !m_pKind->rootRegion || m_nRootDirSectors != 0;
}

std::uint32_t CFatFS::GetSerial() const { return zbits::GetLE32(m_boot + m_pKind->serialOffset); }

void CFatFS::SetRootCluster(std::uint32_t cluster) {
  if (!m_pKind->rootRegion) zbits::PutLE32(m_boot + 44, cluster);
}

// Relies on the bytes per sector already present in m_boot. InitForFormat adds the cluster size,
// FAT count and sector total afterwards. False comes after some fields were set, so m_boot is then
// half filled.
bool CFatFS::InitBootSector(std::uint8_t drive, std::uint32_t serial, const std::uint8_t* label,
                            std::uint32_t fatSectors, std::uint32_t reservedSectors, std::uint32_t rootDirSectors) {
  const std::uint32_t bps = zbits::GetLE16(m_boot + 11);
  m_boot[m_pKind->driveOffset] = drive;
  // The extended boot signature: serial, label and type follow.
  m_boot[m_pKind->driveOffset + 2] = kFatExtBootSignature;
  zbits::PutLE32(m_boot + m_pKind->serialOffset, serial);
  if (label != nullptr) std::memcpy(m_boot + m_pKind->labelOffset, label, 11);
  else std::memset(m_boot + m_pKind->labelOffset, ' ', 11);
  std::memcpy(m_boot + m_pKind->typeTextOffset, m_pKind->typeText, 8);
  if (m_pKind->rootRegion) {
    // These kinds get one reserved sector whatever the argument says. The root region is passed in
    // sectors but stored as a count of 32-byte entries: 32 sectors of 512 bytes make 512 entries.
    zbits::PutLE16(m_boot + 14, 1);
    zbits::PutLE16(m_boot + 17, std::uint16_t(rootDirSectors * bps / 32));
    // The field has 16 bits, and the store below would cut a larger size.
    if (fatSectors > 0xFFFF) return false;
    zbits::PutLE16(m_boot + 22, std::uint16_t(fatSectors));
    return true;
  }
  zbits::PutLE16(m_boot + 14, std::uint16_t(reservedSectors));
  zbits::PutLE32(m_boot + 36, fatSectors);
  // IsBootSectorValid accepts FAT32 only with this field at 0.
  zbits::PutLE16(m_boot + 22, 0);
  zbits::PutLE16(m_boot + 17, 0);
  zbits::PutLE32(m_boot + 40, 0);  // flags and version
  // The root directory starts at cluster 2, FSInfo goes to sector 1 and the backup boot sector to
  // sector 6. WriteBootArea and UpdateFsInfo read the last two back from m_boot.
  zbits::PutLE32(m_boot + 44, 2);
  zbits::PutLE16(m_boot + 48, 1);
  zbits::PutLE16(m_boot + 50, 6);
  std::memset(m_boot + 52, 0, 12);
  m_boot[65] = 0;
  return true;
}

// With all false, sector 0 alone is written, as for a new label or serial. With all true, FAT32
// gets its whole reserved area: for FSInfo at 1 and the backup at 6, the filled sectors are 1 and
// 7, 2 and 8, 6 and 12. Each target is compared with the reserved count, so none lands in the
// first FAT.
std::uint32_t CFatFS::WriteBootArea(bool all) {
  const std::uint32_t bps = m_nBytesPerSector < 512 ? 512 : m_nBytesPerSector;
  auto* sector = static_cast<std::uint8_t*>(calloc(1, bps));
  if (sector == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::memcpy(sector, m_boot, 512);
  std::uint32_t rc = TransferSectors(0, 1, sector, true);
  if (rc == 0 && all && !m_pKind->rootRegion) {
    const std::uint32_t reserved = m_nReservedSectors;
    const std::uint32_t fsInfo = zbits::GetLE16(m_boot + 48);
    const std::uint32_t backup = zbits::GetLE16(m_boot + 50);
    std::memset(sector, 0, bps);
    // Clearing comes first, because the later writes go to sectors inside this range.
    for (std::uint32_t s = 1; s < reserved && rc == 0; ++s) rc = TransferSectors(s, 1, sector, true);
    if (rc == 0 && fsInfo < reserved) {
      FatFsInfo info{};
      info.leadSignature = kFatFsInfoLead;
      info.structSignature = kFatFsInfoStruct;
      // All ones mean that the figure is unknown; UpdateFsInfo puts in real ones later.
      info.freeCount = 0xFFFFFFFF;
      info.nextFree = 0xFFFFFFFF;
      info.trailSignature = kFatFsInfoTrail;
      (void)StoreRecord(info, sector, bps);
      rc = TransferSectors(fsInfo, 1, sector, true);
      if (rc == 0 && fsInfo + backup < reserved) rc = TransferSectors(fsInfo + backup, 1, sector, true);
    }
    if (rc == 0 && fsInfo + 1 < reserved) {
      std::memset(sector, 0, bps);
      sector[510] = 0x55;
      sector[511] = 0xAA;
      rc = TransferSectors(fsInfo + 1, 1, sector, true);
      if (rc == 0 && backup + fsInfo + 1 < reserved) rc = TransferSectors(backup + fsInfo + 1, 1, sector, true);
    }
    if (rc == 0 && backup < reserved) {
      std::memset(sector, 0, bps);
      std::memcpy(sector, m_boot, 512);
      rc = TransferSectors(backup, 1, sector, true);
    }
    if (rc == 0 && reserved >= 13) {
      std::memset(sector, 0, bps);
      MakeFat32Continuation(sector);
      rc = TransferSectors(12, 1, sector, true);
    }
  }
  free(sector);
  return rc;
}

std::uint32_t CFatFS::UpdateFsInfo() {
  if (m_pKind->rootRegion || !m_bAllocChanged || !MayWrite()) return 0;
  const std::uint32_t fsInfo = zbits::GetLE16(m_boot + 48);
  const std::uint32_t backup = zbits::GetLE16(m_boot + 50);
  // The positions come from the volume's own boot sector, so 0 or a number beyond the reserved
  // area is taken as having no FSInfo.
  if (fsInfo == 0 || fsInfo >= m_nReservedSectors) return 0;
  auto* sector = static_cast<std::uint8_t*>(malloc(m_nBytesPerSector));
  if (sector == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = TransferSectors(fsInfo, 1, sector, false);
  FatFsInfo info;
  // Only a well-formed FSInfo sector is touched; anything else is left as found.
  if (rc == 0 && LoadRecord(info, sector, m_nBytesPerSector) && info.leadSignature == kFatFsInfoLead &&
      info.structSignature == kFatFsInfoStruct) {
    info.freeCount = m_clusterBitmap.GetFreeCount();
    // The hint counts from the first data cluster, the stored number from 2: hint 0 is written as
    // cluster 2.
    info.nextFree = m_nAllocHint + 2;
    (void)StoreRecord(info, sector, m_nBytesPerSector);
    rc = TransferSectors(fsInfo, 1, sector, true);
    // The copy lies as far behind the backup boot sector as FSInfo lies behind sector 0, for
    // example 1 + 6 = 7. A backup field of 0 or 0xFFFF means there is none.
    if (rc == 0 && backup != 0 && backup != 0xFFFF && fsInfo + backup < m_nReservedSectors) {
      rc = TransferSectors(fsInfo + backup, 1, sector, true);
    }
  }
  free(sector);
  // After an error the flag stays set and the next Flush tries again. A malformed sector counts as
  // done, since rc is 0 then.
  if (rc == 0) m_bAllocChanged = false;
  return rc;
}

// ---- mounting -----------------------------------------------------------------

std::uint32_t CFatFS::ComputeGeometry() {
  // All results derive from m_boot, which must be filled before. With one reserved sector, two
  // FATs of 256 sectors and 512 root entries in 512-byte sectors, the root starts at 1 + 2 * 256 =
  // 513, takes 32 sectors, and data starts at 545.
  m_nBytesPerSector = zbits::GetLE16(m_boot + 11);
  const std::uint32_t spc = m_boot[13];
  m_nBytesPerCluster = m_nBytesPerSector * spc;
  m_nClusterShift = 0;
  while ((1u << m_nClusterShift) < m_nBytesPerCluster) ++m_nClusterShift;
  m_nSectorShift = 0;
  while ((1u << m_nSectorShift) < spc) ++m_nSectorShift;
  m_nReservedSectors = zbits::GetLE16(m_boot + 14);
  m_nFatCount = m_boot[16];
  m_nFatSectors = GetFatSectors();
  // Computed in 64 bits, since a damaged FAT32 boot sector can hold a FAT size whose product with
  // the FAT count exceeds 32 bits.
  const std::uint64_t rootSector = m_nReservedSectors + std::uint64_t(m_nFatSectors) * m_nFatCount;
  const std::uint64_t rootSectors =
      m_pKind->rootRegion ? (std::uint64_t(GetRootEntries()) * 32 + m_nBytesPerSector - 1) / m_nBytesPerSector : 0;
  const std::uint32_t total16 = zbits::GetLE16(m_boot + 19);
  m_nTotalSectors = total16 != 0 ? total16 : zbits::GetLE32(m_boot + 32);
  const std::uint64_t firstData = rootSector + rootSectors;
  // A system area that reaches the end leaves no data area: not a volume.
  if (firstData >= m_nTotalSectors) return ZYNK_ERR_UNKNOWN_FS;
  m_nRootDirSector = std::uint32_t(rootSector);
  m_nRootDirSectors = std::uint32_t(rootSectors);
  m_nFirstDataSector = std::uint32_t(firstData);
  const std::uint64_t clusters = (m_nTotalSectors - firstData) >> m_nSectorShift;
  // With at most 0x0FFFFFF0 clusters the highest number is 0x0FFFFFF1, below the special values
  // that DecodeEntry returns from 0x0FFFFFF7 up.
  if (clusters > 0x0FFFFFF0) return ZYNK_ERR_UNKNOWN_FS;
  m_nClusterLimit = std::uint32_t(clusters) + 2;
  return 0;
}

// Expects a new object or one emptied by Remount, because an earlier cluster buffer would be
// replaced without being freed. A sector that is not a volume of this kind returns
// ZYNK_ERR_UNKNOWN_FS without going through ZYNK_FAIL.
std::uint32_t CFatFS::Mount(CRWBlock* block, std::uint32_t options) {
  if (block == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_pBlock = block;
  m_nOptions = options;
  {
    // The volume's sector size is not known yet, so the read takes at least 4096 bytes, the
    // largest size IsBootSectorValid accepts.
    std::uint32_t size = block->GetSectorSize();
    if (size < 4096) size = 4096;
    auto* first = static_cast<std::uint8_t*>(malloc(size));
    if (first == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    std::uint32_t rc;
    {
      CRWBlock::CBlockSize scope(block, size);
      rc = block->ReadBlocks(0, first, 1);
    }
    if (rc == 0) std::memcpy(m_boot, first, 512);
    free(first);
    if (rc != 0) return rc;
  }
  if (!IsBootSectorValid()) return ZYNK_ERR_UNKNOWN_FS;
  // Block devices have no blocks below 512 bytes.
  if (zbits::GetLE16(m_boot + 11) < 512) return ZYNK_FAIL(ZYNK_ERR_BAD_RWBLOCK);
  block->SetBlockSize(zbits::GetLE16(m_boot + 11));
  ZYNK_RETURN_IF_ERROR(ComputeGeometry());
  if (!IsClusterCountValid()) return ZYNK_ERR_UNKNOWN_FS;
  // Every cluster needs its FAT entry; a FAT too short for the clusters is
  // not a volume we can read safely.
  const std::uint64_t entries = std::uint64_t(m_nFatSectors) * m_nBytesPerSector * 2 / m_pKind->entryNibbles;
  // The limit includes the two reserved entries. A FAT16 table of 256 sectors of 512 bytes has 256
  // * 512 * 2 / 4 = 65536 entries and so covers a limit of up to 65536.
  if (entries < m_nClusterLimit) return ZYNK_ERR_UNKNOWN_FS;
  if (!m_pKind->rootRegion && !IsClusterNumber(GetRootCluster())) return ZYNK_ERR_UNKNOWN_FS;

  // 30 is a multiple of 3, so FAT12 entries fill a window exactly and none crosses its edge: 15360
  // bytes hold 10240 entries of 1.5 bytes.
  m_nSectorsPerWindow = 30;
  m_nWindowCount = (m_nFatSectors + 29) / 30;
  // Caps the cache at about 1 MiB: 68 windows with 512-byte sectors, 8 with 4096-byte ones. The
  // next lines keep it between one window and the whole FAT.
  m_nWindowLimit = 1048576 / (m_nBytesPerSector * 30);
  if (m_nWindowLimit > m_nWindowCount) m_nWindowLimit = m_nWindowCount;
  if (m_nWindowLimit == 0) m_nWindowLimit = 1;
  m_nEntriesPerWindow = m_nBytesPerSector * 30 * 2 / m_pKind->entryNibbles;

  m_pClusterBuffer = static_cast<std::uint8_t*>(malloc(m_nBytesPerCluster));
  if (m_pClusterBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  return BuildBitmap();
}

std::uint32_t CFatFS::BuildBitmap() {
  // Bit 0 of the bitmap stands for cluster 2, so cluster 13 is bit 11: byte 1, mask 0x08. An entry
  // that is not 0 counts as used, bad-cluster marks and chain ends included.
  const std::uint32_t clusters = GetClusterCount();
  if (!m_clusterBitmap.Init(clusters, false)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  // Clusters that two FAT entries point at belong to crossed chains: the
  // volume is then read but never changed.
  CBitmap targets(m_pMemoryManager);
  if (!targets.Init(clusters, false)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint8_t* used = m_clusterBitmap.GetBuffer();
  std::uint8_t* pointed = targets.GetBuffer();
  m_bInconsistent = false;
  for (std::uint32_t w = 0; w < m_nWindowCount; ++w) {
    const std::uint32_t firstEntry = w * m_nEntriesPerWindow;
    if (firstEntry >= m_nClusterLimit) break;
    FatWindow* window = nullptr;
    ZYNK_RETURN_IF_ERROR(GetWindow(w, &window));
    std::uint32_t end = firstEntry + m_nEntriesPerWindow;
    if (end > m_nClusterLimit) end = m_nClusterLimit;
    for (std::uint32_t c = firstEntry < 2 ? 2 : firstEntry; c < end; ++c) {
      const std::uint32_t v = DecodeEntry(window->buffer, c - firstEntry);
      if (v == 0) continue;
      used[(c - 2) >> 3] |= std::uint8_t(1u << ((c - 2) & 7));
      // End and bad marks fall outside this range; they are no links, so many chains may share
      // them.
      if (v >= 2 && v < m_nClusterLimit) {
        const std::uint32_t t = v - 2;
        if (pointed[t >> 3] & (1u << (t & 7))) m_bInconsistent = true;
        pointed[t >> 3] |= std::uint8_t(1u << (t & 7));
      }
    }
  }
  // The bits were set straight in the buffer, so the free count has to be brought up to date
  // before GetFreeCount is used.
  m_clusterBitmap.Recount();
  m_nAllocHint = 0;
  return 0;
}

std::uint32_t CFatFS::OpenRoot() {
  CloseRoot();
  auto* root = new (m_pMemoryManager) CFatDir(m_pMemoryManager, m_pStrings, this);
  if (root == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  // The directory becomes m_pRoot only after it has loaded; on failure it is deleted here.
  std::uint32_t rc = root->LoadRoot();
  if (rc != 0) {
    delete root;
    return rc;
  }
  m_pRoot = root;
  return 0;
}

namespace {
// The entries of every open directory, the root first; the depth is bounded
// by the chain of parents the driver built.
std::uint32_t FlushTree(CFatDir* dir, std::uint32_t depth) {
  if (dir == nullptr || depth > 4096) return 0;
  // A directory goes out before the ones below it, and the first error ends the walk.
  ZYNK_RETURN_IF_ERROR(dir->Flush(false));
  for (CFSObject* o = dir->GetOpenDirs(); o != nullptr; o = o->GetNext()) {
    ZYNK_RETURN_IF_ERROR(FlushTree(static_cast<CFatDir*>(o), depth + 1));
  }
  return 0;
}
}  // namespace

std::uint32_t CFatFS::Flush() {
  // The FAT before the entries that point into it: a cut in between leaves
  // lost clusters, never entries that name clusters still free.
  FatWindow* w = m_pWindows;
  for (std::uint32_t i = 0; i < m_nLoadedWindows && w != nullptr; ++i, w = w->next) {
    ZYNK_RETURN_IF_ERROR(FlushWindow(w));
  }
  ZYNK_RETURN_IF_ERROR(UpdateFsInfo());
  ZYNK_RETURN_IF_ERROR(FlushTree(GetFatRoot(), 0));
  // The device's own flush comes last, after the writes above, and is skipped on a volume that may
  // not be changed.
  return m_pBlock != nullptr && MayWrite() ? m_pBlock->Flush() : 0;
}

// Sector 0 must already hold the bytes per sector; this and other fields not set here stay as
// read. The boot sector is only built in m_boot and the FAT in a dirty window: WriteBootArea and
// Flush put them on the device.
std::uint32_t CFatFS::InitForFormat(CRWBlock* block, std::uint8_t drive, std::uint32_t serial,
                                    const std::uint8_t* label, std::uint32_t totalSectors,
                                    std::uint32_t sectorsPerCluster, std::uint32_t fatSectors, std::uint32_t fatCount,
                                    std::uint32_t rootDirSectors, std::uint32_t reservedSectors) {
  if (block == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_pBlock = block;
  {
    const std::uint32_t sectorSize = block->GetBlockSize() < 512 ? 512 : block->GetBlockSize();
    auto* first = static_cast<std::uint8_t*>(malloc(sectorSize));
    if (first == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    std::uint32_t rc = block->ReadBlocks(0, first, 1);
    if (rc == 0) std::memcpy(m_boot, first, 512);
    free(first);
    if (rc != 0) return rc;
  }
  if (!InitBootSector(drive, serial, label, fatSectors, reservedSectors, rootDirSectors)) {
    return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  }
  m_boot[13] = std::uint8_t(sectorsPerCluster);
  m_boot[16] = std::uint8_t(fatCount);
  // The total goes into one field and the other is 0, as ComputeGeometry expects: 65535 sectors
  // fit the 16-bit field, 65536 need the 32-bit one.
  if (totalSectors < 0x10000) {
    zbits::PutLE16(m_boot + 19, std::uint16_t(totalSectors));
    zbits::PutLE32(m_boot + 32, 0);
  } else {
    zbits::PutLE16(m_boot + 19, 0);
    zbits::PutLE32(m_boot + 32, totalSectors);
  }
  block->SetBlockSize(zbits::GetLE16(m_boot + 11));
  if (ComputeGeometry() != 0 || !IsClusterCountValid()) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  // Old windows were sized for the old layout, so they go first. A single window then spans the
  // FAT, and the new table is built in memory as one piece.
  FreeWindows();
  m_nSectorsPerWindow = m_nFatSectors;
  m_nWindowCount = 1;
  m_nWindowLimit = 1;
  m_nEntriesPerWindow = std::uint32_t(std::uint64_t(m_nFatSectors) * m_nBytesPerSector * 2 / m_pKind->entryNibbles);
  if (m_nEntriesPerWindow < m_nClusterLimit) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  free(m_pClusterBuffer);
  m_pClusterBuffer = static_cast<std::uint8_t*>(malloc(m_nBytesPerCluster));
  if (m_pClusterBuffer == nullptr || !m_clusterBitmap.Init(GetClusterCount(), false)) {
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  // The window is read from the device but every entry is set anew.
  FatWindow* w = nullptr;
  ZYNK_RETURN_IF_ERROR(GetWindow(0, &w));
  std::memset(w->buffer, 0, w->bufferBytes);
  // Entry 0 holds the media byte with the higher bits set, so 0xF8 gives 0xFFF8 on FAT16. Entry 1
  // starts as all ones, and the dirty state below leaves it at 0x7FFF on FAT16 and 0x07FFFFFF on
  // FAT32.
  EncodeEntry(w->buffer, 0, 0x0FFFFF00 | GetMedia());
  EncodeEntry(w->buffer, 1, 0x0FFFFFFF);
  w->dirty = 1;
  (void)SetVolumeState(VOLUME_STATE_DIRTY);
  return 0;
}

// Turns a live volume object into another FAT kind in place, so pointers to the volume itself stay
// good. Windows are dropped unwritten, so changes must be flushed before the call.
std::uint32_t CFatFS::Remount(CFatFS* volume, std::uint32_t typeBit) {
  const t_FatKind* kind = FindFatKind(typeBit);
  if (kind == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // The host's references on the root and its current directory follow the
  // new root object.
  CFSObject* oldRoot = volume->m_pRoot;
  // Read before CloseRoot, after which oldRoot must not be used.
  const std::uint32_t refs = oldRoot != nullptr ? oldRoot->GetRefCount() : 0;
  const bool currentWasRoot = volume->m_pCurrentDir == oldRoot;
  CRWBlock* block = volume->m_pBlock;
  volume->CloseRoot();
  volume->FreeWindows();
  volume->free(volume->m_pClusterBuffer);
  volume->m_pClusterBuffer = nullptr;
  (void)volume->m_clusterBitmap.Reallocate(0, false, false);
  volume->m_pKind = kind;
  volume->m_bWritesAllowed = false;
  volume->m_nAllocHint = 0;
  std::memset(volume->m_boot, 0, sizeof volume->m_boot);
  std::uint32_t rc = volume->Mount(block, 0);
  if (rc == 0) rc = volume->OpenRoot();
  if (rc == 0) {
    volume->m_pRoot->SetRefCount(refs);
    if (currentWasRoot) volume->m_pCurrentDir = volume->m_pRoot;
  } else if (currentWasRoot) {
    volume->m_pCurrentDir = nullptr;
  }
  return rc;
}

// ---- volume information -------------------------------------------------------

namespace {
struct t_LabelSearch {
  std::uint8_t* label;
  bool found;
  bool replace;
  const std::uint8_t* with;
};

// True goes on to the next entry, false ends the search at the first label. With replace set the
// new text goes into the entry, otherwise the entry's text is copied out.
bool LabelVisitor(CFatDir* dir, std::uint32_t position, FatDirEntry& e, void* context) {
  auto* s = static_cast<t_LabelSearch*>(context);
  if (std::uint8_t(e.name[0]) == kFatFreeEntry || std::uint8_t(e.name[0]) == kFatDeletedEntry) return true;
  // Long-name entries contain the volume bit in their attribute value, so they are ruled out by
  // comparing the whole value.
  if ((e.attributes & kFatAttrVolumeId) == 0 || e.attributes == kFatAttrLongName) return true;
  s->found = true;
  if (s->replace) {
    std::memcpy(e.name, s->with, 11);
    dir->WriteEntry(position, e);
  } else {
    std::memcpy(s->label, e.name, 11);
  }
  return false;
}
}  // namespace

void CFatFS::GetLabel(std::uint8_t label[11]) {
  // The boot sector's label is the fallback; a label entry in the root overwrites it. The result
  // is padded with spaces and has no terminator.
  std::memcpy(label, GetLabelField(), 11);
  CFatDir* root = GetFatRoot();
  if (root == nullptr) return;
  t_LabelSearch s{label, false, false, nullptr};
  (void)root->Visit(0, &LabelVisitor, &s);
}

std::uint32_t CFatFS::GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters,
                                    std::uint32_t& clusterSize, unsigned char* serial, STRType labelType, void* label,
                                    std::uint32_t labelSize, VolumeState* state, std::uint32_t* bytesPerSector) {
  if (bytesPerSector != nullptr) *bytesPerSector = m_nBytesPerSector;
  clusterSize = m_nBytesPerCluster;
  totalClusters = GetClusterCount();
  freeClusters = m_clusterBitmap.GetFreeCount();
  if (serial != nullptr) zbits::PutLE32(serial, GetSerial());
  if (label != nullptr && labelSize >= 1) {
    std::uint8_t text[11];
    GetLabel(text);
    std::uint32_t n = 11;
    while (n > 0 && text[n - 1] == ' ') --n;
    // labelSize counts characters with the terminator: a full label needs 12, and 8 leaves room
    // for seven characters.
    if (n > labelSize - 1) n = labelSize - 1;
    if (labelType == STR_UTF16) {
      std::memset(label, 0, std::size_t(labelSize) * 2);
      std::uint32_t written = 0;
      if (n > 0) m_pStrings->Convert(STR_CHAR, text, n, label, labelSize, &written);
      static_cast<std::uint16_t*>(label)[labelSize - 1] = 0;
    } else if (labelType == STR_CHAR) {
      std::memcpy(label, text, n);
      static_cast<char*>(label)[n] = 0;
    } else {
      return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
    }
  }
  if (state != nullptr) *state = GetVolumeState();
  return 0;
}

std::uint32_t CFatFS::SetVolumeInfo(const unsigned char* serial, STRType labelType, const void* label,
                                    VolumeState state) {
  if (!MayWrite()) return ZYNK_FAIL(m_bInconsistent ? ZYNK_ERR_INCONSISTENT : ZYNK_ERR_WRITE_PROTECTED);
  std::uint8_t text[11];
  // Converted before anything is changed, so a label that is refused leaves the volume as it was.
  if (label != nullptr) ZYNK_RETURN_IF_ERROR(MakeLabel(m_pStrings, labelType, label, text));
  if (serial != nullptr) zbits::PutLE32(m_boot + m_pKind->serialOffset, zbits::GetLE32(serial));
  if (label != nullptr) {
    std::memcpy(GetLabelField(), text, 11);
    CFatDir* root = GetFatRoot();
    if (root != nullptr) {
      // An existing label entry is overwritten in place; if there is none, one is added unless the
      // new label is all spaces.
      t_LabelSearch s{nullptr, false, true, text};
      (void)root->Visit(0, &LabelVisitor, &s);
      // The label lives in both places, or checkers take it for damage.
      if (!s.found && std::memcmp(text, "           ", 11) != 0) ZYNK_RETURN_IF_ERROR(root->AddLabelEntry(text));
    }
  }
  if (SetVolumeState(state)) {
    FatWindow* w = nullptr;
    ZYNK_RETURN_IF_ERROR(GetWindow(0, &w));
    w->dirty = 1;
    ZYNK_RETURN_IF_ERROR(FlushWindow(w));
  }
  if (serial != nullptr || label != nullptr) ZYNK_RETURN_IF_ERROR(WriteBootArea(false));
  return m_pBlock->Flush();
}

void CFatFS::GetMemoryUse(std::uint32_t* volume, std::uint32_t* dirs, std::uint32_t* files) {
  // An estimate from fixed weights per object, not a measurement: a window of 30 sectors of 512
  // bytes counts as 24 + 15360 bytes.
  std::uint64_t v = 880 + m_nBytesPerCluster;
  FatWindow* w = m_pWindows;
  for (std::uint32_t i = 0; i < m_nLoadedWindows && w != nullptr; ++i, w = w->next) {
    v += 24;
    if (w->buffer != nullptr) v += std::uint64_t(w->sectors) * m_nBytesPerSector;
  }
  *volume = std::uint32_t(v);
  std::uint64_t d = 0, f = 0;
  // Walk the tree of open objects from the root; the depth is bounded by
  // the chain of parents the driver built.
  struct Walker {
    static void Sum(CFatDir* dir, std::uint64_t* d, std::uint64_t* f, std::uint32_t depth) {
      if (dir == nullptr || depth > 4096) return;
      *d += 128 + 32ULL * dir->GetEntryCount();
      for (CFSObject* o = dir->GetOpenFiles(); o != nullptr; o = o->GetNext()) *f += 112;
      for (CFSObject* o = dir->GetOpenDirs(); o != nullptr; o = o->GetNext()) {
        Sum(static_cast<CFatDir*>(o), d, f, depth + 1);
      }
    }
  };
  Walker::Sum(GetFatRoot(), &d, &f, 0);
  *dirs = std::uint32_t(d);
  *files = std::uint32_t(f);
}

}  // namespace ZYNK
