#include "enginehost/SharedVolumes.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "common/HandleTable.h"
#include "engine/core/ActionTable.h"
#include "engine/core/EngineServices.h"
#include "engine/core/EngineState.h"
#include "engine/core/Step.h"
#include "engine/model/DiskRangeBlock.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "zynkapi/zynkapi.h"

namespace enginehost {
namespace {

constexpr std::uint32_t kVolumeHandleKind = zkind::Make(zkind::kDriver, 0x0332);
constexpr std::uint32_t kUnknownHandle = 0xA0000101;  // the driver's own answer to a handle it does not know
constexpr std::uint32_t kKindComputer = 4, kKindComputerId = 5;

struct Volume {
  ZHandle partition = kNullHandle;  // the first step's object of the partition
  int users = 0;
  // The device the driver has mounted, readable only unless a write asked
  // for more; none between uses that wrote and around applies.
  std::unique_ptr<CDiskRangeBlock> device;
  bool writable = false;
};

struct File {
  std::uint32_t volume;
  bool writing;
};

std::recursive_mutex g_lock;
std::map<std::uint32_t, std::unique_ptr<Volume>> g_volumes;
std::map<void*, std::uint32_t> g_searches;
std::map<void*, File> g_files;
std::uint32_t g_lastRefusal = 0;

Volume* VolumeOf(std::uint32_t handle) {
  const auto it = g_volumes.find(handle);
  return it == g_volumes.end() ? nullptr : it->second.get();
}

// The partition of the first step a partition object stands for.
CPartitionBase* FirstStepPartition(ZHandle handle) {
  CPartitionBase* p = ResolvePartition(handle);
  if (!p) return nullptr;
  CPartitionBase* origin = p->GetOrigin();
  return origin && IsPartitionObject(origin) ? origin : p;
}

bool OpenOn(std::uint32_t volume) {
  for (const auto& [search, v] : g_searches)
    if (v == volume) return true;
  for (const auto& [file, f] : g_files)
    if (f.volume == volume) return true;
  return false;
}

// The instance goes first, writing what it holds, then the device, which
// makes its writes durable.
void Drop(std::uint32_t handle, Volume* v) {
  for (auto it = g_searches.begin(); it != g_searches.end();)
    if (it->second == handle) {
      (void)ZYNKFindClose(it->first);
      it = g_searches.erase(it);
    } else {
      ++it;
    }
  for (auto it = g_files.begin(); it != g_files.end();)
    if (it->second.volume == handle) {
      (void)ZYNKCloseFile(it->first);
      it = g_files.erase(it);
    } else {
      ++it;
    }
  if (!v->device) return;
  // The disk the device writes lives with the partition: one gone meanwhile
  // (which the settling around every apply keeps from happening) leaves a
  // device that is never touched again.
  if (!ResolvePartition(v->partition)) {
    (void)v->device.release();
    return;
  }
  (void)ZYNKInformRWBlockDestroy(v->device.get());
  (void)v->device->Flush();
  v->device.reset();
  v->writable = false;
}

// A write leaves the volume clean on the disk as soon as nothing is open.
void SettleAfterWrite(std::uint32_t handle, Volume* v) {
  if (!OpenOn(handle)) Drop(handle, v);
}

// Whether a queued operation of an open step names the partition's disk
// (or the computer, or objects not known here).
bool QueuedOnDisk(CPartitionBase* partition) {
  ObjectInfo mine{};
  if (GetObjectId(partition, &mine) != 0) return true;
  int guard = 0;
  for (CStep* step = engine::RootStep(); step && ++guard < 4096; step = step->Next())
    for (PendingOp* op = step->GetQueueHead(); op && ++guard < 65536; op = op->next) {
      const ActionRow* row = FindActionRow(op->action);
      if (!row || !row->ids || !op->record) return true;
      const QueuedIds& ids = *row->ids;
      if (ids.marker >= 0 && (op->length <= std::uint32_t(ids.marker) || !op->record[ids.marker])) return true;
      bool named = false;
      for (const std::int64_t at : {std::int64_t(ids.id1), std::int64_t(ids.id2)}) {
        if (at < 0 || std::uint64_t(at) + sizeof(ObjectInfo) > op->length) continue;
        ObjectInfo id;
        std::memcpy(&id, op->record + at, sizeof id);
        const std::uint32_t kind = id.kind.Get();
        if (kind == 0) continue;
        if (kind == kKindComputer || kind == kKindComputerId || id.diskIndex.Get() == mine.diskIndex.Get()) return true;
        named = true;
      }
      if (!named) return true;
    }
  return false;
}

// Why the partition's files cannot be written now, or 0.
std::uint32_t WriteRefusal(Volume* v) {
  if (engine::IsRealMode()) return kVolumeBeingChanged;
  CPartitionBase* p = ResolvePartition(v->partition);
  if (!p) return kVolumeGone;
  // A device of the engine's own on the partition (an archive or an image
  // in it is open) has a driver instance that would not see the write.
  if (p->GetOpenRWBlock()) return kVolumeInEngineUse;
  if (QueuedOnDisk(p)) return kVolumeChangeQueued;
  return 0;
}

// The device the driver reads (and, with `write`, writes) the partition's
// volume through.
std::uint32_t Device(std::uint32_t handle, Volume* v, bool write, ZYNK::CRWBlock** out) {
  *out = nullptr;
  if (engine::IsRealMode()) return kVolumeBeingChanged;
  CPartitionBase* p = ResolvePartition(v->partition);
  if (!p) return kVolumeGone;
  if (write) {
    if (const std::uint32_t e = WriteRefusal(v)) return e;
    // An instance mounted to read only is mounted again to write, once
    // nothing of it is open.
    if (v->device && !v->writable) {
      if (OpenOn(handle)) return kVolumeInEngineUse;
      Drop(handle, v);
    }
  }
  if (!v->device) {
    CHardDisk* disk = p->Disk();
    if (!disk || !IsDiskObject(disk) || p->IsFreeSpace() || p->IsExtended()) return kVolumeGone;
    v->device = std::make_unique<CDiskRangeBlock>(disk, p->GetFirstSector(), p->GetSectorCount(), !write, true);
    v->writable = write;
  }
  *out = v->device.get();
  return 0;
}

// ---- the table's operations -------------------------------------------------------------

std::uint32_t Open(std::uint32_t partition, std::uint32_t* volume) {
  if (!volume) return kUnknownHandle;
  *volume = 0;
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  CPartitionBase* p = FirstStepPartition(partition);
  if (!p || p->IsFreeSpace() || p->IsExtended()) return kVolumeGone;
  for (auto& [handle, v] : g_volumes)
    if (v->partition == p->GetHandle()) {
      ++v->users;
      *volume = handle;
      return 0;
    }
  auto v = std::make_unique<Volume>();
  v->partition = p->GetHandle();
  v->users = 1;
  const std::uint32_t handle = CHandleTable::Instance().Add(v.get(), kVolumeHandleKind);
  if (!handle) return zerr::kNoMemory;
  g_volumes[handle] = std::move(v);
  *volume = handle;
  return 0;
}

std::uint32_t Release(std::uint32_t volume) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  Volume* v = VolumeOf(volume);
  if (!v) return kUnknownHandle;
  if (--v->users > 0) return 0;
  Drop(volume, v);
  CHandleTable::Instance().Remove(volume);
  g_volumes.erase(volume);
  return 0;
}

std::uint32_t FindFirst(std::uint32_t volume, unsigned char pathType, const void* mask, void* info, void** search) {
  if (!search) return kUnknownHandle;
  *search = nullptr;
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  Volume* v = VolumeOf(volume);
  if (!v) return kUnknownHandle;
  ZYNK::CRWBlock* device = nullptr;
  if (const std::uint32_t e = Device(volume, v, false, &device)) return e;
  const std::uint32_t rc = ZYNKFindFirst(device, pathType, mask, static_cast<ZYNK_FILE_INFO*>(info), search);
  if (*search) g_searches[*search] = volume;
  return rc;
}

std::uint32_t FindNext(void* search, void* info) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (!g_searches.count(search)) return kUnknownHandle;
  if (engine::IsRealMode()) return kVolumeBeingChanged;
  return ZYNKFindNext(search, static_cast<ZYNK_FILE_INFO*>(info));
}

