#pragma once
// What the defragmenter's analysis (NtfsDefrag.cpp) hands its mover
// (NtfsDefragMove.cpp): every non-resident stream of the volume, and every
// cluster in use as the extent of a stream (or of nothing that moves), in
// the order of the clusters.
#include <cstdint>
#include <cstring>

#include "ZYNK_SDK/src/api/IMessage.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "ZYNK_SDK/src/api/RecordHandles.h"

namespace ZYNK {

class CNtfsFS;
class CStrings;

// A growable array of plain records in the caller's memory manager; false
// from a change when memory runs out (the array is then as it was).
template <typename T>
class CDefragList {
 public:
  explicit CDefragList(CMemoryManager* m) : m_m(m) {}
  ~CDefragList() {
    if (m_data != nullptr) m_m->Free(m_data);
  }
  CDefragList(const CDefragList&) = delete;
  CDefragList& operator=(const CDefragList&) = delete;
  std::uint32_t Count() const { return m_count; }
  T& operator[](std::uint32_t i) { return m_data[i]; }
  const T& operator[](std::uint32_t i) const { return m_data[i]; }
  T* Data() { return m_data; }
  bool Reserve(std::uint32_t need) {
    if (need <= m_cap) return true;
    std::uint32_t n = m_cap == 0 ? 16 : m_cap;
    while (n < need) n *= 2;
    auto* fresh = static_cast<T*>(m_m->Malloc(std::size_t(n) * sizeof(T)));
    if (fresh == nullptr) return false;
    if (m_count != 0) std::memcpy(fresh, m_data, std::size_t(m_count) * sizeof(T));
    if (m_data != nullptr) m_m->Free(m_data);
    m_data = fresh;
    m_cap = n;
    return true;
  }
  bool Push(const T& v) { return Insert(m_count, v); }
  bool Insert(std::uint32_t at, const T& v) {
    if (!Reserve(m_count + 1)) return false;
    std::memmove(m_data + at + 1, m_data + at, std::size_t(m_count - at) * sizeof(T));
    m_data[at] = v;
    ++m_count;
    return true;
  }
  void Erase(std::uint32_t at) {
    std::memmove(m_data + at, m_data + at + 1, std::size_t(m_count - at - 1) * sizeof(T));
    --m_count;
  }
  void Clear() { m_count = 0; }

 private:
  CMemoryManager* m_m;
  T* m_data = nullptr;
  std::uint32_t m_count = 0, m_cap = 0;
};

// What is known of a stream: its place among the files, its size, and why
// it may not move.
enum : std::uint16_t {
  kStreamMovable = 0x01,   // a user file's data or a folder's index allocation
  kStreamSpread = 0x02,    // its file has an attribute list
  kStreamMft = 0x04,       // $MFT's own data: moved whole into a free run only
  kStreamFolder = 0x08,
  kStreamEncrypted = 0x10,
  kStreamSystem = 0x20,
  kStreamCandidate = 0x40,  // fragmented when analysed: the mover's work
};

struct t_DefragStream {
  std::uint32_t record;
  std::uint32_t type;        // NTFS_AT_DATA, NTFS_AT_INDEX_ALLOCATION or another non-resident type
  std::uint32_t nameAt;      // its name's first unit in the name pool
  std::uint16_t nameLength;  // UTF-16 units
  std::uint16_t flags;       // kStream*
  std::uint32_t clusters;    // the clusters it holds (holes not counted)
  std::uint32_t span;        // its allocated clusters, holes counted
  std::uint32_t fragments;   // now
  std::uint32_t before;      // when analysed
  std::uint32_t firstLcn;
  std::uint64_t created;     // its file's creation time
  std::uint64_t size;        // its data size
  const char* refused;       // why it is left fragmented (null: not said)
};

// Clusters in use from lcn on: `count` of them hold VCN `vcn` on of
// `stream`, or belong to nothing that moves (kFixedStream: system files,
// bad clusters, other attributes).
struct t_DefragExtent {
  std::uint32_t lcn, count, stream, vcn;
};
constexpr std::uint32_t kFixedStream = 0xFFFFFFFF;

// The caller's options record: ordering flags at 8, then the request codes
// of the report, bad-block question, move and cancel switch at 16 to 28.
struct t_DefragCodes {
  std::uint32_t report = REQUEST_RPRT, bad = REQUEST_BADB, move = REQUEST_MOVE, cancel = 0;
};

// The volume's cluster bitmap as one flat buffer (1 bit a cluster, set =
// used) that the caller reads through the handle of each move request;
// kept current after every move.
struct t_FlatBitmap {
  t_RecordBuffer buffer;
  ZHandle handle = kNullHandle;
};

// What the analysis found, for the mover and the reports.
struct t_DefragVolume {
  explicit t_DefragVolume(CMemoryManager* m) : streams(m), extents(m), names(m) {}
  CDefragList<t_DefragStream> streams;
  CDefragList<t_DefragExtent> extents;  // by LCN, none overlapping
  CDefragList<std::uint16_t> names;
  const std::uint16_t* Name(const t_DefragStream& s) const { return s.nameLength ? &names[s.nameAt] : nullptr; }
};

// Makes every candidate stream contiguous, in `order` (indexes into the
// streams), while the free space allows: a stream goes into a free run
// that holds it, else into the place of its size that costs the fewest
// clusters to clear, what lies there moving out first, the smallest moves
// first. Each move is whole on its own. `moved` counts the clusters
// copied. Streams left fragmented get their reason.
std::uint32_t MoveFragmentedStreams(CNtfsFS* volume, CStrings* strings, IMessage* message, const t_DefragCodes& codes,
                                    t_DefragVolume& map, const std::uint32_t* order, std::uint32_t count,
                                    t_FlatBitmap* flat, std::uint64_t* moved);

// The stream's file name (with ":stream" for a named data stream) in the
// caller's character set; its length (0 when it has none).
std::uint32_t DefragStreamName(CNtfsFS* volume, CStrings* strings, const t_DefragVolume& map,
                               const t_DefragStream& s, char* out, std::uint32_t size);
// Tells the caller of a move: the first old cluster, the new run, flags.
void SendMove(IMessage* message, std::uint32_t code, std::uint32_t from, std::uint32_t to, std::uint32_t count,
              std::uint32_t flags, ZHandle bitmap);
void MarkFlat(t_FlatBitmap* flat, std::uint32_t first, std::uint32_t count, bool used);
// Asks whether to go on past a file that could not be read; false stops.
bool AskPastBadBlocks(CNtfsFS* volume, CStrings* strings, IMessage* message, const t_DefragCodes& codes,
                      std::uint32_t record);

}  // namespace ZYNK
