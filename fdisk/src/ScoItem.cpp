// SCO division tables: reading them from type-0x63 partitions and the
// partition and slice items that show them.
#include "fdisk/src/ScoItem.h"

#include <cstring>

#include "fdisk/src/DiskLayout.h"
#include "fdisk/src/MbrRecords.h"

namespace {
constexpr std::uint32_t kSco = 512;

// Answers true only when both sectors were read. Two sectors make one 1,024-byte block, so buf
// must hold that much, and the device's block size must already be 512.
bool ReadTwo(CFDiskDevice* device, std::uint64_t sector, std::uint8_t* buf) {
  return device->ReadBlocks(sector, buf, 2) == 0;
}
}  // namespace

// Checks the four entries of sector 0 one by one. A partition that fails a check ends up with a
// zero record and the scan goes on, so the answer is 0 even when no divisions were found. A filled
// record has a DivisionOffset of at least 44, which is why 0 can stand for "not SCO".
FDiskResult ReadScoDivisions(CFDiskDevice* device, ZYNK::CMemoryManager* manager, std::uint32_t sectorsPerTrack,
                             std::uint32_t heads, ScoDivisionInfo records[4]) {
  if (!device || !manager || !records) return FDISK_FAIL(fdr::kBadArgument);
  std::memset(records, 0, 4 * sizeof(ScoDivisionInfo));
  if (device->GetSectorSize() != kSco) return 0;
  CFdBuffer buf(manager);
  if (!buf.Allocate(2 * kSco)) return FDISK_FAIL(fdr::kNoMemory);
  // Sector numbers and the device total below count 512-byte units, so the block size is held at
  // 512 during the scan.
  ZYNK::CRWBlock::CBlockSize guard(device, kSco);
  const std::uint64_t zero = 0;
  const FDiskResult rc = device->ReadBlocks(zero, buf.data(), 1);
  if (rc) return FDISK_FAIL(rc);
  MbrSector mbr;
  if (!LoadRecord(mbr, buf.data(), kSco) || mbr.magic[0] != 0x55 || mbr.magic[1] != 0xAA) return 0;
  const std::uint16_t paramOffset = zbits::GetLE16(buf.data() + 2);
  ScoDriveParams params;
  // The offset comes from the disk, so the record must end inside the sector: 494 is the last one
  // accepted, as 494 + 18 = 512. A usable record replaces the caller's geometry; otherwise the
  // arguments stand.
  if (paramOffset + sizeof params <= kSco && LoadRecord(params, buf.data(), kSco, paramOffset) && params.tag == 0x10 &&
      params.heads != 0 && params.sectorsPerTrack != 0) {
    heads = params.heads;
    sectorsPerTrack = params.sectorsPerTrack;
  }
  if (heads == 0 || sectorsPerTrack == 0) return 0;
  const std::uint64_t spc = static_cast<std::uint64_t>(heads) * sectorsPerTrack;
  const std::uint64_t total = device->GetNumberOfBlocks();
  for (int i = 0; i < 4; ++i) {
    const MbrEntry& e = mbr.entries[i];
    // The division table read covers partition sectors 42 and 43, so at least 44 sectors are
    // needed.
    if (e.type != kMbrTypeSco || e.sectors <= 43) continue;
    const std::uint64_t base = e.firstSector;
    ScoDivisionInfo& rec = records[i];
    ScoDivisionTable table;
    if (!ReadTwo(device, base + 42, buf.data()) || !LoadRecord(table, buf.data(), buf.size()) ||
        table.magic != kScoDivisionMagic)
      continue;
    for (int j = 0; j < 8; ++j) {
      rec.slices[j].start = table.entries[j].start;
      rec.slices[j].size = table.entries[j].size;
    }
    std::uint64_t x = base + 44;
    ScoTrackTable tracks;
    if (ReadTwo(device, x, buf.data()) && LoadRecord(tracks, buf.data(), buf.size()) && tracks.magic == kScoTrackMagic) {
      // The boundary used is the first track start strictly above x. With base 63, 63 sectors per
      // track and a table of 2 tracks, x goes from 107 to 126 + 7 + 126 = 259.
      const std::uint64_t above = (x / sectorsPerTrack + 1) * sectorsPerTrack;
      x = above + 7 + static_cast<std::uint64_t>(tracks.tracks) * sectorsPerTrack;
    }
    // Rounds up to a cylinder counted from the start of the disk, not of the partition. With 255
    // heads and 63 sectors spc is 16,065, so x = 259 becomes 16,065 and base 63 gives a division
    // offset of 16,002.
    const std::uint64_t rounded = (x + spc - 1) / spc * spc;
    const std::uint64_t division = rounded - base;
    // The offset must fit 32 bits and fall inside the partition. The slices are already copied by
    // now, so the whole record is wiped.
    if (division > 0xFFFFFFFFull || division >= e.sectors) {
      std::memset(&rec, 0, sizeof rec);
      continue;
    }
    rec.DivisionOffset = static_cast<std::uint32_t>(division);
    // The eighth entry is copied above but not probed. A slice whose superblock cannot be read
    // keeps its start and size with an empty fsType, which makes BuildScoSlices pass over it.
    for (int j = 0; j < 7; ++j) {
      ScoSlice& slice = rec.slices[j];
      if (slice.size == 0) continue;
      // Slice starts count 1,024-byte blocks, two sectors each; 2ull does the product in 64 bits
      // so that a large start cannot wrap.
      const std::uint64_t at = base + division + 2ull * slice.start;
      if (at + 2 > total || !ReadTwo(device, at, buf.data())) continue;
      slice.index = static_cast<std::uint8_t>(j);
      const std::uint32_t magic = zbits::GetLE32(buf.data() + kScoSuperMagicOffset);
      const char* type = magic == kScoMagicAfs ? "AFS" : magic == kScoMagicEafs ? "EAFS" : magic == kScoMagicHtfs ? "HTFS" : nullptr;
      if (!type) continue;
      std::memset(slice.fsType, 0, 4);
      // Four-letter types fill the field and leave no terminator, so readers must bound the
      // length, as the %.4s in DumpScoDivision does.
      std::memcpy(slice.fsType, type, std::strlen(type));
      std::memcpy(slice.fsName, buf.data() + kScoSuperNameOffset, 6);
    }
  }
  return 0;
}

