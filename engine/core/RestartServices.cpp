/*
 * Keeps the one registered service table, hands its mover and staged hooks to the model, and
 * substitutes an idle table when none is registered.
 */
#include "engine/core/RestartServices.h"

namespace {
bool NothingPending() { return false; }
EngineError NothingToDo() { return zerr::kSuccess; }
bool NoHeader(RestartJobHeader*) { return false; }
void NoOp() {}

// Resume code calls the first five entries without a null test, so they need stubs; it tests the
// optional ones.
const RestartServices kNone = {NothingPending, NothingToDo, NothingToDo, NoHeader, NoOp, nullptr, nullptr};
const RestartServices* g_restartServices = nullptr;
}  // namespace

void SetRestartServices(const RestartServices* services) {
  g_restartServices = services;
  SetSectorMover(services ? services->moveSectors : nullptr);
  SetStagedOperationHooks(services ? services->staged : nullptr);
}

const RestartServices* GetRestartServices() { return g_restartServices ? g_restartServices : &kNone; }
