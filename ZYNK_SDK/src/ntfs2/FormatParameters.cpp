#include "ZYNK_SDK/src/ntfs2/NtfsFormat.h"

namespace ZYNK {

bool GetNtfsFormatParameters(std::uint64_t sectors, std::uint16_t sectorSize, t_FormatParams* params) {
  if (sectors < 40960 || sectorSize < 512 || sectorSize > 32768) return false;
  if (params == nullptr) return true;
  // Cluster numbers are 32-bit and the mount refuses the last few values: a
  // large volume needs clusters of several sectors however small it asks
  // them to be.
  std::uint64_t smallest = sectorSize;
  while (sectors / (smallest / sectorSize) >= 0xFFFFFFF9ULL) smallest *= 2;
  if (smallest > 65536) return false;
  std::uint32_t standard = sectors < 0x100000 ? 512 : sectors < 0x200000 ? 1024 : sectors < 0x400000 ? 2048 : 4096;
  if (standard < sectorSize) standard = sectorSize;
  if (standard < smallest) standard = std::uint32_t(smallest);
  *params = t_FormatParams{std::uint32_t(smallest), 65536, standard};
  return true;
}

}  // namespace ZYNK
