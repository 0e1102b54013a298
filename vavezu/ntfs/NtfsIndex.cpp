#include "vavezu/ntfs/NtfsIndex.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/Bitmap.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsNames.h"
#include "vavezu/ntfs/NtfsVolume.h"
#include "vavezu/ntfs/NtfsTypes.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/index"

namespace {
constexpr std::uint32_t kRootFields = 16;  // the root's fields before its index header
// Index trees over any volume are far shallower; the bound stops a hostile
// index whose blocks point back at each other.
constexpr int kMaxIndexDepth = 32;

bool IsPowerOfTwo(std::uint32_t v) { return v && !(v & (v - 1)); }

// The used bytes of a node header inside `room` bytes from the header, or 0
// when they do not lie inside it.
std::uint32_t HeaderUsed(const std::uint8_t* header, std::uint32_t room) {
  const std::uint32_t offset = ntfs::U32(header, 0);
  const std::uint32_t length = ntfs::U32(header, 4);
  if (offset < 16 || length < offset || length > room) return 0;
  return length - offset;
}
}  // namespace

CNtfsIndex::CNtfsIndex(CNtfsVolume* volume)
    : m_volume(volume),
      m_ownerRef(NtfsFileRef::FromValue(0)),
      m_clusterVcn(CUInt64::AllOnes()),
      m_blockVcn(CUInt64::AllOnes()),
      m_rootAttr(volume),
      m_allocAttr(volume),
      m_bitmapAttr(volume),
      m_nextBlockVcn(0u),
      m_enumVcn(0u),
      m_enumBlock(0u),
      m_blockCount(0u) {
  m_rootAttr.AddRef();
  m_allocAttr.AddRef();
  m_bitmapAttr.AddRef();
}

CNtfsIndex::~CNtfsIndex() {
  std::free(m_bitmap);
  std::free(m_clusterBuffer);
  std::free(m_blockBuffer);
  m_rootAttr.Release();
  m_allocAttr.Release();
  m_bitmapAttr.Release();
}

std::uint32_t CNtfsIndex::BlockSize() const { return m_root ? ntfs::U32(m_root, 8) : 0; }
std::uint32_t CNtfsIndex::ClustersPerBlock() const { return m_root ? m_root[12] : 0; }
std::uint32_t CNtfsIndex::IndexedType() const { return m_root ? ntfs::U32(m_root, 0) : 0; }
std::uint32_t CNtfsIndex::Collation() const { return m_root ? ntfs::U32(m_root, 4) : 0; }

CUInt64 CNtfsIndex::ComputeBlockCount() const {
  const std::uint32_t cpb = ClustersPerBlock();
  if (!cpb || !m_allocAttr.IsNonResident()) return CUInt64(0u);
  CUInt64 units = m_allocAttr.Runs().GetClusterCount();
  if (BlockSize() < m_volume->clusterSize) units = units * m_volume->sectorsPerCluster;
  return units / cpb;
}

bool CNtfsIndex::BlockInUse(const CUInt64& vcn) const {
  const std::uint32_t cpb = ClustersPerBlock();
  if (!cpb) return false;
  if (!m_bitmap) return true;
  const CUInt64 block = vcn / cpb;
  return block.Value() / 8 < m_bitmapSize && BitmapTest64(block, m_bitmap);
}

bool CNtfsIndex::SubnodeSound(const std::uint8_t* entry) const {
  if (!(ntfs::EntryFlags(entry) & ntfs::kEntrySubnode)) return true;
  const std::uint32_t cpb = ClustersPerBlock();
  return ntfs::EntryLength(entry) >= 24 && cpb && ntfs::EntrySubnodeVcn(entry) % cpb == 0;
}

