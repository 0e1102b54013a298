#pragma once
// Finishing, at engine start, a partition move or resize that the
// file-system core left pending on the boot disk, and bringing the layout
// and the model in line with it.
#include "common/EngineError.h"

class CStep;

// Runs on the root step as the last act of a successful engine start; its
// result is for the log only.
EngineError ResumeInterruptedOperation(CStep* root);
