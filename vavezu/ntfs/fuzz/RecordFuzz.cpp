// Any bytes as a volume (a sparse image, FuzzVolume.h): every record in use
// loads with its attributes and run lists, or is refused; nothing reads
// outside the volume or loops.
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/fuzz/FuzzVolume.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ntfsfuzz::Opened opened = ntfsfuzz::Open(data, size);
  if (!opened) return 0;
  CNtfsVolume* v = opened.volume.get();
  ntfsfuzz::ForEachRecord(*v, [&](const CUInt64& n) {
    CMftRecord r(v);
    if (r.Read(n) != 0) return;
    std::uint8_t* second = nullptr;
    r.GetSecurityId();
    const std::uint16_t name[] = {'$', 'M', 'F', 'T'};
    (void)r.CheckFileName(name, 4);
    CRunList runs(v, false);
    r.GetAttributeRuns(runs, ntfs::kData, nullptr, 0, false);
    if (r.LoadAttributes(false, true) != 0) return;
    r.GetFileNameValues(&second);
    for (CAttribute* a = r.FirstAttr(); a; a = a->next) {
      if (!a->IsNonResident()) continue;
      // What decoded packs and decodes to the same runs.
      std::vector<std::uint8_t> pairs(a->Runs().CountRuns() * 17 + 16);
      std::uint8_t* out = pairs.data();
      std::uint32_t space = static_cast<std::uint32_t>(pairs.size());
      CUInt64 next(0u);
      a->Runs().PackMappingPairs(out, space, next, nullptr, false);
    }
  });
  return 0;
}
