// The extents overflow and catalog B-trees: checked nodes in a small cache,
// search, neighbour steps, and inserts and deletes that split, free and
// collapse nodes, with node allocation through the tree's map records.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"
#include "ZYNK_SDK/src/hfs/HfsNames.h"

namespace ZYNK {

using zbits::GetBE16;
using zbits::GetBE32;
using zbits::PutBE16;
using zbits::PutBE32;

// Failures reach the host's hook under the tree code's name, with a reason:
// 2 no memory, 3 bad argument, 9 record too large, 10 node failed its
// check, 11 node read short or path too deep, 12 node written short,
// 14 damaged header.
#define TREE_FAIL(code, reason) ZYNK_FAIL_AS(code, reason, "ZYNK_SDK/src/hfs/treehfs")

namespace {
// Searches, steps through and edits the extents overflow and catalog trees of an HFS Plus volume.
// GetNode reads nodes into a small cache and WriteNode writes them through, both running
// CheckNode; a node pointer lasts until its slot is reused, so nodes are fetched again after other
// calls. Open comes first. Find sets a position in m_path that Next and ReplaceData use and that
// Insert and Delete cancel. Those two recurse from the root, hand a t_Change up from level to
// level, then grow or collapse the root. Root, depth and counts live in members until WriteHeader
// or Flush stores them.
constexpr std::uint32_t kMaxDepth = 16;

inline std::uint32_t NumRecords(const std::uint8_t* d) { return GetBE16(d + 10); }
// A node of ns bytes ends in a table of 16-bit offsets that grows backwards: record 0's offset
// fills the last two bytes, record 1's the two before. The entry after the last record's gives the
// start of the free space.
inline std::uint32_t Offset(const std::uint8_t* d, std::uint32_t ns, std::uint32_t i) {
  return GetBE16(d + ns - 2 * (i + 1));
}
inline const std::uint8_t* Record(const std::uint8_t* d, std::uint32_t ns, std::uint32_t i) {
  return d + Offset(d, ns, i);
}
// Works for the last record as well, because the free-space offset follows it in the table.
inline std::uint32_t RecordLength(const std::uint8_t* d, std::uint32_t ns, std::uint32_t i) {
  return Offset(d, ns, i + 1) - Offset(d, ns, i);
}
// The data starts at the first even byte behind the two length bytes and the key: key length 10
// gives 12, key length 7 gives 10.
inline std::uint32_t DataOffset(const std::uint8_t* rec) {
  std::uint32_t k = 2u + GetBE16(rec);
  return (k + 1) & ~1u;
}

}  // namespace

// A list of records of one node being rebuilt.
struct t_RecordList {
  // Holds pointers, not copies. The bytes must stay put until FillNode has copied them and must
  // not lie in the node being rebuilt, which FillNode clears first. Open takes the list from raw
  // memory, where the zero initializers below don't run, so users reset count and bytes
  // themselves.
  const std::uint8_t* at[4096];
  std::uint32_t length[4096];
  std::uint32_t count = 0;
  std::uint32_t bytes = 0;
  bool Add(const std::uint8_t* p, std::uint32_t n) {
    if (count >= 4096) return false;
    at[count] = p;
    length[count++] = n;
    // Adds the two-byte table entry to each record, so that bytes can be compared directly with a
    // node's capacity.
    bytes += n + 2;
    return true;
  }
};

CHfsBTree::CHfsBTree(CMemoryManager* manager, CHfsFS* volume, std::uint32_t cnid)
    : CMemBased(manager), m_pVolume(volume), m_nCnid(cnid), m_runs(manager, 0xFFFFFFF0) {}

// Writes nothing: header values still marked dirty are lost unless Flush ran before.
CHfsBTree::~CHfsBTree() {
  DropCache();
  if (m_pList != nullptr) m_pMemoryManager->Free(m_pList);
  if (m_pScratch != nullptr) m_pMemoryManager->Free(m_pScratch);
}

// Drops the nodes without writing them, so an edit that has not gone through WriteNode is gone.
void CHfsBTree::DropCache() {
  for (Node& n : m_cache) {
    if (n.data != nullptr) m_pMemoryManager->Free(n.data);
    n = Node{};
  }
}

// Extents keys sort by file ID at byte 4, then fork type at byte 2, then start block at byte 8.
// This is not their order in memory, so memcmp would sort them wrongly. Catalog keys sort by
// parent ID, then by name.
int CHfsBTree::Compare(const std::uint8_t* a, const std::uint8_t* b) const {
  if (m_nCnid == kHfsExtentsFileId) {
    std::uint32_t fa = GetBE32(a + 4), fb = GetBE32(b + 4);
    if (fa != fb) return fa < fb ? -1 : 1;
    if (a[2] != b[2]) return a[2] < b[2] ? -1 : 1;
    std::uint32_t sa = GetBE32(a + 8), sb = GetBE32(b + 8);
    return sa == sb ? 0 : sa < sb ? -1 : 1;
  }
  std::uint32_t pa = GetBE32(a + 2), pb = GetBE32(b + 2);
  if (pa != pb) return pa < pb ? -1 : 1;
  std::uint16_t ua[255], ub[255];
  std::uint32_t la = GetBE16(a + 6), lb = GetBE16(b + 6);
  // A key passed in by a caller has not been through CheckNode, so its length is capped to what
  // the arrays hold.
  if (la > 255) la = 255;
  if (lb > 255) lb = 255;
  for (std::uint32_t i = 0; i < la; ++i) ua[i] = GetBE16(a + 8 + 2 * i);
  for (std::uint32_t i = 0; i < lb; ++i) ub[i] = GetBE16(b + 8 + 2 * i);
  return HfsCompareNames(ua, la, ub, lb, m_bBinary);
}

// Establishes that offsets, key lengths and record sizes stay within the node, which the other
// methods then rely on without testing again. As it also runs before a write, an edit that breaks
// the layout is refused before it reaches the disk.
std::uint32_t CHfsBTree::CheckNode(const std::uint8_t* d, std::uint32_t number) const {
  const std::uint32_t ns = m_nNodeSize;
  const auto kind = std::int8_t(d[8]);
  const std::uint32_t n = NumRecords(d);
  if (kind < kHfsLeafNode || kind > kHfsMapNode) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
  // The table has n + 1 entries and must fit behind the 14-byte descriptor before any of it is
  // read.
  if (2 * (n + 1) + 14 > ns) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
  std::uint32_t prev = 0;
  for (std::uint32_t i = 0; i <= n; ++i) {
    std::uint32_t o = Offset(d, ns, i);
    // Offsets must be even, rise strictly and end before the table. The extra round with i equal
    // to n covers the free-space offset.
    if ((o & 1) || o < 14 || o > ns - 2 * (n + 1) || (i > 0 && o <= prev)) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    prev = o;
  }
  if (kind == kHfsHeaderNode || kind == kHfsMapNode) return 0;
  // Node 0 belongs to the header, so a leaf or index node there is damage.
  if (number == 0) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* r = Record(d, ns, i);
    const std::uint32_t len = RecordLength(d, ns, i);
    // Eight bytes cover the key length and the catalog name length at byte 6, both read below.
    if (len < 8) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    const std::uint32_t kl = GetBE16(r);
    const std::uint32_t dataAt = DataOffset(r);
    if (dataAt > len) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    const std::uint32_t dataLength = len - dataAt;
    if (m_nCnid == kHfsExtentsFileId) {
      // An extents leaf needs at least one 8-byte extent, an index record the 4-byte number of its
      // child.
      if (kl != 10 || dataLength < (kind == kHfsLeafNode ? 8u : 4u)) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    } else {
      // A catalog key has 4 bytes of parent ID and 2 of name length, then up to 255 characters: 6
      // to 6 + 2 * 255 = 516 bytes. The name may be shorter than the key allows, as it is in index
      // nodes with padded keys.
      if (kl < 6 || kl > 516 || GetBE16(r + 6) * 2u + 6 > kl || dataLength < 4) {
        return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
      }
      if (kind == kHfsLeafNode) {
        const std::uint8_t* data = r + dataAt;
        switch (std::int16_t(GetBE16(data))) {
          case kHfsFolderRecord:
            if (dataLength < 88) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
            break;
          case kHfsFileRecord:
            if (dataLength < 248) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
            break;
          case kHfsFolderThread:
          case kHfsFileThread:
            // A thread's name starts 10 bytes into its data, so a name of 5 characters needs 10 +
            // 2 * 5 = 20 bytes.
            if (dataLength < 10 || GetBE16(data + 8) > 255 || 10u + 2 * GetBE16(data + 8) > dataLength) {
              return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
            }
            break;
          default:
            return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
        }
      }
    }
  }
  return 0;
}

