// The partition's mounts in the running system: unmounting for raw access
// inside the engine's unmount-lock scope, and mounting it again afterwards.
#include <algorithm>
#include <cstring>

#include "bio/Mounts.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"

namespace {
// The block layer's id of a partition: (disk index + 1) x 256 + its number.
int PartitionId(CPartitionBase* p) {
  PartitionInfo info{};
  info.size = sizeof info;
  info.partition = p->GetHandle();
  if (p->GetPartitionInfo(&info) != 0) return 0;
  return info.deviceNumber == 256 ? 0 : static_cast<int>(info.deviceNumber);
}
}  // namespace

EngineError CPartitionBase::Unmount(std::uint32_t flags) {
  if (!IsUnmountLockActive()) return zerr::kSuccess;
  EngineError result = zerr::kSuccess;
  if (IsMounted()) {
    const int id = PartitionId(this);
    if (id == 0 || UnmountPartition(id) == 0) {
      // The system keeps it: raw access must not go ahead.
      std::memset(m_mountPath, 0, sizeof m_mountPath);
      return merr::kUnmountFailed;
    }
  }
  ++m_lockDepth;
  return result;
}

EngineError CPartitionBase::Remount() {
  if (!IsUnmountLockActive() || m_lockDepth <= 0) return zerr::kSuccess;
  EngineError result = zerr::kSuccess;
  if (m_lockDepth == 1) {
    const int id = PartitionId(this);
    // Nothing remembered (69638) means it was not mounted before.
    if (id != 0) {
      const EngineError e = RemountPartition(id);
      if (e != 0 && e != zerr::kBadObjectType) result = e;
    }
  }
  --m_lockDepth;
  return result;
}

void CPartitionBase::RefreshMountPath() {
  if (IsFreeSpace()) return;
  const int id = PartitionId(this);
  if (id == 0) return;
  char path[256] = {};
  GetPartitionMountPoint(id, path, sizeof path);
  if (path[0]) SetMountPath(path);
}

EngineError CPartitionBase::MountAtPath(const std::uint8_t* request, std::uint32_t length) {
  if (!request || length < 176) return zerr::kBadParameter;
  if (!IsRealMode()) return zerr::kSuccess;
  const bool unmount = request[174] != 0;
  if (unmount) {
    if (!HasMountEntry()) return zerr::kSuccess;
    int flags = 0;
    char type[64] = {};
    ZRETURN_IF_ERROR(UmountLinuxPartition(m_mountPath, &flags, type, sizeof type));
    std::memset(m_mountPath, 0, sizeof m_mountPath);
    return zerr::kSuccess;
  }
  // The path runs to its terminator or to the end of the record, at most
  // the 255 characters a mount path may have.
  char path[256] = {};
  const std::uint32_t room = std::min<std::uint32_t>(length - 175, sizeof path - 1);
  for (std::uint32_t i = 0; i < room && request[175 + i]; ++i) path[i] = static_cast<char>(request[175 + i]);
  if (!path[0]) return zerr::kBadParameter;
  const int id = PartitionId(this);
  if (id == 0) return 65633;  // "Can't mount partition"
  ZRETURN_IF_ERROR(MountLinuxPartition(id, request[173], path, zbits::GetLE32(request + 4), nullptr));
  SetMountPath(path);
  return zerr::kSuccess;
}

const char* CPartitionBase::GetFsName() {
  const std::uint8_t kind = GetFsKind();
  if (IsFreeSpace() || !IsFormatted() || kind >= 24) return nullptr;
  return FsKindNames[kind];
}
