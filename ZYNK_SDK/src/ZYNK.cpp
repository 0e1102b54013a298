#include "ZYNK_SDK/src/ZYNK.h"

#include <cstring>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/SurfaceVerify.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/arcimage/ArcImageFS.h"
#include "ZYNK_SDK/src/ext2fs/Ext2FS.h"
#include "ZYNK_SDK/src/fatfs/FatFS.h"
#include "ZYNK_SDK/src/hfs/HfsCheck.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"
#include "ZYNK_SDK/src/isofs/IsoFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsCheck.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFormat.h"
#include "ZYNK_SDK/src/reg/RegFS.h"
#include "ZYNK_SDK/src/reiserfs/ReiserFS.h"
#include "ZYNK_SDK/src/sysvfs/SysVFS.h"
#include "ZYNK_SDK/src/zipfs/ZipFS.h"

namespace ZYNK {

namespace {
CFileSystem* CreateNtfs(CMemoryManager* m, CStrings* s, CTime* t) { return new (m) CNtfsFS(m, s, t); }
CFileSystem* CreateExt2(CMemoryManager* m, CStrings* s, CTime* t) { return new (m) CExt2FS(m, s, t); }
CFileSystem* CreateFat12(CMemoryManager* m, CStrings* s, CTime* t) { return CreateFatVolume(ZYNK_FS_FAT12, m, s, t); }
CFileSystem* CreateFat16(CMemoryManager* m, CStrings* s, CTime* t) { return CreateFatVolume(ZYNK_FS_FAT16, m, s, t); }
CFileSystem* CreateFat32(CMemoryManager* m, CStrings* s, CTime* t) { return CreateFatVolume(ZYNK_FS_FAT32, m, s, t); }
CFileSystem* CreateSysV(CMemoryManager* m, CStrings* s, CTime* t) { return new (m) CSysVFS(m, s, t); }
CFileSystem* CreateHtfs(CMemoryManager* m, CStrings* s, CTime* t) { return new (m) CHtfsFS(m, s, t); }
CFileSystem* CreateReiser(CMemoryManager* m, CStrings* s, CTime* t) { return new (m) CReiserFS(m, s, t); }
CFileSystem* CreateIso(CMemoryManager* m, CStrings* s, CTime* t) { return new (m) CIsoFS(m, s, t); }
CFileSystem* CreateRegistry(CMemoryManager* m, CStrings* s, CTime* t) { return new (m) CRegFS(m, s, t); }
CFileSystem* CreateZip(CMemoryManager* m, CStrings* s, CTime* t) { return new (m) CZipFS(m, s, t); }
CFileSystem* CreateArcImage(CMemoryManager* m, CStrings* s, CTime* t) { return new (m) CArcImageFS(m, s, t); }

// The drivers tried in order. The other file systems join this table as
// their drivers arrive.
const t_FsFactory kFactories[] = {
    {ZYNK_FS_NTFS, &CreateNtfs},
    {ZYNK_FS_EXT2, &CreateExt2},
    {ZYNK_FS_FAT12, &CreateFat12},
    {ZYNK_FS_FAT16, &CreateFat16},
    {ZYNK_FS_FAT32, &CreateFat32},
    {ZYNK_FS_SYSV, &CreateSysV},
    {ZYNK_FS_HTFS, &CreateHtfs},
    {ZYNK_FS_REISER, &CreateReiser},
    {ZYNK_FS_ISO9660, &CreateIso},
    {ZYNK_FS_REGISTRY, &CreateRegistry},
    {ZYNK_FS_ZIP, &CreateZip},
    {ZYNK_FS_ARCHIVE, &CreateArcImage},
    {ZYNK_FS_HFSPLUS, &CreateHfsVolume},
};

// One character of a path of either string type.
inline std::uint32_t CharAt(const void* s, std::uint32_t cs, std::size_t i) {
  return cs == 1 ? static_cast<const unsigned char*>(s)[i] : static_cast<const std::uint16_t*>(s)[i];
}
inline std::size_t PathLength(const void* s, std::uint32_t cs) {
  std::size_t n = 0;
  while (CharAt(s, cs, n) != 0) ++n;
  return n;
}
}  // namespace

const t_FsFactory* CZYNK::GetFactoryTable(std::uint32_t* rows) {
  *rows = sizeof kFactories / sizeof kFactories[0];
  return kFactories;
}

CZYNK::CZYNK(CMemoryManager* manager) : CMemBased(manager) {}

CZYNK::~CZYNK() {
  while (m_pFirstSearch != nullptr) {
    void* s = m_pFirstSearch;
    if (FindClose(s) != 0) break;
  }
  while (m_pNewestHandle != nullptr) {
    if (Close(m_pNewestHandle) != 0) break;
  }
  if (m_pVolume != nullptr) {
    CFSObject* current = m_pVolume->GetCurrentDir();
    if (current != nullptr) (void)ReleaseDir(&current);
    CFSObject* root = m_pVolume->GetRoot();
    if (root != nullptr && root->GetRefCount() == 1) root->SetRefCount(0);
    m_pVolume->CloseRoot();
    m_pVolume->Flush();
    delete m_pVolume;
    m_pVolume = nullptr;
  }
}

std::uint32_t CZYNK::Init(CStrings* strings, CRWBlock* block, std::uint32_t typeMask, CTime* time,
                          std::uint32_t* outType, std::uint32_t options) {
  if (strings == nullptr || block == nullptr || time == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (m_pMemoryManager == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_MEMORY_MANAGER);
  if (m_pVolume != nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_pStrings = strings;
  std::uint32_t localType = 0;
  if (outType == nullptr) outType = &localType;
  CFileSystem* volume = nullptr;
  for (const t_FsFactory& row : kFactories) {
    *outType = row.typeBit;
    if ((row.typeBit & typeMask) == 0) continue;
    volume = row.create(m_pMemoryManager, strings, time);
    if (volume == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    std::uint32_t rc = volume->Mount(block, options);
    if (rc == 0) break;
    delete volume;
    volume = nullptr;
    if (rc == ZYNK_ERR_NOT_IMPLEMENTED) return rc;
  }
  if (volume == nullptr) {
    *outType = 0;
    return ZYNK_ERR_UNKNOWN_FS;
  }
  std::uint32_t rc = volume->OpenRoot();
  if (rc == 0 && volume->GetRoot() == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_BAD_ROOT);
  if (rc == 0) {
    m_nType = *outType;
    m_pVolume = volume;
    volume->GetRoot()->AddRef();
    rc = ChDir(STR_CHAR, "/");
    if (rc != 0) m_pVolume = nullptr;
  }
  if (rc != 0) {
    delete volume;
    return rc;
  }
  return 0;
}

std::uint32_t CZYNK::AddRefChain(CFSObject* start, CFSObject* root) {
  if (start == nullptr || root == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  for (CFSObject* p = start; p != nullptr; p = p->GetParent()) {
    p->AddRef();
    if (p == root) return 0;
  }
  return ZYNK_FAIL(ZYNK_ERR_NO_ENTRY);
}

std::uint32_t CZYNK::ReleaseDir(CFSObject** directory) {
  if (directory == nullptr || *directory == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (m_pVolume == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_INITIALIZED);
  CFSObject* root = m_pVolume->GetRoot();
  if (root == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_ROOT);
  std::uint32_t result = 0;
  bool allClosed = true;
  CFSObject* p = *directory;
  while (p->GetParent() != nullptr && p->GetParent() != p) {
    CFSObject* parent = p->GetParent();
    p->ReleaseRef();
    if (p->GetRefCount() > 0) {
      allClosed = false;
    } else if (allClosed) {
      std::uint32_t rc = static_cast<CDir*>(parent)->CloseDir(p);
      if (rc != 0) result = rc;
    } else {
      result = ZYNK_ERR_INCONSISTENT;
    }
    p = parent;
  }
  if (p != root) return ZYNK_FAIL(ZYNK_ERR_NO_ENTRY);
  if (root->GetRefCount() > 0) root->ReleaseRef();
  if (root->GetRefCount() == 0) result = ZYNK_ERR_INCONSISTENT;
  return result;
}

std::uint32_t CZYNK::LookupPath(STRType type, const void* path, CFSObject** directory, bool wantName,
                                void* nameBuffer, std::uint16_t bufferSize, std::uint32_t* nameLength) {
  const std::uint32_t cs = GetCharSize(type);
  if (path == nullptr || cs == 0 || CharAt(path, cs, 0) == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (m_pVolume == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_INITIALIZED);
  CFSObject* root = m_pVolume->GetRoot();
  if (root == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_ROOT);
  if (nameBuffer != nullptr && bufferSize >= cs) std::memset(nameBuffer, 0, cs);
  if (nameLength != nullptr) *nameLength = 1;
  const std::size_t length = PathLength(path, cs);
  std::size_t at = 0;
  CFSObject* current;
  if (CharAt(path, cs, 0) == '/') {
    current = root;
    at = 1;
  } else {
    current = m_pVolume->GetCurrentDir();
    if (current == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_CURRENT_DIR);
  }
  ZYNK_RETURN_IF_ERROR(AddRefChain(current, root));
  const void* name = nullptr;
  std::uint32_t nameChars = 0;
  STRType nameType = type;
  bool dotLast = false;
  std::uint32_t rc = 0;
  while (at < length && rc == 0) {
    std::size_t end = at;
    while (end < length && CharAt(path, cs, end) != '/') ++end;
    const std::size_t n = end - at;
    const bool last = end >= length;
    const void* comp = static_cast<const std::uint8_t*>(path) + at * cs;
    at = end + 1;
    if (n == 0) continue;
    const bool dot = n == 1 && CharAt(comp, cs, 0) == '.';
    const bool dotdot = n == 2 && CharAt(comp, cs, 0) == '.' && CharAt(comp, cs, 1) == '.';
    if (dot || dotdot) {
      dotLast = last;
      if (dotdot && current->GetParent() != nullptr) {
        CFSObject* parent = current->GetParent();
        current->ReleaseRef();
        if (current->GetRefCount() == 0) rc = static_cast<CDir*>(parent)->CloseDir(current);
        current = parent;
      } else if (dotdot && current != root) {
        rc = ZYNK_FAIL(ZYNK_ERR_NO_ENTRY);
      }
      continue;
    }
    dotLast = false;
    if (wantName && last) {
      name = comp;
      nameChars = std::uint32_t(n);
      break;
    }
    if (n * cs >= 512) {
      rc = ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
      break;
    }
    CFSObject* child = nullptr;
    rc = static_cast<CDir*>(current)->OpenDir(type, comp, std::uint32_t(n), &child);
    if (rc == 0) {
      child->AddRef();
      current = child;
    }
  }
  if (rc == 0 && wantName && dotLast && current->GetParent() != nullptr) {
    // "x/." or "x/..": the name is that of the directory reached, in its parent.
    STRType t = STRType(0);
    std::uint32_t l = 0;
    const void* own = current->GetName(&t, false, &l);
    CFSObject* parent = current->GetParent();
    current->ReleaseRef();
    name = own;
    nameChars = l;
    nameType = t;
    if (current->GetRefCount() == 0) {
      // The name must be copied before its directory goes away.
      if (nameBuffer != nullptr && (l + 1) * GetCharSize(t) <= bufferSize && t == type) {
        std::memcpy(nameBuffer, own, std::size_t(l) * cs);
        std::memset(static_cast<std::uint8_t*>(nameBuffer) + std::size_t(l) * cs, 0, cs);
        name = nameBuffer;
      }
      rc = static_cast<CDir*>(parent)->CloseDir(current);
      if (name != nameBuffer) name = nullptr;
    }
    current = parent;
  }
  if (rc == 0 && wantName) {
    if (name == nullptr && current == root) {
      static const char kDotA[] = ".";
      static const std::uint16_t kDotW[] = {'.', 0};
      name = type == STR_CHAR ? static_cast<const void*>(kDotA) : kDotW;
      nameChars = 1;
      nameType = type;
    }
    if (name != nullptr && name != nameBuffer) {
      if (nameBuffer == nullptr || (std::uint64_t(nameChars) + 1) * cs > bufferSize) {
        rc = ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
      } else if (nameType == type) {
        std::memcpy(nameBuffer, name, std::size_t(nameChars) * cs);
        std::memset(static_cast<std::uint8_t*>(nameBuffer) + std::size_t(nameChars) * cs, 0, cs);
      } else {
        std::uint32_t written = 0;
        m_pStrings->Convert(nameType, name, nameChars, nameBuffer, bufferSize / cs, &written);
        nameChars = written;
      }
    }
    if (nameLength != nullptr) *nameLength = name == nullptr ? 0 : nameChars;
  }
  if (rc != 0) {
    (void)ReleaseDir(&current);
    return rc;
  }
  *directory = current;
  return 0;
}

bool CZYNK::IsOpenHandle(const void* p) const {
  for (FileHandle* h = m_pNewestHandle; h != nullptr && p != nullptr; h = h->older) {
    if (h == p) return true;
  }
  return false;
}

bool CZYNK::IsFindHandle(const void* p) const {
  for (CSearch* s = m_pFirstSearch; s != nullptr && p != nullptr; s = s->m_pNext) {
    if (s == p) return true;
  }
  return false;
}

CFSObject* CZYNK::GetFileObject(void* handle) const {
  return IsOpenHandle(handle) ? static_cast<FileHandle*>(handle)->file : nullptr;
}

void CZYNK::CloseFileObject(CFSObject* file) {
  if (file->GetRefCount() == 0) static_cast<CDir*>(file->GetParent())->CloseFile(file);
}

std::uint32_t CZYNK::Open(void*& handle, STRType type, const void* path, std::uint32_t flags) {
  return AsChange([&]() -> std::uint32_t {
    if (path == nullptr || GetCharSize(type) == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    std::uint8_t name[512];
    CFSObject* dir = nullptr;
    std::uint32_t nameChars = 0;
    ZYNK_RETURN_IF_ERROR(LookupPath(type, path, &dir, true, name, sizeof name, &nameChars));
    auto* d = static_cast<CDir*>(dir);
    d->SetOpenMode(m_nOpenMode);
    CFSObject* file = nullptr;
    std::uint32_t rc = d->OpenFile(type, name, nameChars, &file);
    if (rc == 0 && (flags & ZYNK_OPEN_EXCLUSIVE)) {
      CloseFileObject(file);
      rc = ZYNK_ERR_EXISTS;
    } else if (rc == 0 && (flags & ZYNK_OPEN_TRUNCATE)) {
      std::uint64_t zero = 0;
      rc = static_cast<CFile*>(file)->SetSize(&zero, nullptr);
      if (rc != 0) CloseFileObject(file);
    } else if (rc == ZYNK_ERR_NOT_FOUND && (flags & (ZYNK_OPEN_CREATE | ZYNK_OPEN_EXCLUSIVE))) {
      rc = d->CreateFile(type, name, nameChars, &file);
      if (rc == 0 && file == nullptr) rc = d->OpenFile(type, name, nameChars, &file);
    }
    if (rc != 0) {
      (void)ReleaseDir(&dir);
      return rc;
    }
    auto* h = static_cast<FileHandle*>(m_pMemoryManager->Malloc(sizeof(FileHandle)));
    if (h == nullptr) {
      CloseFileObject(file);
      (void)ReleaseDir(&dir);
      return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
    *h = FileHandle{m_pNewestHandle, nullptr, 0, file};
    if (m_pNewestHandle != nullptr) m_pNewestHandle->newer = h;
    m_pNewestHandle = h;
    file->AddRef();
    handle = h;
    return 0;
  });
}

std::uint32_t CZYNK::Close(void* handle) {
  return AsChange([&]() -> std::uint32_t {
    if (!IsOpenHandle(handle)) return ZYNK_FAIL(ZYNK_ERR_BAD_HANDLE);
    auto* h = static_cast<FileHandle*>(handle);
    CFSObject* file = h->file;
    if (file == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_HANDLE);
    CFSObject* parent = file->GetParent();
    if (parent == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_ENTRY);
    file->ReleaseRef();
    std::uint32_t closeRc = 0;
    if (file->GetRefCount() == 0) closeRc = static_cast<CDir*>(parent)->CloseFile(file);
    if (h->older != nullptr) h->older->newer = h->newer;
    if (h->newer != nullptr) h->newer->older = h->older;
    if (m_pNewestHandle == h) m_pNewestHandle = h->older;
    m_pMemoryManager->Free(h);
    std::uint32_t rc = ReleaseDir(&parent);
    return closeRc != 0 ? closeRc : rc;
  });
}

std::uint32_t CZYNK::Read(std::uint32_t& done, void* buffer, std::uint32_t length, void* handle) {
  done = 0;
  if (handle == nullptr || buffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  CFSObject* file = GetFileObject(handle);
  if (file == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_HANDLE);
  auto* h = static_cast<FileHandle*>(handle);
  std::uint32_t rc = static_cast<CFile*>(file)->Read(&h->position, &done, buffer, length);
  h->position += done;
  return rc;
}

std::uint32_t CZYNK::Write(std::uint32_t& done, const void* data, std::uint32_t length, void* handle) {
  return AsChange([&]() -> std::uint32_t {
    done = 0;
    if (handle == nullptr || data == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    CFSObject* file = GetFileObject(handle);
    if (file == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_HANDLE);
    auto* h = static_cast<FileHandle*>(handle);
    std::uint32_t rc = static_cast<CFile*>(file)->Write(&h->position, &done, data, length);
    h->position += done;
    return rc;
  });
}

std::uint32_t CZYNK::Seek(void* handle, const std::uint64_t& offset, SEEKOrig origin) {
  CFSObject* file = GetFileObject(handle);
  if (file == nullptr) return ZYNK_FAIL(handle == nullptr ? ZYNK_ERR_BAD_PARAMETERS : ZYNK_ERR_BAD_HANDLE);
  auto* h = static_cast<FileHandle*>(handle);
  switch (origin) {
    case SEEK_ORIG_CURRENT: h->position += offset; return 0;
    case SEEK_ORIG_END: return static_cast<CFile*>(file)->GetSize(&h->position, nullptr);
    case SEEK_ORIG_START: h->position = offset; return 0;
    default: return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
}

std::uint32_t CZYNK::Tell(void* handle, std::uint64_t& position) {
  if (GetFileObject(handle) == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_HANDLE);
  position = static_cast<FileHandle*>(handle)->position;
  return 0;
}

std::uint32_t CZYNK::Flush(void* handle) {
  return AsChange([&]() -> std::uint32_t {
    CFSObject* file = GetFileObject(handle);
    if (file == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_HANDLE);
    return file->Flush(false);
  });
}

std::uint32_t CZYNK::FlushAll() {
  return AsChange([&]() -> std::uint32_t {
    if (m_pVolume == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_INITIALIZED);
    if (m_pVolume->GetRoot() == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_ROOT);
    return m_pVolume->Flush();
  });
}

std::uint32_t CZYNK::MkDir(STRType type, const void* path) {
  return AsChange([&]() -> std::uint32_t {
    if (path == nullptr || GetCharSize(type) == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    std::uint8_t name[512];
    CFSObject* dir = nullptr;
    std::uint32_t n = 0;
    ZYNK_RETURN_IF_ERROR(LookupPath(type, path, &dir, true, name, sizeof name, &n));
    auto* info = static_cast<t_FileInfo*>(m_pMemoryManager->Malloc(sizeof(t_FileInfo)));
    std::uint32_t rc = info == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY)
                                       : static_cast<CDir*>(dir)->GetEntryInfo(type, name, n, info);
    if (rc == 0) rc = ZYNK_ERR_EXISTS;
    else if (rc == ZYNK_ERR_NOT_FOUND) rc = static_cast<CDir*>(dir)->CreateDir(type, name, n, nullptr);
    if (info) m_pMemoryManager->Free(info);
    (void)ReleaseDir(&dir);
    return rc;
  });
}

std::uint32_t CZYNK::ChDir(STRType type, const void* path) {
  if (path == nullptr || GetCharSize(type) == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  CFSObject* dir = nullptr;
  ZYNK_RETURN_IF_ERROR(LookupPath(type, path, &dir, false, nullptr, 0, nullptr));
  CFSObject* previous = m_pVolume->GetCurrentDir();
  m_pVolume->SetCurrentDir(dir);
  if (previous != nullptr) (void)ReleaseDir(&previous);
  return 0;
}

std::uint32_t CZYNK::OpenDir(STRType type, const void* path, void*& handle) {
  if (path == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  CFSObject* dir = nullptr;
  ZYNK_RETURN_IF_ERROR(LookupPath(type, path, &dir, false, nullptr, 0, nullptr));
  handle = dir;
  return 0;
}

std::uint32_t CZYNK::CloseDir(void*& handle) {
  return AsChange([&]() -> std::uint32_t {
    if (handle == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    CFSObject* dir = static_cast<CFSObject*>(handle);
    handle = nullptr;
    return ReleaseDir(&dir);
  });
}

std::uint32_t CZYNK::FindFirst(STRType type, const void* path, t_FileInfo& entry, void*& search) {
  std::uint8_t mask[512];
  CFSObject* dir = nullptr;
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(LookupPath(type, path, &dir, true, mask, sizeof mask, &n));
  auto* s = new (m_pMemoryManager) CSearch(m_pMemoryManager);
  if (s == nullptr) {
    (void)ReleaseDir(&dir);
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  s->m_pDir = dir;
  auto* d = static_cast<CDir*>(dir);
  std::uint32_t rc = d->OpenEnum(type, mask, n, &s->m_pEnum);
  if (rc == 0) rc = d->GetNextEntry(s->m_pEnum, &entry);
  if (rc != 0) {
    delete s;
    (void)ReleaseDir(&dir);
    return rc;
  }
  s->m_pNext = m_pFirstSearch;
  if (m_pFirstSearch != nullptr) m_pFirstSearch->m_pPrev = s;
  m_pFirstSearch = s;
  search = s;
  return 0;
}

std::uint32_t CZYNK::FindNext(void* search, t_FileInfo& entry) {
  if (!IsFindHandle(search)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* s = static_cast<CSearch*>(search);
  return static_cast<CDir*>(s->m_pDir)->GetNextEntry(s->m_pEnum, &entry);
}

std::uint32_t CZYNK::FindClose(void*& search) {
  if (!IsFindHandle(search)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* s = static_cast<CSearch*>(search);
  CFSObject* dir = s->m_pDir;
  if (s->m_pPrev != nullptr) s->m_pPrev->m_pNext = s->m_pNext;
  if (s->m_pNext != nullptr) s->m_pNext->m_pPrev = s->m_pPrev;
  if (m_pFirstSearch == s) m_pFirstSearch = s->m_pNext;
  delete s;
  search = nullptr;
  return ReleaseDir(&dir);
}

std::uint32_t CZYNK::GetFSObjInfo(STRType type, const void* path, t_FileInfo& entry) {
  std::uint8_t name[512];
  CFSObject* dir = nullptr;
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(LookupPath(type, path, &dir, true, name, sizeof name, &n));
  std::uint32_t rc;
  if (dir == m_pVolume->GetRoot() && n == 1 && CharAt(name, GetCharSize(type), 0) == '.') {
    rc = dir->GetInfo(&entry);
  } else {
    rc = static_cast<CDir*>(dir)->GetEntryInfo(type, name, n, &entry);
  }
  (void)ReleaseDir(&dir);
  return rc;
}

// A folder goes only when it is empty: a file system's Delete may take a
// whole tree (FAT's does), and removing a folder must never take files.
std::uint32_t CZYNK::RmDir(STRType type, const void* path) {
  CFSObject* dir = nullptr;
  ZYNK_RETURN_IF_ERROR(LookupPath(type, path, &dir, false, nullptr, 0, nullptr));
  bool empty = false;
  std::uint32_t directories = 0, files = 0;
  const std::uint32_t rc = static_cast<CDir*>(dir)->CountEntries(&empty, &directories, &files);
  (void)ReleaseDir(&dir);
  if (rc != 0) return ZYNK_FAIL(rc);
  if (!empty) return ZYNK_FAIL(ZYNK_ERR_DIR_NOT_EMPTY);
  return Unlink(type, path);
}

std::uint32_t CZYNK::Unlink(STRType type, const void* path) {
  return AsChange([&]() -> std::uint32_t {
    std::uint8_t name[512];
    CFSObject* dir = nullptr;
    std::uint32_t n = 0;
    ZYNK_RETURN_IF_ERROR(LookupPath(type, path, &dir, true, name, sizeof name, &n));
    std::uint32_t rc = static_cast<CDir*>(dir)->Delete(type, name, n);
    (void)ReleaseDir(&dir);
    return rc;
  });
}

std::uint32_t CZYNK::GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters,
                                   std::uint32_t& clusterSize, unsigned char* serial, STRType labelType, void* label,
                                   std::uint32_t labelSize, VolumeState* state, std::uint32_t* bytesPerSector) {
  if (m_pVolume == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_INITIALIZED);
  return m_pVolume->GetVolumeInfo(freeClusters, totalClusters, clusterSize, serial, labelType, label, labelSize, state,
                                  bytesPerSector);
}

bool CZYNK::IsPathCode(std::uint32_t code) {
  // The path forms of the per-object codes: even codes 50 to 96 but 66,
  // 120 to 132, 150, and 250 and 252.
  if (code >= 50 && code <= 96) return code % 2 == 0 && code != 66;
  if (code >= 120 && code <= 132) return code % 2 == 0;
  return code == 150 || code == 250 || code == 252;
}

std::uint32_t CZYNK::FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                                 std::uint32_t outSize, std::uint32_t* returned) {
  return AsChange([&]() -> std::uint32_t {
    if (m_pVolume == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    if (!IsPathCode(code)) return m_pVolume->FsIoControl(code, in, inSize, out, outSize, returned);
    // The record begins with {string type, handle of the buffer holding the
    // path}; the path must end inside the buffer the caller registered.
    if (in == nullptr || inSize < 8) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    const auto* record = static_cast<const std::uint8_t*>(in);
    const auto type = STRType(zbits::GetLE32(record));
    const std::uint32_t cs = GetCharSize(type);
    const t_RecordBuffer* buffer = ResolveRecordBuffer(zbits::GetLE32(record + 4));
    if (cs == 0 || buffer == nullptr || buffer->data == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    bool terminated = false;
    for (std::uint32_t i = 0; i + cs <= buffer->capacity && !terminated; i += cs) {
      terminated = CharAt(static_cast<const std::uint8_t*>(buffer->data) + i, cs, 0) == 0;
    }
    if (!terminated) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    void* dir = nullptr;
    void* file = nullptr;
    CFSObject* object = nullptr;
    if (OpenDir(type, buffer->data, dir) == 0) {
      object = static_cast<CFSObject*>(dir);
    } else {
      ZYNK_RETURN_IF_ERROR(Open(file, type, buffer->data, 0));
      object = GetFileObject(file);
    }
    // The volume gets the object form of the code: the same record with the
    // object's handle in its first word. The caller's record is not touched.
    std::uint32_t rc = 0;
    const ZHandle handle = RegisterFsObject(object);
    auto* copy = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(inSize));
    if (handle == kNullHandle || copy == nullptr) {
      rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    } else {
      std::memcpy(copy, in, inSize);
      zbits::PutLE32(copy, handle);
      rc = m_pVolume->FsIoControl(code + 1, copy, inSize, out, outSize, returned);
    }
    if (copy != nullptr) m_pMemoryManager->Free(copy);
    UnregisterFsObject(handle);
    if (dir != nullptr) (void)CloseDir(dir);
    if (file != nullptr) (void)Close(file);
    return rc;
  });
}

std::uint32_t CZYNK::GetAttr(STRType type, const void* path, std::uint32_t* attributes, std::uint32_t* second) {
  auto* info = static_cast<t_FileInfo*>(m_pMemoryManager->Malloc(sizeof(t_FileInfo)));
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = GetFSObjInfo(type, path, *info);
  if (rc == 0 && attributes != nullptr) *attributes = info->attributes;
  if (rc == 0 && second != nullptr) *second = info->fsFlags;
  m_pMemoryManager->Free(info);
  return rc;
}

std::uint32_t CZYNK::GetTimes(STRType type, const void* path, std::uint64_t* creation, std::uint64_t* access,
                              std::uint64_t* write) {
  auto* info = static_cast<t_FileInfo*>(m_pMemoryManager->Malloc(sizeof(t_FileInfo)));
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = GetFSObjInfo(type, path, *info);
  if (rc == 0) {
    if (creation != nullptr) *creation = info->creationTime;
    if (access != nullptr) *access = info->lastAccessTime;
    if (write != nullptr) *write = info->lastWriteTime;
  }
  m_pMemoryManager->Free(info);
  return rc;
}

std::uint32_t CZYNK::SetAttr(STRType type, const void* path, std::uint32_t attributes) {
  return AsChange([&]() -> std::uint32_t {
    std::uint8_t name[512];
    CFSObject* dir = nullptr;
    std::uint32_t n = 0;
    ZYNK_RETURN_IF_ERROR(LookupPath(type, path, &dir, true, name, sizeof name, &n));
    auto* info = static_cast<t_FileInfo*>(m_pMemoryManager->Malloc(sizeof(t_FileInfo)));
    std::uint32_t rc = info == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : 0;
    if (rc == 0) {
      std::memset(info, 0, sizeof *info);
      info->attributes = attributes;
      rc = static_cast<CDir*>(dir)->SetEntryInfo(type, name, n, info, 0x1);
      m_pMemoryManager->Free(info);
    }
    (void)ReleaseDir(&dir);
    return rc;
  });
}

std::uint32_t CZYNK::SetTimes(STRType type, const void* path, const std::uint64_t* creation,
                              const std::uint64_t* access, const std::uint64_t* write) {
  return AsChange([&]() -> std::uint32_t {
    std::uint8_t name[512];
    CFSObject* dir = nullptr;
    std::uint32_t n = 0;
    ZYNK_RETURN_IF_ERROR(LookupPath(type, path, &dir, true, name, sizeof name, &n));
    auto* info = static_cast<t_FileInfo*>(m_pMemoryManager->Malloc(sizeof(t_FileInfo)));
    std::uint32_t rc = info == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : 0;
    if (rc == 0) {
      std::memset(info, 0, sizeof *info);
      std::uint32_t mask = 0;
      if (creation != nullptr) info->creationTime = *creation, mask |= 0x8;
      if (write != nullptr) info->lastWriteTime = *write, mask |= 0x4;
      if (access != nullptr) info->lastAccessTime = *access, mask |= 0x10;
      rc = static_cast<CDir*>(dir)->SetEntryInfo(type, name, n, info, mask);
      m_pMemoryManager->Free(info);
    }
    (void)ReleaseDir(&dir);
    return rc;
  });
}

std::uint32_t CZYNK::Rename(STRType type, const void* oldPath, const void* newPath) {
  return AsChange([&]() -> std::uint32_t {
    std::uint8_t oldName[512], newName[512];
    CFSObject* from = nullptr;
    CFSObject* to = nullptr;
    std::uint32_t on = 0, nn = 0;
    ZYNK_RETURN_IF_ERROR(LookupPath(type, oldPath, &from, true, oldName, sizeof oldName, &on));
    std::uint32_t rc = LookupPath(type, newPath, &to, true, newName, sizeof newName, &nn);
    if (rc == 0) {
      rc = static_cast<CDir*>(from)->Rename(type, oldName, on, type, to, newName, nn);
      (void)ReleaseDir(&to);
    }
    (void)ReleaseDir(&from);
    return rc;
  });
}

std::uint32_t CZYNK::SetEOF(void* handle) {
  return AsChange([&]() -> std::uint32_t {
    CFSObject* file = GetFileObject(handle);
    if (file == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_HANDLE);
    return static_cast<CFile*>(file)->SetSize(&static_cast<FileHandle*>(handle)->position, nullptr);
  });
}

std::uint32_t CZYNK::SetVolumeInfo(const unsigned char* serial, STRType labelType, const void* label,
                                   VolumeState state) {
  return AsChange([&]() -> std::uint32_t {
    if (m_pVolume == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_INITIALIZED);
    return m_pVolume->SetVolumeInfo(serial, labelType, label, state);
  });
}

bool CZYNK::GetFsFormatParameters(std::uint32_t type, const std::uint64_t& sectors, std::uint16_t sectorSize,
                                  t_FormatParams* params) {
  if (type == ZYNK_FS_NTFS) return GetNtfsFormatParameters(sectors, sectorSize, params);
  if (type == ZYNK_FS_FAT12 || type == ZYNK_FS_FAT16 || type == ZYNK_FS_FAT32) {
    return GetFatFormatParameters(type, sectors, sectorSize, params, nullptr);
  }
  return false;
}

std::uint32_t CZYNK::FormatFs(std::uint32_t type, CMemoryManager* manager, CStrings* strings, CRWBlock* block,
                              CTime* time, IMessage* message, bool quick, std::uint16_t sectorSize,
                              std::uint32_t clusterSize, STRType labelType, const void* label,
                              const OptFormat* options) {
  if (strings == nullptr || block == nullptr || time == nullptr || manager == nullptr) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  if (sectorSize == 0) sectorSize = std::uint16_t(block->GetSectorSize());
  block->SetBlockSize(sectorSize);
  const std::uint64_t sectors = block->GetNumberOfBlocks();
  t_FormatParams params{};
  if (!GetFsFormatParameters(type, sectors, sectorSize, &params)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (clusterSize < params.smallest || clusterSize > params.largest) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (message != nullptr) message->StartProgress(nullptr);
  t_BadRange* bad = nullptr;
  std::uint32_t rc = 0;
  if (!quick) {
    if (message != nullptr) message->Print(0, "Verifying Volume...");
    rc = VerifySurface(0, sectors, block, manager, message, &bad);
  }
  if (rc == 0) {
    if (message != nullptr) message->Print(0, "Formatting Volume...");
    rc = type == ZYNK_FS_NTFS ? FormatNtfs(manager, block, strings, time, message, sectorSize, clusterSize,
                                           labelType, label, bad, options)
                              : FormatFat(type, manager, block, strings, time, message, sectorSize, clusterSize,
                                          labelType, label, bad, options, nullptr);
  }
  if (message != nullptr) message->EndProgress();
  if (bad != nullptr) manager->Free(bad);
  return rc;
}

std::uint32_t CZYNK::CheckFs(std::uint32_t type, CMemoryManager* manager, CStrings* strings, CRWBlock* block,
                             CTime* time, IMessage* message, bool write, bool, CHKDSK_INFO& report) {
  report = CHKDSK_INFO{};
  report.status = 1;
  report.fsType = type;
  if (manager == nullptr || strings == nullptr || block == nullptr || time == nullptr) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  if (type != ZYNK_FS_NTFS && type != ZYNK_FS_HFSPLUS) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  std::uint8_t bytes[kCheckReportSize];
  const std::uint32_t rc = type == ZYNK_FS_NTFS ? CheckNtfs(manager, strings, block, time, message, write, bytes)
                                                : CheckHfs(manager, strings, block, time, message, write, bytes);
  (void)LoadRecord(report, bytes, sizeof bytes);
  return rc;
}

std::uint32_t CZYNK::DefragFs(std::uint32_t type, CMemoryManager* manager, CRWBlock* block, CStrings* strings,
                              CTime* time, IMessage* message, const ZYNK_FS_DEFRAG* options,
                              ZYNK_DEFRAG_REPORT* report, std::uint32_t reportSize, std::uint32_t* sizeUsed,
                              ZYNK_FILESYSTEM_STATISTICS*) {
  if (sizeUsed != nullptr) *sizeUsed = 0;
  if (manager == nullptr || strings == nullptr || block == nullptr || time == nullptr) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  if (type != ZYNK_FS_NTFS) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  // Both records are byte layouts of the driver's own.
  return DefragNtfs(manager, strings, block, time, message, reinterpret_cast<const std::uint8_t*>(options),
                    reinterpret_cast<std::uint8_t*>(report), reportSize, sizeUsed);
}

}  // namespace ZYNK
