// Directories of the inode engine: the scan every name operation rests on,
// opening, creating, deleting, renaming, linking and listing.
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/inodefs/InodeFS.h"
#include "platform/mirlo/mirlo.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kNameMax = 255;

// The entry is whole: its record fits the rest of its block and holds its
// name.
bool IsWholeEntry(CInodeDirEntry* e, std::uint32_t offset, std::uint32_t bs) {
  const std::uint32_t rec = e->GetRecordLength();
  return rec >= e->GetEntrySize(0) && rec <= bs - offset && (rec & 3) == 0 && e->GetEntrySize(e->GetNameLength()) <= rec;
}

// A name a new entry may carry: 1 to 255 bytes, no '/', no NUL, not "." or "..".
bool IsStorableName(const std::uint8_t* n, std::uint32_t len) {
  if (len == 0 || len > kNameMax || IsDotName(n, len)) return false;
  for (std::uint32_t i = 0; i < len; ++i) {
    if (n[i] == '/' || n[i] == 0) return false;
  }
  return true;
}

// A name of either string type as the volume's bytes (UTF-8).
std::uint32_t NameToBytes(STRType type, const void* name, std::uint32_t length, std::uint8_t* out,
                          std::uint32_t* outLength) {
  if (name == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (type == STR_CHAR) {
    if (length > kNameMax) return ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
    std::memcpy(out, name, length);
    *outLength = length;
    return 0;
  }
  if (type != STR_UTF16) return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  const int n = Utf16ToUtf8(reinterpret_cast<char*>(out), kNameMax, static_cast<const std::uint16_t*>(name), length);
  if (n < 0) return ZYNK_FAIL(errno == E2BIG ? ZYNK_ERR_NAME_LENGTH : ZYNK_ERR_BAD_NAME);
  *outLength = std::uint32_t(n);
  return 0;
}

void PutName(t_FileInfo* info, const std::uint8_t* name, std::uint32_t length) {
  info->strType = STR_CHAR;
  info->nameLength = std::uint16_t(length);
  std::memcpy(info->name, name, length);
  info->name[length] = 0;
  info->hasShortName = 0;
  info->shortNameLength = 0;
  info->shortName[0] = 0;
}
}  // namespace

CInodeEnum::~CInodeEnum() {
  if (m_pMask != nullptr) m_pMemoryManager->Free(m_pMask);
}

CInodeDir::CInodeDir(CInodeFS* volume, CInode* inode)
    : CDir(volume->GetMemoryManager(), volume->GetStrings()), m_pVolume(volume), m_pInode(inode) {}

CInodeDir::~CInodeDir() {
  CloseChildren();
  if (m_pInode != nullptr) {
    if (m_pVolume->MayWrite()) (void)m_pVolume->WriteInode(m_pInode, true);
    m_pVolume->PutInode(m_pInode);
  }
}

std::uint32_t CInodeDir::CompareName(STRType type, const void* name, std::uint32_t length) {
  return CompareExactName(this, type, name, length);
}

std::uint32_t CInodeDir::GetInfo(t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  std::memset(info, 0, sizeof *info);
  m_pInode->FillInfo(info);
  std::uint32_t n = 0;
  const void* name = GetName(nullptr, false, &n);
  if (name != nullptr) PutName(info, static_cast<const std::uint8_t*>(name), n);
  return 0;
}

std::uint32_t CInodeDir::SetInfo(const t_FileInfo*, std::uint32_t) { return ZYNK_ERR_NOT_IMPLEMENTED; }

std::uint32_t CInodeDir::GetId() { return m_pInode->m_nIno; }

std::uint32_t CInodeDir::Flush(bool release) {
  std::uint32_t rc = m_pVolume->MayWrite() ? m_pVolume->WriteInode(m_pInode, true) : 0;
  if (release) delete this;
  return rc;
}

std::uint32_t CInodeDir::ToBytes(STRType type, const void* name, std::uint32_t length, std::uint8_t* out,
                                 std::uint32_t* outLength) {
  return NameToBytes(type, name, length, out, outLength);
}

// ---- the scan ----------------------------------------------------------------------

void CInodeDir::EndScan(t_DirSlot* slot) {
  if (slot->buffer != nullptr) m_pVolume->ReleaseBuffer(slot->buffer, slot->block);
  slot->buffer = nullptr;
  delete slot->entry;
  slot->entry = nullptr;
}