std::uint32_t FindClose(void* search) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (!g_searches.erase(search)) return kUnknownHandle;
  return ZYNKFindClose(search);
}

std::uint32_t GetObjInfo(std::uint32_t volume, unsigned char pathType, const void* path, void* info) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  Volume* v = VolumeOf(volume);
  if (!v) return kUnknownHandle;
  ZYNK::CRWBlock* device = nullptr;
  if (const std::uint32_t e = Device(volume, v, false, &device)) return e;
  return ZYNKGetObjInfo(device, pathType, path, static_cast<ZYNK_FILE_INFO*>(info));
}

std::uint32_t CreateDir(std::uint32_t volume, unsigned char pathType, const void* path) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  Volume* v = VolumeOf(volume);
  if (!v) return kUnknownHandle;
  ZYNK::CRWBlock* device = nullptr;
  if (const std::uint32_t e = Device(volume, v, true, &device)) return e;
  const std::uint32_t rc = ZYNKCreateDir(device, pathType, path);
  SettleAfterWrite(volume, v);
  return rc;
}

std::uint32_t Rename(std::uint32_t volume, unsigned char pathType, const void* oldPath, const void* newPath) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  Volume* v = VolumeOf(volume);
  if (!v) return kUnknownHandle;
  ZYNK::CRWBlock* device = nullptr;
  if (const std::uint32_t e = Device(volume, v, true, &device)) return e;
  const std::uint32_t rc = ZYNKRenameFile(device, pathType, oldPath, newPath);
  SettleAfterWrite(volume, v);
  return rc;
}