// The pointer is good while the slot keeps this node; a later GetNode or NewNodeBuffer may reuse
// it. Reuse writes nothing back, so an edited node has to go through WriteNode before other nodes
// push it out.
std::uint32_t CHfsBTree::GetNode(std::uint32_t n, std::uint8_t** data) {
  if (n >= m_nTotalNodes) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
  ++m_nClock;
  Node* victim = &m_cache[0];
  for (Node& c : m_cache) {
    if (c.data != nullptr && c.number == n) {
      c.age = m_nClock;
      *data = c.data;
      return 0;
    }
    // An empty slot is preferred, otherwise the one unused for longest. The loop goes on after
    // finding a candidate, since the wanted node may sit in a later slot.
    if (c.data == nullptr || (victim->data != nullptr && c.age < victim->age)) victim = &c;
  }
  if (victim->data == nullptr) {
    victim->data = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nNodeSize));
    if (victim->data == nullptr) return TREE_FAIL(ZYNK_ERR_NO_MEMORY, 2);
  }
  // The slot carries no valid number while it is filled, so after a failed read or check its
  // content can't be found as a node.
  victim->number = 0xFFFFFFFF;
  std::uint32_t done = 0;
  std::uint32_t rc = m_pVolume->ReadWriteFork(&m_runs, nullptr, 0, m_nCnid, std::uint64_t(n) * m_nNodeSize,
                                              victim->data, m_nNodeSize, &done, false);
  if (rc == 0 && done != m_nNodeSize) rc = TREE_FAIL(ZYNK_ERR_INCONSISTENT, 11);
  if (rc == 0) rc = CheckNode(victim->data, n);
  if (rc != 0) return rc;
  victim->number = n;
  victim->age = m_nClock;
  *data = victim->data;
  return 0;
}

// Reads nothing from the disk, so it also works for a node whose old content would fail CheckNode.
// A slot that already holds n is taken again, or two slots would claim the same number. Kind,
// height, links and the write are left to the caller.
std::uint8_t* CHfsBTree::NewNodeBuffer(std::uint32_t n) {
  std::uint8_t* d = nullptr;
  // The node is taken into the cache as a fresh, empty node.
  ++m_nClock;
  Node* victim = &m_cache[0];
  for (Node& c : m_cache) {
    if (c.data != nullptr && c.number == n) {
      victim = &c;
      break;
    }
    if (c.data == nullptr || (victim->data != nullptr && c.age < victim->age)) victim = &c;
  }
  if (victim->data == nullptr) {
    victim->data = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nNodeSize));
    if (victim->data == nullptr) return nullptr;
  }
  d = victim->data;
  std::memset(d, 0, m_nNodeSize);
  // The one table entry of a node without records: its free space starts right behind the
  // descriptor.
  PutBE16(d + m_nNodeSize - 2, 14);
  victim->number = n;
  victim->age = m_nClock;
  return d;
}

std::uint32_t CHfsBTree::WriteNode(std::uint32_t n, std::uint8_t* d) {
  if (n == 0) {
    // The members are the current truth for the root, depth, leaf ends and counts, so they are
    // copied over the header record at byte 14 on each write of node 0. Header fields not listed
    // here keep the values of the cached node.
    HfsBTreeHeader h{};
    std::memcpy(&h, d + 14, sizeof h);
    h.treeDepth = std::uint16_t(m_nDepth);
    h.rootNode = m_nRoot;
    h.leafRecords = m_nLeafRecords;
    h.firstLeafNode = m_nFirstLeaf;
    h.lastLeafNode = m_nLastLeaf;
    h.totalNodes = m_nTotalNodes;
    h.freeNodes = m_nFreeNodes;
    std::memcpy(d + 14, &h, sizeof h);
    m_bHeaderDirty = false;
  }
  ZYNK_RETURN_IF_ERROR(CheckNode(d, n));
  std::uint32_t done = 0;
  std::uint32_t rc = m_pVolume->ReadWriteFork(&m_runs, nullptr, 0, m_nCnid, std::uint64_t(n) * m_nNodeSize, d,
                                              m_nNodeSize, &done, true);
  if (rc == 0 && done != m_nNodeSize) rc = TREE_FAIL(ZYNK_ERR_INCONSISTENT, 12);
  return rc;
}

// The node size is not known yet, so the header record is read straight from byte 14 of the fork
// and not through GetNode. Apart from m_nTotalNodes, the members are set after the checks have
// passed.
std::uint32_t CHfsBTree::ReadHeader() {
  HfsForkData* fork = m_pVolume->GetSpecialForkData(m_nCnid);
  HfsBTreeHeader h{};
  std::uint32_t done = 0;
  m_nTotalNodes = 1;  // node 0 readable while the header is checked
  ZYNK_RETURN_IF_ERROR(m_pVolume->ReadWriteFork(&m_runs, nullptr, 0, m_nCnid, 14, &h, sizeof h, &done, false));
  if (done != sizeof h) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 14);
  const std::uint32_t ns = h.nodeSize;
  if (ns < 512 || ns > 32768 || (ns & (ns - 1)) != 0) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 14);
  if ((std::uint32_t(h.attributes) & kHfsTreeBigKeys) == 0) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 14);
  const std::uint32_t total = h.totalNodes;
  // The nodes must fit in the fork, and the root and the leaf ends must be nodes of the tree.
  // Depth and root are 0 together or not at all, which is how an empty tree is recognized.
  if (total == 0 || std::uint64_t(total) * ns > fork->logicalSize || h.freeNodes > total || h.rootNode >= total ||
      h.firstLeafNode >= total || h.lastLeafNode >= total || h.treeDepth > kMaxDepth ||
      (h.btreeType != 0 && h.btreeType != 0x80 && h.btreeType != 0xFF) || ((h.treeDepth == 0) != (h.rootNode == 0))) {
    return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 14);
  }
  if (m_nCnid == kHfsCatalogFileId && h.maxKeyLength != 516 && h.maxKeyLength < 6) {
    return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 14);
  }
  if (m_nCnid == kHfsExtentsFileId && h.maxKeyLength != 10) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 14);
  m_nNodeSize = ns;
  m_nMaxKey = h.maxKeyLength;
  m_nAttributes = h.attributes;
  m_nDepth = h.treeDepth;
  m_nRoot = h.rootNode;
  m_nLeafRecords = h.leafRecords;
  m_nFirstLeaf = h.firstLeafNode;
  m_nLastLeaf = h.lastLeafNode;
  m_nTotalNodes = total;
  m_nFreeNodes = h.freeNodes;
  m_nClump = h.clumpSize;
  // The compare type counts for the catalog of a volume with the HFSX signature; elsewhere it is
  // ignored.
  m_bBinary = m_nCnid == kHfsCatalogFileId && m_pVolume->GetHeader()->signature == kHfsXSignature &&
              h.keyCompareType == kHfsBinaryCompare;
  m_bHeaderDirty = false;
  m_nPathDepth = 0;
  return 0;
}

