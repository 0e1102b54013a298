#pragma once
// Cluster relocation maps of the defragmenters: for every home cluster (the
// cluster the file-system structures still name) where its contents lie
// now. Data moved twice is followed to its latest place, the cluster in
// between is released, and each file's old clusters translate into the runs
// where its data ended up.
//
//   CClusterMap* map = nullptr;
//   if (CreateClusterMap(limit, &map, 0) == 0) { map->Relocate(10, {{100, 10}}, false, &released); ... delete map; }
#include <cstdint>
#include <map>
#include <vector>

#include "common/EngineError.h"

struct ClusterRun {
  std::uint32_t lcn;
  std::uint32_t length;
};
using ClusterRunList = std::vector<ClusterRun>;

// Appends a run, joining it to the last one when it continues it; false
// when memory is short.
bool AppendRun(ClusterRunList* list, std::uint32_t lcn, std::uint32_t length);

class CClusterMap {
 public:
  virtual ~CClusterMap() = default;
  [[nodiscard]] virtual EngineError Init(std::uint32_t withReverse, std::uint32_t kind) = 0;
  // The contents of the home clusters from first on, as many as targets
  // covers, now lie in targets, in order; clusters that held moved contents
  // and are left empty are appended to released.
  [[nodiscard]] virtual EngineError Relocate(std::uint32_t first, const ClusterRunList& targets, bool failIfNoReverse,
                                             ClusterRunList* released) = 0;
  virtual void Reset() = 0;
  virtual void CountMoved(std::uint32_t* count) = 0;
  // Appends where the home range's contents lie now; forget removes the
  // range's translations.
  [[nodiscard]] virtual EngineError Translate(std::uint32_t first, std::uint32_t count, bool forget,
                                              ClusterRunList* out) = 0;
  // The clusters the map itself keeps on the volume (none in memory maps).
  virtual void MarkStorage(bool set, std::uint8_t* bitmap) = 0;
  virtual void SetStorageView(bool copy) = 0;
  [[nodiscard]] virtual EngineError FlushRange(std::uint32_t first, std::uint32_t count) = 0;
  virtual void Describe(char* text1, std::size_t size1, char* text2, std::size_t size2) = 0;
};

// Runs of moved contents ordered by home cluster, with a bitmap of the
// clusters that hold moved contents; all in memory.
class CExtentMap final : public CClusterMap {
 public:
  explicit CExtentMap(std::uint32_t clusterCount) : m_clusterCount(clusterCount) {}
  EngineError Init(std::uint32_t withReverse, std::uint32_t kind) override;
  EngineError Relocate(std::uint32_t first, const ClusterRunList& targets, bool failIfNoReverse,
                       ClusterRunList* released) override;
  void Reset() override;
  void CountMoved(std::uint32_t* count) override;
  EngineError Translate(std::uint32_t first, std::uint32_t count, bool forget, ClusterRunList* out) override;
  void MarkStorage(bool, std::uint8_t*) override {}
  void SetStorageView(bool) override {}
  EngineError FlushRange(std::uint32_t, std::uint32_t) override { return zerr::kSuccess; }
  void Describe(char* text1, std::size_t size1, char* text2, std::size_t size2) override;

  struct Extent {
    std::uint32_t target;
    std::uint32_t length;
  };
  // By first home cluster.
  const std::map<std::uint32_t, Extent>& Extents() const { return m_extents; }

 private:
  bool Holds(std::uint32_t c) const { return (m_targetBitmap[c / 8] >> (c % 8)) & 1; }
  // Whether an extent names the home cluster: its contents lie elsewhere.
  bool Moved(std::uint32_t home) const;
  void Mark(std::uint32_t c, bool on);
  // Inserts an extent, joining contiguous neighbours.
  bool Insert(std::uint32_t source, std::uint32_t target, std::uint32_t length);

  std::uint32_t m_clusterCount;
  std::map<std::uint32_t, Extent> m_extents;
  std::vector<std::uint8_t> m_targetBitmap;
};

// Where a table map keeps tables too large for memory: free clusters of
// the volume being defragmented. The defragmenter provides it; a page
// transfer must not itself go through the map.
class CClusterMapStorage {
 public:
  virtual ~CClusterMapStorage() = default;
  virtual std::uint32_t ClusterBytes() const = 0;
  // `count` free clusters from the volume's start, taken for the map.
  [[nodiscard]] virtual EngineError Allocate(std::uint32_t count, ClusterRunList* runs) = 0;
  virtual void Release(const ClusterRunList& runs) = 0;
  [[nodiscard]] virtual EngineError ReadCluster(std::uint32_t lcn, void* buffer) = 0;
  [[nodiscard]] virtual EngineError WriteCluster(std::uint32_t lcn, const void* buffer) = 0;
};