void DumpScoDivision(const ScoDivisionInfo& info, std::uint64_t partitionStart) {
  FDiskTrace("\n====================== Sco partition =====================================\n");
  FDiskTrace("  Parent offset : 0x%llx\n", static_cast<unsigned long long>(partitionStart));
  FDiskTrace("  DivisionOffset: 0x%x\n", static_cast<unsigned>(info.DivisionOffset));
  FDiskTrace("  Slices (1024 byte blocks)\n");
  FDiskTrace("  -------------------------------------\n");
  for (unsigned j = 0; j < 8; ++j) {
    const ScoSlice& s = info.slices[j];
    FDiskTrace("%3u  0x%08x  0x%08x  %.4s  %.6s\n", j, static_cast<unsigned>(s.start), static_cast<unsigned>(s.size),
               s.fsType, s.fsName);
  }
}

CScoPartitionItem::CScoPartitionItem(ZYNK::CMemoryManager* manager, CFDiskItem* parent, CFDisk* library,
                                     CMbrDiskItem* disk, const DriveLayoutEntry& entry, std::uint32_t slot,
                                     const ScoDivisionInfo& info)
    : CMbrPartitionItem(manager, parent, library, disk, entry, slot, true), m_scoInfo(info) {
  // ReadScoDivisions leaves the entry part zero; the partition's start and length used by the
  // methods below come from this assignment.
  m_scoInfo.entry = entry;
}