std::uint32_t CHfsBTree::Open() {
  if (m_nCnid != kHfsExtentsFileId && m_nCnid != kHfsCatalogFileId) return TREE_FAIL(ZYNK_ERR_BAD_PARAMETERS, 3);
  ZYNK_RETURN_IF_ERROR(ReadHeader());
  // Four nodes of scratch space are the bound that PutRecords checks while it collects records. A
  // second Open keeps the buffers it finds.
  if (m_pScratch == nullptr) {
    m_pScratch = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nNodeSize * 4));
    if (m_pScratch == nullptr) return TREE_FAIL(ZYNK_ERR_NO_MEMORY, 2);
  }
  if (m_pList == nullptr) {
    m_pList = static_cast<t_RecordList*>(m_pMemoryManager->Malloc(sizeof(t_RecordList)));
    if (m_pList == nullptr) return TREE_FAIL(ZYNK_ERR_NO_MEMORY, 2);
  }
  std::uint8_t* d = nullptr;
  // Loading node 0 runs CheckNode over the whole header node, which the direct read in ReadHeader
  // does not.
  return GetNode(0, &d);
}

std::uint32_t CHfsBTree::Reload() {
  // The node size and the fork's place on the disk may have changed, so cached nodes and extent
  // runs go before the header is read. Header values not yet written give way to those on the
  // disk.
  DropCache();
  m_runs.Clear();
  return ReadHeader();
}

std::uint32_t CHfsBTree::WriteHeader() {
  std::uint8_t* d = nullptr;
  ZYNK_RETURN_IF_ERROR(GetNode(0, &d));
  return WriteNode(0, d);
}

std::uint32_t CHfsBTree::Flush() { return m_bHeaderDirty ? WriteHeader() : 0; }

// ---------------------------------------------------------------- search

std::uint32_t CHfsBTree::LevelNode(std::uint32_t node, std::uint32_t level, std::uint8_t** data) {
  // The expected level falls by one with each step down, so a child number that leads back up the
  // tree fails here instead of sending the search round in a loop.
  ZYNK_RETURN_IF_ERROR(GetNode(node, data));
  // A node on a search path stands at its level: leaves at 1, index nodes
  // above.
  const auto kind = std::int8_t((*data)[8]);
  if ((*data)[9] != level || (level == 1 ? kind != kHfsLeafNode : kind != kHfsIndexNode)) {
    return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
  }
  return 0;
}

// Without a hit, the result is the place where the key would be inserted, from 0 to the record
// count. With keys 10, 20 and 30, a search for 25 looks at 20, then at 30, and returns 2. An empty
// node gives 0.
int CHfsBTree::Position(const std::uint8_t* d, const std::uint8_t* key, bool* hit) const {
  int lo = 0, hi = int(NumRecords(d)) - 1;
  *hit = false;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = Compare(key, Record(d, m_nNodeSize, std::uint32_t(mid)));
    if (c == 0) {
      *hit = true;
      return mid;
    }
    if (c < 0) hi = mid - 1; else lo = mid + 1;
  }
  return lo;
}

// Records the way down in m_path, one entry per level with the leaf at 1. m_nPathDepth is set at
// the very end, so a failed search leaves no position to step from. An empty tree returns
// ZYNK_ERR_BAD_PARAMETERS without TREE_FAIL, and Find turns that into not found.
std::uint32_t CHfsBTree::Search(const std::uint8_t* key, bool* found) {
  *found = false;
  m_nPathDepth = 0;
  if (m_nDepth == 0) return ZYNK_ERR_BAD_PARAMETERS;
  std::uint32_t node = m_nRoot;
  for (std::uint32_t level = m_nDepth; level >= 1; --level) {
    std::uint8_t* d = nullptr;
    ZYNK_RETURN_IF_ERROR(LevelNode(node, level, &d));
    bool hit = false;
    int lo = Position(d, key, &hit);
    m_path[level] = {node, lo};
    if (level == 1) {
      *found = hit;
      m_nPathDepth = m_nDepth;
      return 0;
    }
    // The child to follow belongs to the last key that is not above the wanted one, which is the
    // record before the insertion point. A key below all others goes to child 0.
    int index = hit ? lo : (lo > 0 ? lo - 1 : 0);
    if (NumRecords(d) == 0) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    m_path[level].index = index;
    const std::uint8_t* r = Record(d, m_nNodeSize, std::uint32_t(index));
    node = GetBE32(r + DataOffset(r));
    // Node 0 is the header node and can't be a child.
    if (node == 0) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
  }
  return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 11);
}

std::uint32_t CHfsBTree::Find(const std::uint8_t* key, void* data, std::uint32_t size, std::uint32_t* length) {
  bool found = false;
  std::uint32_t rc = Search(key, &found);
  if (rc != 0) return rc == ZYNK_ERR_BAD_PARAMETERS ? ZYNK_ERR_NOT_FOUND : rc;
  if (!found) {
    // Between records: the next step forward lands on the record at index.
    m_path[0] = {0, 1};
    return ZYNK_ERR_NOT_FOUND;
  }
  // m_path[0] is no tree level but a mark: index 0 means the position is on a record, index 1 that
  // it is in the gap before one.
  m_path[0] = {0, 0};
  std::uint8_t* d = nullptr;
  ZYNK_RETURN_IF_ERROR(GetNode(m_path[1].node, &d));
  const std::uint8_t* r = Record(d, m_nNodeSize, std::uint32_t(m_path[1].index));
  std::uint32_t at = DataOffset(r), len = RecordLength(d, m_nNodeSize, std::uint32_t(m_path[1].index)) - at;
  // Copies no more than the caller's buffer takes. The length returned is the number of bytes
  // copied, not the size of the record's data.
  std::uint32_t n = len < size ? len : size;
  std::memcpy(data, r + at, n);
  *length = n;
  return 0;
}

// Moves by one record in key order, forward for a positive delta and back otherwise, across leaves
// if need be. On failure, the end of the chain included, m_path is unchanged and the old position
// still holds. The levels above 1 keep what Search put there.
std::uint32_t CHfsBTree::Next(int delta, void* data, std::uint32_t size, std::uint32_t* length, std::uint8_t* key,
                              std::uint32_t keySize) {
  if (m_nPathDepth == 0) return ZYNK_ERR_NOT_FOUND;
  std::uint32_t node = m_path[1].node;
  const bool between = m_path[0].index == 1;
  // From record 2, forward aims at 3 and back at 1. From the gap before record 2, forward aims at
  // 2 itself and back at 1.
  long target = long(m_path[1].index) + (delta > 0 ? (between ? 0 : 1) : -1);
  std::uint8_t* d = nullptr;
  ZYNK_RETURN_IF_ERROR(GetNode(node, &d));
  // The key of the record the step starts from: the one it lands on must
  // lie beyond it, or the leaves' links run in a loop and a walk over them
  // would never end.
  std::uint8_t from[2 + 516 + 2] = {};
  if (!between && m_path[1].index >= 0 && std::uint32_t(m_path[1].index) < NumRecords(d)) {
    const std::uint8_t* r = Record(d, m_nNodeSize, std::uint32_t(m_path[1].index));
    const std::uint32_t kl = 2u + GetBE16(r);
    std::memcpy(from, r, kl < sizeof from ? kl : sizeof from);
  }
  for (std::uint32_t guard = 0;; ++guard) {
    // A chain can't have more leaves than the tree has nodes, so the count also ends a loop made
    // of empty leaves, which the key comparison below would not reach.
    if (guard > m_nTotalNodes || std::int8_t(d[8]) != kHfsLeafNode) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    const long n = long(NumRecords(d));
    if (target >= 0 && target < n) break;
    std::uint32_t next = target < 0 ? GetBE32(d + 4) : GetBE32(d);
    if (next == 0) return ZYNK_ERR_NOT_FOUND;
    // Past the end, the target becomes an index in the next leaf: 5 in a leaf of 5 records becomes
    // 0. Before the start, it is counted from the end of the previous leaf: -1 with 7 records
    // there becomes 6.
    if (target >= n) target -= n;
    node = next;
    ZYNK_RETURN_IF_ERROR(GetNode(node, &d));
    if (target < 0) target += long(NumRecords(d));
  }
  const std::uint8_t* r = Record(d, m_nNodeSize, std::uint32_t(target));
  if (!between && (delta > 0 ? Compare(r, from) <= 0 : Compare(r, from) >= 0)) {
    return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
  }
  m_path[1] = {node, int(target)};
  m_path[0] = {0, 0};
  std::uint32_t at = DataOffset(r), len = RecordLength(d, m_nNodeSize, std::uint32_t(target)) - at;
  std::uint32_t n = len < size ? len : size;
  std::memcpy(data, r + at, n);
  *length = n;
  if (key != nullptr) {
    std::uint32_t kl = 2u + GetBE16(r);
    std::memcpy(key, r, kl < keySize ? kl : keySize);
  }
  return 0;
}

