#pragma once
// The recovery program from its check for root to its orderly end; a test
// program may give a scene that runs over the main screen once it is up.
#include "gui/MainScreen.h"

int RunRecoveryProgram(int argc, char** argv, MainScreenScene scene = nullptr);
