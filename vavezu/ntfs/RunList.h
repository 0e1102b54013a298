#pragma once
// The run list of a non-resident stream: its VCNs mapped to runs of volume
// clusters. It reads and writes NTFS mapping pairs, transfers cluster data by
// VCN through its volume, allocates and frees clusters through the volume's
// bitmaps, relocates and moves runs, and keeps itself in free clusters for a
// job that resumes after a reboot. It never touches sectors itself: every
// transfer and bitmap change goes through the owning CNtfsVolume.
//
//   CRunList runs(&volume, false);
//   ZNTFS_RETURN_IF_ERROR(runs.DecodeMappingPairs(lowest, highest, pairs, bytes, false));
//   ZNTFS_RETURN_IF_ERROR(runs.Io(CUInt64(0u), runs.GetClusterCount(), buffer, 4, 0));
#include <cstdint>
#include <functional>

#include "common/CUInt64.h"
#include "common/EngineError.h"
#include "vavezu/core/RunNodePool.h"

// The 64-bit value with every bit set: an unallocated run's LCN, "no limit".
inline constexpr std::uint64_t kRunAllOnes = ~std::uint64_t{0};

class CNtfsVolume;
struct NtfsChainPosition;

// Where Store put the runs: first LCN of the storage clusters, their number,
// and the number of runs.
struct StoredRunsLocation {
  std::uint64_t firstLcn;
  std::uint64_t clusterCount;
  std::uint64_t runCount;
};

class CRunList {
 public:
  CRunList(CNtfsVolume* volume, bool absolute);
  ~CRunList();
  CRunList(const CRunList&) = delete;
  // Assign with append 0; a failure to take nodes leaves the list cleared.
  CRunList& operator=(const CRunList& source);

  // Rebinds the list to another volume (a merge moves records between them).
  void SetVolume(CNtfsVolume* volume) { m_volume = volume; }
  CNtfsVolume* Volume() const { return m_volume; }
  bool IsAbsolute() const { return m_absolute != 0; }
  // A list that stood for the whole volume from the $MFT LCN on becomes an
  // ordinary list of its runs (a writer that lays $MFT out anew).
  void SetAbsoluteMode(bool absolute) { m_absolute = absolute ? 1 : 0; }

  // ---- whole list ----
  void Clear();
  // append false: an exact copy. append true: the source's part beyond this
  // list's end is added. 0 or 0x1001A.
  [[nodiscard]] EngineError Assign(const CRunList& source, bool append);
  // Keeps a copy of every run in the saved chain, for MoveChangedClusters.
  [[nodiscard]] EngineError SaveCopy();
  void ClearSaved();
  RunNode* GetFirstSavedRun() const { return m_firstSaved; }

  // ---- queries ----
  CUInt64 GetFirstVcn() const { return m_firstVcn; }
  CUInt64 GetLastVcn() const { return m_lastVcn; }
  void SetLastVcn(const CUInt64& vcn) { m_lastVcn = vcn; }
  CUInt64 GetClusterCount() const;
  RunNode* GetFirstRun() const { return m_first; }
  RunNode* GetLastRun() const { return m_last; }
  std::uint32_t CountRuns() const;
  CUInt64 SumLengths() const;
  CUInt64 CountAllocatedClusters() const;
  CUInt64 GetFirstLcn() const;
  std::uint32_t CountFragments() const;
  bool HasSparseRuns() const;
  bool IsEqual(const CRunList& other) const;
  // VCN -> LCN; 0 outside the list or in a sparse run.
  CUInt64 GetLcn(const CUInt64& vcn);
  // 0, or 0x10018 outside the VCN range, 0x10022 where no run maps it.
  [[nodiscard]] EngineError LookupLcn(const CUInt64& vcn, CUInt64& lcn);
  // The range overlaps a non-sparse run (every run is looked at: runs are in
  // VCN order, not LCN order).
  bool Intersects(const CUInt64& lcn, const CUInt64& count) const;
  bool Overlaps(const CUInt64& lcn, const CUInt64& count) const;
  // The first start at or after lcn where count clusters overlap no run.
  CUInt64 SkipOverlaps(const CUInt64& lcn, const CUInt64& count) const;
  bool HitsBadClusters() const;
  bool HasUnusedClusters(int kind) const;
  bool HasUsedClusters(int kind) const;

  // ---- editing ----
  // Links a node after `after` (null: at the front); with allocate a node is
  // taken from the pool (a copy of `source` when given). Null when the pool
  // has none.
  RunNode* InsertRun(const RunNode* source, RunNode* after, bool allocate);
  void RemoveRun(RunNode* run);
  [[nodiscard]] EngineError AddRun(const CUInt64& lcn, const CUInt64& length, bool sparse);
  [[nodiscard]] EngineError AddCluster(const CUInt64& lcn);
  [[nodiscard]] EngineError AppendShifted(const CRunList& source, const CUInt64& offset);
  void ShiftLcns(const CUInt64& offset);
  void SortByLcn();
  void MergeAdjacent();
  void ClipToVolume();
  void ScaleUp(std::uint32_t factor);
  // 1 when scaled; 0 (nothing changed) when checking and a run is not a
  // multiple of the factor.
  std::uint32_t ScaleDown(std::uint32_t factor, bool check);

