#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kCollationFileName = 1, kCollationU32 = 0x10, kCollationSecurityHash = 0x12,
                        kCollationU32s = 0x13;
constexpr std::uint16_t kEntryHasChild = 1, kEntryLast = 2;

const t_IndexKindInfo kIndexKinds[INDEX_KIND_COUNT] = {
    {{'$', 'I', '3', '0'}, 4, 0x30, kCollationFileName, 66},
    {{'$', 'S', 'I', 'I'}, 4, 0, kCollationU32, 4},
    {{'$', 'S', 'D', 'H'}, 4, 0, kCollationSecurityHash, 8},
    {{'$', 'O'}, 2, 0, kCollationU32s, 16},
    {{'$', 'R'}, 2, 0, kCollationU32s, 12},
};

std::int32_t Order(std::uint32_t a, std::uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }
}  // namespace

const t_IndexKindInfo& GetIndexKind(t_IndexKind kind) { return kIndexKinds[kind < INDEX_KIND_COUNT ? std::uint32_t(kind) : 0u]; }

std::int32_t CollateULong(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                          std::uint32_t entryKeyLength, const void*) {
  // Callers pass key entries only, which hold at least the one word.
  if (keyLength < 4 || entryKeyLength < 4) return Order(keyLength, entryKeyLength);
  return Order(zbits::GetLE32(key), zbits::GetLE32(entryKey));
}

std::int32_t CollateSecurityHash(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                                 std::uint32_t entryKeyLength, const void* context) {
  if (keyLength < 8 || entryKeyLength < 8) return Order(keyLength, entryKeyLength);
  std::int32_t c = Order(zbits::GetLE32(key), zbits::GetLE32(entryKey));
  if (c == 0 && context != nullptr) c = Order(zbits::GetLE32(key + 4), zbits::GetLE32(entryKey + 4));
  return c;
}

std::int32_t CollateULongs(const std::uint8_t* key, std::uint32_t keyLength, const std::uint8_t* entryKey,
                           std::uint32_t entryKeyLength, const void*) {
  const std::uint32_t words = (keyLength < entryKeyLength ? keyLength : entryKeyLength) / 4;
  for (std::uint32_t i = 0; i < words; ++i) {
    if (std::int32_t c = Order(zbits::GetLE32(key + 4 * i), zbits::GetLE32(entryKey + 4 * i))) return c;
  }
  return Order(keyLength, entryKeyLength);
}

CNtfsIndex::CNtfsIndex(CNtfsFS* volume) : CMemBased(volume->GetMemoryManager()), m_pVolume(volume) {}

CNtfsIndex::~CNtfsIndex() {
  for (std::uint32_t i = 0; i < m_nEntries; ++i) m_pMemoryManager->Free(m_pEntries[i]);
  if (m_pEntries) m_pMemoryManager->Free(m_pEntries);
  if (m_pIds) m_pMemoryManager->Free(m_pIds);
  FreeLayout(m_layout);
  delete m_pAlloc;
  delete m_pBitmap;
  if (m_pRoot) m_pMemoryManager->Free(m_pRoot);
  for (auto& b : m_blocks) {
    if (b.data) m_pMemoryManager->Free(b.data);
  }
}

