// The catalog: keys of host names, folder and file records, folder walks,
// creation, deletion and moves with their thread records, hard links
// through the private-data folder, and directory-entry records.
#include <cstdio>
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"
#include "ZYNK_SDK/src/hfs/HfsNames.h"

namespace ZYNK {

namespace {
const char kPrivateName[] = "HFS+ Private Data";
constexpr std::uint32_t kPrivateLength = 17;

bool IsPrivateUnits(const std::uint16_t* u, std::uint32_t n) {
  if (n != kPrivateLength) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (u[i] != std::uint16_t(kPrivateName[i])) return false;
  }
  return true;
}

bool IsStoredPrivateName(const HfsCatalogKey& key) {
  if (key.nameLength != kPrivateLength + 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (key.name[i] != 0) return false;
  }
  for (std::uint32_t i = 0; i < kPrivateLength; ++i) {
    if (key.name[4 + i] != std::uint16_t(kPrivateName[i])) return false;
  }
  return true;
}

const std::uint8_t* KeyBytes(const HfsCatalogKey& key) { return reinterpret_cast<const std::uint8_t*>(&key); }
}  // namespace

std::uint32_t CHfsFS::KeyFromUnits(std::uint32_t parent, const std::uint16_t* units, std::uint32_t length,
                                   HfsCatalogKey* key) {
  if (length > 255) return ZYNK_ERR_NAME_LENGTH;
  std::memset(key, 0, sizeof *key);
  key->parentId = parent;
  key->nameLength = std::uint16_t(length);
  key->keyLength = std::uint16_t(6 + 2 * length);
  for (std::uint32_t i = 0; i < length; ++i) key->name[i] = units[i];
  return 0;
}

