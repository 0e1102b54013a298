// The FAT resize: a new size, cluster size or FAT type for a FAT volume in
// place, planned in full before the first write and carried out in steps
// that survive a power loss.
//
// Data are counted in units of the smaller of the old and the new cluster
// size, from the lower of the two data starts. Every unit of every chain
// gets a move record (where it is, the next unit of its chain, where it
// goes). A target is never a place that holds data of the old volume, so the
// moves can be repeated after a power loss in any number and order without
// reading a unit that another move overwrote.
//
// Steps: 0 plan (and save the plan into free space), 1 rewrite the cluster
// numbers in every directory where it stands, 2 move the units, 3 clear the
// tails of directory clusters that grew, 4 write the new FATs, root
// directory and boot sector. The restart record keeps the step and the exact
// position within it.
//
// A copy onto another partition reads the source and writes only the
// target: directories go straight to their new places in step 1, every
// other unit in step 2. Since the source never changes, a copy cut short is
// resumed by planning and copying again.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "bio/BlockDevices.h"
#include "bio/SectorCopy.h"
#include "common/FatRecords.h"
#include "vavezu/core/CoreReport.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fat/FatCache.h"
#include "vavezu/fat/FatVolume.h"
#include "vavezu/core/Restart.h"
#include "vavezu/fat/FatEngine.h"
#include "vavezu/core/BootSector.h"
#include "vavezu/core/CoreSettings.h"
#include "vavezu/fat/FatLayout.h"
#include "vavezu/core/SurfaceScan.h"

namespace {

using fscore::IsFat;

// Move record flags.
constexpr std::uint8_t kRecChainEnd = 0x01;
constexpr std::uint8_t kRecGroupEnd = 0x02;  // the next unit starts a new cluster (larger clusters)
constexpr std::uint8_t kRecDropped = 0x04;   // not carried over (past the end of its file)
constexpr std::uint8_t kRecDirEnd = 0x08;    // last unit of a directory's chain
constexpr std::uint8_t kRecStays = 0x20;     // target equals source
constexpr std::uint8_t kRecMoved = 0x40;     // a copy wrote it in step 1

struct ZPACKED MoveRecord {
  std::uint8_t flags;
  LE32 source;
  LE32 link;  // source unit of the next unit of the chain (unused at its end)
  LE32 target;
};
ZRECORD_SIZE(MoveRecord, 13);

constexpr std::uint32_t kPlanMagic = 0x5A535246;  // "FRSZ"

// What steps 1-4 need besides the move list; saved with it.
struct ZPACKED PlanHeader {
  LE32 magic;
  LE32 d0, d1, unit, k0, k1, base, u0, u1, umax;
  LE32 oldClusters, newClusters, newFatSectors, newReserved, newRootEntries, newTotal;
  std::uint8_t oldType, newType, fatCount, newSpc;
  LE32 oldRootCluster;
  LE32 moveCount, dirCount, badCount, rootClusterCount;
  // The OS/2 extended-attribute file: its first old cluster, its size after
  // the change and the units of its rewritten header (0: nothing to correct).
  LE32 eaHead, eaBytes, eaUnits;
};
ZRECORD_SIZE(PlanHeader, 100);

// The OS/2 extended-attribute file "EA DATA. SF" of FAT12/16 volumes. Its
// first sector holds the bases of up to 240 blocks of 128 handles; then come
// the blocks, two a sector, of 16-bit cluster offsets (relative to their
// block's base, 0xFFFF for none). Each offset names the cluster, counted
// from the file's start, where the handle's attribute record begins.
constexpr char kEaFileName[] = "EA DATA  SF";
constexpr std::uint32_t kEaBlocks = 240;
constexpr std::uint32_t kEaPerBlock = 128;
constexpr std::uint16_t kEaNone = 0xFFFF;
struct ZPACKED EaFileHead {
  char signature[2];  // "ED"
  std::uint8_t unused2[30];
  LE16 base[kEaBlocks];
};
ZRECORD_SIZE(EaFileHead, 512);
ZRECORD_OFFSET(EaFileHead, base, 32);

struct ZPACKED EaRecordHead {
  char signature[2];  // "EA"
  LE16 handle;
  LE32 flags;
  char owner[14];     // the name of the file whose attributes these are
  LE16 unused22;
  LE32 listBytes;     // the attribute list, from here on, these four bytes included
};
ZRECORD_SIZE(EaRecordHead, 28);
ZRECORD_OFFSET(EaRecordHead, listBytes, 24);

// Save areas of the plan (restart record slots).
constexpr int kAreaMoves = 0;
constexpr int kAreaPlan = 1;
constexpr int kAreaDirs = 2;
constexpr int kAreaEa = 3;
constexpr int kAreaRoot = kSaveRootDir;
constexpr int kAreaWork = kSaveWorkBuffer;

// Positions of step 1 beyond the directory units.
constexpr std::uint32_t kRootFixed = 0xFFFE0000;

// Unit states of the planner.
enum : std::uint8_t { kFree = 0, kSource = 1, kClaimed = 2, kReserved = 3, kBad = 4 };

constexpr std::uint32_t kMoveBufferBytes = 128 * 1024;

// The scan that checks the old volume also lists what the plan needs: the
// first cluster and size of every file, and every directory.
class CResizeScan : public CFatVolume {
 public:
  EngineError OnEntry(const FatCurrentEntry* e) override {
    if (!e) return zerr::kSuccess;
    const std::uint8_t* raw = m_dirBuffer.data() + e->offset;
    if (e->dirCluster == m_rootCluster && std::memcmp(raw, "EA DATA  SF", 11) == 0) eaFile = true;
    if (e->firstCluster < 2) return zerr::kSuccess;
    try {
      if (raw[11] & kFatAttrDirectory)
        dirs.push_back(e->firstCluster);
      else
        fileSizes[e->firstCluster] = zbits::GetLE32(raw + 28);
    } catch (const std::bad_alloc&) {
      return zerr::kNoMemory;
    }
    return zerr::kSuccess;
  }
  std::vector<std::uint32_t> dirs;
  std::unordered_map<std::uint32_t, std::uint32_t> fileSizes;
  bool eaFile = false;  // the root holds the OS/2 extended-attribute file
};

class CFatResize {
 public:
  explicit CFatResize(FsJobParams* job) : m_job(job) {}
  std::uint32_t Run();
  // The plan alone, on a probed volume: reads, writes nothing.
  std::uint32_t DryRun(const FsVolumeInfo& info);

