// The C file interface: thin calls onto the process-wide manager and the
// file objects, with file and search handles kept in the handle table.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/StreamIo.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "common/HandleTable.h"
#include "zynkapi/ArcZynkFile.h"
#include "zynkapi/ZynkManager.h"
#include "zynkapi/zynkapi.h"

uint32_t g_error = 0;
CZYNKManager* g_pManager = nullptr;

namespace {
std::uint32_t g_references = 0;

constexpr std::uint32_t kFileKind = zkind::Make(zkind::kDriver, 0x0110);
constexpr std::uint32_t kSearchKind = zkind::Make(zkind::kDriver, 0x0111);
constexpr std::uint32_t kControlGetStreams = 121;
constexpr std::uint32_t kControlReadStream = 125;
constexpr std::uint32_t kDataAttribute = 0x80;

// Every handle this library has handed out and not taken back, so that the
// end of a device or of the library can take its objects out of reach.
struct t_Live {
  ZHandle handle;
  std::uint32_t kind;
  void* object;
  t_Live* prev;
  t_Live* next;
};
t_Live* g_pLive = nullptr;

void* HandleValue(ZHandle h) { return reinterpret_cast<void*>(std::uintptr_t(h)); }

// The handle a caller passed, when it is one of ours of this kind and live.
t_Live* Resolve(const void* value, std::uint32_t kind) {
  const std::uintptr_t raw = reinterpret_cast<std::uintptr_t>(value);
  if (raw == 0 || raw > 0xFFFFFFFFu) return nullptr;
  return CHandleTable::Instance().Get<t_Live>(ZHandle(raw), kind);
}

void* Register(void* object, std::uint32_t kind) {
  auto* live = static_cast<t_Live*>(std::calloc(1, sizeof(t_Live)));
  if (live == nullptr) return nullptr;
  live->handle = CHandleTable::Instance().Add(live, kind);
  if (live->handle == kNullHandle) {
    std::free(live);
    return nullptr;
  }
  live->kind = kind;
  live->object = object;
  live->next = g_pLive;
  if (g_pLive != nullptr) g_pLive->prev = live;
  g_pLive = live;
  return HandleValue(live->handle);
}

void Unregister(t_Live* live) {
  CHandleTable::Instance().Remove(live->handle);
  if (live->prev != nullptr) live->prev->next = live->next;
  else g_pLive = live->next;
  if (live->next != nullptr) live->next->prev = live->prev;
  std::free(live);
}

// Takes the objects that lean on a device (or, for null, on the whole
// manager) out of reach before what they lean on is deleted.
void OrphanObjects(const ZYNK::CRWBlock* block, bool all) {
  for (t_Live* live = g_pLive; live != nullptr;) {
    t_Live* next = live->next;
    if (live->kind == kFileKind) {
      auto* file = static_cast<CZYNKFile*>(live->object);
      if (all || file->GetBlock() == block) {
        file->Detach();
        if (all) {
          delete file;
          Unregister(live);
        }
      }
    } else if (live->kind == kSearchKind) {
      auto* search = static_cast<_ZYNK_SEARCH*>(live->object);
      if (all || search->block == block) {
        // The driver's search went with its instance.
        search->block = nullptr;
        search->search = nullptr;
        if (all) {
          std::free(search);
          Unregister(live);
        }
      }
    }
    live = next;
  }
}

CZYNKFile* FileOf(void* handle) {
  t_Live* live = Resolve(handle, kFileKind);
  return live != nullptr ? static_cast<CZYNKFile*>(live->object) : nullptr;
}
}  // namespace

