// Folders, files and searches of a mounted HFS+ volume, and the fork
// records that the open objects of one file share.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"
#include "ZYNK_SDK/src/hfs/HfsNames.h"

namespace ZYNK {

namespace {
// The key's name in host form.
std::uint32_t HostName(const HfsCatalogKey& key, std::uint16_t* out) {
  static const char kPrivate[] = "HFS+ Private Data";
  if (key.nameLength == 21 && key.name[0] == 0 && key.name[3] == 0 && key.name[4] == 'H') {
    for (int i = 0; i < 17; ++i) out[i] = std::uint16_t(kPrivate[i]);
    out[17] = 0;
    return 17;
  }
  std::uint16_t units[255];
  std::uint32_t n = key.nameLength > 255 ? 255u : std::uint32_t(key.nameLength);
  for (std::uint32_t i = 0; i < n; ++i) units[i] = key.name[i];
  std::uint32_t hl = 0;
  (void)HfsNameToHost(units, n, out, &hl, 256);
  if (hl > 256) hl = 256;
  out[hl] = 0;
  return hl;
}

std::uint32_t CompareWithKey(CHfsFS* vol, CStrings* strings, const HfsCatalogKey& own, STRType type,
                             const void* name, std::uint32_t length) {
  HfsCatalogKey key{};
  if (vol->BuildCatalogKey(own.parentId, type, name, length, &key) != 0) return ZYNK_ERR_NOT_FOUND;
  std::uint16_t a[255], b[255];
  for (std::uint32_t i = 0; i < key.nameLength; ++i) a[i] = key.name[i];
  for (std::uint32_t i = 0; i < own.nameLength && i < 255; ++i) b[i] = own.name[i];
  (void)strings;
  return HfsCompareNames(a, key.nameLength, b, own.nameLength, vol->IsCaseSensitive()) == 0 ? 0 : ZYNK_ERR_NOT_FOUND;
}
}  // namespace

// ---------------------------------------------------------------- fork records

std::uint32_t CHfsForkRecord::ReadWrite(std::uint64_t offset, void* buffer, std::uint32_t length,
                                        std::uint32_t* done, bool write) {
  *done = 0;
  if (write && length != 0) {
    const std::uint64_t size = record.dataFork.logicalSize;
    if (offset > size) ZYNK_RETURN_IF_ERROR(SetSize(offset));
    if (offset + length > record.dataFork.logicalSize) {
      ZYNK_RETURN_IF_ERROR(volume->SetForkSize(&runs, &record.dataFork, kHfsDataFork, Cnid(), offset + length));
      dirty = true;
    }
  }
  ZYNK_RETURN_IF_ERROR(volume->ReadWriteFork(&runs, &record.dataFork, kHfsDataFork, Cnid(), offset, buffer, length,
                                             done, write));
  if (write) {
    accessTime = modifyTime = volume->GetTime()->Time();
    dirty = true;
  } else if (volume->GetOptions() & kHfsOptionAccessTime) {
    accessTime = volume->GetTime()->Time();
    dirty = true;
  }
  return 0;
}

std::uint32_t CHfsForkRecord::SetSize(std::uint64_t size) {
  const std::uint64_t old = record.dataFork.logicalSize;
  if (size == old) return 0;
  ZYNK_RETURN_IF_ERROR(volume->SetForkSize(&runs, &record.dataFork, kHfsDataFork, Cnid(), size));
  accessTime = modifyTime = volume->GetTime()->Time();
  dirty = true;
  if (size > old) {
    // Grown space reads as zeros, never as what the blocks held before.
    static const std::uint8_t kZeros[4096] = {};
    for (std::uint64_t at = old; at < size;) {
      std::uint32_t piece = std::uint32_t(size - at < sizeof kZeros ? size - at : sizeof kZeros);
      std::uint32_t done = 0;
      ZYNK_RETURN_IF_ERROR(volume->ReadWriteFork(&runs, &record.dataFork, kHfsDataFork, Cnid(), at,
                                                 const_cast<std::uint8_t*>(kZeros), piece, &done, true));
      at += piece;
    }
  }
  return 0;
}

std::uint32_t CHfsForkRecord::WriteBack() {
  if (!dirty) return 0;
  const std::uint32_t cnid = Cnid();
  std::uint32_t rc = volume->UpdateCatalogRecord(key, [&](std::uint8_t* r, std::uint32_t length) -> std::uint32_t {
    auto* f = reinterpret_cast<HfsFileRecord*>(r);
    if (length != sizeof *f || f->recordType != kHfsFileRecord || f->fileId != cnid) {
      return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    if (accessTime != 0) f->accessDate = FileTimeToHfsDate(accessTime);
    if (modifyTime != 0) f->contentModDate = FileTimeToHfsDate(modifyTime);
    std::memcpy(&record, f, 88);
    std::memcpy(r + 88, reinterpret_cast<std::uint8_t*>(&record) + 88, 160);
    return 0;
  });
  if (rc == 0) {
    accessTime = modifyTime = 0;
    dirty = false;
  }
  return rc;
}

// ---------------------------------------------------------------- directories

std::uint32_t CHfsDir::Load(CHfsDir* parent, const HfsFolderRecord& record, const HfsCatalogKey& key) {
  m_record = record;
  m_key = key;
  std::uint16_t name[257];
  std::uint32_t n = 0;
  if (parent == nullptr) {
    name[0] = '/';
    name[1] = 0;
    n = 1;
  } else {
    n = HostName(key, name);
  }
  return Init(parent, STR_UTF16, name, OBJECT_DIR, n, STRType(0), nullptr, 0);
}

std::uint32_t CHfsDir::CompareName(STRType type, const void* name, std::uint32_t length) {
  return CompareWithKey(m_pVolume, m_pStrings, m_key, type, name, length);
}

std::uint32_t CHfsDir::GetInfo(t_FileInfo* info) { return m_pVolume->MakeFileInfo(&m_record, nullptr, m_key, info); }

std::uint32_t CHfsDir::ApplyInfo(std::uint8_t* record, const t_FileInfo* info, std::uint32_t fieldMask) {
  const std::int16_t type = std::int16_t(zbits::GetBE16(record));
  // Folder and file records hold their dates at the same offsets.
  auto* f = reinterpret_cast<HfsFileRecord*>(record);
  if (type == kHfsFileRecord && (fieldMask & 0x01)) {
    // The read-only attribute locks the file, and clearing it unlocks it.
    std::uint32_t flags = f->flags;
    flags = (std::uint32_t(info->attributes) & FILE_ATTR_READONLY) ? flags | 1 : flags & ~1u;
    f->flags = std::uint16_t(flags);
  }
  if (fieldMask & 0x08) f->createDate = FileTimeToHfsDate(info->creationTime);
  if (fieldMask & 0x10) f->accessDate = FileTimeToHfsDate(info->lastAccessTime);
  if (fieldMask & 0x04) f->contentModDate = FileTimeToHfsDate(info->lastWriteTime);
  return 0;
}

std::uint32_t CHfsDir::SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) {
  ZYNK_RETURN_IF_ERROR(m_pVolume->CheckChange());
  if (m_pVolume->IsReservedCnid(GetId())) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  const std::uint32_t id = GetId();
  return m_pVolume->UpdateCatalogRecord(m_key, [&](std::uint8_t* r, std::uint32_t length) -> std::uint32_t {
    auto* f = reinterpret_cast<HfsFolderRecord*>(r);
    if (length != sizeof *f || f->recordType != kHfsFolderRecord || f->folderId != id) {
      return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    ZYNK_RETURN_IF_ERROR(ApplyInfo(r, info, fieldMask));
    m_record = *f;
    return 0;
  });
}

std::uint32_t CHfsDir::Flush(bool release) {
  if (release) delete this;
  return 0;
}

std::uint32_t CHfsDir::Lookup(STRType type, const void* name, std::uint32_t length, HfsCatalogKey* key,
                              std::uint8_t* record, std::uint32_t* recordLength) {
  ZYNK_RETURN_IF_ERROR(m_pVolume->BuildCatalogKey(GetId(), type, name, length, key));
  return m_pVolume->GetCatalogRecord(*key, record, recordLength);
}

std::uint32_t CHfsDir::OpenChild(const HfsCatalogKey& key, const std::uint8_t* record, CFSObject** out) {
  const bool folder = std::int16_t(zbits::GetBE16(record)) == kHfsFolderRecord;
  const std::uint32_t id = folder ? std::uint32_t(reinterpret_cast<const HfsFolderRecord*>(record)->folderId)
                                  : std::uint32_t(reinterpret_cast<const HfsFileRecord*>(record)->fileId);
  // One open object per entry: an open child of this entry is reused.
  for (CFSObject* p = folder ? m_pOpenDirs : m_pOpenFiles; p != nullptr; p = p->GetNext()) {
    if (folder ? p->GetId() == id : std::memcmp(&static_cast<CHfsFile*>(p)->OwnKey(), &key, 8 + 2u * key.nameLength) == 0) {
      *out = p;
      return 0;
    }
  }
  if (folder) {
    ZYNK_RETURN_IF_ERROR(RefuseAncestor(id));
    auto* dir = new (m_pMemoryManager) CHfsDir(m_pMemoryManager, m_pStrings, m_pVolume);
    if (dir == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    std::uint32_t rc = dir->Load(this, *reinterpret_cast<const HfsFolderRecord*>(record), key);
    if (rc != 0) {
      delete dir;
      return rc;
    }
    AddOpenChild(dir);
    *out = dir;
    return 0;
  }
  auto* file = new (m_pMemoryManager) CHfsFile(m_pMemoryManager, m_pStrings, m_pVolume);
  if (file == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = file->Load(this, *reinterpret_cast<const HfsFileRecord*>(record), key);
  if (rc != 0) {
    delete file;
    return rc;
  }
  AddOpenChild(file);
  *out = file;
  return 0;
}

std::uint32_t CHfsDir::OpenObject(STRType type, const void* name, std::uint32_t length, CFSObject** out,
                                  t_FileInfo* info) {
  HfsCatalogKey key{};
  std::uint8_t record[520];
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(Lookup(type, name, length, &key, record, &n));
  ZYNK_RETURN_IF_ERROR(OpenChild(key, record, out));
  return info != nullptr ? (*out)->GetInfo(info) : 0;
}

std::uint32_t CHfsDir::OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  HfsCatalogKey key{};
  std::uint8_t record[520];
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(Lookup(type, name, length, &key, record, &n));
  if (std::int16_t(zbits::GetBE16(record)) != kHfsFolderRecord) return ZYNK_ERR_NOT_FOUND;
  return OpenChild(key, record, out);
}

std::uint32_t CHfsDir::OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  HfsCatalogKey key{};
  std::uint8_t record[520];
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(Lookup(type, name, length, &key, record, &n));
  if (std::int16_t(zbits::GetBE16(record)) != kHfsFileRecord) return ZYNK_ERR_NOT_FOUND;
  return OpenChild(key, record, out);
}

std::uint32_t CHfsDir::CloseFile(CFSObject* child) {
  // The file's pending record goes to the catalog before the object goes.
  std::uint32_t rc = child != nullptr ? child->Flush(false) : ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  std::uint32_t closed = CDir::CloseFile(child);
  return rc != 0 ? rc : closed;
}

std::uint32_t CHfsDir::CreateDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  ZYNK_RETURN_IF_ERROR(m_pVolume->CheckChange());
  HfsCatalogKey key{};
  ZYNK_RETURN_IF_ERROR(m_pVolume->BuildCatalogKey(GetId(), type, name, length, &key));
  CFSObject* made = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->CreateCatalogEntry(this, key, true, out != nullptr ? &made : nullptr));
  if (out != nullptr) *out = made;
  return 0;
}

