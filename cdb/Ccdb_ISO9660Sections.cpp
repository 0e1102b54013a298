// Sections of the ISO 9660 kinds: volume descriptors with El Torito records,
// directory extents, path tables and Rock Ridge continuation areas.
#include <algorithm>
#include <cstring>

#include "cdb/Ccdb_ISO9660FileSystem.h"
#include "cdb/IsoRecords.h"

// ---- descriptors -------------------------------------------------------------------

Ccdb_DescriptorsDataSection::Ccdb_DescriptorsDataSection(Ccdb_BaseFileSystem* owner, Ccdb_ISO9660FileSystem* iso)
    : Ccdb_BaseDataSection(owner), m_iso(iso) {}

// The layout is fixed: two blocks (primary descriptor, terminator), or four once a boot image is
// registered (primary descriptor, boot record, terminator, catalog). GetData picks its block table
// by the same m_bootCount, so boot images must be added before this runs; adding the first one
// later would leave the size at two while four blocks are addressed.
int32_t Ccdb_DescriptorsDataSection::Precalculate() {
  m_sizeInLBs = m_bootCount ? 4 : 2;
  return 0;
}

// Copies the file system's current members into the descriptor, so the volume size, the path table
// size and locations and the root extent must have their final values by the time Prepare calls
// this. Without a root node the embedded root record stays zero, but Prepare has already refused
// that case.
void Ccdb_ISO9660FileSystem::BuildPrimaryDescriptor(uint8_t* block) {
  IsoVolumeDescriptor d{};
  d.type = 1;
  std::memcpy(d.id, "CD001", 5);
  d.version = 1;
  CdbFillField(d.systemId, 32, m_systemId);
  CdbFillField(d.volumeId, 32, m_volumeId);
  d.volumeSpaceSize.Set(m_volumeSpaceSize);
  d.volumeSetSize.Set(m_volumeSetSize);
  d.volumeSequence.Set(m_volumeSequence);
  d.logicalBlockSize.Set(m_logicalBlockSize);
  d.pathTableSize.Set(m_pathTableSize);
  d.pathTableL = m_pathTableL;
  d.pathTableM = m_pathTableM;
  if (Ccdb_CommonTreeNode* root = GetISO9660RootNode()) {
    uint8_t rec[256] = {};
    // The qualified name bypasses virtual dispatch, so an override in a derived node kind does not
    // contribute here. The buffer is larger than needed; just the first 34 bytes are kept, which
    // is the 33-byte fixed part plus the one-byte identifier of the root.
    root->Ccdb_CommonTreeNode::GetDotRecord(rec, 0);
    if (auto* isoRoot = dynamic_cast<Ccdb_ISO9660TreeNode*>(root)) std::memcpy(rec + 18, isoRoot->Date(), 7);
    std::memcpy(d.rootRecord, rec, 34);
  }
  CdbFillField(d.volumeSetId, 128, m_volumeSetId);
  CdbFillField(d.publisherId, 128, m_publisherId);
  CdbFillField(d.preparerId, 128, m_preparerId);
  CdbFillField(d.applicationId, 128, m_applicationId);
  CdbFillField(d.copyrightId, 37, m_copyrightId);
  CdbFillField(d.abstractId, 37, m_abstractId);
  CdbFillField(d.bibliographicId, 37, m_bibliographicId);
  std::memcpy(d.creationDate, m_creationDate, 17);
  std::memcpy(d.modificationDate, m_modificationDate, 17);
  // Sixteen ASCII '0' digits plus the zero offset byte left by d{} are the ISO 9660 form of an
  // unspecified date. Zero bytes in place of the digits would not mean the same.
  std::memset(d.expirationDate, '0', 16);
  std::memset(d.effectiveDate, '0', 16);
  d.structureVersion = 1;
  std::memcpy(block, &d, sizeof d);
}

