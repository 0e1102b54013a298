// Reading an $I30 index into its entries in key order, and laying a new one
// out over sorted entries (NtfsMergeIndex.h).
#include "vavezu/ntfs/NtfsMergeIndex.h"

#include <algorithm>
#include <cstring>

#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/NtfsUpcase.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/ntmergeix"

namespace {
constexpr int kMostDepth = 24;

std::uint32_t VcnUnit(std::uint32_t blockSize, std::uint32_t clusterSize) {
  return blockSize >= clusterSize ? clusterSize : 512;
}

struct Walker {
  std::uint8_t* blocks;
  std::uint64_t blockBytes;
  std::uint32_t blockSize, unit;
  std::vector<std::uint8_t> visited;
  std::vector<ntfsmerge::IndexEntry>* out;

  EngineError Node(std::uint8_t* header, std::uint32_t room, int depth) {
    if (depth > kMostDepth || room < 16) return ZNTFS_FAIL(86);
    const std::uint32_t first = ntfs::U32(header, 0), end = std::min(ntfs::U32(header, 4), room);
    for (std::uint32_t p = first; p + 16 <= end;) {
      std::uint8_t* e = header + p;
      const std::uint32_t length = ntfs::U16(e, 8), key = ntfs::U16(e, 10), flags = ntfs::U16(e, 12);
      if (length < 16 || p + length > end) return ZNTFS_FAIL(9);
      if (flags & ntfs::kEntrySubnode) {
        if (length < 24) return ZNTFS_FAIL(9);
        const std::uint64_t index = ntfs::U64(e, length - 8) * unit / blockSize;
        ZNTFS_RETURN_IF_ERROR(Block(index, depth + 1));
      }
      if (flags & ntfs::kEntryLast) return zerr::kSuccess;
      if (16 + key > length - ((flags & ntfs::kEntrySubnode) ? 8 : 0)) return ZNTFS_FAIL(9);
      const std::uint32_t keep = ntfs::Align8(16 + key);
      ntfsmerge::IndexEntry copy(e, e + keep);
      ntfs::Put16(copy.data(), 8, static_cast<std::uint16_t>(keep));
      ntfs::Put16(copy.data(), 12, 0);
      out->push_back(std::move(copy));
      p += length;
    }
    // A node without its end entry.
    return ZNTFS_FAIL(9);
  }

  EngineError Block(std::uint64_t index, int depth) {
    if ((index + 1) * blockSize > blockBytes || index >= visited.size()) return ZNTFS_FAIL(9);
    if (visited[index]) return ZNTFS_FAIL(86);
    visited[index] = 1;
    std::uint8_t* b = blocks + index * blockSize;
    if (ntfs::U32(b, 0) != ntfs::kSignatureIndx || !RemoveStructureFixups(b, blockSize)) return ZNTFS_FAIL(9);
    return Node(b + 0x18, blockSize - 0x18, depth);
  }
};

struct Item {
  const ntfsmerge::IndexEntry* entry;
  std::int64_t child;  // block index, -1 for none
};
struct NodeOut {
  std::vector<Item> items;
  std::int64_t endChild = -1;
};

std::uint32_t ItemSize(const Item& i) {
  return static_cast<std::uint32_t>(i.entry->size()) + (i.child >= 0 ? 8 : 0);
}

// The entries of a node, its end entry last, at `out`; the bytes written.
std::uint32_t PutEntries(std::uint8_t* out, const NodeOut& n, std::uint32_t vcnPerBlock) {
  std::uint32_t at = 0;
  auto put = [&](const std::uint8_t* e, std::uint32_t length, std::int64_t child, bool last) {
    const std::uint32_t total = length + (child >= 0 ? 8 : 0);
    if (e) std::memcpy(out + at, e, length);
    else std::memset(out + at, 0, length);
    std::uint16_t flags = static_cast<std::uint16_t>((last ? ntfs::kEntryLast : 0) | (child >= 0 ? ntfs::kEntrySubnode : 0));
    ntfs::Put16(out + at, 8, static_cast<std::uint16_t>(total));
    ntfs::Put16(out + at, 12, flags);
    if (child >= 0) ntfs::Put64(out + at, total - 8, static_cast<std::uint64_t>(child) * vcnPerBlock);
    at += total;
  };
  for (const Item& i : n.items) put(i.entry->data(), static_cast<std::uint32_t>(i.entry->size()), i.child, false);
  put(nullptr, 16, n.endChild, true);
  return at;
}

std::uint32_t NodeBytes(const NodeOut& n) {
  std::uint32_t s = n.endChild >= 0 ? 24 : 16;
  for (const Item& i : n.items) s += ItemSize(i);
  return s;
}

}  // namespace