EngineError CNtfsIndex::Open(CMftRecord& record, const std::uint16_t* name, std::uint32_t nameLength) {
  m_ownerRef = record.OwnRef();
  m_root = nullptr;
  m_rootLength = 0;
  std::free(m_bitmap);
  m_bitmap = nullptr;
  m_bitmapSize = 0;
  m_blockVcn = m_clusterVcn = CUInt64::AllOnes();
  m_allocAttr.Runs().Clear();
  m_bitmapAttr.Runs().Clear();
  if (!m_rootAttr.Load(record, ntfs::kIndexRoot, name, nameLength) || m_rootAttr.IsNonResident()) return ZNTFS_FAIL(32);
  m_rootLength = m_rootAttr.ResidentLength();
  if (m_rootLength < 32) return ZNTFS_FAIL(33);
  m_root = m_rootAttr.GetValue();
  const std::uint32_t block = BlockSize();
  const std::uint32_t cpb = ClustersPerBlock();
  const std::uint32_t cluster = m_volume->clusterSize;
  if (!IsPowerOfTwo(block) || block < 512 || block > 65536 || cpb == 0) return ZNTFS_FAIL(33);
  if (block < cluster ? (block != cpb * 512 || m_volume->sectorsPerCluster % cpb) : block != cpb * cluster)
    return ZNTFS_FAIL(33);
  if (!HeaderUsed(m_root + kRootFields, m_rootLength - kRootFields) ||
      ntfs::U32(m_root, kRootFields + 4) > ntfs::U32(m_root, kRootFields + 8))
    return ZNTFS_FAIL(33);
  if (!m_allocAttr.Load(record, ntfs::kIndexAllocation, name, nameLength)) {
    m_allocAttr.Runs().Clear();
    m_blockCount = 0u;
    return zerr::kSuccess;
  }
  if (!m_allocAttr.IsNonResident()) return ZNTFS_FAIL(36);
  CUInt64 units = m_allocAttr.Runs().GetClusterCount();
  if (block < cluster) units = units * m_volume->sectorsPerCluster;
  if (units % cpb) return ZNTFS_FAIL(36);
  m_blockCount = ComputeBlockCount();
  if (m_bitmapAttr.Load(record, ntfs::kBitmap, name, nameLength)) {
    ZNTFS_RETURN_IF_ERROR(m_volume->TransferAttrValue(m_bitmapAttr.Header(), &m_bitmap, &m_bitmapSize,
                                                      &m_bitmapAttr.Runs(), ntfs::kRead));
    if (DivRoundUp64(m_blockCount, 8).Value() > m_bitmapSize) return ZNTFS_FAIL(37);
  } else {
    // An allocation without its bitmap tells no block in use from slack
    // past the index's end: no index ntfs-3g reads either.
    m_bitmapAttr.Runs().Clear();
    return ZNTFS_FAIL(37);
  }
  return zerr::kSuccess;
}

EngineError CNtfsIndex::IoBlock(const CUInt64& vcn, bool write) {
  if (m_bitmap && !BlockInUse(vcn)) return ZNTFS_FAIL(38);
  if (!write && vcn == m_blockVcn && m_blockBuffer) return zerr::kSuccess;
  const std::uint32_t block = BlockSize();
  const std::uint32_t cluster = m_volume->clusterSize;
  const std::uint32_t cpb = ClustersPerBlock();
  if (!block || !cpb) return ZNTFS_FAIL(80);
  if (!m_blockBuffer) m_blockBuffer = static_cast<std::uint8_t*>(std::calloc(1, block));
  if (block < cluster && !m_clusterBuffer) m_clusterBuffer = static_cast<std::uint8_t*>(std::calloc(1, cluster));
  if (!m_blockBuffer || (block < cluster && !m_clusterBuffer)) return ZNTFS_FAIL(2);
  m_blockVcn = CUInt64::AllOnes();  // set again only when the block is sound
  CRunList& runs = m_allocAttr.Runs();
  if (write && !ApplyStructureFixups(m_blockBuffer, block)) return ZNTFS_FAIL(39);
  EngineError e = zerr::kSuccess;
  if (block >= cluster) {
    e = runs.Io(vcn, CUInt64(cpb), m_blockBuffer, write ? ntfs::kWrite : ntfs::kRead, 0);
  } else {
    const std::uint32_t spc = m_volume->sectorsPerCluster;
    const CUInt64 clusterVcn = vcn / spc;
    const std::size_t within = static_cast<std::size_t>(vcn % spc) * 512;
    e = runs.Io(clusterVcn, CUInt64(1u), m_clusterBuffer, ntfs::kRead, 0);
    if (e == zerr::kSuccess) {
      if (write) {
        std::memcpy(m_clusterBuffer + within, m_blockBuffer, block);
        e = runs.Io(clusterVcn, CUInt64(1u), m_clusterBuffer, ntfs::kWrite, 0);
      } else {
        std::memcpy(m_blockBuffer, m_clusterBuffer + within, block);
      }
    }
  }
  const bool sound = RemoveStructureFixups(m_blockBuffer, block);
  ZNTFS_RETURN_IF_ERROR(e);
  if (!sound) return ZNTFS_FAIL(39);
  if (write) {
    m_blockVcn = vcn;
    return zerr::kSuccess;
  }
  const std::uint8_t* b = m_blockBuffer;
  const std::uint32_t entriesOffset = ntfs::U32(b, ntfs::kIndexBlockHeader);
  const std::uint32_t indexLength = ntfs::U32(b, ntfs::kIndexBlockHeader + 4);
  const std::uint32_t allocated = ntfs::U32(b, ntfs::kIndexBlockHeader + 8);
  if (ntfs::U32(b, 0) != ntfs::kSignatureIndx || ntfs::U64(b, 16) != vcn.Value() || allocated > block - ntfs::kIndexBlockHeader ||
      indexLength > allocated || entriesOffset < 16 || indexLength < entriesOffset + 16)
    return ZNTFS_FAIL(40);
  m_blockVcn = vcn;
  return zerr::kSuccess;
}