extern "C" {

uint32_t ZYNKInit(uint32_t (*blockType)(ZYNK_BLOCK*), ZYNK_MEMORY* memory, ZYNK_STRINGS* strings, ZYNK_TIME* time) {
  ++g_references;
  if (g_pManager != nullptr) return 0;
  if (memory == nullptr) memory = ZYNK_GetMemoryManager();
  if (strings == nullptr) strings = ZYNK_GetStringsService();
  if (time == nullptr) time = ZYNK_GetTimeService();
  g_pManager = new (memory) CZYNKManager(blockType, memory, strings, time);
  return g_pManager != nullptr ? 0 : ZYNK::ZYNK_ERR_NO_MEMORY;
}

uint32_t ZYNKDone(void) {
  if (g_references == 0) return 0;
  if (--g_references == 0 && g_pManager != nullptr) {
    OrphanObjects(nullptr, true);
    delete g_pManager;
    g_pManager = nullptr;
  }
  return 0;
}

CZYNKManager* GetManager(void) {
  if (g_pManager == nullptr) (void)ZYNKInit(nullptr, nullptr, nullptr, nullptr);
  return g_pManager;
}

uint32_t ZYNKGetLastError(void) { return g_error; }

void* ZYNKOpenFile(ZYNK_BLOCK* block, unsigned char pathType, const void* path, const char* mode) {
  CZYNKManager* manager = GetManager();
  if (manager == nullptr) {
    g_error = ZYNK::ZYNK_ERR_NOT_INITIALIZED;
    return nullptr;
  }
  CZYNKFile* file = manager->CreateFileObject(block);
  if (file == nullptr) {
    g_error = ZYNK::ZYNK_ERR_NO_MEMORY;
    return nullptr;
  }
  g_error = file->Open(pathType, path, mode);
  void* handle = nullptr;
  if (g_error == 0) {
    handle = Register(file, kFileKind);
    if (handle == nullptr) {
      (void)file->Close();
      g_error = ZYNK::ZYNK_ERR_NO_MEMORY;
    }
  }
  if (handle == nullptr) manager->DeleteFileObject(file);
  return handle;
}

uint32_t ZYNKCloseFile(void* handle) {
  t_Live* live = Resolve(handle, kFileKind);
  if (live == nullptr) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  auto* file = static_cast<CZYNKFile*>(live->object);
  ZYNK_RETURN_IF_ERROR(file->Close());
  Unregister(live);
  delete file;
  return 0;
}

uint32_t ZYNKReadFile(void* handle, void* buffer, uint32_t length, uint32_t* read) {
  CZYNKFile* file = FileOf(handle);
  return file != nullptr ? file->Read(buffer, length, read) : ZYNK::ZYNK_ERR_BAD_PARAMETERS;
}

uint32_t ZYNKWriteFile(void* handle, const void* data, uint32_t length, uint32_t* written) {
  CZYNKFile* file = FileOf(handle);
  return file != nullptr ? file->Write(data, length, written) : ZYNK::ZYNK_ERR_BAD_PARAMETERS;
}

uint32_t ZYNKFFlush(void* handle) {
  CZYNKFile* file = FileOf(handle);
  return file != nullptr ? file->Flush() : ZYNK::ZYNK_ERR_BAD_PARAMETERS;
}

uint32_t ZYNKSetFilePointer(void* handle, uint64_t offset, uint32_t origin) {
  CZYNKFile* file = FileOf(handle);
  return file != nullptr ? file->SetFilePointer(offset, origin) : ZYNK::ZYNK_ERR_BAD_PARAMETERS;
}

uint32_t ZYNKGetFilePointer(void* handle, uint64_t* position) {
  CZYNKFile* file = FileOf(handle);
  return file != nullptr ? file->GetFilePointer(position) : ZYNK::ZYNK_ERR_BAD_PARAMETERS;
}

uint32_t ZYNKGetFileSize(void* handle, uint64_t* size) {
  CZYNKFile* file = FileOf(handle);
  if (file == nullptr) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  std::uint64_t here = 0, end = 0;
  ZYNK_RETURN_IF_ERROR(file->GetFilePointer(&here));
  ZYNK_RETURN_IF_ERROR(file->SetFilePointer(0, ZYNK_FROM_END));
  ZYNK_RETURN_IF_ERROR(file->GetFilePointer(&end));
  ZYNK_RETURN_IF_ERROR(file->SetFilePointer(here, ZYNK_FROM_START));
  if (size != nullptr) *size = end;
  return 0;
}

uint32_t ZYNKSetEOF(void* handle) {
  CZYNKFile* file = FileOf(handle);
  return file != nullptr ? file->SetEOF() : ZYNK::ZYNK_ERR_BAD_PARAMETERS;
}

uint64_t ZYNKGetMaxFileSize(void* handle) {
  CZYNKFile* file = FileOf(handle);
  return file != nullptr ? file->GetMaxFileSize() : kZynkNoSizeLimit;
}

#define ZYNKAPI_MANAGER()                      \
  CZYNKManager* manager = GetManager();        \
  if (manager == nullptr) return ZYNK::ZYNK_ERR_NOT_INITIALIZED

uint32_t ZYNKFindFirst(ZYNK_BLOCK* block, unsigned char pathType, const void* mask, ZYNK_FILE_INFO* info,
                       void** search) {
  ZYNKAPI_MANAGER();
  if (search == nullptr) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  void* record = nullptr;
  ZYNK_RETURN_IF_ERROR(manager->FindFirst(block, pathType, mask, info, &record));
  void* handle = Register(record, kSearchKind);
  if (handle == nullptr) {
    (void)manager->FindClose(record);
    return ZYNK::ZYNK_ERR_NO_MEMORY;
  }
  *search = handle;
  return 0;
}

uint32_t ZYNKFindNext(void* search, ZYNK_FILE_INFO* info) {
  ZYNKAPI_MANAGER();
  t_Live* live = Resolve(search, kSearchKind);
  if (live == nullptr) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  auto* record = static_cast<_ZYNK_SEARCH*>(live->object);
  if (record->block == nullptr) return ZYNK::ZYNK_ERR_NOT_INITIALIZED;
  return manager->FindNext(record, info);
}

uint32_t ZYNKFindClose(void* search) {
  ZYNKAPI_MANAGER();
  t_Live* live = Resolve(search, kSearchKind);
  if (live == nullptr) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  auto* record = static_cast<_ZYNK_SEARCH*>(live->object);
  if (record->block == nullptr) {
    // Its device went away with the driver's search: only the record is left.
    std::free(record);
  } else {
    ZYNK_RETURN_IF_ERROR(manager->FindClose(record));
  }
  Unregister(live);
  return 0;
}

uint32_t ZYNKGetObjInfo(ZYNK_BLOCK* block, unsigned char pathType, const void* path, ZYNK_FILE_INFO* info) {
  ZYNKAPI_MANAGER();
  return manager->GetObjInfo(block, pathType, path, info);
}

uint32_t ZYNKCreateDir(ZYNK_BLOCK* block, unsigned char pathType, const void* path) {
  ZYNKAPI_MANAGER();
  return manager->CreateDir(block, pathType, path);
}

uint32_t ZYNKDeleteDir(ZYNK_BLOCK* block, unsigned char pathType, const void* path) {
  ZYNKAPI_MANAGER();
  return manager->DeleteDir(block, pathType, path);
}

uint32_t ZYNKDeleteFile(ZYNK_BLOCK* block, unsigned char pathType, const void* path) {
  ZYNKAPI_MANAGER();
  return manager->DeleteFile(block, pathType, path);
}

uint32_t ZYNKRenameFile(ZYNK_BLOCK* block, unsigned char pathType, const void* oldPath, const void* newPath) {
  ZYNKAPI_MANAGER();
  return manager->RenameFile(block, pathType, oldPath, newPath);
}

uint32_t ZYNKMergeFile(ZYNK_BLOCK* block, unsigned char pathType, const void* target, const void* source) {
  ZYNKAPI_MANAGER();
  return manager->MergeFile(block, pathType, target, source);
}

uint32_t ZYNKCopyFile(ZYNK_BLOCK* block, unsigned char pathType, const void* source, const void* target) {
  ZYNKAPI_MANAGER();
  return manager->CopyFile(block, pathType, source, target);
}

uint32_t ZYNKGetFileAttributes(ZYNK_BLOCK* block, unsigned char pathType, const void* path, uint32_t* attributes,
                               uint32_t* second) {
  ZYNKAPI_MANAGER();
  return manager->GetFileAttrib(block, pathType, path, attributes, second);
}

uint32_t ZYNKSetFileAttributes(ZYNK_BLOCK* block, unsigned char pathType, const void* path, uint32_t attributes) {
  ZYNKAPI_MANAGER();
  return manager->SetFileAttrib(block, pathType, path, attributes);
}

uint32_t ZYNKGetTimes(ZYNK_BLOCK* block, unsigned char pathType, const void* path, uint32_t* creationLow,
                      uint32_t* creationHigh, uint32_t* modificationLow, uint32_t* modificationHigh,
                      uint32_t* accessLow, uint32_t* accessHigh) {
  ZYNKAPI_MANAGER();
  return manager->GetTimes(block, pathType, path, creationLow, creationHigh, modificationLow, modificationHigh,
                           accessLow, accessHigh);
}

uint32_t ZYNKSetTimes(ZYNK_BLOCK* block, unsigned char pathType, const void* path, uint32_t creationLow,
                      uint32_t creationHigh, uint32_t modificationLow, uint32_t modificationHigh, uint32_t accessLow,
                      uint32_t accessHigh) {
  ZYNKAPI_MANAGER();
  return manager->SetTimes(block, pathType, path, creationLow, creationHigh, modificationLow, modificationHigh,
                           accessLow, accessHigh);
}

uint32_t ZYNKFsIoControl(ZYNK_BLOCK* block, uint32_t code, const void* in, uint32_t inSize, void* out,
                         uint32_t outSize, uint32_t* returned) {
  ZYNKAPI_MANAGER();
  return manager->FsIoControl(block, code, in, inSize, out, outSize, returned);
}

uint32_t ZYNKSetDirty(ZYNK_BLOCK* block) {
  ZYNKAPI_MANAGER();
  return manager->SetDirty(block);
}

uint64_t ZYNKGetMediaFreeSpace(ZYNK_BLOCK* block) {
  CZYNKManager* manager = GetManager();
  if (manager == nullptr) {
    g_error = ZYNK::ZYNK_ERR_NOT_INITIALIZED;
    return 0;
  }
  const std::uint64_t bytes = manager->GetMediaFreeSpace(block);
  g_error = manager->GetLastError();
  return bytes;
}

uint32_t ZYNKInformRWBlockDestroy(ZYNK_BLOCK* block) {
  CZYNKManager* manager = GetManager();
  if (manager == nullptr) {
    g_error = ZYNK::ZYNK_ERR_NOT_INITIALIZED;
    return g_error;
  }
  OrphanObjects(block, false);
  manager->DeleteZYNK(block);
  g_error = 0;
  return 0;
}

CArcZYNKFile* ZYNKCreateArcFileObject(ZYNK_BLOCK* block) {
  CZYNKManager* manager = GetManager();
  if (manager == nullptr) {
    g_error = ZYNK::ZYNK_ERR_NOT_INITIALIZED;
    return nullptr;
  }
  CArcZYNKFile* file = manager->CreateArcFileObject(block);
  g_error = file != nullptr ? 0 : manager->GetLastError();
  return file;
}

}  // extern "C"

