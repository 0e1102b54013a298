#pragma once
// How a fuzz target stops when its own files cannot be made (a full disk, no
// descriptors left): it names the step, the file and the system's reason, so
// that a failure of the machine is not taken for a fault of the engine.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzzsetup {

[[noreturn]] inline void Fail(const char* step, const std::string& path, int error = errno) {
  std::fprintf(stderr, "fuzz set-up: %s %s failed: %s\n", step, path.c_str(), std::strerror(error));
  std::abort();
}

}  // namespace fuzzsetup
