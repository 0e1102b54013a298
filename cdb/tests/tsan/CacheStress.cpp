// The write cache under two threads as a session uses it: a producer that
// fills objects and a writer that drains them, with a small pool so that
// both wait on each other often. Built alone with the thread sanitizer.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "cdb/Ccdb_CacheManager.h"

namespace {
int g_failures = 0;
#define CHECK(cond)                                               \
  do {                                                            \
    if (!(cond)) {                                                \
      std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++g_failures;                                               \
    }                                                             \
  } while (0)

int Quiet(const char*) { return 0; }

void Run(int32_t pool, int32_t objects, int32_t stopAfter) {
  Ccdb_CacheManager cache(pool);
  CHECK(cache.GetInitStatus() == 0);
  CHECK(cache.AllocateCacheMemory() == 0);
  CDB_SEMAPHORE* queued = nullptr;
  CDB_EVENT* wake = nullptr;
  CHECK(OsWrap_CreateSemaphore(&queued) == 0);
  CHECK(OsWrap_CreateEvent(&wake) == 0);
  std::atomic<int32_t> writerEnd{0};
  std::atomic<bool> done{false};

  std::thread writer([&] {
    for (int32_t expected = 0;; ++expected) {
      if (OsWrap_WaitSemaphore(queued) != 0) break;
      Ccdb_CacheObject* o = cache.GetDirtyCacheObject();
      CHECK(o != nullptr);
      if (!o) break;
      if (o->m_blockCount == 0) {
        cache.MarkDirtyCacheObjectAsClean(o);
        break;
      }
      // First in, first out: the sequence number and the data agree.
      CHECK(o->m_lba == expected);
      CHECK(o->m_data[0] == static_cast<uint8_t>(expected) && o->m_data[61439] == static_cast<uint8_t>(expected >> 8));
      cache.MarkDirtyCacheObjectAsClean(o);
      if (expected + 1 == stopAfter) {
        writerEnd = 103;  // the writer ends early, as after a failed write
        break;
      }
    }
    done = true;
  });
  std::thread watcher([&] {
    while (!done) {
      int32_t n = cache.DirtyCount();
      CHECK(n >= 0 && n <= pool);
      std::this_thread::yield();
    }
  });

  int32_t produced = 0;
  for (; produced <= objects; ++produced) {
    int32_t status = -1;
    Ccdb_CacheObject* o = cache.GetCleanCacheObject(0, wake, &status, &writerEnd);
    if (!o) {
      CHECK(stopAfter > 0 && status == 103);
      break;
    }
    // An object comes back reset.
    CHECK(o->m_byteCount == 0 && o->m_blockCount == 0 && o->m_lba == 0 && o->m_data[0] == 0 && o->m_data[61439] == 0);
    bool last = produced == objects;
    o->m_blockCount = last ? 0 : 30;
    o->m_byteCount = last ? 0 : 61440;
    o->m_lba = produced;
    o->m_data[0] = static_cast<uint8_t>(produced);
    o->m_data[61439] = static_cast<uint8_t>(produced >> 8);
    cache.MarkCleanCacheObjectAsDirty(o);
    CHECK(OsWrap_SignalSemaphore(queued) == 0);
  }
  writer.join();
  watcher.join();
  if (stopAfter == 0) CHECK(produced == objects + 1);
  // Between sessions every object is clean again and the count is 0.
  cache.InvalidateCache();
  CHECK(cache.DirtyCount() == 0);
  int32_t status = -1;
  for (int32_t i = 0; i < pool; ++i) CHECK(cache.GetCleanCacheObject(0, nullptr, &status) != nullptr);
  OsWrap_DestroySemaphore(queued);
  OsWrap_DestroyEvent(wake);
}
}  // namespace

int main() {
  OsWrap_Init(Quiet);
  OsWrap_SetStdoutEcho(false);
  Run(1, 3000, 0);
  Run(4, 20000, 0);
  Run(3, 20000, 5000);
  Ccdb_CacheManager tooLarge(1025);
  CHECK(tooLarge.GetInitStatus() == 22);
  OsWrap_Done();
  if (g_failures) std::fprintf(stderr, "%d failures\n", g_failures);
  else std::printf("cache stress passed\n");
  return g_failures ? 1 : 0;
}

#undef CHECK
