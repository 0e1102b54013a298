#include "ZYNK_SDK/src/api/MemoryManager.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "ZYNK_SDK/src/api/ZynkApi.h"

namespace ZYNK {

void* CMemoryManager::Memset(void* dst, std::uint8_t value, std::uint32_t count) {
  auto* d = static_cast<std::uint8_t*>(dst);
  for (std::uint32_t i = 0; i < count; ++i) d[i] = value;
  return dst;
}

void* CMemoryManager::Memcpy(void* dst, const void* src, std::uint32_t count) {
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  for (std::uint32_t i = 0; i < count; ++i) d[i] = s[i];
  return dst;
}

void* CMemoryManager::Memmove(void* dst, const void* src, std::uint32_t count) {
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  if (s < d && s + count > d) {
    for (std::uint32_t i = count; i > 0; --i) d[i - 1] = s[i - 1];
  } else {
    for (std::uint32_t i = 0; i < count; ++i) d[i] = s[i];
  }
  return dst;
}

std::int32_t CMemoryManager::Memcmp(const void* a, const void* b, std::uint32_t count) {
  const auto* x = static_cast<const std::uint8_t*>(a);
  const auto* y = static_cast<const std::uint8_t*>(b);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (x[i] != y[i]) return std::int32_t(x[i]) - std::int32_t(y[i]);
  }
  return 0;
}

void* CMemBased::operator new(std::size_t size, CMemoryManager* manager) noexcept {
  if (manager == nullptr || size > std::numeric_limits<std::uint32_t>::max() - kHeaderSize) return nullptr;
  auto* block = static_cast<unsigned char*>(manager->Malloc(std::uint32_t(size + kHeaderSize)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &manager, sizeof manager);
  std::memset(block + kHeaderSize, 0, size);
  return block + kHeaderSize;
}

void CMemBased::operator delete(void* object) noexcept {
  if (object == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(object) - kHeaderSize;
  CMemoryManager* manager = nullptr;
  std::memcpy(&manager, block, sizeof manager);
  manager->Free(block);
}

void CMemBased::operator delete(void* object, CMemoryManager*) noexcept { operator delete(object); }

}  // namespace ZYNK

void* ZYNK_MemoryManager::Memset(void* dst, std::uint8_t value, std::uint32_t count) {
  return std::memset(dst, value, count);
}
void* ZYNK_MemoryManager::Memcpy(void* dst, const void* src, std::uint32_t count) {
  return count ? std::memcpy(dst, src, count) : dst;
}
void* ZYNK_MemoryManager::Memmove(void* dst, const void* src, std::uint32_t count) {
  return count ? std::memmove(dst, src, count) : dst;
}
std::int32_t ZYNK_MemoryManager::Memcmp(const void* a, const void* b, std::uint32_t count) {
  return count ? std::memcmp(a, b, count) : 0;
}
void* ZYNK_MemoryManager::Malloc(std::uint32_t size) { return std::malloc(size); }
void ZYNK_MemoryManager::Free(void* block) { std::free(block); }
void* ZYNK_MemoryManager::Realloc(void* block, std::uint32_t size) { return std::realloc(block, size); }
