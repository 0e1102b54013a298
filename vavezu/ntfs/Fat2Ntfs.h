#pragma once
// The conversion of a FAT12, FAT16 or FAT32 volume into NTFS in place: file
// data stays in the clusters where it lies, the FAT directory tree becomes
// MFT records and $I30 indexes, and the system files are laid out in space
// the FAT does not use.
//
//   CFat2Ntfs* c = new CFat2Ntfs;
//   e = c->Prepare(0x80, first, sectors, 8, hidden, 0, nullptr, true);
//   e = c->CheckFatConsistency(); e = c->PlanConversion(); e = c->Run(job);
//   delete c;
//
// A data area out of line with the new clusters is first moved down onto
// them, chunk by chunk through a save area in free clusters (ShiftData):
// from the first moved chunk on the volume is no longer FAT, and a power
// loss is resumed at the recorded chunk, then converted from the moved data.
// Nothing moves over the FATs, the root directory or a bad cluster: the
// clusters that would are copied higher up first.
//
// Apart from that shift, until the finishing step the FAT volume is left as it was: everything the
// conversion writes before it goes to clusters that the FAT neither uses
// nor keeps its own structures in, and the FAT's directory clusters and the
// clusters of files that become resident are released only when the
// finishing step begins. A power loss before then is resumed by converting
// again from the FAT; the finishing step works from a state saved in free
// clusters first, so that a resume only repeats it.
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "common/CUInt64.h"
#include "common/EngineError.h"
#include "common/Packed.h"
#include "vavezu/ntfs/RWVolume.h"

// Deeper FAT folder trees than this are taken for a loop.
inline constexpr int kFat2NtfsMaxDepth = 128;

struct FsJobParams;

// The FAT-to-NTFS part of the restart record's engine state (after the
// resize's area): which conversion is pending and where its finishing
// state is kept.
struct ZPACKED NtfsConvertState {
  std::uint8_t kind;  // kConvertFromFat, kConvertToFat, 0 none
  std::uint8_t step;  // the conversion's own step
  std::uint8_t mark[2];  // kConvertMark: the state is a conversion's
  LE64 saveLcn;       // first cluster of the saved state
  LE64 saveClusters;
  LE64 saveBytes;
  LE32 checksum;      // of the saved state's bytes
  std::uint8_t rest[48];
};
ZRECORD_SIZE(NtfsConvertState, 80);
inline constexpr std::size_t kConvertStateOffset = 272;
inline constexpr std::uint8_t kConvertFromFat = 0x46;
inline constexpr std::uint8_t kConvertToFat = 0x54;
inline constexpr std::uint8_t kConvertMark[2] = {0x5A, 0x43};
// The FAT-to-NTFS conversion's step 1 keeps the data shift here (in
// NtfsConvertState::rest): a resume has to know which chunks moved.
struct ZPACKED FatShiftState {
  LE32 sectors;     // the shift, 0 for none
  LE64 saveSector;  // the chunk save area, from the volume start
  LE32 position;    // chunk k (even): k to move, k + 1 in the save area, k + 2 moved
  std::uint8_t done;
  std::uint8_t pad[3];
};
ZRECORD_SIZE(FatShiftState, 20);
NtfsConvertState LoadConvertState();
void StoreConvertState(const NtfsConvertState& state);
std::uint32_t ConvertChecksum(const std::uint8_t* data, std::uint64_t bytes);

// The restart steps both conversions share. Restart support for the job
// (taken over after a reboot) with the conversion's step 1 recorded; the
// saved finishing state (written and synced before) recorded as step 2; and
// the end: what was written synced, the state cleared, restart support
// removed.
EngineError BeginConversionRestart(CClusterSaver& saver, const FsJobParams* job, bool resumed, std::uint8_t kind);
EngineError RecordConversionFinish(CClusterSaver& saver, std::uint8_t kind, std::uint64_t lcn, std::uint64_t clusters,
                                   std::uint64_t bytes, std::uint32_t checksum, std::uint32_t sectorsPerCluster);
EngineError EndConversion(CClusterSaver* saver, const DriveParams& drive);
// A conversion that failed before its finishing step left the volume as it
// was: its restart support goes, so that no later start takes it up.
EngineError AbandonConversion(CClusterSaver& saver, EngineError error);

// NT time from a FAT date and time (local time, shifted by the bias in
// 100-ns units), and back; shared by both conversion directions.
std::uint64_t DosTimeToNtTime(std::uint16_t date, std::uint16_t time, std::int64_t bias);
void NtTimeToDosTime(std::uint16_t* date, std::uint16_t* time, std::uint64_t ntTime, std::int64_t bias);

class CFat2Ntfs : public CNtfsRWVolume {
 public:
  CFat2Ntfs();
  ~CFat2Ntfs() override;

