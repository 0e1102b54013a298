// The partition's mounts in the running system: unmounting for raw access
// inside the engine's unmount-lock scope, and mounting it again afterwards.
#include <algorithm>
#include <cstring>
#include <string>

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

// Where a mount holds the partition's sectors under a name no node of it
// has (a loop device over its range of an image, or of the disk).
std::string RangeMountPoint(const CPartitionBase* p) {
  char path[256] = {};
  GetDiskRangeMountPoint(static_cast<int>(p->GetDiskIndex()), p->GetFirstSector(), p->GetSectorCount(), path,
                         sizeof path);
  return path;
}
}  // namespace

EngineError CPartitionBase::Unmount(std::uint32_t flags) {
  if (!IsUnmountLockActive()) return zerr::kSuccess;
  // A mount made since the disks were read, or kept at an earlier try,
  // counts as well.
  if (m_lockDepth == 0) RefreshMountPath();
  EngineError result = zerr::kSuccess;
  if (IsMounted()) {
    // The system keeps it: raw access must not go ahead, and the refusal
    // says where it is mounted.
    const auto kept = [this](const std::string& where) {
      NoteRefusalReason(refusal::kMountedVolume, where);
      std::memset(m_mountPath, 0, sizeof m_mountPath);
      return merr::kUnmountFailed;
    };
    const int id = PartitionId(this);
    if (id == 0 || UnmountPartition(id) == 0) return kept(m_mountPath);
    // Unmounting goes by the partition's node: a mount that holds its
    // sectors under another name stays, and raw access must not go ahead
    // under it. What was taken off goes back.
    if (const std::string range = RangeMountPoint(this); !range.empty()) {
      (void)RemountPartition(id);
      return kept(range);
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

std::string CPartitionBase::SystemMountPoint() const { return RangeMountPoint(this); }

void CPartitionBase::RefreshMountPath() {
  if (IsFreeSpace()) return;
  const int id = PartitionId(this);
  if (id == 0) return;
  char path[256] = {};
  GetPartitionMountPoint(id, path, sizeof path);
  // A partition of an image file has no node of its own for the mount table
  // to name: a mount of its sectors through a loop device is found by them.
  if (path[0]) SetMountPath(path);
  else if (const std::string range = RangeMountPoint(this); !range.empty()) SetMountPath(range.c_str());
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
