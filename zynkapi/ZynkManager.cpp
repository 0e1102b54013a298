// The instance manager: finds or mounts the driver instance of a device,
// counts what is open on it, and runs the path operations of the C
// interface on it.
#include "zynkapi/ZynkManager.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "platform/mirlo/mirlo.h"
#include "zynkapi/ArcZynkFile.h"
#include "zynkapi/AutoPtr.h"
#include "zynkapi/zynkapi.h"

template class AutoPtr<char>;

namespace {
// Every instance is mounted with these options; none of the file systems'
// own option bits is among them.
constexpr std::uint32_t kMountOptions = 32;
constexpr std::uint32_t kCopyPiece = 1024;
}  // namespace

CZYNKManager::CZYNKManager(std::uint32_t (*blockType)(ZYNK::CRWBlock*), ZYNK::CMemoryManager* memory,
                           ZYNK::CStrings* strings, ZYNK::CTime* time)
    : CMemBased(memory), m_pBlockType(blockType), m_pMemory(memory), m_pStrings(strings), m_pTime(time) {}

CZYNKManager::~CZYNKManager() {
  while (m_pFirst != nullptr) {
    _ZYNK_ITEM* item = m_pFirst;
    m_pFirst = item->next;
    (void)item->zynk->FlushAll();
    delete item->zynk;
    std::free(item);
  }
}

ZYNK::STRType CZYNKManager::ConvertStrType(unsigned char type) {
  return type == 2 ? ZYNK::STR_UTF16 : type == 1 ? ZYNK::STR_CHAR : ZYNK::STRType(0);
}
ZYNK::STRType CZYNKManager::ConvertStrType(ZYNK::STRType type) {
  return type == ZYNK::STR_UTF16 ? ZYNK::STR_UTF16 : type == ZYNK::STR_CHAR ? ZYNK::STR_CHAR : ZYNK::STRType(0);
}

std::uint32_t CZYNKManager::GetRWBlockType(ZYNK::CRWBlock* block) {
  return m_pBlockType != nullptr ? m_pBlockType(block) : 0xFFFFFFFFu;
}

_ZYNK_ITEM* CZYNKManager::FindItem(const ZYNK::CZYNK* zynk) const {
  for (_ZYNK_ITEM* item = m_pFirst; item != nullptr; item = item->next) {
    if (item->zynk == zynk) return item;
  }
  return nullptr;
}

void CZYNKManager::FreeItem(_ZYNK_ITEM* item) {
  if (item->prev != nullptr) item->prev->next = item->next;
  else m_pFirst = item->next;
  if (item->next != nullptr) item->next->prev = item->prev;
  delete item->zynk;
  std::free(item);
}

ZYNK::CZYNK* CZYNKManager::GetZYNK(ZYNK::CRWBlock* block) {
  for (_ZYNK_ITEM* item = m_pFirst; item != nullptr; item = item->next) {
    if (item->block == block) {
      m_nLastError = 0;
      return item->zynk;
    }
  }
  if (block == nullptr) {
    m_nLastError = ZYNK::ZYNK_ERR_BAD_PARAMETERS;
    return nullptr;
  }
  auto* zynk = new (m_pMemory) ZYNK::CZYNK(m_pMemory);
  if (zynk == nullptr) {
    m_nLastError = ZYNK::ZYNK_ERR_NO_MEMORY;
    return nullptr;
  }
  const std::uint32_t rc = zynk->Init(m_pStrings, block, GetRWBlockType(block), m_pTime, nullptr, kMountOptions);
  if (rc != 0) {
    // Nothing stays behind: the next call on the device tries again.
    delete zynk;
    m_nLastError = rc;
    return nullptr;
  }
  m_nLastError = InsertZYNK(zynk, block);
  return zynk;
}

