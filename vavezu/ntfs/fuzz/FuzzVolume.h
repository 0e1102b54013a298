#pragma once
// Any bytes as the first part of a disk holding an NTFS volume: the fuzz
// targets mount it (or, failing that, read its $MFT alone) and walk it.
// The disk is one memory disk served to the block layer for the whole run.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "bio/BlockDevices.h"
#include "bio/TestDisks.h"
#include "vavezu/ntfs/NtfsVolume.h"

namespace ntfsfuzz {

inline constexpr std::uint64_t kDiskBytes = 4ull << 20;

class CFuzzDisk {
 public:
  CFuzzDisk() : m_disk(std::make_shared<bio::CMemoryDisk>(kDiskBytes / 512)) {
    m_source.Add("fuzz0", m_disk);
    bio::SetDiskSource(&m_source);
    InitBlockDevices(127);
  }
  // The input as the disk's first bytes, the rest zero.
  void Load(const std::uint8_t* data, std::size_t size) {
    size = std::min<std::size_t>(size, kDiskBytes);
    static const std::vector<std::uint8_t> zeros(kDiskBytes);
    if (m_used > size) m_disk->Poke(size, zeros.data(), m_used - size);
    m_disk->Poke(0, data, size);
    m_used = size;
  }

 private:
  std::shared_ptr<bio::CMemoryDisk> m_disk;
  bio::CTestDiskSource m_source;
  std::size_t m_used = 0;
};

// A volume over the input: mounted whole when it holds every system file,
// else with only its boot sector and $MFT. Null when not even that loads.
inline CNtfsVolume* Open(const std::uint8_t* data, std::size_t size) {
  static CFuzzDisk disk;
  disk.Load(data, size);
  auto* v = new CNtfsVolume;
  if (v->Mount(0x80, 127, 0, 0, kDiskBytes / 512, 0, ntfs::kModeOpen, 0) == 0) return v;
  delete v;
  v = new CNtfsVolume;
  if (v->OpenBootSector(0x80, 0, 0, kDiskBytes / 512) == 0 && v->LoadMft(true, true) == 0) return v;
  delete v;
  return nullptr;
}

// The records the walks visit: those in use, at most a few hundred.
template <typename Visit>
void ForEachRecord(CNtfsVolume& v, Visit visit) {
  const std::uint64_t count = std::min<std::uint64_t>(v.mftRecordCount.Value(), 512);
  for (std::uint64_t n = 0; n < count; ++n)
    if (!v.IsRecordFree(CUInt64::FromValue(n), 0, false)) visit(CUInt64::FromValue(n));
}

}  // namespace ntfsfuzz
