#pragma once
// Objects that travel through 32-bit fields of control records: a caller's
// buffer and a file-system object, each registered in the process-wide
// handle table and looked up with its kind, so that a stale or forged value
// never reaches memory.
#include <cstdint>

#include "common/HandleTable.h"

namespace ZYNK {

class CFSObject;
class IMessage;

// A function that fills a wipe buffer before it is written: (position in
// the cluster or run, buffer, length, the caller's argument).
struct t_FillFunction {
  void (*fill)(std::uint32_t position, void* buffer, std::uint32_t length, void* user) = nullptr;
  void* user = nullptr;
};

// A caller's memory named by a record: where it is and how much of it the
// driver may touch.
struct t_RecordBuffer {
  void* data = nullptr;
  std::uint32_t capacity = 0;
};
inline constexpr std::uint32_t kRecordBufferKind = zkind::Make(zkind::kBuffer, 2);
inline constexpr std::uint32_t kFsObjectKind = zkind::Make(zkind::kDriver, 1);
inline constexpr std::uint32_t kMessageKind = zkind::Make(zkind::kDriver, 2);
inline constexpr std::uint32_t kFillFunctionKind = zkind::Make(zkind::kDriver, 3);

// The handle stays valid until it is unregistered; 0 when the table is full.
ZHandle RegisterRecordBuffer(t_RecordBuffer* buffer);
void UnregisterRecordBuffer(ZHandle handle);
t_RecordBuffer* ResolveRecordBuffer(ZHandle handle);

ZHandle RegisterFsObject(CFSObject* object);
void UnregisterFsObject(ZHandle handle);
CFSObject* ResolveFsObject(ZHandle handle);

// The message interface and the fill function that control records name.
ZHandle RegisterMessage(IMessage* message);
void UnregisterMessage(ZHandle handle);
IMessage* ResolveMessage(ZHandle handle);
ZHandle RegisterFillFunction(t_FillFunction* function);
void UnregisterFillFunction(ZHandle handle);
t_FillFunction* ResolveFillFunction(ZHandle handle);

}  // namespace ZYNK
