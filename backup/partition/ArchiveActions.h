#pragma once
// The work of the archive actions, whose rows (the archive family of the
// engine's action table) name the piece each hands its request to: the
// registration gives the engine these handlers.
#include <cstdint>

#include "engine/core/ActionTable.h"

namespace backup {

// Registers the archive work with the engine, with the archive files of
// partitions' volumes and the release of the handed-out archives at the
// engine's stop.
void RegisterPartitionArchiveActions();

EngineError BackupAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError RestoreAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError IntegrityAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError ArchiveHandleAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError ArchiveParentAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError ArchiveChildrenAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError MergeAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError ArchiveInfoAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError PredictAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError IncrementParamsAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError TransformAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError DeleteArchiveAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError RearrangeAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError ArchiveStateAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError ArchiveReaderAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError ReleaseArchiveAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);
EngineError AddArchiveToDbAction(CStep* step, std::int32_t code, void* record, std::uint32_t length, PendingOp* op);

}  // namespace backup
