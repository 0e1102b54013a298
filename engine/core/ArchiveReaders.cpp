#include "engine/core/ArchiveReaders.h"

#include "engine/core/Dispatch.h"

namespace {
ActionHandler g_readerHandler = nullptr;
}  // namespace

void SetArchiveReaderHandler(ActionHandler handler) { g_readerHandler = handler; }

EngineError ArchiveReaderServiceAction(CStep* step, std::int32_t code, void* record, std::uint32_t length,
                                       PendingOp* op) {
  return g_readerHandler ? g_readerHandler(step, code, record, length, op) : kNotSupported;
}