// Builds the blocks in memory, and GetData then just copies them. It is separate from Precalculate
// because the descriptor and the catalog hold addresses, which exist only after the layout is
// settled.
int32_t Ccdb_DescriptorsDataSection::Prepare() {
  std::memset(m_terminator, 0, kCdbBlock);
  m_terminator[0] = 255;
  std::memcpy(m_terminator + 1, "CD001", 5);
  m_terminator[6] = 1;
  if (!m_iso) {
    CDB_FAIL("Ccdb_DescriptorsDataSection::Prepare(): EXITing with failure, invalid owner, status %ld ( 0x%X )\n", 22L, 22);
    return cdbstatus::kInvalid;
  }
  if (!m_iso->GetISO9660RootNode()) {
    CDB_FAIL("Ccdb_DescriptorsDataSection::Prepare(): EXITing with failure, invalid root node, status %ld ( 0x%X )\n", 22L, 22);
    return cdbstatus::kInvalid;
  }
  m_iso->BuildPrimaryDescriptor(m_primary);
  if (m_bootCount) return PrepareBootRecord();
  return 0;
}

int32_t Ccdb_DescriptorsDataSection::GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) {
  if (int32_t s = CheckRequest("Ccdb_DescriptorsDataSection", lba, buffer, info, "ISO9660 Descriptors")) return s;
  // i indexes the tables below with no test of its own, so CheckRequest has to have turned away
  // addresses outside the section. The order in blocks4 must keep the catalog last, since
  // PrepareBootRecord writes its address as the section's last block.
  uint32_t i = lba - m_firstLBA;
  const uint8_t* blocks2[] = {m_primary, m_terminator};
  const uint8_t* blocks4[] = {m_primary, m_bootRecord, m_terminator, m_catalog};
  std::memcpy(buffer, m_bootCount ? blocks4[i] : blocks2[i], kCdbBlock);
  return 0;
}

// The first image added becomes the initial entry of the catalog, and later ones follow in the
// order of the calls. A null node is accepted and gives an entry with load address 0; a directory
// is refused.
int32_t Ccdb_DescriptorsDataSection::AddBootImageFile(int bootable, int noEmulation, uint8_t mediaType,
                                                      uint16_t loadSegment, uint16_t sectorCount,
                                                      Ccdb_BaseTreeNode* node) {
  // Sixteen entries of 32 bytes after the 32-byte validation entry end at byte 544, well inside
  // the single catalog block.
  if (m_bootCount >= 16) {
    OsWrap_Printf("Must be no more then 16 entries; exiting\n");
    return cdbstatus::kInvalid;
  }
  if (node && node->IsDirectory()) return cdbstatus::kInvalid;
  m_boot[m_bootCount++] = CDB_BOOT_ENTRY{bootable, noEmulation, sectorCount, mediaType, loadSegment, node};
  return 0;
}

