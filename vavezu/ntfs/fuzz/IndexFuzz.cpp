// Any bytes as a volume (a sparse image, FuzzVolume.h): every directory's
// index opens, enumerates in stored and in key order and is looked up in,
// or is refused; nothing reads outside the volume or loops.
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsIndex.h"
#include "vavezu/ntfs/fuzz/FuzzVolume.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ntfsfuzz::Opened opened = ntfsfuzz::Open(data, size);
  if (!opened) return 0;
  CNtfsVolume* v = opened.volume.get();
  ntfsfuzz::ForEachRecord(*v, [&](const CUInt64& n) {
    CMftRecord r(v);
    if (r.Read(n) != 0 || !r.IsDirectory()) return;
    CIndexI30 index(v);
    if (index.Open(r, true) != 0) return;
    index.Rewind();
    EngineError e = 0;
    std::uint32_t seen = 0;
    for (std::uint8_t* entry = index.NextEntry(nullptr, true, &e); entry && seen < 100000;
         entry = index.NextEntry(entry, true, &e))
      ++seen;
    const std::uint16_t name[] = {'a', '.', 't', 'x', 't'};
    std::uint8_t* found = nullptr;
    (void)index.FindFileName(name, 5, false, &found);
    if (index.LoadTree() != 0) return;
    index.Rewind();
    for (std::uint8_t* entry = index.NextEntry(nullptr, false, &e); entry; entry = index.NextEntry(entry, false, &e)) {
    }
    (void)index.FindFileName(name, 5, false, &found);
  });
  return 0;
}
