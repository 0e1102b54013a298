#pragma once
// The security store of NTFS 3.x and the hash it files descriptors under.
#include <cstdint>

#include "ZYNK_SDK/src/api/MemoryManager.h"

namespace ZYNK {

class CNtfsFS;
class CNtfsAttribute;

// The hash $Secure files descriptors under: each 32-bit word added to the
// hash rotated left by 3.
std::uint32_t SecurityHash(const std::uint8_t* descriptor, std::uint32_t length);

// $Secure: descriptors by id through $SII, stored in the $SDS stream.
class CNtfsSecurity : public CMemBased {
 public:
  explicit CNtfsSecurity(CNtfsFS* volume);
  ~CNtfsSecurity() override;
  std::uint32_t Open();
  std::uint32_t Read(std::uint32_t id, std::uint8_t** descriptor, std::uint32_t* length);
  // The id of a self-relative descriptor: the one stored with the same
  // bytes, or a new id with the entry written twice in $SDS (block and
  // mirror block) and entered in $SII and $SDH (`created`).
  std::uint32_t Add(const std::uint8_t* descriptor, std::uint32_t length, std::uint32_t* id, bool* created);
  std::uint32_t GetMemoryUse() const;

 private:
  CNtfsFS* m_pVolume;
  CNtfsAttribute* m_pSds = nullptr;
};

}  // namespace ZYNK