 private:
  // ---- planning ----
  std::uint32_t Layout(const FsVolumeInfo& info);
  std::uint32_t ScanOld();
  // Not supported: a cluster-size change of a FAT32 volume, or to FAT32,
  // with the OS/2 extended-attribute file.
  std::uint32_t CheckEaFile() const;
  std::uint32_t Plan(const FsVolumeInfo& info);
  // The extended-attribute file of a FAT12/16 volume whose cluster size
  // changes: its header and records read and checked (8 when they do not
  // hold together), then its records aligned to the new clusters and its
  // header rewritten in memory.
  std::uint32_t InspectEaFile();
  std::uint32_t ReadEaSectors(std::uint32_t first, std::uint32_t count, std::uint8_t* buffer) const;
  std::uint32_t LayOutEaFile();
  // Step 1: the rewritten header goes where its units stand (a copy: to
  // their new places).
  std::uint32_t CorrectEaFile();
  std::uint32_t ReadOldRoot(const FsVolumeInfo& info);
  std::uint32_t PlaceSaveAreas();
  // The surface test of the sectors a grow adds (options bit 5).
  std::uint32_t TestAddedArea(const FsVolumeInfo& info);
  std::uint32_t PlaceUnits();
  bool FreeRun(std::uint32_t first, std::uint32_t count) const;
  std::uint32_t SavePlan();
  std::uint32_t LoadPlan();

  // ---- steps ----
  std::uint32_t FixDirectories();
  std::uint32_t DirectoryUnits(std::vector<std::uint32_t>* units) const;
  // Directory units rewritten per buffer of step 1.
  std::uint32_t WorkUnits() const { return std::max<std::uint32_t>(1, kMoveBufferBytes / (m_h.unit * 512)); }
  void FixDirEntries(std::uint8_t* entries, std::uint32_t count);
  std::uint32_t MoveData();
  std::uint32_t CleanClusters();
  std::uint32_t WriteTables();
  std::uint32_t WriteBootSector();

  // ---- services ----
  EngineError UnitIo(std::uint32_t flags, std::uint32_t unit, std::uint32_t count, void* buffer);
  std::uint32_t NewClusterOfUnit(std::uint32_t unit) const;
  std::uint32_t NewClusterOfOld(std::uint32_t cluster) const {
    return NewClusterOfUnit(m_h.u0 + m_h.k0 * (cluster - 2));
  }
  std::int64_t RecordOf(std::uint32_t sourceUnit) const {
    const auto it = m_bySource.find(sourceUnit);
    return it == m_bySource.end() ? -1 : static_cast<std::int64_t>(it->second);
  }
  void IndexRecords();
  // Records the step and exact position; the record reaches the disk
  // before the write it protects.
  void SetPosition(std::uint32_t step, std::uint32_t position);
  std::uint32_t WriteFlags() const { return (m_job->options & 0x40) ? bio::kAbsWrite | bio::kAbsVerify : bio::kAbsWrite | bio::kAbsRetry; }
  std::uint32_t SaveRootArea(bool fixed);
  // Clusters of the new FAT32 root chain when the root was a fixed region.
  std::uint32_t RootClustersNeeded() const {
    if (m_h.oldType == fscore::kFsFat32 || m_h.newType != fscore::kFsFat32) return 0;
    const std::uint32_t bytes = m_h.newSpc * 512u;
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>((m_root.size() + bytes - 1) / bytes));
  }

