// Changing a file-name index: entries held in key order in memory, and the
// B+ tree laid out again from them, bottom up; the nodes that differ from
// the tree on disk are written into free blocks, the others keep theirs.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/GrowArray.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"

namespace ZYNK {

namespace {
constexpr std::uint16_t kHasChild = 1, kLast = 2;
// Room kept free in the directory's record for the allocation and bitmap
// attributes and for runs added later.
constexpr std::uint32_t kRecordReserve = 200;

// The name of an entry's $FILE_NAME key.
bool EntryName(const std::uint8_t* e, std::uint16_t* units, std::uint32_t* n) {
  const std::uint32_t keyLength = zbits::GetLE16(e + 10);
  if (keyLength < sizeof(NtfsFileName)) return false;
  const std::uint32_t count = e[16 + 64];
  if (sizeof(NtfsFileName) + 2ULL * count > keyLength) return false;
  for (std::uint32_t i = 0; i < count; ++i) units[i] = zbits::GetLE16(e + 16 + 66 + 2 * i);
  *n = count;
  return true;
}

using t_Collate = std::int32_t (*)(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t,
                                   const void*);
// The key order of a view index ($SII, $SDH, $O, $R); none for file names.
t_Collate ViewCollation(std::uint32_t collation) {
  switch (collation) {
    case 0x10: return &CollateULong;
    case 0x12: return &CollateSecurityHash;
    case 0x13: return &CollateULongs;
    default: return nullptr;
  }
}

// One item of a tree level: an entry (without child) and the node left of
// it, -1 at the leaf level.
struct t_Item {
  const std::uint8_t* entry;
  std::int64_t child;
  std::uint32_t id;
};
}  // namespace

std::uint32_t CNtfsIndex::GrowEntries() {
  // Both arrays keep one capacity.
  std::uint32_t entries = m_nEntryCap, ids = m_nEntryCap;
  if (!GrowArray(m_pMemoryManager, m_pEntries, m_nEntries, entries, 1, 64) ||
      !GrowArray(m_pMemoryManager, m_pIds, m_nEntries, ids, 1, 64)) {
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  m_nEntryCap = entries;
  return 0;
}

std::uint64_t CNtfsIndex::Fingerprint(CNtfsFileRecord* record) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  auto mix = [&](const std::uint8_t* p, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ULL;
  };
  const std::uint16_t sequence = record->GetSequence();
  mix(reinterpret_cast<const std::uint8_t*>(&sequence), sizeof sequence);
  for (std::uint32_t type : {NTFS_AT_INDEX_ROOT, NTFS_AT_INDEX_ALLOCATION, NTFS_AT_BITMAP}) {
    mix(reinterpret_cast<const std::uint8_t*>(&type), sizeof type);
    (void)record->ForEachPiece(type, m_name, m_nNameLength, [&](const CNtfsFileRecord::t_Piece& piece) -> std::uint32_t {
      mix(piece.attr.p, piece.attr.length);
      return 0;
    });
  }
  return h;
}

void CNtfsIndex::FreeLayout(t_Layout& layout) {
  if (layout.nodes) m_pMemoryManager->Free(layout.nodes);
  if (layout.items) m_pMemoryManager->Free(layout.items);
  layout = t_Layout{};
}

bool CNtfsIndex::AddNode(t_Layout& layout, const t_Node& node, const t_NodeItem* items) {
  if (!GrowArray(m_pMemoryManager, layout.nodes, layout.nodeCount, layout.nodeCap, 1, 32) ||
      !GrowArray(m_pMemoryManager, layout.items, layout.itemCount, layout.itemCap, node.count, 256)) {
    return false;
  }
  t_Node n = node;
  n.at = layout.itemCount;
  if (node.count) std::memcpy(layout.items + layout.itemCount, items, node.count * sizeof(t_NodeItem));
  layout.itemCount += node.count;
  layout.nodes[layout.nodeCount++] = n;
  return true;
}

void CNtfsIndex::SortLayout(t_Layout& layout) {
  // Insertion sort: the nodes come nearly in order, a level at a time.
  auto before = [](const t_Node& a, const t_Node& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.firstId < b.firstId;
  };
  for (std::uint32_t i = 1; i < layout.nodeCount; ++i) {
    const t_Node n = layout.nodes[i];
    std::uint32_t k = i;
    for (; k > 0 && before(n, layout.nodes[k - 1]); --k) layout.nodes[k] = layout.nodes[k - 1];
    layout.nodes[k] = n;
  }
}

const CNtfsIndex::t_Node* CNtfsIndex::FindNode(std::uint32_t depth, std::uint32_t firstId) const {
  std::uint32_t lo = 0, hi = m_layout.nodeCount;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const t_Node& n = m_layout.nodes[mid];
    if (n.depth == depth && n.firstId == firstId) return &n;
    if (n.depth < depth || (n.depth == depth && n.firstId < firstId)) lo = mid + 1; else hi = mid;
  }
  return nullptr;
}

