#include "engine/core/WipeActions.h"

#include "engine/core/ActionSupport.h"

namespace {

constexpr ActionHandlerRow kRows[] = {
    {0, nullptr},
};

}  // namespace

// The placeholder row (code 0) is never looked up: settings codes are answered
// before the step dispatcher.
ActionHandlerTable WipeActionHandlers() { return {kRows, 0}; }
