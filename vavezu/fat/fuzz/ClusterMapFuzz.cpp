// The defragmenters' cluster map driven by hostile requests. The first byte
// picks the mode and the map's size. In the model mode only moves the
// defragmenter makes are passed on (clusters that hold contents into free
// clusters), and after each one every home's contents must be where a plain
// per-cluster model puts them. In the hostile mode any range and run is
// asked; the map refuses or keeps its answers inside its clusters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "vavezu/fat/ClusterMap.h"

namespace {

class CReader {
 public:
  CReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  bool More() const { return m_at < m_size; }
  std::uint32_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  std::uint32_t Word() { return Byte() | Byte() << 8; }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size, m_at = 0;
};

// Translations lie inside the map and cover the range asked.
void ExpectInside(const ClusterRunList& out, std::uint32_t count, std::uint32_t clusters) {
  std::uint64_t total = 0;
  for (const ClusterRun& r : out) {
    if (r.length == 0 || std::uint64_t{r.lcn} + r.length > clusters) std::abort();
    total += r.length;
  }
  if (total != count) std::abort();
}

void Hostile(CClusterMap* map, std::uint32_t clusters, CReader* in) {
  while (in->More()) {
    const std::uint32_t op = in->Byte() % 4, first = in->Word(), count = in->Byte();
    ClusterRunList runs, out;
    switch (op) {
      case 0: {
        for (std::uint32_t i = 0, n = in->Byte() % 4 + 1; i < n; ++i) runs.push_back({in->Word(), in->Byte()});
        (void)map->Relocate(first, runs, false, &out);
        for (const ClusterRun& r : out)
          if (std::uint64_t{r.lcn} + r.length > clusters) std::abort();
        break;
      }
      case 1:
      case 2:
        if (map->Translate(first, count, op == 2, &out) == 0) ExpectInside(out, count, clusters);
        break;
      default: {
        std::uint32_t moved = 0;
        map->CountMoved(&moved);
        if (moved > clusters) std::abort();
        if (count == 0) map->Reset();
      }
    }
  }
}

void Modelled(CClusterMap* map, std::uint32_t clusters, CReader* in) {
  std::vector<std::int64_t> holder(clusters, -1);  // cluster -> home whose contents it holds
  std::vector<std::uint32_t> where(clusters);      // home -> cluster holding its contents
  const std::uint32_t homes = clusters / 2;
  for (std::uint32_t h = 1; h < homes; ++h) where[h] = h, holder[h] = h;
  while (in->More()) {
    const std::uint32_t from = 1 + in->Word() % (clusters - 1), len = 1 + in->Byte() % 16;
    if (from + len > clusters) continue;
    bool full = true;
    for (std::uint32_t i = 0; i < len; ++i) full = full && holder[from + i] >= 0;
    if (!full) continue;
    // Free targets, outside the range, in runs the input spaces out.
    ClusterRunList targets;
    std::vector<std::uint32_t> dest;
    std::uint32_t c = in->Word();
    for (std::uint32_t tries = 0; dest.size() < len && tries < clusters; ++tries, ++c) {
      c = 1 + (c - 1) % (clusters - 1);
      if (holder[c] >= 0 || (c >= from && c < from + len)) continue;
      bool seen = false;
      for (std::uint32_t d : dest) seen = seen || d == c;
      if (seen) continue;
      dest.push_back(c);
      if (!AppendRun(&targets, c, 1)) std::abort();
      c += in->Byte() % 4;
    }
    if (dest.size() < len) continue;
    ClusterRunList released;
    if (map->Relocate(from, targets, false, &released) != 0) std::abort();
    std::uint32_t expectReleased = 0;
    for (std::uint32_t i = 0; i < len; ++i) {
      const auto h = static_cast<std::uint32_t>(holder[from + i]);
      if (h != from + i) ++expectReleased;
      holder[from + i] = -1;
      holder[dest[i]] = h;
      where[h] = dest[i];
    }
    std::uint32_t got = 0;
    for (const ClusterRun& r : released) got += r.length;
    if (got != expectReleased) std::abort();
    ClusterRunList out;
    if (map->Translate(1, homes - 1, false, &out) != 0) std::abort();
    std::uint32_t h = 1;
    for (const ClusterRun& r : out)
      for (std::uint32_t i = 0; i < r.length; ++i, ++h)
        if (h >= homes || r.lcn + i != where[h]) std::abort();
    if (h != homes) std::abort();
    std::uint32_t moved = 0, counted = 0;
    for (std::uint32_t k = 1; k < homes; ++k) moved += where[k] != k;
    map->CountMoved(&counted);
    if (counted != moved) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  CReader in(data, size);
  const std::uint32_t mode = in.Byte();
  const std::uint32_t clusters = 16 + (mode >> 1) * 16;  // 16 to 2,048
  CClusterMap* raw = nullptr;
  if (CreateClusterMap(clusters, &raw, 0) != 0) std::abort();
  std::unique_ptr<CClusterMap> map(raw);
  if (mode & 1)
    Hostile(map.get(), clusters, &in);
  else
    Modelled(map.get(), clusters, &in);
  return 0;
}
