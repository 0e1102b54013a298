#include "ZYNK_SDK/src/api/RecordHandles.h"

namespace ZYNK {

ZHandle RegisterRecordBuffer(t_RecordBuffer* buffer) {
  return buffer == nullptr ? kNullHandle : CHandleTable::Instance().Add(buffer, kRecordBufferKind);
}
void UnregisterRecordBuffer(ZHandle handle) { (void)CHandleTable::Instance().Remove(handle); }
t_RecordBuffer* ResolveRecordBuffer(ZHandle handle) {
  return CHandleTable::Instance().Get<t_RecordBuffer>(handle, kRecordBufferKind);
}

ZHandle RegisterFsObject(CFSObject* object) {
  return object == nullptr ? kNullHandle : CHandleTable::Instance().Add(object, kFsObjectKind);
}
void UnregisterFsObject(ZHandle handle) { (void)CHandleTable::Instance().Remove(handle); }
CFSObject* ResolveFsObject(ZHandle handle) { return CHandleTable::Instance().Get<CFSObject>(handle, kFsObjectKind); }

ZHandle RegisterMessage(IMessage* message) {
  return message == nullptr ? kNullHandle : CHandleTable::Instance().Add(message, kMessageKind);
}
void UnregisterMessage(ZHandle handle) { (void)CHandleTable::Instance().Remove(handle); }
IMessage* ResolveMessage(ZHandle handle) { return CHandleTable::Instance().Get<IMessage>(handle, kMessageKind); }

ZHandle RegisterFillFunction(t_FillFunction* function) {
  return function == nullptr ? kNullHandle : CHandleTable::Instance().Add(function, kFillFunctionKind);
}
void UnregisterFillFunction(ZHandle handle) { (void)CHandleTable::Instance().Remove(handle); }
t_FillFunction* ResolveFillFunction(ZHandle handle) {
  return CHandleTable::Instance().Get<t_FillFunction>(handle, kFillFunctionKind);
}

}  // namespace ZYNK
