#pragma once
// The engine as a whole: the operation engine with every service the layers
// above it provide registered (the file-system core, the file-system
// driver's services, the CD/DVD archive burning). Every program that drives
// the engine starts it here, so a script sees exactly what the recovery
// program does.
#include <cstdint>
#include <string>

#include "common/EngineError.h"

// Fills the services tables once per process; later calls do nothing.
void RegisterWholeEngine();
// RegisterWholeEngine, then the engine's start with the given flags
// (InitEngine); its answer. The boot manager is set up first: it trusts the
// code files whose digests the installation lists beside the program
// (bootman/bootman.sha256) and keeps its records of what it overwrote in
// "bootman" under the engine folder.
EngineError StartWholeEngine(std::uint32_t flags);
// The same for an engine installed as a library: the code files are those
// in bootman/ of the installation's folder given (the library's own).
EngineError StartWholeEngine(std::uint32_t flags, const std::string& installFolder);
