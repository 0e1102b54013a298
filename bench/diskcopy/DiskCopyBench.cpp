// A whole-disk copy through the engine's entry point with the file-system
// core connected: the step is planned and applied, and the elapsed seconds
// printed; disk_copy_vs_partclone.sh compares that with partclone of each
// partition plus sfdisk.
//
//   zdisk-copy SOURCE TARGET [proportional]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Packed.h"
#include "engine/core/EngineStart.h"
#include "engine/core/StubAct.h"
#include "engine/model/DiskRecords.h"
#include "vavezu/fsengines/FsCore.h"

namespace {

// An object's handle in a step by its identity fields (action 302).
std::uint32_t DiskHandle(std::uint32_t step, std::uint32_t disk) {
  std::uint8_t rec[160] = {};
  zbits::PutLE32(rec, 8);
  zbits::PutLE32(rec + 4, disk);
  if (stubAct(step, 302, rec, sizeof rec) != 0) return 0;
  return zbits::GetLE32(rec + 156);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE TARGET [proportional]\n", argv[0]);
    return 2;
  }
  const bool proportional = argc > 3 && std::strcmp(argv[3], "proportional") == 0;
  char tmpl[] = "/tmp/zdisk-copy-XXXXXX";
  const std::string top = ::mkdtemp(tmpl);
  const std::string folder = top + "/eng";
  ::mkdir(folder.c_str(), 0700);
  const std::string images = std::string(argv[1]) + ":" + argv[2];
  ::setenv("ZDISK_IMAGES", images.c_str(), 1);
  RegisterFsCore();
  std::string module = folder + "/./.";
  stubAct(0, 528, module.data(), 0);
  if (InitEngine(0) != 0) {
    std::fprintf(stderr, "the engine did not start over %s\n", images.c_str());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::uint8_t stepRec[4] = {};
  EngineError e = stubAct(0, 258, stepRec, sizeof stepRec);
  const std::uint32_t step = zbits::GetLE32(stepRec);
  DiskRecord r{};
  r.sourceDisk = DiskHandle(step, 0);
  r.targetDisk = DiskHandle(step, 1);
  r.options[0] = proportional ? 0x80 : 0;
  if (e == 0) e = stubAct(step, 33, &r, sizeof r);
  std::uint8_t applyRec[4] = {};
  if (e == 0) e = stubAct(step, 262, applyRec, sizeof applyRec);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  StopEngine();
  UnregisterFsCore();
  const std::string cleanup = "rm -rf '" + top + "'";
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", top.c_str());
  if (e != 0) {
    std::fprintf(stderr, "the copy failed: %u\n", static_cast<unsigned>(e));
    return 1;
  }
  std::printf("%.3f\n", s);
  return 0;
}
