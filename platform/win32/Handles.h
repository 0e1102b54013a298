#pragma once
// The stand-in's HANDLE values: small numbers in a process-wide table, so a
// stale or foreign handle is refused instead of followed.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/win32/Win32Types.h"

namespace win32handles {

struct Table {
  std::mutex lock;
  std::map<std::uintptr_t, std::shared_ptr<void>> objects;
  std::map<std::uintptr_t, const void*> kindOf;
  std::uintptr_t next = 0x100;
};
Table& Objects();

template <class T>
const void* KindTag() {
  static const char tag = 0;
  return &tag;
}

template <class T>
HANDLE Add(std::shared_ptr<T> object) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.lock);
  // Numbers are not used again, so an old handle never names a new object.
  const std::uintptr_t h = t.next;
  t.next += 4;
  t.objects[h] = std::static_pointer_cast<void>(object);
  t.kindOf[h] = KindTag<T>();
  return reinterpret_cast<HANDLE>(h);
}

template <class T>
std::shared_ptr<T> Get(HANDLE handle) {
  Table& t = Objects();
  std::lock_guard<std::mutex> g(t.lock);
  const auto h = reinterpret_cast<std::uintptr_t>(handle);
  const auto it = t.objects.find(h);
  if (it == t.objects.end() || t.kindOf[h] != KindTag<T>()) return nullptr;
  return std::static_pointer_cast<T>(it->second);
}

bool Remove(HANDLE handle);

}  // namespace win32handles
