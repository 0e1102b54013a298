#pragma once
// The model's questions answered by a test's own function for one scope.
#include "engine/model/ModelEnv.h"

// Afterwards each question is answered yes again, as with no question
// function.
struct ScopedCritAns {
  explicit ScopedCritAns(CritAnsFn fn) { SetCritAnsHook(fn); }
  ~ScopedCritAns() { SetCritAnsHook(nullptr); }
  ScopedCritAns(const ScopedCritAns&) = delete;
  ScopedCritAns& operator=(const ScopedCritAns&) = delete;
};