namespace {
// Runs a per-object control code on the open file's object, named by a
// handle of the table for the length of the call.
std::uint32_t ObjectControl(ZYNK_BLOCK* block, CZYNKFile* file, std::uint32_t code, std::uint8_t* request,
                            std::uint32_t requestSize, void* out, std::uint32_t outSize, std::uint32_t* returned) {
  ZYNK::CFSObject* object = file->GetZYNK()->GetFileObject(file->GetInternalHandle());
  if (object == nullptr) return ZYNK::ZYNK_ERR_CANT_OPEN_FILE;
  const ZHandle h = ZYNK::RegisterFsObject(object);
  if (h == kNullHandle) return ZYNK::ZYNK_ERR_NO_MEMORY;
  zbits::PutLE32(request, h);
  const std::uint32_t rc = ZYNKFsIoControl(block, code, request, requestSize, out, outSize, returned);
  ZYNK::UnregisterFsObject(h);
  return rc;
}
}  // namespace

extern "C" uint32_t ZYNKReadAltStream(ZYNK_BLOCK* block, void* handle, ZYNK_STREAM_REQUEST* request,
                                      uint32_t requestSize, void* out, uint32_t outSize, uint32_t* returned) {
  if (returned != nullptr) *returned = 0;
  CZYNKFile* file = FileOf(handle);
  if (file == nullptr) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  if (file->GetZYNK() == nullptr || file->GetInternalHandle() == nullptr) return ZYNK::ZYNK_ERR_CANT_OPEN_FILE;
  if (request == nullptr || requestSize < sizeof(ZYNK::ZYNK_STREAM_IO)) return ZYNK::ZYNK_ERR_BAD_PARAMETERS;
  request->type = kDataAttribute;
  return ObjectControl(block, file, kControlReadStream, reinterpret_cast<std::uint8_t*>(request), requestSize, out,
                       outSize, returned);
}

uint32_t ZYNKGetStreamInfo(ZYNK_BLOCK* block, void* handle, ZYNK_STREAM_LIST* out, uint32_t outSize,
                           uint32_t& returned) {
  returned = 0;
  CZYNKFile* file = FileOf(handle);
  if (file == nullptr || file->GetZYNK() == nullptr || file->GetInternalHandle() == nullptr) {
    return ZYNK::ZYNK_ERR_CANT_OPEN_FILE;
  }
  std::uint8_t request[8] = {};
  return ObjectControl(block, file, kControlGetStreams, request, sizeof request, out, outSize, &returned);
}

#undef ZYNKAPI_MANAGER
