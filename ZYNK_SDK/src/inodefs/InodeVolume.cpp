// The volume side of the inode engine: block buffers, the inode cache, the
// block map, truncation, the superblock and the volume's own queries.
#include <algorithm>
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/inodefs/InodeFS.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kPoolMarker = 0xBEEFDEAD;
constexpr std::uint32_t kPoolLimit = 20;
constexpr std::uint32_t kInodeAgeLimit = 20;
}  // namespace

// A released block buffer: the header sits in front of the data callers see.
struct alignas(16) CInodeFS::PoolBuffer {
  PoolBuffer* next;
  std::uint32_t block;  // what the data holds; 0: nothing reusable
  std::uint32_t age;
  std::uint32_t marker;
};

std::uint8_t EntryTypeOfMode(std::uint16_t mode) {
  switch (mode & INODE_TYPE_MASK) {
    case INODE_FILE: return 1;
    case INODE_DIR: return 2;
    case INODE_CHAR: return 3;
    case INODE_BLOCK: return 4;
    case INODE_FIFO: return 5;
    case INODE_SOCKET: return 6;
    case INODE_SYMLINK: return 7;
    default: return 0;
  }
}

CInode::~CInode() {
  if (m_pVolume != nullptr) m_pVolume->UnlinkInode(this);
}

void CInodeFS::UnlinkInode(CInode* inode) {
  if (inode->m_pPrev != nullptr) inode->m_pPrev->m_pNext = inode->m_pNext;
  if (inode->m_pNext != nullptr) inode->m_pNext->m_pPrev = inode->m_pPrev;
  if (m_pInodes == inode) m_pInodes = inode->m_pNext;
  inode->m_pPrev = inode->m_pNext = nullptr;
}

void CInode::FillInfo(t_FileInfo* info) {
  info->creationTime = UnixToFileTime(GetChangeTime());
  info->lastAccessTime = UnixToFileTime(GetAccessTime());
  info->lastWriteTime = UnixToFileTime(GetModifyTime());
  info->size = GetSize();
  const std::uint16_t mode = GetMode();
  std::uint32_t attributes = IsDir() ? FILE_ATTR_DIRECTORY : IsRegular() ? 0 : 0x80000000u;
  if ((mode & 0222) == 0) attributes |= FILE_ATTR_READONLY;
  info->attributes = attributes;
  info->fsFlags = mode;
  info->objectId = m_nIno;
  info->linkCount = GetLinkCount();
}

void CInode::ApplyInfo(const t_FileInfo* info, std::uint32_t fields, std::uint16_t umask) {
  const std::uint16_t before = GetMode();
  std::uint16_t mode = before;
  if (fields & 0x2) {
    // The own word carries permission bits only; the type stays.
    mode = std::uint16_t((before & INODE_TYPE_MASK) | (std::uint32_t(info->fsFlags) & 07777));
  } else if (fields & 0x1) {
    const std::uint32_t a = info->attributes;
    if (a == 0) {
      mode = std::uint16_t(mode | (0666 & ~umask));
    } else if (a & FILE_ATTR_READONLY) {
      mode = std::uint16_t(mode & ~0222);
    } else {
      mode = std::uint16_t(mode | (0222 & ~umask));
    }
  }
  if (mode != before) SetMode(mode), m_bDirty = 1;
  if (fields & 0x8) SetChangeTime(FileTimeToUnix(info->creationTime)), m_bDirty = 1;
  if (fields & 0x10) SetAccessTime(FileTimeToUnix(info->lastAccessTime)), m_bDirty = 1;
  if (fields & 0x4) SetModifyTime(FileTimeToUnix(info->lastWriteTime)), m_bDirty = 1;
}

CInodeFS::CInodeFS(CMemoryManager* manager, CStrings* strings, CTime* time) : CFileSystem(manager, strings, time) {}

CInodeFS::~CInodeFS() {
  (void)CloseRoot();
  while (m_pInodes != nullptr) delete m_pInodes;  // unlinks itself
  while (m_pPool != nullptr) {
    PoolBuffer* next = m_pPool->next;
    free(m_pPool);
    m_pPool = next;
  }
}

