#pragma once
// Objects that travel through 32-bit fields of control records: a caller's
// buffer and a file-system object, each registered in the process-wide
// handle table and looked up with its kind, so that a stale or forged value
// never reaches memory.
#include <cstdint>

#include "common/HandleTable.h"

namespace ZYNK {

class CFSObject;

// A caller's memory named by a record: where it is and how much of it the
// driver may touch.
struct t_RecordBuffer {
  void* data = nullptr;
  std::uint32_t capacity = 0;
};
inline constexpr std::uint32_t kRecordBufferKind = zkind::Make(zkind::kBuffer, 2);
inline constexpr std::uint32_t kFsObjectKind = zkind::Make(zkind::kDriver, 1);

// The handle stays valid until it is unregistered; 0 when the table is full.
ZHandle RegisterRecordBuffer(t_RecordBuffer* buffer);
void UnregisterRecordBuffer(ZHandle handle);
t_RecordBuffer* ResolveRecordBuffer(ZHandle handle);

ZHandle RegisterFsObject(CFSObject* object);
void UnregisterFsObject(ZHandle handle);
CFSObject* ResolveFsObject(ZHandle handle);

}  // namespace ZYNK