int32_t Ccdb_DescriptorsDataSection::PrepareBootRecord() {
  ElToritoBootRecord br{};
  br.type = 0;
  std::memcpy(br.id, "CD001", 5);
  br.version = 1;
  std::memcpy(br.systemId, kElToritoSystemId, sizeof kElToritoSystemId);
  // With the section at LBA 16 and four blocks this gives 16 + 4 - 1 = 19, one past the terminator
  // at 18.
  br.catalogLba = m_firstLBA + m_sizeInLBs - 1;
  std::memcpy(m_bootRecord, &br, sizeof br);

  std::memset(m_catalog, 0, kCdbBlock);
  ElToritoValidationEntry v{};
  v.headerId = 1;
  v.platformId = 0;
  std::memcpy(v.idString, "Qxb_SDK", 7);
  v.key55 = 0x55;
  v.keyAA = 0xAA;
  uint8_t raw[32];
  std::memcpy(raw, &v, 32);
  // The checksum field is still zero while the sixteen words are added, and the stored value is
  // the two's complement of that sum, so all words together give 0 modulo 65536. For example, a
  // sum of 0x1234 stores 0xEDCC. Any change to the validation entry must come before this point.
  // Words are put together from bytes, which keeps the sum independent of host byte order.
  uint16_t sum = 0;
  for (int i = 0; i < 32; i += 2) sum = static_cast<uint16_t>(sum + (raw[i] | (raw[i + 1] << 8)));
  v.checksum = static_cast<uint16_t>(0x10000 - sum);
  std::memcpy(m_catalog, &v, 32);

  auto makeEntry = [](const CDB_BOOT_ENTRY& b) {
    ElToritoEntry e{};
    e.indicator = b.bootable == 1 ? 0x88 : 0x00;
    uint8_t media = b.mediaType;
    uint16_t segment = b.loadSegment;
    uint16_t count = b.sectorCount;
    // A sector count of zero asks for values derived from the image size, in 512-byte sectors,
    // four to a block. The caller's load segment is then dropped for 0, which selects the default
    // boot segment. Without emulation, an image of 3 blocks gets a count of 12.
    if (count == 0) {
      uint32_t blocks = b.node ? b.node->GetFileSizeInLBs() : 0;
      segment = 0;
      if (b.noEmulation == 1) {
        count = static_cast<uint16_t>(blocks * 4);
        media = 0;
      } else {
        uint32_t sectors = blocks * 4;
        // Emulation is picked by exact diskette size: 600 blocks give 2400 sectors and type 1, 720
        // give 2880 and type 2, 1440 give 5760 and type 3. Any other size falls back to 0, no
        // emulation. The count is 1 because a diskette boot loads just its boot sector.
        media = sectors == 2400 ? 1 : sectors == 2880 ? 2 : sectors == 5760 ? 3 : 0;
        count = 1;
      }
    } else if (b.noEmulation == 1) {
      media = 0;
    }
    e.mediaType = media;
    e.loadSegment = segment;
    e.sectorCount = count;
    e.loadRba = b.node ? b.node->GetLocation() : 0;
    return e;
  };
  // m_boot[0] is filled here because Prepare calls this method only when m_bootCount is not zero.
  ElToritoEntry first = makeEntry(m_boot[0]);
  std::memcpy(m_catalog + 32, &first, 32);
  // The further entries follow the initial one directly, without a section
  // header: the boot manager's own reader takes them from fixed places.
  for (uint32_t i = 1; i < m_bootCount; ++i) {
    ElToritoEntry e = makeEntry(m_boot[i]);
    std::memcpy(m_catalog + 32 + 32 * i, &e, 32);
  }
  return 0;
}

// ---- directories -------------------------------------------------------------------

Ccdb_DirectoriesDataSection::Ccdb_DirectoriesDataSection(Ccdb_BaseFileSystem* owner, Ccdb_CommonTreeNode* root,
                                                         int bridgeMode)
    : Ccdb_BaseDataSection(owner), m_bridgeMode(bridgeMode), m_root(root) {}

// Where a record of e bytes starts when d bytes are used: records never
// cross a block end (and one that would end exactly on it starts the next).
uint32_t Ccdb_DirectoriesDataSection::Place(uint32_t d, uint32_t e) const {
  // With 2048-byte blocks, d = 2000 and e = 40 give boundary 0, so the record stays at 2000. With
  // e = 48 the sum is 2048, so the record moves to 2048 although it would have fitted. Sizing and
  // writing both go through this function; a change in one of them alone would shift records out
  // of their computed extents.
  uint32_t boundary = (d + e) / kCdbBlock * kCdbBlock;
  return boundary > d ? boundary : d;
}

