#pragma once
// The disks the volume fuzz targets read: a memory disk with one primary
// partition at sector 63, whose sectors come from the input as a sparse
// image, and optionally an empty second disk to copy onto. The input is a
// list of records, each a 32-bit little-endian sector number (counted from
// the partition's start, taken modulo its size), a 16-bit sector count and
// that many sectors of bytes; the last record may end early. What no record
// names stays as it was (zeros on a new disk). Volumes are mostly empty:
// their structures lie far apart, and a sparse image keeps a seed small.
// Records can also be laid over a volume made first, each byte XORed into
// what is there, so that zero bytes leave the volume as it was. A write
// outside the sectors the running job may change (AllowWrites; the
// partition until told otherwise) stops the run, and the disks keep what
// each sector held before its first write since Watch, so that a job that
// refused can be held to leaving them as they were. While the disks are
// served, the restart progress register is held in memory and the layer's
// trace is off: a run leaves no file behind and shares none with other
// runs.
//
//   fuzzimage::CDisk disk(0x83, 131072);
//   disk.Lay(data, size, false);
//   disk.Start();
//   ... jobs read disk 0x80 from sector fuzzimage::kFirst ...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/DiskDescription.h"
#include "bio/TestDisks.h"
#include "common/Packed.h"

namespace fuzzimage {

inline constexpr std::uint32_t kFirst = 63;
// Inputs beyond this are not worth a run.
inline constexpr std::size_t kLargestInput = std::size_t{1} << 20;

// A disk whose writes must stay inside the sectors the running job may
// change: any other write stops the run with what it was. The first disk
// also takes the sectors the restart support keeps before the partition
// (the boot program in 0, the record in 56, the saved table in 62).
class CWriteBounds final : public bio::CWrappedDisk {
 public:
  CWriteBounds(std::shared_ptr<bio::IDiskDevice> inner, bool bootDisk)
      : CWrappedDisk(std::move(inner)), m_bootDisk(bootDisk) {}
  // Writes inside [first, first + count) only; a count of 0 allows none.
  void Allow(std::uint64_t first, std::uint64_t count) {
    m_first = first;
    m_count = count;
  }
  // Forgets what the sectors written so far held, and keeps it from now on.
  void Watch() {
    m_was.clear();
    m_watching = true;
  }
  // Whether every sector written since Watch holds what it held then; on
  // the first disk the restart support's record and saved master boot
  // record (sectors 56 and 62, which it takes only where the gap is free)
  // are its own.
  bool Unchanged() {
    std::vector<std::uint8_t> now;
    for (const auto& [block, was] : m_was) {
      now.resize(was.size());
      if (m_inner->ReadAt(now.data(), now.size(), block * kWatchBlock) != static_cast<std::int64_t>(now.size()))
        return false;
      for (std::size_t at = 0; at < was.size(); at += 512) {
        const std::uint64_t sector = (block * kWatchBlock + at) / 512;
        if (m_bootDisk && (sector == 56 || sector == 62)) continue;
        if (std::memcmp(now.data() + at, was.data() + at, std::min<std::size_t>(512, was.size() - at)) != 0) return false;
      }
    }
    return true;
  }
  std::int64_t WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) override {
    if (length > 0) {
      const std::uint64_t first = offset / 512, last = (offset + length - 1) / 512;
      for (std::uint64_t b = offset / kWatchBlock; m_watching && b <= (offset + length - 1) / kWatchBlock; ++b) {
        auto [it, fresh] = m_was.try_emplace(b);
        if (!fresh) continue;
        // The disk's last block may be short.
        std::uint64_t size = 0;
        const std::uint64_t end = m_inner->GetSizeBytes64(&size) ? std::min(size, (b + 1) * kWatchBlock) : (b + 1) * kWatchBlock;
        it->second.resize(end > b * kWatchBlock ? end - b * kWatchBlock : 0);
        if (m_inner->ReadAt(it->second.data(), it->second.size(), b * kWatchBlock) != static_cast<std::int64_t>(it->second.size()))
          std::fill(it->second.begin(), it->second.end(), 0);
      }
      const bool inside = m_count > 0 && first >= m_first && last < m_first + m_count;
      const bool restart = m_bootDisk && first == last && (first == 0 || first == 56 || first == 62);
      if (!inside && !restart) {
        std::fprintf(stderr, "a write of sectors %llu-%llu on the %s disk, outside %llu-%llu\n",
                     static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
                     m_bootDisk ? "first" : "second", static_cast<unsigned long long>(m_first),
                     static_cast<unsigned long long>(m_first + m_count - 1));
        std::abort();
      }
    }
    return m_inner->WriteAt(buffer, length, offset);
  }

 private:
  bool m_bootDisk, m_watching = false;
  std::uint64_t m_first = 0, m_count = 0;
  // What each 64 KiB block written since Watch held then, by its number.
  static constexpr std::uint64_t kWatchBlock = 65536;
  std::map<std::uint64_t, std::vector<std::uint8_t>> m_was;
};

