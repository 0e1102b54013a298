#pragma once
// An engine running over image disks in a scratch folder: the engine folder
// and the settings live there, so nothing outside it is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/Commit.h"
#include "engine/core/EngineStart.h"
#include "engine/core/StubAct.h"
#include "tests/fixtures/Fixtures.h"

class EngineTest : public ::testing::Test {
 protected:
  // Two primaries on a 64 MiB disk, the layout most tests walk.
  static constexpr const char* kTwoPrimaries = "label: dos\nstart=2048, size=20480, type=83\nstart=22528, size=40960, type=7\n";

  void StartEngine(const std::vector<std::string>& layouts = {kTwoPrimaries}) { StartEngineWith(layouts, 0, 0u); }

  void StartEngineWith(const std::vector<std::string>& layouts, std::uint32_t flags, std::uint32_t expect) {
    std::vector<std::string> images;
    for (std::size_t i = 0; i < layouts.size(); ++i) {
      const std::string image = m_dir.File("disk" + std::to_string(i) + ".img");
      testrig::MakeImage(image, 64 * testrig::kMiB);
      if (!layouts[i].empty()) {
        ASSERT_TRUE(testrig::Sfdisk(image, layouts[i]));
      }
      images.push_back(image);
    }
    StartOnImages(images, flags, expect);
  }

  // Starts the engine over images made beforehand.
  void StartOnImages(const std::vector<std::string>& images, std::uint32_t flags = 0, std::uint32_t expect = 0) {
    std::string list;
    for (const std::string& image : images) {
      m_images.push_back(image);
      list += (list.empty() ? "" : ":") + image;
    }
    ::setenv("ZDISK_IMAGES", list.c_str(), 1);
    ::mkdir(EngineFolder().c_str(), 0700);
    std::string module = EngineFolder() + "/./.";
    ASSERT_EQ(stubAct(0, 528, module.data(), 0), 0u);
    ASSERT_EQ(InitEngine(flags), expect);
    m_running = true;
  }

  void TearDown() override {
    if (m_running) StopEngine();
    ::unsetenv("ZDISK_IMAGES");
  }

  std::string EngineFolder() const { return m_dir.File("eng"); }
  // Restarts the engine over the same images.
  std::uint32_t Restart(std::uint32_t flags) {
    StopEngine();
    m_running = true;
    return InitEngine(flags);
  }

  // Stops the engine, then starts it with "/restart" in a child process that
  // dies as the replay reaches operation `index`, as a power loss would. The
  // engine stays stopped here; true when the child died there.
  bool CrashDuringRestartAt(std::uint32_t index) {
    StopEngine();
    m_running = false;
    static std::uint32_t s_crashAt;
    s_crashAt = index;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      SetReplayObserver(+[](std::uint32_t at) {
        if (at == s_crashAt) ::_exit(7);
      });
      InitEngine(1);
      ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 7;
  }

  // A new step after step `on` (0: the root); its handle.
  std::uint32_t OpenStep(std::uint32_t on = 0) {
    std::uint8_t rec[4] = {};
    EXPECT_EQ(stubAct(on, 258, rec, 4), 0u);
    return zbits::GetLE32(rec);
  }

  // An ObjectId by its fields, resolved in a step to a handle (action 302).
  std::uint32_t HandleOf(std::uint32_t step, std::uint32_t kind, std::uint32_t disk, std::uint32_t number,
                         std::uint32_t flags) {
    std::uint8_t rec[160] = {};
    zbits::PutLE32(rec, kind);
    zbits::PutLE32(rec + 4, disk);
    zbits::PutLE32(rec + 8, number);
    zbits::PutLE32(rec + 24, flags);
    if (stubAct(step, 302, rec, sizeof rec) != 0) return 0;
    return zbits::GetLE32(rec + 156);
  }

  // setPartitionFlags (82) on the n-th primary of a disk as the step sees
  // it: queued in a step being built, it changes the disk's table when the
  // step is applied.
  EngineError SetFlags(std::uint32_t step, std::uint32_t disk, std::uint32_t number, std::uint8_t flags) {
    std::vector<std::uint8_t> rec(457, 0);
    zbits::PutLE32(rec.data() + 453, HandleOf(step, 13, disk, number, 1));
    rec[2] = flags;
    return stubAct(step, 82, rec.data(), static_cast<std::uint32_t>(rec.size()));
  }

  testrig::TempDir m_dir;
  std::vector<std::string> m_images;
  bool m_running = false;
};