std::uint32_t CInodeDir::Scan(const std::uint8_t* name, std::uint32_t nameLength, bool mask, bool makeRoom,
                              std::uint32_t from, t_DirSlot* slot) {
  CInodeFS* v = m_pVolume;
  const std::uint32_t bs = v->BlockSize();
  if (slot->entry == nullptr) slot->entry = v->NewDirEntry();
  if (slot->entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  CInodeDirEntry* e = slot->entry;
  const std::uint32_t minimum = e->GetEntrySize(0);
  const std::uint32_t needed = makeRoom ? e->GetEntrySize(nameLength) : 0;
  const std::uint64_t size = m_pInode->GetSize();
  // The room for a new entry: its block, its offset there, and whether the
  // entry is free (reused whole) or used (split after its own name).
  bool haveRoom = false, roomWhole = false;
  std::uint32_t roomBlock = 0, roomLogical = 0, roomOffset = 0;
  std::uint64_t pos = from;
  bool first = true;
  while (pos < size) {
    const std::uint32_t logical = std::uint32_t(pos / bs);
    std::uint32_t offset = std::uint32_t(pos % bs);
    std::uint32_t p = 0, r = 0;
    // Asking for the rest of the directory lets a hole be skipped at once.
    ZYNK_RETURN_IF_ERROR(v->MapBlock(m_pInode, logical, v->BlocksFor(size) - logical, false, &p, &r));
    if (p == 0) {
      pos = std::uint64_t(logical + (r == 0 ? 1 : r)) * bs;
      first = false;
      continue;
    }
    std::uint8_t* buffer = nullptr;
    ZYNK_RETURN_IF_ERROR(v->GetBuffer(p, &buffer));
    if (first && offset != 0) {
      // A cursor from an earlier listing may point inside an entry: walk
      // the block's entries up to it.
      std::uint32_t at = 0;
      e->m_pEnd = buffer + bs;
      while (at < offset) {
        e->m_pEntry = buffer + at;
        const std::uint32_t rec = at + minimum <= bs ? e->GetRecordLength() : 0;
        if (rec < minimum || rec > bs - at) break;
        at += rec;
      }
      offset = at;
    }
    first = false;
    bool found = false;
    e->m_pEnd = buffer + bs;
    while (offset + minimum <= bs) {
      e->m_pEntry = buffer + offset;
      const std::uint32_t rec = e->GetRecordLength();
      const std::uint32_t len = e->GetNameLength();
      if (!IsWholeEntry(e, offset, bs)) {
        // A damaged entry: a listing has given what lies before it, and
        // nothing is looked up past it or written into this folder.
        v->ReleaseBuffer(buffer, p);
        return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      }
      const std::uint32_t ino = e->GetInode();
      const bool isFree = ino == 0 || len == 0;
      if (isFree) {
        if (makeRoom && !haveRoom && rec >= needed) {
          haveRoom = roomWhole = true;
          roomBlock = p, roomLogical = logical, roomOffset = offset;
        }
      } else {
        if (makeRoom && !haveRoom && rec >= e->GetEntrySize(len) + needed) {
          haveRoom = true;
          roomWhole = false;
          roomBlock = p, roomLogical = logical, roomOffset = offset;
        }
        bool match;
        if (name == nullptr && !mask) {
          match = true;
        } else if (mask) {
          // "." and ".." are the driver instance's to resolve: never listed.
          match = !IsDotName(e->GetNameText(), len) &&
                  m_pStrings->MatchnMask(STR_CHAR, e->GetNameText(), name, len, 0) == 0;
        } else {
          match = v->NamesMatch(e->GetNameText(), len, name, nameLength);
        }
        if (match) {
          slot->buffer = buffer;
          slot->block = p;
          slot->position = std::uint32_t(std::uint64_t(logical) * bs + offset);
          found = true;
          break;
        }
      }
      offset += rec;
    }
    if (found) return 0;
    v->ReleaseBuffer(buffer, p);
    pos = std::uint64_t(logical + 1) * bs;
  }
  if (!makeRoom) return ZYNK_ERR_NO_ENTRY;
  if (!v->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  std::uint8_t* buffer = nullptr;
  if (!haveRoom) {
    // No room anywhere: the directory grows by one block holding one free
    // entry over the whole block.
    const std::uint32_t logical = v->BlocksFor(size);
    std::uint32_t p = 0, r = 0;
    ZYNK_RETURN_IF_ERROR(v->MapBlock(m_pInode, logical, 1, true, &p, &r));
    ZYNK_RETURN_IF_ERROR(v->GetBuffer(0, &buffer));
    e->m_pEntry = buffer;
    e->m_pEnd = buffer + bs;
    e->SetName(nullptr, 0, bs, true);
    std::uint32_t rc = v->WriteBlock(p, buffer);
    if (rc == 0) {
      m_pInode->SetSizeField(std::uint64_t(logical + 1) * bs);
      m_pInode->m_bDirty = 1;
      rc = v->WriteInode(m_pInode, false);
    }
    if (rc != 0) {
      v->ReleaseBuffer(buffer, 0);
      return rc;
    }
    haveRoom = roomWhole = true;
    roomBlock = p, roomLogical = logical, roomOffset = 0;
  } else {
    ZYNK_RETURN_IF_ERROR(v->GetBuffer(roomBlock, &buffer));
  }
  m_pInode->DropDirIndex();
  e->m_pEntry = buffer + roomOffset;
  e->m_pEnd = buffer + bs;
  const std::uint32_t before = e->m_pEntry - buffer;
  e->SetName(name, nameLength, e->GetRecordLength(), roomWhole);
  slot->buffer = buffer;
  slot->block = roomBlock;
  slot->position = std::uint32_t(std::uint64_t(roomLogical) * bs + (e->m_pEntry - buffer));
  (void)before;
  return ZYNK_ERR_NO_ENTRY;
}

std::uint32_t CInodeDir::Lookup(STRType type, const void* name, std::uint32_t length, t_DirSlot* slot) {
  std::uint8_t bytes[kNameMax + 1];
  std::uint32_t n = 0;
  if (length == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(ToBytes(type, name, length, bytes, &n));
  const std::uint32_t rc = Scan(bytes, n, false, false, 0, slot);
  return rc == ZYNK_ERR_NO_ENTRY ? ZYNK_ERR_NOT_FOUND : rc;
}

CFSObject* CInodeDir::FindOpen(std::uint32_t ino, bool dir) {
  for (CFSObject* p = dir ? m_pOpenDirs : m_pOpenFiles; p != nullptr; p = p->GetNext()) {
    if (p->GetId() == ino) return p;
  }
  return nullptr;
}

// ---- opening ----------------------------------------------------------------------

std::uint32_t CInodeDir::OpenChild(STRType type, const void* name, std::uint32_t length, bool wantDir,
                                   CFSObject** out) {
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  t_DirSlot slot;
  std::uint32_t rc = Lookup(type, name, length, &slot);
  if (rc != 0) {
    EndScan(&slot);
    return rc;
  }
  const std::uint8_t fileType = slot.entry->GetFileType();
  const std::uint32_t ino = slot.entry->GetInode();
  std::uint8_t bytes[kNameMax + 1];
  const std::uint32_t n = slot.entry->GetNameLength();
  std::memcpy(bytes, slot.entry->GetNameText(), n);
  EndScan(&slot);
  if (wantDir ? (fileType != 0 && fileType != 2) : fileType == 2) return ZYNK_ERR_NOT_FOUND;
  for (CFSObject* p = wantDir ? m_pOpenDirs : m_pOpenFiles; p != nullptr; p = p->GetNext()) {
    if (p->GetId() == ino && p->CompareName(STR_CHAR, bytes, n) == 0) {
      *out = p;
      return 0;
    }
  }
  if (!m_pVolume->IsValidInode(ino)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (wantDir) ZYNK_RETURN_IF_ERROR(RefuseAncestor(ino));
  CInode* inode = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetInode(ino, &inode));
  if (inode->IsDir() != wantDir) {
    m_pVolume->PutInode(inode);
    return ZYNK_ERR_NOT_FOUND;
  }
  // A size past what the block map can reach would be read as zeros
  // without end.
  if (inode->GetSize() > m_pVolume->MaxSize(inode)) {
    m_pVolume->PutInode(inode);
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  CFSObject* object = wantDir ? static_cast<CFSObject*>(new (m_pMemoryManager) CInodeDir(m_pVolume, inode))
                              : static_cast<CFSObject*>(new (m_pMemoryManager) CInodeFile(m_pVolume, inode));
  if (object == nullptr) {
    m_pVolume->PutInode(inode);
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  rc = object->Init(this, STR_CHAR, bytes, wantDir ? OBJECT_DIR : OBJECT_FILE, n, STR_CHAR, bytes, n < 12 ? n : 12);
  if (rc != 0) {
    delete object;
    return rc;
  }
  AddOpenChild(object);
  *out = object;
  return 0;
}

std::uint32_t CInodeDir::OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  return OpenChild(type, name, length, true, out);
}

std::uint32_t CInodeDir::OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  return OpenChild(type, name, length, false, out);
}

std::uint32_t CInodeDir::CloseDir(CFSObject* child) { return CDir::CloseDir(child); }

// ---- creating ------------------------------------------------------------------------

std::uint32_t CInodeDir::InitNewDir(CInode* child) {
  CInodeFS* v = m_pVolume;
  const std::uint32_t bs = v->BlockSize();
  std::uint32_t p = 0, r = 0;
  ZYNK_RETURN_IF_ERROR(v->MapBlock(child, 0, 1, true, &p, &r));
  std::uint8_t* buffer = nullptr;
  ZYNK_RETURN_IF_ERROR(v->GetBuffer(0, &buffer));
  CInodeDirEntry* e = v->NewDirEntry();
  if (e == nullptr) {
    v->ReleaseBuffer(buffer, 0);
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  e->m_pEntry = buffer;
  e->m_pEnd = buffer + bs;
  e->SetName(reinterpret_cast<const std::uint8_t*>("."), 1, bs, true);
  e->SetInode(child->m_nIno, 2);
  e->SetName(reinterpret_cast<const std::uint8_t*>(".."), 2, bs, false);
  e->SetInode(m_pInode->m_nIno, 2);
  delete e;
  std::uint32_t rc = v->WriteBlock(p, buffer);
  v->ReleaseBuffer(buffer, rc == 0 ? p : 0);
  if (rc != 0) return rc;
  child->SetSizeField(bs);
  child->SetLinkCount(std::uint16_t(child->GetLinkCount() + 1));
  child->m_bDirty = 1;
  m_pInode->SetLinkCount(std::uint16_t(m_pInode->GetLinkCount() + 1));
  m_pInode->m_bDirty = 1;
  rc = v->WriteInode(m_pInode, false);
  if (rc == 0) rc = v->WriteInode(child, false);
  child->m_bTrimPending = 0;
  return rc;
}

std::uint32_t CInodeDir::Make(STRType type, const void* name, std::uint32_t length, std::uint16_t typeBits) {
  CInodeFS* v = m_pVolume;
  if (!v->MayWrite() || !v->CanAllocate()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  std::uint8_t bytes[kNameMax + 1];
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(ToBytes(type, name, length, bytes, &n));
  if (!IsStorableName(bytes, n)) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  t_DirSlot slot;
  std::uint32_t rc = Scan(bytes, n, false, true, 0, &slot);
  if (rc == 0) rc = ZYNK_ERR_EXISTS;
  if (rc != ZYNK_ERR_NO_ENTRY) {
    EndScan(&slot);
    return rc;
  }
  const std::uint16_t mode = std::uint16_t((m_pInode->GetMode() & 0777 & ~v->Umask()) | typeBits);
  std::uint32_t ino = 0;
  rc = v->AllocInode(m_pInode->m_nIno, mode, &ino);
  CInode* child = nullptr;
  if (rc == 0) rc = v->GetInode(ino, &child);
  if (rc == 0 && typeBits == INODE_DIR) rc = InitNewDir(child);
  if (rc == 0) {
    child->SetLinkCount(std::uint16_t(child->GetLinkCount() + 1));
    child->m_bDirty = 1;
    rc = v->WriteInode(child, false);
  }
  // The entry reaches the disk last, once what it names is whole.
  if (rc == 0) {
    slot.entry->SetInode(ino, EntryTypeOfMode(mode));
    rc = v->WriteBlock(slot.block, slot.buffer);
    if (rc != 0) slot.block = 0;
  } else {
    slot.block = 0;  // the entry made in the buffer never reached the disk
  }
  if (rc == 0) {
    m_pInode->SetModifyTime(v->Now());
    m_pInode->SetChangeTime(v->Now());
    m_pInode->m_bDirty = 1;
    rc = v->WriteInode(m_pInode, false);
  }
  v->PutInode(child);
  EndScan(&slot);
  return rc;
}

std::uint32_t CInodeDir::CreateDir(STRType type, const void* name, std::uint32_t length, CFSObject**) {
  const std::uint32_t rc = Make(type, name, length, INODE_DIR);
  m_pVolume->NoteDamage(rc);
  return rc;
}

std::uint32_t CInodeDir::CreateFile(STRType type, const void* name, std::uint32_t length, CFSObject**) {
  const std::uint32_t rc = Make(type, name, length, INODE_FILE);
  m_pVolume->NoteDamage(rc);
  return rc;
}

// ---- deleting ------------------------------------------------------------------------

std::uint32_t CInodeDir::WalkEntries(CInode* dir, bool (*visit)(CInodeDirEntry* entry, void* context),
                                     void* context) {
  CInodeFS* v = m_pVolume;
  const std::uint32_t bs = v->BlockSize();
  CInodeDirEntry* e = v->NewDirEntry();
  if (e == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = 0;
  bool more = true;
  const std::uint32_t blocks = v->BlocksFor(dir->GetSize());
  for (std::uint32_t b = 0; b < blocks && rc == 0 && more;) {
    std::uint32_t p = 0, r = 0;
    rc = v->MapBlock(dir, b, blocks - b, false, &p, &r);
    if (rc != 0) break;
    if (p == 0) {
      b += r == 0 ? 1 : r;
      continue;
    }
    ++b;
    std::uint8_t* buffer = nullptr;
    rc = v->GetBuffer(p, &buffer);
    if (rc != 0) break;
    e->m_pEnd = buffer + bs;
    for (std::uint32_t at = 0; at + e->GetEntrySize(0) <= bs && more;) {
      e->m_pEntry = buffer + at;
      if (!IsWholeEntry(e, at, bs)) {
        rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        break;
      }
      more = visit(e, context);
      at += e->GetRecordLength();
    }
    v->ReleaseBuffer(buffer, p);
  }
  delete e;
  return rc;
}

std::uint32_t CInodeDir::CheckEntries() {
  return WalkEntries(m_pInode, [](CInodeDirEntry*, void*) { return true; }, nullptr);
}

std::uint32_t CInodeDir::IsEmptyDir(CInode* dir, bool* empty) {
  bool none = true;
  const std::uint32_t rc = WalkEntries(
      dir,
      [](CInodeDirEntry* e, void* context) {
        const bool used = e->GetInode() != 0 && e->GetNameLength() != 0 && !IsDotName(e->GetNameText(), e->GetNameLength());
        if (used) *static_cast<bool*>(context) = false;
        return !used;
      },
      &none);
  *empty = rc == 0 && none;
  return rc;
}

std::uint32_t CInodeDir::DropLink(CInode* inode) {
  CInodeFS* v = m_pVolume;
  const std::uint32_t now = v->Now();
  inode->SetChangeTime(now);
  if (!inode->IsDir() && inode->GetLinkCount() > 1) {
    inode->SetLinkCount(std::uint16_t(inode->GetLinkCount() - 1));
    inode->m_bDirty = 1;
    return v->WriteInode(inode, false);
  }
  if (inode->IsDir()) {
    // Its ".." no longer counts for this directory.
    if (m_pInode->GetLinkCount() > 2) m_pInode->SetLinkCount(std::uint16_t(m_pInode->GetLinkCount() - 1));
    m_pInode->m_bDirty = 1;
    ZYNK_RETURN_IF_ERROR(v->WriteInode(m_pInode, false));
  }
  inode->SetLinkCount(0);
  inode->m_bDirty = 1;
  ZYNK_RETURN_IF_ERROR(v->Truncate(inode, 0));
  inode->SetSizeField(0);
  inode->m_bDirty = 1;
  ZYNK_RETURN_IF_ERROR(v->WriteInode(inode, false));
  return v->FreeInode(inode->m_nIno);
}

std::uint32_t CInodeDir::Delete(STRType type, const void* name, std::uint32_t length) {
  CInodeFS* v = m_pVolume;
  if (!v->MayWrite() || !v->CanAllocate()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  t_DirSlot slot;
  std::uint32_t rc = Lookup(type, name, length, &slot);
  if (rc == 0 && IsDotName(slot.entry->GetNameText(), slot.entry->GetNameLength())) rc = ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  if (rc == 0) rc = CheckEntries();
  const std::uint32_t ino = rc == 0 ? slot.entry->GetInode() : 0;
  if (rc == 0 && !v->IsValidInode(ino)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (rc == 0 && v->IsReservedInode(ino)) rc = ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (rc == 0 && FindOpen(ino, false) != nullptr) rc = ZYNK_FAIL(ZYNK_ERR_DELETE_OPEN_FILE);
  if (rc == 0 && FindOpen(ino, true) != nullptr) rc = ZYNK_FAIL(ZYNK_ERR_DELETE_OPEN_DIR);
  CInode* inode = nullptr;
  if (rc == 0) rc = v->GetInode(ino, &inode);
  if (rc == 0 && inode->IsDir()) {
    bool empty = false;
    rc = IsEmptyDir(inode, &empty);
    if (rc == 0 && !empty) rc = ZYNK_FAIL(ZYNK_ERR_DIR_NOT_EMPTY);
  }
  const bool last = rc == 0 && (inode->IsDir() || inode->GetLinkCount() <= 1);
  if (rc == 0 && last) rc = v->CheckRelease(inode);
  // Blocks are freed only when every one the map names can be.
  if (rc == 0 && last) rc = v->CheckBlockMap(inode);
  if (rc == 0) {
    // The name goes first: a cut after it leaves an unnamed inode for the
    // checker to collect, never a name of freed blocks.
    m_pInode->DropDirIndex();
    slot.entry->SetInode(0, 0);
    rc = v->WriteBlock(slot.block, slot.buffer);
    if (rc != 0) slot.block = 0;
  }
  if (rc == 0) rc = DropLink(inode);
  if (rc == 0) {
    m_pInode->SetModifyTime(v->Now());
    m_pInode->SetChangeTime(v->Now());
    m_pInode->m_bDirty = 1;
    rc = v->WriteInode(m_pInode, false);
  }
  v->PutInode(inode);
  EndScan(&slot);
  v->NoteDamage(rc);
  return rc;
}

// ---- information -----------------------------------------------------------------------

std::uint32_t CInodeDir::FillEntryInfo(t_DirSlot* slot, t_FileInfo* info) {
  const std::uint32_t ino = slot->entry->GetInode();
  if (!m_pVolume->IsValidInode(ino)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  CInode* inode = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetInode(ino, &inode));
  std::memset(info, 0, sizeof *info);
  inode->FillInfo(info);
  m_pVolume->PutInode(inode);
  PutName(info, slot->entry->GetNameText(), slot->entry->GetNameLength());
  return 0;
}

std::uint32_t CInodeDir::OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) {
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *out = nullptr;
  auto* e = new (m_pMemoryManager) CInodeEnum(m_pMemoryManager);
  if (e == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t n = 0;
  std::uint8_t bytes[4 * 256 + 1];
  std::uint32_t rc = 0;
  if (type == STR_CHAR) {
    if (maskLength > 4 * 256) rc = ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
    else std::memcpy(bytes, mask, n = maskLength);
  } else if (type == STR_UTF16) {
    const int k = Utf16ToUtf8(reinterpret_cast<char*>(bytes), 4 * 256, static_cast<const std::uint16_t*>(mask), maskLength);
    if (k < 0) rc = ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
    else n = std::uint32_t(k);
  } else {
    rc = ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  }
  if (rc == 0) {
    e->m_pMask = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(n + 1));
    if (e->m_pMask == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  if (rc != 0) {
    delete e;
    return rc;
  }
  std::memcpy(e->m_pMask, bytes, n);
  e->m_pMask[n] = 0;
  e->m_nMaskLength = n;
  *out = e;
  return 0;
}

std::uint32_t CInodeDir::GetNextEntry(CEnum* en, t_FileInfo* info) {
  if (en == nullptr || info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* e = static_cast<CInodeEnum*>(en);
  t_DirSlot slot;
  std::uint32_t rc = Scan(e->m_pMask, e->m_nMaskLength, true, false, e->GetPosition(), &slot);
  if (rc == ZYNK_ERR_NO_ENTRY) rc = ZYNK_ERR_NOT_FOUND;
  if (rc == 0) {
    rc = FillEntryInfo(&slot, info);
    e->SetPosition(slot.position + slot.entry->GetRecordLength());
  }
  EndScan(&slot);
  return rc;
}

std::uint32_t CInodeDir::GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  t_DirSlot slot;
  std::uint32_t rc = Lookup(type, name, length, &slot);
  if (rc == 0) rc = FillEntryInfo(&slot, info);
  EndScan(&slot);
  return rc;
}

std::uint32_t CInodeDir::SetEntryInfo(STRType type, const void* name, std::uint32_t length, const t_FileInfo* info,
                                      std::uint32_t fieldMask) {
  if (!m_pVolume->MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  t_DirSlot slot;
  std::uint32_t rc = Lookup(type, name, length, &slot);
  const std::uint32_t ino = rc == 0 ? slot.entry->GetInode() : 0;
  EndScan(&slot);
  if (rc == 0 && !m_pVolume->IsValidInode(ino)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  CInode* inode = nullptr;
  if (rc == 0) rc = m_pVolume->GetInode(ino, &inode);
  if (rc == 0) {
    inode->ApplyInfo(info, fieldMask, m_pVolume->Umask());
    rc = m_pVolume->WriteInode(inode, false);
    m_pVolume->PutInode(inode);
  }
  m_pVolume->NoteDamage(rc);
  return rc;
}

std::uint32_t CInodeDir::GetIdByName(STRType type, const void* name, std::uint32_t length, std::uint32_t* number) {
  if (number == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  t_DirSlot slot;
  std::uint32_t rc = Lookup(type, name, length, &slot);
  if (rc == 0) *number = slot.entry->GetInode();
  EndScan(&slot);
  return rc;
}

// ---- renaming and linking ------------------------------------------------------------------

std::uint32_t CInodeDir::SetDotDot(CInode* dir, std::uint32_t parent) {
  CInodeFS* v = m_pVolume;
  std::uint32_t p = 0, r = 0;
  ZYNK_RETURN_IF_ERROR(v->MapBlock(dir, 0, 1, false, &p, &r));
  if (p == 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint8_t* buffer = nullptr;
  ZYNK_RETURN_IF_ERROR(v->GetBuffer(p, &buffer));
  CInodeDirEntry* e = v->NewDirEntry();
  std::uint32_t rc = e == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : 0;
  if (rc == 0) {
    e->m_pEntry = buffer;
    e->m_pEnd = buffer + v->BlockSize();
    const std::uint32_t rec = e->GetRecordLength();
    if (rec < e->GetEntrySize(1) || rec + e->GetEntrySize(2) > v->BlockSize()) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    if (rc == 0) {
      e->m_pEntry = buffer + rec;
      if (e->GetNameLength() != 2 || std::memcmp(e->GetNameText(), "..", 2) != 0) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    if (rc == 0) {
      e->SetInode(parent, 2);
      rc = v->WriteBlock(p, buffer);
    }
  }
  delete e;
  v->ReleaseBuffer(buffer, rc == 0 ? p : 0);
  return rc;
}

std::uint32_t CInodeDir::MoveOrLink(STRType type, const void* oldName, std::uint32_t oldLength, CFSObject* target,
                                    const void* newName, std::uint32_t newLength, bool move) {
  CInodeFS* v = m_pVolume;
  if (!v->MayWrite() || !v->CanAllocate()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (oldName == nullptr || newName == nullptr || oldLength == 0 || newLength == 0) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  CInodeDir* to = this;
  if (target != nullptr) {
    if (target->GetObjectType() != OBJECT_DIR) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    to = static_cast<CInodeDir*>(target);
    if (to->m_pVolume != v) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  std::uint8_t newBytes[kNameMax + 1];
  std::uint32_t nn = 0;
  ZYNK_RETURN_IF_ERROR(ToBytes(type, newName, newLength, newBytes, &nn));
  if (!IsStorableName(newBytes, nn)) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  t_DirSlot old;
  std::uint32_t rc = Lookup(type, oldName, oldLength, &old);
  if (rc == 0 && IsDotName(old.entry->GetNameText(), old.entry->GetNameLength())) rc = ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  if (rc == 0 && move) rc = CheckEntries();
  const std::uint32_t ino = rc == 0 ? old.entry->GetInode() : 0;
  const std::uint32_t oldBlock = old.block, oldPosition = old.position;
  EndScan(&old);
  if (rc != 0) return rc;
  if (!v->IsValidInode(ino)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (v->IsReservedInode(ino)) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  CInode* src = nullptr;
  ZYNK_RETURN_IF_ERROR(v->GetInode(ino, &src));
  if (src->IsDir() && !move) rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // A directory never moves into its own tree: it would be cut off.
  for (CFSObject* p = to; rc == 0 && src->IsDir() && p != nullptr; p = p->GetParent()) {
    if (p->GetId() == ino) rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  // An open object would keep its old name and parent.
  if (rc == 0 && move && FindOpen(ino, false) != nullptr) rc = ZYNK_FAIL(ZYNK_ERR_DELETE_OPEN_FILE);
  if (rc == 0 && move && FindOpen(ino, true) != nullptr) rc = ZYNK_FAIL(ZYNK_ERR_DELETE_OPEN_DIR);
  if (rc == 0 && src->GetLinkCount() == 0xFFFF) rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  t_DirSlot made;
  if (rc == 0) {
    rc = to->Scan(newBytes, nn, false, true, 0, &made);
    if (rc == 0) rc = ZYNK_FAIL(ZYNK_ERR_EXISTS);
    else if (rc == ZYNK_ERR_NO_ENTRY) rc = 0;
  }
  // The new name is counted and written before the old one goes, so a cut
  // in between leaves one name too many, never none.
  if (rc == 0) {
    src->SetLinkCount(std::uint16_t(src->GetLinkCount() + 1));
    src->SetChangeTime(v->Now());
    src->m_bDirty = 1;
    rc = v->WriteInode(src, false);
  }
  if (rc == 0) {
    made.entry->SetInode(ino, EntryTypeOfMode(src->GetMode()));
    rc = v->WriteBlock(made.block, made.buffer);
    if (rc != 0) made.block = 0;
  } else {
    made.block = 0;
  }
  to->EndScan(&made);
  if (rc == 0 && move && src->IsDir() && to != this) {
    rc = SetDotDot(src, to->m_pInode->m_nIno);
    if (rc == 0) {
      to->m_pInode->SetLinkCount(std::uint16_t(to->m_pInode->GetLinkCount() + 1));
      to->m_pInode->m_bDirty = 1;
      rc = v->WriteInode(to->m_pInode, false);
    }
    if (rc == 0 && m_pInode->GetLinkCount() > 2) {
      m_pInode->SetLinkCount(std::uint16_t(m_pInode->GetLinkCount() - 1));
      m_pInode->m_bDirty = 1;
    }
  }
  if (rc == 0 && move) {
    // The old entry, found again where it was.
    std::uint8_t* buffer = nullptr;
    rc = v->GetBuffer(oldBlock, &buffer);
    CInodeDirEntry* e = rc == 0 ? v->NewDirEntry() : nullptr;
    if (rc == 0 && e == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    if (rc == 0) {
      e->m_pEntry = buffer + oldPosition % v->BlockSize();
      e->m_pEnd = buffer + v->BlockSize();
      if (e->GetInode() != ino) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    if (rc == 0) {
      m_pInode->DropDirIndex();
      e->SetInode(0, 0);
      rc = v->WriteBlock(oldBlock, buffer);
    }
    delete e;
    v->ReleaseBuffer(buffer, rc == 0 ? oldBlock : 0);
    if (rc == 0) {
      src->SetLinkCount(std::uint16_t(src->GetLinkCount() - 1));
      src->m_bDirty = 1;
      rc = v->WriteInode(src, false);
    }
  }
  if (rc == 0) {
    for (CInodeDir* d : {this, to}) {
      d->m_pInode->SetModifyTime(v->Now());
      d->m_pInode->SetChangeTime(v->Now());
      d->m_pInode->m_bDirty = 1;
      const std::uint32_t w = v->WriteInode(d->m_pInode, false);
      if (rc == 0) rc = w;
    }
  }
  v->PutInode(src);
  return rc;
}

std::uint32_t CInodeDir::Rename(STRType type, const void* oldName, std::uint32_t oldLength, STRType newType,
                                CFSObject* target, const void* newName, std::uint32_t newLength) {
  if (newType != type) return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  const std::uint32_t rc = MoveOrLink(type, oldName, oldLength, target, newName, newLength, true);
  m_pVolume->NoteDamage(rc);
  return rc;
}

std::uint32_t CInodeDir::LinkByName(STRType type, const void* oldName, std::uint32_t oldLength, CFSObject* target,
                                    const void* newName, std::uint32_t newLength) {
  const std::uint32_t rc = MoveOrLink(type, oldName, oldLength, target, newName, newLength, false);
  m_pVolume->NoteDamage(rc);
  return rc;
}

}  // namespace ZYNK
