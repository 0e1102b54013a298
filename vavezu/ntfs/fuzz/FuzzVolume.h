#pragma once
// Any bytes as a 4 MiB partition holding an NTFS volume: the input is a
// sparse image of it (vavezu/core/fuzz/FuzzImage.h, make_sparse_image.py),
// so that a seed keeps only the sectors a volume uses. The fuzz targets
// mount it (or, failing that, read its $MFT alone) and walk it.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "vavezu/core/fuzz/FuzzImage.h"
#include "vavezu/ntfs/NtfsVolume.h"

namespace ntfsfuzz {

inline constexpr std::uint32_t kSectors = 8192;

// The disk and the volume over it, for one input.
struct Opened {
  std::unique_ptr<fuzzimage::CDisk> disk;
  std::unique_ptr<CNtfsVolume> volume;
  CNtfsVolume* operator->() const { return volume.get(); }
  explicit operator bool() const { return volume != nullptr; }
};

// A volume over the input: mounted whole when it holds every system file,
// else with only its boot sector and $MFT. Empty when not even that loads.
inline Opened Open(const std::uint8_t* data, std::size_t size) {
  Opened o;
  if (size > fuzzimage::kLargestInput) return o;
  o.disk = std::make_unique<fuzzimage::CDisk>(0x07, kSectors);
  o.disk->Lay(data, size, false);
  o.disk->Start();
  // Reading writes nothing.
  o.disk->AllowWrites(0);
  auto v = std::make_unique<CNtfsVolume>();
  if (v->Mount(0x80, 127, fuzzimage::kFirst, 0, kSectors, 0, ntfs::kModeOpen, 0) == 0) {
    o.volume = std::move(v);
    return o;
  }
  v = std::make_unique<CNtfsVolume>();
  if (v->OpenBootSector(0x80, fuzzimage::kFirst, 0, kSectors) == 0 && v->LoadMft(true, true) == 0)
    o.volume = std::move(v);
  return o;
}

// The records the walks visit: those in use, at most a few hundred.
template <typename Visit>
void ForEachRecord(CNtfsVolume& v, Visit visit) {
  const std::uint64_t count = std::min<std::uint64_t>(v.mftRecordCount.Value(), 512);
  for (std::uint64_t n = 0; n < count; ++n)
    if (!v.IsRecordFree(CUInt64::FromValue(n), 0, false)) visit(CUInt64::FromValue(n));
}

}  // namespace ntfsfuzz
