#pragma once
// Finishing, at engine start, a partition move or resize that the
// file-system core left pending on the boot disk, and bringing the layout
// and the model in line with it.
#include "common/EngineError.h"

class CStep;

// Runs on the root step as the last act of a successful engine start; its
// result is for the log only. The job is finished, the table follows it,
// and what the job's operation had left (its goal) is done or logged as not
// done; the record goes only then, unless a job is left half done. When the
// model had to be built again the root step given is gone on return.
EngineError ResumeInterruptedOperation(CStep* root);

// Brings the partition table and the model in line with a finished job
// (the job header the core kept). Returns the first failure.
EngineError FixLayoutAfterResume(CStep* root);
