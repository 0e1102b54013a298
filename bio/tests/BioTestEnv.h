/*
 * Lets a test steer the code under test by setting public fields of a clock and hooks that BioTest
 * installs as the layer's process-wide ones. Because those pointers and the paths are global, two
 * such tests must not run at once in one process. A derived fixture with its own SetUp or TearDown
 * has to call BioTest's as well.
 */
#pragma once
// Shared set-up of the block-device layer's tests: a temporary folder for the
// trace and the logs, a fake clock and fake engine hooks; everything restored
// when the test ends.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDevice.h"
#include "tests/fixtures/Fixtures.h"

namespace biotest {

class CFakeClock : public bio::IClock {
 public:
  bool Now(std::int64_t* s, std::int32_t* us) override {
    if (fail) return false;
    *s = seconds;
    *us = micros;
    // A scripted 150 reads as 1 s and 500000 us. Past the end the last value repeats, and a
    // failing read uses up none.
    if (!script.empty()) {
      // Each read takes the next scripted hundredths value.
      const std::int64_t hs = script[next < script.size() ? next : script.size() - 1];
      ++next;
      *s = hs / 100;
      *us = static_cast<std::int32_t>((hs % 100) * 10000);
    }
    return true;
  }
  std::int64_t seconds = 0;
  std::int32_t micros = 0;
  bool fail = false;
  std::vector<std::int64_t> script;  // hundredths, one per read
  std::size_t next = 0;
};

class CFakeHooks : public bio::IEngineHooks {
 public:
  std::uint32_t CallCritAns(std::uint32_t q, std::uint32_t a) override {
    questions.push_back({q, a});
    return answer;
  }
  CStep* ResolveRootStep() override { return root; }
  EngineError LoadLayout(std::uint8_t* record) override {
    if (layoutError) return layoutError;
    std::memset(record, 0, bio::kLayoutSettingsSize);
    record[bio::kLayoutLogMode] = logMode;
    // No NUL is copied; the memset above supplies it, so logFolder must be shorter than the space
    // left in the record.
    std::memcpy(record + bio::kLayoutLogFolder, logFolder.c_str(), logFolder.size());
    return 0;
  }
  std::string GetModuleName() override { return moduleName; }
  std::string GetMessage(std::uint32_t n) override { return n == 1115 ? "Zynk Disk Suite (test build)" : ""; }

  std::uint32_t answer = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> questions;
  CStep* root = nullptr;
  EngineError layoutError = 0;
  std::uint8_t logMode = 0;
  std::string logFolder;
  std::string moduleName;
};

// A step pointer the logs only pass around.
inline CStep* FakeStep() {
  // Only the address matters: it is non-null and the same on each call, and must never be
  // dereferenced as a CStep.
  static int dummy;
  return reinterpret_cast<CStep*>(&dummy);
}

class BioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_savedPaths = bio::BioPaths();
    bio::BioPaths().traceFile = tmp.File("bio.c.log");
    bio::BioPaths().logFolder = tmp.path() + "/";
    bio::SetClock(&clock);
    bio::SetEngineHooks(&hooks);
    // Clears process-wide disk state that an earlier test may have left set.
    DiskSetBreak(0);
    DiskTakeBreakState();
    DiskSetCancelCheck(0);
    DiskSetQuestionCode(0);
  }
  void TearDown() override {
    // Devices close while the fakes and test paths are still installed. The pointers are then
    // cleared before the members they refer to are destroyed.
    CloseBlockDevices();
    SetDiskErrorFunc(nullptr);
    SetDiskIoTiming(nullptr);
    bio::SetDiskSource(nullptr);
    bio::SetClock(nullptr);
    bio::SetEngineHooks(nullptr);
    bio::BioPaths() = m_savedPaths;
  }
  std::string Trace() const { return testrig::ReadFile(tmp.File("bio.c.log")); }

  testrig::TempDir tmp;
  CFakeClock clock;
  CFakeHooks hooks;

 private:
  bio::CBioPaths m_savedPaths;
};

}  // namespace biotest
