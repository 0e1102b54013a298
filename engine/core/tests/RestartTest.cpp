#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bio/RestartLog.h"
#include "common/Packed.h"
#include "engine/core/Commit.h"
#include "engine/core/EngineState.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"

namespace {

class RestartTest : public EngineTest {
 protected:
  std::string LogPath() const { return EngineFolder() + "/restart.log"; }
  bool LogExists() const {
    struct stat st;
    return ::stat(LogPath().c_str(), &st) == 0;
  }
  std::vector<std::uint32_t> Kinds() const {
    const std::string bytes = testrig::ReadFile(LogPath());
    std::vector<std::uint32_t> kinds;
    for (std::size_t at = 0; at + 24 <= bytes.size();) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
      EXPECT_EQ(std::string(bytes.data() + at, 4), "INF1");
      kinds.push_back(zbits::GetLE32(p + 12));
      const std::uint32_t total = zbits::GetLE32(p + 8);
      if (total < 27) break;
      at += total;
    }
    return kinds;
  }
  // Queues clearDisk (44) on the root and twice on a newer step, then applies
  // that step with reboot.
  void PlanWithReboot() {
    std::uint8_t rec[16] = {};
    ASSERT_EQ(stubAct(0, 44, rec, sizeof rec), 0u);
    std::uint8_t s[4] = {};
    ASSERT_EQ(stubAct(0, 258, s, 4), 0u);
    const std::uint32_t step = zbits::GetLE32(s);
    rec[0] = 1;
    ASSERT_EQ(stubAct(step, 44, rec, sizeof rec), 0u);
    rec[0] = 2;
    ASSERT_EQ(stubAct(step, 44, rec, sizeof rec), 0u);
    std::uint8_t apply[4] = {};
    EXPECT_EQ(stubAct(step, 298, apply, 4), 69643u);
    // Nothing was carried out: the plan is still queued.
    EXPECT_EQ(ResolveStep(step)->QueueLength(), 2u);
  }
};

}  // namespace

TEST_F(RestartTest, RebootCarriesTheOperationsOutAtTheNextStart) {
  StartEngine();
  PlanWithReboot();
  // The older step's operation is written too, before the newer ones.
  EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{44, 44, 44}));
  struct stat st;
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // queued records may hold passwords
  EXPECT_EQ(Restart(1), 0u);
  EXPECT_FALSE(LogExists());
  EXPECT_FALSE(engine::IsRealMode());
  // Without the file a restart start is refused.
  EXPECT_EQ(Restart(1), 73729u);
}

TEST_F(RestartTest, CrashDuringReplayKeepsWhatIsLeft) {
  StartEngine();
  PlanWithReboot();
  StopEngine();
  m_running = false;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The machine dies while the second operation starts.
    SetReplayObserver(+[](std::uint32_t index) {
      if (index == 1) ::_exit(7);
    });
    InitEngine(1);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // The first operation finished and left the file; the other two wait.
  ASSERT_TRUE(LogExists());
  EXPECT_EQ(Kinds(), (std::vector<std::uint32_t>{44, 44}));
  m_running = true;
  EXPECT_EQ(InitEngine(1), 0u);
  EXPECT_FALSE(LogExists());
}

TEST_F(RestartTest, DamagedOrForeignRecordsAreNotReplayed) {
  StartEngine();
  // An action the engine never queues is refused before anything runs.
  std::vector<std::uint8_t> rec(16 + 27, 0);
  std::memcpy(rec.data(), "INF1", 4);
  zbits::PutLE32(rec.data() + 4, 0x90091FC2);
  zbits::PutLE32(rec.data() + 8, static_cast<std::uint32_t>(rec.size()));
  zbits::PutLE32(rec.data() + 12, 130);
  zbits::PutLE32(rec.data() + 16, 2);
  zbits::PutLE32(rec.data() + 20, 16);
  testrig::WriteFile(LogPath(), std::string(rec.begin(), rec.end()));
  EXPECT_EQ(Restart(1), 73744u);
  // A wrong magic: the file is refused and removed.
  rec[0] = 'X';
  testrig::WriteFile(LogPath(), std::string(rec.begin(), rec.end()));
  EXPECT_EQ(Restart(1), 73744u);
  EXPECT_FALSE(LogExists());
}

TEST(RestartRecords, HandlesAreClearedAndShortRecordsRefused) {
  std::vector<std::uint8_t> rec(457, 0xFF);
  ASSERT_TRUE(ScrubRecordHandles(82, rec.data(), 457));
  EXPECT_EQ(zbits::GetLE32(rec.data() + 453), 0u);
  EXPECT_EQ(zbits::GetLE32(rec.data() + 120), 0u);
  EXPECT_EQ(rec[141], 0xFF);  // the ids stay
  EXPECT_FALSE(ScrubRecordHandles(82, rec.data(), 456));
  std::vector<std::uint8_t> move(181, 0xFF);
  ASSERT_TRUE(ScrubRecordHandles(513, move.data(), 181));
  EXPECT_EQ(zbits::GetLE32(move.data() + 20), 0u);
  EXPECT_TRUE(ScrubRecordHandles(44, nullptr, 0));  // no handles in its layout
}
