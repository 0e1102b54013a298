#pragma once
// The folder a fuzz target keeps its files in for the whole run: in memory
// (/dev/shm) where the system offers it, since the engine syncs every
// settings file and log it writes, else under /tmp; removed at exit. The
// layer's trace (a file in /tmp by default) is off, so a run touches
// nothing outside the folder.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bio/BioEnv.h"
#include "engine/core/fuzz/SetupFailure.h"

namespace fuzzsetup {

// `name` is the folder's prefix ("zlayout-fuzz"); the path has no slash at
// its end.
inline std::string MakeScratchFolder(const char* name) {
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/";
  std::string tmpl = std::string(base) + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) Fail("making", tmpl);
  static std::string removed;
  removed = tmpl;
  std::atexit([] { std::filesystem::remove_all(removed); });
  bio::BioPaths().traceFile.clear();
  return tmpl;
}

}  // namespace fuzzsetup
