// The FAT resize's step 4: the new FATs, root directory and boot sector.
#include "vavezu/fat/FatResizeStages.h"

namespace fatresize {

namespace {
// The target for writes whose order among themselves does not matter: not
// flushed one by one, but made durable by one sync after them. A job that
// verifies its writes keeps a flush per write, so that each is read back
// from the disk.
DriveParams Deferred(const DriveParams& out, std::uint32_t writeFlags) {
  DriveParams d = out;
  if (!(writeFlags & bio::kAbsVerify)) d.ioFlags |= bio::kIoNoFlush;
  return d;
}
}  // namespace

std::uint32_t CFatResize::WriteTables() {
  ReportText("Disk table correction ...\n");
  const std::uint8_t type = m_h.newType;
  std::vector<std::uint8_t> fat;
  try {
    fat.assign(std::size_t{m_h.newFatSectors} * 512, 0);
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  FatSetEntry(0x0FFFFFF8, 0, type, fat.data());
  FatSetEntry(fscore::kFatEnd, 1, type, fat.data());
  std::uint32_t previous = 0;
  for (const MoveRecord& r : m_moves) {
    if (r.flags & kRecDropped) continue;
    const std::uint32_t c = (r.target - m_h.u1) / m_h.k1 + 2;
    if (previous != 0 && previous != c) FatSetEntry(c, previous, type, fat.data());
    previous = c;
    if (r.flags & kRecChainEnd) {
      FatSetEntry(fscore::kFatEnd, c, type, fat.data());
      previous = 0;
    }
  }
  for (std::size_t k = 0; k < m_rootClusters.size(); ++k)
    FatSetEntry(k + 1 < m_rootClusters.size() ? m_rootClusters[k + 1] : fscore::kFatEnd, m_rootClusters[k], type,
                fat.data());
  for (std::uint32_t b : m_badUnits) {
    if (b < m_h.u1) continue;
    const std::uint32_t c = (b - m_h.u1) / m_h.k1 + 2;
    if (c - 2 < m_h.newClusters && FatGetEntry(c, type, fat.data()) == 0) FatSetEntry(fscore::kFatBad, c, type, fat.data());
  }
  // The information sector counts the new FAT's free clusters.
  m_newFree = 0;
  for (std::uint32_t c = 2; c < m_h.newClusters + 2; ++c) m_newFree += FatGetEntry(c, type, fat.data()) == 0;
  const std::uint32_t flags = bio::kAbsWrite | bio::kAbsRetry | bio::kAbsVerify;
  // A resume at this step writes the tables again whole, so their writes
  // need no order among themselves: they are made durable once, before the
  // boot sector that names them. A job that asked for verification has
  // each one flushed and read back from the disk as it goes.
  const DriveParams tables = Deferred(m_out, WriteFlags());
  const bool deferred = tables.ioFlags != m_out.ioFlags;
  if (m_copy) {
    // The boot area behind the boot sector (FAT32's information sector,
    // backup and boot code) as far as both volumes have one.
    const std::uint32_t oldReserved = zbits::GetLE16(m_oldBoot + 14);
    const std::uint32_t n = std::min(oldReserved, m_h.newReserved.Get());
    if (n > 1) {
      std::vector<std::uint8_t> area(std::size_t{n - 1} * 512);
      if (const EngineError e = AbsRW(bio::kAbsRetry, &m_drive, std::uint64_t{m_job->firstSector} + 1, n - 1, area.data()))
        return e;
      if (const EngineError e = AbsRW(flags, &tables, std::uint64_t{m_outFirst} + 1, n - 1, area.data())) return e;
    }
  }
  for (std::uint32_t copy = 0; copy < m_h.fatCount; ++copy) {
    const std::uint64_t at = std::uint64_t{m_outFirst} + m_h.newReserved + std::uint64_t{copy} * m_h.newFatSectors;
    for (std::uint32_t s = 0; s < m_h.newFatSectors; s += 256) {
      const std::uint32_t n = std::min<std::uint32_t>(256, m_h.newFatSectors - s);
      if (const EngineError e = AbsRW(flags, &tables, at + s, n, fat.data() + std::size_t{s} * 512)) return e;
    }
  }
  // The root directory.
  if (type == fscore::kFsFat32) {
    if (!m_rootClusters.empty()) {
      const std::uint32_t bytes = m_h.newSpc * 512u;
      std::vector<std::uint8_t> cl(bytes);
      for (std::size_t k = 0; k < m_rootClusters.size(); ++k) {
        std::fill(cl.begin(), cl.end(), 0);
        const std::size_t from = k * bytes;
        if (from < m_root.size()) std::memcpy(cl.data(), m_root.data() + from, std::min<std::size_t>(bytes, m_root.size() - from));
        const std::uint64_t s = std::uint64_t{m_outFirst} + m_h.d1 + std::uint64_t{m_rootClusters[k] - 2} * m_h.newSpc;
        if (const EngineError e = AbsRW(flags, &tables, s, m_h.newSpc, cl.data())) return e;
      }
    }
  } else {
    std::vector<std::uint8_t> region(std::size_t{m_h.newRootEntries} * 32, 0);
    std::memcpy(region.data(), m_root.data(), std::min(region.size(), m_root.size()));
    const std::uint64_t s = std::uint64_t{m_outFirst} + m_h.newReserved + std::uint64_t{m_h.fatCount} * m_h.newFatSectors;
    if (const EngineError e = AbsRW(flags, &tables, s, static_cast<std::uint32_t>(region.size() / 512), region.data()))
      return e;
  }
  if (deferred && SyncDrive(&tables) != 0) return fscore::kCodeIoError;
  return WriteBootSector();
}

std::uint32_t CFatResize::WriteBootSector() {
  std::uint8_t boot[512];
  std::memcpy(boot, m_oldBoot, 512);
  const bool oldFat32 = m_h.oldType == fscore::kFsFat32, newFat32 = m_h.newType == fscore::kFsFat32;
  FatExtBpb oldExt{};
  (void)LoadRecord(oldExt, boot, 512, oldFat32 ? offsetof(Fat32BootSector, ext) : offsetof(Fat16BootSector, ext));
  const bool hadExt = oldExt.bootSignature == kFatExtBootSignature;
  std::uint32_t rootCluster = 0;
  if (newFat32) {
    rootCluster = oldFat32 ? NewClusterOfOld(m_h.oldRootCluster) : (m_rootClusters.empty() ? 0 : m_rootClusters[0]);
    if (rootCluster < 2) return fscore::kCodeInternal;
  }
  if (oldFat32 != newFat32) {
    std::memset(boot + 36, 0, 90 - 36);
    const std::uint8_t system = m_job->osCode <= 6 ? static_cast<std::uint8_t>(m_job->osCode) : 0;
    if (const std::uint32_t code = ApplyBootTemplate(boot, m_out, m_outFirst, m_h.newType, system))
      return code;
  }
  Fat32BootSector bs{};
  if (!LoadRecord(bs, boot, sizeof boot)) return fscore::kCodeInternal;
  bs.bpb.bytesPerSector = 512;
  bs.bpb.sectorsPerCluster = m_h.newSpc;
  bs.bpb.reservedSectors = static_cast<std::uint16_t>(m_h.newReserved);
  bs.bpb.fatCount = m_h.fatCount;
  bs.bpb.rootEntries = static_cast<std::uint16_t>(m_h.newRootEntries);
  bs.bpb.totalSectors16 = m_h.newTotal <= 0xFFFF && !newFat32 ? static_cast<std::uint16_t>(m_h.newTotal) : 0;
  bs.bpb.totalSectors32 = bs.bpb.totalSectors16 ? 0u : m_h.newTotal.Get();
  bs.bpb.media = 0xF8;
  FatExtBpb ext{};
  ext.driveNumber = 0x80;
  ext.bootSignature = kFatExtBootSignature;
  ext.volumeId = hadExt ? oldExt.volumeId.Get() : 0;
  std::memcpy(ext.label, hadExt ? oldExt.label : "NO NAME    ", 11);
  std::memcpy(ext.fsType, newFat32 ? "FAT32   " : m_h.newType == fscore::kFsFat12 ? "FAT12   " : "FAT16   ", 8);
  if (newFat32) {
    bs.bpb.fatSectors16 = 0;
    bs.fatSectors32 = m_h.newFatSectors;
    bs.rootCluster = rootCluster;
    if (!oldFat32) {
      bs.extFlags = 0;
      bs.version = 0;
      bs.fsInfoSector = 1;
      bs.backupBootSector = 6;
    }
    if (bs.fsInfoSector == 0 || bs.fsInfoSector >= m_h.newReserved) bs.fsInfoSector = 0xFFFF;
    if (bs.backupBootSector == 0 || bs.backupBootSector + 1u >= m_h.newReserved) bs.backupBootSector = 0xFFFF;
    bs.ext = ext;
    if (!StoreRecord(bs, boot, sizeof boot)) return fscore::kCodeInternal;
  } else {
    bs.bpb.fatSectors16 = static_cast<std::uint16_t>(m_h.newFatSectors);
    if (!StoreRecord(bs.bpb, boot, sizeof boot)) return fscore::kCodeInternal;
    if (!StoreRecord(ext, boot, sizeof boot, offsetof(Fat16BootSector, ext))) return fscore::kCodeInternal;
  }
  boot[510] = 0x55;
  boot[511] = 0xAA;
  const std::uint32_t flags = bio::kAbsWrite | bio::kAbsRetry | bio::kAbsVerify;
  const std::uint64_t first = m_outFirst;
  // The copies and the information sector go in one flush, before the boot
  // sector's own.
  const DriveParams copies = Deferred(m_out, WriteFlags());
  const bool deferred = copies.ioFlags != m_out.ioFlags;
  if (newFat32) {
    if (bs.backupBootSector != 0xFFFF)
      if (const EngineError e = AbsRW(flags, &copies, first + bs.backupBootSector, 1, boot)) return e;
    if (bs.fsInfoSector != 0xFFFF) {
      std::uint8_t sector[512];
      if (!StoreNewFatFsInfo(2, sector, sizeof sector)) return fscore::kCodeInternal;
      zbits::PutLE32(sector + offsetof(FatFsInfo, freeCount), m_newFree);
      if (const EngineError e = AbsRW(flags, &copies, first + bs.fsInfoSector, 1, sector)) return e;
      if (bs.backupBootSector != 0xFFFF)
        if (const EngineError e = AbsRW(flags, &copies, first + bs.backupBootSector + 1, 1, sector)) return e;
    }
  }
  if (deferred && SyncDrive(&copies) != 0) return fscore::kCodeIoError;
  if (const EngineError e = AbsRW(flags, &m_out, first, 1, boot)) return e;
  // A copy's boot sector (and its backup) gets the target's geometry and
  // place on its disk.
  return m_copy ? bio::FixCopiedBootSector(m_out, m_outFirst, m_h.newTotal, m_outFirst) : 0;
}

}  // namespace fatresize