FDiskResult CScoPartitionItem::BuildScoSlices() {
  CFDiskDevice* device = GetDiskDevice();
  DumpScoDivision(m_scoInfo, m_scoInfo.entry.StartingOffset);
  (void)device;
  for (int j = 0; j < 7; ++j) {
    const ScoSlice& s = m_scoInfo.slices[j];
    if (s.size == 0 || s.fsType[0] == 0) continue;
    if (!new (m_pMemoryManager) CScoSliceItem(m_pMemoryManager, this, Library(), m_scoInfo.entry.StartingOffset, s,
                                              m_scoInfo.DivisionOffset))
      return FDISK_FAIL(fdr::kNoMemory);
  }
  return 0;
}

FDiskResult CScoPartitionItem::OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) {
  CFDiskDevice* device = GetDiskDevice();
  if (!device) return FDISK_FAIL(fdr::kBadArgument);
  return CreatePrtRWBlock(device, m_pMemoryManager, m_scoInfo.entry.StartingOffset, m_scoInfo.entry.PartitionLength,
                          readOnly != 0, out);
}

FDiskResult CScoPartitionItem::Control(std::uint32_t code, const void* input, std::uint32_t inputLength,
                                       void* output, std::uint32_t outputLength, std::uint32_t* returned) {
  switch (code) {
    case 0: return PutInfo(fdkind::kScoPartition, &m_scoInfo, sizeof m_scoInfo, output, outputLength, returned);
    case 1:
      // The old slice items go first, since BuildScoSlices only adds and would otherwise list each
      // slice twice.
      ReleaseChildren(this, true);
      return BuildScoSlices();
    case 3:
    case 4:
      if (!Parent()) return FDISK_FAIL(fdr::kBadArgument);
      return Parent()->Control(code, input, inputLength, output, outputLength, returned);
    default: return FDISK_FAIL(fdr::kBadArgument);
  }
}

FDiskResult CScoSliceItem::OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) {
  CFDiskDevice* device = GetDiskDevice();
  if (!device) return FDISK_FAIL(fdr::kBadArgument);
  std::uint8_t bpsBuf[4] = {};
  std::uint64_t s = 512;
  // Code 4 is handed up through the parents and answers the sector size in bytes. If it fails or
  // answers 0, 512 is used.
  if (Control(4, nullptr, 0, bpsBuf, 4, nullptr) == 0 && zbits::GetLE32(bpsBuf) != 0) s = zbits::GetLE32(bpsBuf);
  // The slice start is relative to the division area, which is relative to the partition. With a
  // partition at byte 32,256, a division offset of 16,002 and slice start 10, this is 32,256 +
  // 16,022 * 512 = 8,235,520.
  const std::uint64_t start = m_nPartitionStart + (m_nDivisionOffset + 2ull * m_slice.start) * s;
  const std::uint64_t length = 2ull * m_slice.size * s;
  return CreatePrtRWBlock(device, m_pMemoryManager, start, length, readOnly != 0, out);
}

FDiskResult CScoSliceItem::Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                                   std::uint32_t outputLength, std::uint32_t* returned) {
  switch (code) {
    case 0: {
      // Packed little-endian reply: partition start in bytes at 0, slice start at 8 and size at 12
      // in 1,024-byte blocks, type at 16.
      std::uint8_t data[20];
      zbits::PutLE64(data, m_nPartitionStart);
      zbits::PutLE32(data + 8, m_slice.start);
      zbits::PutLE32(data + 12, m_slice.size);
      std::memcpy(data + 16, m_slice.fsType, 4);
      return PutInfo(fdkind::kScoSlice, data, sizeof data, output, outputLength, returned);
    }
    case 1: ReleaseChildren(this, true); return 0;
    case 3:
    case 4:
      if (!Parent()) return FDISK_FAIL(fdr::kBadArgument);
      return Parent()->Control(code, input, inputLength, output, outputLength, returned);
    default: return FDISK_FAIL(fdr::kBadArgument);
  }
}
