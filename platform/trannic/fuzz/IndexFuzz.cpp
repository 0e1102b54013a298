// A hostile index payload for a sound archive: parsed as the archive's
// index (the first 8 bytes give where the index claims the data ends), then
// used for random reads when it is taken.
#include <cstring>

#include "platform/trannic/fuzz/ArchiveFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  trannic_fuzz::MakeSampleArchive();
  trannic::CHDArchive* a = trannic_fuzz::OpenStored("/mem/a.zqa");
  if (!a) return 0;
  std::uint64_t end;
  std::memcpy(&end, data, 8);
  std::vector<std::uint8_t> raw(data + 8, data + size);
  // The sample's own identity, so the parser goes past its first test.
  if (raw.size() >= sizeof(trannic::IndexHead))
    std::memcpy(raw.data() + offsetof(trannic::IndexHead, archiveId), a->impl()->archiveId, 16);
  trannic::CHDArchive::Impl& in = *a->impl();
  std::vector<trannic::IndexEntry> entries;
  std::vector<trannic::VolumeInfo> volumes;
  if (in.ParseIndex(raw, end, &entries, &volumes) == 0) {
    in.volumes = volumes;
    in.entries = entries;
    in.dataEnd = end;
    in.indexKnown = true;
    in.BuildSectorOrder();
    std::vector<std::uint8_t> sectors(64 * 512);
    for (std::uint64_t first : {0ull, 5ull, 33ull, 90ull}) (void)naArchAbsRW2(0, a, first, 64, sectors.data(), nullptr);
  }
  (void)naCloseArch(a);
  return 0;
}
