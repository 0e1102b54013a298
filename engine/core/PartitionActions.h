#pragma once
// Partition actions: moves, resizes, copies, flags, deletion, labels,
// mounting, checks and the other per-partition operations of the model.
// Rows of PartitionActionHandlers (ActionSupport.h).
