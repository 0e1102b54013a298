#pragma once
// The write cache: a fixed pool of equal objects circulating between a clean
// (free) and a dirty (filled, waiting for the writer) list, both first in,
// first out. Producer and writer are different threads; each list has its
// own lock, and when both are taken the clean list's comes first.
#include <atomic>
#include <cstdint>

#include "cdb/OsWrap.h"

class Ccdb_CacheObject;

struct CDB_CACHE_LINK {
  CDB_CACHE_LINK* next;
  CDB_CACHE_LINK* prev;
  Ccdb_CacheObject* object;
};

class Ccdb_CacheObject : public Ccdb_Object {
 public:
  static constexpr int32_t kDataSize = 61440;
  explicit Ccdb_CacheObject(int32_t index) : m_index(index) {
    m_link.object = this;
    m_link.next = m_link.prev = &m_link;
    Reset();
  }
  void Reset();

  int32_t m_index;
  uint8_t m_data[kDataSize];
  int32_t m_byteCount;
  int32_t m_blockCount;  // 0 marks the end of the session's data
  int32_t m_lba;
  CDB_CACHE_LINK m_link;
};

// Holds a mutex for its lifetime.
class Ccdb_ScopedLock : public Ccdb_Object {
 public:
  explicit Ccdb_ScopedLock(CDB_MUTEX* mutex) : m_mutex(mutex) { m_status = OsWrap_LockMutex(mutex); }
  ~Ccdb_ScopedLock() override {
    if (m_status == 0) OsWrap_UnlockMutex(m_mutex);
  }

 private:
  CDB_MUTEX* m_mutex;
};

class Ccdb_CacheManager : public Ccdb_Object {
 public:
  static constexpr int32_t kMaxObjects = 1024;
  explicit Ccdb_CacheManager(int32_t poolSize);
  ~Ccdb_CacheManager() override;

  int32_t AllocateCacheMemory();
  void InvalidateCache();
  // stop: a status word of the consumer; when it turns non-zero the wait
  // ends with that status, so a producer never waits on a writer that ended.
  Ccdb_CacheObject* GetCleanCacheObject(int32_t waitMs, CDB_EVENT* wake, int32_t* status,
                                        const std::atomic<int32_t>* stop = nullptr);
  void MarkCleanCacheObjectAsDirty(Ccdb_CacheObject* object);
  Ccdb_CacheObject* GetDirtyCacheObject();
  void MarkDirtyCacheObjectAsClean(Ccdb_CacheObject* object);
  int32_t PoolSize() const { return m_poolSize; }
  int32_t DirtyCount() const { return m_dirtyCount.load(); }

 private:
  static void Append(CDB_CACHE_LINK* head, CDB_CACHE_LINK* link);
  static CDB_CACHE_LINK* TakeFirst(CDB_CACHE_LINK* head);

  Ccdb_CacheObject* m_pool[kMaxObjects] = {};
  int32_t m_poolSize = 0;
  int32_t m_allocated = 0;
  CDB_CACHE_LINK m_clean{};
  CDB_CACHE_LINK m_dirty{};
  CDB_MUTEX* m_cleanLock = nullptr;
  CDB_MUTEX* m_dirtyLock = nullptr;
  // Raised under the dirty list's lock and lowered under the clean list's:
  // two different locks, so the count itself must be atomic.
  std::atomic<int32_t> m_dirtyCount{0};
};
