#pragma once
// The one table of file-system engines of the operation core, a row
// (FsEngineOps) per file system.
#include <cstddef>
#include <cstdint>

#include "vavezu/core/FsEngineOps.h"

// The row of a type code; null for codes without one.
const FsEngineOps* FindFsEngine(std::uint8_t fsType);
// Rows in order (for tests and listings).
const FsEngineOps* FsEngineRows(std::size_t* count);
