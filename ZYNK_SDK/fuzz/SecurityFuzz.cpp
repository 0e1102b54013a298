// $AttrDef and $Secure from hostile bytes: the input is a volume whose records
// 0-15 are its first 16 KiB (records of 1,024 bytes, clusters of 4 KiB). The
// attribute definitions of record 4 are looked up for every attribute type and
// the security descriptors of record 9 are read by id through $SII and $SDS;
// every entry and descriptor handed out lies inside what was read.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZYNK_SDK/fuzz/MemoryDevice.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16 * 1024 || size > (1u << 20)) return 0;
  CMemoryDevice dev(data, size);
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  auto* vol = new (m) ZYNK::CNtfsFS(m, ZYNK_GetStringsService(), ZYNK_GetTimeService());
  if (vol->MountGeometry(&dev, 1024, 4096, 4096) == 0) {
    std::uint8_t copy[160];
    for (std::uint32_t type = 0x10; type <= 0x100; type += 0x10)
      if (const std::uint8_t* def = vol->FindAttrDef(type)) std::memcpy(copy, def, sizeof copy);
    (void)vol->FindAttrDef(0xFFFFFFFF);
    std::vector<std::uint8_t> sink;
    for (std::uint32_t id = 0x100; id < 0x120; ++id) {
      std::uint8_t* descriptor = nullptr;
      std::uint32_t length = 0;
      if (vol->ReadSecurity(id, &descriptor, &length) != 0) continue;
      sink.assign(descriptor, descriptor + length);
      m->Free(descriptor);
    }
  }
  delete vol;
  return 0;
}