// ---- enumeration ----

void CNtfsIndex::Rewind() {
  m_enumVcn = 0u;
  m_enumBlock = 0u;
  m_remaining = 0;
  m_blockCount = ComputeBlockCount();
}

std::uint8_t* CNtfsIndex::FirstOfHeader(std::uint8_t* header, std::uint32_t room) {
  const std::uint32_t used = HeaderUsed(header, room);
  if (!used) return nullptr;
  m_remaining = used;
  std::uint8_t* e = header + ntfs::U32(header, 0);
  if (m_remaining < 16 || ntfs::EntryLength(e) > m_remaining) return nullptr;
  return CheckEntry(e);
}

std::uint8_t* CNtfsIndex::NextEntry(std::uint8_t* entry, bool filter, EngineError* error) {
  if (error) *error = zerr::kSuccess;
  std::uint8_t* e = entry;
  bool step = entry != nullptr;  // from a given entry, move past it first
  if (!entry) {
    if (!m_root) return nullptr;
    e = FirstOfHeader(m_root + kRootFields, m_rootLength - kRootFields);
  }
  for (;;) {
    while (e) {
      if (!step && AcceptEntry(e, filter)) return e;
      step = false;
      const std::uint32_t length = ntfs::EntryLength(e);
      if (m_remaining <= 15 || m_remaining < length || length == 0 || (ntfs::EntryFlags(e) & ntfs::kEntryLast)) break;
      m_remaining -= length;
      e += length;
      e = (m_remaining >= 16 && ntfs::EntryLength(e) <= m_remaining) ? CheckEntry(e) : nullptr;
    }
    // On to the next block in use.
    e = nullptr;
    while (m_enumBlock < m_blockCount && !e) {
      const CUInt64 vcn = m_enumVcn;
      ++m_enumBlock;
      m_enumVcn += ClustersPerBlock();
      if (!BlockInUse(vcn)) continue;
      const EngineError io = IoBlock(vcn, false);
      if (io != zerr::kSuccess) {
        if (error) *error = io;
        return nullptr;
      }
      e = FirstOfHeader(m_blockBuffer + ntfs::kIndexBlockHeader, BlockSize() - ntfs::kIndexBlockHeader);
    }
    if (!e) return nullptr;
  }
}

EngineError CNtfsIndex::WalkEntries(std::uint8_t* header, std::uint32_t headerRoom, EntryCallback callback,
                                    void* argument) {
  return WalkHeader(header, headerRoom, callback, argument, 0);
}

EngineError CNtfsIndex::WalkHeader(std::uint8_t* header, std::uint32_t room, EntryCallback callback, void* argument,
                                   int depth) {
  if (depth > kMaxIndexDepth) return ZNTFS_FAIL(34);
  const std::uint32_t offset = ntfs::U32(header, 0);
  const std::uint32_t length = ntfs::U32(header, 4);
  if (length < offset || length > room || offset < 16) return ZNTFS_FAIL(34);
  std::uint32_t remaining = length - offset;
  std::uint8_t* e = header + offset;
  while (remaining > 15) {
    const std::uint32_t entryLength = ntfs::EntryLength(e);
    const std::uint16_t flags = ntfs::EntryFlags(e);
    if (entryLength > remaining || entryLength < 16) return ZNTFS_FAIL(34);
    if ((flags & ntfs::kEntryLast) && !(flags & ntfs::kEntrySubnode) && entryLength < 24) break;
    if (!CheckEntry(e) && entryLength > 24) return ZNTFS_FAIL(34);
    if (!SubnodeSound(e)) return ZNTFS_FAIL(34);
    if (flags & ntfs::kEntrySubnode) {
      // A block being walked stays where it is: the child gets a buffer of its own.
      std::uint8_t* outer = m_blockBuffer;
      const CUInt64 outerVcn = m_blockVcn;
      const bool nested = outerVcn != CUInt64::AllOnes();
      if (nested) {
        m_blockBuffer = nullptr;
        m_blockVcn = CUInt64::AllOnes();
      }
      EngineError err = IoBlock(CUInt64::FromValue(ntfs::EntrySubnodeVcn(e)), false);
      if (err == zerr::kSuccess)
        err = WalkHeader(m_blockBuffer + ntfs::kIndexBlockHeader, BlockSize() - ntfs::kIndexBlockHeader, callback, argument, depth + 1);
      if (nested) {
        std::free(m_blockBuffer);
        m_blockBuffer = outer;
        m_blockVcn = outerVcn;
      }
      ZNTFS_RETURN_IF_ERROR(err);
    }
    if (entryLength > 24 && callback) ZNTFS_RETURN_IF_ERROR(callback(*this, e, argument));
    if (flags & ntfs::kEntryLast) break;
    remaining -= entryLength;
    e += entryLength;
  }
  return zerr::kSuccess;
}

