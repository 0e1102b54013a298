#pragma once
// What the tests that run engine_driver share: the script that queues one
// action on the first partition of the first disk and applies it, and the
// run of engine_driver over one disk image and its engine folder.
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/fixtures/Fixtures.h"

#ifndef ENGINE_DRIVER_PATH
#error "the build names the driver program"
#endif

namespace enginerun {

// The writes that install restart support for an operation (the saved
// master boot record, the record, the restart program in sector 0): a cut
// at one of them leaves the disk as it was.
inline constexpr int kInstallWrites = 3;

// What a start whose question to finish the interrupted operation was
// answered no says it did (the message texts).
inline constexpr const char* kFinishedAllTheSame =
    "The operation a power loss interrupted is finished although it was declined";
inline constexpr const char* kNotFinished = "The operation a power loss interrupted is not finished, as answered";

// Which of the two the log of the engine folder says, from `from` on (its
// size before the start): 1 finished, 0 not, -1 neither, 2 both.
inline int DeclinedSays(const std::string& engine, std::size_t from = 0) {
  const std::string log = testrig::ReadFile(engine + "/vxlog.txt");
  const std::string said = from < log.size() ? log.substr(from) : std::string();
  const bool finished = said.find(kFinishedAllTheSame) != std::string::npos;
  const bool dropped = said.find(kNotFinished) != std::string::npos;
  return finished && dropped ? 2 : finished ? 1 : dropped ? 0 : -1;
}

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

// The cuts of a power-cut sweep over a run whose writes engine_driver -l
// listed (a line per write: its number, first byte and length): a spread
// over the run (testrig::CutPoints), and the first write after each write of
// the restart state (the record in sector 56 of the first disk, or sector 0,
// where the restart program stands), where the record names a state the next
// writes leave; of those at most `most`, the first ones and the last. Every
// write up to `through` is cut too. *total receives the run's writes.
inline std::vector<int> RestartCuts(const std::string& list, int spread, int edge, std::size_t most, int* total,
                                    int through = 0) {
  constexpr std::uint64_t kRecordByte = 56 * 512;
  std::ifstream in(list);
  std::vector<int> afterState;
  int n = 0, last = 0;
  std::uint64_t first = 0, length = 0;
  bool afterRecord = false;
  while (in >> n >> first >> length) {
    const bool state = first == 0 || (first <= kRecordByte && kRecordByte < first + length);
    if (afterRecord && !state) afterState.push_back(n);
    afterRecord = state;
    last = n;
  }
  *total = last;
  std::set<int> cuts;
  for (int i = 1; i <= through && i <= last; ++i) cuts.insert(i);
  for (std::size_t i = 0; i < afterState.size(); ++i)
    if (i + 1 < most || i + 1 == afterState.size()) cuts.insert(afterState[i]);
  for (const int cut : testrig::CutPoints(last, spread, edge)) cuts.insert(cut);
  return {cuts.begin(), cuts.end()};
}

}  // namespace enginerun
