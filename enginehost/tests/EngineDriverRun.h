#pragma once
// What the tests that run engine_driver share: the script that queues one
// action on the first partition of the first disk and applies it, and the
// run of engine_driver over one disk image and its engine folder.
#include <string>
#include <vector>

#include "tests/fixtures/Fixtures.h"

#ifndef ENGINE_DRIVER_PATH
#error "the build names the driver program"
#endif

namespace enginerun {

// `action` is the action's script line, naming the partition as $part.
inline std::string QueueOnFirstPartition(const std::string& action) {
  return "act 524 len=4 u32@0=2\n"
         "act 258 len=4 step:u32@0\n"
         "expect 0\n"
         "keep step u32@0\n"
         "act 302 step=$step len=160 u32@0=13 u32@8=0 u32@24=1 handle:u32@156\n"
         "expect 0\n"
         "keep part u32@156\n" +
         action +
         "\n"
         "expect 0\n"
         "act 262 step=$step len=4\n"
         "expect 0\n";
}

inline testrig::RunResult EngineDriver(const std::string& image, const std::string& engine,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ENGINE_DRIVER_PATH, "-m", engine};
  argv.insert(argv.end(), args.begin(), args.end());
  return testrig::RunTool(argv, "", {{"ZDISK_IMAGES", image}});
}

}  // namespace enginerun
