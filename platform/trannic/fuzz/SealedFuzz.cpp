// A hostile password-protected archive of one volume: the input is a plain
// archive, sealed under a known password before it is opened, so that every
// change the fuzzer makes reaches the readers behind the key check and the
// records' tags. Ordered and random reading, the map rebuilt and written.
#include <cstdlib>

#include "platform/trannic/fuzz/ArchiveFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> volume(data, data + size);
  const bool sealed = trannic_fuzz::SealVolume(volume);
  auto& store = trannic_fuzz::Store();
  store.clear();
  store["/mem/s.zqa"] = std::move(volume);
  if (trannic::CHDArchive* a = trannic_fuzz::OpenStored("/mem/s.zqa", trannic_fuzz::kSealPassword)) {
    trannic_fuzz::Exercise(a);
    if (a->RebuildMap() == 0) {
      CNAFile* file = CNAMemFile::CreateInstance();
      if (file->OpenCreateFile("map", CNAFile::kCreate, CNAFile::kAccessWrite, 0) == 0) (void)a->WriteMap(file);
      DestroyArcFile(file);
    }
    (void)naCloseArch(a);
  }
  // A wrong password never opens a sealed volume.
  if (trannic::CHDArchive* a = trannic_fuzz::OpenStored("/mem/s.zqa", "wrong")) {
    if (sealed) std::abort();
    (void)naCloseArch(a);
  }
  return 0;
}
