#pragma once
// What the main screen and the wizard do with the engine through the disk
// model: numbering and captions of operations, adding an operation with its
// comment to the current step, applying the step, and the main screen's own
// partition operations (create in free space, delete).
#include <cstdint>
#include <string>

#include "common/EngineError.h"
#include "gui/diskmap/GuiModel.h"

// The partition's number in its disk; display: counted from 1 when the
// settings say so.
int GetPartitionNumber(const CGuiPartition* partition, bool display);
// "C:" and the like; "" for an extended partition.
std::string GetDriveLetterText(const CGuiPartition* partition);
// The caption of an operation for the operation list and the engine's comment.
std::string GetOperationCaption(const char* text, const CGuiPartition* partition, const CGuiDisk* disk);
// The trimmed model text of the disk.
std::string GetDiskModelText(const CGuiDisk* disk);

// The 136-byte comment the engine keeps with each queued operation.
struct OperationComment {
  char caption[128];
  LE32 disk;
  LE32 partition;
};
static_assert(sizeof(OperationComment) == 136);

// Sends the record to the current step; on success attaches the comment.
// Unless quiet, a refusal shows the engine's error box.
EngineError AddOperation(const char* text, const CGuiDisk* disk, const CGuiPartition* partition, std::int32_t action,
                         void* record, std::uint32_t length, bool quiet);

// Runs the queued operations of the current step with the progress window;
// the progress window's answer (whether it closed by itself), the engine
// error in *result.
bool ApplyOperations(bool showCheckBox, bool checked, EngineError* result);
// The first error an apply of this process ended with, 0 while every apply
// succeeded: the program's exit code reports it.
EngineError FirstApplyError();

// The main screen's partition operations on a model object of the current
// step: a primary partition of the given partition-type id over the whole
// free space, or the deletion of a partition. Both only queue; the error box
// shows a refusal.
EngineError CreatePartitionIn(const CGuiPartition* freeSpace, std::uint8_t typeId);
EngineError DeletePartition(const CGuiPartition* partition);