std::uint32_t CNtfsIndex::Open(CNtfsFileRecord* record, const std::uint16_t* name, std::uint32_t nameLength) {
  t_NtfsAttr root = record->FindFirst(NTFS_AT_INDEX_ROOT, name, nameLength).attr;
  std::uint32_t size = 0;
  const std::uint8_t* v = root ? root.Value(&size) : nullptr;
  NtfsIndexRoot ir{};
  if (v == nullptr || !LoadRecord(ir, v, size)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  m_nCollation = ir.collationRule;
  m_nClustersPerBlock = ir.clustersPerBlock;
  m_nNameLength = nameLength < 8 ? nameLength : 8;
  for (std::uint32_t i = 0; i < m_nNameLength; ++i) m_name[i] = name[i];
  m_nIndexedType = ir.attributeType;
  m_bRootIndex = record->GetNumber() == 5;
  m_nBlockSize = ir.blockSize;
  if (m_nBlockSize < 512 || m_nBlockSize > 65536 || (m_nBlockSize & (m_nBlockSize - 1))) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  m_nVcnSize = m_nBlockSize >= m_pVolume->GetClusterSize() ? m_pVolume->GetClusterSize() : 512;
  // The root's entries: offsets count from its node header at value offset 16.
  std::uint32_t start = 16 + ir.header.entriesOffset;
  std::uint32_t end = 16 + ir.header.indexLength;
  if (ir.header.entriesOffset < 16 || start > end || end > size) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  m_nRootLength = end - start;
  m_pRoot = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nRootLength ? m_nRootLength : 1));
  if (m_pRoot == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::memcpy(m_pRoot, v + start, m_nRootLength);
  m_pAlloc = new (m_pMemoryManager) CNtfsAttribute(m_pVolume);
  if (m_pAlloc == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = m_pAlloc->Open(record, NTFS_AT_INDEX_ALLOCATION, name, nameLength);
  if (rc == ZYNK_ERR_NOT_FOUND) {
    delete m_pAlloc;
    m_pAlloc = nullptr;
    return 0;
  }
  ZYNK_RETURN_IF_ERROR(rc);
  if (m_pAlloc->IsResident()) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  // The allocation holds whole blocks, and its bitmap says which are in use.
  if (m_pAlloc->GetDataSize() % m_nBlockSize != 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  m_pBitmap = new (m_pMemoryManager) CNtfsAttribute(m_pVolume);
  if (m_pBitmap == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  rc = m_pBitmap->Open(record, NTFS_AT_BITMAP, name, nameLength);
  if (rc == ZYNK_ERR_NOT_FOUND) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (rc == 0 && !m_pBitmap->IsResident() && m_pBitmap->GetDataSize() >= 0x20000000) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  return rc;
}

std::uint32_t CNtfsIndex::OpenKind(CNtfsFileRecord* record, t_IndexKind kind) {
  const t_IndexKindInfo& k = GetIndexKind(kind);
  ZYNK_RETURN_IF_ERROR(Open(record, k.name, k.nameLength));
  if (m_nIndexedType != k.indexedType || m_nCollation != k.collation) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  m_nMinimumKey = k.minimumKey;
  return 0;
}

std::uint32_t CNtfsIndex::BlockCount() const { return m_pAlloc ? std::uint32_t(m_pAlloc->GetDataSize() / m_nBlockSize) : 0; }

std::uint64_t CNtfsIndex::VcnCount() const { return m_pAlloc ? m_pAlloc->GetDataSize() / m_nVcnSize : 0; }

std::uint32_t CNtfsIndex::IsBlockInUse(std::uint64_t block, bool* used) {
  *used = false;
  if (m_pBitmap == nullptr) return 0;
  const std::uint64_t at = block / 8;
  if (at >= m_pBitmap->GetDataSize()) return 0;
  if (at != m_nBitmapByteAt) {
    std::uint32_t done = 0;
    m_nBitmapByteAt = ~0ULL;
    ZYNK_RETURN_IF_ERROR(m_pBitmap->Read(at, &m_nBitmapByte, 1, &done));
    if (done != 1) return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
    m_nBitmapByteAt = at;
  }
  *used = (m_nBitmapByte >> (block % 8)) & 1;
  return 0;
}

std::uint32_t CNtfsIndex::Node(std::int64_t vcn, const std::uint8_t** entries, std::uint32_t* length) {
  if (vcn < 0) {
    *entries = m_pRoot;
    *length = m_nRootLength;
    return 0;
  }
  // A walk asks for the block it asked for last, once for every entry.
  t_Block& last = m_blocks[m_nLastBlock];
  if (last.vcn == vcn && last.data != nullptr) {
    last.stamp = ++m_nStamp;
    *entries = last.data + last.entriesOffset;
    *length = last.entriesLength;
    return 0;
  }
  for (auto& b : m_blocks) {
    if (b.vcn == vcn && b.data != nullptr) {
      b.stamp = ++m_nStamp;
      m_nLastBlock = std::uint32_t(&b - m_blocks);
      *entries = b.data + b.entriesOffset;
      *length = b.entriesLength;
      return 0;
    }
  }
  if (m_pAlloc == nullptr) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint64_t offset = std::uint64_t(vcn) * m_nVcnSize;
  if (offset + m_nBlockSize > m_pAlloc->GetDataSize()) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  t_Block* slot = &m_blocks[0];
  for (auto& b : m_blocks) {
    if (b.stamp < slot->stamp) slot = &b;
  }
  if (slot->data == nullptr) {
    slot->data = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nBlockSize));
    if (slot->data == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  slot->vcn = -2;
  std::uint32_t done = 0;
  ZYNK_RETURN_IF_ERROR(m_pAlloc->Read(offset, slot->data, m_nBlockSize, &done));
  if (done != m_nBlockSize) return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  NtfsIndexBlockHeader h{};
  (void)LoadRecord(h, slot->data, m_nBlockSize);
  // A torn block, one from elsewhere or one whose entries leave it is refused.
  if (std::memcmp(h.signature, "INDX", 4) != 0 || h.usaCount != m_nBlockSize / 512 + 1 ||
      !RemoveFixups(slot->data, m_nBlockSize, h.usaOffset, h.usaCount) || h.vcn != std::uint64_t(vcn)) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  std::uint64_t start = 24ULL + h.header.entriesOffset, end = 24ULL + h.header.indexLength;
  if (h.header.entriesOffset < 16 || start > end || end > m_nBlockSize) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  // Block reads of the root directory's index and of all others count apart.
  m_pVolume->AddStatistic32(m_bRootIndex ? 164 : 188, 1);
  m_pVolume->AddStatistic64(m_bRootIndex ? 88 : 136, m_nBlockSize);
  slot->vcn = vcn;
  slot->stamp = ++m_nStamp;
  m_nLastBlock = std::uint32_t(slot - m_blocks);
  slot->entriesOffset = std::uint32_t(start);
  slot->entriesLength = std::uint32_t(end - start);
  *entries = slot->data + start;
  *length = slot->entriesLength;
  return 0;
}

std::uint32_t CNtfsIndex::EntryAt(const std::uint8_t* entries, std::uint32_t length, std::uint32_t offset,
                                  std::uint32_t* entryLength, std::uint16_t* flags) {
  if (std::uint64_t(offset) + sizeof(NtfsIndexEntryHeader) > length) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  NtfsIndexEntryHeader e{};
  (void)LoadRecord(e, entries, length, offset);
  if (e.length < 16 || e.length % 8 != 0 || e.length > length - offset) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if ((e.flags & kEntryHasChild) && e.length < 24) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint32_t room = e.length - 16 - ((e.flags & kEntryHasChild) ? 8 : 0);
  if (!(e.flags & kEntryLast) && e.keyLength > room) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  *entryLength = e.length;
  *flags = e.flags;
  return 0;
}

std::uint32_t CNtfsIndex::Next(t_Path& path, t_Entry* out) {
  if (m_bLoaded) {
    // Held entries: the path's first frame counts entries (vcn -3 marks it).
    if (!path.started) {
      path.started = true;
      path.depth = 1;
      path.frames[0] = {-3, 0, false};
    }
    if (path.depth == 0 || path.frames[0].vcn != -3 || path.frames[0].offset >= m_nEntries) return ZYNK_ERR_NOT_FOUND;
    const std::uint8_t* e = m_pEntries[path.frames[0].offset++];
    const std::uint32_t length = zbits::GetLE16(e + 8);
    std::memcpy(out->bytes, e, length);
    out->length = length;
    return 0;
  }
  if (!path.started) {
    path.started = true;
    path.depth = 1;
    path.frames[0] = {-1, 0, false};
  }
  // Each step goes down one level, yields one entry or goes up one level, so
  // the walk ends; a loop of child pointers runs into the depth limit.
  for (;;) {
    if (path.depth == 0) return ZYNK_ERR_NOT_FOUND;
    t_Path::Frame& f = path.frames[path.depth - 1];
    const std::uint8_t* entries = nullptr;
    std::uint32_t length = 0, entryLength = 0;
    std::uint16_t flags = 0;
    ZYNK_RETURN_IF_ERROR(Node(f.vcn, &entries, &length));
    ZYNK_RETURN_IF_ERROR(EntryAt(entries, length, f.offset, &entryLength, &flags));
    const std::uint8_t* e = entries + f.offset;
    if ((flags & kEntryHasChild) && !f.childDone) {
      f.childDone = true;
      if (path.depth >= 32) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      std::uint64_t child = zbits::GetLE64(e + entryLength - 8);
      if (child > 0x7FFFFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      path.frames[path.depth++] = {std::int64_t(child), 0, false};
      continue;
    }
    if (flags & kEntryLast) {
      --path.depth;
      continue;
    }
    if (entryLength > sizeof(out->bytes)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    zbits::CopyShort(out->bytes, e, entryLength);
    out->length = entryLength;
    f.offset += entryLength;
    f.childDone = false;
    return 0;
  }
}

std::uint32_t CNtfsIndex::NextPhysical(t_PhysicalPath& path, t_Entry* out) {
  if (m_bLoaded) {
    if (!path.started) path = t_PhysicalPath{-3, 0, 0, true};
    if (path.vcn != -3 || path.offset >= m_nEntries) return ZYNK_ERR_NOT_FOUND;
    const std::uint8_t* e = m_pEntries[path.offset++];
    const std::uint32_t length = zbits::GetLE16(e + 8);
    std::memcpy(out->bytes, e, length);
    out->length = length;
    return 0;
  }
  if (!path.started) {
    path = t_PhysicalPath{};
    path.started = true;
    path.vcnCount = VcnCount();
  }
  const std::uint32_t unitsPerBlock = m_nBlockSize / m_nVcnSize;
  // The VCN only rises and every entry moves the offset on, so the walk ends
  // on any bytes.
  for (;;) {
    if (path.vcn >= 0 && std::uint64_t(path.vcn) >= path.vcnCount) return ZYNK_ERR_NOT_FOUND;
    const std::uint8_t* entries = nullptr;
    std::uint32_t length = 0, entryLength = 0;
    std::uint16_t flags = 0;
    ZYNK_RETURN_IF_ERROR(Node(path.vcn, &entries, &length));
    ZYNK_RETURN_IF_ERROR(EntryAt(entries, length, path.offset, &entryLength, &flags));
    if (!(flags & kEntryLast)) {
      if (entryLength > sizeof(out->bytes)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      std::memcpy(out->bytes, entries + path.offset, entryLength);
      out->length = entryLength;
      path.offset += entryLength;
      return 0;
    }
    // The next block in use.
    std::uint64_t vcn = path.vcn < 0 ? 0 : std::uint64_t(path.vcn) + unitsPerBlock;
    for (; vcn < path.vcnCount; vcn += unitsPerBlock) {
      bool used = false;
      ZYNK_RETURN_IF_ERROR(IsBlockInUse(vcn / unitsPerBlock, &used));
      if (used) break;
    }
    path.vcn = std::int64_t(vcn);
    path.offset = 0;
  }
}

template <typename C>
std::uint32_t CNtfsIndex::Find(C&& compare, t_Entry* out) {
  if (m_bLoaded) {
    std::uint32_t lo = 0, hi = m_nEntries;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      const std::uint8_t* e = m_pEntries[mid];
      const int c = compare(e + 16, std::uint32_t(zbits::GetLE16(e + 10)));
      if (c == 0) {
        const std::uint32_t length = zbits::GetLE16(e + 8);
        std::memcpy(out->bytes, e, length);
        out->length = length;
        return 0;
      }
      if (c > 0) hi = mid; else lo = mid + 1;
    }
    return ZYNK_ERR_NOT_FOUND;
  }
  std::int64_t vcn = -1;
  for (std::uint32_t depth = 0; depth < 32; ++depth) {
    const std::uint8_t* entries = nullptr;
    std::uint32_t length = 0;
    ZYNK_RETURN_IF_ERROR(Node(vcn, &entries, &length));
    std::uint32_t offset = 0;
    std::int64_t child = -2;
    for (std::uint32_t n = 0;; ++n) {
      std::uint32_t entryLength = 0;
      std::uint16_t flags = 0;
      ZYNK_RETURN_IF_ERROR(EntryAt(entries, length, offset, &entryLength, &flags));
      const std::uint8_t* e = entries + offset;
      int c = 1;  // the end entry sorts after every key
      if (!(flags & kEntryLast)) {
        m_pVolume->AddStatistic32(196, 1);
        c = compare(e + 16, std::uint32_t(zbits::GetLE16(e + 10)));
      }
      if (c == 0) {
        std::memcpy(out->bytes, e, entryLength);
        out->length = entryLength;
        return 0;
      }
      if (c > 0) {
        if (flags & kEntryHasChild) child = std::int64_t(zbits::GetLE64(e + entryLength - 8));
        break;
      }
      offset += entryLength;
    }
    if (child < 0) return ZYNK_ERR_NOT_FOUND;
    if (child > 0x7FFFFFFFFFFFLL) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    vcn = child;
  }
  return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
}

template <typename C>
std::uint32_t CNtfsIndex::SeekTo(t_Path& path, C&& notBelow) {
  path = t_Path{};
  path.started = true;
  if (m_bLoaded) {
    std::uint32_t lo = 0, hi = m_nEntries;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      const std::uint8_t* e = m_pEntries[mid];
      if (notBelow(e + 16, std::uint32_t(zbits::GetLE16(e + 10)))) hi = mid; else lo = mid + 1;
    }
    path.depth = 1;
    path.frames[0] = {-3, lo, false};
    return 0;
  }
  std::int64_t vcn = -1;
  // Down the tree: in each node the first entry not below the key; its
  // child (keys below that entry) is walked first, so Next gives the first
  // entry not below the key.
  for (;;) {
    if (path.depth >= 32) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    const std::uint8_t* entries = nullptr;
    std::uint32_t nodeLength = 0;
    ZYNK_RETURN_IF_ERROR(Node(vcn, &entries, &nodeLength));
    std::uint32_t offset = 0, entryLength = 0;
    std::uint16_t flags = 0;
    for (;;) {
      ZYNK_RETURN_IF_ERROR(EntryAt(entries, nodeLength, offset, &entryLength, &flags));
      if (flags & kEntryLast) break;
      const std::uint8_t* e = entries + offset;
      m_pVolume->AddStatistic32(196, 1);
      if (notBelow(e + 16, std::uint32_t(zbits::GetLE16(e + 10)))) break;
      offset += entryLength;
    }
    const bool child = (flags & kEntryHasChild) != 0;
    path.frames[path.depth++] = {vcn, offset, child};
    if (!child) return 0;
    std::uint64_t next = zbits::GetLE64(entries + offset + entryLength - 8);
    if (next > 0x7FFFFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    vcn = std::int64_t(next);
  }
}

std::uint32_t CNtfsIndex::SeekName(t_Path& path, const std::uint16_t* name, std::uint32_t length) {
  if (m_nCollation != kCollationFileName) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  return SeekTo(path, [&](const std::uint8_t* key, std::uint32_t keyLength) {
    if (keyLength < sizeof(NtfsFileName)) return false;
    std::uint32_t n = key[64];
    if (sizeof(NtfsFileName) + 2ULL * n > keyLength) return false;
    std::uint16_t units[255];
    for (std::uint32_t i = 0; i < n; ++i) units[i] = zbits::GetLE16(key + 66 + 2 * i);
    std::int32_t c = m_pVolume->CollateNames(units, n, name, length, false);
    if (c == 0) c = m_pVolume->CollateNames(units, n, name, length, true);
    return c >= 0;
  });
}

std::uint32_t CNtfsIndex::FindName(const std::uint16_t* name, std::uint32_t length, bool exact, t_Entry* entry) {
  if (m_nCollation != kCollationFileName) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  // Names sort by the volume's upper-case table; equal ones (case variants of
  // POSIX names) by their exact units, which only an exact lookup needs.
  return Find(
      [&](const std::uint8_t* key, std::uint32_t keyLength) -> int {
        if (keyLength < sizeof(NtfsFileName)) return 1;
        std::uint32_t n = key[64];
        if (sizeof(NtfsFileName) + 2ULL * n > keyLength) return 1;
        std::uint16_t units[255];
        for (std::uint32_t i = 0; i < n; ++i) units[i] = zbits::GetLE16(key + 66 + 2 * i);
        std::int32_t c = m_pVolume->CollateNames(name, length, units, n, false);
        if (c == 0 && exact) c = m_pVolume->CollateNames(name, length, units, n, true);
        return c < 0 ? 1 : c > 0 ? -1 : 0;
      },
      entry);
}

std::uint32_t CNtfsIndex::FindU32(std::uint32_t key, t_Entry* entry) {
  if (m_nCollation != kCollationU32) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  return Find(
      [&](const std::uint8_t* k, std::uint32_t keyLength) -> int {
        if (keyLength < 4) return 1;
        std::uint32_t v = zbits::GetLE32(k);
        return key < v ? 1 : key > v ? -1 : 0;
      },
      entry);
}

std::uint32_t CNtfsIndex::FindKey(const void* key, std::uint32_t keyLength, bool context, t_Entry* entry) {
  std::int32_t (*collate)(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t, const void*);
  switch (m_nCollation) {
    case kCollationU32: collate = &CollateULong; break;
    case kCollationSecurityHash: collate = &CollateSecurityHash; break;
    case kCollationU32s: collate = &CollateULongs; break;
    default: return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  if (key == nullptr || keyLength < m_nMinimumKey || keyLength < 4) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const auto* k = static_cast<const std::uint8_t*>(key);
  const void* ctx = context ? this : nullptr;
  const std::uint32_t minimum = m_nMinimumKey ? m_nMinimumKey : 4;
  return Find(
      [&](const std::uint8_t* entryKey, std::uint32_t entryKeyLength) -> int {
        // Entries too short to be keys sort after every key.
        if (entryKeyLength < minimum) return 1;
        return -collate(k, keyLength, entryKey, entryKeyLength, ctx);
      },
      entry);
}

std::uint32_t CNtfsIndex::FindHash(t_Path& path, std::uint32_t hash, t_Entry* entry) {
  if (m_nCollation != kCollationSecurityHash) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint8_t key[8] = {};
  zbits::PutLE32(key, hash);
  // By the hash alone: the first entry that carries it.
  ZYNK_RETURN_IF_ERROR(SeekTo(path, [&](const std::uint8_t* entryKey, std::uint32_t entryKeyLength) {
    return entryKeyLength >= 8 && CollateSecurityHash(key, 8, entryKey, entryKeyLength, nullptr) <= 0;
  }));
  return NextWithHash(path, hash, entry);
}

std::uint32_t CNtfsIndex::NextWithHash(t_Path& path, std::uint32_t hash, t_Entry* entry) {
  if (m_nCollation != kCollationSecurityHash) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  ZYNK_RETURN_IF_ERROR(Next(path, entry));
  if (entry->KeyLength() < 8 || entry->length < 24 || zbits::GetLE32(entry->Key()) != hash) return ZYNK_ERR_NOT_FOUND;
  return 0;
}

std::uint32_t CNtfsIndex::FindObjectId(const std::uint8_t id[16], t_Entry* entry) {
  if (m_nCollation != kCollationU32s) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  return FindKey(id, 16, false, entry);
}

std::uint32_t CNtfsIndex::FindReparse(std::uint32_t tag, std::uint64_t reference, t_Entry* entry) {
  if (m_nCollation != kCollationU32s) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint8_t key[12];
  zbits::PutLE32(key, tag);
  zbits::PutLE64(key + 4, reference);
  return FindKey(key, 12, false, entry);
}

}  // namespace ZYNK
