// Hostile map data for a sound archive, its checks made true, read as the
// archive's map and then used for random reads.
#include <cstring>

#include "platform/trannic/fuzz/ArchiveFuzz.h"

// Opens a sample archive from the in-memory store, gives the input that archive's id and matching
// checks, and only then offers it to ReadMap; a map that is accepted serves sector reads from four
// starting points.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  trannic_fuzz::MakeSampleArchive();
  trannic::CHDArchive* a = trannic_fuzz::OpenStored("/mem/a.zqa");
  if (!a) return 0;
  std::vector<std::uint8_t> map(data, data + size);
  if (map.size() >= sizeof(trannic::MapHead)) {
    std::memcpy(map.data() + offsetof(trannic::MapHead, archiveId), a->impl()->archiveId, 16);
    // The records are settled before the head's check, because the hash below covers them too. In
    // the other order, a change made here would leave the head with a stale hash.
    trannic_fuzz::FixRecordCheck(map.data() + sizeof(trannic::MapHead), map.size() - sizeof(trannic::MapHead));
    trannic::Hash128(map.data() + offsetof(trannic::MapHead, check), map.data(), offsetof(trannic::MapHead, check),
                     map.data() + sizeof(trannic::MapHead), map.size() - sizeof(trannic::MapHead));
  }
  CNAFile* file = CNAMemFile::CreateInstance();
  file->OpenCreateFile("map", CNAFile::kCreate, CNAFile::kAccessWrite, 0);
  file->WriteFile(map.data(), std::uint32_t(map.size()));
  file->SetFilePointer(0);
  if (a->ReadMap(file) == 0) {
    std::vector<std::uint8_t> sectors(64 * 512);
    for (std::uint64_t first : {0ull, 5ull, 33ull, 90ull}) (void)naArchAbsRW2(0, a, first, 64, sectors.data(), nullptr);
  }
  DestroyArcFile(file);
  (void)naCloseArch(a);
  return 0;
}
