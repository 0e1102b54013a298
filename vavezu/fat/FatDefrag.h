#pragma once
// The FAT defragmenter: lays every file and directory of a FAT16 or FAT32
// volume out again from cluster 2 on, each in one run, in the order the
// caller's options ask, and reports the volume's state before and after.
//
// Every move copies one run into clusters the table on disk marks free and
// is committed at once: the table copies, the entry or cluster that names
// the run, and the "." / ".." entries of a moved directory. The commit is
// written into the restart record before any of it, so a power loss at any
// write leaves a volume whose pending commit the next start repeats; the
// job then runs again over what is on disk. A cancel stops at the next move
// and leaves a consistent, clean volume.
//
//   DefragOptions o{}; o.size = sizeof o; o.order = 0x10;
//   EngineError e = FatDefragment(0x80, 2048, false, 3, &o);   // 0: done or nothing to do
#include <cstdint>
#include <string>
#include <vector>

#include "common/HandleTable.h"
#include "common/Packed.h"
#include "vavezu/core/DefragRecords.h"
#include "vavezu/core/HostCallbacks.h"
#include "vavezu/fat/FatVolume.h"

// One file with data, directory or root directory.
struct FatDefragItem {
  std::uint16_t flags = 0;        // kItem* bits
  std::uint16_t entryIndex = 0;   // of its entry within the parent's cluster (FAT16 root: within the region)
  std::uint32_t clusterCount = 0;
  std::uint32_t firstCluster = 0;
  std::uint32_t entryCluster = 0; // index in the parent's chain of the cluster holding the entry
  std::uint32_t sortKey = 0;      // date << 16 | time when the order asks for dates
  std::uint32_t parent = 0;       // item index
};

namespace fatdefrag {
inline constexpr std::uint16_t kItemRoot = 0x01, kItemDirectory = 0x02, kItemFixed = 0x20;
}

class CFatDefrag : public CFatVolume {
 public:
  CFatDefrag() = default;
  ~CFatDefrag() override;

  // The whole job; reserved must be 0, writeFlags 8 verifies every write.
  // 0 also when the host declines, when nothing needs moving and in
  // analyse-only mode; fatdefrag::kBadClusters for a volume with bad clusters.
  [[nodiscard]] EngineError Run(std::uint8_t disk, std::uint32_t volumeStart, std::uint16_t writeFlags,
                                std::uint32_t reserved, const DefragOptions* options, std::uint8_t driveNumber);
  // Finishes the job the restart record holds (the engine's start after a
  // power loss): the pending commit is repeated, the job runs again.
  [[nodiscard]] EngineError Resume();

  const FsReport& Report() const { return m_report; }

  std::uint32_t GetFatEntry(std::uint32_t cluster) override;
  void SetFatEntry(std::uint32_t value, std::uint32_t cluster) override;
  void SetDirty(bool dirty) override;
  EngineError FlushFat(bool force) override;
  EngineError OnEntry(const FatCurrentEntry* entry) override;
  // "\" and the long name in UTF-8 (through the host's converter when it
  // gave one), else the short name.
  void MakePath(std::string* dest, std::size_t base, std::size_t room, bool isDirectory) override;
  // During the moves a cancel becomes a stop at the next move boundary: the
  // request is repeated with polling off.
  EngineError ReadWriteSectors(std::uint32_t sector, std::uint32_t count, void* buffer,
                               std::uint32_t flags) override;

  // One move: count clusters of one chain from source to target.
  struct Move {
    std::uint32_t source = 0, target = 0, count = 0;
    std::uint32_t predecessor = 0;  // the cluster linking to source; 0: source starts the chain
    std::uint32_t successor = 0;    // what the run's last cluster links to
    std::uint32_t entrySector = 0;  // volume-relative; the entry that names a moved chain start
    std::uint16_t entryOffset = 0;  // within that sector
    std::uint8_t flags = 0;         // kMove* bits
  };

