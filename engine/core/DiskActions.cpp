#include "engine/core/DiskActions.h"

#include <cstring>

#include "common/Packed.h"
#include "engine/core/ActionSupport.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineRecords.h"
#include "engine/core/Step.h"

namespace {

EngineError GetObjectIdAction(std::uint8_t* rec) {
  CVObject* o = ResolveVObject(zbits::GetLE32(rec + 156));
  // A handle that names no model object leaves the record as it was.
  if (!o) return zerr::kSuccess;
  ObjectInfo id{};
  const EngineError e = o->GetInfo(&id);
  if (e == zerr::kSuccess) std::memcpy(rec, &id, sizeof id);
  return e;
}

EngineError GetObjectHandleAction(CStep* step, std::uint8_t* rec) {
  CVObject* o = ObjectFromId(step, rec);
  if (!o) return step->GetLastError();
  zbits::PutLE32(rec + 156, o->GetHandle());
  return zerr::kSuccess;
}

EngineError CommentAction(std::int32_t code, std::uint8_t* rec) {
  CVObject* o = ResolveVObject(zbits::GetLE32(rec));
  if (!o) return zerr::kBadObjectType;
  PropertyRequest req;
  std::memcpy(&req, rec, sizeof req);
  EngineError e;
  switch (code) {
    case 314: e = o->SetPropertiesA(&req); break;
    case 315: e = o->SetPropertiesB(&req); break;
    case 316: e = o->GetPropertiesA(&req); break;
    default: e = o->GetPropertiesB(&req); break;
  }
  std::memcpy(rec, &req, sizeof req);
  return e;
}

EngineError ObjectIdAction(CStep*, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  return GetObjectIdAction(static_cast<std::uint8_t*>(record));
}
EngineError ObjectHandleAction(CStep* step, std::int32_t, void* record, std::uint32_t, PendingOp*) {
  return GetObjectHandleAction(step, static_cast<std::uint8_t*>(record));
}
EngineError PropertiesAction(CStep*, std::int32_t code, void* record, std::uint32_t, PendingOp*) {
  return CommentAction(code, static_cast<std::uint8_t*>(record));
}

constexpr ActionHandlerRow kRows[] = {
    {302, ObjectHandleAction}, {313, ObjectIdAction},   {314, PropertiesAction},
    {315, PropertiesAction},   {316, PropertiesAction}, {317, PropertiesAction},
};

}  // namespace

ActionHandlerTable DiskActionHandlers() { return {kRows, sizeof kRows / sizeof kRows[0]}; }
