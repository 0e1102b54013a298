// The conversions between FAT and NTFS on hostile volumes (ConvertJobs.h):
// a FAT volume becomes NTFS of the chosen cluster size (or the converter's)
// and, when it did, FAT again of the chosen type; an NTFS volume becomes
// FAT and then NTFS again. Every step is held to ConvertJobs.h's rules.
#include <cstddef>
#include <cstdint>

#include "vavezu/ntfs/fuzz/ConvertJobs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzzconvert::RunOnInput(data, size, [](fuzzconvert::CRun& run, PartitionRecord info, bool sound,
                                                const fuzzconvert::Choice& choice) {
    const bool fat = fscore::IsFat(info.fsKind);
    if (!fat && info.fsKind != fscore::kFsNtfs) return;
    for (int step = 0; step < 2; ++step) {
      const bool toNtfs = fat == (step == 0);
      if (!(toNtfs ? run.Convert("FAT to NTFS", fscore::kFsNtfs, choice.spc, sound)
                   : run.Convert("NTFS to FAT", choice.fatKind, 0, sound)))
        return;
      // The next step starts from the volume as the engine finds it now.
      bool still = false;
      if (!run.Identify(&info, &still)) return;
      sound = sound && still;
    }
  });
}