std::uint32_t CZYNKManager::InsertZYNK(ZYNK::CZYNK* zynk, ZYNK::CRWBlock* block) {
  auto* item = static_cast<_ZYNK_ITEM*>(std::calloc(1, sizeof(_ZYNK_ITEM)));
  if (item == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  item->zynk = zynk;
  item->block = block;
  item->next = m_pFirst;
  if (m_pFirst != nullptr) m_pFirst->prev = item;
  m_pFirst = item;
  return 0;
}

void CZYNKManager::DeleteZYNK(ZYNK::CZYNK* zynk) {
  _ZYNK_ITEM* item = FindItem(zynk);
  if (item != nullptr && item->searches <= 0 && item->files <= 0) FreeItem(item);
}

void CZYNKManager::DeleteZYNK(ZYNK::CRWBlock* block) {
  for (_ZYNK_ITEM* item = m_pFirst; item != nullptr; item = item->next) {
    if (item->block == block) {
      FreeItem(item);
      return;
    }
  }
}

void CZYNKManager::UpdateZYNKSearchCount(ZYNK::CZYNK* zynk, bool add) {
  if (_ZYNK_ITEM* item = FindItem(zynk)) item->searches += add ? 1 : -1;
}

void CZYNKManager::UpdateZYNKFileCount(ZYNK::CZYNK* zynk, bool add) {
  if (_ZYNK_ITEM* item = FindItem(zynk)) item->files += add ? 1 : -1;
}

CZYNKFile* CZYNKManager::CreateFileObject(ZYNK::CRWBlock* block) {
  auto* file = new (m_pMemory) CZYNKFile(m_pMemory, block, this);
  if (file == nullptr) m_nLastError = ZYNK::ZYNK_ERR_NO_MEMORY;
  return file;
}

std::uint32_t CZYNKManager::DeleteFileObject(CZYNKFile* file) {
  delete file;
  return 0;
}

CArcZYNKFile* CZYNKManager::CreateArcFileObject(ZYNK::CRWBlock* block) {
  auto* file = new (std::nothrow) CArcZYNKFile();
  if (file == nullptr) {
    m_nLastError = ZYNK::ZYNK_ERR_NO_MEMORY;
    return nullptr;
  }
  const std::uint32_t rc = file->Create(block);
  if (rc != 0) {
    delete file;
    m_nLastError = rc;
    return nullptr;
  }
  m_nLastError = 0;
  return file;
}

std::uint32_t CZYNKManager::VolumeType(ZYNK::CZYNK* zynk) {
  std::uint32_t type = 0, returned = 0;
  if (zynk == nullptr || zynk->FsIoControl(1, nullptr, 0, &type, sizeof type, &returned) != 0 || returned != 4) {
    return 0;
  }
  return type;
}

std::uint32_t CZYNKManager::ConvertPath(ZYNK::CZYNK* zynk, unsigned char* type, const void** path,
                                        void** converted) {
  *converted = nullptr;
  if (*type != 1 || *path == nullptr) return 0;
  // Volumes that keep byte names take the bytes as they are.
  const std::uint32_t fs = VolumeType(zynk);
  if (fs == 0 || fs == ZYNKAPI_FS_EXT2 || fs == ZYNKAPI_FS_REISER) return 0;
  const char* text = static_cast<const char*>(*path);
  const int n = utf8stoutf16s(nullptr, text, 0);
  if (n < 0) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  auto* buffer = static_cast<std::uint16_t*>(std::malloc(2 * std::size_t(n) + 2));
  if (buffer == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  if (utf8stoutf16s(buffer, text, std::uint32_t(n) + 1) != n) {
    std::free(buffer);
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  *converted = buffer;
  *path = buffer;
  *type = 2;
  return 0;
}

namespace {
// One converted path for the length of a call.
struct t_Path {
  unsigned char type;
  const void* path;
  AutoPtr<void> owned;
};

std::uint32_t Prepare(CZYNKManager* manager, ZYNK::CZYNK* zynk, unsigned char type, const void* path, t_Path* out) {
  out->type = type;
  out->path = path;
  void* converted = nullptr;
  const std::uint32_t rc = manager->ConvertPath(zynk, &out->type, &out->path, &converted);
  out->owned.reset(converted);
  return rc;
}
}  // namespace

#define ZYNKAPI_INSTANCE(block)                     \
  ZYNK::CZYNK* zynk = GetZYNK(block);               \
  if (zynk == nullptr) return m_nLastError

std::uint32_t CZYNKManager::CreateDir(ZYNK::CRWBlock* block, unsigned char type, const void* path) {
  ZYNKAPI_INSTANCE(block);
  t_Path p;
  ZYNK_RETURN_IF_ERROR(Prepare(this, zynk, type, path, &p));
  ZYNK_RETURN_IF_ERROR(zynk->MkDir(ConvertStrType(p.type), p.path));
  return zynk->FlushAll();
}

std::uint32_t CZYNKManager::DeleteDir(ZYNK::CRWBlock* block, unsigned char type, const void* path) {
  ZYNKAPI_INSTANCE(block);
  t_Path p;
  ZYNK_RETURN_IF_ERROR(Prepare(this, zynk, type, path, &p));
  ZYNK_RETURN_IF_ERROR(zynk->RmDir(ConvertStrType(p.type), p.path));
  return zynk->FlushAll();
}

std::uint32_t CZYNKManager::DeleteFile(ZYNK::CRWBlock* block, unsigned char type, const void* path) {
  ZYNKAPI_INSTANCE(block);
  t_Path p;
  ZYNK_RETURN_IF_ERROR(Prepare(this, zynk, type, path, &p));
  ZYNK_RETURN_IF_ERROR(zynk->Unlink(ConvertStrType(p.type), p.path));
  return zynk->FlushAll();
}

std::uint32_t CZYNKManager::RenameFile(ZYNK::CRWBlock* block, unsigned char type, const void* oldPath,
                                       const void* newPath) {
  ZYNKAPI_INSTANCE(block);
  t_Path from, to;
  ZYNK_RETURN_IF_ERROR(Prepare(this, zynk, type, oldPath, &from));
  ZYNK_RETURN_IF_ERROR(Prepare(this, zynk, type, newPath, &to));
  ZYNK_RETURN_IF_ERROR(zynk->Rename(ConvertStrType(from.type), from.path, to.path));
  return zynk->FlushAll();
}

std::uint32_t CZYNKManager::SetFileAttrib(ZYNK::CRWBlock* block, unsigned char type, const void* path,
                                          std::uint32_t attributes) {
  ZYNKAPI_INSTANCE(block);
  t_Path p;
  ZYNK_RETURN_IF_ERROR(Prepare(this, zynk, type, path, &p));
  return zynk->SetAttr(ConvertStrType(p.type), p.path, attributes);
}

std::uint32_t CZYNKManager::GetFileAttrib(ZYNK::CRWBlock* block, unsigned char type, const void* path,
                                          std::uint32_t* attributes, std::uint32_t* second) {
  ZYNKAPI_INSTANCE(block);
  if (attributes == nullptr || second == nullptr) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  t_Path p;
  ZYNK_RETURN_IF_ERROR(Prepare(this, zynk, type, path, &p));
  std::uint32_t a = 0, s = 0;
  ZYNK_RETURN_IF_ERROR(zynk->GetAttr(ConvertStrType(p.type), p.path, &a, &s));
  *attributes = a;
  *second = s;
  return 0;
}

std::uint32_t CZYNKManager::SetTimes(ZYNK::CRWBlock* block, unsigned char type, const void* path,
                                     std::uint32_t creationLow, std::uint32_t creationHigh,
                                     std::uint32_t modificationLow, std::uint32_t modificationHigh,
                                     std::uint32_t accessLow, std::uint32_t accessHigh) {
  ZYNKAPI_INSTANCE(block);
  t_Path p;
  ZYNK_RETURN_IF_ERROR(Prepare(this, zynk, type, path, &p));
  const std::uint64_t creation = MERGE_UINT64(creationLow, creationHigh);
  const std::uint64_t modification = MERGE_UINT64(modificationLow, modificationHigh);
  const std::uint64_t access = MERGE_UINT64(accessLow, accessHigh);
  return zynk->SetTimes(ConvertStrType(p.type), p.path, &creation, &access, &modification);
}

std::uint32_t CZYNKManager::GetTimes(ZYNK::CRWBlock* block, unsigned char type, const void* path,
                                     std::uint32_t* creationLow, std::uint32_t* creationHigh,
                                     std::uint32_t* modificationLow, std::uint32_t* modificationHigh,
                                     std::uint32_t* accessLow, std::uint32_t* accessHigh) {
  ZYNKAPI_INSTANCE(block);
  if (creationLow == nullptr || creationHigh == nullptr || modificationLow == nullptr ||
      modificationHigh == nullptr || accessLow == nullptr || accessHigh == nullptr) {
    return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  }
  t_Path p;
  ZYNK_RETURN_IF_ERROR(Prepare(this, zynk, type, path, &p));
  std::uint64_t creation = 0, access = 0, modification = 0;
  ZYNK_RETURN_IF_ERROR(zynk->GetTimes(ConvertStrType(p.type), p.path, &creation, &access, &modification));
  *creationLow = LODWORD(creation);
  *creationHigh = HIDWORD(creation);
  *modificationLow = LODWORD(modification);
  *modificationHigh = HIDWORD(modification);
  *accessLow = LODWORD(access);
  *accessHigh = HIDWORD(access);
  return 0;
}

std::uint32_t CZYNKManager::FindFirst(ZYNK::CRWBlock* block, unsigned char type, const void* mask,
                                      ZYNK::t_FileInfo* info, void** search) {
  if (info == nullptr || search == nullptr) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  ZYNKAPI_INSTANCE(block);
  auto* record = static_cast<_ZYNK_SEARCH*>(std::calloc(1, sizeof(_ZYNK_SEARCH)));
  if (record == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  void* handle = nullptr;
  const std::uint32_t rc = zynk->FindFirst(ConvertStrType(type), mask, *info, handle);
  if (rc != 0) {
    std::free(record);
    DeleteZYNK(zynk);
    return rc;
  }
  UpdateZYNKSearchCount(zynk, true);
  record->block = block;
  record->search = handle;
  *search = record;
  return 0;
}

std::uint32_t CZYNKManager::FindNext(void* search, ZYNK::t_FileInfo* info) {
  if (search == nullptr || info == nullptr) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  auto* record = static_cast<_ZYNK_SEARCH*>(search);
  ZYNKAPI_INSTANCE(record->block);
  return zynk->FindNext(record->search, *info);
}

std::uint32_t CZYNKManager::FindClose(void* search) {
  if (search == nullptr) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  auto* record = static_cast<_ZYNK_SEARCH*>(search);
  ZYNKAPI_INSTANCE(record->block);
  ZYNK_RETURN_IF_ERROR(zynk->FindClose(record->search));
  UpdateZYNKSearchCount(zynk, false);
  DeleteZYNK(zynk);
  std::free(record);
  return 0;
}

std::uint32_t CZYNKManager::GetObjInfo(ZYNK::CRWBlock* block, unsigned char type, const void* path,
                                       ZYNK::t_FileInfo* info) {
  if (path == nullptr || info == nullptr) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  ZYNKAPI_INSTANCE(block);
  return zynk->GetFSObjInfo(ConvertStrType(type), path, *info);
}

std::uint32_t CZYNKManager::FsIoControl(ZYNK::CRWBlock* block, std::uint32_t code, const void* in,
                                        std::uint32_t inSize, void* out, std::uint32_t outSize,
                                        std::uint32_t* returned) {
  ZYNKAPI_INSTANCE(block);
  return zynk->FsIoControl(code, in, inSize, out, outSize, returned);
}

std::uint32_t CZYNKManager::SetDirty(ZYNK::CRWBlock* block) {
  ZYNKAPI_INSTANCE(block);
  return zynk->SetVolumeInfo(nullptr, ZYNK::STRType(0), nullptr, ZYNK::VOLUME_STATE_DIRTY);
}

std::uint64_t CZYNKManager::GetMediaFreeSpace(ZYNK::CRWBlock* block) {
  ZYNK::CZYNK* zynk = GetZYNK(block);
  if (zynk == nullptr) return 0;
  std::uint64_t freeClusters = 0, totalClusters = 0;
  std::uint32_t clusterSize = 0;
  m_nLastError = zynk->GetVolumeInfo(freeClusters, totalClusters, clusterSize, nullptr, ZYNK::STRType(0), nullptr,
                                     0, nullptr, nullptr);
  return m_nLastError == 0 ? freeClusters * std::uint64_t(clusterSize) : 0;
}

namespace {
// Appends or copies one file onto another through the C interface, a piece
// at a time; the first error wins, then the first failing close.
std::uint32_t CopyThrough(ZYNK::CRWBlock* block, unsigned char type, const void* firstPath, const char* firstMode,
                          const void* secondPath, const char* secondMode, bool firstIsSource) {
  void* first = ZYNKOpenFile(block, type, firstPath, firstMode);
  if (first == nullptr) return ZYNKGetLastError();
  void* second = ZYNKOpenFile(block, type, secondPath, secondMode);
  if (second == nullptr) {
    std::uint32_t rc = ZYNKGetLastError();
    const std::uint32_t closed = ZYNKCloseFile(first);
    return closed != 0 ? closed : rc;
  }
  void* source = firstIsSource ? first : second;
  void* target = firstIsSource ? second : first;
  std::uint8_t piece[kCopyPiece];
  std::uint32_t rc = 0;
  for (;;) {
    std::uint32_t got = 0;
    rc = ZYNKReadFile(source, piece, sizeof piece, &got);
    if (rc != 0) break;
    if (got != 0) {
      std::uint32_t put = 0;
      rc = ZYNKWriteFile(target, piece, got, &put);
      if (rc == 0 && put != got) rc = ZYNK::ZYNK_ERR_CANT_WRITE;
      if (rc != 0) break;
    }
    if (got < sizeof piece) break;
  }
  const std::uint32_t closeFirst = ZYNKCloseFile(first);
  const std::uint32_t closeSecond = ZYNKCloseFile(second);
  if (rc != 0) return rc;
  return closeFirst != 0 ? closeFirst : closeSecond;
}
}  // namespace

std::uint32_t CZYNKManager::MergeFile(ZYNK::CRWBlock* block, unsigned char type, const void* target,
                                      const void* source) {
  return CopyThrough(block, type, target, "ab", source, "rb", false);
}

std::uint32_t CZYNKManager::CopyFile(ZYNK::CRWBlock* block, unsigned char type, const void* source,
                                     const void* target) {
  return CopyThrough(block, type, source, "rb", target, "wb", true);
}

// ---- file objects ----

CZYNKFile::CZYNKFile(ZYNK::CMemoryManager* memory, ZYNK::CRWBlock* block, CZYNKManager* manager)
    : CMemBased(memory), m_pBlock(block), m_pManager(manager), m_pZynk(manager->GetZYNK(block)) {
  if (m_pZynk != nullptr) manager->UpdateZYNKFileCount(m_pZynk, true);
}

CZYNKFile::~CZYNKFile() {
  if (m_pZynk != nullptr && m_pManager != nullptr) {
    m_pManager->UpdateZYNKFileCount(m_pZynk, false);
    m_pManager->DeleteZYNK(m_pZynk);
  }
}

std::uint32_t CZYNKFile::Open(unsigned char pathType, const void* path, const char* mode) {
  if (m_pZynk == nullptr || m_pManager == nullptr) return ZYNK::ZYNK_ERR_NOT_INITIALIZED;
  t_Path p;
  ZYNK_RETURN_IF_ERROR(Prepare(m_pManager, m_pZynk, pathType, path, &p));
  ZYNK::CStrings* strings = m_pManager->GetStringsManager();
  auto has = [&](char c) {
    return strings != nullptr && mode != nullptr && strings->strchr(ZYNK::STR_CHAR, mode, std::uint8_t(c)) != nullptr;
  };
  const bool append = has('a');
  const std::uint32_t flags = has('w') ? ZYNK::ZYNK_OPEN_CREATE | ZYNK::ZYNK_OPEN_TRUNCATE
                              : append  ? ZYNK::ZYNK_OPEN_CREATE
                                        : 0;
  void* handle = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pZynk->Open(handle, CZYNKManager::ConvertStrType(p.type), p.path, flags));
  m_pHandle = handle;
  if (append) return m_pZynk->Seek(m_pHandle, 0, ZYNK::SEEK_ORIG_END);
  return 0;
}

std::uint32_t CZYNKFile::Read(void* buffer, std::uint32_t length, std::uint32_t* done) {
  if (done != nullptr) *done = 0;
  if (m_pZynk == nullptr) return ZYNK::ZYNK_ERR_NOT_INITIALIZED;
  std::uint32_t got = 0;
  const std::uint32_t rc = m_pZynk->Read(got, buffer, length, m_pHandle);
  if (done != nullptr) *done = got;
  return rc;
}

std::uint32_t CZYNKFile::Write(const void* data, std::uint32_t length, std::uint32_t* done) {
  if (done != nullptr) *done = 0;
  if (m_pZynk == nullptr) return ZYNK::ZYNK_ERR_NOT_INITIALIZED;
  std::uint32_t put = 0;
  const std::uint32_t rc = m_pZynk->Write(put, data, length, m_pHandle);
  if (done != nullptr) *done = put;
  return rc;
}

// The caller asks for the file to be on the disk: the file, what the volume
// still holds of its changes, and the device itself; the first failure is
// the answer.
std::uint32_t CZYNKFile::Flush() {
  if (m_pZynk == nullptr) return ZYNK::ZYNK_ERR_NOT_INITIALIZED;
  ZYNK_RETURN_IF_ERROR(m_pZynk->Flush(m_pHandle));
  ZYNK_RETURN_IF_ERROR(m_pZynk->FlushAll());
  return m_pBlock->Flush();
}

// A close writes what changed; the device is flushed when the volume is
// closed (the last file or search on it) or when a caller asks for it.
std::uint32_t CZYNKFile::Close() {
  if (m_pZynk == nullptr) return ZYNK::ZYNK_ERR_NOT_INITIALIZED;
  (void)m_pZynk->Flush(m_pHandle);
  ZYNK_RETURN_IF_ERROR(m_pZynk->Close(m_pHandle));
  m_pHandle = nullptr;
  return m_pZynk->FlushAll();
}

std::uint32_t CZYNKFile::SetEOF() {
  if (m_pZynk == nullptr) return ZYNK::ZYNK_ERR_NOT_INITIALIZED;
  return m_pZynk->SetEOF(m_pHandle);
}

std::uint32_t CZYNKFile::GetFilePointer(std::uint64_t* position) {
  if (m_pZynk == nullptr) return ZYNK::ZYNK_ERR_NOT_INITIALIZED;
  if (position == nullptr) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  return m_pZynk->Tell(m_pHandle, *position);
}

std::uint32_t CZYNKFile::SetFilePointer(std::uint64_t offset, std::uint32_t origin) {
  if (m_pZynk == nullptr) return ZYNK::ZYNK_ERR_NOT_INITIALIZED;
  const ZYNK::SEEKOrig driverOrigin = origin == ZYNK_FROM_START ? ZYNK::SEEK_ORIG_START
                                      : origin == ZYNK_FROM_END  ? ZYNK::SEEK_ORIG_END
                                                                 : ZYNK::SEEK_ORIG_CURRENT;
  return m_pZynk->Seek(m_pHandle, offset, driverOrigin);
}

std::uint64_t CZYNKFile::GetMaxFileSize() {
  return (CZYNKManager::VolumeType(m_pZynk) & ZYNKAPI_FS_FAT_ANY) != 0 ? kZynkFatSizeLimit : kZynkNoSizeLimit;
}

#undef ZYNKAPI_INSTANCE
