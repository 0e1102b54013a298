#include "backup/driver/PatcherAdapters.h"

#include <new>

#include "ZYNK_SDK/src/api/NAFile.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "backup/driver/ArcZynkCacheFile.h"
#include "engine/core/EngineErrors.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/PartitionBase.h"
#include "reg/src/RegApi.h"

namespace {

constexpr EngineError kBadParam = 69642;
constexpr EngineError kNoMemory = 65562;
constexpr EngineError kDriverBadParameter = 0xA0000101;
constexpr EngineError kDriverNoMemory = 0xA0000107;
constexpr EngineError kHiveNoKey = 0xA0000306;
constexpr EngineError kHiveNoMore = 0xA0000307;
constexpr EngineError kReadFile = 69664;
constexpr EngineError kWriteFile = 69669;
// Read and write access, as the hive needs.
constexpr std::uint32_t kReadWrite = 0xC0000000u;

EngineError Mapped(EngineError e) {
  if (e == kHiveNoKey) return patcher::kNotFound;
  if (e == kHiveNoMore) return patcher::kNoMoreItems;
  return e;
}

}  // namespace

// ---- file adapter -------------------------------------------------------------------

CDriverFileAdapter::~CDriverFileAdapter() { Unbind(); }

void CDriverFileAdapter::Unbind() {
  if (m_file) DeleteNAFile(m_file);
  m_file = nullptr;
  for (; m_writeHolds > 0; --m_writeHolds) m_partition->ReleaseRWBlock();
  m_partition = nullptr;
}

EngineError CDriverFileAdapter::Bind(CPartitionBase* partition) {
  Unbind();
  if (!partition) return kBadParam;
  m_partition = partition;
  // Files are written only while a step is applied: the archive file
  // shares the partition's device, which must be opened for writing first
  // (and the volume let go by the system).
  if (IsRealMode()) {
    if (!partition->OpenRWBlock(0, 1)) {
      const EngineError why = partition->GetLastError();
      m_partition = nullptr;
      return why ? why : kBadParam;
    }
    ++m_writeHolds;
  }
  m_file = CreateObjectArcFile(partition);
  m_objectFile = true;
  if (!m_file) {
    Unbind();
    return kBadParam;
  }
  return 0;
}

int CDriverFileAdapter::Open(const char* path, std::uint32_t disposition, std::uint32_t access, std::uint32_t flags) {
  return m_file ? m_file->OpenCreateFile(path, disposition, access, flags) : -1;
}
int CDriverFileAdapter::Close() { return m_file ? m_file->CloseFile() : -1; }
int CDriverFileAdapter::Read(void* buffer, std::uint32_t length) { return m_file ? m_file->ReadFile(buffer, length) : -1; }
int CDriverFileAdapter::ReadEx(void* buffer, std::uint32_t length, std::uint64_t offset) {
  return m_file ? m_file->ReadFileEx(buffer, length, offset) : -1;
}
int CDriverFileAdapter::Write(const void* data, std::uint32_t length) {
  return m_file ? m_file->WriteFile(data, length) : -1;
}
int CDriverFileAdapter::WriteEx(const void* data, std::uint32_t length, std::uint64_t offset) {
  return m_file ? m_file->WriteFileEx(data, length, offset) : -1;
}
std::uint64_t CDriverFileAdapter::GetSize() { return m_file ? m_file->GetFileSize() : 0; }
int CDriverFileAdapter::SetSize(std::uint64_t size) { return m_file ? m_file->SetFileSize(size) : -1; }
char CDriverFileAdapter::PathSeparator() { return m_file ? m_file->PathSeparator() : '/'; }
int CDriverFileAdapter::Flush() { return m_file ? m_file->Flush() : -1; }
int CDriverFileAdapter::MakeDir(const char* path) { return m_file ? m_file->MakeDir(path) : -1; }
int CDriverFileAdapter::GetAttributes(const char* path) { return m_file ? m_file->GetFileAttributes(path) : -1; }
int CDriverFileAdapter::DeleteFile(const char* path) { return m_file ? m_file->DeleteFile(path) : -1; }
int CDriverFileAdapter::DeleteDir(const char* path) { return m_file ? m_file->DeleteDir(path) : -1; }
int CDriverFileAdapter::Rename(const char* oldPath, const char* newPath) {
  return m_file ? m_file->Rename(oldPath, newPath) : -1;
}

EngineError CreateDriverFileAdapter(void* reserved, CPartitionBase* partition, CDriverFileAdapter** out) {
  if (reserved) return kBadParam;
  if (!out) return kDriverBadParameter;
  *out = nullptr;
  auto* adapter = new (std::nothrow) CDriverFileAdapter();
  if (!adapter) return kDriverNoMemory;
  const EngineError e = adapter->Bind(partition);
  if (e != 0) {
    CDriverFileAdapter::Release(adapter);
    return e;
  }
  *out = adapter;
  return 0;
}

// ---- hive file -------------------------------------------------------------------------

EngineError CDriverHiveFile::Bind(CPartitionBase* partition) {
  if (!partition) return kBadParam;
  // The partition must carry a file system the driver mounts. Its mount is
  // given back at once: the hive is written through the archive file's
  // own driver instance, and a second instance held open on the volume
  // meanwhile would keep a stale view of it.
  if (!partition->GetDriver()) {
    const EngineError why = partition->GetLastError();
    return why ? why : kBadParam;
  }
  partition->ReleaseDriver();
  if (!ZYNK_GetMemoryManager()) return kBadParam;
  return m_file.Bind(partition);
}

