#pragma once
// Restart support of an NTFS job and its write journal.
//
// Restart: the job is recorded in the core's restart record (job kind 4 and
// its job copy) with the restart boot hook installed, and each stage it
// reaches is recorded as its step, so that the next start takes it up again.
// An NTFS resize is written so that taking it up from its start is sound at
// every write: data is copied to free clusters before the record that
// points at it is written, and the bitmaps are rebuilt from the files when
// the job resumes.
//
// The journal makes a save that writes several MFT records (a base record,
// its extension records and its attribute list) one step for a power loss:
// while it is on, the writes that ask for it go to a save area of free
// clusters inside the volume, reads see them, and a commit first makes the
// journal durable (its table of home clusters, then the restart record that
// says "committed") and then copies it home. A power loss before the commit
// point leaves every home cluster as it was; after it, the resume copies the
// whole journal home again.
//
// Save area, from its first cluster: the table of home LCNs (64-bit little
// endian, one per journal cluster, ceil(capacity * 8 / cluster size)
// clusters), then the journal clusters in the order they were written.
#include <cstddef>
#include <cstdint>

#include "common/CUInt64.h"
#include "common/EngineError.h"
#include "common/Packed.h"

class CNtfsVolume;
struct FsJobParams;

// The journal's part of the restart record's engine state (from its start).
struct ZPACKED NtfsJournalState {
  LE64 areaStart;       // first cluster of the save area
  LE64 capacity;        // journal clusters the area holds
  LE64 tableClusters;   // clusters of the home-LCN table
  LE64 committedCount;  // journal clusters at the commit point, 0 outside a commit
  std::uint8_t committed;
  std::uint8_t setUp;
};
ZRECORD_SIZE(NtfsJournalState, 34);
ZRECORD_OFFSET(NtfsJournalState, committed, 32);

// A run list kept in free clusters for a resume (CRunList::Store).
struct ZPACKED NtfsRunsSlot {
  LE64 firstLcn;
  LE64 clusterCount;
  LE64 runCount;
};
ZRECORD_SIZE(NtfsRunsSlot, 24);

// The volume's part of the restart record's engine state, right after the
// journal's: what a resize planned and where its run lists were kept, so
// the job taken up after a reboot works with what it saved. The last two
// bytes belong to the journal: the $MFT run list rewritten by a record save
// of this job (cleared by every commit), and which of the two $MFT lists
// is valid (set by the commit that carried such a save home).
struct ZPACKED NtfsRestartArea {
  LE16 ntfsVersion;
  LE32 sectorsPerCluster;
  LE32 mftRecordSize;
  LE32 indexBlockSize;
  LE32 clustersPerRecord;
  LE32 volumeBitmapSize;
  LE32 mftBitmapSize;
  LE64 totalClusters;
  LE64 mftRecordCount;
  NtfsRunsSlot mftRuns;
  LE32 newMftBitmapSize;
  LE32 spareRecords;
  LE32 recordBalance;  // signed
  LE32 recordsToSkip;
  LE64 mftRecordLimit;
  LE64 mftClusters;
  LE64 usedRecordCount;
  LE64 claimedAtRoot;
  NtfsRunsSlot savedMftRuns;
  NtfsRunsSlot knownBadRuns;
  NtfsRunsSlot bitmapRuns;
  NtfsRunsSlot mftBitmapRuns;
  NtfsRunsSlot mftMirrRuns;
  std::uint8_t rootWalked;
  std::uint8_t newMftRunsValid;
  std::uint8_t mftRunsRewritten;
};
ZRECORD_SIZE(NtfsRestartArea, 237);
ZRECORD_OFFSET(NtfsRestartArea, sectorsPerCluster, 0xC4 - 0xC2);
ZRECORD_OFFSET(NtfsRestartArea, totalClusters, 0xDC - 0xC2);
ZRECORD_OFFSET(NtfsRestartArea, mftRuns, 0xEC - 0xC2);
ZRECORD_OFFSET(NtfsRestartArea, newMftBitmapSize, 0x104 - 0xC2);
ZRECORD_OFFSET(NtfsRestartArea, mftRecordLimit, 0x114 - 0xC2);
ZRECORD_OFFSET(NtfsRestartArea, savedMftRuns, 0x134 - 0xC2);
ZRECORD_OFFSET(NtfsRestartArea, mftMirrRuns, 0x194 - 0xC2);
ZRECORD_OFFSET(NtfsRestartArea, rootWalked, 0x1AC - 0xC2);
ZRECORD_OFFSET(NtfsRestartArea, newMftRunsValid, 0x1AD - 0xC2);
ZRECORD_OFFSET(NtfsRestartArea, mftRunsRewritten, 0x1AE - 0xC2);
// Both inside the restart record's engine state (which starts at 0xA0).
inline constexpr std::size_t kJournalStateOffset = 0;
inline constexpr std::size_t kRestartAreaOffset = 0xC2 - 0xA0;
static_assert(kJournalStateOffset + sizeof(NtfsJournalState) == kRestartAreaOffset);