// Needs a position on a record from Find or Next, with no Insert or Delete since. The new data
// must have exactly the old length; as the key stays too, no offset, neighbour or parent has to
// change.
std::uint32_t CHfsBTree::ReplaceData(const void* data, std::uint32_t length) {
  if (m_nPathDepth == 0 || m_path[0].index != 0) return TREE_FAIL(ZYNK_ERR_BAD_PARAMETERS, 3);
  std::uint8_t* d = nullptr;
  ZYNK_RETURN_IF_ERROR(GetNode(m_path[1].node, &d));
  std::uint32_t i = std::uint32_t(m_path[1].index);
  if (i >= NumRecords(d)) return TREE_FAIL(ZYNK_ERR_BAD_PARAMETERS, 3);
  std::uint8_t* r = d + Offset(d, m_nNodeSize, i);
  std::uint32_t at = DataOffset(r);
  if (RecordLength(d, m_nNodeSize, i) - at != length) return TREE_FAIL(ZYNK_ERR_BAD_PARAMETERS, 3);
  std::memcpy(r + at, data, length);
  return WriteNode(m_path[1].node, d);
}

// ---------------------------------------------------------------- nodes

std::uint32_t CHfsBTree::AllocateNode(std::uint32_t* out) {
  // Node usage is one bitmap spread over record 2 of the header node and record 0 of each map
  // node. base is the number of nodes covered by the records already passed, and the guard ends a
  // chain that loops.
  std::uint32_t node = 0, base = 0;
  for (int guard = 0; guard < 1 << 16; ++guard) {
    std::uint8_t* d = nullptr;
    ZYNK_RETURN_IF_ERROR(GetNode(node, &d));
    std::uint32_t rec = node == 0 ? 2 : 0;
    if (std::int8_t(d[8]) != (node == 0 ? kHfsHeaderNode : kHfsMapNode) || NumRecords(d) <= rec) {
      return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    }
    std::uint8_t* map = d + Offset(d, m_nNodeSize, rec);
    std::uint32_t bytes = RecordLength(d, m_nNodeSize, rec);
    for (std::uint32_t i = 0; i < bytes; ++i) {
      if (map[i] == 0xFF) continue;
      std::uint32_t bit = 0;
      while (map[i] & (0x80 >> bit)) ++bit;
      // Bits count from the top of each byte. With map bytes FF E0 the first clear bit is bit 3 of
      // byte 1, which is node 8 + 3 = 11.
      std::uint32_t n = base + i * 8 + bit;
      // The map may cover more nodes than the tree has. If the lowest clear bit lies beyond the
      // last node, all real nodes are taken.
      if (n >= m_nTotalNodes) return ZYNK_ERR_NO_SPACE;
      map[i] |= std::uint8_t(0x80 >> bit);
      --m_nFreeNodes;
      m_bHeaderDirty = true;
      if (node != 0) ZYNK_RETURN_IF_ERROR(WriteNode(node, d));
      // Written in both cases: the header holds the new free count and, when node is 0, the
      // changed map bit as well.
      ZYNK_RETURN_IF_ERROR(WriteHeader());
      *out = n;
      return 0;
    }
    base += bytes * 8;
    node = GetBE32(d);
    if (node == 0) return ZYNK_ERR_NO_SPACE;
  }
  return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 14);
}

std::uint32_t CHfsBTree::FreeNode(std::uint32_t n) {
  std::uint8_t* z = NewNodeBuffer(n);
  if (z == nullptr) return TREE_FAIL(ZYNK_ERR_NO_MEMORY, 2);
  // A freed node is written as zeros, without a record layout.
  std::memset(z, 0, m_nNodeSize);
  std::uint32_t done = 0;
  // Goes around WriteNode because CheckNode refuses a node of zeros, whose first offset lies below
  // 14.
  ZYNK_RETURN_IF_ERROR(m_pVolume->ReadWriteFork(&m_runs, nullptr, 0, m_nCnid, std::uint64_t(n) * m_nNodeSize, z,
                                                m_nNodeSize, &done, true));
  for (Node& c : m_cache) {
    // The buffer holds zeros and not a node. Under its number, GetNode would return it from the
    // cache without a check.
    if (c.number == n) c.number = 0xFFFFFFFF;
  }
  ZYNK_RETURN_IF_ERROR(SetMapBit(n, false));
  ++m_nFreeNodes;
  m_bHeaderDirty = true;
  return WriteHeader();
}

// Sets or clears node n's bit in the map record that holds it (the header
// node's, then the map nodes' along their forward links) and writes the map
// node; the header node is the caller's to write.
std::uint32_t CHfsBTree::SetMapBit(std::uint32_t n, bool used) {
  std::uint32_t node = 0, base = 0;
  for (int guard = 0; guard < 1 << 16; ++guard) {
    std::uint8_t* d = nullptr;
    ZYNK_RETURN_IF_ERROR(GetNode(node, &d));
    std::uint32_t rec = node == 0 ? 2 : 0;
    if (std::int8_t(d[8]) != (node == 0 ? kHfsHeaderNode : kHfsMapNode) || NumRecords(d) <= rec) {
      return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    }
    std::uint8_t* map = d + Offset(d, m_nNodeSize, rec);
    std::uint32_t bytes = RecordLength(d, m_nNodeSize, rec);
    if (n < base + bytes * 8) {
      const std::uint32_t bit = n - base;
      // For node 11 in the header's map this is byte 1 and mask 0x80 >> 3 = 0x10. The free count
      // is not touched; callers adjust it themselves.
      const std::uint8_t mask = std::uint8_t(0x80 >> (bit % 8));
      map[bit / 8] = std::uint8_t(used ? map[bit / 8] | mask : map[bit / 8] & ~mask);
      return node != 0 ? WriteNode(node, d) : 0;
    }
    base += bytes * 8;
    node = GetBE32(d);
    if (node == 0) return TREE_FAIL(ZYNK_ERR_BAD_PARAMETERS, 3);
  }
  return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
}

// Walks the same chain as SetMapBit without changing it. A node beyond what the map covers is an
// error and not a free node.
std::uint32_t CHfsBTree::IsNodeUsed(std::uint32_t n, bool* used) {
  std::uint32_t node = 0, base = 0;
  for (int guard = 0; guard < 1 << 16; ++guard) {
    std::uint8_t* d = nullptr;
    ZYNK_RETURN_IF_ERROR(GetNode(node, &d));
    std::uint32_t rec = node == 0 ? 2 : 0;
    if (std::int8_t(d[8]) != (node == 0 ? kHfsHeaderNode : kHfsMapNode) || NumRecords(d) <= rec) {
      return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    }
    const std::uint8_t* map = d + Offset(d, m_nNodeSize, rec);
    std::uint32_t bytes = RecordLength(d, m_nNodeSize, rec);
    if (n < base + bytes * 8) {
      const std::uint32_t bit = n - base;
      *used = (map[bit / 8] & (0x80 >> (bit % 8))) != 0;
      return 0;
    }
    base += bytes * 8;
    node = GetBE32(d);
    if (node == 0) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 14);
  }
  return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
}