  // ---- cluster data ----
  // Reads (flag bit 0 clear) or writes whole clusters by VCN; flags and extra
  // go unchanged to the volume's ClusterIo. Sparse runs read as zeros.
  [[nodiscard]] EngineError Io(const CUInt64& firstVcn, const CUInt64& count, void* buffer, std::uint32_t flags,
                               std::uint32_t extra);
  [[nodiscard]] EngineError WriteAll(const void* buffer);
  [[nodiscard]] EngineError IoBytes(const CUInt64& offset, std::uint32_t length, void* buffer, std::uint32_t flags);

  // ---- mapping pairs ----
  // Bytes of the pair for `run`, header included; the delta and the widths.
  std::uint32_t MeasureMappingPair(const RunNode* run, CUInt64& delta, std::uint32_t& lengthBytes,
                                   std::uint32_t& deltaBytes, const RunNode* sequenceStart) const;
  // Encodes runs from `first` (null: the first run; its delta is then
  // absolute) until the space is used. Advances the output, the free space
  // (by a multiple of 8, terminator included) and the next VCN; returns the
  // first run that did not fit, null when all did.
  RunNode* PackMappingPairs(std::uint8_t*& output, std::uint32_t& space, CUInt64& nextVcn, RunNode* first,
                            bool measureOnly) const;
  // Appends the runs of one extent. Lenient decoding (bad-cluster streams)
  // skips holes and sparse runs and does not test for bad clusters.
  [[nodiscard]] EngineError DecodeMappingPairs(const CUInt64& firstVcn, const CUInt64& lastVcn,
                                               const std::uint8_t* pairs, std::uint32_t limit, bool lenient);

  // ---- restart storage ----
  [[nodiscard]] EngineError Store(StoredRunsLocation& location);
  [[nodiscard]] EngineError Load(const StoredRunsLocation& location);

  // ---- allocation, marking and moves ----
  [[nodiscard]] EngineError ResizeFrom(const CUInt64& count, CRunList& source, bool contiguous, bool keep);
  [[nodiscard]] EngineError Resize(const CUInt64& count, bool contiguous, bool keep) {
    return ResizeFrom(count, *this, contiguous, keep);
  }
  [[nodiscard]] EngineError Allocate(const CUInt64& hint, const CUInt64& count, bool contiguous);
  [[nodiscard]] EngineError AllocateWithFragmentLimit(const CUInt64& count, std::uint32_t maximumFragments);
  [[nodiscard]] EngineError RelocateBeyondEnd(bool& changed, bool noCopy, bool contiguous, bool mft);
  void ReleaseClusters();
  void MarkInBitmap(bool freeFlag, std::uint8_t* bitmap, int kind);
  [[nodiscard]] EngineError MarkClustersFrom(const CUInt64& vcn, bool freeFlag, int kind);
  void MarkScaled(std::uint32_t factor, bool down);
  [[nodiscard]] EngineError ClaimClusters();
  [[nodiscard]] EngineError BuildBadClusterStream();
  void MarkBadInFat();
  [[nodiscard]] EngineError ReplaceCluster(const CUInt64& oldLcn, const CUInt64& newLcn, bool& found);
  [[nodiscard]] EngineError RescaleForClusterSize(std::uint32_t newSectorsPerCluster, const CUInt64& newCount);
  [[nodiscard]] EngineError MoveChangedClusters(CRunList* old);
  [[nodiscard]] EngineError DecompressTo(const CUInt64& dataSize, bool write, NtfsChainPosition* position);
  // Expands the compressed stream of dataSize bytes into out (that many bytes).
  [[nodiscard]] EngineError DecompressInto(const CUInt64& dataSize, std::uint8_t* out);

 private:
  // Expands the compressed units in stream order, handing each piece (cut
  // to dataSize) to the sink.
  EngineError Expand(const CUInt64& dataSize, const std::function<EngineError(const std::uint8_t*, std::uint64_t)>& sink);
  // The run holding vcn and its first VCN, starting from the cache.
  RunNode* FindRun(std::uint64_t vcn, std::uint64_t& runStart);
  void FreeChain(RunNode*& first, RunNode*& last);
  RunNode* AppendNode(std::uint64_t lcn, std::uint64_t length, bool sparse);

  CUInt64 m_firstVcn;
  CUInt64 m_lastVcn;
  RunNode* m_first = nullptr;
  RunNode* m_last = nullptr;
  RunNode* m_firstSaved = nullptr;
  RunNode* m_lastSaved = nullptr;
  RunNode* m_cache = nullptr;
  CUInt64 m_cacheVcn;
  CNtfsVolume* m_volume;
  std::uint8_t m_absolute;
  std::uint8_t* m_clusterBuffer = nullptr;
};