EngineError LoadTreeEntry(CNtfsIndex& index, std::uint8_t* entry, void*) {
  CBTree* tree = index.Tree();
  const std::uint32_t length = ntfs::EntryLength(entry);
  const bool subnode = ntfs::EntryFlags(entry) & ntfs::kEntrySubnode;
  const std::uint32_t stored = subnode ? length : length + 8;
  std::uint8_t* copy = tree->AppendEntry(stored);
  if (!copy) return NtfsFail(2, "vavezu/ntfs/index", __LINE__);
  std::memcpy(copy, entry, length);
  if (!subnode) std::memset(copy + length, 0, 8);
  ntfs::Put16(copy, 8, static_cast<std::uint16_t>(stored));
  return zerr::kSuccess;
}

EngineError CNtfsIndex::SetTreeCapacity(std::uint32_t bytes) {
  if (!m_tree) return ZNTFS_FAIL(80);
  m_tree->SetCapacity(bytes);
  return zerr::kSuccess;
}

EngineError CNtfsIndex::LoadTree() {
  if (!m_tree) return ZNTFS_FAIL(80);
  if (m_tree->IsLoaded()) return zerr::kSuccess;
  if (!m_root) return ZNTFS_FAIL(32);
  m_tree->SetCapacity(BlockSize() - 112);
  m_tree->Clear();
  ZNTFS_RETURN_IF_ERROR(WalkEntries(m_root + kRootFields, m_rootLength - kRootFields, LoadTreeEntry, nullptr));
  return ZNTFS_PASS(m_tree->Build());
}

// ---- saving ----

EngineError CNtfsIndex::Save(bool measureOnly) {
  if (!m_tree) return ZNTFS_FAIL(80);
  const std::uint32_t block = m_root ? BlockSize() : m_volume->indexBlockSize;
  const std::uint32_t nodes = m_tree->CountNodes(nullptr);
  ZNTFS_RETURN_IF_ERROR(m_rootAttr.MakeDirectoryRoot(block, nodes > 0));
  m_root = m_rootAttr.GetValue();
  m_rootLength = m_rootAttr.ResidentLength();
  ZNTFS_RETURN_IF_ERROR(m_allocAttr.MakeIndexAllocation(CUInt64(nodes) * block));
  ZNTFS_RETURN_IF_ERROR(m_bitmapAttr.MakeIndexBitmap(CUInt64(nodes)));
  std::uint32_t bytes = 0;
  if (m_bitmapAttr.IsNonResident()) {
    const CUInt64 allocated = m_bitmapAttr.View().AllocatedSize();
    if (allocated.High()) return ZNTFS_FAIL(88);
    bytes = allocated.Low();
  } else {
    bytes = ntfs::Align8(m_bitmapAttr.ResidentLength());
  }
  auto* bitmap = static_cast<std::uint8_t*>(std::realloc(m_bitmap, std::max(bytes, 8u)));
  if (!bitmap) return ZNTFS_FAIL(2);
  std::memset(bitmap, 0, std::max(bytes, 8u));
  m_bitmap = bitmap;
  m_bitmapSize = bytes;
  if (nodes == 0) {
    m_hasAllocation = 0;
    return zerr::kSuccess;
  }
  m_hasAllocation = 1;
  m_nextBlockVcn = 0u;
  m_blockCount = ComputeBlockCount();
  const EngineError e = WriteNode(m_tree->GetRoot(), CUInt64(0u), measureOnly, 0);
  if (!m_bitmapAttr.IsNonResident()) {
    std::memcpy(m_bitmapAttr.GetValue(), m_bitmap, m_bitmapAttr.ResidentLength());
  } else if (!measureOnly) {
    const EngineError w = m_bitmapAttr.Runs().Io(CUInt64(0u), m_bitmapAttr.Runs().GetClusterCount(), m_bitmap,
                                                 ntfs::kWrite, 0);
    if (e == zerr::kSuccess && w != zerr::kSuccess) return ZNTFS_PASS(w);
  }
  return ZNTFS_PASS(e);
}