  // Reads the FAT boot sector and the FAT and lays the new volume out over
  // the partition. `ntfsSpc` 0 takes the FAT's cluster size up to 4 KiB.
  [[nodiscard]] EngineError Prepare(int disk, std::uint64_t firstSector, std::uint64_t totalSectors,
                                    std::uint32_t ntfsSpc, std::uint64_t hidden, std::uint16_t writeFlags,
                                    const char* label, bool restart);
  // The tree and the FAT agree: every chain sound, of its file's length,
  // no cluster reached twice and no used cluster reached by none.
  [[nodiscard]] EngineError CheckFatConsistency();
  // Moves every used data cluster down by the shift, so that FAT clusters
  // start on NTFS clusters; nothing when the data area is in line. Restart
  // support (when wanted) is on from before the first moved chunk, and a
  // resumed job goes on from the recorded chunk, or only takes the moved
  // data when the shift was done before.
  [[nodiscard]] EngineError ShiftData(const FsJobParams* job, bool resumed);
  // A resumed job whose shift had begun: the data cannot be read at its
  // old places, so the tree is checked only after the shift is done.
  bool ShiftBegun() const;
  std::uint32_t Shift() const { return m_shift; }
  // Bad clusters, relocations of clusters the new volume cannot keep, and
  // the planned cluster bitmap.
  [[nodiscard]] EngineError PlanConversion();
  // The sizing pass, the writing pass and the finishing step, with restart
  // support for the job when it was asked for.
  [[nodiscard]] EngineError Run(const FsJobParams* job, bool resumed);
  // After a power loss during the finishing step: the saved state back and
  // the step again.
  [[nodiscard]] EngineError ResumeFinish(int disk, std::uint64_t firstSector, std::uint64_t totalSectors,
                                         std::uint16_t writeFlags);

  EngineError MarkExtraUsedClusters() override;

  // What the scan found (tests read them).
  std::uint32_t DirectoryCount() const { return m_dirCount; }
  std::uint32_t FileCount() const { return m_fileCount; }
  std::uint8_t FatType() const { return m_fatType; }

  // A chain as runs of consecutive FAT clusters.
  struct FatRun {
    std::uint32_t first, count;
  };
  using FatRuns = std::vector<FatRun>;
  // One FAT directory entry as the conversion uses it.
  struct Entry {
    std::u16string shortName;  // the 8.3 name as stored, through the DOS code page
    std::u16string longName;
    std::uint8_t attributes;
    std::uint16_t createTime, createDate, accessDate, writeTime, writeDate;
    std::uint32_t start;
    std::uint32_t size;
    bool IsDirectory() const { return (attributes & 0x10) != 0; }
    // Its chain once walked (the entry is asked for it at every pass).
    mutable const FatRuns* runs = nullptr;
  };

 private:
  // ---- the FAT ----
  std::uint32_t Next(std::uint32_t cluster) const { return cluster < m_fat.size() ? m_fat[cluster] : 0x0FFFFFFF; }
  std::uint64_t ClusterToSector(std::uint32_t cluster) const;
  EngineError ShiftChunk(std::uint32_t first, std::uint32_t count, std::uint32_t step, FatShiftState& st);
  EngineError RecordShift(const FatShiftState& st);
  // With a shift, cluster 2 and each cluster after a bad one would move
  // over what must stay (the FAT or root directory, a bad cluster's
  // sectors): their data goes to a free cluster higher up first, and the
  // shift moves that copy instead.
  void PlanShiftRelocations();
  bool ShiftMoves(std::uint32_t cluster) const;
  // The highest cluster free in the FAT that the new volume keeps, that no
  // relocation took and whose neighbour below is not bad; 0 when none.
  std::uint32_t RelocationTarget() const;
  // A failure once data moved leaves the job pending (the volume is no
  // longer FAT); before that the FAT volume is whole and the job goes.
  EngineError Abandon(EngineError e);
  std::uint64_t ClusterToLcn(std::uint32_t cluster) const;
  std::uint32_t MapCluster(std::uint32_t cluster) const;
  bool ChainEnds(std::uint32_t value) const { return value < 2 || value >= m_clusterLimit; }
  // Each chain is walked and checked (no free entry or loop inside it)
  // once, and each directory read and parsed once: the check, the plan and
  // the tree use the same.
  EngineError ChainRuns(std::uint32_t start, const FatRuns** out) const;
  EngineError EntryRuns(const Entry& e, const FatRuns** out) const;
  EngineError ReadDirectory(std::uint32_t cluster, const std::vector<Entry>** entries);
  EngineError ParseDirectory(const std::uint8_t* data, std::size_t bytes, bool root, std::vector<Entry>& entries);
  // An entry's 8.3 name (its name part up to baseEnd, its extension from
  // byte 8 up to extEnd) in Unicode through the DOS code page, with the
  // number of units its name part takes; a byte the code page does not
  // define refuses the conversion (65601).
  static EngineError ShortNameText(const char (&raw)[11], int baseEnd, int extEnd, std::u16string* out,
                                   std::size_t* baseUnits);
  EngineError ScanDir(std::uint32_t cluster, int depth, bool plan);
  EngineError ScanChain(const Entry& e, bool plan);
  EngineError Relocate(std::uint32_t cluster);
  // NTFS clusters of a chain, the last FAT cluster cut to the file's size.
  void ForChainClusters(const FatRuns& chain, std::uint32_t size,
                        const std::function<void(std::uint64_t, std::uint64_t)>& each) const;