// One table of a table map: an entry per cluster, whole in memory or in
// pages of one cluster each on the volume, one page held at a time.
class CClusterTable {
 public:
  enum Mode { kMemoryIfPossible = 0, kMemoryOnly = 1, kOnDisk = 2, kNone = 3 };
  CClusterTable(std::uint32_t entries, CClusterMapStorage* storage) : m_entryCount(entries), m_storage(storage) {}
  ~CClusterTable() { Release(); }
  CClusterTable(const CClusterTable&) = delete;
  CClusterTable& operator=(const CClusterTable&) = delete;

  [[nodiscard]] EngineError Setup(Mode mode);
  void Release();
  [[nodiscard]] EngineError Get(std::uint32_t index, std::uint32_t* value);
  [[nodiscard]] EngineError Set(std::uint32_t index, std::uint32_t value);
  // Zeroes every entry (every page written).
  [[nodiscard]] EngineError Clear();
  [[nodiscard]] EngineError Flush();
  bool Active() const { return m_active; }
  bool OnDisk() const { return m_onDisk; }
  bool PageIn(std::uint32_t first, std::uint32_t count) const {
    return m_onDisk && m_dirty && m_pageLcn >= first && m_pageLcn - first < count;
  }
  ClusterRunList& Storage() { return m_storageRuns; }
  const ClusterRunList& Storage() const { return m_storageRuns; }
  bool InStorage(std::uint32_t lcn) const;
  void UseCopy(bool copy) { m_useCopy = copy; }

 private:
  [[nodiscard]] EngineError Load(std::uint32_t page);
  std::uint32_t PageLcn(std::uint32_t page) const;

  std::uint32_t m_entryCount;
  CClusterMapStorage* m_storage;
  std::vector<std::uint32_t> m_page;  // the whole table, or one page
  std::uint32_t m_entriesPerPage = 0, m_pageCount = 0, m_currentPage = 0, m_pageLcn = 0;
  ClusterRunList m_storageRuns, m_storageCopy;
  bool m_dirty = false, m_onDisk = false, m_useCopy = true, m_active = false, m_loaded = false;
};

// Per-cluster tables: forward (home -> the cluster holding its contents,
// 0 when not moved) and, when it can be had, reverse (cluster -> the home
// whose contents it holds), with bitmaps of the clusters that hold moved
// contents and of the homes whose contents lie elsewhere. Kinds 1 to 7 give
// the tables' places (memory, the volume, or none for the reverse table).
class CTableMap final : public CClusterMap {
 public:
  CTableMap(std::uint32_t clusterCount, CClusterMapStorage* storage)
      : m_forward(clusterCount, storage), m_reverse(clusterCount, storage), m_clusterCount(clusterCount) {}
  EngineError Init(std::uint32_t withReverse, std::uint32_t kind) override;
  // With the reverse table missing and not to be had, failIfNoReverse
  // answers 0xFFFE (the caller runs its pass again with it).
  EngineError Relocate(std::uint32_t first, const ClusterRunList& targets, bool failIfNoReverse,
                       ClusterRunList* released) override;
  void Reset() override;
  void CountMoved(std::uint32_t* count) override;
  EngineError Translate(std::uint32_t first, std::uint32_t count, bool forget, ClusterRunList* out) override;
  void MarkStorage(bool set, std::uint8_t* bitmap) override;
  void SetStorageView(bool copy) override;
  EngineError FlushRange(std::uint32_t first, std::uint32_t count) override;
  void Describe(char* text1, std::size_t size1, char* text2, std::size_t size2) override;
  bool ReverseActive() const { return m_reverse.Active(); }

  static constexpr EngineError kNeedsReverse = 0xFFFE;

 private:
  static bool Bit(const std::vector<std::uint8_t>& b, std::uint32_t c) { return (b[c / 8] >> (c % 8)) & 1; }
  static void SetBit(std::vector<std::uint8_t>& b, std::uint32_t c, bool on) {
    if (on)
      b[c / 8] = static_cast<std::uint8_t>(b[c / 8] | 1u << (c % 8));
    else
      b[c / 8] = static_cast<std::uint8_t>(b[c / 8] & ~(1u << (c % 8)));
  }
  [[nodiscard]] EngineError FillReverse();
  [[nodiscard]] EngineError FindHome(std::uint32_t holder, std::uint32_t* home);
  void LowerBounds(std::uint32_t home);
  void RaiseBounds();

  CClusterTable m_forward, m_reverse;
  std::uint32_t m_clusterCount;
  std::vector<std::uint8_t> m_holdsMoved, m_movedAway;
  bool m_reverseReady = false;
  std::uint32_t m_lowMoved = 0, m_highMoved = 0, m_searchCursor = 0, m_kind = 1;
};

// Kind 0 makes an extent map, kinds 1 to 7 a table map; the kinds that
// keep a table on the volume need `storage` (without it they answer not
// supported). With no output nothing is made.
[[nodiscard]] EngineError CreateClusterMap(std::uint64_t clusterCount, CClusterMap** map, std::uint32_t kind,
                                           CClusterMapStorage* storage = nullptr);
