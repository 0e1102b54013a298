// The FAT resize's plan in temporary files on another partition (the
// layout: FatResizeStages.h): made and written once the restart record
// names their partition, read back by a resume.
#include "vavezu/fat/FatResizeStages.h"

namespace fatresize {

namespace {

void PutU32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  std::uint8_t b[4];
  zbits::PutLE32(b, v);
  out->insert(out->end(), b, b + 4);
}

// Reads a u32 at *at, moving past it; false past the end.
bool TakeU32(const std::vector<std::uint8_t>& in, std::size_t* at, std::uint32_t* v) {
  // The size test comes first because in.size() - 4 would wrap for a shorter vector. In a 10-byte
  // file a read at 6 succeeds and one at 7 fails, leaving *at and *v as they were.
  if (in.size() < 4 || *at > in.size() - 4) return false;
  *v = zbits::GetLE32(in.data() + *at);
  *at += 4;
  return true;
}

bool ReadWhole(int file, std::vector<std::uint8_t>* out) {
  try {
    out->assign(TempFileBytes(file), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return TempFileRead(file, 0, out->data(), static_cast<std::uint32_t>(out->size()));
}

}  // namespace

// Both sums must match byte for byte what WriteTempFiles appends. They are 64-bit so that a plan
// too large for a 32-bit file size returns false instead of wrapping.
bool CFatResize::TempFileSizes(std::uint32_t* bytes) {
  CountPlan();
  const std::uint64_t datmap = 4 + 4ull * m_badUnits.size() + kMoveListHead + m_moves.size() * sizeof(MoveRecord) +
                               sizeof m_h + 4ull * m_rootClusters.size() + sizeof m_oldBoot + m_eaHeader.size();
  std::uint64_t dirtree = 0;
  for (const ResizeDir& d : m_dirs) dirtree += 4 + d.path.size() + 1;
  if (datmap > 0xFFFFFFFFu || dirtree > 0xFFFFFFFFu) return false;
  bytes[kTempDatMap] = static_cast<std::uint32_t>(datmap);
  bytes[kTempDirTree] = static_cast<std::uint32_t>(dirtree);
  bytes[kTempTreePtr] = static_cast<std::uint32_t>(5 * m_dirOrder.size());
  bytes[kTempSavRoot] = static_cast<std::uint32_t>(m_root.size());
  bytes[kTempWorkCluster] = m_h.k1 * m_h.unit * 512;
  return true;
}

std::uint32_t CFatResize::MakeTempFiles() {
  std::uint32_t bytes[kTempFileCount] = {};
  const bool made = TempFileSizes(bytes) && TempFilesMake(kResizeTempFiles, bytes) == 0;
  if (made && WriteTempFiles() == 0) return 0;
  // A partition that cannot take the files fails the job before the volume
  // is touched; files that cannot be written leave it without restart
  // support.
  TempFilesEnd(false);
  RestartRemove();
  m_restart = false;
  return made ? 0 : fscore::kCodeFileIo;
}

// kTempDatMap holds, in this order, the bad units, the move list behind its six-word head, m_h,
// the root clusters, the old boot sector and m_eaHeader. LoadTempFiles walks the same order with
// no tags to guide it, so a change here needs the same change there and in TempFileSizes.
std::uint32_t CFatResize::WriteTempFiles() {
  std::vector<std::uint8_t> out;
  try {
    // The moves an uncut run makes: in place, those that do not stay.
    std::uint32_t pending = 0, first = static_cast<std::uint32_t>(m_moves.size());
    for (std::uint32_t i = 0; i < m_moves.size(); ++i)
      if (!(m_moves[i].flags & (kRecDropped | kRecStays))) {
        // With records that stay, are dropped, move and move, pending ends at 2 and first at 2.
        // With nothing to move, first stays at the record count.
        if (pending++ == 0) first = i;
      }
    const std::uint32_t listBytes = static_cast<std::uint32_t>(m_moves.size() * sizeof(MoveRecord));
    out.reserve(TempFileBytes(kTempDatMap));
    PutU32(&out, static_cast<std::uint32_t>(m_badUnits.size()));
    for (std::uint32_t u : m_badUnits) PutU32(&out, u);
    for (std::uint32_t v : {static_cast<std::uint32_t>(m_moves.size()), listBytes, listBytes, pending, first,
                            static_cast<std::uint32_t>(first * sizeof(MoveRecord))})
      PutU32(&out, v);
    // The records and m_h go out as they lie in memory and are copied back the same way, so a
    // change to their fields or packing changes the file's format.
    const auto* moves = reinterpret_cast<const std::uint8_t*>(m_moves.data());
    out.insert(out.end(), moves, moves + listBytes);
    const auto* head = reinterpret_cast<const std::uint8_t*>(&m_h);
    out.insert(out.end(), head, head + sizeof m_h);
    for (std::uint32_t c : m_rootClusters) PutU32(&out, c);
    out.insert(out.end(), m_oldBoot, m_oldBoot + sizeof m_oldBoot);
    out.insert(out.end(), m_eaHeader.begin(), m_eaHeader.end());
    if (!TempFileWrite(kTempDatMap, 0, out.data(), static_cast<std::uint32_t>(out.size()))) return fscore::kCodeFileIo;

    std::vector<std::uint32_t> offsets;
    out.clear();
    for (const ResizeDir& d : m_dirs) {
      // Offsets are kept by index in m_dirs because kTempTreePtr lists the directories in
      // m_dirOrder instead. A first path of 3 bytes takes 4 + 3 + 1 = 8 bytes, so the second
      // record starts at 8.
      offsets.push_back(static_cast<std::uint32_t>(out.size()));
      PutU32(&out, d.cluster);
      out.insert(out.end(), d.path.begin(), d.path.end());
      out.push_back(0);
    }
    if (!TempFileWrite(kTempDirTree, 0, out.data(), static_cast<std::uint32_t>(out.size()))) return fscore::kCodeFileIo;
    out.clear();
    for (std::uint32_t i : m_dirOrder) {
      // The depth has one byte, so deeper levels are stored as 255. LoadTempFiles skips this byte
      // and uses just the offset behind it.
      out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(m_dirs[i].Depth(), 255)));
      PutU32(&out, offsets[i]);
    }
    if (!TempFileWrite(kTempTreePtr, 0, out.data(), static_cast<std::uint32_t>(out.size()))) return fscore::kCodeFileIo;
    if (SaveRootDir(m_root.data(), static_cast<std::uint32_t>(m_root.size() / 32)) != 0) return fscore::kCodeFileIo;
    out.assign(TempFileBytes(kTempWorkCluster), 0);
    if (!TempFileWrite(kTempWorkCluster, 0, out.data(), static_cast<std::uint32_t>(out.size())))
      return fscore::kCodeFileIo;
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  return 0;
}

// Members are filled while the checks run, so a nonzero return can leave the plan partly loaded
// and not fit for use.
std::uint32_t CFatResize::LoadTempFiles() {
  std::vector<std::uint8_t> datmap, dirtree, treeptr;
  if (!ReadWhole(kTempDatMap, &datmap) || !ReadWhole(kTempDirTree, &dirtree) || !ReadWhole(kTempTreePtr, &treeptr))
    return fscore::kCodeFileIo;
  std::uint8_t* root = nullptr;
  std::uint32_t rootEntries = 0;
  if (const int code = LoadRootDir(&root, &rootEntries)) return static_cast<std::uint32_t>(code);
  const std::unique_ptr<std::uint8_t[]> owned(root);
  try {
    m_root.assign(root, root + std::size_t{rootEntries} * 32);
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  // The files come from the disk: every count is held against the bytes.
  std::size_t at = 0;
  std::uint32_t bad = 0, moves = 0, listBytes = 0, v = 0;
  // Dividing the bytes left avoids an overflowing product, and the bound comes before resize so
  // that a damaged count cannot ask for a huge allocation. A 40-byte file has 36 bytes after the
  // count and so admits at most 9 units.
  if (!TakeU32(datmap, &at, &bad) || bad > (datmap.size() - at) / 4) return fscore::kCodeBadRestartData;
  try {
    m_badUnits.resize(bad);
    for (std::uint32_t& u : m_badUnits) (void)TakeU32(datmap, &at, &u);
    if (!TakeU32(datmap, &at, &moves) || !TakeU32(datmap, &at, &listBytes) ||
        std::uint64_t{moves} * sizeof(MoveRecord) != listBytes)
      return fscore::kCodeBadRestartData;
    // The repeated list size, the pending count, the first pending index and its byte offset are
    // not used here, but have to be stepped over.
    for (int k = 0; k < 4; ++k)
      if (!TakeU32(datmap, &at, &v)) return fscore::kCodeBadRestartData;
    if (datmap.size() - at < std::uint64_t{listBytes} + sizeof m_h) return fscore::kCodeBadRestartData;
    m_moves.resize(moves);
    if (listBytes) std::memcpy(m_moves.data(), datmap.data() + at, listBytes);
    at += listBytes;
    std::memcpy(&m_h, datmap.data() + at, sizeof m_h);
    at += sizeof m_h;
    // m_h is raw bytes from the file, so it is checked before its fields size anything below, and
    // its counts must agree with those stored ahead of it.
    if (!PlanHolds() || m_h.badCount != bad || m_h.moveCount != moves) return fscore::kCodeBadRestartData;
    const std::uint64_t eaBytes = std::uint64_t{m_h.eaUnits} * m_h.unit * 512;
    // The rest must fit exactly, neither short nor long: this lets the reads below go unchecked
    // and m_eaHeader take whatever remains.
    if (datmap.size() - at != 4ull * m_h.rootClusterCount + sizeof m_oldBoot + eaBytes)
      return fscore::kCodeBadRestartData;
    m_rootClusters.resize(m_h.rootClusterCount);
    for (std::uint32_t& c : m_rootClusters) (void)TakeU32(datmap, &at, &c);
    std::memcpy(m_oldBoot, datmap.data() + at, sizeof m_oldBoot);
    at += sizeof m_oldBoot;
    m_eaHeader.assign(datmap.begin() + static_cast<std::ptrdiff_t>(at), datmap.end());
    IndexRecords();
    // Step 1's order: each record of the directory order names one of the
    // directory list, whose first cluster is one of the old volume's.
    if (treeptr.size() != 5ull * m_h.dirCount) return fscore::kCodeBadRestartData;
    for (std::size_t k = 0; k < treeptr.size(); k += 5) {
      const std::uint32_t offset = zbits::GetLE32(treeptr.data() + k + 1);
      // The smallest record is 5 bytes, a cluster number and an empty path's zero byte. The search
      // makes sure that the path ends inside the file.
      if (dirtree.size() < 5 || offset > dirtree.size() - 5 ||
          std::find(dirtree.begin() + offset + 4, dirtree.end(), 0) == dirtree.end())
        return fscore::kCodeBadRestartData;
      const std::uint32_t cluster = zbits::GetLE32(dirtree.data() + offset);
      if (cluster < 2 || cluster - 2 >= m_h.oldClusters) return fscore::kCodeBadRestartData;
      // Clusters count from 2: with u0 = 10 and k0 = 4, cluster 5 gives unit 10 + 4 * 3 = 22.
      m_dirUnits.push_back(m_h.u0 + m_h.k0 * (cluster - 2));
    }
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  if (TempFileBytes(kTempWorkCluster) != m_h.k1 * m_h.unit * 512) return fscore::kCodeBadRestartData;
  // The root's entries are saved as the old volume has them: once step 1
  // has recorded them rewritten, they are rewritten here the same way.
  const std::uint32_t step = m_job->resumeStep, position = m_job->resumePosition;
  m_rootFixed = step > 1 || (step == 1 && position == kRootFixed);
  if (m_rootFixed) FixDirEntries(m_root.data(), static_cast<std::uint32_t>(m_root.size() / 32));
  return 0;
}

}  // namespace fatresize