EngineError CNtfsIndex::WriteNode(CBTree::Element* first, const CUInt64& vcn, bool measureOnly, int depth) {
  if (depth > kMaxIndexDepth || !first) return ZNTFS_FAIL(86);
  const std::uint32_t block = BlockSize();
  const std::uint32_t cpb = ClustersPerBlock();
  const std::uint32_t usaCount = block / ntfs::kUsaStride + 1;
  // The entries start after the sequence array: byte 88 for blocks of up to 4 KiB.
  const std::uint32_t entriesStart = std::max<std::uint32_t>(88, ntfs::Align8(40 + 2 * usaCount));
  if (block <= 103 || block <= entriesStart + 16) return ZNTFS_FAIL(81);
  if (!m_blockBuffer) m_blockBuffer = static_cast<std::uint8_t*>(std::calloc(1, block));
  if (!m_blockBuffer) return ZNTFS_FAIL(2);
  std::memset(m_blockBuffer, 0, block);
  std::uint32_t room = block - entriesStart;
  std::uint8_t* out = m_blockBuffer + entriesStart;
  const bool internal = first->itemFlags & CBTree::kInternalItem;
  const CUInt64 firstChildVcn = m_nextBlockVcn;
  for (CBTree::Element* item = first; item; item = item->nextSibling) {
    if (static_cast<bool>(item->itemFlags & CBTree::kInternalItem) != internal) return ZNTFS_FAIL(86);
    std::uint8_t* entry = item->Entry();
    const std::uint32_t length = ntfs::EntryLength(entry) - (internal ? 0 : 8);
    if (length < 16 || room < length) return ZNTFS_FAIL(81);
    std::memcpy(out, entry, length);
    ntfs::Put16(out, 8, static_cast<std::uint16_t>(length));
    std::uint16_t flags = ntfs::EntryFlags(out);
    if (internal) {
      flags |= ntfs::kEntrySubnode;
      if (!item->nextSibling) flags |= ntfs::kEntryLast;
      m_nextBlockVcn += cpb;
      ntfs::Put64(out, length - 8, m_nextBlockVcn.Value());
    } else {
      flags &= static_cast<std::uint16_t>(~(ntfs::kEntrySubnode | ntfs::kEntryLast));
    }
    ntfs::Put16(out, 12, flags);
    out += length;
    room -= length;
  }
  if (!internal) {
    if (room < 16) return ZNTFS_FAIL(81);
    std::memset(out, 0, 16);
    ntfs::Put16(out, 8, 16);
    ntfs::Put16(out, 12, ntfs::kEntryLast);
    room -= 16;
  }
  const CUInt64 blockNumber = vcn / cpb;
  if (!m_bitmap || blockNumber.Value() / 8 >= m_bitmapSize) return ZNTFS_FAIL(80);
  BitmapSet64(blockNumber, m_bitmap);
  if (!measureOnly) {
    std::uint8_t* b = m_blockBuffer;
    ntfs::Put32(b, 0, ntfs::kSignatureIndx);
    ntfs::Put16(b, 4, 40);
    ntfs::Put16(b, 6, static_cast<std::uint16_t>(usaCount));
    ntfs::Put64(b, 16, vcn.Value());
    ntfs::Put32(b, ntfs::kIndexBlockHeader, entriesStart - ntfs::kIndexBlockHeader);
    ntfs::Put32(b, ntfs::kIndexBlockHeader + 4, block - room - ntfs::kIndexBlockHeader);
    ntfs::Put32(b, ntfs::kIndexBlockHeader + 8, block - ntfs::kIndexBlockHeader);
    ntfs::Put32(b, ntfs::kIndexBlockHeader + 12, internal ? 1 : 0);
    ZNTFS_RETURN_IF_ERROR(IoBlock(vcn, true));
  }
  if (internal) {
    CUInt64 childVcn = firstChildVcn;
    for (CBTree::Element* item = first; item; item = item->nextSibling) {
      childVcn += cpb;
      if (item->child) ZNTFS_RETURN_IF_ERROR(WriteNode(item->child, childVcn, measureOnly, depth + 1));
    }
  }
  return zerr::kSuccess;
}

EngineError CNtfsIndex::AddToRecord(CMftRecord& record) {
  record.AddAttribute(&m_rootAttr);
  if (m_hasAllocation) {
    record.AddAttribute(&m_allocAttr);
    record.AddAttribute(&m_bitmapAttr);
  }
  return zerr::kSuccess;
}

// ---- look-ups ----

EngineError CNtfsIndex::FindSecurityId(std::uint32_t id, std::uint8_t** entry) {
  *entry = nullptr;
  std::uint8_t key[4];
  ntfs::Put32(key, 0, id);
  if (m_tree && m_tree->IsLoaded()) {
    m_tree->Find(key, entry);
    return zerr::kSuccess;
  }
  Rewind();
  EngineError e = zerr::kSuccess;
  for (std::uint8_t* p = NextEntry(nullptr, false, &e); p; p = NextEntry(p, false, &e)) {
    const std::uint32_t k = ntfs::U32(ntfs::EntryKey(p), 0);
    if (k == id) {
      *entry = p;
      break;
    }
    if (k > id) break;
  }
  return e;
}