std::uint32_t CNtfsIndex::LoadEntries() {
  if (m_bLoaded) return 0;
  if (m_nCollation != 1 && ViewCollation(m_nCollation) == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  auto* entry = static_cast<t_Entry*>(m_pMemoryManager->Malloc(sizeof(t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  FreeLayout(m_layout);
  t_Path path;
  std::uint32_t rc = 0;
  // The leaves the entries come from: a save keeps each that stays as it is.
  const std::uint32_t unitsPerBlock = m_nVcnSize != 0 ? m_nBlockSize / m_nVcnSize : 0;
  std::int64_t leaf = -1;
  std::uint32_t leafFirst = 0;
  // A block kept unwritten must be a leaf that holds those entries and no
  // others.
  auto wholeLeaf = [&](std::int64_t vcn, std::uint32_t count) {
    const std::uint8_t* entries = nullptr;
    std::uint32_t length = 0, n = 0;
    if (Node(vcn, &entries, &length) != 0) return false;
    for (std::uint32_t at = 0; at < length; ++n) {
      std::uint32_t entryLength = 0;
      std::uint16_t flags = 0;
      if (EntryAt(entries, length, at, &entryLength, &flags) != 0 || (flags & kHasChild)) return false;
      if (flags & kLast) return n == count;
      at += entryLength;
    }
    return false;
  };
  auto endLeaf = [&]() {
    const std::uint32_t count = m_nEntries - leafFirst;
    if (leaf >= 0 && unitsPerBlock != 0 && leaf % unitsPerBlock == 0 && count != 0 &&
        leaf / unitsPerBlock < 0xFFFFFFFF && wholeLeaf(leaf, count)) {
      auto* items = static_cast<t_NodeItem*>(m_pMemoryManager->Malloc(count * sizeof(t_NodeItem)));
      for (std::uint32_t i = 0; items != nullptr && i < count; ++i) items[i] = t_NodeItem{m_pIds[leafFirst + i], -1};
      // Without memory the leaf is simply written again at the next save.
      if (items == nullptr ||
          !AddNode(m_layout, t_Node{0, m_pIds[leafFirst], 0, count, std::uint32_t(leaf / unitsPerBlock), -1}, items)) {
        FreeLayout(m_layout);
      }
      if (items) m_pMemoryManager->Free(items);
    }
    leaf = -1;
  };
  for (;;) {
    rc = Next(path, entry);
    if (rc == ZYNK_ERR_NOT_FOUND) {
      rc = 0;
      break;
    }
    if (rc != 0) break;
    // Held without child pointer or flags.
    const std::uint16_t flags = zbits::GetLE16(entry->bytes + 12);
    const std::int64_t node = path.depth > 0 ? path.frames[path.depth - 1].vcn : -1;
    const std::int64_t inLeaf = (flags & kHasChild) ? -1 : node;
    if (inLeaf != leaf) {
      endLeaf();
      leaf = inLeaf;
      leafFirst = m_nEntries;
    }
    const std::uint32_t length = (flags & kHasChild) ? entry->length - 8 : entry->length;
    auto* copy = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(length));
    if (copy == nullptr || GrowEntries() != 0) {
      if (copy) m_pMemoryManager->Free(copy);
      rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      break;
    }
    std::memcpy(copy, entry->bytes, length);
    zbits::PutLE16(copy + 8, std::uint16_t(length));
    zbits::PutLE16(copy + 12, 0);
    m_pIds[m_nEntries] = m_nNextId++;
    m_pEntries[m_nEntries++] = copy;
  }
  if (rc == 0) endLeaf();
  m_pMemoryManager->Free(entry);
  // Entries are held in stored order; a stored tree out of key order would
  // make every later insert land in the wrong place.
  for (std::uint32_t i = 1; rc == 0 && i < m_nEntries; ++i) {
    if (CompareHeld(m_pEntries[i - 1] + 16, zbits::GetLE16(m_pEntries[i - 1] + 10), m_pEntries[i]) > 0) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
  }
  if (rc != 0) {
    for (std::uint32_t i = 0; i < m_nEntries; ++i) m_pMemoryManager->Free(m_pEntries[i]);
    m_nEntries = 0;
    FreeLayout(m_layout);
    return rc;
  }
  SortLayout(m_layout);
  m_bLoaded = true;
  return 0;
}

std::int32_t CNtfsIndex::CompareHeld(const std::uint8_t* key, std::uint32_t keyLength,
                                     const std::uint8_t* entry) const {
  const std::uint32_t entryKeyLength = zbits::GetLE16(entry + 10);
  if (t_Collate collate = ViewCollation(m_nCollation)) {
    // $SDH entries are told apart by the security id after the hash.
    return collate(key, keyLength, entry + 16, entryKeyLength, this);
  }
  std::uint16_t a[255], b[255];
  std::uint32_t la = 0, lb = 0;
  // File names: the key is a $FILE_NAME value; what is none is not judged.
  if (keyLength < sizeof(NtfsFileName) || sizeof(NtfsFileName) + 2ULL * key[64] > keyLength ||
      !EntryName(entry, b, &lb)) {
    return 0;
  }
  la = key[64];
  for (std::uint32_t i = 0; i < la; ++i) a[i] = zbits::GetLE16(key + 66 + 2 * i);
  std::int32_t c = m_pVolume->CollateNames(a, la, b, lb, false);
  if (c == 0) c = m_pVolume->CollateNames(a, la, b, lb, true);
  return c;
}

std::uint32_t CNtfsIndex::PositionOfKey(const std::uint8_t* key, std::uint32_t keyLength, bool* exact) const {
  std::uint32_t lo = 0, hi = m_nEntries;
  *exact = false;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const std::int32_t c = -CompareHeld(key, keyLength, m_pEntries[mid]);
    if (c == 0) {
      *exact = true;
      return mid;
    }
    if (c > 0) hi = mid; else lo = mid + 1;
  }
  return lo;
}

std::uint32_t CNtfsIndex::Position(const std::uint16_t* name, std::uint32_t length, bool* exact) const {
  std::uint32_t lo = 0, hi = m_nEntries;
  *exact = false;
  std::uint16_t units[255];
  std::uint32_t n = 0;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (!EntryName(m_pEntries[mid], units, &n)) {
      lo = mid + 1;
      continue;
    }
    std::int32_t c = m_pVolume->CollateNames(units, n, name, length, false);
    if (c == 0) c = m_pVolume->CollateNames(units, n, name, length, true);
    if (c == 0) {
      *exact = true;
      return mid;
    }
    if (c > 0) hi = mid; else lo = mid + 1;
  }
  return lo;
}

std::uint32_t CNtfsIndex::InsertEntry(const std::uint8_t* entry, std::uint32_t length) {
  const bool names = m_nCollation == 1;
  if (entry == nullptr || length < 16 + (names ? sizeof(NtfsFileName) : m_nMinimumKey) || length % 8 != 0 ||
      zbits::GetLE16(entry + 8) != length || 16u + zbits::GetLE16(entry + 10) > length) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  ZYNK_RETURN_IF_ERROR(LoadEntries());
  std::uint16_t units[255];
  std::uint32_t n = 0;
  if (names && !EntryName(entry, units, &n)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  bool exact = false;
  const std::uint32_t at = names ? Position(units, n, &exact) : PositionOfKey(entry + 16, zbits::GetLE16(entry + 10), &exact);
  if (exact) return ZYNK_ERR_EXISTS;
  ZYNK_RETURN_IF_ERROR(GrowEntries());
  auto* copy = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(length));
  if (copy == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::memcpy(copy, entry, length);
  zbits::PutLE16(copy + 12, 0);
  std::memmove(m_pEntries + at + 1, m_pEntries + at, (m_nEntries - at) * sizeof(std::uint8_t*));
  std::memmove(m_pIds + at + 1, m_pIds + at, (m_nEntries - at) * sizeof(std::uint32_t));
  m_pEntries[at] = copy;
  m_pIds[at] = m_nNextId++;
  ++m_nEntries;
  m_bChanged = true;
  return 0;
}

std::uint32_t CNtfsIndex::HoldsEntry(const std::uint16_t* name, std::uint32_t length, std::uint32_t record) {
  ZYNK_RETURN_IF_ERROR(LoadEntries());
  bool exact = false;
  const std::uint32_t at = Position(name, length, &exact);
  return exact && NtfsRecordOf(zbits::GetLE64(m_pEntries[at])) == record ? 0 : ZYNK_ERR_NOT_FOUND;
}

std::uint32_t CNtfsIndex::RemoveEntry(const std::uint16_t* name, std::uint32_t length, std::uint32_t record) {
  ZYNK_RETURN_IF_ERROR(HoldsEntry(name, length, record));
  bool exact = false;
  RemoveHeld(Position(name, length, &exact));
  return 0;
}

void CNtfsIndex::RemoveHeld(std::uint32_t at) {
  m_pMemoryManager->Free(m_pEntries[at]);
  std::memmove(m_pEntries + at, m_pEntries + at + 1, (m_nEntries - at - 1) * sizeof(std::uint8_t*));
  std::memmove(m_pIds + at, m_pIds + at + 1, (m_nEntries - at - 1) * sizeof(std::uint32_t));
  --m_nEntries;
  m_bChanged = true;
}

std::uint32_t CNtfsIndex::RemoveKey(const std::uint8_t* key, std::uint32_t keyLength) {
  if (key == nullptr || m_nCollation == 1) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(LoadEntries());
  bool exact = false;
  const std::uint32_t at = PositionOfKey(key, keyLength, &exact);
  if (!exact) return ZYNK_ERR_NOT_FOUND;
  RemoveHeld(at);
  return 0;
}

std::uint32_t CNtfsIndex::UpdateEntry(const std::uint8_t* entry, std::uint32_t length) {
  ZYNK_RETURN_IF_ERROR(LoadEntries());
  std::uint16_t units[255];
  std::uint32_t n = 0;
  if (!EntryName(entry, units, &n) || zbits::GetLE16(entry + 8) != length) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  bool exact = false;
  const std::uint32_t at = Position(units, n, &exact);
  if (!exact) return ZYNK_ERR_NOT_FOUND;
  if (zbits::GetLE16(m_pEntries[at] + 8) != length) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  std::memcpy(m_pEntries[at], entry, length);
  zbits::PutLE16(m_pEntries[at] + 12, 0);
  // Another entry now: the node that held it is written again.
  m_pIds[at] = m_nNextId++;
  m_bChanged = true;
  return 0;
}

std::uint32_t CNtfsIndex::EnsureAllocation(CNtfsFileRecord* record) {
  if (m_pAlloc != nullptr && m_pBitmap != nullptr) return 0;
  // An empty non-resident $INDEX_ALLOCATION and an empty $BITMAP, both named
  // like the index.
  const std::uint32_t nameBytes = NtfsAlign8(2 * m_nNameLength);
  std::uint8_t image[128] = {};
  if (m_pAlloc == nullptr) {
    const std::uint32_t length = 64 + nameBytes + 8;
    zbits::PutLE32(image, NTFS_AT_INDEX_ALLOCATION);
    zbits::PutLE32(image + 4, length);
    image[8] = 1;
    image[9] = std::uint8_t(m_nNameLength);
    zbits::PutLE16(image + 10, 64);
    zbits::PutLE64(image + 24, ~0ULL);
    zbits::PutLE16(image + 32, std::uint16_t(64 + nameBytes));
    for (std::uint32_t i = 0; i < m_nNameLength; ++i) zbits::PutLE16(image + 64 + 2 * i, m_name[i]);
    ZYNK_RETURN_IF_ERROR(record->BeginEdit());
    ZYNK_RETURN_IF_ERROR(record->EndEdit(record->AddAttribute(image, length)));
  }
  if (m_pBitmap == nullptr && !record->FindFirst(NTFS_AT_BITMAP, m_name, m_nNameLength).attr) {
    std::memset(image, 0, sizeof image);
    const std::uint32_t length = 24 + nameBytes + 8;
    zbits::PutLE32(image, NTFS_AT_BITMAP);
    zbits::PutLE32(image + 4, length);
    image[9] = std::uint8_t(m_nNameLength);
    zbits::PutLE16(image + 10, 24);
    zbits::PutLE32(image + 16, 8);
    zbits::PutLE16(image + 20, std::uint16_t(24 + nameBytes));
    for (std::uint32_t i = 0; i < m_nNameLength; ++i) zbits::PutLE16(image + 24 + 2 * i, m_name[i]);
    ZYNK_RETURN_IF_ERROR(record->BeginEdit());
    ZYNK_RETURN_IF_ERROR(record->EndEdit(record->AddAttribute(image, length)));
  }
  if (m_pAlloc == nullptr) {
    m_pAlloc = new (m_pMemoryManager) CNtfsAttribute(m_pVolume);
    if (m_pAlloc == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    if (std::uint32_t rc = m_pAlloc->Open(record, NTFS_AT_INDEX_ALLOCATION, m_name, m_nNameLength)) {
      delete m_pAlloc;
      m_pAlloc = nullptr;
      return rc;
    }
  }
  if (m_pBitmap == nullptr) {
    m_pBitmap = new (m_pMemoryManager) CNtfsAttribute(m_pVolume);
    if (m_pBitmap == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    if (std::uint32_t rc = m_pBitmap->Open(record, NTFS_AT_BITMAP, m_name, m_nNameLength)) {
      delete m_pBitmap;
      m_pBitmap = nullptr;
      return rc;
    }
  }
  return 0;
}

std::uint32_t CNtfsIndex::NextBlockSlot(const std::uint8_t* used, std::uint32_t usedBytes, std::uint8_t* taken,
                                        std::uint32_t* slot) {
  // The first block neither the tree on disk nor the new tree uses; the
  // allocation grows when there is none.
  const std::uint32_t blocks = BlockCount();
  for (std::uint32_t b = *slot; b < blocks; ++b) {
    const bool old = b / 8 < usedBytes && (used[b / 8] >> (b % 8)) & 1;
    if (!old && !((taken[b / 8] >> (b % 8)) & 1)) {
      taken[b / 8] = std::uint8_t(taken[b / 8] | (1u << (b % 8)));
      *slot = b;
      return 0;
    }
  }
  return ZYNK_ERR_NOT_FOUND;
}

std::uint32_t CNtfsIndex::WriteBlock(std::uint32_t slot, const std::uint8_t* entries, std::uint32_t length,
                                     bool children) {
  auto* block = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nBlockSize));
  if (block == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::memset(block, 0, m_nBlockSize);
  const std::uint32_t usaCount = m_nBlockSize / 512 + 1;
  const std::uint32_t first = NtfsAlign8(0x28 + 2 * usaCount);
  const std::uint64_t vcn = std::uint64_t(slot) * (m_nBlockSize / m_nVcnSize);
  std::memcpy(block, "INDX", 4);
  zbits::PutLE16(block + 4, 0x28);
  zbits::PutLE16(block + 6, std::uint16_t(usaCount));
  zbits::PutLE64(block + 16, vcn);
  zbits::PutLE32(block + 24, first - 24);
  zbits::PutLE32(block + 28, first - 24 + length);
  zbits::PutLE32(block + 32, m_nBlockSize - 24);
  zbits::PutLE32(block + 36, children ? 1 : 0);
  std::memcpy(block + first, entries, length);
  std::uint32_t rc = ApplyFixups(block, m_nBlockSize, 0x28, usaCount) ? 0 : ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (rc == 0) rc = m_pAlloc->WriteInPlace(vcn * m_nVcnSize, block, m_nBlockSize);
  m_pMemoryManager->Free(block);
  return rc;
}

std::uint32_t CNtfsIndex::SaveRoot(CNtfsFileRecord* record, const std::uint8_t* entries, std::uint32_t length,
                                   bool children, const std::uint8_t* bitmap, std::uint32_t bitmapBytes) {
  // Root and bitmap live in the base record, or where the file's list says.
  ZYNK_RETURN_IF_ERROR(record->BeginEdit());
  CNtfsFileRecord::t_Place root = record->FindPlace(NTFS_AT_INDEX_ROOT, m_name, m_nNameLength);
  if (!root) return record->EndEdit(ZYNK_FAIL(ZYNK_ERR_INCONSISTENT));
  const std::uint32_t nameBytes = NtfsAlign8(2 * m_nNameLength);
  const std::uint32_t valueLength = 32 + length;
  const std::uint32_t imageLength = 24 + nameBytes + NtfsAlign8(valueLength);
  auto* image = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(imageLength));
  if (image == nullptr) return record->EndEdit(ZYNK_FAIL(ZYNK_ERR_NO_MEMORY));
  std::memset(image, 0, imageLength);
  std::memcpy(image, root.attr.p, 16);
  zbits::PutLE32(image + 4, imageLength);
  image[8] = 0;
  image[9] = std::uint8_t(m_nNameLength);
  zbits::PutLE16(image + 10, 24);
  zbits::PutLE32(image + 16, valueLength);
  zbits::PutLE16(image + 20, std::uint16_t(24 + nameBytes));
  for (std::uint32_t i = 0; i < m_nNameLength; ++i) zbits::PutLE16(image + 24 + 2 * i, m_name[i]);
  std::uint8_t* v = image + 24 + nameBytes;
  zbits::PutLE32(v, m_nIndexedType);
  zbits::PutLE32(v + 4, m_nCollation);
  zbits::PutLE32(v + 8, m_nBlockSize);
  v[12] = m_nClustersPerBlock;
  zbits::PutLE32(v + 16, 16);
  zbits::PutLE32(v + 20, 16 + length);
  zbits::PutLE32(v + 24, 16 + length);
  zbits::PutLE32(v + 28, children ? 1 : 0);
  std::memcpy(v + 32, entries, length);
  // Root and bitmap change in one record write when they share a record
  // (always, unless another system moved them apart).
  std::uint32_t rc = record->ReplaceAt(root, image, imageLength);
  if (rc == 0 && m_pBitmap != nullptr && m_pBitmap->IsResident()) {
    CNtfsFileRecord::t_Place bm = record->FindPlace(NTFS_AT_BITMAP, m_name, m_nNameLength);
    const std::uint32_t bmLength = 24 + nameBytes + NtfsAlign8(bitmapBytes);
    auto* bmImage = bm ? static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(bmLength)) : nullptr;
    if (bmImage == nullptr) {
      rc = ZYNK_FAIL(bm ? ZYNK_ERR_NO_MEMORY : ZYNK_ERR_INCONSISTENT);
    } else {
      std::memset(bmImage, 0, bmLength);
      std::memcpy(bmImage, bm.attr.p, 24 + nameBytes);
      zbits::PutLE32(bmImage + 4, bmLength);
      zbits::PutLE32(bmImage + 16, bitmapBytes);
      zbits::PutLE16(bmImage + 20, std::uint16_t(24 + nameBytes));
      std::memcpy(bmImage + 24 + nameBytes, bitmap, bitmapBytes);
      rc = record->ReplaceAt(bm, bmImage, bmLength);
      m_pMemoryManager->Free(bmImage);
    }
  }
  // Nothing half changed stays in the cached records.
  rc = record->EndEdit(rc);
  m_pMemoryManager->Free(image);
  if (rc == 0 && m_pBitmap != nullptr) {
    // The attribute objects follow the record.
    CNtfsAttribute* reopened = new (m_pMemoryManager) CNtfsAttribute(m_pVolume);
    if (reopened != nullptr && reopened->Open(record, NTFS_AT_BITMAP, m_name, m_nNameLength) == 0) {
      delete m_pBitmap;
      m_pBitmap = reopened;
    } else {
      delete reopened;
    }
    if (!m_pBitmap->IsResident()) {
      // A bitmap in clusters is written after the switch; readers never
      // look at it to find entries.
      if (m_pBitmap->GetDataSize() < bitmapBytes) rc = m_pBitmap->SetSize(bitmapBytes);
      if (rc == 0) rc = m_pBitmap->WriteInPlace(0, bitmap, bitmapBytes);
    }
    m_nBitmapByteAt = ~0ULL;
  }
  return rc;
}

std::uint32_t CNtfsIndex::Save(CNtfsFileRecord* record) {
  if (!m_bChanged) return 0;
  if (!m_bLoaded) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  for (auto& b : m_blocks) b.vcn = -2;
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < m_nEntries; ++i) total += zbits::GetLE16(m_pEntries[i] + 8);
  const std::uint32_t maxValue = record->MaxResidentSize(NTFS_AT_INDEX_ROOT, m_name, m_nNameLength);
  // Entries and the end entry; room is kept for the allocation's runs to
  // grow, but a crowded record (a much fragmented allocation) still gets a
  // root that points at one block.
  const std::uint32_t usable = maxValue > 32 + 24 ? maxValue - 32 : 0;
  const std::uint32_t rootRoom = usable > kRecordReserve + 24 ? usable - kRecordReserve : usable < 24 ? 0 : 24;
  if (rootRoom == 0) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  // The node area: entries and end entry of a block.
  const std::uint32_t usaCount = m_nBlockSize / 512 + 1;
  const std::uint32_t blockRoom = m_nBlockSize - NtfsAlign8(0x28 + 2 * usaCount);
  const std::uint32_t unitsPerBlock = m_nBlockSize / m_nVcnSize;
  auto* node = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nBlockSize > rootRoom + 32 ? m_nBlockSize : rootRoom + 32));
  if (node == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = 0;
  // Items of the current level and of the one being built above it.
  t_Item* level = static_cast<t_Item*>(m_pMemoryManager->Malloc((m_nEntries + 1) * sizeof(t_Item)));
  t_Item* up = static_cast<t_Item*>(m_pMemoryManager->Malloc((m_nEntries + 1) * sizeof(t_Item)));
  t_NodeItem* nodeItems = static_cast<t_NodeItem*>(m_pMemoryManager->Malloc((m_nEntries + 1) * sizeof(t_NodeItem)));
  std::uint8_t* used = nullptr;
  std::uint8_t* taken = nullptr;
  std::uint32_t usedBytes = 0, takenBytes = 0;
  // The tree as this save lays it out, for the next one.
  t_Layout layout;
  if (level == nullptr || up == nullptr || nodeItems == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t count = m_nEntries;
  for (std::uint32_t i = 0; rc == 0 && i < count; ++i) level[i] = t_Item{m_pEntries[i], -1, m_pIds[i]};
  std::int64_t tail = -1;  // the node right of the level's last item
  bool children = false;
  // Builds a node's entry area from items [a, b) and an end entry with `end`.
  auto pack = [&](std::uint32_t a, std::uint32_t b, std::int64_t end) -> std::uint32_t {
    std::uint32_t at = 0;
    for (std::uint32_t i = a; i < b; ++i) {
      const std::uint32_t length = zbits::GetLE16(level[i].entry + 8);
      std::memcpy(node + at, level[i].entry, length);
      if (level[i].child >= 0) {
        zbits::PutLE16(node + at + 8, std::uint16_t(length + 8));
        zbits::PutLE16(node + at + 12, kHasChild);
        zbits::PutLE64(node + at + length, std::uint64_t(level[i].child));
        at += length + 8;
      } else {
        zbits::PutLE16(node + at + 12, 0);
        at += length;
      }
    }
    std::memset(node + at, 0, 24);
    zbits::PutLE16(node + at + 8, std::uint16_t(end >= 0 ? 24 : 16));
    zbits::PutLE16(node + at + 12, std::uint16_t(kLast | (end >= 0 ? kHasChild : 0)));
    if (end >= 0) zbits::PutLE64(node + at + 16, std::uint64_t(end));
    return at + (end >= 0 ? 24 : 16);
  };
  auto size = [&](std::uint32_t i) {
    return std::uint32_t(zbits::GetLE16(level[i].entry + 8)) + (level[i].child >= 0 ? 8u : 0u);
  };
  // The blocks the tree on disk uses, from its bitmap.
  auto readUsed = [&]() -> std::uint32_t {
    usedBytes = std::uint32_t(m_pBitmap->GetDataSize());
    used = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(usedBytes ? usedBytes : 1));
    std::uint32_t done = 0;
    if (used == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    return usedBytes ? m_pBitmap->Read(0, used, usedBytes, &done) : 0;
  };
  auto isUsed = [&](std::uint32_t b) { return used != nullptr && b / 8 < usedBytes && ((used[b / 8] >> (b % 8)) & 1); };
  auto isTaken = [&](std::uint32_t b) { return taken != nullptr && b / 8 < takenBytes && ((taken[b / 8] >> (b % 8)) & 1); };
  // The node of the tree on disk that holds items [start, start + c) of the
  // level with the same children and end child, so that its block serves
  // the new tree unwritten; the node after it must not come out empty.
  std::uint32_t depth = 0;
  auto match = [&](std::uint32_t start, std::uint32_t* c) -> const t_Node* {
    if (start >= count) return nullptr;
    const t_Node* n = FindNode(depth, level[start].id);
    if (n == nullptr || n->count == 0 || n->count > count - start) return nullptr;
    const std::uint32_t after = start + n->count;
    if (after + 1 == count) return nullptr;
    if (n->end != (after == count ? tail : level[after].child)) return nullptr;
    if (n->slot >= BlockCount() || !isUsed(n->slot) || isTaken(n->slot)) return nullptr;
    for (std::uint32_t k = 0; k < n->count; ++k) {
      const t_NodeItem& item = m_layout.items[n->at + k];
      if (level[start + k].id != item.id || level[start + k].child != item.child) return nullptr;
    }
    *c = n->count;
    return n;
  };
  auto note = [&](std::uint32_t a, std::uint32_t b, std::int64_t end, std::uint32_t slot) -> std::uint32_t {
    for (std::uint32_t i = a; i < b; ++i) nodeItems[i - a] = t_NodeItem{level[i].id, level[i].child};
    const t_Node n{depth, a < b ? level[a].id : 0, 0, b - a, slot, end};
    return AddNode(layout, n, nodeItems) ? 0 : ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  };
  if (rc == 0 && m_pBitmap != nullptr && m_pAlloc != nullptr) rc = readUsed();
  std::uint32_t slot = 0;
  for (; rc == 0; ++depth) {
    if (depth >= 30) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      break;
    }
    // The level fits the root: done.
    std::uint64_t levelBytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) levelBytes += size(i);
    const std::uint32_t endBytes = tail >= 0 ? 24 : 16;
    if (levelBytes + endBytes <= rootRoom) break;
    // Blocks are needed: the allocation, the bitmap of the tree on disk,
    // and a map of the blocks the new tree takes.
    if (taken == nullptr) {
      rc = EnsureAllocation(record);
      if (rc != 0) break;
      if (used == nullptr) rc = readUsed();
      if (rc != 0) break;
      // A first allocation has room for the whole tree; later ones grow as
      // the nodes that are written need it (by half again, so that the
      // allocation stays in few runs).
      const std::uint64_t estimate = total / (blockRoom / 2 + 1) + 4;
      const std::uint64_t blocks = estimate * 2;
      if (BlockCount() == 0) {
        rc = m_pAlloc->SetSize(blocks * m_nBlockSize);
        // Blocks are read through the valid size; those not in use are
        // never looked at.
        if (rc == 0) rc = m_pAlloc->MarkInitialized();
        if (rc != 0) break;
      }
      takenBytes = (BlockCount() + 7) / 8 + 64;
      taken = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(takenBytes));
      if (taken == nullptr) {
        rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
        break;
      }
      std::memset(taken, 0, takenBytes);
    }
    const std::uint32_t room = blockRoom;
    auto emit = [&](std::uint32_t a, std::uint32_t b, std::int64_t end, std::int64_t* vcn) -> std::uint32_t {
      std::uint32_t s = slot;
      std::uint32_t r = NextBlockSlot(used, usedBytes, taken, &s);
      if (r == ZYNK_ERR_NOT_FOUND) {
        // Grow by half as many blocks again.
        const std::uint64_t blocks = BlockCount() + BlockCount() / 2 + 4;
        if ((blocks + 7) / 8 > takenBytes) {
          auto* bigger = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(std::uint32_t((blocks + 7) / 8 + 64)));
          if (bigger == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
          std::memset(bigger, 0, std::uint32_t((blocks + 7) / 8 + 64));
          std::memcpy(bigger, taken, takenBytes);
          m_pMemoryManager->Free(taken);
          taken = bigger;
          takenBytes = std::uint32_t((blocks + 7) / 8 + 64);
        }
        ZYNK_RETURN_IF_ERROR(m_pAlloc->SetSize(blocks * m_nBlockSize));
        ZYNK_RETURN_IF_ERROR(m_pAlloc->MarkInitialized());
        r = NextBlockSlot(used, usedBytes, taken, &s);
      }
      if (r != 0) return r;
      slot = s + 1;
      const std::uint32_t length = pack(a, b, end);
      ZYNK_RETURN_IF_ERROR(WriteBlock(s, node, length, children));
      ZYNK_RETURN_IF_ERROR(note(a, b, end, s));
      *vcn = std::int64_t(std::uint64_t(s) * unitsPerBlock);
      return 0;
    };
    // Nodes of the tree on disk that stay as they are keep their blocks;
    // between them, nodes greedily filled, the item that does not fit going
    // up with its left child as the node's end entry. A new node also ends
    // where one that stays begins, so that one change rewrites its own node
    // and those above it, not every node after it.
    std::uint32_t upCount = 0, start = 0;
    std::int64_t last = -1;
    while (rc == 0 && start < count) {
      std::uint32_t c = 0;
      if (const t_Node* kept = match(start, &c)) {
        taken[kept->slot / 8] = std::uint8_t(taken[kept->slot / 8] | (1u << (kept->slot % 8)));
        const std::uint32_t after = start + c;
        rc = note(start, after, after == count ? tail : level[after].child, kept->slot);
        const std::int64_t vcn = std::int64_t(std::uint64_t(kept->slot) * unitsPerBlock);
        if (after == count) {
          last = vcn;
          start = count;
        } else {
          up[upCount++] = t_Item{level[after].entry, vcn, level[after].id};
          start = after + 1;
        }
        continue;
      }
      std::uint32_t bytes = 0;
      const std::uint32_t endBytes2 = children ? 24 : 16;
      for (std::uint32_t i = start;; ++i) {
        if (i == count) {
          rc = emit(start, count, tail, &last);
          start = count;
          break;
        }
        const std::uint32_t need = size(i);
        const bool full = i > start && bytes + need + endBytes2 > room;
        std::uint32_t ignored = 0;
        const bool kept = i > start && i + 1 < count && match(i + 1, &ignored) != nullptr;
        if (full || kept) {
          // Item i goes up; the last item stays down (the last node is
          // never empty), so then the one before it goes up.
          const std::uint32_t u = !full || i + 1 < count || i - 1 == start ? i : i - 1;
          std::int64_t vcn = -1;
          rc = emit(start, u, level[u].child, &vcn);
          up[upCount++] = t_Item{level[u].entry, vcn, level[u].id};
          start = u + 1;
          break;
        }
        bytes += need;
      }
    }
    if (rc != 0) break;
    tail = last;
    // The next level: the items that went up.
    t_Item* swap = level;
    level = up;
    up = swap;
    count = upCount;
    children = true;
  }
  if (rc == 0) {
    const std::uint32_t length = pack(0, count, tail);
    // The new bitmap: the blocks of the new tree only.
    const std::uint32_t blocks = BlockCount();
    const std::uint32_t bitmapBytes = ((blocks + 7) / 8 + 7) & ~7u;
    auto* bitmap = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(bitmapBytes ? bitmapBytes : 8));
    if (bitmap == nullptr) {
      rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    } else {
      std::memset(bitmap, 0, bitmapBytes ? bitmapBytes : 8);
      if (taken != nullptr) std::memcpy(bitmap, taken, bitmapBytes < takenBytes ? bitmapBytes : takenBytes);
      rc = SaveRoot(record, node, length, tail >= 0, bitmap, m_pBitmap != nullptr ? (bitmapBytes ? bitmapBytes : 8) : 0);
      m_pMemoryManager->Free(bitmap);
    }
  }
  // From here the tree on disk is the one laid out here.
  const bool switched = rc == 0;
  if (switched) {
    FreeLayout(m_layout);
    m_layout = layout;
    layout = t_Layout{};
    SortLayout(m_layout);
  }
  // Blocks of the old tree the new one does not use hold no entries any
  // more, so that tools reading every block find no stale names. Nothing
  // refers to them since the switch.
  if (switched && used != nullptr) {
    std::uint8_t end[16] = {};
    zbits::PutLE16(end + 8, 16);
    zbits::PutLE16(end + 12, kLast);
    for (std::uint32_t b = 0; rc == 0 && b < BlockCount() && b / 8 < usedBytes; ++b) {
      if (isUsed(b) && !isTaken(b)) rc = WriteBlock(b, end, 16, false);
    }
  }
  FreeLayout(layout);
  if (level) m_pMemoryManager->Free(level);
  if (up) m_pMemoryManager->Free(up);
  if (nodeItems) m_pMemoryManager->Free(nodeItems);
  if (used) m_pMemoryManager->Free(used);
  if (taken) m_pMemoryManager->Free(taken);
  m_pMemoryManager->Free(node);
  if (rc == 0) m_bChanged = false;
  return rc;
}

}  // namespace ZYNK
