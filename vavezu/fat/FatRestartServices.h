#pragma once
// The operation core's restart services as the engine's table, and the
// registration a program makes so that the engine's start finishes an
// interrupted job.
#include "engine/core/RestartServices.h"

const RestartServices* FatRestartServices();
// Registers the table and the temporary files' services, and installs the
// engine's message sink and question function as the core's callbacks.
void RegisterFatRestartServices();
