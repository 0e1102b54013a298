#pragma once
// Caller memory as an engine buffer handle for the time of one call: the
// records of our engine name buffers by handle, never by address.
#include <cstdint>

#include "qt_ui/outside/mvc/WipeCommands.h"

namespace mvc {

class CEngineBuffer {
 public:
  CEngineBuffer(void* data, std::uint32_t capacity) {
    using RegisterBufferProc = std::uint32_t (*)(void*, std::uint32_t);
    if (auto reg = reinterpret_cast<RegisterBufferProc>(EngineLibrarySymbol("QrvRegisterBuffer")))
      m_handle = reg(data, capacity);
  }
  ~CEngineBuffer() {
    using UnregisterBufferProc = void (*)(std::uint32_t);
    if (!m_handle) return;
    if (auto unreg = reinterpret_cast<UnregisterBufferProc>(EngineLibrarySymbol("QrvUnregisterBuffer")))
      unreg(m_handle);
  }
  CEngineBuffer(const CEngineBuffer&) = delete;
  CEngineBuffer& operator=(const CEngineBuffer&) = delete;
  std::uint32_t Handle() const { return m_handle; }

 private:
  std::uint32_t m_handle = 0;
};

}  // namespace mvc
