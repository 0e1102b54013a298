/*
 * Exercises the operating-system layer through its plain functions: text conversion, events,
 * semaphores and mutexes, sector scrambling, the log file and file-system queries. The code set
 * and the log folder follow environment variables, so the tests that change those hold an EnvGuard
 * for each. The log path is shared by the whole process as well, and both log tests set it to
 * null, one at its end and the other before its first line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cdb/OsWrap.h"
#include "tests/fixtures/Fixtures.h"

namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // The name is kept as a pointer and read again in the destructor, so it must outlive the guard;
  // the callers pass literals. The value is copied, because a later setenv may overwrite what
  // getenv returned.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) {
      had_ = true;
      value_ = v;
    }
  }
  ~EnvGuard() {
    // had_ separates a variable that was empty from one that was missing: the first is set to an
    // empty string again, the second is removed.
    if (had_) setenv(name_, value_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string value_;
};

TEST(CdbOsWrap, CodeSetFromTheEnvironment) {
  // LC_ALL and LC_CTYPE take precedence over LANG, so both must be gone before LANG can decide the
  // code set.
  EnvGuard a("LC_ALL"), b("LC_CTYPE"), c("LANG");
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  setenv("LANG", "de_DE.ISO-8859-1", 1);
  ASSERT_NE(OsWrap_GetCodeSet(), nullptr);
  EXPECT_STREQ(OsWrap_GetCodeSet(), "ISO-8859-1");
  // A locale without a dot has no code set part, and its whole name is expected back.
  setenv("LANG", "C", 1);
  EXPECT_STREQ(OsWrap_GetCodeSet(), "C");
  setenv("LANG", "C.UTF-8", 1);
  char out[256] = {};
  ASSERT_EQ(OsWrap_WideStringToString(out, u"Ünï"), 0);
  EXPECT_STREQ(out, "Ünï");
  char16_t wide[128] = {};
  ASSERT_EQ(OsWrap_StringToWideString(wide, "日本"), 0);
  EXPECT_EQ(std::u16string(wide), u"日本");
  std::u16string tooLong(128, u'é');  // 256 bytes in UTF-8
  char big[256] = {};
  // 128 letters of two bytes fill all 256 bytes and leave no room for the closing zero.
  EXPECT_EQ(OsWrap_WideStringToString(big, tooLong.c_str()), E2BIG);
}

TEST(CdbOsWrap, EventsHoldOneCount) {
  CDB_EVENT* e = nullptr;
  ASSERT_EQ(OsWrap_CreateEvent(&e), 0);
  EXPECT_EQ(OsWrap_ResetEvent(e), 0);  // unset: returns at once
  EXPECT_EQ(OsWrap_SetEvent(e), 0);
  EXPECT_EQ(OsWrap_SetEvent(e), 0);
  EXPECT_EQ(OsWrap_WaitEvent(e), 0);
  // A second wait would block: a thread sets the event to release it.
  std::atomic<bool> released{false};
  struct Arg {
    CDB_EVENT* e;
    std::atomic<bool>* released;
  } arg{e, &released};
  ASSERT_EQ(OsWrap_CreateThread(
                [](void* p) {
                  auto* a = static_cast<Arg*>(p);
                  OsWrap_Sleep(50);
                  // The flag must be stored before the event is set. If the second SetEvent above
                  // had added a count, the wait below would return during the sleep and find the
                  // flag still false.
                  a->released->store(true);
                  OsWrap_SetEvent(a->e);
                },
                &arg),
            0);
  EXPECT_EQ(OsWrap_WaitEvent(e), 0);
  EXPECT_TRUE(released.load());
  EXPECT_EQ(OsWrap_DestroyEvent(e), 0);

  CDB_SEMAPHORE* s = nullptr;
  ASSERT_EQ(OsWrap_CreateSemaphore(&s), 0);
  EXPECT_EQ(OsWrap_SignalSemaphore(s), 0);
  // Unlike the event, a semaphore adds up its signals, so two signals let two waits through.
  EXPECT_EQ(OsWrap_SignalSemaphore(s), 0);
  EXPECT_EQ(OsWrap_WaitSemaphore(s), 0);
  EXPECT_EQ(OsWrap_WaitSemaphore(s), 0);
  EXPECT_EQ(OsWrap_DestroySemaphore(s), 0);
  CDB_MUTEX* m = nullptr;
  ASSERT_EQ(OsWrap_CreateMutex(&m), 0);
  EXPECT_EQ(OsWrap_LockMutex(m), 0);
  EXPECT_EQ(OsWrap_UnlockMutex(m), 0);
  EXPECT_EQ(OsWrap_DestroyMutex(m), 0);
}

TEST(CdbOsWrap, ScramblerFollowsEcma130) {
  uint8_t sector[2352] = {};
  // Scrambling is an exclusive-or, so a sector of zeros turns into the scrambling sequence itself
  // from byte 12 on.
  OsWrap_ScrambleSector(sector);
  const uint8_t head[] = {0x01, 0x80, 0x00, 0x60, 0x00, 0x28, 0x00, 0x1E, 0x80, 0x08, 0x60, 0x06, 0xA8, 0x02, 0xFE, 0x81};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(sector[i], 0) << "sync bytes stay";
  EXPECT_EQ(std::memcmp(sector + 12, head, sizeof head), 0);
  OsWrap_ScrambleSector(sector);
  for (uint8_t b : sector) ASSERT_EQ(b, 0);  // scrambling twice is the identity
}

TEST(CdbOsWrap, LogFileIsNotFollowedThroughALink) {
  testrig::TempDir dir;
  std::string victim = dir.File("victim");
  testrig::WriteFile(victim, "keep");
  std::string log = dir.File("cdb.log");
  ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
  OsWrap_SetLogPathForTest(log.c_str());
  OsWrap_LogRaw("device %s\n", "/dev/sr0");
  EXPECT_EQ(testrig::ReadFile(victim), "keep");
  unlink(log.c_str());
  OsWrap_LogRaw("device %s\n", "/dev/sr0");
  EXPECT_EQ(testrig::ReadFile(log), "device /dev/sr0\n");
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  OsWrap_SetLogPathForTest(nullptr);
}

TEST(CdbOsWrap, LogFileLivesInAFolderOnlyItsUserEnters) {
  testrig::TempDir dir;
  EnvGuard xdg("XDG_RUNTIME_DIR"), tmp("TMPDIR");
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", dir.path().c_str(), 1);
  OsWrap_SetLogPathForTest(nullptr);
  std::string folder = dir.File("cdb-" + std::to_string(geteuid()));
  OsWrap_LogRaw("dev open %s\n", "/dev/sr0");
  struct stat st;
  // lstat does not follow links, so a symbolic link in the folder's place would fail the directory
  // check.
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testrig::ReadFile(folder + "/cdb.log"), "dev open /dev/sr0\n");
  ASSERT_EQ(stat((folder + "/cdb.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  // A folder of that name that others may enter is not used.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  OsWrap_LogRaw("dev open %s\n", "/dev/sr1");
  // The line for sr1 is dropped and the file keeps the first line alone.
  EXPECT_EQ(testrig::ReadFile(folder + "/cdb.log"), "dev open /dev/sr0\n");
  chmod(folder.c_str(), 0700);
}

TEST(CdbOsWrap, FileSystemNameAndFreeSpace) {
  char name[64];
  int flag = -1;
  ASSERT_EQ(OsWrap_GetFileSystemName("/", name, sizeof name, &flag), 0);
  EXPECT_GT(std::strlen(name), 0u);
  uint32_t hi = 0, lo = 0, blocks = 0;
  EXPECT_EQ(OsWrap_GetFreeSpace("/", 2048, &hi, &lo, &blocks), 0);
}

}  // namespace