class CDisk {
 public:
  // diskSectors: room behind the partition for a grow (0: just the
  // partition); targetSectors: a second, empty disk (0: none); watchWrites:
  // the first disk notes the sectors written to it (WrittenSectors).
  CDisk(std::uint8_t typeId, std::uint32_t partitionSectors, std::uint32_t diskSectors = 0,
        std::uint32_t targetSectors = 0, bool watchWrites = false)
      : m_sectors(partitionSectors),
        m_mem(std::make_shared<bio::CMemoryDisk>(diskSectors ? diskSectors : kFirst + partitionSectors)),
        m_undo(watchWrites ? std::make_shared<bio::CUndoDisk>(m_mem) : nullptr),
        m_disk(std::make_shared<CWriteBounds>(
            m_undo ? std::shared_ptr<bio::IDiskDevice>(m_undo) : std::shared_ptr<bio::IDiskDevice>(m_mem), true)) {
    std::uint8_t mbr[512] = {};
    std::uint8_t* e = mbr + 446;
    e[4] = typeId;
    zbits::PutLE32(e + 8, kFirst);
    zbits::PutLE32(e + 12, partitionSectors);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    m_mem->Poke(0, mbr, sizeof mbr);
    m_disk->Allow(kFirst, partitionSectors);
    m_source.Add("mem:0", m_disk);
    if (targetSectors) {
      m_targetMem = std::make_shared<bio::CMemoryDisk>(targetSectors);
      m_target = std::make_shared<CWriteBounds>(m_targetMem, false);
      m_target->Allow(kFirst, targetSectors - kFirst);
      m_source.Add("mem:1", m_target);
    }
  }
  ~CDisk() { Stop(); }
  CDisk(const CDisk&) = delete;
  CDisk& operator=(const CDisk&) = delete;

  // Lays the records of a sparse image into the partition.
  void Lay(const std::uint8_t* data, std::size_t size, bool xorOnto) {
    for (std::size_t at = 0; at + 6 <= size;) {
      const std::uint64_t sector = zbits::GetLE32(data + at) % m_sectors;
      std::size_t bytes = std::size_t{zbits::GetLE16(data + at + 4)} * 512;
      at += 6;
      if (bytes > size - at) bytes = size - at;
      const std::uint64_t room = (std::uint64_t{m_sectors} - sector) * 512;
      if (bytes > room) bytes = static_cast<std::size_t>(room);
      const std::uint64_t offset = (kFirst + sector) * 512;
      if (xorOnto) {
        std::vector<std::uint8_t> was(bytes);
        m_mem->Peek(offset, was.data(), bytes);
        for (std::size_t i = 0; i < bytes; ++i) was[i] ^= data[at + i];
        m_mem->Poke(offset, was.data(), bytes);
      } else {
        m_mem->Poke(offset, data + at, bytes);
      }
      at += bytes;
    }
  }
  // The partition's sectors that are not all zeros, as a sparse image.
  std::vector<std::uint8_t> Sparse() const {
    std::vector<std::uint8_t> out;
    std::uint8_t sector[512];
    for (std::uint32_t s = 0; s < m_sectors; ++s) {
      m_mem->Peek((std::uint64_t{kFirst} + s) * 512, sector, sizeof sector);
      bool zero = true;
      for (std::uint8_t b : sector) zero = zero && b == 0;
      if (zero) continue;
      std::uint8_t head[6];
      zbits::PutLE32(head, s);
      zbits::PutLE16(head + 4, 1);
      out.insert(out.end(), head, head + 6);
      out.insert(out.end(), sector, sector + sizeof sector);
    }
    return out;
  }
  // The disk layer over the disks.
  void Start() {
    bio::SetCmos(&m_cmos);
    bio::BioPaths().traceFile.clear();
    bio::SetDiskSource(&m_source);
    InitBlockDevices(127);
    m_started = true;
  }
  void Stop() {
    if (!m_started) return;
    CloseBlockDevices();
    bio::SetDiskSource(nullptr);
    bio::SetCmos(nullptr);
    m_started = false;
  }
  std::uint32_t Sectors() const { return m_sectors; }
  // What the first disk (0) or the second (1) holds at a sector counted
  // from its start, as an outside reader sees it (past the disk layer);
  // false past its end or without that disk.
  bool Peek(int which, std::uint64_t sector, std::uint32_t count, void* buffer) const {
    const bio::CMemoryDisk* mem = which == 0 ? m_mem.get() : m_targetMem.get();
    if (!mem) return false;
    const std::uint64_t sectors = mem->SizeBytes() / 512;
    if (sector > sectors || count > sectors - sector) return false;
    mem->Peek(sector * 512, buffer, std::size_t{count} * 512);
    return true;
  }
  // With watchWrites, the first disk's sectors written through the disk
  // layer so far (the records laid do not count), ascending.
  std::vector<std::uint64_t> WrittenSectors() const {
    return m_undo ? m_undo->WrittenSectors() : std::vector<std::uint64_t>{};
  }
  // The sectors, counted from the partition's start, that the next job may
  // write on the first disk and on the second (count 0: none). Until then
  // the partition and the second disk's sectors from kFirst on.
  void AllowWrites(std::uint32_t count, std::uint32_t targetCount = 0) { AllowWritesFrom(kFirst, count, targetCount); }
  // The same from a sector of each disk (a partition that moved).
  void AllowWritesFrom(std::uint64_t first, std::uint64_t count, std::uint64_t targetCount = 0) {
    m_disk->Allow(first, count);
    if (m_target) m_target->Allow(first, targetCount);
  }
  // What the disks hold now is what Unchanged compares with.
  void Watch() {
    m_disk->Watch();
    if (m_target) m_target->Watch();
  }
  // Whether both disks hold what they held at Watch.
  bool Unchanged() { return m_disk->Unchanged() && (!m_target || m_target->Unchanged()); }

 private:
  std::uint32_t m_sectors;
  std::shared_ptr<bio::CMemoryDisk> m_mem, m_targetMem;
  std::shared_ptr<bio::CUndoDisk> m_undo;
  std::shared_ptr<CWriteBounds> m_disk, m_target;
  bio::CTestDiskSource m_source;
  bio::CMemoryCmos m_cmos;
  bool m_started = false;
};

}  // namespace fuzzimage
