#pragma once
// Handles of the library's C interface: entries of the process-wide handle
// table, so a stale, forged or foreign value is refused instead of followed.
#include <cstdint>

#include "common/HandleTable.h"

namespace cdbhandle {
inline constexpr uint32_t kFileSystem = zkind::Make(zkind::kCdb, 1);
inline constexpr uint32_t kTreeNode = zkind::Make(zkind::kCdb, 2);
}  // namespace cdbhandle

// The object's handle (the same one each time it is given out); 0 for null.
uint32_t cdbi_ToHandle(void* object, uint32_t kind);
// The object of a live handle of that kind; null for 0 and for anything else.
void* cdbi_FromHandle(uint32_t handle, uint32_t kind);
// Called when an object handed out is destroyed.
void cdbi_ForgetHandles(const void* object);