void* CDriverHiveFile::Alloc(std::uint32_t size) { return ZYNK_GetMemoryManager()->Malloc(size); }
void CDriverHiveFile::Free(void* block) { ZYNK_GetMemoryManager()->Free(block); }

EngineError CDriverHiveFile::Read(std::uint32_t offset, void* buffer, std::uint32_t length) {
  const int n = m_file.ReadEx(buffer, length, offset);
  return n >= 0 && static_cast<std::uint32_t>(n) == length ? 0 : kReadFile;
}

EngineError CDriverHiveFile::Write(std::uint32_t offset, const void* buffer, std::uint32_t length) {
  return m_file.WriteEx(buffer, length, offset) == 0 ? 0 : kWriteFile;
}

EngineError CDriverHiveFile::SetSize(std::uint32_t bytes) { return m_file.SetSize(bytes) == 0 ? 0 : kWriteFile; }

// ---- registry adapter -------------------------------------------------------------------

CRegistryAdapter::~CRegistryAdapter() { Close(); }

EngineError CRegistryAdapter::OpenHive(const char* path) {
  if (!path || m_hive) return kBadParam;
  if (m_hiveFile.File().Open(path, CNAFile::kOpenExisting, kReadWrite, 0) != 0) return patcher::kFileNotOpened;
  if (RegHiveOpen(&m_hiveFile, &m_hive) != 0) {
    m_hive = nullptr;
    return patcher::kHiveNotLoaded;
  }
  return 0;
}

EngineError CRegistryAdapter::Close() {
  EngineError e = 0;
  if (m_hive) {
    // The library's close drops the write-back's result: flush first.
    e = RegHiveFlush(m_hive);
    RegHiveClose(m_hive);
    m_hive = nullptr;
  }
  if (m_hiveFile.File().IsBound()) {
    const int flushed = m_hiveFile.File().Flush();
    m_hiveFile.File().Close();
    if (e == 0 && flushed != 0) e = kWriteFile;
  }
  return e;
}

EngineError CRegistryAdapter::OpenKey(std::uint32_t key, const void* path, bool utf16, std::uint32_t length,
                                      std::uint32_t* out) {
  return m_hive ? Mapped(RegHiveOpenKey(m_hive, key, path, utf16, length, out)) : kBadParam;
}

EngineError CRegistryAdapter::QueryValue(std::uint32_t key, const void* name, bool utf16, std::uint32_t length,
                                         const void** data, std::uint32_t* size, std::uint32_t* type) {
  return m_hive ? Mapped(RegHiveQueryValue(m_hive, key, name, utf16, length, data, size, type)) : kBadParam;
}

EngineError CRegistryAdapter::EnumKey(std::uint32_t key, std::uint32_t index, const void** name, bool* utf16,
                                      std::uint32_t* length, std::uint32_t* handle) {
  return m_hive ? Mapped(RegHiveEnumKey(m_hive, key, index, name, utf16, length, handle)) : kBadParam;
}

EngineError CRegistryAdapter::EnumValue(std::uint32_t key, std::uint32_t index, const void** name, bool* utf16,
                                        std::uint32_t* nameLength, const void** data, std::uint32_t* size,
                                        std::uint32_t* type) {
  return m_hive ? Mapped(RegHiveEnumValue(m_hive, key, index, name, utf16, nameLength, data, size, type)) : kBadParam;
}

EngineError CRegistryAdapter::DeleteValue(std::uint32_t key, const void* name, bool utf16, std::uint32_t length) {
  return m_hive ? RegHiveDeleteValue(m_hive, key, name, utf16, length) : kBadParam;
}

EngineError CRegistryAdapter::SetValue(std::uint32_t key, const void* name, bool utf16, std::uint32_t length,
                                       std::uint32_t type, const void* data, std::uint32_t size) {
  return m_hive ? RegHiveSetValue(m_hive, key, name, utf16, length, type, data, size) : kBadParam;
}

EngineError CRegistryAdapter::CreateKey(std::uint32_t parent, const void* name, bool utf16, std::uint32_t length,
                                        std::uint32_t* out) {
  return m_hive ? RegHiveCreateKey(m_hive, parent, name, utf16, length, out) : kBadParam;
}

EngineError CRegistryAdapter::DeleteKeyTree(std::uint32_t key) {
  if (!m_hive) return kBadParam;
  return DeleteTree(key, 0);
}

EngineError CRegistryAdapter::DeleteTree(std::uint32_t key, std::uint32_t depth) {
  if (depth > patcher::kMaxKeyDepth) return regerr::kInvalid;
  for (;;) {
    const void* name = nullptr;
    bool utf16 = false;
    std::uint32_t length = 0, child = 0;
    const EngineError e = EnumKey(key, 0, &name, &utf16, &length, &child);
    if (e == patcher::kNoMoreItems) break;
    if (e != 0) return e;
    // Each pass takes one subkey away; one that stays would be met again.
    ZRETURN_IF_ERROR(DeleteTree(child, depth + 1));
    std::uint32_t next = 0;
    if (EnumKey(key, 0, &name, &utf16, &length, &next) == 0 && next == child) return regerr::kInvalid;
  }
  return RegHiveDeleteKey(m_hive, key);
}

EngineError CreateRegistryAdapter(CPartitionBase* partition, CRegistryAdapter** out) {
  if (!out) return kBadParam;
  *out = nullptr;
  auto* adapter = new (std::nothrow) CRegistryAdapter();
  if (!adapter) return kNoMemory;
  const EngineError e = adapter->Bind(partition);
  if (e != 0) {
    CRegistryAdapter::Release(adapter);
    return e;
  }
  *out = adapter;
  return 0;
}
