// The NTFS cluster-size change on hostile volumes (ConvertJobs.h): the
// volume takes the first cluster size chosen where it lies, then the
// second. Every step is held to ConvertJobs.h's rules.
#include <cstddef>
#include <cstdint>

#include "vavezu/ntfs/fuzz/ConvertJobs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzzconvert::RunOnInput(data, size, [](fuzzconvert::CRun& run, PartitionRecord info, bool sound,
                                                const fuzzconvert::Choice& choice) {
    if (info.fsKind != fscore::kFsNtfs) return;
    if (!run.ChangeClusters("the cluster-size change", choice.spc ? choice.spc : 8, sound)) return;
    bool still = false;
    if (!run.Identify(&info, &still)) return;
    (void)run.ChangeClusters("the second cluster-size change", choice.otherSpc, sound && still);
  });
}
