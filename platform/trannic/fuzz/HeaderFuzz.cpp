// A hostile first volume: volume header, header record and the records
// after it, with their checks made true so the parsers behind them are reached.
#include "platform/trannic/fuzz/ArchiveFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> volume(data, data + size);
  trannic_fuzz::FixVolumeCheck(volume.data(), volume.size());
  if (volume.size() > sizeof(trannic::VolumeHeader))
    trannic_fuzz::FixRecordCheck(volume.data() + sizeof(trannic::VolumeHeader), volume.size() - sizeof(trannic::VolumeHeader));
  auto& store = trannic_fuzz::Store();
  store.clear();
  store["/mem/f.zqa"] = std::move(volume);
  if (trannic::CHDArchive* a = trannic_fuzz::OpenStored("/mem/f.zqa")) {
    trannic_fuzz::Exercise(a);
    (void)a->RebuildMap();
    (void)naCloseArch(a);
  }
  return 0;
}
