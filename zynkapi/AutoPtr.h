#pragma once
// Owning pointer of a block from the C allocator (path conversions and
// other scratch buffers of the library), freed when it goes out of scope.
#include <cstdlib>

template <typename T>
class AutoPtr {
 public:
  explicit AutoPtr(T* p = nullptr) : m_p(p) {}
  ~AutoPtr() { std::free(m_p); }
  AutoPtr(const AutoPtr&) = delete;
  AutoPtr& operator=(const AutoPtr&) = delete;

  T* get() const { return m_p; }
  T* release() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }
  void reset(T* p = nullptr) {
    if (p != m_p) std::free(m_p);
    m_p = p;
  }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p;
};

// The library's byte buffers; its members are part of the library's interface.
extern template class AutoPtr<char>;