std::uint32_t CHfsDir::CreateFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  ZYNK_RETURN_IF_ERROR(m_pVolume->CheckChange());
  HfsCatalogKey key{};
  ZYNK_RETURN_IF_ERROR(m_pVolume->BuildCatalogKey(GetId(), type, name, length, &key));
  CFSObject* made = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->CreateCatalogEntry(this, key, false, out != nullptr ? &made : nullptr));
  if (out != nullptr) *out = made;
  return 0;
}

std::uint32_t CHfsDir::Delete(STRType type, const void* name, std::uint32_t length) {
  ZYNK_RETURN_IF_ERROR(m_pVolume->CheckChange());
  HfsCatalogKey key{};
  ZYNK_RETURN_IF_ERROR(m_pVolume->BuildCatalogKey(GetId(), type, name, length, &key));
  for (CFSObject* p = m_pOpenFiles; p != nullptr; p = p->GetNext()) {
    if (p->CompareName(type, name, length) == 0) return ZYNK_FAIL(ZYNK_ERR_DELETE_OPEN_FILE);
  }
  for (CFSObject* p = m_pOpenDirs; p != nullptr; p = p->GetNext()) {
    if (p->CompareName(type, name, length) == 0) return ZYNK_FAIL(ZYNK_ERR_DELETE_OPEN_DIR);
  }
  return m_pVolume->DeleteCatalogEntry(this, key);
}