  FsJobParams* m_job;
  DriveParams m_drive{};
  // Where units, tables and the boot sector are written: the source in
  // place, the target partition in copy mode.
  DriveParams m_out{};
  std::uint32_t m_outFirst = 0;
  bool m_copy = false;
  bool m_restart = false;
  // The plan lives in save areas of the volume (in place only).
  bool Saved() const { return m_restart && !m_copy; }
  PlanHeader m_h{};
  std::vector<MoveRecord> m_moves;
  std::unordered_map<std::uint32_t, std::uint32_t> m_bySource;
  std::vector<std::uint32_t> m_dirUnits;   // first source unit of each directory, in order
  std::vector<std::uint32_t> m_badUnits;
  std::vector<std::uint32_t> m_rootClusters;  // new clusters of a root that becomes a chain
  std::vector<std::uint8_t> m_root;           // root entries held in memory (fixed region or a chain that ends)
  bool m_rootFixed = false;
  std::uint8_t m_oldBoot[512] = {};
  std::vector<std::uint8_t> m_state;          // per unit, while planning
  std::vector<std::uint8_t> m_oldFat;
  std::unordered_map<std::uint32_t, std::uint32_t> m_fileSizes;
  std::vector<std::uint32_t> m_dirClusters;
  bool m_eaFile = false;
  struct EaRecord {
    std::uint32_t offset;    // first old cluster, from the file's start
    std::uint32_t clusters;  // old clusters it spans
    std::uint32_t handle;
  };
  std::vector<std::uint32_t> m_eaChain;    // old clusters of the file
  std::vector<EaRecord> m_eaRecords;       // by offset
  std::vector<std::uint8_t> m_eaHeader;    // the header's units, rewritten by LayOutEaFile
  std::uint32_t m_eaHeaderSectors = 0, m_eaUsedBlocks = 0;
  bool m_dryRun = false;  // the plan only: nothing is tested or written
};

EngineError CFatResize::UnitIo(std::uint32_t flags, std::uint32_t unit, std::uint32_t count, void* buffer) {
  const bool write = flags & bio::kAbsWrite;
  const std::uint64_t sector = std::uint64_t{write ? m_outFirst : m_job->firstSector.Get()} + m_h.base +
                               std::uint64_t{unit} * m_h.unit;
  return AbsRW(flags, write ? &m_out : &m_drive, sector, count * m_h.unit, buffer);
}

std::uint32_t CFatResize::NewClusterOfUnit(std::uint32_t unit) const {
  const std::int64_t i = RecordOf(unit);
  if (i < 0 || (m_moves[i].flags & kRecDropped)) return 0;
  return (m_moves[i].target - m_h.u1) / m_h.k1 + 2;
}

void CFatResize::IndexRecords() {
  m_bySource.clear();
  m_bySource.reserve(m_moves.size());
  for (std::uint32_t i = 0; i < m_moves.size(); ++i) m_bySource[m_moves[i].source] = i;
}

void CFatResize::SetPosition(std::uint32_t step, std::uint32_t position) {
  m_job->resumeStep = static_cast<std::uint8_t>(step);
  m_job->resumePosition = position;
  // A copy resumes from its start: its record keeps step 0.
  if (!Saved()) return;
  RestartRecord().stepState[0] = position;
  RestartSetProgress(step, position);
  RestartWriteRecord();
}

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
  m_dirClusters = std::move(scan.dirs);
  m_eaFile = scan.eaFile;
  return 0;
}