EngineError CNtfsIndex::FindSecurityHash(std::uint32_t hash, std::uint8_t** entry) { return FindSecurityId(hash, entry); }

// ---- rewriting passes ----

EngineError CNtfsIndex::RewriteEntries(std::uint8_t* header, std::uint32_t room, int pass, const CUInt64& offset,
                                       std::uint32_t mode, std::uint32_t newSpc, bool& changed, std::uint32_t* count) {
  const std::uint32_t start = ntfs::U32(header, 0);
  const std::uint32_t length = ntfs::U32(header, 4);
  if (length < start || length > room) return ZNTFS_FAIL(34);
  std::uint32_t remaining = length - start;
  std::uint8_t* e = header + start;
  const std::uint32_t spc = m_volume->sectorsPerCluster;
  while (remaining >= 16) {
    const std::uint32_t entryLength = ntfs::EntryLength(e);
    if (entryLength < 16 || entryLength > remaining) return ZNTFS_FAIL(34);
    const std::uint16_t flags = ntfs::EntryFlags(e);
    if (pass == 0) {
      if (entryLength <= 81) break;  // a plain end entry
      std::uint8_t* key = ntfs::EntryKey(e);
      NtfsFileRef parent = NtfsFileRef::Load(key);
      if (parent.GetRecordNumber() == ntfs::kRootRecord) parent.SetSequence(1);
      parent += offset;
      parent.Store(key);
      NtfsFileRef self = NtfsFileRef::Load(e);
      self += offset;
      self.Store(e);
      changed = true;
      if (count) ++*count;
    } else {
      if (IndexedType() == ntfs::kFileName && entryLength > 81) {
        std::uint8_t* key = ntfs::EntryKey(e);
        const std::uint32_t attributes = ntfs::U32(key, ntfs::kFnAttributes);
        if (attributes & 0x0800) {
          ntfs::Put32(key, ntfs::kFnAttributes, attributes & ~0x0800u);
          changed = true;
          if (count) ++*count;
        }
      }
      if ((flags & ntfs::kEntrySubnode) && entryLength >= 24) {
        const std::uint64_t v = ntfs::EntrySubnodeVcn(e);
        const std::uint64_t n = mode == 0 ? v * spc : mode == 1 ? v / newSpc : v * spc / newSpc;
        if (n != v) {
          ntfs::Put64(e, entryLength - 8, n);
          changed = true;
          if (count) ++*count;
        }
      }
    }
    if (flags & ntfs::kEntryLast) break;
    remaining -= entryLength;
    e += entryLength;
  }
  return zerr::kSuccess;
}

EngineError CNtfsIndex::ShiftReferences(const CUInt64& offset, bool measureOnly, std::uint32_t* count) {
  if (!m_root) return ZNTFS_FAIL(32);
  bool changed = false;
  ZNTFS_RETURN_IF_ERROR(RewriteEntries(m_root + kRootFields, m_rootLength - kRootFields, 0, offset, 0, 1, changed, count));
  const CUInt64 blocks = ComputeBlockCount();
  for (CUInt64 b(0u); b < blocks; ++b) {
    const CUInt64 vcn = b * ClustersPerBlock();
    if (!BlockInUse(vcn)) continue;
    ZNTFS_RETURN_IF_ERROR(IoBlock(vcn, false));
    changed = false;
    ZNTFS_RETURN_IF_ERROR(RewriteEntries(m_blockBuffer + ntfs::kIndexBlockHeader, BlockSize() - ntfs::kIndexBlockHeader, 0, offset, 0, 1,
                                         changed, count));
    if (changed && !measureOnly) ZNTFS_RETURN_IF_ERROR(IoBlock(vcn, true));
  }
  return zerr::kSuccess;
}

