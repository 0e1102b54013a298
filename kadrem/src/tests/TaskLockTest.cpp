// task.lck between the console and a client agent, and task.ini replaced so
// a reader never sees a mix of two writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kadrem/src/Kadrem.h"
#include "kadrem/src/TaskFile.h"
#include "kadrem/src/tests/StoreFixture.h"

namespace {

using kadremtest::ReadFile;

// The console changes a task's description N times while the agent, in its
// own process, runs every task N times: each side reads, changes and writes
// task.ini under the lock, so neither side's writes are lost.
TEST(TaskLockTest, ConsoleAndAgentLoseNoUpdate) {
  kadremtest::Store s(true);
  kadremtest::MakeClient(s.dir.path(), "pc1");
  ASSERT_EQ(s.Open(), 0u);
  HKADREMCLIENT c = s.Client("pc1");
  const std::string script = s.Script("c.qtv");
  HKADREMTASK t1, t2;
  ASSERT_EQ(AddKadremTask(c, nullptr, "One", "console 0", "10:00 on 2030-01-01", script.c_str(), 0, 0, &t1), 0u);
  ASSERT_EQ(AddKadremTask(c, nullptr, "Two", nullptr, "10:00 on 2030-01-01", script.c_str(), 0, 0, &t2), 0u);
  constexpr int kRounds = 1000;  // each side: two thousand contended updates
  SetKadremLockRetry(200000, 0);  // a busy machine may keep one side waiting
  std::atomic<int> agent{-1};
  std::thread runner([&] { agent = kadremtest::RunAgent({"agent", s.dir.Path("pc1"), std::to_string(kRounds)}); });
  std::uint32_t failed = 0;
  for (int i = 1; i <= kRounds && failed == 0; ++i) {
    const std::string d = "console " + std::to_string(i);
    failed = ModifyKadremTask(t1, nullptr, nullptr, d.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  runner.join();
  EXPECT_EQ(failed, 0u);
  SetKadremLockRetry(5, 1000);
  EXPECT_EQ(agent.load(), 0) << "3: a console write was lost; 4: no lock; 5, 6: read or write failed";
  TaskFileData data;
  ASSERT_EQ(ReadTaskFile(s.dir.Path("pc1"), &data), 0u);
  ASSERT_EQ(data.tasks.size(), 2u);
  for (const KADREM_TASK& t : data.tasks) {
    EXPECT_EQ(t.executed, unsigned(kRounds)) << t.name;
    EXPECT_STREQ(t.runs[(kRounds - 1) % KADREM_MAX_RUNS].log, ("run" + std::to_string(kRounds) + ".log").c_str());
    if (std::strcmp(t.name, "One") == 0) {
      EXPECT_STREQ(t.description, ("console " + std::to_string(kRounds)).c_str());
    }
  }
  EXPECT_NE(access(s.dir.Path("pc1/task.lck").c_str(), F_OK), 0);  // the last holder removed it
  // The console's view takes in what the agent wrote after its last write.
  std::uint32_t changes = 0;
  ASSERT_EQ(RefreshKadrem(s.h, &changes), 0u);
  KADREM_TASK rec;
  ASSERT_EQ(GetKadremTaskInfo(t1, &rec, nullptr), 0u);
  EXPECT_EQ(rec.executed, unsigned(kRounds));
}

// Five attempts one second apart on either side; a lock file a dead party
// left keeps readers out (after their checks) while a writer takes it over
// and deletes it.
TEST(TaskLockTest, HeldLockExcludesAndAStaleOneIsTakenOver) {
  kadremtest::TestDir dir;
  SetKadremLockRetry(5, 10);
  TaskLock a, b;
  ASSERT_EQ(a.Take(dir.path()), 0u);
  auto timed = [](auto&& call, std::uint32_t* result) {
    const auto start = std::chrono::steady_clock::now();
    *result = call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  std::uint32_t r = 0;
  // Four waits between five attempts, never fewer.
  EXPECT_GE(timed([&] { return b.Take(dir.path()); }, &r), 40);
  EXPECT_EQ(r, KADREM_E_LOCKED);
  EXPECT_GE(timed([&] { return WaitForTaskLockFree(dir.path()); }, &r), 40);
  EXPECT_EQ(r, KADREM_E_LOCKED);
  a.Release();
  EXPECT_EQ(WaitForTaskLockFree(dir.path()), 0u);
  kadremtest::WriteFile(dir.Path("task.lck"), "");
  EXPECT_EQ(WaitForTaskLockFree(dir.path()), KADREM_E_LOCKED);
  ASSERT_EQ(b.Take(dir.path()), 0u);
  b.Release();
  EXPECT_NE(access(dir.Path("task.lck").c_str(), F_OK), 0);
  EXPECT_EQ(WaitForTaskLockFree(dir.path()), 0u);
  SetKadremLockRetry(5, 1000);
}

const char* g_killAt = nullptr;

void KillAt(const char* point, const char* scratch) {
  if (std::strcmp(point, g_killAt) != 0) return;
  if (std::strcmp(point, "scratch") == 0) {
    // Killed while the scratch file was half written.
    struct stat st{};
    stat(scratch, &st);
    truncate(scratch, st.st_size / 2);
  }
  kill(getpid(), SIGKILL);
}

// A writer killed at each point of its write: a reader, in another process,
// then finds the old file or the new one whole, and the next write succeeds.
TEST(TaskLockTest, KilledWriterLeavesOldOrNewNeverAMix) {
  struct Case {
    const char* point;
    bool landed;
  } cases[] = {{"scratch", false}, {"written", false}, {"renamed", true}};
  for (const Case& k : cases) {
    kadremtest::Store s;
    kadremtest::MakeClient(s.dir.path(), "pc1");
    ASSERT_EQ(s.Open(), 0u);
    HKADREMTASK t;
    const std::string script = s.Script("k.qtv");
    ASSERT_EQ(AddKadremTask(s.Client("pc1"), nullptr, "K", "old text", "10:00 on 2030-01-01", script.c_str(), 0, 0, &t),
              0u);
    const std::string before = ReadFile(s.dir.Path("pc1/task.ini"));
    const pid_t pid = fork();
    if (pid == 0) {
      g_killAt = k.point;
      SetKadremWriteHook(KillAt);
      ModifyKadremTask(t, nullptr, "K2", "new text", "11:00 every day, starting 2030-01-01", nullptr, nullptr, nullptr,
                       nullptr);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << k.point;
    const std::string after = ReadFile(s.dir.Path("pc1/task.ini"));
    if (k.landed) {
      TaskFileData landed;
      ASSERT_EQ(ReadTaskFile(s.dir.Path("pc1"), &landed), 0u);
      ASSERT_EQ(landed.tasks.size(), 1u);
      EXPECT_STREQ(landed.tasks[0].name, "K2");
      EXPECT_STREQ(landed.tasks[0].description, "new text");
    } else {
      EXPECT_EQ(after, before) << k.point;
    }
    if (k.landed) {
      // A reader in another process meets the dead writer's lock file: the
      // client counts as locked and is left out.
      std::string dump;
      ASSERT_EQ(kadremtest::RunAgent({"dump", s.dir.path()}, &dump), 0) << k.point;
      EXPECT_EQ(dump.find("client pc1"), std::string::npos) << dump;
    }
    // The dead writer's lock file is no obstacle to the next write.
    ASSERT_EQ(ModifyKadremTask(t, nullptr, nullptr, "third", nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_NE(ReadFile(s.dir.Path("pc1/task.ini")).find("third"), std::string::npos);
  }
}

}  // namespace
