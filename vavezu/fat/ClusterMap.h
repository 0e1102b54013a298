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

// Kind 0 makes an extent map; the table maps of the other kinds keep their
// tables in the NTFS volume and are not offered here (not supported). With
// no output nothing is made.
[[nodiscard]] EngineError CreateClusterMap(std::uint64_t clusterCount, CClusterMap** map, std::uint32_t kind);
