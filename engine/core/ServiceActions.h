#pragma once
// Dry runs of moves and copies in a throw-away step, and the small
// step-level services of the engine.
// Rows of ServiceActionHandlers (ActionSupport.h).
