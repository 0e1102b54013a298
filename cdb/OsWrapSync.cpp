// Threads, events, semaphores, mutexes, the raw log file and the CD sector
// scrambler of the operating-system layer.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "cdb/OsWrap.h"
#include "cdb/OsWrapDevice.h"

struct CDB_EVENT {
  sem_t sem;
};
struct CDB_SEMAPHORE {
  sem_t sem;
};
struct CDB_MUTEX {
  pthread_mutex_t mutex;
};

namespace {
// Guards g_logPath and is held just long enough to set or copy the string, not during file work.
std::mutex g_logPathLock;
std::string g_logPath;  // empty: the private default below

// Carries the function and its argument into the new thread. It lives on the heap because
// OsWrap_CreateThread may return before the thread has read it.
struct ThreadStart {
  CDB_THREAD_FUNCTION function;
  void* argument;
};

void* ThreadMain(void* p) {
  // Copied and freed before the call, so the block is released even if the function ends the
  // thread itself.
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  start.function(start.argument);
  return nullptr;
}

// Takes one unit from the semaphore, blocking while it is 0. A signal handler can interrupt
// sem_wait with EINTR, which is logged and retried; another error is returned. errno is saved
// first because the logging calls change it.
int32_t Wait(sem_t* sem, const char* what) {
  for (;;) {
    if (sem_wait(sem) == 0) return 0;
    int e = errno;
    OsWrap_LogRaw("%s sem_wait errno=%d\n", what, e);
    if (e != EINTR) return e;
  }
}

// The ECMA-130 Annex B sequence: 15-bit register, x^15 + x + 1, preset to
// 1, bits taken least significant first.
std::array<uint8_t, 2340> MakeScrambleTable() {
  std::array<uint8_t, 2340> table{};
  uint16_t reg = 1;
  for (auto& byte : table) {
    uint8_t b = 0;
    for (int bit = 0; bit < 8; ++bit) {
      // Starting from 1, the first bit out is 1 and the next seven are 0, giving 0x01; the
      // register then holds 0x0080, which makes the second byte 0x80. The table begins 01 80 00
      // 60.
      b |= static_cast<uint8_t>((reg & 1) << bit);
      uint16_t feedback = (reg ^ (reg >> 1)) & 1;
      reg = static_cast<uint16_t>((reg >> 1) | (feedback << 14));
    }
    byte = b;
  }
  return table;
}
}  // namespace

int32_t OsWrap_CreateThread(CDB_THREAD_FUNCTION function, void* argument) {
  if (!function) return EINVAL;
  auto* start = new (std::nothrow) ThreadStart{function, argument};
  if (!start) return ENOMEM;
  pthread_t thread;
  int e = pthread_create(&thread, nullptr, ThreadMain, start);
  // The thread never started, so the block still belongs to this function; after a successful
  // create ThreadMain frees it.
  if (e) {
    delete start;
    return e;
  }
  // No handle is passed back to join with, so detaching lets the system reclaim the thread when it
  // ends.
  pthread_detach(thread);
  return 0;
}

namespace {
std::atomic<CDB_SLEEP_HOOK> g_sleepHook{nullptr};
}

void OsWrap_SetSleepHookForTest(CDB_SLEEP_HOOK hook) { g_sleepHook = hook; }

int32_t OsWrap_Sleep(uint32_t milliseconds) {
  if (CDB_SLEEP_HOOK hook = g_sleepHook.load()) {
    hook(milliseconds);
    return 0;
  }
  usleep(static_cast<useconds_t>(milliseconds) * 1000u);
  return 0;
}

int32_t OsWrap_CreateEvent(CDB_EVENT** event) {
  if (!event) return EINVAL;
  auto* e = new (std::nothrow) CDB_EVENT;
  if (!e) return ENOMEM;
  // The semaphore is private to this process and starts at 0, so a new event is not signalled. On
  // failure the caller's pointer is left untouched.
  if (sem_init(&e->sem, 0, 0) != 0) {
    int err = errno;
    delete e;
    return err;
  }
  *event = e;
  return 0;
}

// No thread may still be waiting on the event, since destroying a semaphore with waiters is
// undefined.
int32_t OsWrap_DestroyEvent(CDB_EVENT* event) {
  if (!event) return EINVAL;
  sem_destroy(&event->sem);
  delete event;
  return 0;
}

int32_t OsWrap_SetEvent(CDB_EVENT* event) {
  if (!event) return EINVAL;
  int value = 0;
  if (sem_getvalue(&event->sem, &value) != 0) return errno;
  if (value == 0 && sem_post(&event->sem) != 0) return errno;
  return 0;
}

int32_t OsWrap_ResetEvent(CDB_EVENT* event) {
  if (!event) return EINVAL;
  // Takes units without blocking until none is left, so the event ends up unsignalled whatever its
  // count was.
  while (sem_trywait(&event->sem) == 0) {
  }
  return 0;
}

// A successful wait consumes the signal, so one set releases one waiter and no separate reset is
// needed.
int32_t OsWrap_WaitEvent(CDB_EVENT* event) { return event ? Wait(&event->sem, "WaitEvent") : EINVAL; }

int32_t OsWrap_CreateSemaphore(CDB_SEMAPHORE** semaphore) {
  if (!semaphore) return EINVAL;
  auto* s = new (std::nothrow) CDB_SEMAPHORE;
  if (!s) return ENOMEM;
  if (sem_init(&s->sem, 0, 0) != 0) {
    int err = errno;
    delete s;
    return err;
  }
  *semaphore = s;
  return 0;
}

