// $I30 indexes from hostile bytes: the first record of the input volume is
// opened as a directory, listed in full and searched by name.
#include <cstdint>

#include "ZYNK_SDK/fuzz/MemoryDevice.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1024 || size > (1u << 20)) return 0;
  CMemoryDevice dev(data, size);
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  auto* vol = new (m) ZYNK::CNtfsFS(m, ZYNK_GetStringsService(), ZYNK_GetTimeService());
  if (vol->MountGeometry(&dev, 1024, 4096, 4096) == 0) {
    ZYNK::CNtfsFileRecord* rec = nullptr;
    if (vol->GetFileRecord(0, &rec) == 0) {
      static const std::uint16_t kI30[] = {'$', 'I', '3', '0'};
      auto* index = new (m) ZYNK::CNtfsIndex(vol);
      if (index->Open(rec, kI30, 4) == 0) {
        auto* entry = new ZYNK::CNtfsIndex::t_Entry;
        ZYNK::CNtfsIndex::t_Path path;
        for (int i = 0; i < 100000 && index->Next(path, entry) == 0; ++i) {
        }
        static const std::uint16_t kName[] = {'a', '.', 't', 'x', 't'};
        (void)index->FindName(kName, 5, false, entry);
        (void)index->FindName(kName, 5, true, entry);
        (void)index->FindU32(0x100, entry);
        ZYNK::CNtfsIndex::t_Path from;
        if (index->SeekName(from, kName, 5) == 0) {
          for (int i = 0; i < 1000 && index->Next(from, entry) == 0; ++i) {
          }
        }
        delete entry;
      }
      delete index;
      vol->ReleaseFileRecord(rec);
    }
  }
  delete vol;
  return 0;
}