// wanted is the new total of nodes, not an increase. The fork grows in steps taken from the clump
// size, and the map chain grows with it so that the added nodes have their bits.
std::uint32_t CHfsBTree::Extend(std::uint32_t wanted) {
  if (m_nTotalNodes >= wanted) return 0;
  // What the map records cover, and the last map node (0: the header node).
  std::uint64_t capacity = 0;
  std::uint32_t node = 0, lastMap = 0;
  for (int guard = 0;; ++guard) {
    if (guard == 1 << 16) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 14);
    std::uint8_t* d = nullptr;
    ZYNK_RETURN_IF_ERROR(GetNode(node, &d));
    if (std::int8_t(d[8]) != (node == 0 ? kHfsHeaderNode : kHfsMapNode) || NumRecords(d) <= (node == 0 ? 2u : 0u)) {
      return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 14);
    }
    capacity += std::uint64_t(RecordLength(d, m_nNodeSize, node == 0 ? 2 : 0)) * 8;
    lastMap = node;
    node = GetBE32(d);
    if (node == 0) break;
  }
  // The step becomes the largest power of two not above the clump size, but at least one node. A
  // clump of 65536 and 4096-byte nodes give steps of 16 nodes, so 100 wanted nodes become 112.
  std::uint32_t step = m_nClump != 0 ? m_nClump : std::uint32_t(m_pVolume->GetHeader()->dataClumpSize);
  if (step == 0) step = 65536;
  std::uint32_t pow = 512;
  while (pow * 2 <= step) pow *= 2;
  if (pow < m_nNodeSize) pow = m_nNodeSize;
  const std::uint64_t stepNodes = pow / m_nNodeSize;
  // Map nodes added at the start of the new space, each with one record of
  // node size - 20 bytes; they take nodes of their own.
  const std::uint64_t perMap = std::uint64_t(m_nNodeSize - 20) * 8;
  std::uint64_t total = (std::uint64_t(wanted) * m_nNodeSize + pow - 1) / pow * pow / m_nNodeSize;
  std::uint64_t added = 0;
  // Map nodes use up part of the new space, and a larger total may need more of them. The total is
  // raised until the wanted number remains beside them.
  while (true) {
    added = total > capacity ? (total - capacity + perMap - 1) / perMap : 0;
    if (total >= std::uint64_t(wanted) + added) break;
    total += stepNodes;
  }
  if (total > 0xFFFFFFFFu) return ZYNK_ERR_NO_SPACE;
  ZYNK_RETURN_IF_ERROR(m_pVolume->SetForkSize(nullptr, nullptr, 0, m_nCnid, total * m_nNodeSize));
  const std::uint32_t first = m_nTotalNodes;
  // Raised before the map nodes are linked: SetMapBit walks through them, and GetNode refuses
  // numbers from m_nTotalNodes up.
  m_nTotalNodes = std::uint32_t(total);
  for (std::uint32_t i = 0; i < added; ++i) {
    std::uint8_t* d = NewNodeBuffer(first + i);
    if (d == nullptr) return TREE_FAIL(ZYNK_ERR_NO_MEMORY, 2);
    PutBE32(d, i + 1 < added ? first + i + 1 : 0);
    d[8] = std::uint8_t(kHfsMapNode);
    PutBE16(d + 10, 1);
    PutBE16(d + m_nNodeSize - 2, 14);
    // The free space starts at node size - 6, so the map record runs from 14 to there. With
    // 4096-byte nodes that is 4076 bytes, the bits of 32608 nodes.
    PutBE16(d + m_nNodeSize - 4, std::uint16_t(m_nNodeSize - 6));
    ZYNK_RETURN_IF_ERROR(WriteNode(first + i, d));
  }
  // The new map nodes join the chain only once they are on the disk, and
  // their own bits are set through it.
  if (added != 0) {
    std::uint8_t* d = nullptr;
    ZYNK_RETURN_IF_ERROR(GetNode(lastMap, &d));
    // When the header node is the last map holder, this link stays in its cached copy until the
    // WriteHeader at the end.
    PutBE32(d, first);
    if (lastMap != 0) ZYNK_RETURN_IF_ERROR(WriteNode(lastMap, d));
    for (std::uint32_t i = 0; i < added; ++i) ZYNK_RETURN_IF_ERROR(SetMapBit(first + i, true));
  }
  // The new map nodes occupy nodes themselves, so they don't count as free.
  m_nFreeNodes += std::uint32_t(total - first - added);
  m_bHeaderDirty = true;
  return WriteHeader();
}

// Builds a parent's record for child from the first key in d. Without variable index keys, each
// key is padded with zeros to the maximum and that maximum is stored as its length: a catalog key
// of 20 bytes becomes 516, and the child number sits at byte 518.
std::uint32_t CHfsBTree::MakeIndexRecord(const std::uint8_t* d, std::uint32_t child, std::uint8_t* out,
                                         std::uint32_t* length) const {
  if (NumRecords(d) == 0) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
  const std::uint8_t* r = Record(d, m_nNodeSize, 0);
  std::uint32_t kl = GetBE16(r);
  const bool variable = (m_nAttributes & kHfsTreeVariableIndexKeys) != 0;
  std::uint32_t stored = variable ? kl : m_nMaxKey;
  if (kl > stored) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
  std::memset(out, 0, 2 + stored + 6);
  std::memcpy(out, r, 2 + kl);
  PutBE16(out, std::uint16_t(stored));
  std::uint32_t at = (2 + stored + 1) & ~1u;
  PutBE32(out + at, child);
  *length = at + 4;
  return 0;
}


// ---------------------------------------------------------------- edits

namespace {
// Rebuilds node d (keeping its descriptor) from a range of the list.
void FillNode(std::uint8_t* d, std::uint32_t ns, const t_RecordList& list, std::uint32_t first,
              std::uint32_t count) {
  std::uint32_t off = 14;
  // Links, kind and height in the first 14 bytes stay. The rest is cleared, so records that moved
  // elsewhere leave no traces in the free space.
  std::memset(d + 14, 0, ns - 14);
  for (std::uint32_t i = 0; i < count; ++i) {
    PutBE16(d + ns - 2 * (i + 1), std::uint16_t(off));
    std::memcpy(d + off, list.at[first + i], list.length[first + i]);
    off += list.length[first + i];
  }
  // One entry more than there are records; RecordLength needs it for the last one.
  PutBE16(d + ns - 2 * (count + 1), std::uint16_t(off));
  PutBE16(d + 10, std::uint16_t(count));
}
}  // namespace

