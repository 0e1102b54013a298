// The FAT resize's planning: the new layout, the scan of the old volume, the
// OS/2 extended-attribute file, the places of every unit and of the save
// areas, and the plan saved to and loaded from them.
#include "vavezu/fat/FatResizeStages.h"

namespace fatresize {

// ---- planning ----------------------------------------------------------------

std::uint32_t CFatResize::Layout(const FsVolumeInfo& info) {
  if (const std::uint32_t code = CheckClusterSize(m_job)) return code;
  if (m_job->fatCount == 0) m_job->fatCount = info.fatCount;
  const std::uint32_t oldSpc = info.sectorsPerCluster, newSpc = m_job->sectorsPerCluster;
  const std::uint32_t d0 = static_cast<std::uint32_t>(FatFirstDataSector(info));
  const std::uint8_t oldType = info.fsType;
  const std::uint32_t rootFiles = m_job->rootFiles;
  // A conversion between FAT16 and FAT32 gets the type it asks for or is
  // refused; a resize keeps the type its new size and cluster size call for.
  const bool converts = (oldType == fscore::kFsFat32) != (m_job->fsType == fscore::kFsFat32);
  std::uint32_t refused = fscore::kCodeClusterTooSmall;
  const std::uint32_t fat = converts ? FatLayoutOfType(m_job, &refused) : FatChooseLayout(m_job);
  if (fat == 0) return refused;
  const std::uint8_t newType = m_job->fsType;
  if (newType == fscore::kFsFat32) {
    if (m_job->reservedSectors < 32) return fscore::kCodeBootAreaSmall;
  } else if (oldType == fscore::kFsFat32 || m_job->rootEntries == 0) {
    m_job->rootEntries = std::max<std::uint32_t>(512, (rootFiles + 15) / 16 * 16);
  } else if (m_job->rootEntries < rootFiles) {
    return fscore::kCodeRootTooSmall;
  }
  const auto rootSectors = [&] { return newType == fscore::kFsFat32 ? 0u : (m_job->rootEntries * 32u + 511) / 512; };
  std::uint32_t d1 = m_job->reservedSectors + m_job->fatCount * fat + rootSectors();
  // The new clusters start where the old ones do, modulo the new size, so
  // that units of both sizes line up.
  const std::uint32_t a = static_cast<std::uint32_t>(((std::int64_t{d0} - d1) % newSpc + newSpc) % newSpc);
  if (newType == fscore::kFsFat32)
    m_job->reservedSectors = static_cast<std::uint16_t>(m_job->reservedSectors + a);
  else
    m_job->rootEntries = m_job->rootEntries + 16 * a;
  d1 += a;
  if (d1 >= m_job->sectorCount) return fscore::kCodeClusterTooSmall;
  const std::uint32_t n1 = (m_job->sectorCount - d1) / newSpc;
  // The alignment takes a few clusters: the type must still be the one the
  // table was sized for.
  const bool typeHolds = newType == fscore::kFsFat32   ? n1 >= 65525
                         : newType == fscore::kFsFat16 ? n1 >= 4085 && n1 < 65525
                                                       : n1 < 4085;
  const std::uint64_t entries = newType == fscore::kFsFat32   ? std::uint64_t{fat} * 128
                                : newType == fscore::kFsFat16 ? std::uint64_t{fat} * 256
                                                              : std::uint64_t{fat} * 1024 / 3;
  if (!typeHolds || n1 == 0 || entries < n1 + 2) return fscore::kCodeClusterTooSmall;

  m_h.magic = kPlanMagic;
  m_h.d0 = d0;
  m_h.d1 = d1;
  m_h.unit = std::min(oldSpc, newSpc);
  m_h.k0 = oldSpc / m_h.unit;
  m_h.k1 = newSpc / m_h.unit;
  m_h.base = std::min(d0, d1);
  m_h.u0 = (d0 - m_h.base) / m_h.unit;
  m_h.u1 = (d1 - m_h.base) / m_h.unit;
  m_h.umax = (std::max<std::uint32_t>(m_job->sectorCount, info.totalSectors) - m_h.base) / m_h.unit;
  m_h.oldClusters = info.clusters;
  m_h.newClusters = n1;
  m_h.newFatSectors = fat;
  m_h.newReserved = m_job->reservedSectors;
  m_h.newRootEntries = newType == fscore::kFsFat32 ? 0 : m_job->rootEntries.Get();
  m_h.newTotal = m_job->sectorCount;
  m_h.oldType = oldType;
  m_h.newType = newType;
  m_h.fatCount = m_job->fatCount;
  m_h.newSpc = static_cast<std::uint8_t>(newSpc);
  m_h.oldRootCluster = oldType == fscore::kFsFat32 ? info.rootCluster.Get() : 0;
  return 0;
}

std::uint32_t CFatResize::ReadOldRoot(const FsVolumeInfo& info) {
  std::vector<std::uint8_t> root;
  if (m_h.oldType != fscore::kFsFat32) {
    root.assign(std::size_t{info.rootEntries} * 32, 0);
    const std::uint32_t at = info.reservedSectors + info.fatCount * info.fatSectors;
    if (!root.empty())
      if (const EngineError e = AbsRW(bio::kAbsRetry, &m_drive, std::uint64_t{m_job->firstSector} + at,
                                      info.rootEntries / 16, root.data()))
        return e;
  } else if (m_h.newType != fscore::kFsFat32) {
    // The root chain becomes the fixed root region: its entries are held
    // here and its clusters carry nothing over.
    for (std::uint32_t c = info.rootCluster; !FatIsEndOfChain(c);) {
      std::vector<std::uint8_t> cl(std::size_t{info.sectorsPerCluster} * 512);
      const std::uint64_t s = std::uint64_t{m_job->firstSector} + m_h.d0 + std::uint64_t{c - 2} * info.sectorsPerCluster;
      if (const EngineError e = AbsRW(bio::kAbsRetry, &m_drive, s, info.sectorsPerCluster, cl.data())) return e;
      root.insert(root.end(), cl.begin(), cl.end());
      const std::uint32_t next = FatGetEntry(c, fscore::kFatType32, m_oldFat.data());
      FatSetEntry(0, c, fscore::kFatType32, m_oldFat.data());
      c = next;
    }
  } else {
    return 0;
  }
  // A 0 byte ends the directory: what follows it is stale and not carried.
  std::uint32_t count = 0;
  while (count < root.size() / 32 && root[std::size_t{count} * 32] != 0) ++count;
  const std::uint32_t used = CompactDirEntries(root.data(), count);
  if (m_h.newType != fscore::kFsFat32 && used > m_h.newRootEntries) return fscore::kCodeRootTooSmall;
  root.resize(std::size_t{used} * 32);
  m_root = std::move(root);
  return 0;
}

bool CFatResize::FreeRun(std::uint32_t first, std::uint32_t count) const {
  if (std::uint64_t{first} + count > m_state.size()) return false;
  for (std::uint32_t i = 0; i < count; ++i)
    if (m_state[first + i] != kFree) return false;
  return true;
}

std::uint32_t CFatResize::ScanOld() {
  // The old volume is checked, and its tree listed, before anything is
  // planned: a damaged one is refused first.
  CResizeScan scan;
  if (const EngineError e = scan.Open(m_job->disk, m_job->firstSector, 0, true, true)) return e;
  if (const EngineError e = scan.CompareFatCopies()) return e;
  if (const EngineError e = scan.Scan()) return e;
  m_fileSizes = std::move(scan.fileSizes);
  m_dirs = std::move(scan.dirs);
  return 0;
}

std::uint32_t CFatResize::ReadEaSectors(std::uint32_t first, std::uint32_t count, std::uint8_t* buffer) const {
  const std::uint32_t spc = m_h.k0 * m_h.unit;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t s = first + k;
    if (s / spc >= m_eaChain.size()) return fscore::kCodeCrossLinked;
    const std::uint64_t at = std::uint64_t{m_job->firstSector} + m_h.d0 + std::uint64_t{m_eaChain[s / spc] - 2} * spc + s % spc;
    if (const EngineError e = AbsRW(bio::kAbsRetry, &m_drive, at, 1, buffer + std::size_t{k} * 512)) return e;
  }
  return 0;
}

