// The write cache's pool and its two lists.
#include "cdb/Ccdb_CacheManager.h"

#include <cstring>
#include <new>

void Ccdb_CacheObject::Reset() {
  std::memset(m_data, 0, sizeof m_data);
  m_byteCount = 0;
  m_blockCount = 0;
  m_lba = 0;
}

Ccdb_CacheManager::Ccdb_CacheManager(int32_t poolSize) {
  m_clean.next = m_clean.prev = &m_clean;
  m_dirty.next = m_dirty.prev = &m_dirty;
  // A pool without objects could never carry a session, so it is refused
  // like one that is too large.
  if (poolSize > kMaxObjects || poolSize < 1) {
    m_status = 22;
    CDB_FAIL("Ccdb_CacheManager::Ccdb_CacheManager(): EXITing with failure, cache objects out of range ( %ld > %ld ), status %ld ( 0x%X )\n",
             static_cast<long>(poolSize), static_cast<long>(kMaxObjects), 22L, 22);
    return;
  }
  m_poolSize = poolSize;
  if (int32_t s = OsWrap_CreateMutex(&m_cleanLock)) {
    m_status = s;
    return;
  }
  if (int32_t s = OsWrap_CreateMutex(&m_dirtyLock)) {
    OsWrap_DestroyMutex(m_cleanLock);
    m_cleanLock = nullptr;
    m_status = s;
    return;
  }
  m_status = 0;
}

Ccdb_CacheManager::~Ccdb_CacheManager() {
  for (auto*& o : m_pool) {
    delete o;
    o = nullptr;
  }
  if (m_cleanLock) OsWrap_DestroyMutex(m_cleanLock);
  if (m_dirtyLock) OsWrap_DestroyMutex(m_dirtyLock);
}

void Ccdb_CacheManager::Append(CDB_CACHE_LINK* head, CDB_CACHE_LINK* link) {
  link->prev = head->prev;
  link->next = head;
  head->prev->next = link;
  head->prev = link;
}

CDB_CACHE_LINK* Ccdb_CacheManager::TakeFirst(CDB_CACHE_LINK* head) {
  CDB_CACHE_LINK* link = head->next;
  if (link == head) return nullptr;
  head->next = link->next;
  link->next->prev = head;
  link->next = link->prev = link;
  return link;
}

int32_t Ccdb_CacheManager::AllocateCacheMemory() {
  if (m_status) {
    CDB_FAIL("Ccdb_CacheManager::AllocateCacheMemory(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
             static_cast<long>(m_status), m_status);
    return m_status;
  }
  if (m_allocated) return 0;
  for (int32_t i = 0; i < m_poolSize; ++i) {
    m_pool[i] = new (std::nothrow) Ccdb_CacheObject(i);
    if (!m_pool[i]) {
      CDB_FAIL("Ccdb_CacheManager::AllocateCacheMemory(): EXITing with failure, new Ccdb_CacheObject( %ld ) failed, status %ld ( 0x%X )\n",
               static_cast<long>(i), 12L, 12);
      for (int32_t j = 0; j < i; ++j) {
        delete m_pool[j];
        m_pool[j] = nullptr;
      }
      return 12;
    }
  }
  m_allocated = 1;
  InvalidateCache();
  return 0;
}

void Ccdb_CacheManager::InvalidateCache() {
  if (m_status) {
    CDB_FAIL("Ccdb_CacheManager::InvalidateCache(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
             static_cast<long>(m_status), m_status);
    return;
  }
  if (!m_allocated) {
    CDB_FAIL("Ccdb_CacheManager::InvalidateCache(): EXITing with failure, cache memory was not allocated yet\n");
    return;
  }
  Ccdb_ScopedLock clean(m_cleanLock);
  Ccdb_ScopedLock dirty(m_dirtyLock);
  while (TakeFirst(&m_clean)) {
  }
  while (TakeFirst(&m_dirty)) {
  }
  for (int32_t i = 0; i < m_poolSize; ++i) Append(&m_clean, &m_pool[i]->m_link);
  m_dirtyCount = 0;
}

Ccdb_CacheObject* Ccdb_CacheManager::GetCleanCacheObject(int32_t waitMs, CDB_EVENT* wake, int32_t* status,
                                                         const std::atomic<int32_t>* stop) {
  if (m_status) {
    CDB_FAIL("Ccdb_CacheManager::GetCleanCacheObject(): EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
             static_cast<long>(m_status), m_status);
    *status = m_status;
    return nullptr;
  }
  if (!m_allocated) {
    *status = 77;
    CDB_FAIL("Ccdb_CacheManager::GetCleanCacheObject(): EXITing with failure, cache memory was not allocated yet, status %ld ( 0x%X )\n",
             77L, 77);
    return nullptr;
  }
  for (;;) {
    {
      Ccdb_ScopedLock lock(m_cleanLock);
      if (CDB_CACHE_LINK* link = TakeFirst(&m_clean)) {
        *status = 0;
        return link->object;
      }
    }
    if (stop && stop->load() != 0) {
      *status = stop->load();
      return nullptr;
    }
    if (wake) {
      if (int32_t s = OsWrap_SetEvent(wake)) {
        CDB_FAIL("Ccdb_CacheManager::GetCleanCacheObject(): EXITing with failure, OsWrap_SetEvent( %p ) failed, status %ld ( 0x%X )\n",
                 static_cast<void*>(wake), static_cast<long>(s), s);
        *status = s;
        return nullptr;
      }
    }
    OsWrap_Sleep(static_cast<uint32_t>(waitMs));
  }
}

void Ccdb_CacheManager::MarkCleanCacheObjectAsDirty(Ccdb_CacheObject* object) {
  if (m_status || !object) return;
  if (!m_allocated) {
    CDB_FAIL("Ccdb_CacheManager::MarkCleanCacheObjectAsDirty(): EXITing with failure, cache memory was not allocated yet\n");
    return;
  }
  Ccdb_ScopedLock lock(m_dirtyLock);
  Append(&m_dirty, &object->m_link);
  ++m_dirtyCount;
}

Ccdb_CacheObject* Ccdb_CacheManager::GetDirtyCacheObject() {
  if (m_status) return nullptr;
  if (!m_allocated) {
    CDB_FAIL("Ccdb_CacheManager::GetDirtyCacheObject(): EXITing with failure, cache memory was not allocated yet\n");
    return nullptr;
  }
  Ccdb_ScopedLock lock(m_dirtyLock);
  CDB_CACHE_LINK* link = TakeFirst(&m_dirty);
  return link ? link->object : nullptr;
}

void Ccdb_CacheManager::MarkDirtyCacheObjectAsClean(Ccdb_CacheObject* object) {
  if (m_status || !m_allocated || !object) return;
  object->Reset();
  Ccdb_ScopedLock lock(m_cleanLock);
  Append(&m_clean, &object->m_link);
  --m_dirtyCount;
}
