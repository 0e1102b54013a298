#include "engine/core/ServiceActions.h"

#include "engine/core/ActionSupport.h"

namespace {

constexpr ActionHandlerRow kRows[] = {
    {0, nullptr},
};

}  // namespace

// The placeholder row (code 0) is never looked up: settings codes are answered
// before the step dispatcher.
ActionHandlerTable ServiceActionHandlers() { return {kRows, 0}; }
