// Indexes from hostile bytes: the first record of the input volume is
// opened as a directory, walked in both orders and searched by name and by
// view keys.
#include <cstdint>

#include "ZYNK_SDK/fuzz/MemoryDevice.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"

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
        ZYNK::CNtfsIndex::t_PhysicalPath physical;
        for (int i = 0; i < 100000 && index->NextPhysical(physical, entry) == 0; ++i) {
        }
        static const std::uint8_t kKey[16] = {1, 0, 0, 0, 2};
        (void)index->FindKey(kKey, 16, true, entry);
        (void)index->FindKey(kKey, 12, false, entry);
        ZYNK::CNtfsIndex::t_Path hashes;
        for (std::uint32_t rc = index->FindHash(hashes, 1, entry), i = 0; rc == 0 && i < 1000; ++i) {
          rc = index->NextWithHash(hashes, 1, entry);
        }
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