std::uint32_t CFatResize::InspectEaFile() {
  if (m_h.k0 == m_h.k1 || m_h.oldType == fscore::kFsFat32 || m_h.newType == fscore::kFsFat32) return 0;
  const std::uint8_t* entry = nullptr;
  for (std::size_t i = 0; i + 32 <= m_root.size() && !entry; i += 32)
    if (std::memcmp(m_root.data() + i, kEaFileName, 11) == 0 &&
        !(m_root[i + 11] & (kFatAttrDirectory | kFatAttrVolumeId)) && m_root[i + 11] != kFatAttrLongName)
      entry = m_root.data() + i;
  if (!entry) return 0;
  const std::uint32_t head = FatEntryFirstCluster(entry, false);
  if (head < 2) return 0;  // empty: nothing points into it
  const std::uint32_t n0 = m_h.oldClusters;
  if (head - 2 >= n0) return fscore::kCodeCrossLinked;
  try {
    for (std::uint32_t c = head; !FatIsEndOfChain(c); c = FatGetEntry(c, m_h.oldType, m_oldFat.data())) {
      if (c < 2 || c - 2 >= n0 || m_eaChain.size() >= n0) return fscore::kCodeCrossLinked;
      m_eaChain.push_back(c);
    }
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  const std::uint32_t spc = m_h.k0 * m_h.unit, n = static_cast<std::uint32_t>(m_eaChain.size());
  std::uint8_t sector[512];
  if (const std::uint32_t code = ReadEaSectors(0, 1, sector)) return code;
  // Without its signature the name belongs to an ordinary file.
  if (std::memcmp(sector, "ED", 2) != 0) {
    m_eaChain.clear();
    return 0;
  }
  EaFileHead head0{};
  (void)LoadRecord(head0, sector, sizeof sector);
  // Blocks whose base lies at or past the file's end are not in use.
  std::uint32_t used = 0;
  while (used < kEaBlocks && head0.base[used] < n) ++used;
  m_eaUsedBlocks = used;
  m_eaHeaderSectors = 1 + (used + 1) / 2;
  const std::uint32_t headerClusters = (m_eaHeaderSectors + spc - 1) / spc;
  if (headerClusters > n) return fscore::kCodeCrossLinked;
  const std::uint32_t headerUnits = (m_eaHeaderSectors + m_h.unit - 1) / m_h.unit;
  try {
    m_eaHeader.assign(std::size_t{headerUnits} * m_h.unit * 512, 0);
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  if (const std::uint32_t code = ReadEaSectors(0, headerUnits * m_h.unit, m_eaHeader.data())) return code;
  for (std::uint32_t h = 0; h < used * kEaPerBlock; ++h) {
    const std::uint16_t t = zbits::GetLE16(m_eaHeader.data() + 512 + 2 * std::size_t{h});
    if (t == kEaNone) continue;
    const std::uint32_t offset = head0.base[h / kEaPerBlock] + std::uint32_t{t};
    if (offset < headerClusters || offset >= n) return fscore::kCodeCrossLinked;
    if (const std::uint32_t code = ReadEaSectors(offset * spc, 1, sector)) return code;
    EaRecordHead rec{};
    (void)LoadRecord(rec, sector, sizeof sector);
    // The record must be the handle's own and end inside the file.
    const std::uint64_t sectors = (std::uint64_t{rec.listBytes} + offsetof(EaRecordHead, listBytes) + 511) / 512;
    if (std::memcmp(rec.signature, "EA", 2) != 0 || rec.handle != h || rec.listBytes < 4 ||
        std::uint64_t{offset} * spc + sectors > std::uint64_t{n} * spc)
      return fscore::kCodeCrossLinked;
    try {
      m_eaRecords.push_back({offset, static_cast<std::uint32_t>((sectors + spc - 1) / spc), h});
    } catch (const std::bad_alloc&) {
      return fscore::kCodeNoMemory;
    }
  }
  std::sort(m_eaRecords.begin(), m_eaRecords.end(),
            [](const EaRecord& a, const EaRecord& b) { return a.offset < b.offset; });
  for (std::size_t i = 1; i < m_eaRecords.size(); ++i)
    if (m_eaRecords[i].offset < m_eaRecords[i - 1].offset + m_eaRecords[i - 1].clusters)
      return fscore::kCodeCrossLinked;  // two handles share a record, or records overlap
  m_h.eaHead = head;
  m_h.eaUnits = headerUnits;
  return 0;
}

std::uint32_t CFatResize::LayOutEaFile() {
  if (m_h.eaUnits == 0) return 0;
  const std::uint32_t n = static_cast<std::uint32_t>(m_eaChain.size()), k0 = m_h.k0, k1 = m_h.k1;
  const std::int64_t first = RecordOf(m_h.u0 + k0 * (m_h.eaHead - 2));
  if (first < 0 || std::uint64_t(first) + std::uint64_t{n} * k0 > m_moves.size()) return fscore::kCodeInternal;
  // newOffset[x]: the new cluster, from the file's start, of the first
  // position at or after old cluster x that starts a new cluster.
  std::vector<std::uint32_t> newOffset(std::size_t{n} + 1);
  if (k1 == 1) {
    // Smaller clusters: every old cluster starts at a new one.
    for (std::uint32_t x = 0; x <= n; ++x) newOffset[x] = x * k0;
  } else {
    // Larger clusters (one unit is one old cluster): each record starts a
    // new cluster, the one before it ends early.
    std::size_t r = 0;
    std::uint32_t group = 0, fill = 0;
    for (std::uint32_t x = 0; x < n; ++x) {
      const bool starts = r < m_eaRecords.size() && m_eaRecords[r].offset == x;
      if (starts) ++r;
      if (fill == k1 || (starts && fill > 0)) {
        if (starts) m_moves[static_cast<std::size_t>(first) + x - 1].flags |= kRecGroupEnd;
        ++group;
        fill = 0;
      }
      newOffset[x] = fill == 0 ? group : group + 1;
      ++fill;
    }
    newOffset[n] = group + 1;
  }
  const std::uint32_t newSize = newOffset[n];
  if (newSize >= kEaNone) return fscore::kCodeCrossLinked;
  // The bases, then every handle's offset relative to its base.
  std::uint8_t* bases = m_eaHeader.data() + offsetof(EaFileHead, base);
  std::vector<std::uint32_t> newBase(kEaBlocks);
  for (std::uint32_t b = 0; b < kEaBlocks; ++b) {
    const std::uint16_t old = zbits::GetLE16(bases + 2 * b);
    newBase[b] = b < m_eaUsedBlocks ? newOffset[old] : old == kEaNone ? kEaNone : newSize;
    zbits::PutLE16(bases + 2 * b, static_cast<std::uint16_t>(newBase[b]));
  }
  for (const EaRecord& rec : m_eaRecords) {
    const std::uint32_t rel = newOffset[rec.offset] - newBase[rec.handle / kEaPerBlock];
    if (rel >= kEaNone) return fscore::kCodeCrossLinked;
    zbits::PutLE16(m_eaHeader.data() + 512 + 2 * std::size_t{rec.handle}, static_cast<std::uint16_t>(rel));
  }
  m_h.eaBytes = newSize * m_h.newSpc * 512u;
  return 0;
}

std::uint32_t CFatResize::CorrectEaFile() {
  if (m_h.eaUnits == 0) return 0;
  ReportText("Correcting OS/2 extended attributes ...\n");
  const std::uint32_t bytes = m_h.unit * 512;
  // Written again after a power loss: the header's values are absolute.
  std::int64_t i = RecordOf(m_h.u0 + m_h.k0 * (m_h.eaHead - 2));
  for (std::uint32_t k = 0; k < m_h.eaUnits; ++k) {
    if (i < 0) return fscore::kCodeInternal;
    MoveRecord& r = m_moves[static_cast<std::size_t>(i)];
    if (m_copy) r.flags |= kRecMoved;
    if (const EngineError e = UnitIo(WriteFlags(), m_copy ? r.target.Get() : r.source.Get(), 1,
                                     m_eaHeader.data() + std::size_t{k} * bytes))
      return e;
    if (r.flags & kRecChainEnd) break;
    i = RecordOf(r.link);
  }
  return 0;
}

std::uint32_t CFatResize::Plan(const FsVolumeInfo& info) {
  const std::uint8_t oldType = m_h.oldType;
  try {
    m_oldFat.assign(std::size_t{info.fatSectors} * 512, 0);
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  if (const EngineError e = AbsRW(bio::kAbsRetry, &m_drive, std::uint64_t{m_job->firstSector} + info.reservedSectors,
                                  info.fatSectors, m_oldFat.data()))
    return e;
  if (const std::uint32_t code = ReadOldRoot(info)) return code;
  if (const std::uint32_t code = InspectEaFile()) return code;

  const std::uint32_t k0 = m_h.k0, n0 = m_h.oldClusters;
  const auto entry = [&](std::uint32_t c) { return FatGetEntry(c, oldType, m_oldFat.data()); };
  try {
    m_state.assign(std::size_t{m_h.umax} + m_h.k1, kFree);
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  // The old system area below the old data start is free for moves only.
  // Units of old clusters are sources or bad; units behind the new volume
  // stay free (save areas may use them).
  std::vector<std::uint8_t> pointed((n0 + 2 + 7) / 8, 0);
  std::uint32_t dataUnits = 0;
  for (std::uint32_t c = 2; c < n0 + 2; ++c) {
    const std::uint32_t v = entry(c);
    const std::uint32_t u = m_h.u0 + k0 * (c - 2);
    if (v == fscore::kFatFree) continue;
    // A copy does not carry the source's bad clusters: their places on the
    // target are as good as any.
    if (v == fscore::kFatBad && m_copy) continue;
    if (v == fscore::kFatBad) {
      for (std::uint32_t i = 0; i < k0; ++i) {
        m_state[u + i] = kBad;
        m_badUnits.push_back(u + i);
      }
      continue;
    }
    for (std::uint32_t i = 0; i < k0; ++i) m_state[u + i] = kSource;
    dataUnits += k0;
    if (!FatIsEndOfChain(v)) {
      if (v < 2 || v >= n0 + 2) return fscore::kCodeCrossLinked;
      // A cluster that two others point to is a cross-link.
      if ((pointed[v / 8] >> (v % 8)) & 1) return fscore::kCodeCrossLinked;
      pointed[v / 8] |= static_cast<std::uint8_t>(1u << (v % 8));
    }
  }
  // Chain heads in cluster order, each chain's units in chain order.
  try {
    m_moves.reserve(dataUnits);
    for (std::uint32_t head = 2; head < n0 + 2; ++head) {
      const std::uint32_t v = entry(head);
      if (v == fscore::kFatFree || v == fscore::kFatBad || ((pointed[head / 8] >> (head % 8)) & 1)) continue;
      const auto size = m_fileSizes.find(head);
      // Units a file needs; a directory keeps all of its chain.
      std::uint64_t keep = ~std::uint64_t{0};
      // The extended-attribute file keeps every unit: its records count from its start.
      if (size != m_fileSizes.end() && head != m_h.eaHead)
        keep = (std::uint64_t{size->second} + m_h.unit * 512 - 1) / (m_h.unit * 512);
      const bool isDir = size == m_fileSizes.end();
      std::uint64_t n = 0;
      const std::size_t chainStart = m_moves.size();
      for (std::uint32_t c = head; !FatIsEndOfChain(c); c = entry(c)) {
        if (c < 2 || c >= n0 + 2 || m_moves.size() - chainStart > dataUnits) return fscore::kCodeCrossLinked;
        for (std::uint32_t i = 0; i < k0; ++i, ++n) {
          MoveRecord r{};
          r.source = m_h.u0 + k0 * (c - 2) + i;
          r.flags = n >= keep ? kRecDropped : 0;
          m_moves.push_back(r);
        }
      }
      // Links, the chain's end (the last unit kept) and a directory's end.
      std::size_t last = chainStart;
      for (std::size_t i = chainStart; i < m_moves.size(); ++i) {
        if (i + 1 < m_moves.size()) m_moves[i].link = m_moves[i + 1].source.Get();
        if (!(m_moves[i].flags & kRecDropped)) last = i;
      }
      m_moves[last].flags |= kRecChainEnd;
      if (isDir) m_moves[last].flags |= kRecDirEnd;
    }
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  IndexRecords();
  if (const std::uint32_t code = LayOutEaFile()) return code;
  if (const std::uint32_t code = TestAddedArea(info)) return code;
  // Directories in walk order, the FAT32 root first when it stays a chain;
  // step 1 takes them deepest first.
  try {
    if (oldType == fscore::kFsFat32 && m_h.newType == fscore::kFsFat32)
      m_dirs.insert(m_dirs.begin(), ResizeDir{m_h.oldRootCluster, "\\"});
    m_dirOrder.resize(m_dirs.size());
    for (std::uint32_t i = 0; i < m_dirOrder.size(); ++i) m_dirOrder[i] = i;
    std::stable_sort(m_dirOrder.begin(), m_dirOrder.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return m_dirs[a].Depth() > m_dirs[b].Depth(); });
    for (std::uint32_t i : m_dirOrder) m_dirUnits.push_back(m_h.u0 + k0 * (m_dirs[i].cluster - 2));
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  if (Saved() && !m_tempFiles && PlaceSaveAreas() != 0) m_restart = false;
  return PlaceUnits();
}

std::uint32_t CFatResize::TestAddedArea(const FsVolumeInfo& info) {
  // A copy tests the whole target: every unit of it is written new.
  const std::uint32_t oldEnd = m_copy ? 0u : info.totalSectors.Get(), newEnd = m_job->sectorCount;
  if (!(m_job->options & 0x20) || m_dryRun || newEnd <= oldEnd) return 0;
  ReportMessage(750);
  // A bad sector of the added area makes its unit bad: nothing is placed on
  // it and the new table marks its cluster bad.
  return ScanBadSectors(&m_out, std::uint64_t{m_outFirst} + oldEnd, newEnd - oldEnd,
                        [&](std::uint64_t index) -> std::uint32_t {
                          const std::uint64_t sector = oldEnd + index;
                          if (sector < m_h.base) return 0;
                          const std::uint64_t u = (sector - m_h.base) / m_h.unit;
                          if (u >= m_state.size()) return 0;
                          if (m_state[u] == kFree || (m_copy && m_state[u] != kBad)) {
                            m_state[u] = kBad;
                            m_badUnits.push_back(static_cast<std::uint32_t>(u));
                          }
                          ReportBadSector(sector, u >= m_h.u1 ? static_cast<std::uint32_t>((u - m_h.u1) / m_h.k1 + 2) : 0);
                          return 0;
                        });
}

std::uint32_t CFatResize::PlaceSaveAreas() {
  const std::uint32_t slotBytes = m_h.unit * 512;
  const std::uint64_t sizes[kSaveAreaCount] = {
      m_moves.size() * sizeof(MoveRecord),
      sizeof(PlanHeader) + 4 * (m_badUnits.size() + RootClustersNeeded()),
      4 * m_dirUnits.size() + 4,
      m_eaHeader.size(),
      4 + 512 + m_root.size(),
      std::uint64_t{WorkUnits()} * m_h.unit * 512};
  RestartData& r = RestartRecord();
  // Areas go into free units of the old data area or behind it, from the
  // top down: never where the old volume keeps its tables (a job that fails
  // before its first write leaves the old volume as it was), nor where the
  // new tables go.
  std::uint32_t top = static_cast<std::uint32_t>(m_state.size() - m_h.k1);
  const std::uint32_t low = std::max(m_h.u0, m_h.u1);
  for (int i = 0; i < kSaveAreaCount; ++i) {
    const std::uint32_t units = static_cast<std::uint32_t>((sizes[i] + slotBytes - 1) / slotBytes);
    r.saveAreas[i] = SaveArea{};
    if (units == 0) continue;
    bool placed = false;
    while (top >= low + units) {
      const std::uint32_t from = top - units;
      std::uint32_t blocked = 0;
      for (std::uint32_t k = 0; k < units; ++k)
        if (m_state[from + k] != kFree) blocked = from + k + 1;
      if (blocked == 0) {
        for (std::uint32_t k = 0; k < units; ++k) m_state[from + k] = kReserved;
        r.saveAreas[i].firstSector = m_job->firstSector + m_h.base + from * m_h.unit;
        r.saveAreas[i].capacity = units * m_h.unit;
        r.saveAreas[i].length = 0;
        top = from;
        placed = true;
        break;
      }
      top = blocked - 1;
    }
    if (!placed) {
      // Without room for the plan the job has no restart support.
      for (std::uint8_t& s : m_state)
        if (s == kReserved) s = kFree;
      for (SaveArea& a : r.saveAreas) a = SaveArea{};
      return fscore::kCodeDataTooLarge;
    }
  }
  return 0;
}

std::uint32_t CFatResize::PlaceUnits() {
  const std::uint32_t u1 = m_h.u1, k1 = m_h.k1, n1 = m_h.newClusters;
  const std::uint64_t newEnd = std::uint64_t{u1} + std::uint64_t{k1} * n1;  // first unit past the new clusters
  // Targets come from one cursor over the new clusters, low ones first.
  std::uint32_t cursor = 0;
  const auto claimCluster = [&](std::uint32_t* cluster) {
    for (; cursor < n1; ++cursor)
      if (FreeRun(u1 + cursor * k1, k1)) {
        for (std::uint32_t i = 0; i < k1; ++i) m_state[u1 + cursor * k1 + i] = kClaimed;
        *cluster = cursor++;
        return true;
      }
    return false;
  };
  std::size_t i = 0;
  while (i < m_moves.size()) {
    MoveRecord& r = m_moves[i];
    if (r.flags & kRecDropped) {
      ++i;
      continue;
    }
    if (k1 == 1) {
      const std::uint32_t u = r.source;
      if (u >= u1 && u < newEnd && m_state[u] != kBad) {
        r.target = u;
        r.flags |= kRecStays;
      } else {
        std::uint32_t c = 0;
        if (!claimCluster(&c)) return fscore::kCodeDataTooLarge;
        r.target = u1 + c;
      }
      ++i;
      continue;
    }
    // Larger clusters: up to k1 consecutive units of a chain fill one new
    // cluster.
    std::size_t n = 1;
    while (n < k1 && !(m_moves[i + n - 1].flags & (kRecChainEnd | kRecGroupEnd)) && i + n < m_moves.size() &&
           !(m_moves[i + n].flags & kRecDropped))
      ++n;
    const std::uint32_t u = r.source;
    bool stays = u >= u1 && (u - u1) % k1 == 0 && u + k1 <= newEnd;
    for (std::uint32_t k = 0; stays && k < k1; ++k) {
      if (k < n)
        stays = m_moves[i + k].source == u + k && m_state[u + k] != kBad;
      else
        stays = m_state[u + k] == kFree;
    }
    std::uint32_t base = u;
    if (stays) {
      for (std::uint32_t k = static_cast<std::uint32_t>(n); k < k1; ++k) m_state[u + k] = kClaimed;
    } else {
      std::uint32_t c = 0;
      if (!claimCluster(&c)) return fscore::kCodeDataTooLarge;
      base = u1 + c * k1;
    }
    for (std::size_t k = 0; k < n; ++k) {
      m_moves[i + k].target = base + static_cast<std::uint32_t>(k);
      if (stays) m_moves[i + k].flags |= kRecStays;
    }
    i += n;
  }
  // A FAT12/16 root that becomes FAT32's root chain gets new clusters.
  if (m_h.oldType != fscore::kFsFat32 && m_h.newType == fscore::kFsFat32) {
    for (std::uint32_t k = 0; k < RootClustersNeeded(); ++k) {
      std::uint32_t c = 0;
      if (!claimCluster(&c)) return fscore::kCodeDataTooLarge;
      m_rootClusters.push_back(c + 2);
    }
  }
  // The bad units inside the new clusters.
  return 0;
}

std::uint32_t CFatResize::SaveRootArea(bool fixed, bool durable) {
  std::vector<std::uint8_t> area(4 + 512 + m_root.size());
  zbits::PutLE32(area.data(), fixed ? 1 : 0);
  std::memcpy(area.data() + 4, m_oldBoot, 512);
  if (!m_root.empty()) std::memcpy(area.data() + 516, m_root.data(), m_root.size());
  return SaveAreaWrite(kAreaRoot, static_cast<std::uint32_t>(area.size()), area.data(), durable) == 0
             ? 0
             : fscore::kCodeIoError;
}

void CFatResize::CountPlan() {
  m_h.moveCount = static_cast<std::uint32_t>(m_moves.size());
  m_h.dirCount = static_cast<std::uint32_t>(m_dirUnits.size());
  m_h.badCount = static_cast<std::uint32_t>(m_badUnits.size());
  m_h.rootClusterCount = static_cast<std::uint32_t>(m_rootClusters.size());
}

bool CFatResize::PlanHolds() const {
  if (m_h.magic != kPlanMagic || m_h.unit == 0 || m_h.k1 == 0 || m_h.k0 == 0 || !IsFat(m_h.newType) ||
      !IsFat(m_h.oldType))
    return false;
  for (const MoveRecord& r : m_moves)
    if (!(r.flags & kRecDropped) &&
        (r.target < m_h.u1 || (r.target - m_h.u1) / m_h.k1 >= m_h.newClusters || r.source >= m_h.umax + m_h.k1))
      return false;
  return true;
}

std::uint32_t CFatResize::SavePlan() {
  CountPlan();
  std::vector<std::uint8_t> plan(sizeof m_h + 4 * (m_badUnits.size() + m_rootClusters.size()));
  std::memcpy(plan.data(), &m_h, sizeof m_h);
  std::size_t at = sizeof m_h;
  for (std::uint32_t v : m_badUnits) zbits::PutLE32(plan.data() + (at += 4) - 4, v);
  for (std::uint32_t v : m_rootClusters) zbits::PutLE32(plan.data() + (at += 4) - 4, v);
  std::vector<std::uint8_t> dirs(4 * m_dirUnits.size() + 4);
  for (std::size_t i = 0; i < m_dirUnits.size(); ++i) zbits::PutLE32(dirs.data() + 4 * i, m_dirUnits[i]);
  // The areas lie in free space that only the record names: one sync makes
  // them all durable before it is written.
  if (SaveAreaWrite(kAreaMoves, static_cast<std::uint32_t>(m_moves.size() * sizeof(MoveRecord)), m_moves.data(),
                    false) != 0 ||
      SaveAreaWrite(kAreaPlan, static_cast<std::uint32_t>(plan.size()), plan.data(), false) != 0 ||
      SaveAreaWrite(kAreaDirs, static_cast<std::uint32_t>(dirs.size()), dirs.data(), false) != 0 ||
      (!m_eaHeader.empty() &&
       SaveAreaWrite(kAreaEa, static_cast<std::uint32_t>(m_eaHeader.size()), m_eaHeader.data(), false) != 0))
    return fscore::kCodeIoError;
  if (const std::uint32_t code = SaveRootArea(false, false)) return code;
  return SaveAreasSync() == 0 ? 0 : fscore::kCodeIoError;
}

std::uint32_t CFatResize::LoadPlan() {
  std::uint8_t* raw = nullptr;
  std::uint32_t size = 0;
  const auto take = [&](int area) -> std::unique_ptr<std::uint8_t[]> {
    raw = nullptr;
    if (SaveAreaRead(area, &size, &raw) != 0) return nullptr;
    return std::unique_ptr<std::uint8_t[]>(raw ? raw : new (std::nothrow) std::uint8_t[1]);
  };
  auto plan = take(kAreaPlan);
  if (!plan || size < sizeof m_h) return fscore::kCodeBadRestartData;
  std::memcpy(&m_h, plan.get(), sizeof m_h);
  const std::uint64_t want = sizeof m_h + 4ull * (m_h.badCount + std::uint64_t{m_h.rootClusterCount});
  if (m_h.magic != kPlanMagic || size != want) return fscore::kCodeBadRestartData;
  std::size_t at = sizeof m_h;
  for (std::uint32_t i = 0; i < m_h.badCount; ++i, at += 4) m_badUnits.push_back(zbits::GetLE32(plan.get() + at));
  for (std::uint32_t i = 0; i < m_h.rootClusterCount; ++i, at += 4)
    m_rootClusters.push_back(zbits::GetLE32(plan.get() + at));
  auto moves = take(kAreaMoves);
  if (!moves || size != m_h.moveCount * sizeof(MoveRecord)) return fscore::kCodeBadRestartData;
  m_moves.resize(m_h.moveCount);
  if (size) std::memcpy(m_moves.data(), moves.get(), size);
  if (!PlanHolds()) return fscore::kCodeBadRestartData;
  IndexRecords();
  auto dirs = take(kAreaDirs);
  if (!dirs || size != 4 * m_h.dirCount + 4) return fscore::kCodeBadRestartData;
  for (std::uint32_t i = 0; i < m_h.dirCount; ++i) m_dirUnits.push_back(zbits::GetLE32(dirs.get() + 4 * i));
  if (m_h.eaUnits) {
    auto ea = take(kAreaEa);
    if (!ea || size != std::uint64_t{m_h.eaUnits} * m_h.unit * 512) return fscore::kCodeBadRestartData;
    m_eaHeader.assign(ea.get(), ea.get() + size);
  }
  auto root = take(kAreaRoot);
  if (!root || size < 516 || (size - 516) % 32) return fscore::kCodeBadRestartData;
  m_rootFixed = zbits::GetLE32(root.get()) == 1;
  std::memcpy(m_oldBoot, root.get() + 4, 512);
  m_root.assign(root.get() + 516, root.get() + size);
  return 0;
}

}  // namespace fatresize
