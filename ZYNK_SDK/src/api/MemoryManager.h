#pragma once
// Memory services of the file-system driver. The driver never calls the C
// library for memory: every object comes from the memory manager that the host
// hands in, by way of CMemBased.
#include <cstddef>
#include <cstdint>

namespace ZYNK {

class CMemoryManager {
 public:
  // The first four work byte by byte so a manager need only supply Malloc
  // and Free.
  virtual void* Memset(void* dst, std::uint8_t value, std::uint32_t count);
  virtual void* Memcpy(void* dst, const void* src, std::uint32_t count);
  // Copies downwards when the source lies below an overlapping destination.
  virtual void* Memmove(void* dst, const void* src, std::uint32_t count);
  // 0 for equal blocks or a count of 0, else a[i] - b[i] of the first
  // differing bytes taken as unsigned.
  virtual std::int32_t Memcmp(const void* a, const void* b, std::uint32_t count);
  // Null when no memory is left.
  virtual void* Malloc(std::uint32_t size) = 0;
  virtual void Free(void* block) = 0;

 protected:
  CMemoryManager() = default;
  CMemoryManager(const CMemoryManager&) = default;
  CMemoryManager& operator=(const CMemoryManager&) = default;
  ~CMemoryManager() = default;
};

// Base of every object allocated through a memory manager. The manager is
// stored in front of the object so that delete finds it again; the header is
// one pointer rounded up to the allocation alignment, so objects keep the
// alignment that plain new would give them.
class CMemBased {
 public:
  static constexpr std::size_t kHeaderSize = alignof(std::max_align_t) > sizeof(void*) ? alignof(std::max_align_t)
                                                                                        : sizeof(void*);

  explicit CMemBased(CMemoryManager* manager) : m_pMemoryManager(manager) {}
  virtual ~CMemBased() = default;
  CMemBased(const CMemBased&) = delete;
  CMemBased& operator=(const CMemBased&) = delete;

  CMemoryManager* GetMemoryManager() const { return m_pMemoryManager; }

  // Null when the manager is missing or refuses; the object's bytes start
  // zero-filled. Hiding the global operator new keeps plain `new` from
  // compiling for these classes.
  static void* operator new(std::size_t size, CMemoryManager* manager) noexcept;
  static void operator delete(void* object) noexcept;
  // Called only when a constructor fails after the placement form above.
  static void operator delete(void* object, CMemoryManager* manager) noexcept;

 protected:
  CMemoryManager* m_pMemoryManager;
};

}  // namespace ZYNK

// An empty base that forbids copying.
class zynk_noncopyable {
 protected:
  zynk_noncopyable() = default;
  ~zynk_noncopyable() = default;

 public:
  zynk_noncopyable(const zynk_noncopyable&) = delete;
  zynk_noncopyable& operator=(const zynk_noncopyable&) = delete;
};