// Replaces remove records at index with count new ones; inserts, deletes and index updates all
// come down to this. A result that fits is refilled in place. Otherwise records move to the left
// sibling, and if that can't solve it the node is split. change tells the parent whether the first
// key is new, whether the node is empty and which new siblings need records.
std::uint32_t CHfsBTree::PutRecords(std::uint32_t n, std::uint32_t index, std::uint32_t remove,
                                    const std::uint8_t* const* records, const std::uint32_t* lengths,
                                    std::uint32_t count, t_Change* change, bool mayRotate) {
  std::uint8_t* d = nullptr;
  ZYNK_RETURN_IF_ERROR(GetNode(n, &d));
  const std::uint32_t ns = m_nNodeSize;
  const std::uint32_t old = NumRecords(d);
  if (index + remove > old) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 3);
  // Every record of the node after the change, copied out of the node.
  t_RecordList& list = *m_pList;
  list.count = list.bytes = 0;
  std::uint32_t used = 0;
  auto take = [&](const std::uint8_t* p, std::uint32_t len) -> bool {
    if (used + len > ns * 4) return false;
    // Copied because FillNode clears the node the records come from, and a later GetNode may reuse
    // its slot.
    std::memcpy(m_pScratch + used, p, len);
    bool ok = list.Add(m_pScratch + used, len);
    used += len;
    return ok;
  };
  for (std::uint32_t i = 0; i < old; ++i) {
    // New records go in ahead of the one at index, before that one is kept or skipped. An index
    // equal to the old count never comes up in this loop and is handled behind it.
    if (i == index) {
      for (std::uint32_t k = 0; k < count; ++k) {
        if (!take(records[k], lengths[k])) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 9);
      }
    }
    if (i >= index && i < index + remove) continue;
    if (!take(Record(d, ns, i), RecordLength(d, ns, i))) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 9);
  }
  if (index >= old) {
    for (std::uint32_t k = 0; k < count; ++k) {
      if (!take(records[k], lengths[k])) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 9);
    }
  }
  // The parent's record repeats this node's first key, so a change at index 0 has to climb.
  change->firstChanged = index == 0 && (count != 0 || remove != 0);
  change->empty = list.count == 0;
  change->splits = 0;
  const std::uint32_t capacity = ns - 14 - 2;  // the free-space offset takes 2 bytes
  if (list.bytes <= capacity) {
    FillNode(d, ns, list, 0, list.count);
    // An emptied node is not written: the caller unlinks and frees it, for which its links and
    // kind suffice.
    return list.count == 0 ? 0 : WriteNode(n, d);
  }
  // Too much for one node: with a left sibling, records from the front go
  // to the end of that sibling while it holds fewer bytes than remain here;
  // a move that would overfill it is taken back. When what remains fits,
  // that is the whole change and this node's first key is new.
  const std::uint32_t left = GetBE32(d + 4);
  if (mayRotate && left != 0) {
    const std::uint8_t kindHere = d[8], heightHere = d[9];
    std::uint8_t* l = nullptr;
    ZYNK_RETURN_IF_ERROR(GetNode(left, &l));
    if (GetBE32(l) != n || l[8] != kindHere || l[9] != heightHere) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    const std::uint32_t have = NumRecords(l);
    // Counted in the same way as list.bytes, records plus two bytes for each offset, so the two
    // sides compare.
    std::uint32_t leftUsed = Offset(l, ns, have) - 14 + 2 * have;
    std::uint32_t rightUsed = list.bytes;
    std::uint32_t moved = 0;
    // An example with 4096-byte nodes, capacity 4080, and records of 102 bytes with their offset:
    // from 41 records here and 30 on the left, six move, which leaves 35 here and 36 there. The
    // sibling itself is not touched until the outcome is known.
    while (moved < list.count && leftUsed < rightUsed) {
      const std::uint32_t size = list.length[moved] + 2;
      if (leftUsed + size > capacity) break;
      leftUsed += size;
      rightUsed -= size;
      ++moved;
    }
    if (moved != 0 && moved < list.count && rightUsed <= capacity) {
      std::uint32_t at = Offset(l, ns, have);
      for (std::uint32_t k = 0; k < moved; ++k) {
        std::memcpy(l + at, list.at[k], list.length[k]);
        at += list.length[k];
        // The sibling's old free-space offset already is the start of the first moved record, so
        // each round adds the end of the record just copied.
        PutBE16(l + ns - 2 * (have + k + 2), std::uint16_t(at));
      }
      PutBE16(l + 10, std::uint16_t(have + moved));
      // The sibling is written first, so a failure between the two writes leaves the moved records
      // in both nodes and not in neither.
      ZYNK_RETURN_IF_ERROR(WriteNode(left, l));
      ZYNK_RETURN_IF_ERROR(GetNode(n, &d));
      FillNode(d, ns, list, moved, list.count - moved);
      change->firstChanged = true;
      return WriteNode(n, d);
    }
    ZYNK_RETURN_IF_ERROR(GetNode(n, &d));
  }
  // Split: n keeps the front, new right siblings take the rest.
  std::uint32_t pieces = (list.bytes + capacity - 1) / capacity;
  std::uint32_t starts[9];
  std::uint32_t counts[9];
  // Records can't be divided, so an even share may leave too much for the last piece; the
  // distribution then starts again with one piece more. The 41 records of the example, 4182 bytes,
  // aim at 2091 per piece and split into 21 and 20.
  for (;; ++pieces) {
    if (pieces > 9) return TREE_FAIL(ZYNK_ERR_BAD_PARAMETERS, 9);
    std::uint32_t target = (list.bytes + pieces - 1) / pieces;
    std::uint32_t at = 0, k = 0;
    for (; k < pieces && at < list.count; ++k) {
      starts[k] = at;
      std::uint32_t bytes = 0;
      while (at < list.count && bytes + list.length[at] + 2 <= capacity && (bytes < target || k + 1 == pieces)) {
        bytes += list.length[at] + 2;
        ++at;
      }
      counts[k] = at - starts[k];
      if (counts[k] == 0) break;
    }
    if (at == list.count && k == pieces) break;
  }
  // New nodes first, so that a failure leaves n as it was.
  std::uint32_t numbers[9] = {n};
  for (std::uint32_t k = 1; k < pieces; ++k) ZYNK_RETURN_IF_ERROR(AllocateNode(&numbers[k]));
  // AllocateNode has fetched map nodes in between, so d may point into a reused slot.
  ZYNK_RETURN_IF_ERROR(GetNode(n, &d));
  const std::uint32_t oldForward = GetBE32(d);
  const std::int8_t kind = std::int8_t(d[8]);
  const std::uint8_t height = d[9];
  // Runs from the last piece back, so each new node points forward to one already written. n,
  // which links them into the chain, follows after the loop.
  for (std::uint32_t k = pieces; k-- > 1;) {
    std::uint8_t* r = NewNodeBuffer(numbers[k]);
    if (r == nullptr) return TREE_FAIL(ZYNK_ERR_NO_MEMORY, 2);
    PutBE32(r, k + 1 < pieces ? numbers[k + 1] : oldForward);
    PutBE32(r + 4, numbers[k - 1]);
    r[8] = std::uint8_t(kind);
    r[9] = height;
    FillNode(r, ns, list, starts[k], counts[k]);
    ZYNK_RETURN_IF_ERROR(WriteNode(numbers[k], r));
    change->split[change->splits++] = numbers[k];
  }
  ZYNK_RETURN_IF_ERROR(GetNode(n, &d));
  PutBE32(d, numbers[1]);
  FillNode(d, ns, list, 0, counts[0]);
  ZYNK_RETURN_IF_ERROR(WriteNode(n, d));
  // The splits were recorded last first: put them in order.
  for (std::uint32_t a = 0, b = change->splits - 1; a < b; ++a, --b) {
    std::uint32_t t = change->split[a];
    change->split[a] = change->split[b];
    change->split[b] = t;
  }
  // The old right neighbour must point back at the last new piece. Without a neighbour that piece
  // ends its level, which the header records for leaves.
  if (oldForward != 0) {
    std::uint8_t* r = nullptr;
    ZYNK_RETURN_IF_ERROR(GetNode(oldForward, &r));
    PutBE32(r + 4, numbers[pieces - 1]);
    ZYNK_RETURN_IF_ERROR(WriteNode(oldForward, r));
  } else if (kind == kHfsLeafNode) {
    m_nLastLeaf = numbers[pieces - 1];
    m_bHeaderDirty = true;
  }
  return 0;
}

