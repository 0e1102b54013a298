#include "engine/model/Pc.h"

#include <cstring>

#include "engine/model/HardDisk.h"

CPc::~CPc() { DeleteAllChildren(); }

EngineError CPc::GetInfo(ObjectInfo* info) {
  if (!info) return zerr::kBadParameter;
  std::memset(info, 0, sizeof *info);
  info->kind = kKindPc;
  info->pcKind = kKindPc;
  info->objectId = GetId();
  return zerr::kSuccess;
}

EngineError CPc::AdoptDisk(CHardDisk* disk) {
  if (!disk) return zerr::kBadParameter;
  const CVObject* after = nullptr;
  for (CVObject* o = GetFirstChild(); o; o = GetNextChild(o))
    if (static_cast<CHardDisk*>(o)->GetIndex() <= disk->GetIndex()) after = o;
  disk->SetOwner(this);
  return after ? InsertChildAfter(disk, after) : InsertChildFirst(disk);
}

CHardDisk* CPc::FindDiskByIndex(std::uint32_t index) const {
  for (CVObject* o = GetFirstChild(); o; o = const_cast<CPc*>(this)->GetNextChild(o))
    if (static_cast<CHardDisk*>(o)->GetIndex() == index) return static_cast<CHardDisk*>(o);
  return nullptr;
}