std::uint32_t CFatResize::CheckEaFile() const {
  // The OS/2 extended-attribute file finds its records by cluster offsets;
  // their correction is built for FAT12/16 volumes, where that file lives.
  const bool fat32 = m_h.oldType == fscore::kFsFat32 || m_h.newType == fscore::kFsFat32;
  return m_eaFile && fat32 && m_h.k0 != m_h.k1 ? zerr::kInvalidOpcode : 0;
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
  // Directories in walk order, the FAT32 root first when it stays a chain.
  if (oldType == fscore::kFsFat32 && m_h.newType == fscore::kFsFat32)
    m_dirUnits.push_back(m_h.u0 + k0 * (m_h.oldRootCluster - 2));
  for (std::uint32_t c : m_dirClusters) m_dirUnits.push_back(m_h.u0 + k0 * (c - 2));
  if (Saved() && PlaceSaveAreas() != 0) m_restart = false;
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

std::uint32_t CFatResize::SaveRootArea(bool fixed) {
  std::vector<std::uint8_t> area(4 + 512 + m_root.size());
  zbits::PutLE32(area.data(), fixed ? 1 : 0);
  std::memcpy(area.data() + 4, m_oldBoot, 512);
  if (!m_root.empty()) std::memcpy(area.data() + 516, m_root.data(), m_root.size());
  return SaveAreaWrite(kAreaRoot, static_cast<std::uint32_t>(area.size()), area.data()) == 0 ? 0
                                                                                              : fscore::kCodeIoError;
}

std::uint32_t CFatResize::SavePlan() {
  m_h.moveCount = static_cast<std::uint32_t>(m_moves.size());
  m_h.dirCount = static_cast<std::uint32_t>(m_dirUnits.size());
  m_h.badCount = static_cast<std::uint32_t>(m_badUnits.size());
  m_h.rootClusterCount = static_cast<std::uint32_t>(m_rootClusters.size());
  std::vector<std::uint8_t> plan(sizeof m_h + 4 * (m_badUnits.size() + m_rootClusters.size()));
  std::memcpy(plan.data(), &m_h, sizeof m_h);
  std::size_t at = sizeof m_h;
  for (std::uint32_t v : m_badUnits) zbits::PutLE32(plan.data() + (at += 4) - 4, v);
  for (std::uint32_t v : m_rootClusters) zbits::PutLE32(plan.data() + (at += 4) - 4, v);
  std::vector<std::uint8_t> dirs(4 * m_dirUnits.size() + 4);
  for (std::size_t i = 0; i < m_dirUnits.size(); ++i) zbits::PutLE32(dirs.data() + 4 * i, m_dirUnits[i]);
  if (SaveAreaWrite(kAreaMoves, static_cast<std::uint32_t>(m_moves.size() * sizeof(MoveRecord)), m_moves.data()) != 0 ||
      SaveAreaWrite(kAreaPlan, static_cast<std::uint32_t>(plan.size()), plan.data()) != 0 ||
      SaveAreaWrite(kAreaDirs, static_cast<std::uint32_t>(dirs.size()), dirs.data()) != 0 ||
      (!m_eaHeader.empty() &&
       SaveAreaWrite(kAreaEa, static_cast<std::uint32_t>(m_eaHeader.size()), m_eaHeader.data()) != 0))
    return fscore::kCodeIoError;
  return SaveRootArea(false);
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
  if (m_h.magic != kPlanMagic || size != want || m_h.unit == 0 || m_h.k1 == 0 || m_h.k0 == 0 ||
      !IsFat(m_h.newType) || !IsFat(m_h.oldType))
    return fscore::kCodeBadRestartData;
  std::size_t at = sizeof m_h;
  for (std::uint32_t i = 0; i < m_h.badCount; ++i, at += 4) m_badUnits.push_back(zbits::GetLE32(plan.get() + at));
  for (std::uint32_t i = 0; i < m_h.rootClusterCount; ++i, at += 4)
    m_rootClusters.push_back(zbits::GetLE32(plan.get() + at));
  auto moves = take(kAreaMoves);
  if (!moves || size != m_h.moveCount * sizeof(MoveRecord)) return fscore::kCodeBadRestartData;
  m_moves.resize(m_h.moveCount);
  if (size) std::memcpy(m_moves.data(), moves.get(), size);
  for (const MoveRecord& r : m_moves)
    if (!(r.flags & kRecDropped) &&
        (r.target < m_h.u1 || (r.target - m_h.u1) / m_h.k1 >= m_h.newClusters || r.source >= m_h.umax + m_h.k1))
      return fscore::kCodeBadRestartData;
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

// ---- steps -------------------------------------------------------------------------

void CFatResize::FixDirEntries(std::uint8_t* entries, std::uint32_t count) {
  const bool oldFat32 = m_h.oldType == fscore::kFsFat32, newFat32 = m_h.newType == fscore::kFsFat32;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* e = entries + std::size_t{i} * 32;
    // A 0 byte ends the directory: what follows it is stale.
    if (e[0] == 0) break;
    if (e[0] == kFatDeletedEntry || e[11] == kFatAttrLongName || (e[11] & kFatAttrVolumeId)) continue;
    const std::uint32_t c = FatEntryFirstCluster(e, oldFat32);
    std::uint32_t n = 0;
    if (c < 2) continue;
    // The extended-attribute file is whole new clusters long.
    if (m_h.eaUnits && c == m_h.eaHead && std::memcmp(e, kEaFileName, 11) == 0) zbits::PutLE32(e + 28, m_h.eaBytes);
    if (oldFat32 && c == m_h.oldRootCluster && !newFat32) {
      n = 0;  // ".." of a child of the root that becomes the fixed region
    } else {
      n = c - 2 < m_h.oldClusters ? NewClusterOfOld(c) : 0;
      if (n == 0) {
        e[0] = kFatDeletedEntry;
        continue;
      }
    }
    zbits::PutLE16(e + 26, static_cast<std::uint16_t>(n));
    if (oldFat32 || newFat32) zbits::PutLE16(e + 20, static_cast<std::uint16_t>(newFat32 ? n >> 16 : 0));
  }
}

std::uint32_t CFatResize::DirectoryUnits(std::vector<std::uint32_t>* units) const {
  for (std::uint32_t first : m_dirUnits) {
    std::int64_t i = RecordOf(first);
    while (true) {
      if (i < 0 || units->size() > m_moves.size()) return fscore::kCodeInternal;
      try {
        units->push_back(m_moves[i].source);
      } catch (const std::bad_alloc&) {
        return fscore::kCodeNoMemory;
      }
      if (m_moves[i].flags & kRecChainEnd) break;
      // Dropped units never belong to a directory.
      i = RecordOf(m_moves[i].link);
    }
  }
  return 0;
}

std::uint32_t CFatResize::FixDirectories() {
  ReportText("Dir structure correction ...\n");
  const std::uint32_t bytes = m_h.unit * 512;
  // Directory units in walk order, rewritten a buffer at a time: the
  // position is twice the first unit of the buffer, plus one while the
  // rewritten buffer is saved but not all written back.
  std::vector<std::uint32_t> units;
  if (const std::uint32_t code = DirectoryUnits(&units)) return code;
  const std::uint32_t perBuffer = WorkUnits();
  std::vector<std::uint8_t> buf(std::size_t{perBuffer} * bytes);
  std::vector<std::uint32_t> copyTargets(m_copy ? perBuffer : 0);
  const std::uint32_t start = m_job->resumeStep == 1 ? m_job->resumePosition.Get() : 0;
  for (std::uint32_t p = 0; p < units.size() && start != kRootFixed; p += perBuffer) {
    const std::uint32_t n = std::min<std::uint32_t>(perBuffer, static_cast<std::uint32_t>(units.size() - p));
    if (start >= 2 * (p + n)) continue;
    if (start == 2 * p + 1) {
      if (LoadWorkBuffer(n * m_h.unit, buf.data()) != 0) return fscore::kCodeBadRestartData;
    } else {
      for (std::uint32_t k = 0; k < n; ++k) {
        if (const EngineError e = UnitIo(bio::kAbsRetry, units[p + k], 1, buf.data() + std::size_t{k} * bytes)) return e;
        FixDirEntries(buf.data() + std::size_t{k} * bytes, bytes / 32);
      }
      if (Saved() && SaveWorkBuffer(n * m_h.unit, buf.data()) != 0) return fscore::kCodeIoError;
      SetPosition(1, 2 * p + 1);
    }
    // Back where each unit stands (a copy: to its new place on the target),
    // a run of neighbours at a time.
    std::uint32_t* dest = units.data() + p;
    if (m_copy) {
      for (std::uint32_t k = 0; k < n; ++k) {
        MoveRecord& r = m_moves[static_cast<std::size_t>(RecordOf(units[p + k]))];
        r.flags |= kRecMoved;
        copyTargets[k] = r.target;
      }
      dest = copyTargets.data();
    }
    for (std::uint32_t k = 0; k < n;) {
      std::uint32_t run = 1;
      while (k + run < n && dest[k + run] == dest[k] + run) ++run;
      if (const EngineError e = UnitIo(WriteFlags(), dest[k], run, buf.data() + std::size_t{k} * bytes)) return e;
      k += run;
    }
    SetPosition(1, 2 * (p + n));
  }
  if (!m_rootFixed) {
    FixDirEntries(m_root.data(), static_cast<std::uint32_t>(m_root.size() / 32));
    m_rootFixed = true;
    if (Saved() && SaveRootArea(true) != 0) return fscore::kCodeIoError;
  }
  SetPosition(1, kRootFixed);
  return CorrectEaFile();
}

std::uint32_t CFatResize::MoveData() {
  ReportText("Data moving ...\n");
  ReportBeginPercent();
  const std::uint32_t unitBytes = m_h.unit * 512, k1 = m_h.k1;
  // The buffer holds whole new clusters; the units are taken in the order of
  // their targets, so a batch is one run of new clusters, written in one
  // transfer, its sources read in runs. The units of a moved cluster that no
  // data fills are written as zeros (they were claimed with it).
  const std::uint32_t perBuffer = std::max<std::uint32_t>(k1, kMoveBufferBytes / unitBytes / k1 * k1);
  std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[std::size_t{perBuffer} * unitBytes]);
  if (!buf) return fscore::kCodeNoMemory;
  // In place, units that stay are not touched and the targets of the others
  // rise along the list (the position is a record index). A copy writes
  // every unit that step 1 did not, sorted by target.
  const std::uint8_t skip = m_copy ? kRecDropped | kRecMoved : kRecDropped | kRecStays;
  std::vector<std::uint32_t> order;
  try {
    for (std::uint32_t i = 0; i < m_moves.size(); ++i)
      if (!(m_moves[i].flags & skip)) order.push_back(i);
  } catch (const std::bad_alloc&) {
    return fscore::kCodeNoMemory;
  }
  if (m_copy)
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t x, std::uint32_t y) { return m_moves[x].target < m_moves[y].target; });
  const std::uint32_t from = m_job->resumeStep == 2 ? m_job->resumePosition.Get() : 0;
  std::size_t i = std::lower_bound(order.begin(), order.end(), from) - order.begin();
  if (m_copy) i = 0;
  const auto rec = [&](std::size_t k) -> const MoveRecord& { return m_moves[order[k]]; };
  std::uint32_t lastPercent = 101;
  while (i < order.size()) {
    const std::uint32_t first = m_h.u1 + (rec(i).target - m_h.u1) / k1 * k1;
    std::uint32_t end = first + k1;  // one past the batch's last unit
    std::size_t j = i + 1;
    for (; j < order.size(); ++j) {
      const MoveRecord& q = rec(j);
      if (q.target < end) continue;  // in the batch's last cluster
      const std::uint32_t cluster = m_h.u1 + (q.target - m_h.u1) / k1 * k1;
      if (cluster != end || cluster + k1 - first > perBuffer) break;
      end = cluster + k1;
    }
    SetPosition(2, order[i]);
    std::memset(buf.get(), 0, std::size_t{end - first} * unitBytes);
    for (std::size_t k = i; k < j;) {
      std::size_t n = 1;
      while (k + n < j && rec(k + n).source == rec(k).source + n && rec(k + n).target == rec(k).target + n) ++n;
      std::uint8_t* slot = buf.get() + std::size_t{rec(k).target - first} * unitBytes;
      if (const EngineError e = UnitIo(bio::kAbsRetry, rec(k).source, static_cast<std::uint32_t>(n), slot)) return e;
      k += n;
    }
    if (const EngineError e = UnitIo(WriteFlags(), first, end - first, buf.get())) return e;
    i = j;
    const std::uint32_t percent = static_cast<std::uint32_t>(i * 100 / order.size());
    if (percent != lastPercent) ReportProgress(percent, 100, 0);
    lastPercent = percent;
  }
  ReportEndPercent();
  SetPosition(3, 0);
  return 0;
}

