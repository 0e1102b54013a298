#pragma once
// Cluster sizes a file system allows when a volume is formatted.
#include <cstdint>

namespace ZYNK {

// In bytes: smallest allowed, largest allowed, the default.
struct t_FormatParams {
  std::uint32_t smallest, largest, standard;
};

}  // namespace ZYNK
