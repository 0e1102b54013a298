#pragma once
// The system's mounts of the partitions a change reaches, let go for the
// length of the change while it is carried out: a mount the system keeps
// (one the engine cannot take off, as a loop device's over the partition's
// sectors) makes the change wait with nothing written, 69643 with the mount
// named as the refusal's reason. While a step is only planned nothing is
// let go.
//
//   CMountRelease release;
//   ZRETURN_IF_ERROR(release.Begin(p));
//   ... write ...
//   return release.End(result);
#include <vector>

#include "common/EngineError.h"
#include "common/HandleTable.h"

class CPartitionBase;

class CMountRelease {
 public:
  CMountRelease() = default;
  CMountRelease(const CMountRelease&) = delete;
  CMountRelease& operator=(const CMountRelease&) = delete;
  // Mounts again what it let go, as End does.
  ~CMountRelease();
  // Lets go of the partition's mounts; an extended partition's are those
  // of its logical partitions. On a failure what was let go is mounted
  // again.
  EngineError Begin(CPartitionBase* p);
  // Mounts again what was let go: the result, or the failure to mount when
  // the result is success.
  EngineError End(EngineError result);
  // What was let go stays so: the partitions are gone.
  void Forget() { m_released.clear(); }

 private:
  // By handle: a failed table write reads the disk's table back, which may
  // take the objects away before they are mounted again.
  std::vector<ZHandle> m_released;
};
