#pragma once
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
//
// The resize's records and its one class, shared by its stages: planning
// (FatResizePlan.cpp), moving the data (FatResizeMove.cpp), the new tables
// and boot sector (FatResizeTables.cpp), and the run that commits them in
// order (FatResize.cpp).
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "bio/BlockDevices.h"
#include "bio/IoBuffer.h"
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
#include "vavezu/core/TempFiles.h"

namespace fatresize {


using fscore::IsFat;

// Move record flags.
inline constexpr std::uint8_t kRecChainEnd = 0x01;
inline constexpr std::uint8_t kRecGroupEnd = 0x02;  // the next unit starts a new cluster (larger clusters)
inline constexpr std::uint8_t kRecDropped = 0x04;   // not carried over (past the end of its file)
inline constexpr std::uint8_t kRecDirEnd = 0x08;    // last unit of a directory's chain
inline constexpr std::uint8_t kRecStays = 0x20;     // target equals source
inline constexpr std::uint8_t kRecMoved = 0x40;     // a copy wrote it in step 1

struct ZPACKED MoveRecord {
  std::uint8_t flags;
  LE32 source;
  LE32 link;  // source unit of the next unit of the chain (unused at its end)
  LE32 target;
};
ZRECORD_SIZE(MoveRecord, 13);

inline constexpr std::uint32_t kPlanMagic = 0x5A535246;  // "FRSZ"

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

// The OS/2 extended-attribute file "EA DATA. SF" of FAT12/16 volumes, whose
// directory entries name their attributes by a handle in bytes 20-21. Its
// first sector holds the bases of up to 240 blocks of 128 handles; then come
// the blocks, two a sector, of 16-bit cluster offsets (relative to their
// block's base, 0xFFFF for none). Each offset names the cluster, counted
// from the file's start, where the handle's attribute record begins.
inline constexpr char kEaFileName[] = "EA DATA  SF";
inline constexpr std::uint32_t kEaBlocks = 240;
inline constexpr std::uint32_t kEaPerBlock = 128;
inline constexpr std::uint16_t kEaNone = 0xFFFF;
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
inline constexpr int kAreaMoves = 0;
inline constexpr int kAreaPlan = 1;
inline constexpr int kAreaDirs = 2;
inline constexpr int kAreaEa = 3;
inline constexpr int kAreaRoot = kSaveRootDir;
inline constexpr int kAreaWork = kSaveWorkBuffer;

// Positions of step 1 beyond the directory units.
inline constexpr std::uint32_t kRootFixed = 0xFFFE0000;

// Unit states of the planner.
enum : std::uint8_t { kFree = 0, kSource = 1, kClaimed = 2, kReserved = 3, kBad = 4 };

inline constexpr std::uint32_t kMoveBufferBytes = 128 * 1024;
// The data moving step's buffer: runs of new clusters up to 1 MiB are
// written in one request each, where the disk runs at its speed.
inline constexpr std::uint32_t kMoveDataBytes = 1024 * 1024;

// A directory of the old volume: its first cluster and its path of 8.3
// names from the root ("\DOCS\OLD"; the root itself is "\").
struct ResizeDir {
  std::uint32_t cluster;
  std::string path;
  // The number of "\" in the path.
  std::size_t Depth() const { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\')); }
};

// The scan that checks the old volume also lists what the plan needs: the
// first cluster and size of every file, and every directory in walk order.
class CResizeScan : public CFatVolume {
 public:
  EngineError OnEntry(const FatCurrentEntry* e) override {
    if (!e) return zerr::kSuccess;
    const std::uint8_t* raw = m_dirBuffer.data() + e->offset;
    if (e->firstCluster < 2) return zerr::kSuccess;
    try {
      if (raw[11] & kFatAttrDirectory)
        dirs.push_back({e->firstCluster, m_path});
      else
        fileSizes[e->firstCluster] = zbits::GetLE32(raw + 28);
    } catch (const std::bad_alloc&) {
      return zerr::kNoMemory;
    }
    return zerr::kSuccess;
  }
  std::vector<ResizeDir> dirs;
  std::unordered_map<std::uint32_t, std::uint32_t> fileSizes;
};

// Temporary files mode keeps the plan in the files of the temp partition
// (TempFiles.h), laid out as follows (numbers little-endian u32):
// - "datmap.tmp": the bad-unit count and the bad units; the move-record
//   count, the move list's length in bytes, its allocated size, the moves
//   still to do, the index and the byte offset of the first pending move;
//   the move list; then what a resume needs of the layout: the plan header,
//   the new root chain's clusters, the old boot sector and the rewritten
//   header of the extended-attribute file;
// - "dirtree.tmp": per directory, in walk order, its first cluster and its
//   NUL-terminated path;
// - "treeptr.tmp": the order step 1 takes the directories in, deepest first:
//   per directory its depth (the number of "\" in its path, a byte) and the
//   offset of its record in "dirtree.tmp";
// - "savroot.tmp": the root directory's entries as the old volume has them
//   (32 bytes each); whether step 1 has rewritten them follows from the
//   position, for the file is written once;
// - "wclust.tmp": the work buffer, one new cluster.
inline constexpr std::uint8_t kResizeTempFiles = 1u << kTempDatMap | 1u << kTempDirTree | 1u << kTempTreePtr |
                                                 1u << kTempSavRoot | 1u << kTempWorkCluster;
inline constexpr std::uint32_t kMoveListHead = 6 * 4;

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
  std::uint32_t Plan(const FsVolumeInfo& info);
  // The extended-attribute file of a FAT12/16 volume whose cluster size
  // changes and that stays FAT12/16: its header and records read and
  // checked (8 when they do not hold together), then its records aligned to
  // the new clusters and its header rewritten in memory. Where FAT32 is the
  // old or the new type no entry names a handle (the entry's bytes 20-21
  // hold the cluster's high half there), so the file is carried byte for
  // byte as any other file.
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
  // The counts of the plan header.
  void CountPlan();
  // A plan read back from the disk: its header and every move inside the
  // layout it gives.
  bool PlanHolds() const;

