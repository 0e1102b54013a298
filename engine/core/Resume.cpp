#include "engine/core/Resume.h"

EngineError ResumeInterruptedOperation(CStep*) { return 0; }