// Turns what happened to child into an edit of its parent node, where index is the child's record.
// The parent's own outcome goes out through change, and so the effect climbs level by level.
std::uint32_t CHfsBTree::ApplyChildChange(std::uint32_t node, std::uint32_t index, std::uint32_t child,
                                          const t_Change& cc, t_Change* change) {
  // Nine entries hold one replaced record and up to eight splits. A key of 516 bytes makes a
  // record of 2 + 516 + 4 = 522 bytes.
  std::uint8_t records[9][530];
  const std::uint8_t* ptrs[9];
  std::uint32_t lengths[9];
  std::uint32_t count = 0;
  std::uint32_t remove = 0;
  // DeleteIn has already unlinked and freed an emptied child, so its record is dropped without
  // reading that node again.
  if (cc.empty) {
    remove = 1;
  } else if (cc.firstChanged) {
    std::uint8_t* d = nullptr;
    ZYNK_RETURN_IF_ERROR(GetNode(child, &d));
    ZYNK_RETURN_IF_ERROR(MakeIndexRecord(d, child, records[count], &lengths[count]));
    ++count;
    remove = 1;
  }
  for (std::uint32_t k = 0; k < cc.splits; ++k) {
    std::uint8_t* d = nullptr;
    ZYNK_RETURN_IF_ERROR(GetNode(cc.split[k], &d));
    ZYNK_RETURN_IF_ERROR(MakeIndexRecord(d, cc.split[k], records[count], &lengths[count]));
    ++count;
  }
  for (std::uint32_t k = 0; k < count; ++k) ptrs[k] = records[k];
  if (count == 0 && remove == 0) {
    *change = t_Change{};
    return 0;
  }
  // The replaced key goes where the old one was; the splits follow it.
  std::uint32_t at = index;
  // With no record replaced at index, the new siblings go right behind the child's own record, at
  // index + 1.
  if (!cc.firstChanged && !cc.empty) ++at;
  // Index records of nodes a split below just made stay in this node's
  // part of the tree: no rotation for them.
  return PutRecords(node, at, remove, ptrs, lengths, count, change, cc.splits == 0);
}

// Goes down to the leaf and edits on the way back, each level applying the change of its child. A
// key that is already there ends with ZYNK_ERR_EXISTS before a node on the path is altered.
std::uint32_t CHfsBTree::InsertIn(std::uint32_t node, std::uint32_t level, const std::uint8_t* key,
                                  const std::uint8_t* record, std::uint32_t length, t_Change* change) {
  std::uint8_t* d = nullptr;
  ZYNK_RETURN_IF_ERROR(LevelNode(node, level, &d));
  bool hit = false;
  int lo = Position(d, key, &hit);
  if (level == 1) {
    if (hit) return ZYNK_ERR_EXISTS;
    const std::uint8_t* ptrs[1] = {record};
    return PutRecords(node, std::uint32_t(lo), 0, ptrs, &length, 1, change, true);
  }
  if (NumRecords(d) == 0) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
  std::uint32_t index = hit ? std::uint32_t(lo) : (lo > 0 ? std::uint32_t(lo - 1) : 0);
  const std::uint8_t* r = Record(d, m_nNodeSize, index);
  // index and child are taken out before the recursion, after which d and r may point into a
  // reused slot.
  std::uint32_t child = GetBE32(r + DataOffset(r));
  t_Change cc;
  ZYNK_RETURN_IF_ERROR(InsertIn(child, level - 1, key, record, length, &cc));
  // A key before every key of the node lands in child 0, which then starts
  // with it: the index key changes too.
  return ApplyChildChange(node, index, child, cc, change);
}

// A split root has no parent to take the records of its new siblings. A new root one level higher
// therefore gets one record for the old root and one for each split. The depth limit is the one
// ReadHeader insists on.
std::uint32_t CHfsBTree::GrowRoot(std::uint32_t height, const t_Change& change) {
  if (change.splits == 0) return 0;
  if (m_nDepth >= kMaxDepth) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 11);
  std::uint32_t root = 0;
  ZYNK_RETURN_IF_ERROR(AllocateNode(&root));
  std::uint8_t records[9][530];
  std::uint32_t lengths[9];
  const std::uint8_t* ptrs[9];
  std::uint8_t* d = nullptr;
  ZYNK_RETURN_IF_ERROR(GetNode(m_nRoot, &d));
  ZYNK_RETURN_IF_ERROR(MakeIndexRecord(d, m_nRoot, records[0], &lengths[0]));
  for (std::uint32_t k = 0; k < change.splits; ++k) {
    ZYNK_RETURN_IF_ERROR(GetNode(change.split[k], &d));
    ZYNK_RETURN_IF_ERROR(MakeIndexRecord(d, change.split[k], records[k + 1], &lengths[k + 1]));
  }
  t_RecordList& list = *m_pList;
  list.count = list.bytes = 0;
  for (std::uint32_t k = 0; k <= change.splits; ++k) {
    ptrs[k] = records[k];
    (void)list.Add(ptrs[k], lengths[k]);
  }
  std::uint8_t* r = NewNodeBuffer(root);
  if (r == nullptr) return TREE_FAIL(ZYNK_ERR_NO_MEMORY, 2);
  r[8] = std::uint8_t(kHfsIndexNode);
  r[9] = std::uint8_t(height + 1);
  FillNode(r, m_nNodeSize, list, 0, list.count);
  ZYNK_RETURN_IF_ERROR(WriteNode(root, r));
  // The members change once the new root is written; until then they still describe the old root.
  m_nRoot = root;
  m_nDepth = height + 1;
  m_bHeaderDirty = true;
  return 0;
}

// The key comes with its two length bytes in front. When the tree already has records, the new
// leaf count is left marked dirty, so Flush has to follow at some point.
std::uint32_t CHfsBTree::Insert(const std::uint8_t* key, const void* data, std::uint32_t length) {
  std::uint32_t kl = 2u + GetBE16(key);
  std::uint32_t at = (kl + 1) & ~1u;
  // Key and data are each padded to an even size, because CheckNode refuses odd offsets: key
  // length 7 and 5 bytes of data give 10 + 6 = 16.
  std::uint32_t total = at + ((length + 1) & ~1u);
  // A record can't be divided, so with its offset it must fit the node size - 16 bytes that an
  // empty node offers.
  if (kl > 518 || total + 2 > m_nNodeSize - 16) return TREE_FAIL(ZYNK_ERR_NAME_LENGTH, 9);
  std::uint8_t record[1100];
  if (total > sizeof record) return TREE_FAIL(ZYNK_ERR_NAME_LENGTH, 9);
  std::memset(record, 0, total);
  std::memcpy(record, key, kl);
  std::memcpy(record + at, data, length);
  // Room for a split on every level and a new root.
  if (m_nFreeNodes < 2 * m_nDepth + 2) ZYNK_RETURN_IF_ERROR(Extend(m_nTotalNodes + 2 * m_nDepth + 2 - m_nFreeNodes));
  // Records may change places from here on, so a position from an earlier Find is void.
  m_nPathDepth = 0;
  if (m_nDepth == 0) {
    std::uint32_t n = 0;
    ZYNK_RETURN_IF_ERROR(AllocateNode(&n));
    std::uint8_t* d = NewNodeBuffer(n);
    if (d == nullptr) return TREE_FAIL(ZYNK_ERR_NO_MEMORY, 2);
    d[8] = std::uint8_t(kHfsLeafNode);
    d[9] = 1;
    t_RecordList& list = *m_pList;
    list.count = list.bytes = 0;
    (void)list.Add(record, total);
    FillNode(d, m_nNodeSize, list, 0, 1);
    ZYNK_RETURN_IF_ERROR(WriteNode(n, d));
    m_nDepth = 1;
    m_nRoot = m_nFirstLeaf = m_nLastLeaf = n;
    m_nLeafRecords = 1;
    m_bHeaderDirty = true;
    return WriteHeader();
  }
  t_Change change;
  ZYNK_RETURN_IF_ERROR(InsertIn(m_nRoot, m_nDepth, key, record, total, &change));
  ZYNK_RETURN_IF_ERROR(GrowRoot(m_nDepth, change));
  ++m_nLeafRecords;
  m_bHeaderDirty = true;
  return 0;
}