int32_t OsWrap_DestroySemaphore(CDB_SEMAPHORE* semaphore) {
  if (!semaphore) return EINVAL;
  sem_destroy(&semaphore->sem);
  delete semaphore;
  return 0;
}

// Signals add up here: three calls let three waits pass, even if no thread was waiting at the
// time.
int32_t OsWrap_SignalSemaphore(CDB_SEMAPHORE* semaphore) {
  if (!semaphore) return EINVAL;
  return sem_post(&semaphore->sem) == 0 ? 0 : errno;
}

int32_t OsWrap_WaitSemaphore(CDB_SEMAPHORE* semaphore) {
  return semaphore ? Wait(&semaphore->sem, "WaitSemaphore") : EINVAL;
}

int32_t OsWrap_CreateMutex(CDB_MUTEX** mutex) {
  if (!mutex) return EINVAL;
  auto* m = new (std::nothrow) CDB_MUTEX;
  if (!m) return ENOMEM;
  // The pthread calls return the error number instead of setting errno, so it is passed on
  // directly.
  if (int e = pthread_mutex_init(&m->mutex, nullptr)) {
    delete m;
    return e;
  }
  *mutex = m;
  return 0;
}

int32_t OsWrap_DestroyMutex(CDB_MUTEX* mutex) {
  if (!mutex) return EINVAL;
  pthread_mutex_destroy(&mutex->mutex);
  delete mutex;
  return 0;
}

int32_t OsWrap_LockMutex(CDB_MUTEX* mutex) { return mutex ? pthread_mutex_lock(&mutex->mutex) : EINVAL; }
int32_t OsWrap_UnlockMutex(CDB_MUTEX* mutex) { return mutex ? pthread_mutex_unlock(&mutex->mutex) : EINVAL; }

// Null or an empty path goes back to the private default folder.
void OsWrap_SetLogPathForTest(const char* path) {
  std::lock_guard<std::mutex> lock(g_logPathLock);
  g_logPath = path ? path : "";
}

// The trace log lives in a folder only this user can enter, never under a
// fixed name in the shared temporary folder: there another user could plant
// a link or a file of their own under the name a root process appends to.
static bool PrivateLogPath(std::string* path) {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  std::string dir;
  struct stat st;
  // lstat does not follow links, so a link in place of the folder is refused, as is a folder that
  // grants group or others any permission. Either case falls through to the temporary folder.
  if (runtime && *runtime && lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 077) == 0) {
    dir = runtime;
  } else {
    const char* tmp = getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/cdb-" + std::to_string(geteuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // mkdir also gets here when the name already existed, so owner, type and mode are checked
    // afresh. For user 1000 without TMPDIR the folder is /tmp/cdb-1000.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
      return false;
  }
  *path = dir + "/cdb.log";
  return true;
}

void OsWrap_LogRaw(const char* format, ...) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_logPathLock);
    path = g_logPath;
  }
  if (path.empty() && !PrivateLogPath(&path)) return;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st;
  // Checks the opened descriptor rather than the path, so the file examined is the one written to.
  // An existing log with mode 0644 is refused and the line dropped.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return;
  }
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) {
    // vsnprintf returns the length the full text would have had, so it is capped at the 1,023
    // characters that fit. One write in append mode keeps the line from overwriting those of other
    // threads.
    ssize_t w = write(fd, text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
    (void)w;
  }
  close(fd);
}

void OsWrap_PrintWideString(const char* label, const char16_t* text) {
  // The text is printed one unit per call, so the print delay is set to 0 meanwhile and put back
  // at the end.
  uint32_t delay = OsWrap_SetPrintDelay(0);
  if (!text) {
    OsWrap_Printf("%s NULL\n", label ? label : "");
  } else {
    OsWrap_Printf("%s ", label ? label : "");
    for (const char16_t* p = text; *p; ++p) OsWrap_Printf("%04X ", static_cast<unsigned>(*p));
    OsWrap_Printf("%s", "");
  }
  OsWrap_SetPrintDelay(delay);
}

int32_t OsWrap_GetFileSystemName(const char* path, char* text, size_t length, int* flag) {
  if (!path || !text || length == 0) return EINVAL;
  struct statfs st;
  if (statfs(path, &st) != 0) return errno;
  const char* name = "Unknown";
  // Stays 1 for unrecognised file systems too; only the FAT type sets it to 0.
  int f = 1;
  if (st.f_type == 0xEF53) name = "Ext2 or Ext3";
  else if (st.f_type == 0x52654973) name = "Reiser";
  else if (st.f_type == 0x4D44) {
    name = "FAT12 or FAT16 or FAT32";
    f = 0;
  }
  std::snprintf(text, length, "%s", name);
  if (flag) *flag = f;
  return 0;
}

void OsWrap_ScrambleSector(uint8_t* sector) {
  static const std::array<uint8_t, 2340> kTable = MakeScrambleTable();
  if (!sector) return;
  // XOR undoes itself, so a second call restores the sector. The table is built once, on the first
  // call, and the 12 sync bytes stay as they are.
  for (size_t i = 0; i < kTable.size(); ++i) sector[12 + i] ^= kTable[i];
}

void OsWrap_ScrambleSectors(uint8_t* first, uint32_t count, size_t stride) {
  if (!first) return;
  // The stride is in bytes and may exceed 2,352: with 2,448 the 96 bytes after each sector are
  // left alone.
  for (uint32_t i = 0; i < count; ++i) OsWrap_ScrambleSector(first + i * stride);
}