 private:
  EngineError Prepare(std::uint8_t disk, std::uint32_t volumeStart, std::uint16_t writeFlags);
  EngineError LoadTable();
  EngineError Analyse(std::uint32_t phase, std::uint32_t elapsed, bool* go);
  void Sort();
  std::uint64_t Plan();
  EngineError Layout();
  EngineError ClearRange(std::uint32_t first, std::uint32_t end, std::size_t from, std::size_t to);
  EngineError PlaceItem(std::uint32_t index, std::uint32_t target);
  EngineError Evict(std::uint32_t cluster, std::uint32_t avoidEnd);
  EngineError MoveSegment(std::uint32_t owner, std::uint32_t source, std::uint32_t target, std::uint32_t count);
  // The table in memory follows a move.
  void ApplyToTable(const Move& m);
  // Writes what the moves of a batch changed: the table copies, the entries
  // naming moved chain starts, the boot sectors, the ".." entries.
  EngineError WriteBatch(const std::vector<Move>& moves);
  // Records the pending moves in the restart record, then writes them.
  EngineError CommitBatch();
  EngineError FixChildDotDots(std::uint32_t directory);
  EngineError SetRootCluster(std::uint32_t cluster);
  EngineError EntryLocation(const FatDefragItem& item, std::uint32_t* sector, std::uint16_t* offset);
  EngineError WriteDirtyFat();
  // Free in the table and not released by a move still to be committed
  // (whose old clusters the volume on disk still uses).
  bool Usable(std::uint32_t cluster) {
    return GetFatEntry(cluster) == fscore::kFatFree && !(m_pending[cluster] & kPendingFreed);
  }
  void MarkPending(std::uint32_t first, std::uint32_t count, std::uint8_t bit);
  bool FindFree(std::uint32_t from, std::uint32_t to, std::uint32_t want, std::uint32_t* start, std::uint32_t* count);
  std::uint32_t FreeRunAt(std::uint32_t cluster, std::uint32_t most);
  bool IsDirItem(const FatDefragItem& item) const { return (item.flags & (fatdefrag::kItemDirectory | fatdefrag::kItemRoot)) != 0; }
  void NoteFragmented(std::uint32_t fragments, std::uint64_t bytes, bool root);
  EngineError Finish(EngineError e);
  // Question 37: the host's user value and name converters, each taken only
  // when the one before it was given; without them the built-in ones serve.
  void InitHostCallbacks();

  static constexpr std::uint8_t kPendingFreed = 0x01;   // released by a pending move
  static constexpr std::uint8_t kPendingTouched = 0x02; // written by a pending move (its target or entry)

  const DefragOptions* m_options = nullptr;
  DefragOptions m_ownOptions{};          // a resumed job's, from the restart record
  std::uint32_t m_order = 0x50;
  std::uint32_t m_flags = 0;     // kStop, kMoving
  char m_driveLetter = '*';
  std::uint8_t m_disk = 0;
  std::vector<std::uint8_t> m_fat;       // the first table copy
  std::vector<std::uint8_t> m_fatDirty;  // per table sector
  std::uint32_t m_fatWidth = 0;
  std::vector<std::uint8_t> m_buffer;    // one move
  std::uint32_t m_bufferClusters = 0;
  std::vector<std::uint32_t> m_owner;    // item index + 1 per cluster, 0 free
  std::vector<std::uint32_t> m_prev;     // the cluster linking to it, 0 for a chain start
  std::vector<std::uint8_t> m_pending;   // kPending* bits per cluster
  std::vector<std::uint32_t> m_pendingList;  // clusters with bits set
  std::vector<Move> m_batch;             // moves copied, not yet committed
  std::vector<FatDefragItem> m_items;
  std::vector<std::uint32_t> m_sorted;
  std::uint32_t m_capacity = 0, m_badClusters = 0, m_badRuns = 0;
  std::uint64_t m_files = 0, m_fragFiles = 0, m_dirs = 0, m_fragDirs = 0;
  std::uint32_t m_itemClusters = 0;      // clusters the items hold
  std::uint32_t m_evictCursor = 0;
  std::vector<FatFragNode> m_fragList;
  FsReport m_report{};
  CNtfsProgress* m_moveProgress = nullptr;
  bool m_resumed = false, m_restart = false, m_ownRestart = false;
  std::uint32_t m_hostUser = 0;
  const HostNameConverter* m_toUtf8 = nullptr;
  const HostNameConverter* m_toUtf16 = nullptr;
};

// Creates the defragmenter, runs it and deletes it; the quiet stop is 0.
[[nodiscard]] EngineError FatDefragment(std::uint8_t disk, std::uint32_t firstSector, bool verify,
                                        std::uint8_t driveNumber, const DefragOptions* options);
// The restart record's defragmentation, to its end.
[[nodiscard]] EngineError FatDefragResume();
