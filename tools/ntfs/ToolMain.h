#pragma once
// What the volume tools share: a device opened through the framework's
// block device with a driver instance mounted on it.
#include "ZYNK_SDK/src/ZYNK.h"
#include "tools/ntfs/Framework.h"

namespace ntools {

class MountedVolume {
 public:
  MountedVolume() = default;
  ~MountedVolume() { (void)Close(); }
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  // Opens the device and mounts the first driver of `mask` on it with the
  // mount options given; with `announce` the tool's "Trying to initialize"
  // lines are written.
  std::uint32_t Open(const char* device, bool readOnly, std::uint32_t mask, bool announce,
                     ZYNK::CZYNK* instance = nullptr, std::uint32_t options = 0);
  // Writes what the instance still caches, then unmounts and closes the
  // device; the flush's result.
  std::uint32_t Close();
  ZYNK::CZYNK* driver() const { return m_driver; }
  CZYNK_RWBlock* block() const { return m_block; }

 private:
  ZYNK::CZYNK* m_driver = nullptr;
  CZYNK_RWBlock* m_block = nullptr;
};

}  // namespace ntools