  // ---- the NTFS tree ----
  struct Names {
    std::u16string primary, second;
    std::uint8_t primarySpace = 3;
    bool hasSecond = false;
  };
  Names MakeNames(const Entry& e) const;
  // A directory's names and its index keys in the order they go in.
  struct IndexKey {
    const std::u16string* name;
    std::uint8_t space;
    std::uint32_t entry;
  };
  struct DirKeys {
    std::vector<Names> names;
    std::vector<IndexKey> keys;
  };
  const DirKeys& DirectoryKeys(std::uint32_t cluster, const std::vector<Entry>& entries);
  EngineError FillName(CAttribute& a, const std::u16string& name, std::uint8_t space, const Entry& e,
                       std::uint32_t parent);
  EngineError BeginRecord(CMftRecord& record, const Entry& e, const Names& n, std::uint32_t parent, bool dir);
  EngineError ConvertTree(bool sizing);
  EngineError ConvertDir(std::uint32_t cluster, std::uint32_t record, std::uint32_t parent, const Entry* self,
                         const Names* selfNames, bool sizing, int depth);
  EngineError WriteFile(const Entry& e, const Names& n, std::uint32_t record, std::uint32_t parent, bool sizing);
  // The file's record laid out in full takes one record, no list.
  bool SurelyOneRecord(const Entry& e, const Names& n) const;
  void Defer(const FatRuns& chain, std::uint32_t size);

  // ---- restart ----
  EngineError SizingPass();
  EngineError WritingPass();
  EngineError ZeroTreeRecords();
  // Frees what the FAT kept until the finishing step: its own area (but
  // $Boot), its directories, the clusters of resident files and of
  // relocated ones.
  void ReleaseFatAreas();
  EngineError SaveFinishState();
  EngineError LoadFinishState(const NtfsConvertState& state);

  // FAT geometry.
  std::uint8_t m_fatType = 0;  // 0 FAT16, 1 FAT12, 2 FAT32
  std::uint32_t m_fatSpc = 0;
  std::uint32_t m_reserved = 0, m_fatCount = 0, m_fatSectors = 0, m_rootEntries = 0, m_rootCluster = 0;
  std::uint64_t m_fatTotalSectors = 0, m_firstDataSector = 0, m_rootSector = 0;
  // Where FAT cluster 2 lies now: the data area's sector, less the shift
  // once it is done.
  std::uint64_t m_dataSector = 0;
  std::uint32_t m_shift = 0;
  bool m_shiftMoved = false;  // some data left its FAT place
  std::uint32_t m_clusterLimit = 0;
  std::uint32_t m_ntfsPerFat = 1;
  std::uint64_t m_dataLcn = 0;  // the NTFS cluster of FAT cluster 2
  std::vector<std::uint32_t> m_fat;
  std::vector<std::uint8_t> m_used;  // a bit per FAT cluster: reached by the tree
  std::map<std::uint32_t, std::uint32_t> m_relocations;
  std::map<std::uint32_t, std::uint32_t> m_shiftRelocations;  // made before the shift, kept by the plan
  mutable std::unordered_map<std::uint32_t, FatRuns> m_chains;
  std::unordered_map<std::uint32_t, std::vector<Entry>> m_directories;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> m_relocatedFrom;  // NTFS clusters of the sources
  std::vector<std::pair<std::uint64_t, std::uint64_t>> m_tails;  // unused ends of files' last FAT clusters
  std::uint32_t m_dirCount = 0, m_fileCount = 0;
  std::uint64_t m_usedClusters = 0;
  char m_fatLabel[12] = {};
  bool m_haveJobLabel = false;

  // Tree conversion.
  std::uint32_t m_nextDir = 0, m_nextFile = 0;
  CAttribute m_name1, m_name2;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> m_deferred;
  std::unordered_map<std::uint32_t, DirKeys> m_dirKeys;  // from the sizing pass to the writing pass
  bool m_extraApplied = false;
  std::vector<std::uint8_t> m_sectorBuffer;
};
