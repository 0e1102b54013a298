/*
 * Unmounts the partitions a change reaches and mounts them again afterwards. Begin lists a handle
 * only once its unmount has succeeded, so End, also when run by a failing Begin or the destructor,
 * remounts just those. End empties the list, which leaves a second End nothing to do.
 */
#include "engine/model/MountRelease.h"

#include "engine/model/ExtendedPartition.h"
#include "engine/model/PartitionBase.h"

CMountRelease::~CMountRelease() { (void)End(zerr::kSuccess); }

EngineError CMountRelease::Begin(CPartitionBase* p) {
  if (!p) return zerr::kSuccess;
  std::vector<CPartitionBase*> reached;
  if (p->GetType() == kKindExtended) {
    auto* ext = static_cast<CExtendedPartition*>(p);
    for (CVObject* o = ext->GetFirstChild(); o; o = ext->GetNextChild(o))
      if (!static_cast<CPartitionBase*>(o)->IsFreeSpace()) reached.push_back(static_cast<CPartitionBase*>(o));
  } else {
    reached.push_back(p);
  }
  for (CPartitionBase* q : reached) {
    if (const EngineError e = q->UnmountForWrite(0)) {
      (void)End(zerr::kSuccess);
      return e;
    }
    m_released.push_back(q->GetHandle());
  }
  return zerr::kSuccess;
}

EngineError CMountRelease::End(EngineError result) {
  for (const ZHandle h : m_released) {
    CVObject* o = ResolveVObject(h);
    if (!IsPartitionObject(o)) continue;
    const EngineError e = static_cast<CPartitionBase*>(o)->Remount();
    // The first failure is kept, but the loop goes on to the remaining mounts.
    if (result == zerr::kSuccess) result = e;
  }
  m_released.clear();
  return result;
}