// Joins the neighbours on n's level to each other, then frees n. The ends of the leaf chain are
// members and are set before FreeNode, whose WriteHeader stores them.
std::uint32_t CHfsBTree::UnlinkNode(std::uint32_t n) {
  std::uint8_t* d = nullptr;
  ZYNK_RETURN_IF_ERROR(GetNode(n, &d));
  const std::uint32_t forward = GetBE32(d), backward = GetBE32(d + 4);
  const bool leaf = std::int8_t(d[8]) == kHfsLeafNode;
  if (backward != 0) {
    std::uint8_t* b = nullptr;
    ZYNK_RETURN_IF_ERROR(GetNode(backward, &b));
    PutBE32(b, forward);
    ZYNK_RETURN_IF_ERROR(WriteNode(backward, b));
  } else if (leaf) {
    m_nFirstLeaf = forward;
  }
  if (forward != 0) {
    std::uint8_t* f = nullptr;
    ZYNK_RETURN_IF_ERROR(GetNode(forward, &f));
    PutBE32(f + 4, backward);
    ZYNK_RETURN_IF_ERROR(WriteNode(forward, f));
  } else if (leaf) {
    m_nLastLeaf = backward;
  }
  m_bHeaderDirty = true;
  return FreeNode(n);
}

// The record leaves its leaf, then each level above drops, replaces or keeps its child's record.
// An index node that loses its last record is emptied in turn and unlinked the same way; an
// emptied root is left to Delete.
std::uint32_t CHfsBTree::DeleteIn(std::uint32_t node, std::uint32_t level, const std::uint8_t* key,
                                  t_Change* change) {
  std::uint8_t* d = nullptr;
  ZYNK_RETURN_IF_ERROR(LevelNode(node, level, &d));
  bool hit = false;
  int lo = Position(d, key, &hit);
  if (level == 1) {
    if (!hit) return ZYNK_ERR_NOT_FOUND;
    ZYNK_RETURN_IF_ERROR(PutRecords(node, std::uint32_t(lo), 1, nullptr, nullptr, 0, change, true));
  } else {
    if (NumRecords(d) == 0) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    std::uint32_t index = hit ? std::uint32_t(lo) : (lo > 0 ? std::uint32_t(lo - 1) : 0);
    const std::uint8_t* r = Record(d, m_nNodeSize, index);
    std::uint32_t child = GetBE32(r + DataOffset(r));
    t_Change cc;
    ZYNK_RETURN_IF_ERROR(DeleteIn(child, level - 1, key, &cc));
    ZYNK_RETURN_IF_ERROR(ApplyChildChange(node, index, child, cc, change));
  }
  // An emptied node leaves its level; its parent drops its record.
  if (change->empty && node != m_nRoot) ZYNK_RETURN_IF_ERROR(UnlinkNode(node));
  return 0;
}

std::uint32_t CHfsBTree::Delete(const std::uint8_t* key) {
  if (m_nDepth == 0) return ZYNK_ERR_NOT_FOUND;
  m_nPathDepth = 0;
  t_Change change;
  ZYNK_RETURN_IF_ERROR(DeleteIn(m_nRoot, m_nDepth, key, &change));
  --m_nLeafRecords;
  m_bHeaderDirty = true;
  // A delete can split the root too: removing the first record of a node gives it a new key in its
  // parent, and a longer key may not fit there.
  ZYNK_RETURN_IF_ERROR(GrowRoot(m_nDepth, change));
  if (change.empty) {
    ZYNK_RETURN_IF_ERROR(UnlinkNode(m_nRoot));
    // These go back to 0 together, the form in which ReadHeader accepts an empty tree.
    m_nRoot = m_nDepth = m_nFirstLeaf = m_nLastLeaf = 0;
    return WriteHeader();
  }
  // An index root with one child gives way to that child.
  for (;;) {
    std::uint8_t* d = nullptr;
    ZYNK_RETURN_IF_ERROR(GetNode(m_nRoot, &d));
    if (std::int8_t(d[8]) != kHfsIndexNode || NumRecords(d) != 1) break;
    const std::uint8_t* r = Record(d, m_nNodeSize, 0);
    std::uint32_t child = GetBE32(r + DataOffset(r));
    std::uint32_t old = m_nRoot;
    // Root and depth change before FreeNode, whose WriteHeader then stores the new root and not
    // the freed one. The loop goes on because the child may itself have a single child.
    m_nRoot = child;
    --m_nDepth;
    ZYNK_RETURN_IF_ERROR(FreeNode(old));
  }
  return 0;
}

// ---------------------------------------------------------------- check

std::uint32_t CHfsBTree::VerifyNode(std::uint32_t node, std::uint32_t level, const std::uint8_t* low,
                                    std::uint32_t* records, std::uint32_t budget) {
  if (budget == 0) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
  // A node the tree uses that its map calls free would be handed out again
  // by the next split, over the records it holds.
  bool used = false;
  ZYNK_RETURN_IF_ERROR(IsNodeUsed(node, &used));
  if (!used) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 14);
  // The last key is kept as a copy, because the recursion may reuse the node's slot; for the same
  // reason the node is fetched anew for each record. The copy also serves as the lower bound for
  // the child.
  std::uint8_t prev[520];
  std::uint8_t* d = nullptr;
  ZYNK_RETURN_IF_ERROR(LevelNode(node, level, &d));
  const std::uint32_t n = NumRecords(d);
  if (n == 0) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
  for (std::uint32_t i = 0; i < n; ++i) {
    ZYNK_RETURN_IF_ERROR(GetNode(node, &d));
    const std::uint8_t* r = Record(d, m_nNodeSize, i);
    // Keys rise through the node, and no key lies below the parent's key.
    if (i == 0 && low != nullptr && Compare(r, low) < 0) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    // Equal neighbours are refused as well, whereas a child's first key may equal its key in the
    // parent.
    if (i > 0 && Compare(prev, r) >= 0) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    std::uint32_t kl = 2u + GetBE16(r);
    std::memcpy(prev, r, kl < sizeof prev ? kl : sizeof prev);
    if (level > 1) {
      std::uint32_t child = GetBE32(r + DataOffset(r));
      ZYNK_RETURN_IF_ERROR(VerifyNode(child, level - 1, prev, records, budget - 1));
    }
  }
  if (level == 1) *records += n;
  return 0;
}

// Checks the tree twice, from the root down and along the leaf links, and compares both counts
// with the header's. It changes nothing on the disk.
std::uint32_t CHfsBTree::Verify(std::uint32_t* records) {
  *records = 0;
  if (m_nDepth == 0) return m_nLeafRecords == 0 ? 0 : TREE_FAIL(ZYNK_ERR_INCONSISTENT, 14);
  ZYNK_RETURN_IF_ERROR(VerifyNode(m_nRoot, m_nDepth, nullptr, records, 1u << 20));
  if (*records != m_nLeafRecords) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 14);
  // The leaf chain holds the same records in order, both ways linked.
  std::uint32_t count = 0, prev = 0;
  for (std::uint32_t node = m_nFirstLeaf, guard = 0; node != 0; ++guard) {
    if (guard > m_nTotalNodes) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    std::uint8_t* d = nullptr;
    ZYNK_RETURN_IF_ERROR(GetNode(node, &d));
    // prev starts at 0, so the first leaf must have no back link.
    if (GetBE32(d + 4) != prev) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 10);
    count += NumRecords(d);
    prev = node;
    node = GetBE32(d);
  }
  // The walk has to end at the leaf the header names as last, which catches a chain that was cut
  // short.
  if (prev != m_nLastLeaf || count != m_nLeafRecords) return TREE_FAIL(ZYNK_ERR_INCONSISTENT, 14);
  return 0;
}

}  // namespace ZYNK

#undef TREE_FAIL
