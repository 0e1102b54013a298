// File records from hostile bytes: the input is a volume whose first record
// (1,024 bytes) is walked, its attributes opened and read, its attribute
// list followed into the records after it; then it is edited.
#include <cstdint>
#include <vector>

#include "ZYNK_SDK/fuzz/MemoryDevice.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1024 || size > (1u << 20)) return 0;
  CMemoryDevice dev(data, size);
  ZYNK::CMemoryManager* m = ZYNK_GetMemoryManager();
  auto* vol = new (m) ZYNK::CNtfsFS(m, ZYNK_GetStringsService(), ZYNK_GetTimeService());
  if (vol->MountGeometry(&dev, 1024, 4096, 4096) == 0) {
    ZYNK::CNtfsFileRecord* rec = nullptr;
    if (vol->GetFileRecord(0, &rec) == 0) {
      ZYNK::t_FileInfo info{};
      (void)rec->GetFileInfo(&info);
      std::vector<std::uint8_t> buf(65536);
      for (std::uint32_t type : {0x10u, 0x20u, 0x30u, 0x80u, 0x90u, 0xA0u, 0xB0u}) {
        ZYNK::CNtfsAttribute attr(vol);
        if (attr.Open(rec, type, nullptr, 0) != 0) continue;
        std::uint32_t done = 0;
        (void)attr.Read(0, buf.data(), std::uint32_t(buf.size()), &done);
        (void)attr.Read(attr.GetDataSize() / 2, buf.data(), 5000, &done);
      }
      vol->ReleaseFileRecord(rec);
    }
    // The editing operations on a copy of the same hostile record: each
    // either fits inside the record or leaves it alone.
    ZYNK::CNtfsRecord edit(vol);
    if (edit.Read(0) == 0) {
      std::uint8_t image[48] = {0x80, 0, 0, 0, 48, 0, 0, 0, 0, 1, 24, 0};
      image[16] = 8, image[20] = 32;
      image[24] = 'x';
      (void)edit.InsertAttribute(nullptr, image, sizeof image, &edit);
      if (ZYNK::t_NtfsAttr large = edit.LargestAttribute()) {
        (void)edit.ReplaceAttribute(large, image, sizeof image);
      }
      if (ZYNK::t_NtfsAttr first = edit.NextAttribute({})) (void)edit.RemoveAttribute(first, &edit);
      (void)edit.MaxResidentSize(0x80, nullptr, 0);
      std::uint8_t header[72] = {0x80};
      header[8] = 1, header[32] = 64;
      (void)edit.InsertNonResident(header, sizeof header, nullptr, 0, 0);
      bool changed = false;
      (void)edit.WipeSlack(nullptr, nullptr, &changed);
      for (ZYNK::t_NtfsAttr a = edit.NextAttribute({}); a; a = edit.NextAttribute(a)) {
      }
    }
  }
  delete vol;
  return 0;
}