// Sizes one directory, gives it the next free extent, then descends, so extents lie depth first
// with a parent ahead of its subtree. No record is written yet: a parent's record for a child
// holds the child's extent, which is known only after the child has been visited.
int32_t Ccdb_DirectoriesDataSection::PrecalculateTraverseTree(Ccdb_CommonTreeNode* dir) {
  if (!dir->IsDirectory()) {
    CDB_FAIL("Ccdb_DirectoriesDataSection::PrecalculateTraverseTree(): EXITing with failure, node is a file, status %ld ( 0x%X )\n",
             22L, 22);
    return cdbstatus::kInvalid;
  }
  Directory entry{dir, {}};
  for (Ccdb_BaseTreeNode* c = dir->FirstChild(); c; c = c->NextSibling())
    entry.children.push_back(static_cast<Ccdb_CommonTreeNode*>(c));
  // ECMA-119 9.3: records are ordered by identifier, whatever the order of
  // addition.
  std::stable_sort(entry.children.begin(), entry.children.end(),
                   [](Ccdb_CommonTreeNode* a, Ccdb_CommonTreeNode* b) { return a->CompareRecordOrder(b) < 0; });
  // The root has no parent and serves as its own, so its ".." record describes the root itself.
  auto* parent = static_cast<Ccdb_CommonTreeNode*>(dir->Parent() ? dir->Parent() : dir);
  uint32_t extra = m_bridgeMode ? 6 : 0;
  uint64_t d = dir->GetDotRecordLength(0) + parent->GetDotRecordLength(1) + 2 * extra;
  for (Ccdb_CommonTreeNode* c : entry.children) {
    // The masked length is even and the extra is six or zero, so each of these records keeps an
    // even size. Prepare repeats this expression and must stay in step with it.
    uint32_t e = (c->GetDirectoryRecordLength() & ~1u) + extra;
    d = Place(static_cast<uint32_t>(d), e) + e;
    // The limit is the largest multiple of 2048 that fits in 32 bits, so the rounding below still
    // yields a valid uint32_t. It also keeps the cast of d in the next round from losing bits.
    if (d > 0xFFFFF800u) return cdbstatus::kTooBig;
  }
  uint32_t length = static_cast<uint32_t>((d + kCdbBlock - 1) / kCdbBlock * kCdbBlock);
  dir->SetExtent(m_runningLBA, length);
  m_runningLBA += length / kCdbBlock;
  // The subdirectories are collected before entry is moved into m_dirs, since its child list must
  // not be used afterwards. A reference into m_dirs would not do either: the recursion appends to
  // that vector and may reallocate it.
  std::vector<Ccdb_CommonTreeNode*> subdirs;
  for (Ccdb_CommonTreeNode* c : entry.children)
    if (c->IsDirectory()) subdirs.push_back(c);
  m_dirs.push_back(std::move(entry));
  for (Ccdb_CommonTreeNode* c : subdirs)
    if (int32_t s = PrecalculateTraverseTree(c)) return s;
  return 0;
}

int32_t Ccdb_DirectoriesDataSection::Precalculate() {
  if (!m_owner || !m_root) return cdbstatus::kBadState;
  m_dirs.clear();
  // Extents are handed out from m_firstLBA, so the section's start must be set before this call.
  // Clearing m_dirs lets the layout be computed again from scratch.
  m_runningLBA = m_firstLBA;
  if (int32_t s = PrecalculateTraverseTree(m_root)) return s;
  m_sizeInLBs = m_runningLBA - m_firstLBA;
  return 0;
}