EngineError CNtfsIndex::ConvertVcns(std::uint8_t* rootValue, std::uint32_t newSectorsPerCluster, bool measureOnly,
                                    std::uint32_t* count) {
  const std::uint32_t newCluster = newSectorsPerCluster * 512;
  const std::uint32_t cluster = m_volume->clusterSize;
  if (newCluster == cluster || !newSectorsPerCluster) return zerr::kSuccess;
  std::uint8_t* root = rootValue ? rootValue : m_root;
  if (!root) return ZNTFS_FAIL(32);
  const std::uint32_t block = ntfs::U32(root, 8);
  std::uint32_t mode;
  if (block < newCluster) {
    if (block < cluster) return zerr::kSuccess;  // VCNs stay in 512-byte units
    mode = 0;
  } else {
    mode = block < cluster ? 1 : 2;
  }
  bool changed = false;
  const std::uint32_t rootRoom = rootValue ? 0xFFFFu : m_rootLength - kRootFields;
  ZNTFS_RETURN_IF_ERROR(RewriteEntries(root + kRootFields, rootRoom, 1, CUInt64(0u), mode, newSectorsPerCluster,
                                       changed, count));
  const CUInt64 blocks = ComputeBlockCount();
  const std::uint32_t spc = m_volume->sectorsPerCluster;
  for (CUInt64 b(0u); b < blocks; ++b) {
    const CUInt64 vcn = b * ClustersPerBlock();
    if (!BlockInUse(vcn)) continue;
    ZNTFS_RETURN_IF_ERROR(IoBlock(vcn, false));
    changed = false;
    ZNTFS_RETURN_IF_ERROR(RewriteEntries(m_blockBuffer + ntfs::kIndexBlockHeader, BlockSize() - ntfs::kIndexBlockHeader, 1, CUInt64(0u), mode,
                                         newSectorsPerCluster, changed, count));
    const std::uint64_t v = ntfs::U64(m_blockBuffer, 16);
    const std::uint64_t n = mode == 0 ? v * spc : mode == 1 ? v / newSectorsPerCluster : v * spc / newSectorsPerCluster;
    if (n != v) {
      ntfs::Put64(m_blockBuffer, 16, n);
      changed = true;
    }
    // The block is written at its place under the old numbering; its own VCN
    // field says where the new layout puts it.
    if (changed && !measureOnly) ZNTFS_RETURN_IF_ERROR(IoBlock(vcn, true));
  }
  return zerr::kSuccess;
}

// ---- kinds ----

CIndexI30::CIndexI30(CNtfsVolume* volume) : CNtfsIndex(volume), m_parentRef(0u) { m_tree = &m_names; }
CIndexI30::~CIndexI30() { m_tree = nullptr; }

const std::uint16_t* CIndexI30::GetIndexName() const { return ntfs::kIndexNameI30; }

void CIndexI30::Rewind() {
  CNtfsIndex::Rewind();
  m_cursor = nullptr;
}

std::uint8_t* CIndexI30::CheckEntry(std::uint8_t* entry) {
  if (!entry) return nullptr;
  const std::uint32_t length = ntfs::EntryLength(entry);
  if (length == 0) return nullptr;
  if (length > 81) {
    const std::uint8_t* key = ntfs::EntryKey(entry);
    const std::uint32_t keyLength = ntfs::EntryKeyLength(entry);
    if (keyLength != ntfs::kFnName + 2u * key[ntfs::kFnNameLength] || length < keyLength + 16u) return nullptr;
    if (NtfsFileRef::Load(key) != m_ownerRef) return nullptr;
  }
  return SubnodeSound(entry) ? entry : nullptr;
}

bool CIndexI30::AcceptEntry(std::uint8_t* entry, bool filter) {
  if (!entry) return true;
  if (ntfs::EntryLength(entry) <= 81) return false;
  return !(filter && ntfs::EntryKey(entry)[ntfs::kFnNamespace] == ntfs::kWin32Name);
}

std::uint8_t* CIndexI30::NextEntry(std::uint8_t* entry, bool filter, EngineError* error) {
  if (!m_names.IsLoaded()) return CNtfsIndex::NextEntry(entry, filter, error);
  if (error) *error = zerr::kSuccess;
  std::uint8_t* e = entry ? m_names.NextInOrder(&m_cursor, entry) : m_names.FirstInOrder(&m_cursor);
  while (e && (!m_names.IsEntry(e) || !AcceptEntry(e, filter))) e = m_names.NextInOrder(&m_cursor, e);
  return e;
}

EngineError CIndexI30::Open(CMftRecord& record, bool withDirInfo) {
  m_names.Clear();
  m_cursor = nullptr;
  ZNTFS_RETURN_IF_ERROR(CNtfsIndex::Open(record, ntfs::kIndexNameI30, 4));
  if (IndexedType() != ntfs::kFileName || Collation() != 1) return ZNTFS_FAIL(33);
  if (!withDirInfo) return zerr::kSuccess;
  std::uint8_t* si = record.FindAttrHeader(nullptr, ntfs::kStdInfo, nullptr, 0);
  if (!si || NtfsAttrHeader(si).IsNonResident() || NtfsAttrHeader(si).ValueLength() < 48) return ZNTFS_FAIL(65);
  std::memcpy(m_dirInfo, NtfsAttrHeader(si).ResidentValue(), 48);
  std::uint8_t* fn = record.FindAttrHeader(nullptr, ntfs::kFileName, nullptr, 0);
  if (!fn) return ZNTFS_FAIL(13);
  NtfsAttrHeader f(fn);
  if (f.IsNonResident() || !ntfs::IsSoundFileName(f.ResidentValue(), f.ValueLength())) return ZNTFS_FAIL(14);
  m_parentRef = NtfsFileRef::Load(f.ResidentValue()).GetRecordNumber();
  return zerr::kSuccess;
}