std::uint32_t CFatResize::CleanClusters() {
  if (m_h.k1 > 1) {
    ReportText("Cleaning clusters ...\n");
    std::vector<std::uint8_t> zero(std::size_t{m_h.k1 - 1} * m_h.unit * 512, 0);
    for (const MoveRecord& r : m_moves) {
      if (!(r.flags & kRecDirEnd) || (r.flags & kRecDropped)) continue;
      const std::uint32_t inCluster = (r.target - m_h.u1) % m_h.k1;
      if (inCluster + 1 == m_h.k1) continue;
      if (const EngineError e = UnitIo(WriteFlags(), r.target + 1, m_h.k1 - 1 - inCluster, zero.data())) return e;
    }
  }
  SetPosition(4, 0);
  return 0;
}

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
  const std::uint32_t flags = bio::kAbsWrite | bio::kAbsRetry | bio::kAbsVerify;
  if (m_copy) {
    // The boot area behind the boot sector (FAT32's information sector,
    // backup and boot code) as far as both volumes have one.
    const std::uint32_t oldReserved = zbits::GetLE16(m_oldBoot + 14);
    const std::uint32_t n = std::min(oldReserved, m_h.newReserved.Get());
    if (n > 1) {
      std::vector<std::uint8_t> area(std::size_t{n - 1} * 512);
      if (const EngineError e = AbsRW(bio::kAbsRetry, &m_drive, std::uint64_t{m_job->firstSector} + 1, n - 1, area.data()))
        return e;
      if (const EngineError e = AbsRW(flags, &m_out, std::uint64_t{m_outFirst} + 1, n - 1, area.data())) return e;
    }
  }
  for (std::uint32_t copy = 0; copy < m_h.fatCount; ++copy) {
    const std::uint64_t at = std::uint64_t{m_outFirst} + m_h.newReserved + std::uint64_t{copy} * m_h.newFatSectors;
    for (std::uint32_t s = 0; s < m_h.newFatSectors; s += 256) {
      const std::uint32_t n = std::min<std::uint32_t>(256, m_h.newFatSectors - s);
      if (const EngineError e = AbsRW(flags, &m_out, at + s, n, fat.data() + std::size_t{s} * 512)) return e;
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
        if (const EngineError e = AbsRW(flags, &m_out, s, m_h.newSpc, cl.data())) return e;
      }
    }
  } else {
    std::vector<std::uint8_t> region(std::size_t{m_h.newRootEntries} * 32, 0);
    std::memcpy(region.data(), m_root.data(), std::min(region.size(), m_root.size()));
    const std::uint64_t s = std::uint64_t{m_outFirst} + m_h.newReserved + std::uint64_t{m_h.fatCount} * m_h.newFatSectors;
    if (const EngineError e = AbsRW(flags, &m_out, s, static_cast<std::uint32_t>(region.size() / 512), region.data()))
      return e;
  }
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
  if (newFat32) {
    if (bs.backupBootSector != 0xFFFF)
      if (const EngineError e = AbsRW(flags, &m_out, first + bs.backupBootSector, 1, boot)) return e;
    if (bs.fsInfoSector != 0xFFFF) {
      std::uint8_t sector[512];
      if (!StoreNewFatFsInfo(2, sector, sizeof sector)) return fscore::kCodeInternal;
      if (const EngineError e = AbsRW(flags, &m_out, first + bs.fsInfoSector, 1, sector)) return e;
      if (bs.backupBootSector != 0xFFFF)
        if (const EngineError e = AbsRW(flags, &m_out, first + bs.backupBootSector + 1, 1, sector)) return e;
    }
  }
  if (const EngineError e = AbsRW(flags, &m_out, first, 1, boot)) return e;
  // A copy's boot sector (and its backup) gets the target's geometry and
  // place on its disk.
  return m_copy ? bio::FixCopiedBootSector(m_out, m_outFirst, m_h.newTotal, m_outFirst) : 0;
}

