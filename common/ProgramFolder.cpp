/*
 * Resolves the /proc/self/exe link and cuts the path at its last slash.
 */
#include "common/ProgramFolder.h"

#include <limits.h>
#include <unistd.h>

std::string RunningProgramFolder() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  // readlink writes no terminator, so its return value sets the length.
  const std::string program(path, static_cast<std::size_t>(n));
  const std::size_t slash = program.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : program.substr(0, slash);
}