std::uint32_t CInodeFS::Now() { return FileTimeToUnix(m_pTime->Time()); }

// ---- block buffers ---------------------------------------------------------------

std::uint32_t CInodeFS::GetBuffer(std::uint32_t block, std::uint8_t** buffer) {
  *buffer = nullptr;
  PoolBuffer* prev = nullptr;
  PoolBuffer* found = nullptr;
  std::uint32_t passed = 0;
  for (PoolBuffer* p = m_pPool; p != nullptr; prev = p, p = p->next) {
    if (block != 0 && p->block == block) {
      found = p;
      break;
    }
    ++p->age;
    ++passed;
  }
  if (found != nullptr) {
    (prev == nullptr ? m_pPool : prev->next) = found->next;
  } else if (passed >= kPoolLimit && prev != nullptr) {
    // The oldest released buffer is taken over.
    PoolBuffer* before = nullptr;
    found = m_pPool;
    while (found->next != nullptr) before = found, found = found->next;
    (before == nullptr ? m_pPool : before->next) = nullptr;
    found->block = 0;
  } else {
    found = static_cast<PoolBuffer*>(malloc(sizeof(PoolBuffer) + m_nBlockSize));
    if (found == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    found->block = 0;
  }
  found->next = nullptr;
  found->age = 0;
  found->marker = kPoolMarker;
  auto* data = reinterpret_cast<std::uint8_t*>(found + 1);
  if (block == 0) {
    std::memset(data, 0, m_nBlockSize);
  } else if (found->block != block) {
    const std::uint32_t rc = m_pBlock->ReadBlocks(block, data, 1);
    if (rc != 0) {
      free(found);
      return rc;
    }
  }
  found->block = block;
  *buffer = data;
  return 0;
}

void CInodeFS::ReleaseBuffer(std::uint8_t* buffer, std::uint32_t block) {
  if (buffer == nullptr) return;
  PoolBuffer* b = reinterpret_cast<PoolBuffer*>(buffer) - 1;
  // Another copy of the same block would be stale from now on.
  PoolBuffer* prev = nullptr;
  for (PoolBuffer* p = m_pPool; p != nullptr;) {
    PoolBuffer* next = p->next;
    if (block != 0 && p->block == block) {
      (prev == nullptr ? m_pPool : prev->next) = next;
      free(p);
    } else {
      prev = p;
    }
    p = next;
  }
  b->block = block;
  b->age = 0;
  b->marker = kPoolMarker;
  b->next = m_pPool;
  m_pPool = b;
  std::uint32_t n = 1;
  for (PoolBuffer* p = m_pPool; p->next != nullptr; p = p->next) {
    if (++n > kPoolLimit) {
      free(p->next);
      p->next = nullptr;
      break;
    }
  }
}

std::uint32_t CInodeFS::ReadBlocks(std::uint32_t first, std::uint32_t count, void* buffer) {
  return m_pBlock->ReadBlocks(first, buffer, count);
}

std::uint32_t CInodeFS::WriteBlocks(std::uint32_t first, std::uint32_t count, const void* buffer) {
  if (!MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  ZYNK_RETURN_IF_ERROR(MarkChanging());
  // Pooled copies of these blocks no longer hold their contents.
  for (PoolBuffer* p = m_pPool; p != nullptr; p = p->next) {
    if (p->block >= first && p->block - first < count) p->block = 0;
  }
  return m_pBlock->WriteBlocks(first, buffer, count);
}

std::uint32_t CInodeFS::WriteBlock(std::uint32_t block, const std::uint8_t* data) {
  if (!MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  ZYNK_RETURN_IF_ERROR(MarkChanging());
  for (PoolBuffer* p = m_pPool; p != nullptr; p = p->next) {
    if (p->block == block && reinterpret_cast<std::uint8_t*>(p + 1) != data) p->block = 0;
  }
  return m_pBlock->WriteBlocks(block, data, 1);
}

// ---- the on-disk state -----------------------------------------------------------

std::uint32_t CInodeFS::MarkChanging() {
  if (m_bChanging) return 0;
  // The volume says "in use" before its first change, so that a cut leaves
  // it marked for a check.
  m_bChanging = 1;
  MarkStateNotClean();
  m_bSuperDirty = 1;
  std::uint32_t rc = WriteSuperblock();
  if (rc == 0) rc = m_pBlock->Flush();
  if (rc != 0) m_bChanging = 0;
  return rc;
}

std::uint32_t CInodeFS::WriteSuperblock() {
  if (!m_bSuperDirty) return 0;
  if (!MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  SetWriteTime(Now());
  std::uint32_t rc;
  if (m_nBlockSize > 1024) {
    const std::uint32_t block = m_nSuperblockOffset / m_nBlockSize;
    std::uint8_t* buffer = nullptr;
    rc = GetBuffer(block, &buffer);
    if (rc == 0) {
      std::memcpy(buffer + m_nSuperblockOffset % m_nBlockSize, m_superblock, sizeof m_superblock);
      rc = m_pBlock->WriteBlocks(block, buffer, 1);
    }
    ReleaseBuffer(buffer, rc == 0 ? block : 0);
  } else {
    const std::uint32_t per = 1024 / m_nBlockSize;
    rc = m_pBlock->WriteBlocks(m_nSuperblockOffset / m_nBlockSize, m_superblock, per);
  }
  if (rc == 0) m_bSuperDirty = 0;
  return rc;
}

void CInodeFS::NoteDamage(std::uint32_t rc) {
  if (rc != ZYNK_ERR_INCONSISTENT || !m_bChanging || !MayWrite()) return;
  // What the changes before this one left in memory still goes out.
  if (m_pRoot != nullptr) (void)m_pRoot->Flush(false);
  for (CInode* i = m_pInodes; i != nullptr; i = i->m_pNext) {
    if (i->m_bDirty) (void)WriteInode(i, false);
  }
  MarkStateError();
  m_bNotClean = 1;
  m_bSuperDirty = 1;
  (void)WriteSuperblock();
  (void)m_pBlock->Flush();
  m_bWritable = false;
}

std::uint64_t CInodeFS::MaxSize(CInode* inode) {
  const std::uint64_t a = m_nBlockSize / 4;
  std::uint64_t bytes = (inode->GetDirectCount() + a + a * a + a * a * a) * m_nBlockSize;
  // Blocks of a file are numbered in 32 bits.
  bytes = std::min<std::uint64_t>(bytes, std::uint64_t(m_nBlockSize) << 32);
  if (!inode->HasSizeHigh() && bytes > 0xFFFFFFFFULL) bytes = 0xFFFFFFFFULL;
  const std::uint64_t layout = LayoutSizeLimit();
  return layout < bytes ? layout : bytes;
}

// ---- volume operations -----------------------------------------------------------

std::uint32_t CInodeFS::Mount(CRWBlock* block, std::uint32_t options) {
  if (block == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  m_nOptions = options;
  m_pBlock = block;
  m_bNotClean = m_bSuperDirty = m_bChanging = 0;
  m_bWritable = true;
  const std::uint32_t rc = ReadSuperblock();
  if (rc != 0) m_pBlock = nullptr;
  return rc;
}

std::uint32_t CInodeFS::OpenRoot() {
  if (m_pRoot != nullptr) return 0;
  CInode* inode = nullptr;
  ZYNK_RETURN_IF_ERROR(GetInode(GetRootInode(), &inode));
  if (!inode->IsDir()) {
    PutInode(inode);
    return ZYNK_FAIL(ZYNK_ERR_BAD_ROOT);
  }
  auto* root = new (m_pMemoryManager) CInodeDir(this, inode);
  if (root == nullptr) {
    PutInode(inode);
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  const std::uint32_t rc = root->Init(nullptr, STR_CHAR, "root", OBJECT_DIR, 4, STR_CHAR, "root", 4);
  if (rc != 0) {
    delete root;
    return rc;
  }
  m_pRoot = root;
  return 0;
}

std::uint32_t CInodeFS::CloseRoot() {
  if (m_pRoot == nullptr) return 0;
  auto* root = static_cast<CInodeDir*>(m_pRoot);
  while (root->GetOpenFiles() != nullptr) {
    if (root->CloseFile(root->GetOpenFiles()) != 0) break;
  }
  while (root->GetOpenDirs() != nullptr) {
    if (root->CloseDir(root->GetOpenDirs()) != 0) break;
  }
  // The root writes its inode back as it goes; then every inode still
  // changed, then the superblock. Nothing cached is ever dropped unwritten.
  delete root;
  m_pRoot = nullptr;
  if (m_pCurrentDir == root) m_pCurrentDir = nullptr;
  const std::uint32_t rc = Flush();
  while (m_pInodes != nullptr) delete m_pInodes;
  return rc;
}

std::uint32_t CInodeFS::Flush() {
  if (m_pBlock == nullptr || !MayWrite()) return 0;
  std::uint32_t rc = 0;
  if (m_pRoot != nullptr) rc = m_pRoot->Flush(false);
  for (CInode* i = m_pInodes; i != nullptr && rc == 0; i = i->m_pNext) {
    if (i->m_bDirty) rc = WriteInode(i, false);
  }
  if (rc != 0) return rc;
  rc = m_pBlock->Flush();
  if (rc != 0) return rc;
  if (m_bChanging) {
    // Everything is on the disk: the state found at mount comes back.
    if (!m_bNotClean) MarkStateClean();
    m_bSuperDirty = 1;
  }
  if (!m_bSuperDirty) return 0;
  rc = WriteSuperblock();
  if (rc == 0) rc = m_pBlock->Flush();
  if (rc == 0) m_bChanging = 0;
  return rc;
}

std::uint32_t CInodeFS::GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters,
                                      std::uint32_t& clusterSize, unsigned char* serial, STRType labelType,
                                      void* label, std::uint32_t labelSize, VolumeState* state,
                                      std::uint32_t* bytesPerSector) {
  if (m_pBlock == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_INITIALIZED);
  if (bytesPerSector != nullptr) *bytesPerSector = m_pBlock->GetSectorSize();
  freeClusters = GetFreeBlocks();
  totalClusters = GetTotalBlocks();
  clusterSize = m_nBlockSize;
  if (serial != nullptr) {
    // Eight bytes, as wide as the widest serial any volume answers, so a
    // caller's buffer sized for the others is never overrun.
    std::memset(serial, 0, 8);
    if (GetUuidField() != nullptr && GetUuidLength() != 0) {
      std::memcpy(serial, GetUuidField(), GetUuidLength() < 8 ? GetUuidLength() : 8);
    } else {
      zbits::PutLE32(serial + 4, m_nBlockSize);
    }
  }
  if (label != nullptr && labelSize != 0) {
    const std::uint8_t* field = GetLabelField();
    std::uint32_t n = 0;
    while (n + 1 < labelSize && n < GetLabelLength() && field != nullptr && field[n] != 0) ++n;
    if (labelType == STR_UTF16) {
      auto* out = static_cast<std::uint8_t*>(label);
      for (std::uint32_t i = 0; i < n; ++i) zbits::PutLE16(out + 2 * i, field[i]);
      zbits::PutLE16(out + 2 * n, 0);
    } else {
      std::memcpy(label, field, n);
      static_cast<std::uint8_t*>(label)[n] = 0;
    }
  }
  if (state != nullptr) *state = m_bNotClean ? VOLUME_STATE_DIRTY : VOLUME_STATE_CLEAN;
  return 0;
}

std::uint32_t CInodeFS::SetVolumeInfo(const unsigned char* serial, STRType labelType, const void* label,
                                      VolumeState) {
  if (!MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (label != nullptr && labelType != STR_CHAR && labelType != STR_UTF16) return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  if (serial != nullptr && GetUuidField() != nullptr) {
    std::memcpy(GetUuidField(), serial, GetUuidLength() < 8 ? GetUuidLength() : 8);
    m_bSuperDirty = 1;
  }
  if (label != nullptr) {
    std::uint8_t* field = GetLabelField();
    const std::uint32_t n = GetLabelLength();
    std::uint32_t i = 0;
    for (; i < n; ++i) {
      const std::uint32_t c = labelType == STR_CHAR ? static_cast<const std::uint8_t*>(label)[i]
                                                    : zbits::GetLE16(static_cast<const std::uint8_t*>(label) + 2 * i);
      field[i] = std::uint8_t(c);
      if (c == 0) break;
    }
    for (; i < n; ++i) field[i] = 0;
    m_bSuperDirty = 1;
  }
  ZYNK_RETURN_IF_ERROR(MarkChanging());
  return WriteSuperblock();
}

std::uint32_t CInodeFS::FsIoControl(std::uint32_t code, const void*, std::uint32_t, void* out, std::uint32_t outSize,
                                    std::uint32_t* returned) {
  if (code != 1) return ZYNK_ERR_NOT_IMPLEMENTED;
  if (out == nullptr || outSize < 4) return ZYNK_FAIL(ZYNK_ERR_BUFFER_TOO_SMALL);
  zbits::PutLE32(out, GetTypeBit());
  if (returned != nullptr) *returned = 4;
  return 0;
}

bool CInodeFS::NamesMatch(const std::uint8_t* a, std::uint32_t na, const std::uint8_t* b, std::uint32_t nb) {
  return na == nb && std::memcmp(a, b, na) == 0;
}

// ---- inode cache -----------------------------------------------------------------

std::uint32_t CInodeFS::GetInode(std::uint32_t ino, CInode** out) {
  *out = nullptr;
  if (!IsValidInode(ino)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  for (CInode* i = m_pInodes; i != nullptr;) {
    CInode* next = i->m_pNext;
    if (i->m_nIno == ino) {
      ++i->m_nRefs;
      *out = i;
      return 0;
    }
    // An inode left alone long enough goes, once its changes are on disk.
    if (i->m_nRefs == 0 && ++i->m_nAge >= kInodeAgeLimit && (!i->m_bDirty || WriteInode(i, true) == 0)) delete i;
    i = next;
  }
  CInode* inode = NewInode();
  if (inode == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  inode->m_nIno = ino;
  std::uint32_t block = 0, offset = 0;
  std::uint32_t rc = LocateInode(ino, &block, &offset);
  std::uint8_t* buffer = nullptr;
  if (rc == 0) rc = GetBuffer(block, &buffer);
  if (rc == 0) inode->LoadDiskInode(buffer + offset);
  ReleaseBuffer(buffer, block);
  if (rc != 0) {
    delete inode;
    return rc;
  }
  inode->m_pVolume = this;
  inode->m_nRefs = 1;
  inode->m_pNext = m_pInodes;
  if (m_pInodes != nullptr) m_pInodes->m_pPrev = inode;
  m_pInodes = inode;
  *out = inode;
  return 0;
}

void CInodeFS::PutInode(CInode* inode) {
  if (inode == nullptr) return;
  if (inode->m_nRefs > 0 && --inode->m_nRefs == 0) inode->m_nAge = 0;
}

std::uint32_t CInodeFS::WriteInode(CInode* inode, bool trim) {
  if (trim && inode->m_bTrimPending) {
    std::uint8_t* text = nullptr;
    std::uint32_t capacity = 0;
    if (!inode->GetInlineData(&text, &capacity)) {
      ZYNK_RETURN_IF_ERROR(Truncate(inode, BlocksFor(inode->GetSize())));
    }
    inode->m_bTrimPending = 0;
  }
  if (!inode->m_bDirty) return 0;
  if (!MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  ZYNK_RETURN_IF_ERROR(MarkChanging());
  std::uint32_t block = 0, offset = 0;
  ZYNK_RETURN_IF_ERROR(LocateInode(inode->m_nIno, &block, &offset));
  std::uint8_t* buffer = nullptr;
  std::uint32_t rc = GetBuffer(block, &buffer);
  if (rc == 0) {
    inode->StoreDiskInode(buffer + offset);
    rc = m_pBlock->WriteBlocks(block, buffer, 1);
  }
  ReleaseBuffer(buffer, rc == 0 ? block : 0);
  if (rc == 0) inode->m_bDirty = 0;
  return rc;
}

// ---- block map ---------------------------------------------------------------------

namespace {
// Where a logical block lies: the inode slot, then the entry of each
// indirect level.
struct t_BlockPath {
  std::uint32_t levels = 0;  // 1 direct ... 4 triple indirect
  std::uint32_t index[4] = {};
};
}  // namespace

std::uint32_t CInodeFS::MapBlock(CInode* inode, std::uint32_t b, std::uint32_t wanted, bool allocate,
                                 std::uint32_t* p, std::uint32_t* r) {
  *p = 0;
  *r = 0;
  if (wanted == 0) wanted = 1;
  const std::uint32_t d = inode->GetDirectCount();
  const std::uint64_t a = m_nBlockSize / 4;
  t_BlockPath path;
  std::uint64_t rest = b;
  if (rest < d) {
    path.levels = 1;
    path.index[0] = std::uint32_t(rest);
  } else if ((rest -= d) < a) {
    path.levels = 2;
    path.index[0] = d;
    path.index[1] = std::uint32_t(rest);
  } else if ((rest -= a) < a * a) {
    path.levels = 3;
    path.index[0] = d + 1;
    path.index[1] = std::uint32_t(rest / a);
    path.index[2] = std::uint32_t(rest % a);
  } else if ((rest -= a * a) < a * a * a) {
    path.levels = 4;
    path.index[0] = d + 2;
    path.index[1] = std::uint32_t(rest / (a * a));
    path.index[2] = std::uint32_t(rest / a % a);
    path.index[3] = std::uint32_t(rest % a);
  } else {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  std::uint8_t* held[4] = {};
  std::uint32_t heldBlock[4] = {};
  std::uint32_t rc = 0;
  bool changed = false;
  std::uint32_t parent = 0;  // the block that holds the current level's array
  for (std::uint32_t level = 0; level < path.levels && rc == 0; ++level) {
    const bool last = level + 1 == path.levels;
    const std::uint32_t i = path.index[level];
    // The array of this level: the inode's slots, or an indirect block.
    std::uint8_t* array = level == 0 ? nullptr : held[level - 1];
    const std::uint32_t arrayEnd = level == 0 ? (last ? d : i + 1) : std::uint32_t(a);
    auto get = [&](std::uint32_t k) { return level == 0 ? inode->GetBlockAddr(k) : zbits::GetLE32(array + 4 * k); };
    std::uint32_t addr = get(i);
    if (addr != 0) {
      if (!IsBlockRangeValid(addr, 1)) {
        rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        break;
      }
      if (last) {
        std::uint32_t run = 1;
        while (i + run < arrayEnd && run < wanted && get(i + run) == addr + run) ++run;
        if (!IsBlockRangeValid(addr, run)) {
          rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
          break;
        }
        *p = addr;
        *r = run;
        break;
      }
      rc = GetBuffer(addr, &held[level]);
      heldBlock[level] = addr;
      parent = addr;
      continue;
    }
    // A hole: how far it reaches.
    std::uint32_t holes = 1;
    if (last) {
      while (i + holes < arrayEnd && holes < wanted && get(i + holes) == 0) ++holes;
    } else {
      std::uint64_t span = 1, offset = 0;
      for (std::uint32_t k = path.levels - 1; k > level; --k) {
        offset += path.index[k] * span;
        span *= a;
      }
      const std::uint64_t left = span - offset;
      holes = std::uint32_t(left < wanted ? left : wanted);
    }
    if (!allocate) {
      *r = holes;
      break;
    }
    // The nearest block before the hole is the goal, so files stay together.
    std::uint32_t goal = 0;
    for (std::uint32_t k = i; k > 0 && goal == 0; --k) {
      if (level == 0 && k - 1 >= d) continue;
      const std::uint32_t prev = get(k - 1);
      if (prev != 0) goal = prev + (i - (k - 1));
    }
    if (goal == 0 && level > 0) goal = parent + 1;
    if (goal == 0 && inode->m_nLastPhysical != 0 && inode->m_nLastLogical + 1 == b) goal = inode->m_nLastPhysical + 1;
    std::uint32_t first = 0, got = 0;
    rc = AllocBlocks(goal, last ? holes : 1, inode->IsDir(), &first, &got);
    if (rc != 0) break;
    if (!last) {
      // A new indirect block starts as zeros on the disk.
      std::uint8_t* zero = nullptr;
      rc = GetBuffer(0, &zero);
      if (rc == 0) rc = WriteBlock(first, zero);
      if (rc != 0) {
        ReleaseBuffer(zero, 0);
        (void)FreeBlocks(first, 1);
        break;
      }
      held[level] = zero;
      heldBlock[level] = first;
      got = 1;
    }
    for (std::uint32_t k = 0; k < got; ++k) {
      if (level == 0) {
        inode->SetBlockAddr(i + k, first + k);
      } else {
        zbits::PutLE32(array + 4 * (i + k), first + k);
      }
    }
    if (level > 0) {
      rc = WriteBlock(heldBlock[level - 1], array);
      if (rc != 0) {
        for (std::uint32_t k = 0; k < got; ++k) zbits::PutLE32(array + 4 * (i + k), 0);
        (void)FreeBlocks(first, got);
        break;
      }
    }
    inode->CountBlocks(got);
    inode->m_bTrimPending = 1;
    changed = true;
    if (last) {
      *p = first;
      *r = got;
      inode->m_nLastLogical = b + got - 1;
      inode->m_nLastPhysical = first + got - 1;
      break;
    }
    parent = first;
  }
  for (std::uint32_t level = 0; level < 4; ++level) ReleaseBuffer(held[level], heldBlock[level]);
  if (changed) {
    inode->SetChangeTime(Now());
    inode->m_bDirty = 1;
    const std::uint32_t w = WriteInode(inode, false);
    if (rc == 0) rc = w;
  }
  return rc;
}

// ---- truncation ----------------------------------------------------------------------

namespace {
// Frees a run of blocks collected one by one: consecutive numbers go to the
// allocator in one call.
struct t_FreeRun {
  CInodeFS* volume;
  CInode* inode;
  std::uint32_t first = 0, count = 0;
  std::uint32_t Add(std::uint32_t block) {
    if (count != 0 && block == first + count) {
      ++count;
      return 0;
    }
    std::uint32_t rc = Done();
    first = block;
    count = 1;
    return rc;
  }
  std::uint32_t Done() {
    if (count == 0) return 0;
    const std::uint32_t rc = volume->FreeBlocks(first, count);
    if (rc == 0) inode->CountBlocks(-std::int64_t(count));
    count = 0;
    return rc;
  }
};

// Frees the entries from `start` on of an indirect block of `depth` levels
// (1: its entries are data blocks). *empty tells whether the block then holds
// no address at all.
std::uint32_t TruncateTree(CInodeFS* v, t_FreeRun* run, std::uint32_t block, std::uint32_t depth, std::uint64_t start,
                           bool* empty) {
  *empty = false;
  if (!v->IsBlockRangeValid(block, 1)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint8_t* buffer = nullptr;
  ZYNK_RETURN_IF_ERROR(v->GetBuffer(block, &buffer));
  const std::uint32_t a = v->BlockSize() / 4;
  std::uint64_t span = 1;
  for (std::uint32_t k = 1; k < depth; ++k) span *= a;
  std::uint32_t rc = 0;
  bool changed = false;
  for (std::uint32_t i = std::uint32_t(start / span); i < a && rc == 0; ++i) {
    const std::uint32_t addr = zbits::GetLE32(buffer + 4 * i);
    if (addr == 0) continue;
    if (depth == 1) {
      if (!v->IsBlockRangeValid(addr, 1)) {
        rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        break;
      }
      rc = run->Add(addr);
      if (rc == 0) zbits::PutLE32(buffer + 4 * i, 0), changed = true;
      continue;
    }
    const std::uint64_t childStart = i == start / span ? start % span : 0;
    bool childEmpty = false;
    rc = TruncateTree(v, run, addr, depth - 1, childStart, &childEmpty);
    if (rc == 0 && childEmpty) {
      rc = run->Add(addr);
      if (rc == 0) zbits::PutLE32(buffer + 4 * i, 0), changed = true;
    }
  }
  // The freed blocks reach the bitmap before the block that named them
  // forgets them.
  if (rc == 0) rc = run->Done();
  bool none = true;
  for (std::uint32_t i = 0; i < a && none; ++i) none = zbits::GetLE32(buffer + 4 * i) == 0;
  if (rc == 0 && changed && !none) rc = v->WriteBlock(block, buffer);
  v->ReleaseBuffer(buffer, rc == 0 && !none ? block : 0);
  *empty = rc == 0 && none;
  return rc;
}
}  // namespace

namespace {
// Every address of an indirect block of `depth` levels (1: its entries are
// data blocks) lies inside the volume.
std::uint32_t CheckTree(CInodeFS* v, std::uint32_t block, std::uint32_t depth) {
  if (!v->IsBlockRangeValid(block, 1)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint8_t* buffer = nullptr;
  ZYNK_RETURN_IF_ERROR(v->GetBuffer(block, &buffer));
  std::uint32_t rc = 0;
  for (std::uint32_t i = 0; i < v->BlockSize() / 4 && rc == 0; ++i) {
    const std::uint32_t addr = zbits::GetLE32(buffer + 4 * i);
    if (addr == 0) continue;
    rc = depth == 1 ? (v->IsBlockRangeValid(addr, 1) ? 0 : ZYNK_FAIL(ZYNK_ERR_INCONSISTENT))
                    : CheckTree(v, addr, depth - 1);
  }
  v->ReleaseBuffer(buffer, block);
  return rc;
}
}  // namespace

std::uint32_t CInodeFS::CheckBlockMap(CInode* inode) {
  std::uint8_t* text = nullptr;
  std::uint32_t capacity = 0;
  if (inode->GetInlineData(&text, &capacity)) return 0;
  const std::uint32_t d = inode->GetDirectCount();
  for (std::uint32_t i = 0; i < d; ++i) {
    const std::uint32_t addr = inode->GetBlockAddr(i);
    if (addr != 0 && !IsBlockRangeValid(addr, 1)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  for (std::uint32_t level = 1; level <= 3; ++level) {
    const std::uint32_t addr = inode->GetBlockAddr(d + level - 1);
    if (addr != 0) ZYNK_RETURN_IF_ERROR(CheckTree(this, addr, level));
  }
  return 0;
}

std::uint32_t CInodeFS::Truncate(CInode* inode, std::uint32_t b) {
  std::uint8_t* text = nullptr;
  std::uint32_t capacity = 0;
  if (inode->GetInlineData(&text, &capacity)) return 0;
  t_FreeRun run{this, inode};
  const std::uint32_t d = inode->GetDirectCount();
  const std::uint64_t a = m_nBlockSize / 4;
  std::uint32_t rc = 0;
  bool changed = false;
  for (std::uint32_t i = b; i < d && rc == 0; ++i) {
    const std::uint32_t addr = inode->GetBlockAddr(i);
    if (addr == 0) continue;
    if (!IsBlockRangeValid(addr, 1)) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      break;
    }
    rc = run.Add(addr);
    if (rc == 0) inode->SetBlockAddr(i, 0), changed = true;
  }
  if (rc == 0) rc = run.Done();
  std::uint64_t base = d, span = a;
  for (std::uint32_t level = 1; level <= 3 && rc == 0; ++level, base += span, span *= a) {
    const std::uint32_t addr = inode->GetBlockAddr(d + level - 1);
    if (addr == 0 || b >= base + span) continue;
    const std::uint64_t start = b > base ? b - base : 0;
    bool empty = false;
    rc = TruncateTree(this, &run, addr, level, start, &empty);
    if (rc == 0 && empty) {
      rc = run.Add(addr);
      if (rc == 0) rc = run.Done();
      if (rc == 0) inode->SetBlockAddr(d + level - 1, 0), changed = true;
    }
  }
  if (rc == 0) rc = run.Done();
  if (changed || rc == 0) {
    inode->m_bDirty = 1;
    const std::uint32_t w = WriteInode(inode, false);
    if (rc == 0) rc = w;
  }
  return rc;
}

}  // namespace ZYNK