// Writes the records in the order and at the places found by Precalculate, using the child lists
// saved in m_dirs. Nodes must not change their record lengths or locations between the two calls.
int32_t Ccdb_DirectoriesDataSection::Prepare() {
  OsWrap_FreeMemory(m_buffer);
  m_bufferSize = static_cast<size_t>(m_sizeInLBs) * kCdbBlock;
  m_buffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(m_bufferSize));
  if (!m_buffer) {
    CDB_FAIL("Ccdb_DirectoriesDataSection::Prepare(): EXITing with failure, memory allocation failed, status %ld ( 0x%X )\n",
             12L, 12);
    return cdbstatus::kNoMemory;
  }
  // The gaps that Place leaves at block ends must read as zero, since a zero length byte is what
  // tells a reader that no further record starts there.
  std::memset(m_buffer, 0, m_bufferSize);
  uint32_t extra = m_bridgeMode ? 6 : 0;
  uint8_t rec[256];
  for (const Directory& dir : m_dirs) {
    size_t base = static_cast<size_t>(dir.node->GetLocation() - m_firstLBA) * kCdbBlock;
    uint32_t pos = 0;
    auto put = [&](uint32_t length) {
      // The record was placed by Precalculate's rule; bridge mode adds six
      // zero bytes that the length counts.
      uint32_t total = length + extra;
      pos = Place(pos, total);
      if (base + pos + total > m_bufferSize) return false;
      std::memcpy(m_buffer + base + pos, rec, length);
      // The node wrote its own length into byte 0; it is replaced by the total. In bridge mode a
      // 34-byte record becomes 40, and its last six bytes are the zeros already in the buffer.
      m_buffer[base + pos] = static_cast<uint8_t>(total);
      pos += total;
      return true;
    };
    auto* parent = static_cast<Ccdb_CommonTreeNode*>(dir.node->Parent() ? dir.node->Parent() : dir.node);
    std::memset(rec, 0, sizeof rec);
    dir.node->GetDotRecord(rec, 0);
    if (!put(dir.node->GetDotRecordLength(0))) return cdbstatus::kBadState;
    std::memset(rec, 0, sizeof rec);
    parent->GetDotRecord(rec, 1);
    if (!put(parent->GetDotRecordLength(1))) return cdbstatus::kBadState;
    for (Ccdb_CommonTreeNode* c : dir.children) {
      std::memset(rec, 0, sizeof rec);
      c->GetDirectoryRecord(rec);
      if (!put(c->GetDirectoryRecordLength() & ~1u)) return cdbstatus::kBadState;
    }
  }
  return 0;
}

int32_t Ccdb_DirectoriesDataSection::GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) {
  if (int32_t s = CheckRequest("Ccdb_DirectoriesDataSection", lba, buffer, info, "ISO9660 Directories")) return s;
  if (!m_buffer) return cdbstatus::kBadState;
  std::memcpy(buffer, m_buffer + static_cast<size_t>(lba - m_firstLBA) * kCdbBlock, kCdbBlock);
  return 0;
}

// ---- path tables -------------------------------------------------------------------

Ccdb_PathTableDataSection::Ccdb_PathTableDataSection(Ccdb_BaseFileSystem* owner, Ccdb_CommonTreeNode* root)
    : Ccdb_BaseDataSection(owner), m_root(root) {}

Ccdb_PathTableDataSection::~Ccdb_PathTableDataSection() {
  OsWrap_FreeMemory(m_l);
  OsWrap_FreeMemory(m_m);
}

namespace {
// Directories level by level; each level ordered by parent number, then by
// identifier (ECMA-119 9.4.2). Parents of a level precede it, so numbering in
// this order gives parent numbers that are already known.
std::vector<Ccdb_CommonTreeNode*> PathTableOrder(Ccdb_CommonTreeNode* root) {
  // The vector is both the result and the work queue. For a root with A and B, where A holds X and
  // B holds C, the order is root, A, B, X, C: X precedes C because its parent has the lower
  // number. Elements are reached by index because the insert may move the storage.
  std::vector<Ccdb_CommonTreeNode*> order{root};
  size_t levelStart = 0;
  while (levelStart < order.size()) {
    size_t levelEnd = order.size();
    for (size_t i = levelStart; i < levelEnd; ++i) {
      std::vector<Ccdb_CommonTreeNode*> kids;
      for (Ccdb_BaseTreeNode* c = order[i]->FirstChild(); c; c = c->NextSibling())
        if (c->IsDirectory()) kids.push_back(static_cast<Ccdb_CommonTreeNode*>(c));
      std::stable_sort(kids.begin(), kids.end(),
                       [](Ccdb_CommonTreeNode* a, Ccdb_CommonTreeNode* b) { return a->CompareRecordOrder(b) < 0; });
      order.insert(order.end(), kids.begin(), kids.end());
    }
    levelStart = levelEnd;
  }
  return order;
}
}  // namespace