std::uint32_t CHfsFS::BuildCatalogKey(std::uint32_t parent, STRType type, const void* name, std::uint32_t length,
                                      HfsCatalogKey* key) {
  if (name == nullptr || GetCharSize(type) == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (length == 0xFFFFFFFF) length = m_pStrings->strlen(type, name);
  std::uint16_t host[257];
  std::uint32_t n = 0;
  if (type == STR_UTF16) {
    if (length > 255) return ZYNK_ERR_NAME_LENGTH;
    std::memcpy(host, name, length * 2u);
    n = length;
  } else {
    if (length > 1020) return ZYNK_ERR_NAME_LENGTH;
    if (m_pStrings->Convert(type, name, length, host, 256, &n) != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
    if (n > 255) return ZYNK_ERR_NAME_LENGTH;
  }
  if (n == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  std::uint16_t stored[256];
  std::uint32_t m = 0;
  if (!HfsNameFromHost(host, n, stored, &m, 255)) return ZYNK_ERR_NAME_LENGTH;
  if (parent == kHfsRootFolderId && IsPrivateUnits(stored, m)) {
    std::uint16_t full[21] = {0, 0, 0, 0};
    for (std::uint32_t i = 0; i < kPrivateLength; ++i) full[4 + i] = stored[i];
    return KeyFromUnits(parent, full, 21, key);
  }
  return KeyFromUnits(parent, stored, m, key);
}

std::uint32_t CHfsFS::GetCatalogRecord(const HfsCatalogKey& key, void* record, std::uint32_t* length) {
  ZYNK_RETURN_IF_ERROR(m_pCatalog->Find(KeyBytes(key), record, 520, length));
  std::int16_t type = std::int16_t(zbits::GetBE16(record));
  if (!((type == kHfsFolderRecord && *length == sizeof(HfsFolderRecord)) ||
        (type == kHfsFileRecord && *length == sizeof(HfsFileRecord)))) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  return 0;
}

bool CHfsFS::IsHardLink(const HfsFileRecord& r) const {
  return m_nPrivateId != 0 && r.fileType == kHfsHardLinkType && r.fileCreator == kHfsHardLinkCreator &&
         (r.createDate == m_nPrivateDate || r.createDate == 0);
}

std::uint32_t CHfsFS::GetLinkTarget(std::uint32_t number, HfsFileRecord* record, HfsCatalogKey* key) {
  if (m_nPrivateId == 0) return ZYNK_ERR_NOT_FOUND;
  char text[24];
  int n = std::snprintf(text, sizeof text, "iNode%u", number);
  std::uint16_t units[24];
  for (int i = 0; i < n; ++i) units[i] = std::uint16_t(text[i]);
  ZYNK_RETURN_IF_ERROR(KeyFromUnits(m_nPrivateId, units, std::uint32_t(n), key));
  std::uint8_t buffer[520];
  std::uint32_t length = 0;
  ZYNK_RETURN_IF_ERROR(m_pCatalog->Find(KeyBytes(*key), buffer, sizeof buffer, &length));
  if (length != sizeof(HfsFileRecord) || std::int16_t(zbits::GetBE16(buffer)) != kHfsFileRecord) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  std::memcpy(record, buffer, sizeof *record);
  return 0;
}

std::uint32_t CHfsFS::MakeFileInfo(const void* record, const HfsFileRecord* target, const HfsCatalogKey& key,
                                   t_FileInfo* info) {
  std::memset(info, 0, sizeof *info);
  const std::int16_t type = std::int16_t(zbits::GetBE16(record));
  std::uint32_t create = 0, access = 0, modify = 0;
  if (type == kHfsFolderRecord) {
    const auto* f = static_cast<const HfsFolderRecord*>(record);
    info->attributes = FILE_ATTR_DIRECTORY;
    info->fsFlags = std::uint32_t(f->flags);
    info->objectId = std::uint32_t(f->folderId);
    info->linkCount = 1;
    create = f->createDate, access = f->accessDate, modify = f->contentModDate;
    if (IsStoredPrivateName(key) && key.parentId == kHfsRootFolderId) {
      info->attributes = FILE_ATTR_DIRECTORY | FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM;
    }
  } else if (type == kHfsFileRecord) {
    const auto* f = static_cast<const HfsFileRecord*>(record);
    info->attributes = (std::uint32_t(f->flags) & 1) ? FILE_ATTR_READONLY : 0;
    info->fsFlags = std::uint32_t(f->flags);
    info->objectId = std::uint32_t(f->fileId);
    info->linkCount = 1;
    info->size = std::uint64_t(f->dataFork.logicalSize);
    HfsFileRecord found{};
    if (IsHardLink(*f)) {
      HfsCatalogKey tkey{};
      if (target == nullptr && GetLinkTarget(f->permissions.special, &found, &tkey) == 0) target = &found;
      if (target != nullptr) {
        info->linkCount = std::uint16_t(std::uint32_t(target->permissions.special) & 0xFFFF);
        info->size = std::uint64_t(target->dataFork.logicalSize);
      }
    }
    create = f->createDate, access = f->accessDate, modify = f->contentModDate;
  } else {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  // Catalog dates are UTC.
  info->creationTime = HfsDateToFileTime(create);
  info->lastAccessTime = HfsDateToFileTime(access);
  info->lastWriteTime = HfsDateToFileTime(modify);
  info->strType = STR_UTF16;
  std::uint16_t units[255];
  std::uint32_t n = key.nameLength > 255 ? 255u : std::uint32_t(key.nameLength);
  for (std::uint32_t i = 0; i < n; ++i) units[i] = key.name[i];
  std::uint16_t host[257];
  std::uint32_t hl = 0;
  if (IsStoredPrivateName(key)) {
    for (std::uint32_t i = 0; i < kPrivateLength; ++i) host[i] = std::uint16_t(kPrivateName[i]);
    hl = kPrivateLength;
  } else {
    (void)HfsNameToHost(units, n, host, &hl, 256);
    if (hl > 256) hl = 256;
  }
  host[hl] = 0;
  std::memcpy(info->name, host, (hl + 1) * 2u);
  info->nameLength = std::uint16_t(hl);
  return 0;
}

std::uint32_t CHfsFS::NextFolderEntry(std::uint32_t folder, const HfsCatalogKey* after, HfsCatalogKey* key,
                                      std::uint8_t* record, std::uint32_t* length) {
  std::uint32_t rc = 0;
  if (after == nullptr) {
    HfsCatalogKey thread{};
    (void)KeyFromUnits(folder, nullptr, 0, &thread);
    rc = m_pCatalog->Find(KeyBytes(thread), record, 520, length);
    if (rc != 0 || std::int16_t(zbits::GetBE16(record)) != kHfsFolderThread) return ZYNK_ERR_NOT_FOUND;
  } else {
    rc = m_pCatalog->Find(KeyBytes(*after), record, 520, length);
    if (rc != 0 && rc != ZYNK_ERR_NOT_FOUND) return rc;
  }
  for (std::uint32_t guard = 0; guard < 0x1000000; ++guard) {
    ZYNK_RETURN_IF_ERROR(m_pCatalog->Next(1, record, 520, length, reinterpret_cast<std::uint8_t*>(key), sizeof *key));
    if (key->keyLength < 6 || key->keyLength > 516) continue;
    if (key->parentId != folder) return ZYNK_ERR_NOT_FOUND;
    std::int16_t type = std::int16_t(zbits::GetBE16(record));
    if ((type == kHfsFolderRecord && *length >= 88) || (type == kHfsFileRecord && *length >= 248)) return 0;
  }
  return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
}

std::uint32_t CHfsFS::CountFolderEntries(std::uint32_t folder, bool* empty, std::uint32_t* folders,
                                         std::uint32_t* files) {
  if (empty != nullptr) *empty = true;
  std::uint32_t nf = 0, nd = 0;
  HfsCatalogKey key{};
  std::uint8_t record[520];
  std::uint32_t length = 0;
  std::uint32_t rc = NextFolderEntry(folder, nullptr, &key, record, &length);
  for (std::uint32_t guard = 0; rc == 0 && guard < 0x1000000; ++guard) {
    if (empty != nullptr) *empty = false;
    if (folders == nullptr && files == nullptr) return 0;
    if (std::int16_t(zbits::GetBE16(record)) == kHfsFolderRecord) ++nd; else ++nf;
    HfsCatalogKey after = key;
    rc = NextFolderEntry(folder, &after, &key, record, &length);
  }
  if (rc != 0 && rc != ZYNK_ERR_NOT_FOUND) return rc;
  if (folders != nullptr) *folders = nd;
  if (files != nullptr) *files = nf;
  return 0;
}

std::uint32_t CHfsFS::AdjustValence(CHfsDir* folder, int delta) {
  if (folder == nullptr) return 0;
  const std::uint32_t id = folder->GetId();
  return UpdateCatalogRecord(folder->Key(), [&](std::uint8_t* record, std::uint32_t length) -> std::uint32_t {
    auto* f = reinterpret_cast<HfsFolderRecord*>(record);
    if (length != sizeof *f || f->recordType != kHfsFolderRecord || f->folderId != id) {
      return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    std::uint32_t v = f->valence;
    f->valence = delta < 0 ? (v > 0 ? v - 1 : 0) : v + 1;
    f->contentModDate = HfsDateNow();
    std::memcpy(&folder->Record(), f, sizeof *f);
    return 0;
  });
}

namespace {
void SetEncodingBit(HfsVolumeHeader* h, std::uint32_t encoding, std::uint32_t* flags) {
  int bit = encoding == 140 ? 49 : encoding == 152 ? 48 : encoding <= 63 ? int(encoding) : -1;
  if (bit < 0) return;
  std::uint64_t map = h->encodingsBitmap;
  if (map & (1ULL << bit)) return;
  h->encodingsBitmap = map | (1ULL << bit);
  *flags |= 1;
}
}  // namespace

std::uint32_t CHfsFS::CreateCatalogEntry(CHfsDir* parent, const HfsCatalogKey& key, bool folder, CFSObject** out) {
  ZYNK_RETURN_IF_ERROR(CheckChange());
  CFSObject* created = nullptr;
  std::uint32_t rc = InTransaction([&]() -> std::uint32_t {
    if (std::uint32_t(parent->Record().valence) >= 0xFFFFFFFE) {
      return ZYNK_FAIL(folder ? ZYNK_ERR_CANT_MKDIR : ZYNK_ERR_CANT_CREATE_FILE);
    }
    std::uint8_t existing[520];
    std::uint32_t length = 0;
    std::uint32_t found = m_pCatalog->Find(KeyBytes(key), existing, sizeof existing, &length);
    if (found == 0) return ZYNK_ERR_EXISTS;
    if (found != ZYNK_ERR_NOT_FOUND) return found;
    std::uint16_t units[255];
    for (std::uint32_t i = 0; i < key.nameLength; ++i) units[i] = key.name[i];
    const std::uint32_t encoding = HfsGetTextEncoding(units, key.nameLength, 0, nullptr, nullptr);
    SetEncodingBit(m_pHeader, encoding, &m_nFlags);
    // Thread record under the new CNID; a CNID still in use after the
    // numbers wrapped is skipped.
    HfsThreadRecord thread{};
    thread.recordType = std::uint16_t(folder ? kHfsFolderThread : kHfsFileThread);
    thread.parentId = key.parentId;
    thread.nameLength = key.nameLength;
    std::memcpy(thread.name, key.name, 2u * key.nameLength);
    const std::uint32_t threadLength = 10 + 2u * key.nameLength;
    std::uint32_t cnid = 0;
    for (std::uint32_t tries = 0;; ++tries) {
      cnid = m_pHeader->nextCatalogId;
      if (cnid < kHfsFirstUserId) cnid = kHfsFirstUserId;
      if (cnid == 0xFFFFFFFF) {
        m_pHeader->nextCatalogId = kHfsFirstUserId;
        m_pHeader->attributes = std::uint32_t(m_pHeader->attributes) | kHfsAttrCnidsReused;
      } else {
        m_pHeader->nextCatalogId = cnid + 1;
      }
      m_nFlags |= 1;
      HfsCatalogKey tkey{};
      (void)KeyFromUnits(cnid, nullptr, 0, &tkey);
      std::uint32_t r = m_pCatalog->Insert(KeyBytes(tkey), &thread, threadLength);
      if (r == 0) break;
      if (r != ZYNK_ERR_EXISTS || (std::uint32_t(m_pHeader->attributes) & kHfsAttrCnidsReused) == 0 ||
          tries > 1000000) {
        return r == ZYNK_ERR_EXISTS ? ZYNK_FAIL(ZYNK_ERR_EXISTS) : r;
      }
    }
    const std::uint32_t now = HfsDateNow();
    std::uint8_t record[248]{};
    std::uint32_t length2 = 0;
    if (folder) {
      auto* f = reinterpret_cast<HfsFolderRecord*>(record);
      f->recordType = std::uint16_t(kHfsFolderRecord);
      f->folderId = cnid;
      f->createDate = f->contentModDate = f->attributeModDate = f->accessDate = now;
      f->permissions = parent->Record().permissions;
      f->permissions.special = 1;
      f->textEncoding = encoding;
      length2 = sizeof *f;
      m_pHeader->folderCount = m_pHeader->folderCount + 1;
    } else {
      auto* f = reinterpret_cast<HfsFileRecord*>(record);
      f->recordType = std::uint16_t(kHfsFileRecord);
      f->flags = 2;
      f->fileId = cnid;
      f->createDate = f->contentModDate = f->attributeModDate = f->accessDate = now;
      f->permissions = parent->Record().permissions;
      f->permissions.special = 1;
      f->permissions.fileMode = std::uint16_t((std::uint16_t(f->permissions.fileMode) & 0x0FFF & ~0111) | 0x8000);
      f->textEncoding = encoding;
      length2 = sizeof *f;
      m_pHeader->fileCount = m_pHeader->fileCount + 1;
    }
    ZYNK_RETURN_IF_ERROR(m_pCatalog->Insert(KeyBytes(key), record, length2));
    ZYNK_RETURN_IF_ERROR(AdjustValence(parent, +1));
    if (out != nullptr) ZYNK_RETURN_IF_ERROR(parent->OpenChild(key, record, &created));
    return 0;
  });
  if (rc != 0 && created != nullptr) {
    (void)(created->GetObjectType() == OBJECT_DIR ? parent->CloseDir(created) : parent->CloseFile(created));
    created = nullptr;
  }
  if (out != nullptr) *out = rc == 0 ? created : nullptr;
  return rc;
}

std::uint32_t CHfsFS::RemoveFolderContent(CHfsDir* folder) {
  if (folder->HasOpenChildren()) return ZYNK_FAIL(ZYNK_ERR_DIR_NOT_EMPTY);
  for (std::uint32_t guard = 0; guard < 0x1000000; ++guard) {
    HfsCatalogKey key{};
    std::uint8_t record[520];
    std::uint32_t length = 0;
    std::uint32_t rc = NextFolderEntry(folder->GetId(), nullptr, &key, record, &length);
    if (rc == ZYNK_ERR_NOT_FOUND) return 0;
    ZYNK_RETURN_IF_ERROR(rc);
    ZYNK_RETURN_IF_ERROR(DeleteCatalogEntry(folder, key));
  }
  return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
}

std::uint32_t CHfsFS::DeleteCatalogEntry(CHfsDir* parent, const HfsCatalogKey& key) {
  ZYNK_RETURN_IF_ERROR(CheckChange());
  return InTransaction([&]() -> std::uint32_t {
    std::uint8_t record[520];
    std::uint32_t length = 0;
    ZYNK_RETURN_IF_ERROR(GetCatalogRecord(key, record, &length));
    std::uint32_t cnid = 0;
    if (std::int16_t(zbits::GetBE16(record)) == kHfsFileRecord) {
      auto* f = reinterpret_cast<HfsFileRecord*>(record);
      cnid = f->fileId;
      if (IsReservedCnid(cnid)) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
      if (FindForkRecord(cnid) != nullptr) return ZYNK_FAIL(ZYNK_ERR_DELETE_OPEN_FILE);
      const bool link = IsHardLink(*f);
      ZYNK_RETURN_IF_ERROR(SetForkSize(nullptr, &f->dataFork, kHfsDataFork, cnid, 0));
      ZYNK_RETURN_IF_ERROR(SetForkSize(nullptr, &f->resourceFork, kHfsResourceFork, cnid, 0));
      m_pHeader->fileCount = m_pHeader->fileCount - 1;
      if (link) {
        // The link's target loses one link, and goes with its last one.
        HfsFileRecord target{};
        HfsCatalogKey tkey{};
        std::uint32_t t = GetLinkTarget(f->permissions.special, &target, &tkey);
        if (t == 0) {
          std::uint32_t links = target.permissions.special;
          if (links > 1) {
            target.permissions.special = links - 1;
            std::uint32_t l = 0;
            std::uint8_t tmp[520];
            ZYNK_RETURN_IF_ERROR(m_pCatalog->Find(KeyBytes(tkey), tmp, sizeof tmp, &l));
            ZYNK_RETURN_IF_ERROR(m_pCatalog->ReplaceData(&target, sizeof target));
          } else if (FindForkRecord(target.fileId) == nullptr) {
            ZYNK_RETURN_IF_ERROR(SetForkSize(nullptr, &target.dataFork, kHfsDataFork, target.fileId, 0));
            ZYNK_RETURN_IF_ERROR(SetForkSize(nullptr, &target.resourceFork, kHfsResourceFork, target.fileId, 0));
            ZYNK_RETURN_IF_ERROR(m_pCatalog->Delete(KeyBytes(tkey)));
            HfsCatalogKey thread{};
            (void)KeyFromUnits(target.fileId, nullptr, 0, &thread);
            ZYNK_RETURN_IF_ERROR(m_pCatalog->Delete(KeyBytes(thread)));
            m_pHeader->fileCount = m_pHeader->fileCount - 1;
            // The private folder's count.
            HfsCatalogKey pkey{};
            std::uint16_t full[21] = {0, 0, 0, 0};
            for (std::uint32_t i = 0; i < kPrivateLength; ++i) full[4 + i] = std::uint16_t(kPrivateName[i]);
            (void)KeyFromUnits(kHfsRootFolderId, full, 21, &pkey);
            ZYNK_RETURN_IF_ERROR(UpdateCatalogRecord(pkey, [](std::uint8_t* r, std::uint32_t) -> std::uint32_t {
              auto* pf = reinterpret_cast<HfsFolderRecord*>(r);
              if (pf->recordType != kHfsFolderRecord) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
              if (pf->valence > 0) pf->valence = pf->valence - 1;
              return 0;
            }));
          }
        } else if (t != ZYNK_ERR_NOT_FOUND) {
          return t;
        }
      }
    } else {
      auto* f = reinterpret_cast<HfsFolderRecord*>(record);
      cnid = f->folderId;
      if (IsReservedCnid(cnid)) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
      // Content first, through a directory object of the folder.
      CFSObject* object = nullptr;
      CFSObject* open = nullptr;
      for (CFSObject* p = parent->GetOpenDirs(); p != nullptr; p = p->GetNext()) {
        if (static_cast<CHfsDir*>(p)->GetId() == cnid) open = p;
      }
      if (open != nullptr) return ZYNK_FAIL(ZYNK_ERR_DELETE_OPEN_DIR);
      ZYNK_RETURN_IF_ERROR(parent->OpenChild(key, record, &object));
      std::uint32_t rc = RemoveFolderContent(static_cast<CHfsDir*>(object));
      std::uint32_t closed = parent->CloseDir(object);
      ZYNK_RETURN_IF_ERROR(rc);
      ZYNK_RETURN_IF_ERROR(closed);
      m_pHeader->folderCount = m_pHeader->folderCount - 1;
    }
    m_nFlags |= 1;
    ZYNK_RETURN_IF_ERROR(m_pCatalog->Delete(KeyBytes(key)));
    HfsCatalogKey thread{};
    (void)KeyFromUnits(cnid, nullptr, 0, &thread);
    ZYNK_RETURN_IF_ERROR(m_pCatalog->Delete(KeyBytes(thread)));
    return AdjustValence(parent, -1);
  });
}

std::uint32_t CHfsFS::MoveCatalogEntry(CHfsDir* source, const HfsCatalogKey& oldKey, CFSObject* object,
                                       CHfsDir* target, const HfsCatalogKey& newKey, bool volumeName) {
  ZYNK_RETURN_IF_ERROR(CheckChange());
  return InTransaction([&]() -> std::uint32_t {
    std::uint8_t record[520];
    std::uint32_t length = 0;
    ZYNK_RETURN_IF_ERROR(GetCatalogRecord(oldKey, record, &length));
    const bool isFolder = std::int16_t(zbits::GetBE16(record)) == kHfsFolderRecord;
    const std::uint32_t cnid = isFolder ? std::uint32_t(reinterpret_cast<HfsFolderRecord*>(record)->folderId)
                                        : std::uint32_t(reinterpret_cast<HfsFileRecord*>(record)->fileId);
    if (!volumeName && IsReservedCnid(cnid)) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
    std::uint8_t other[520];
    std::uint32_t otherLength = 0;
    std::uint32_t rc = m_pCatalog->Find(reinterpret_cast<const std::uint8_t*>(&newKey), other, sizeof other,
                                        &otherLength);
    if (rc == 0) {
      // Only the entry itself may hold the new key: a change of case.
      std::int16_t t = std::int16_t(zbits::GetBE16(other));
      std::uint32_t id = t == kHfsFolderRecord   ? std::uint32_t(reinterpret_cast<HfsFolderRecord*>(other)->folderId)
                         : t == kHfsFileRecord ? std::uint32_t(reinterpret_cast<HfsFileRecord*>(other)->fileId)
                                               : 0;
      if (id != cnid || std::memcmp(&oldKey, &newKey, 8 + 2u * oldKey.nameLength) == 0) return ZYNK_ERR_EXISTS;
    } else if (rc != ZYNK_ERR_NOT_FOUND) {
      return rc;
    }
    // A folder may not move into its own subtree.
    if (isFolder && !volumeName && target != source) {
      for (CFSObject* p = target; p != nullptr; p = p->GetParent()) {
        if (p->GetId() == cnid) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      }
    }
    std::uint16_t units[255];
    for (std::uint32_t i = 0; i < newKey.nameLength; ++i) units[i] = newKey.name[i];
    SetEncodingBit(m_pHeader, HfsGetTextEncoding(units, newKey.nameLength, 0, nullptr, nullptr), &m_nFlags);
    ZYNK_RETURN_IF_ERROR(m_pCatalog->Delete(reinterpret_cast<const std::uint8_t*>(&oldKey)));
    ZYNK_RETURN_IF_ERROR(m_pCatalog->Insert(reinterpret_cast<const std::uint8_t*>(&newKey), record, length));
    HfsCatalogKey tkey{};
    (void)KeyFromUnits(cnid, nullptr, 0, &tkey);
    ZYNK_RETURN_IF_ERROR(m_pCatalog->Delete(reinterpret_cast<const std::uint8_t*>(&tkey)));
    HfsThreadRecord thread{};
    thread.recordType = std::uint16_t(isFolder ? kHfsFolderThread : kHfsFileThread);
    thread.parentId = newKey.parentId;
    thread.nameLength = newKey.nameLength;
    std::memcpy(thread.name, newKey.name, 2u * newKey.nameLength);
    ZYNK_RETURN_IF_ERROR(m_pCatalog->Insert(reinterpret_cast<const std::uint8_t*>(&tkey), &thread,
                                            10 + 2u * newKey.nameLength));
    // Both folders' counts follow the move.
    if (!volumeName && source != target) {
      ZYNK_RETURN_IF_ERROR(AdjustValence(source, -1));
      ZYNK_RETURN_IF_ERROR(AdjustValence(target, +1));
    }
    if (object != nullptr) {
      std::uint16_t host[257];
      std::uint32_t hl = 0;
      (void)HfsNameToHost(units, newKey.nameLength, host, &hl, 256);
      if (hl > 256) hl = 256;
      ZYNK_RETURN_IF_ERROR(object->SetName(STR_UTF16, host, hl));
      if (object->GetObjectType() == OBJECT_DIR) {
        static_cast<CHfsDir*>(object)->SetKey(newKey);
      } else {
        auto* file = static_cast<CHfsFile*>(object);
        file->SetOwnKey(newKey);
        if (file->Fork() != nullptr && file->Fork()->Cnid() == cnid) {
          file->Fork()->key = newKey;
          file->Fork()->parentId = newKey.parentId;
        }
      }
    }
    return 0;
  });
}

}  // namespace ZYNK