EngineError CIndexI30::AddFileName(const std::uint8_t* value, const NtfsFileRef& fileRef) {
  const std::uint32_t n = value[ntfs::kFnNameLength];
  std::uint16_t name[255];
  std::memcpy(name, ntfs::FileNameText(value), 2 * n);
  int comparison = 1;
  std::uint8_t* at = m_names.FindInsertPoint(name, n, &comparison);
  if (at && comparison == 0) return ZNTFS_FAIL(14);
  const std::uint32_t keyLength = ntfs::kFnName + 2 * n;
  const std::uint32_t length = ntfs::Align8(keyLength + 24);
  std::uint8_t* e = m_names.InsertBefore(length, at);
  if (!e) return ZNTFS_FAIL(2);
  std::memset(e, 0, length);
  fileRef.Store(e);
  ntfs::Put16(e, 8, static_cast<std::uint16_t>(length));
  ntfs::Put16(e, 10, static_cast<std::uint16_t>(keyLength));
  std::memcpy(e + 16, value, keyLength);
  return zerr::kSuccess;
}

EngineError CIndexI30::FindFileName(const std::uint16_t* name, std::uint32_t nameLength, bool exact,
                                    std::uint8_t** entry) {
  *entry = nullptr;
  if (m_names.IsLoaded()) {
    m_names.FindName(name, nameLength, entry);
    return zerr::kSuccess;
  }
  Rewind();
  EngineError e = zerr::kSuccess;
  for (std::uint8_t* p = NextEntry(nullptr, false, &e); p; p = NextEntry(p, false, &e)) {
    const std::uint8_t* key = ntfs::EntryKey(p);
    if (key[ntfs::kFnNameLength] == nameLength &&
        NtfsNameCompare(name, nameLength, ntfs::FileNameText(key), nameLength, exact) == 0) {
      *entry = p;
      break;
    }
  }
  return e;
}

CIndexSII::CIndexSII(CNtfsVolume* volume) : CNtfsIndex(volume) { m_tree = &m_ids; }
const std::uint16_t* CIndexSII::GetIndexName() const { return ntfs::kIndexNameSii; }
std::uint8_t* CNtfsIndex::CheckViewEntry(std::uint8_t* entry, std::uint32_t realLength, std::uint32_t keyLength) const {
  if (!entry || ntfs::EntryLength(entry) == 0) return nullptr;
  // A real entry carries at least a security descriptor header of data, all inside it.
  if (ntfs::EntryLength(entry) >= realLength &&
      (ntfs::U16(entry, 2) < 20 || ntfs::EntryKeyLength(entry) != keyLength ||
       ntfs::U16(entry, 0) + ntfs::U16(entry, 2) > ntfs::EntryLength(entry)))
    return nullptr;
  return SubnodeSound(entry) ? entry : nullptr;
}

std::uint8_t* CIndexSII::CheckEntry(std::uint8_t* entry) { return CheckViewEntry(entry, 40, 4); }
bool CIndexSII::AcceptEntry(std::uint8_t* entry, bool) { return !entry || ntfs::EntryLength(entry) >= 40; }
EngineError CIndexSII::Open(CMftRecord& record) {
  m_ids.Clear();
  ZNTFS_RETURN_IF_ERROR(CNtfsIndex::Open(record, ntfs::kIndexNameSii, 4));
  if (IndexedType() != 0 || Collation() != 16) return ZNTFS_FAIL(33);
  return zerr::kSuccess;
}

CIndexSDH::CIndexSDH(CNtfsVolume* volume) : CNtfsIndex(volume) { m_tree = &m_hashes; }
const std::uint16_t* CIndexSDH::GetIndexName() const { return ntfs::kIndexNameSdh; }
std::uint8_t* CIndexSDH::CheckEntry(std::uint8_t* entry) { return CheckViewEntry(entry, 48, 8); }
bool CIndexSDH::AcceptEntry(std::uint8_t* entry, bool) { return !entry || ntfs::EntryLength(entry) >= 48; }
EngineError CIndexSDH::Open(CMftRecord& record) {
  m_hashes.Clear();
  ZNTFS_RETURN_IF_ERROR(CNtfsIndex::Open(record, ntfs::kIndexNameSdh, 4));
  if (IndexedType() != 0 || Collation() != 18) return ZNTFS_FAIL(33);
  return zerr::kSuccess;
}

#undef ZNTFS_MODULE