int32_t Ccdb_PathTableDataSection::Precalculate() {
  if (!m_root) return cdbstatus::kBadState;
  uint64_t size = 0;
  // A record is 8 fixed bytes, the identifier and a pad byte when the identifier length is odd:
  // length 1 takes 10 bytes, length 8 takes 16.
  for (Ccdb_CommonTreeNode* d : PathTableOrder(m_root)) size += (d->IdentifierLength() + 9u) & ~1u;
  if (size > 0xFFFFFFFFull) return cdbstatus::kTooBig;
  m_pathTableSize = static_cast<uint32_t>(size);
  m_tableBlocks = (m_pathTableSize + kCdbBlock - 1) / kCdbBlock;
  // The little-endian table comes first and the big-endian one starts on the next whole block,
  // m_tableBlocks later.
  m_sizeInLBs = 2 * m_tableBlocks;
  return 0;
}

int32_t Ccdb_PathTableDataSection::Prepare() {
  OsWrap_FreeMemory(m_l);
  OsWrap_FreeMemory(m_m);
  size_t bytes = static_cast<size_t>(m_tableBlocks) * kCdbBlock;
  m_l = static_cast<uint8_t*>(OsWrap_AllocateMemory(bytes));
  m_m = static_cast<uint8_t*>(OsWrap_AllocateMemory(bytes));
  if (!m_l || !m_m) return cdbstatus::kNoMemory;
  std::memset(m_l, 0, bytes);
  std::memset(m_m, 0, bytes);
  // The order is built again from the tree, so the set of directories and their identifiers must
  // be the same as in Precalculate. The bounds check below returns kBadState if the records have
  // outgrown the buffers.
  std::vector<Ccdb_CommonTreeNode*> order = PathTableOrder(m_root);
  if (order.size() > 0xFFFF) {
    // Parent numbers are 16-bit: a tree with more directories cannot have a
    // correct path table.
    CDB_FAIL("Ccdb_PathTableDataSection::Prepare(): EXITing with failure, %ld directories, status %ld ( 0x%X )\n",
             static_cast<long>(order.size()), 27L, 27);
    return cdbstatus::kTooBig;
  }
  // Numbers start at 1. All are assigned before the records are written, so that each record can
  // look up its parent's number; the root names itself as parent 1.
  for (size_t i = 0; i < order.size(); ++i) order[i]->SetPathTableNumber(static_cast<uint16_t>(i + 1));
  size_t pos = 0;
  for (Ccdb_CommonTreeNode* d : order) {
    uint16_t parent = d == m_root ? 1 : static_cast<Ccdb_CommonTreeNode*>(d->Parent())->GetPathTableNumber();
    uint8_t idLength = d->IdentifierLength();
    size_t length = (idLength + 9u) & ~1u;
    if (pos + length > bytes) return cdbstatus::kBadState;
    IsoPathTableRecordL l{idLength, 0, d->GetLocation(), parent};
    IsoPathTableRecordM m{idLength, 0, d->GetLocation(), parent};
    // Both tables get the same record at the same offset and differ just in byte order. A pad
    // byte, where there is one, is left zero by the memset above.
    std::memcpy(m_l + pos, &l, 8);
    std::memcpy(m_m + pos, &m, 8);
    std::memcpy(m_l + pos + 8, d->Identifier(), idLength);
    std::memcpy(m_m + pos + 8, d->Identifier(), idLength);
    pos += length;
  }
  // The root is the first record, so its identifier begins at offset 8. It must be a single zero
  // byte, whatever Identifier() returned.
  m_l[8] = 0;
  m_m[8] = 0;
  return 0;
}