  // ---- steps ----
  std::uint32_t FixDirectories();
  std::uint32_t DirectoryUnits(std::vector<std::uint32_t>* units) const;
  // Directory units rewritten per buffer of step 1: the work file holds one
  // new cluster.
  std::uint32_t WorkUnits() const {
    return m_tempFiles ? m_h.k1.Get() : std::max<std::uint32_t>(1, kMoveBufferBytes / (m_h.unit * 512));
  }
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
  std::uint32_t SetPosition(std::uint32_t step, std::uint32_t position);
  std::uint32_t WriteFlags() const { return (m_job->options & 0x40) ? bio::kAbsWrite | bio::kAbsVerify : bio::kAbsWrite | bio::kAbsRetry; }
  std::uint32_t SaveRootArea(bool fixed, bool durable = true);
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
  // The restart data go to files on the job's temp partition, not into
  // save areas inside the volume.
  bool m_tempFiles = false;
  std::uint32_t CheckTempPartition() const;
  // Makes the files and writes the plan into them (restart support off
  // when they cannot be written); 11 when they cannot be made.
  std::uint32_t MakeTempFiles();
  // The files' sizes; false when one cannot be a file.
  bool TempFileSizes(std::uint32_t* bytes);
  std::uint32_t WriteTempFiles();
  std::uint32_t LoadTempFiles();
  // Restart support and the files of the job end (before anything of the
  // volume is written, or once it is done).
  void EndRestart();
  bool m_restart = false;
  // The plan lives in save areas of the volume (in place only).
  bool Saved() const { return m_restart && !m_copy; }
  PlanHeader m_h{};
  std::vector<MoveRecord> m_moves;
  std::unordered_map<std::uint32_t, std::uint32_t> m_bySource;
  std::vector<std::uint32_t> m_dirUnits;   // first source unit of each directory, in step 1's order
  std::vector<ResizeDir> m_dirs;           // the directories in walk order
  std::vector<std::uint32_t> m_dirOrder;   // step 1's order as indexes into m_dirs
  std::vector<std::uint32_t> m_badUnits;
  std::vector<std::uint32_t> m_rootClusters;  // new clusters of a root that becomes a chain
  std::uint32_t m_newFree = 0xFFFFFFFF;       // free clusters of the new FAT (FAT32's information sector)
  std::vector<std::uint8_t> m_root;           // root entries held in memory (fixed region or a chain that ends)
  bool m_rootFixed = false;
  std::uint8_t m_oldBoot[512] = {};
  std::vector<std::uint8_t> m_state;          // per unit, while planning
  std::vector<std::uint8_t> m_oldFat;
  std::unordered_map<std::uint32_t, std::uint32_t> m_fileSizes;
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

}  // namespace fatresize
