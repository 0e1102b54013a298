#include "tools/ntfs/ToolMain.h"

#include <cstdio>

namespace ntools {

std::uint32_t MountedVolume::Open(const char* device, bool readOnly, std::uint32_t mask, bool announce,
                                  ZYNK::CZYNK* instance, std::uint32_t options) {
  ZYNK_RETURN_IF_ERROR(OpenBlockDevice(device, readOnly, &m_block, nullptr));
  if (announce) std::printf("Trying to initialize NTFS\n");
  ZYNK_MemoryManager* memory = GetMemoryManager();
  m_driver = instance != nullptr ? instance : new (memory) ZYNK::CZYNK(memory);
  if (m_driver == nullptr) return ZYNK::ZYNK_ERR_NO_MEMORY;
  const std::uint32_t rc = m_driver->Init(GetStringsService(), m_block, mask, GetTimeService(), nullptr, options);
  if (rc != 0) return rc;
  if (announce) std::printf("NTFS is initialized successfully\n");
  return 0;
}

std::uint32_t MountedVolume::Close() {
  std::uint32_t rc = 0;
  if (m_driver != nullptr) {
    if (m_block != nullptr && !m_block->IsReadOnly() && m_driver->GetVolume() != nullptr) rc = m_driver->FlushAll();
    delete m_driver;
    m_driver = nullptr;
  }
  delete m_block;
  m_block = nullptr;
  return rc;
}

}  // namespace ntools