std::uint32_t CHfsDir::OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) {
  auto* e = new (m_pMemoryManager) CHfsDirEnum(m_pMemoryManager);
  if (e == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const bool star = maskLength == 1 && (type == STR_UTF16 ? static_cast<const std::uint16_t*>(mask)[0] == '*'
                                                          : static_cast<const char*>(mask)[0] == '*');
  if (mask != nullptr && maskLength != 0 && !star) {
    e->matchAll = false;
    e->mask = static_cast<std::uint16_t*>(m_pMemoryManager->Malloc((maskLength + 1) * 2 + 2));
    if (e->mask == nullptr) {
      delete e;
      return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
    if (type == STR_UTF16) {
      std::memcpy(e->mask, mask, maskLength * 2u);
      e->maskLength = maskLength;
    } else {
      m_pStrings->Convert(type, mask, maskLength, e->mask, maskLength + 1, &e->maskLength);
    }
    e->mask[e->maskLength] = 0;
  }
  *out = e;
  return 0;
}

CHfsDirEnum::~CHfsDirEnum() {
  if (mask != nullptr) m_pMemoryManager->Free(mask);
}

std::uint32_t CHfsDir::GetNextEntry(CEnum* base, t_FileInfo* info) {
  auto* e = static_cast<CHfsDirEnum*>(base);
  if (e == nullptr || info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (e->m_bEnded) return ZYNK_ERR_NOT_FOUND;
  for (std::uint32_t guard = 0; guard < 0x1000000; ++guard) {
    HfsCatalogKey key{};
    std::uint8_t record[520];
    std::uint32_t length = 0;
    // Each step searches again from the last name returned, so other
    // catalog work between two steps does not lose the place.
    std::uint32_t rc = m_pVolume->NextFolderEntry(GetId(), e->m_bStarted ? &e->last : nullptr, &key, record, &length);
    if (rc != 0) {
      e->m_bEnded = true;
      return rc;
    }
    e->m_bStarted = true;
    e->last = key;
    ZYNK_RETURN_IF_ERROR(m_pVolume->MakeFileInfo(record, nullptr, key, info));
    // Names a host would take for path steps are not listed.
    const auto* n = reinterpret_cast<const std::uint16_t*>(info->name);
    if ((info->nameLength == 1 && n[0] == '.') || (info->nameLength == 2 && n[0] == '.' && n[1] == '.') ||
        info->nameLength == 0) {
      continue;
    }
    if (!e->matchAll &&
        m_pStrings->MatchnMask(STR_UTF16, info->name, e->mask, info->nameLength, 0) != 0) {
      continue;
    }
    e->SetPosition(e->GetPosition() + 1);
    return 0;
  }
  return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
}

std::uint32_t CHfsDir::GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) {
  HfsCatalogKey key{};
  std::uint8_t record[520];
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(Lookup(type, name, length, &key, record, &n));
  return m_pVolume->MakeFileInfo(record, nullptr, key, info);
}

std::uint32_t CHfsDir::SetEntryInfo(STRType type, const void* name, std::uint32_t length, const t_FileInfo* info,
                                    std::uint32_t fieldMask) {
  ZYNK_RETURN_IF_ERROR(m_pVolume->CheckChange());
  HfsCatalogKey key{};
  std::uint8_t record[520];
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(Lookup(type, name, length, &key, record, &n));
  const bool folder = std::int16_t(zbits::GetBE16(record)) == kHfsFolderRecord;
  const std::uint32_t id = folder ? std::uint32_t(reinterpret_cast<HfsFolderRecord*>(record)->folderId)
                                  : std::uint32_t(reinterpret_cast<HfsFileRecord*>(record)->fileId);
  // The same protection as the object's own SetInfo.
  if (m_pVolume->IsReservedCnid(id)) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  return m_pVolume->UpdateCatalogRecord(key, [&](std::uint8_t* r, std::uint32_t) -> std::uint32_t {
    ZYNK_RETURN_IF_ERROR(ApplyInfo(r, info, fieldMask));
    // An open object of the entry sees the change.
    for (CFSObject* p = folder ? m_pOpenDirs : m_pOpenFiles; p != nullptr; p = p->GetNext()) {
      if (p->GetId() != id) continue;
      if (folder) {
        std::memcpy(&static_cast<CHfsDir*>(p)->Record(), r, sizeof(HfsFolderRecord));
      } else if (CHfsForkRecord* fr = static_cast<CHfsFile*>(p)->Fork()) {
        std::memcpy(&fr->record, r, 88);
      }
    }
    return 0;
  });
}

std::uint32_t CHfsDir::Rename(STRType type, const void* oldName, std::uint32_t oldLength, STRType newType,
                              CFSObject* target, const void* newName, std::uint32_t newLength) {
  ZYNK_RETURN_IF_ERROR(m_pVolume->CheckChange());
  auto* to = target != nullptr ? static_cast<CHfsDir*>(target) : this;
  HfsCatalogKey oldKey{}, newKey{};
  ZYNK_RETURN_IF_ERROR(m_pVolume->BuildCatalogKey(GetId(), type, oldName, oldLength, &oldKey));
  ZYNK_RETURN_IF_ERROR(m_pVolume->BuildCatalogKey(to->GetId(), newType, newName, newLength, &newKey));
  CFSObject* open = FindOpenChild(type, oldName, oldLength, -1);
  return m_pVolume->MoveCatalogEntry(this, oldKey, open, to, newKey, false);
}

std::uint32_t CHfsDir::GetIdByName(STRType type, const void* name, std::uint32_t length, std::uint32_t* number) {
  HfsCatalogKey key{};
  std::uint8_t record[520];
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(Lookup(type, name, length, &key, record, &n));
  *number = std::int16_t(zbits::GetBE16(record)) == kHfsFolderRecord
                ? std::uint32_t(reinterpret_cast<HfsFolderRecord*>(record)->folderId)
                : std::uint32_t(reinterpret_cast<HfsFileRecord*>(record)->fileId);
  return 0;
}

std::uint32_t CHfsDir::CountEntries(bool* empty, std::uint32_t* directories, std::uint32_t* files) {
  return m_pVolume->CountFolderEntries(GetId(), empty, directories, files);
}

// ---------------------------------------------------------------- files

CHfsFile::~CHfsFile() {
  if (m_pFork != nullptr) m_pVolume->ReleaseForkRecord(m_pFork);
}

std::uint32_t CHfsFile::Load(CHfsDir* parent, const HfsFileRecord& record, const HfsCatalogKey& key) {
  m_nParentId = parent->GetId();
  m_ownKey = key;
  const HfsFileRecord* source = &record;
  HfsFileRecord target{};
  HfsCatalogKey targetKey = key;
  std::uint32_t forkParent = m_nParentId;
  if (m_pVolume->IsHardLink(record)) {
    ZYNK_RETURN_IF_ERROR(m_pVolume->GetLinkTarget(record.permissions.special, &target, &targetKey));
    m_bLink = true;
    m_linkRecord = record;
    source = &target;
    forkParent = m_pVolume->GetPrivateId();
  }
  // The size may not pass what the fork's blocks hold, nor the fork have
  // more blocks than the volume: a larger size would be read past the data.
  const HfsForkData& data = source->dataFork;
  const std::uint64_t blocks = std::uint32_t(data.totalBlocks);
  if (blocks > m_pVolume->GetTotalBlocks() ||
      std::uint64_t(data.logicalSize) > (blocks << m_pVolume->GetBlockShift())) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  CHfsForkRecord* fork = m_pVolume->FindForkRecord(source->fileId);
  if (fork != nullptr) {
    ++fork->refs;
  } else {
    fork = m_pVolume->AddForkRecord(source->fileId);
    if (fork == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    fork->record = *source;
    fork->key = targetKey;
    fork->parentId = forkParent;
  }
  m_pFork = fork;
  std::uint16_t name[257];
  std::uint32_t n = HostName(key, name);
  return Init(parent, STR_UTF16, name, OBJECT_FILE, n, STRType(0), nullptr, 0);
}

std::uint32_t CHfsFile::CompareName(STRType type, const void* name, std::uint32_t length) {
  return CompareWithKey(m_pVolume, m_pStrings, m_ownKey, type, name, length);
}

std::uint32_t CHfsFile::GetInfo(t_FileInfo* info) {
  // A link shows its own name, CNID and dates with the target's size and
  // link count.
  if (m_bLink) return m_pVolume->MakeFileInfo(&m_linkRecord, &m_pFork->record, m_ownKey, info);
  return m_pVolume->MakeFileInfo(&m_pFork->record, nullptr, m_ownKey, info);
}

std::uint32_t CHfsFile::SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) {
  ZYNK_RETURN_IF_ERROR(m_pVolume->CheckChange());
  if (m_pVolume->IsReservedCnid(GetId())) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  ZYNK_RETURN_IF_ERROR(m_pFork->WriteBack());
  CHfsForkRecord* fork = m_pFork;
  const std::uint32_t id = GetId();
  return m_pVolume->UpdateCatalogRecord(fork->key, [&](std::uint8_t* r, std::uint32_t length) -> std::uint32_t {
    auto* f = reinterpret_cast<HfsFileRecord*>(r);
    if (length != sizeof *f || f->recordType != kHfsFileRecord || f->fileId != id) {
      return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    std::uint32_t flags = f->flags;
    if (fieldMask & 0x01) {
      flags = (std::uint32_t(info->attributes) & FILE_ATTR_READONLY) ? flags | 1 : flags & ~1u;
      f->flags = std::uint16_t(flags);
    }
    if (fieldMask & 0x08) f->createDate = FileTimeToHfsDate(info->creationTime);
    if (fieldMask & 0x10) f->accessDate = FileTimeToHfsDate(info->lastAccessTime);
    if (fieldMask & 0x04) f->contentModDate = FileTimeToHfsDate(info->lastWriteTime);
    std::memcpy(&fork->record, f, 88);
    return 0;
  });
}

std::uint32_t CHfsFile::Flush(bool release) {
  std::uint32_t rc = m_pFork != nullptr ? m_pFork->WriteBack() : 0;
  if (release) delete this;
  return rc;
}

std::uint32_t CHfsFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) {
  std::uint64_t s = m_pFork->record.dataFork.logicalSize;
  if (size != nullptr) *size = s;
  if (validSize != nullptr) *validSize = s;
  return 0;
}

std::uint32_t CHfsFile::SetSize(const std::uint64_t* size, const std::uint64_t*) {
  ZYNK_RETURN_IF_ERROR(m_pVolume->CheckChange());
  if (size == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  return m_pFork->SetSize(*size);
}

std::uint32_t CHfsFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) {
  if (position == nullptr || done == nullptr || buffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  return m_pFork->ReadWrite(*position, buffer, length, done, false);
}

std::uint32_t CHfsFile::Write(const std::uint64_t* position, std::uint32_t* done, const void* data,
                              std::uint32_t length) {
  if (position == nullptr || done == nullptr || data == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *done = 0;
  ZYNK_RETURN_IF_ERROR(m_pVolume->CheckChange());
  return m_pFork->ReadWrite(*position, const_cast<void*>(data), length, done, true);
}

std::uint32_t CHfsFile::MapClusters(const std::uint64_t* vcn, bool allocate, std::uint32_t* length,
                                    std::uint64_t* lcn) {
  if (allocate || m_pVolume->IsReadOnly()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (vcn == nullptr || length == nullptr || lcn == nullptr || *vcn > 0xFFFFFFFFu) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  std::uint32_t physical = 0, left = 0;
  ZYNK_RETURN_IF_ERROR(m_pVolume->MapForkBlock(&m_pFork->runs, &m_pFork->record.dataFork, kHfsDataFork,
                                               m_pFork->Cnid(), std::uint32_t(*vcn), &physical, &left));
  *lcn = physical;
  *length = left;
  return 0;
}

}  // namespace ZYNK