// The area as the restart record in memory holds it, and back.
NtfsRestartArea LoadRestartArea();
void StoreRestartArea(const NtfsRestartArea& area);

class CClusterSaver {
 public:
  explicit CClusterSaver(CNtfsVolume* volume) : m_volume(volume) {}
  CNtfsVolume* Volume() const { return m_volume; }
  // Restart support outlives a job that failed after its first write that
  // cannot be undone: only Close ends it. The buffers go.
  ~CClusterSaver();
  CClusterSaver(const CClusterSaver&) = delete;
  CClusterSaver& operator=(const CClusterSaver&) = delete;

  // A save area is set up (the restart record says so).
  bool IsActive() const;
  // Restart support is installed for this job (or taken over after a reboot).
  bool IsOn() const { return m_on; }
  // Writes that ask for the journal go to the save area.
  bool IsJournalling() const { return m_on && m_table != nullptr; }
  // No job asks beforehand whether restart support could be installed (the
  // installation itself says so): the answer is that it cannot.
  std::uint32_t CanEnableRestart() const { return 0; }
  // Records the job (kind 4, its job copy) and installs restart support;
  // 0 at once when it is on already.
  [[nodiscard]] EngineError EnableRestart(const FsJobParams* job);
  // Sets the save area up in free clusters below the volume's save-area
  // top (FindFreeRangeAtEnd) for `capacity` journal clusters. The area is
  // in use from then on (so no allocation hands it out), and with restart
  // support on the record names it at once. A journal still holding
  // clusters is refused.
  [[nodiscard]] EngineError Create(const CUInt64& capacity);
  // Journals a write of whole clusters: error 50 when the area cannot hold
  // them (nothing written).
  [[nodiscard]] EngineError Write(const CUInt64& firstLcn, const CUInt64& count, const void* buffer);
  // Reads a range with its journalled clusters taken from the area.
  [[nodiscard]] EngineError Read(const CUInt64& firstLcn, const CUInt64& count, void* buffer);
  // Any cluster of the range is journalled.
  bool Contains(const CUInt64& firstLcn, const CUInt64& count) const;
  // Commit point (table, then the record marked committed), then the copy
  // home and the record cleared. An I/O error leaves the journal on disk as
  // it is, so a resume replays it.
  [[nodiscard]] EngineError Commit();
  // Writes the restart record while restart support is on.
  [[nodiscard]] EngineError Flush();
  // A record save of this job rewrote $MFT's run list: the next commit
  // makes the new list the valid one.
  void NoteMftRunsRewritten();
  // Records the restart step and position while restart support is on.
  [[nodiscard]] EngineError SetProgress(std::uint32_t step, std::uint32_t position);
  // After a reboot: takes restart support over from the restart record;
  // a committed journal is copied home again, an uncommitted one dropped.
  // Needs the volume's geometry (its boot sector opened).
  [[nodiscard]] EngineError Resume();
  // Ends restart support (the boot hook is taken away); true when that
  // failed to restore the boot disk.
  bool Close();
  // The save area's clusters (count 0 without one).
  CUInt64 AreaStart() const { return m_areaStart; }
  CUInt64 AreaClusters() const { return m_table ? m_tableClusters + m_capacity : CUInt64(0u); }
  // Journal clusters written since the last commit.
  CUInt64 Count() const { return CUInt64::FromValue(m_count); }

 private:
  // The newest journal cluster of a home LCN, or -1.
  std::int64_t Find(std::uint64_t lcn) const;
  void Index(std::uint64_t lcn, std::uint64_t slot);
  void ClearIndex();
  EngineError Allocate(std::uint64_t capacity, std::uint64_t tableClusters);
  void Release();
  // The copy home of journal clusters 0..count-1, then the record cleared.
  EngineError Replay();
  // The rewritten-$MFT-list byte turned into the valid-list byte.
  void SettleMftRuns();
  EngineError Io(std::uint64_t lcn, std::uint64_t count, void* buffer, bool write);

  CNtfsVolume* m_volume;
  bool m_on = false;
  CUInt64 m_areaStart{0u};
  CUInt64 m_capacity{0u};
  CUInt64 m_tableClusters{0u};
  std::uint64_t m_count = 0;
  std::uint8_t* m_table = nullptr;          // the home-LCN table, tableClusters whole clusters
  std::uint8_t* m_clusterBuffer = nullptr;  // one cluster
  // Open-addressing index from home LCN to its newest journal cluster, so
  // a lookup never walks the table: slots hold LCN + 1 (0 = empty) and the
  // journal cluster.
  std::uint64_t* m_indexKeys = nullptr;
  std::uint64_t* m_indexSlots = nullptr;
  std::uint64_t m_indexSize = 0;  // a power of two above twice the capacity
};
