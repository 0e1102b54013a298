#pragma once
// The block device a partition handed out (openBlock, 330) by the handle
// the engine gave for it, for readers in this process; null when the
// handle names no such device (never opened, or released meanwhile).
#include <cstdint>

namespace enginehost {
void* PartitionBlockOf(std::uint32_t handle);
}  // namespace enginehost