// A file or an empty folder goes, as the driver removes them.
std::uint32_t Delete(std::uint32_t volume, unsigned char pathType, const void* path, bool folder) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  Volume* v = VolumeOf(volume);
  if (!v) return kUnknownHandle;
  ZYNK::CRWBlock* device = nullptr;
  if (const std::uint32_t e = Device(volume, v, true, &device)) return e;
  const std::uint32_t rc = folder ? ZYNKDeleteDir(device, pathType, path) : ZYNKDeleteFile(device, pathType, path);
  SettleAfterWrite(volume, v);
  return rc;
}
std::uint32_t DeleteFile(std::uint32_t volume, unsigned char pathType, const void* path) {
  return Delete(volume, pathType, path, false);
}
std::uint32_t DeleteDir(std::uint32_t volume, unsigned char pathType, const void* path) {
  return Delete(volume, pathType, path, true);
}

// A mode that writes: "w", "a" or any "+".
bool Writes(const char* mode) { return mode && std::strpbrk(mode, "wa+") != nullptr; }

void* OpenFile(std::uint32_t volume, unsigned char pathType, const void* path, const char* mode) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  g_lastRefusal = 0;
  Volume* v = VolumeOf(volume);
  if (!v) {
    g_lastRefusal = kUnknownHandle;
    return nullptr;
  }
  const bool writing = Writes(mode);
  ZYNK::CRWBlock* device = nullptr;
  if (const std::uint32_t e = Device(volume, v, writing, &device)) {
    g_lastRefusal = e;
    return nullptr;
  }
  void* file = ZYNKOpenFile(device, pathType, path, mode);
  if (file) g_files[file] = {volume, writing};
  // A file that could not be made wrote nothing to wait for.
  if (!file && writing) SettleAfterWrite(volume, v);
  return file;
}

std::uint32_t CloseFile(void* file) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  const auto it = g_files.find(file);
  if (it == g_files.end()) return kUnknownHandle;
  const File f = it->second;
  g_files.erase(it);
  const std::uint32_t rc = ZYNKCloseFile(file);
  if (f.writing)
    if (Volume* v = VolumeOf(f.volume)) SettleAfterWrite(f.volume, v);
  return rc;
}

std::uint32_t ReadFile(void* file, void* buffer, std::uint32_t length, std::uint32_t* read) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (!g_files.count(file)) return kUnknownHandle;
  if (engine::IsRealMode()) return kVolumeBeingChanged;
  return ZYNKReadFile(file, buffer, length, read);
}

std::uint32_t WriteFile(void* file, const void* data, std::uint32_t length, std::uint32_t* written) {
  if (written) *written = 0;
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  const auto it = g_files.find(file);
  if (it == g_files.end() || !it->second.writing) return kUnknownHandle;
  // Every write is weighed again: a change may have been queued, or the
  // engine may have opened the partition, since the file was.
  Volume* v = VolumeOf(it->second.volume);
  if (!v) return kUnknownHandle;
  if (const std::uint32_t e = WriteRefusal(v)) return e;
  return ZYNKWriteFile(file, data, length, written);
}

std::uint32_t FlushFile(void* file) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (!g_files.count(file)) return kUnknownHandle;
  if (engine::IsRealMode()) return kVolumeBeingChanged;
  return ZYNKFFlush(file);
}

std::uint32_t SetFilePointer(void* file, std::uint64_t offset, std::uint32_t origin) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (!g_files.count(file)) return kUnknownHandle;
  return ZYNKSetFilePointer(file, offset, origin);
}

std::uint32_t GetFileSize(void* file, std::uint64_t* size) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (!g_files.count(file)) return kUnknownHandle;
  return ZYNKGetFileSize(file, size);
}

std::uint32_t LastError() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  return g_lastRefusal ? g_lastRefusal : ZYNKGetLastError();
}

const SharedVolumeApi kApi = {sizeof(SharedVolumeApi), Open,     Release,  FindFirst,      FindNext,    FindClose,
                              GetObjInfo,              CreateDir, Rename,   OpenFile,       CloseFile,   ReadFile,
                              WriteFile,               FlushFile, SetFilePointer, GetFileSize, LastError,
                              DeleteFile,              DeleteDir};

// The engine's stop releases each step's archives: the volumes go with the
// first step's, before its partitions do.
void (*g_releaseBeforeVolumes)(CStep*) = nullptr;
void SettleOnRelease(CStep* step) {
  if (step && step == engine::RootStep()) SettleSharedVolumes();
  if (g_releaseBeforeVolumes) g_releaseBeforeVolumes(step);
}

}  // namespace

const SharedVolumeApi* SharedVolumes() { return &kApi; }

void SettleSharedVolumes() {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  for (auto& [handle, v] : g_volumes) Drop(handle, v.get());
}

void RegisterSharedVolumes() {
  EngineServices services = GetEngineServices();
  if (services.releaseArchives == SettleOnRelease) return;
  g_releaseBeforeVolumes = services.releaseArchives;
  services.releaseArchives = SettleOnRelease;
  SetEngineServices(&services);
}

}  // namespace enginehost