int32_t Ccdb_PathTableDataSection::GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) {
  if (int32_t s = CheckRequest("Ccdb_PathTableDataSection", lba, buffer, info, "ISO9660 Path Table")) return s;
  if (!m_l || !m_m) return cdbstatus::kBadState;
  uint32_t i = lba - m_firstLBA;
  // With m_tableBlocks = 2, indexes 0 and 1 read the first table and index 2 reads block 0 of the
  // second.
  const uint8_t* src = i < m_tableBlocks ? m_l + static_cast<size_t>(i) * kCdbBlock
                                         : m_m + static_cast<size_t>(i - m_tableBlocks) * kCdbBlock;
  std::memcpy(buffer, src, kCdbBlock);
  return 0;
}

// ---- continuation areas ------------------------------------------------------------

Ccdb_ContinuationDataSection::Ccdb_ContinuationDataSection(Ccdb_BaseFileSystem* owner, Ccdb_CommonTreeNode* root)
    : Ccdb_BaseDataSection(owner), m_root(root) {}

// Serves two passes over the tree: with fill false it assigns a place to each area, with fill true
// it writes the area there. Both start at block 0, offset 0 and visit nodes in the same order, so
// the places agree as long as neither the tree nor a continuation length changes in between. A
// node without an area takes no room, but its children are still visited.
int32_t Ccdb_ContinuationDataSection::Walk(Ccdb_CommonTreeNode* node, uint32_t& block, uint32_t& offset, bool fill) {
  uint32_t length = node->GetContinuationLength();
  if (length > kCdbBlock) return cdbstatus::kTooBig;
  if (length) {
    // An area never crosses a block end: readers look for it in one block.
    if (offset + length > kCdbBlock) {
      ++block;
      offset = 0;
    }
    if (fill) {
      node->GetContinuation(m_buffer + static_cast<size_t>(block) * kCdbBlock + offset);
    } else {
      node->SetContinuationLocation(m_firstLBA + block, offset);
    }
    offset += length;
  }
  for (Ccdb_BaseTreeNode* c = node->FirstChild(); c; c = c->NextSibling())
    if (int32_t s = Walk(static_cast<Ccdb_CommonTreeNode*>(c), block, offset, fill)) return s;
  return 0;
}

int32_t Ccdb_ContinuationDataSection::Precalculate() {
  if (!m_root) return cdbstatus::kBadState;
  uint32_t block = 0, offset = 0;
  if (int32_t s = Walk(m_root, block, offset, false)) return s;
  // Once an area is placed, offset is above zero, so a zero here means there were none and the
  // section takes no blocks.
  m_sizeInLBs = offset ? block + 1 : block;
  return 0;
}

int32_t Ccdb_ContinuationDataSection::Prepare() {
  OsWrap_FreeMemory(m_buffer);
  m_buffer = nullptr;
  // A tree without continuation areas is not an error; the section stays empty and has no buffer.
  if (!m_sizeInLBs) return 0;
  size_t bytes = static_cast<size_t>(m_sizeInLBs) * kCdbBlock;
  m_buffer = static_cast<uint8_t*>(OsWrap_AllocateMemory(bytes));
  if (!m_buffer) return cdbstatus::kNoMemory;
  std::memset(m_buffer, 0, bytes);
  uint32_t block = 0, offset = 0;
  return Walk(m_root, block, offset, true);
}

int32_t Ccdb_ContinuationDataSection::GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) {
  if (int32_t s = CheckRequest("Ccdb_ContinuationDataSection", lba, buffer, info, "Rock Ridge Continuation")) return s;
  if (!m_buffer) return cdbstatus::kBadState;
  std::memcpy(buffer, m_buffer + static_cast<size_t>(lba - m_firstLBA) * kCdbBlock, kCdbBlock);
  return 0;
}
