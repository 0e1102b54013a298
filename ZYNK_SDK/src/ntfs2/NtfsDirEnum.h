#pragma once
// The listing of an NTFS directory: where it stands in the index walk and
// which names it passes over.
#include <cstdint>

#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"

namespace ZYNK {

class CNtfsDir;

// The listing of one directory.
class CNtfsDirEnum : public CEnum {
 public:
  CNtfsDirEnum(CMemoryManager* manager, CNtfsDir* dir) : CEnum(manager), m_pDir(dir) { m_nPosition = 0xFFFFFFFF; }
  ~CNtfsDirEnum() override;
  void SetPosition(std::uint32_t position) override;
  void Reset() override;

  void SetPositionRaw(std::uint32_t position) { m_nPosition = position; }

  CNtfsIndex::t_Path m_path;
  CNtfsIndex::t_Entry* m_pEntry = nullptr;  // scratch of the walk, kept between calls
  std::uint32_t m_nSkip = 0;  // matching entries still to pass over
  CNtfsDir* m_pDir;
  std::uint16_t m_current[256];  // name of the last entry returned
  std::uint32_t m_nCurrentLength = 0;
  std::uint16_t* m_pMask = nullptr;  // null when the mask is "*"
  std::uint32_t m_nMaskLength = 0;
  std::uint32_t m_nReturned = 0;
  int m_nShortMode = 2;
  bool m_bSkipSystem = false;
  bool m_bError = false;
};

}  // namespace ZYNK
