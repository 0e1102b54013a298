#pragma once
// Block readers over the archives the engine hands out (openArchiveReader,
// closeArchiveReader): the archive code above the engine registers their
// handler here; while none is registered they answer "not supported".
#include <cstdint>

#include "common/EngineError.h"
#include "engine/core/ActionSupport.h"

void SetArchiveReaderHandler(ActionHandler handler);
EngineError ArchiveReaderServiceAction(CStep* step, std::int32_t code, void* record, std::uint32_t length,
                                       PendingOp* op);