std::uint32_t CFatResize::DryRun(const FsVolumeInfo& info) {
  if (GetDriveParameters(m_job->disk, &m_drive, 0) != 0) return fscore::kCodeInvalidDrive;
  if (!IsFat(info.fsType)) return fscore::kCodeUnknownFs;
  m_job->rootFiles = info.rootFiles.Get();
  m_dryRun = true;
  if (const std::uint32_t code = ScanOld()) return code;
  if (const std::uint32_t code = Layout(info)) return code;
  if (const std::uint32_t code = CheckEaFile()) return code;
  return Plan(info);
}

std::uint32_t CFatResize::Run() {
  // Temporary files on another partition are named by drive letters, which
  // no disk here has.
  if (m_job->tempFirstSector != 0) return zerr::kInvalidOpcode;
  if (GetDriveParameters(m_job->disk, &m_drive, 0) != 0) return fscore::kCodeInvalidDrive;
  const bool fast = m_job->modes & fscore::kModeFast;
  if (fast) m_drive.ioFlags |= bio::kIoNoFlush;
  m_out = m_drive;
  m_outFirst = m_job->firstSector;
  m_copy = m_job->targetDisk != fscore::kInPlace;
  if (m_copy) {
    if (GetDriveParameters(m_job->targetDisk, &m_out, 0) != 0) return fscore::kCodeInvalidDrive;
    m_outFirst = m_job->targetFirstSector;
    if (std::uint64_t{m_outFirst} + m_job->sectorCount > GetDiskSizeSectors(m_job->targetDisk - bio::kDriveBase))
      return fscore::kCodeNoRoom;
    // The order of the target's writes does not matter: it is synced once
    // before restart support ends.
    m_out.ioFlags |= bio::kIoNoFlush;
    // A copy cut short starts again from the unchanged source.
    m_job->resumeStep = 0;
  }
  const bool resume = m_job->resumeStep >= 1 && m_job->resumeStep <= 4;
  if (resume) {
    // A job taken up after a power loss: the plan comes back from the
    // volume's save areas, the volume is half changed and not probed.
    if (RestartOpenBootDisk() != 0) return fscore::kCodeBadRestartData;
    m_restart = true;
    // The record keeps the exact position; the progress register only its
    // last digits.
    m_job->resumePosition = RestartRecord().stepState[0].Get();
    if (const std::uint32_t code = LoadPlan()) return code;
    ReportText("(Restart enabled)\n");
  } else {
    m_job->resumeStep = 0;
    m_job->resumePosition = 0;
    FsJobParams probe = *m_job;
    FsVolumeInfo info{};
    DriveParams drive{};
    std::uint32_t code = IdentifyJobVolume(&probe, &info, &drive);
    CloseFsContext(&info);
    if (code != 0) return code;
    if (!IsFat(info.fsType)) return fscore::kCodeUnknownFs;
    // A target over the source would overwrite units still to be read.
    if (m_copy && m_job->targetDisk == m_job->disk && m_outFirst < m_job->firstSector + std::uint64_t{info.totalSectors} &&
        m_job->firstSector < std::uint64_t{m_outFirst} + m_job->sectorCount)
      return fscore::kCodeDenied;
    m_job->rootFiles = probe.rootFiles.Get();
    if (const std::uint32_t c = AbsRW(bio::kAbsRetry, &m_drive, m_job->firstSector, 1, m_oldBoot)) return c;
    ReportText("Scanning dir structure ...\n");
    if ((code = ScanOld()) != 0) return code;
    if ((code = Layout(info)) != 0) return code;
    if ((code = CheckEaFile()) != 0) return code;
    // A job resumed before it left its planning starts again; it keeps the
    // restart record it was taken up from.
    const bool resumed = RestartDepth() == 0 && RestartRecord().jobKind == fscore::kJobResize;
    m_restart = !fast && (RestartDepth() > 0 || resumed) && RestartOpenBootDisk() == 0;
    ReportText("Scanning data structure (may be a few minutes) ...\n");
    if ((code = Plan(info)) != 0) return code;
    if (m_restart) {
      // The job as a resume gives it back.
      RestartStoreResizeJob(*m_job);
      RestartData& r = RestartRecord();
      r.jobCopy[40] = static_cast<std::uint8_t>(m_job->osCode);
      zbits::PutLE16(r.jobCopy + 41, static_cast<std::uint16_t>(m_job->rootFiles));
      if (m_copy) {
        r.restartFlags |= fscore::kRestartCopyTarget;
        r.engineState[fscore::kCopyTargetOffset] = m_job->targetDisk;
        zbits::PutLE32(r.engineState + fscore::kCopyTargetOffset + 1, m_outFirst);
      }
      if (Saved() && SavePlan() != 0) m_restart = false;
    }
    // From the first write in place on a cancel would leave a half-changed
    // volume; a copy leaves the source as it was.
    if (!m_copy) SetCancelUnsafe();
    if (m_restart) {
      if (RestartInstall() != 0) {
        // Sectors 56 and 62 may hold someone's data: nothing more is
        // written there.
        RestartRecord().jobKind = fscore::kJobNone;
        m_restart = false;
      } else {
        ReportText("(Restart enabled)\n");
      }
    }
    SetPosition(1, 0);
  }
  std::uint32_t code = 0;
  switch (m_job->resumeStep) {
    case 1:
      if ((code = FixDirectories()) != 0) break;
      [[fallthrough]];
    case 2:
      if ((code = MoveData()) != 0) break;
      [[fallthrough]];
    case 3:
      if ((code = CleanClusters()) != 0) break;
      [[fallthrough]];
    case 4:
      code = WriteTables();
      break;
    default:
      code = fscore::kCodeBadRestartData;
  }
  if (m_copy) {
    if (code == 0) code = SyncDrive(&m_out);
    // The source is as it was: a copy that failed or was cancelled leaves
    // nothing to finish.
    if (m_restart) RestartRemove();
    return code;
  }
  // Restart support ends only once the new boot sector is on disk; a
  // failure or a cancel before leaves it, so that the job can be finished.
  if (code == 0 && m_restart) RestartRemove();
  return code;
}

}  // namespace

std::uint32_t FatResizeJob(FsJobParams* job) {
  std::unique_ptr<CFatResize> resize(new (std::nothrow) CFatResize(job));
  if (!resize) return fscore::kCodeNoMemory;
  return resize->Run();
}

std::uint32_t FatCheckJob(FsJobParams* job) { return FatCheckVolume(job->disk, job->firstSector); }

std::uint32_t FatCheckJobParams(FsJobParams* job, FsVolumeInfo* probed) {
  // A volume whose table or tree does not hold together is refused before
  // anything is planned or written.
  if (const EngineError e = FatCheckVolume(job->disk, job->firstSector)) return e;
  if (!probed) return fscore::kCodeInternal;
  // The plan of the resize as a dry run: it reads and changes nothing on
  // disk; the job gets the aligned layout.
  std::unique_ptr<CFatResize> plan(new (std::nothrow) CFatResize(job));
  if (!plan) return fscore::kCodeNoMemory;
  return plan->DryRun(*probed);
}