namespace ntfsmerge {

int CompareFileNames(const std::uint8_t* a, const std::uint8_t* b) {
  const std::uint32_t la = a[0x40], lb = b[0x40];
  for (std::uint32_t i = 0; i < std::min(la, lb); ++i) {
    const std::uint16_t ua = NtfsUpcaseChar(ntfs::U16(a, 0x42 + 2 * i)), ub = NtfsUpcaseChar(ntfs::U16(b, 0x42 + 2 * i));
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

IndexEntry MakeFileNameEntry(const std::uint8_t* fileName, std::uint32_t length, std::uint64_t fileRef) {
  IndexEntry e(ntfs::Align8(16 + length), 0);
  ntfs::Put64(e.data(), 0, fileRef);
  ntfs::Put16(e.data(), 8, static_cast<std::uint16_t>(e.size()));
  ntfs::Put16(e.data(), 10, static_cast<std::uint16_t>(length));
  std::memcpy(e.data() + 16, fileName, length);
  return e;
}

EngineError CollectIndexEntries(const std::uint8_t* rootValue, std::uint32_t rootLength, std::uint8_t* blocks,
                                std::uint64_t blockBytes, std::uint32_t blockSize, std::uint32_t clusterSize,
                                std::vector<IndexEntry>& out) {
  if (rootLength < 0x20 || !blockSize) return ZNTFS_FAIL(9);
  Walker w{blocks, blocks ? blockBytes : 0, blockSize, VcnUnit(blockSize, clusterSize), {}, &out};
  w.visited.assign(static_cast<std::size_t>(w.blockBytes / blockSize), 0);
  std::vector<std::uint8_t> root(rootValue, rootValue + rootLength);
  return w.Node(root.data() + 0x10, rootLength - 0x10, 0);
}

EngineError BuildIndex(const std::vector<IndexEntry>& entries, std::uint32_t blockSize, std::uint32_t clusterSize,
                       std::uint32_t rootRoom, IndexLayout& out) {
  out = IndexLayout{};
  const std::uint32_t usaCount = blockSize / ntfs::kUsaStride + 1;
  const std::uint32_t entriesStart = ntfs::Align8(0x28 + 2 * usaCount);
  if (blockSize < 512 || entriesStart + 64 > blockSize) return ZNTFS_FAIL(81);
  const std::uint32_t capacity = blockSize - entriesStart;
  const std::uint32_t vcnPerBlock = blockSize / VcnUnit(blockSize, clusterSize);
  std::vector<NodeOut> blocks;
  NodeOut level;
  for (const IndexEntry& e : entries) level.items.push_back({&e, -1});
  // Bottom-up: a level that does not fit in the root is packed into blocks,
  // and the entry after each full block goes up as its separator.
  while (NodeBytes(level) > rootRoom) {
    NodeOut parent;
    const std::size_t n = level.items.size();
    std::size_t i = 0;
    while (i < n) {
      NodeOut block;
      std::uint32_t used = 0;
      while (i < n && used + ItemSize(level.items[i]) + 24 <= capacity) {
        used += ItemSize(level.items[i]);
        block.items.push_back(level.items[i++]);
      }
      if (block.items.empty()) return ZNTFS_FAIL(81);
      if (i < n) {
        Item separator = level.items[i];
        if (i + 1 == n) {
          // The last entry would be left with an empty block: the block's
          // own last entry goes up instead.
          if (block.items.size() < 2) return ZNTFS_FAIL(81);
          separator = block.items.back();
          block.items.pop_back();
        } else {
          ++i;
        }
        block.endChild = separator.child;
        parent.items.push_back({separator.entry, static_cast<std::int64_t>(blocks.size())});
        blocks.push_back(std::move(block));
      } else {
        block.endChild = level.endChild;
        parent.endChild = static_cast<std::int64_t>(blocks.size());
        blocks.push_back(std::move(block));
      }
    }
    if (blocks.size() > 0x7FFFFFu) return ZNTFS_FAIL(81);
    level = std::move(parent);
  }
  const std::uint32_t rootEntries = NodeBytes(level);
  out.root.assign(0x20 + rootEntries, 0);
  std::uint8_t* r = out.root.data();
  ntfs::Put32(r, 0, ntfs::kFileName);
  ntfs::Put32(r, 4, 1);  // file-name collation
  ntfs::Put32(r, 8, blockSize);
  r[12] = static_cast<std::uint8_t>(blockSize >= clusterSize ? blockSize / clusterSize : blockSize / 512);
  ntfs::Put32(r, 0x10, 0x10);
  ntfs::Put32(r, 0x14, 0x10 + rootEntries);
  ntfs::Put32(r, 0x18, 0x10 + rootEntries);
  ntfs::Put32(r, 0x1C, blocks.empty() ? 0 : 1);
  PutEntries(r + 0x20, level, vcnPerBlock);
  out.blockCount = static_cast<std::uint32_t>(blocks.size());
  out.blocks.assign(std::size_t{blockSize} * blocks.size(), 0);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    std::uint8_t* b = out.blocks.data() + k * blockSize;
    ntfs::Put32(b, 0, ntfs::kSignatureIndx);
    ntfs::Put16(b, 4, 0x28);
    ntfs::Put16(b, 6, static_cast<std::uint16_t>(usaCount));
    ntfs::Put64(b, 0x10, k * vcnPerBlock);
    const std::uint32_t bytes = PutEntries(b + entriesStart, blocks[k], vcnPerBlock);
    ntfs::Put32(b, 0x18, entriesStart - 0x18);
    ntfs::Put32(b, 0x1C, entriesStart - 0x18 + bytes);
    ntfs::Put32(b, 0x20, blockSize - 0x18);
    bool internal = blocks[k].endChild >= 0;
    for (const Item& i : blocks[k].items) internal = internal || i.child >= 0;
    ntfs::Put32(b, 0x24, internal ? 1 : 0);
    ntfs::Put16(b, 0x28, 0);
    if (!ApplyStructureFixups(b, blockSize, true)) return ZNTFS_FAIL(39);
  }
  return zerr::kSuccess;
}

}  // namespace ntfsmerge

#undef ZNTFS_MODULE
