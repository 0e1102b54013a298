// The LDM reader: the input is the end of a 2 MiB dynamic disk (private
// header copies, table of contents and database live there).
#include "fdisk/fuzz/FuzzDisk.h"
#include "fdisk/src/LdmApi.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // With at most 1 MiB of input, the first half of the disk reads as zeros.
  if (size > (1u << 20)) return 0;
  CFuzzDisk disk(data, size, 2u << 20, true);
  std::uint8_t buf[sizeof(DriveLayoutEx) + sizeof(DriveLayoutExEntry)] = {};
  // The layout is built by hand instead of being read from the disk, so an input reaches the LDM
  // reader without needing a valid partition table.
  DriveLayoutEx* layout = StartDriveLayoutEx(buf, sizeof buf, 1);
  layout->PartitionStyle = kStyleMbr;
  layout->PartitionCount = 1;
  layout->PartitionEntry[0].Mbr.PartitionType = 0x42;
  CRWBlockEx* devices[1] = {&disk};
  const DriveLayoutEx* layouts[1] = {layout};
  CLdmContext* context = nullptr;
  if (LdmOpen(devices, layouts, 1, ZYNK_GetMemoryManager(), &context) != 0) return 0;
  // Starts null, as v does below, so a first call that sets nothing ends the loop.
  CLdmGroupEntry* g = nullptr;
  for (LdmGetFirstGroup(context, &g); g; LdmGetNextGroup(context, &g)) {
    LdmGroupInfo gi;
    LdmGetGroupInfo(g, &gi);
    CLdmVolume* v = nullptr;
    for (LdmGetFirstVolume(g, &v); v; LdmGetNextVolume(g, &v)) {
      LdmVolumeInfo vi;
      LdmGetVolumeInfo(v, &vi);
      CRWBlockEx* dev = nullptr;
      if (LdmCreateVolumeDevice(v, &dev, true) == 0) {
        std::uint8_t sector[4096];
        const std::uint64_t first = 0;
        const std::uint64_t blocks = dev->GetNumberOfBlocks();
        // A volume of no blocks has no block 0 to read.
        if (blocks) dev->ReadBlocks(first, sector, 1);
        LdmExtent* list = nullptr;
        // Asks for the extents of at most the first 64 blocks, which bounds the work however large
        // a volume the input claims.
        if (LdmGetVolumeExtents(dev, 0, blocks < 64 ? blocks : 64, ZYNK_GetMemoryManager(), &list) == 0)
          while (list) {
            // The link is taken before its node is freed.
            LdmExtent* next = list->next;
            ZYNK_GetMemoryManager()->Free(list);
            list = next;
          }
        dev->Release();
      }
    }
  }
  // Closed last, once the loops are done with the groups and volumes reached through the context
  // and each volume device is released.
  LdmClose(context);
  return 0;
}
