#pragma once
// Test devices for every layer's tests: an in-memory disk, a fault-injecting
// wrapper (fail or crash at write N, flip a bit at read N, bad sectors, failing
// flushes), an undo wrapper that records what writes overwrote, and a disk source
// that serves them to discovery.
//
//   auto mem = std::make_shared<bio::CMemoryDisk>(2048);      // sectors
//   auto bad = std::make_shared<bio::CFaultyDisk>(mem);
//   bad->AddBadSector(100);
//   bio::CTestDiskSource src;
//   src.Add("mem:0", bad);
//   bio::SetDiskSource(&src);
//   InitBlockDevices(127);   // drive 0x80 is the faulty disk
//   ...
//   CloseBlockDevices();
//   bio::SetDiskSource(nullptr);
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bio/DiskDevice.h"

namespace bio {

// A disk held in memory; bytes that were never written read as zero. Storage
// is kept per 64 KiB block so large, mostly empty disks stay small.
class CMemoryDisk : public IDiskDevice {
 public:
  explicit CMemoryDisk(std::uint64_t sectors, std::uint32_t reportedSectorSize = 512);
  std::int64_t ReadAt(void* buffer, std::size_t length, std::uint64_t offset) override;
  std::int64_t WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) override;
  bool Sync() override { ++m_syncs; return true; }
  bool DropCache() override { ++m_drops; return true; }
  bool GetGeometry(KernelGeometry* out) override;
  std::uint32_t GetLogicalSectorSize() override { return m_sectorSize; }
  bool GetSizeSectors32(std::uint32_t* sectors) override;
  bool GetSizeBytes64(std::uint64_t* bytes) override;
  bool ProbeRemovable() override { return m_removable; }
  bool IsImageFile() const override { return m_imageLike; }

  std::uint64_t SizeBytes() const { return m_size; }
  // Direct access that bypasses counters and faults.
  void Peek(std::uint64_t offset, void* out, std::size_t length) const;
  void Poke(std::uint64_t offset, const void* data, std::size_t length);
  void SetRemovable(bool on) { m_removable = on; }
  // Whether the disk poses as an image file (no partition nodes); default true.
  void SetImageLike(bool on) { m_imageLike = on; }
  // Kernel geometry answer; all zero makes the request fail.
  void SetGeometry(const KernelGeometry& g) { m_geometry = g; }
  int syncs() const { return m_syncs; }
  int drops() const { return m_drops; }

 private:
  static constexpr std::uint64_t kBlock = 65536;
  std::uint64_t m_size;
  std::uint32_t m_sectorSize;
  std::map<std::uint64_t, std::vector<std::uint8_t>> m_blocks;
  KernelGeometry m_geometry;
  bool m_removable = false;
  bool m_imageLike = true;
  int m_syncs = 0;
  int m_drops = 0;
};

// The base of the wrappers: a device that passes everything on to the one
// it wraps, so each wrapper states only what it changes.
class CWrappedDisk : public IDiskDevice {
 public:
  explicit CWrappedDisk(std::shared_ptr<IDiskDevice> inner) : m_inner(std::move(inner)) {}
  std::int64_t ReadAt(void* buffer, std::size_t length, std::uint64_t offset) override {
    return m_inner->ReadAt(buffer, length, offset);
  }
  std::int64_t WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) override {
    return m_inner->WriteAt(buffer, length, offset);
  }
  bool Sync() override { return m_inner->Sync(); }
  bool DropCache() override { return m_inner->DropCache(); }
  bool GetGeometry(KernelGeometry* out) override { return m_inner->GetGeometry(out); }
  std::uint32_t GetLogicalSectorSize() override { return m_inner->GetLogicalSectorSize(); }
  bool GetSizeSectors32(std::uint32_t* s) override { return m_inner->GetSizeSectors32(s); }
  bool GetSizeBytes64(std::uint64_t* b) override { return m_inner->GetSizeBytes64(b); }
  bool ProbeRemovable() override { return m_inner->ProbeRemovable(); }
  bool IsImageFile() const override { return m_inner->IsImageFile(); }

 protected:
  std::shared_ptr<IDiskDevice> m_inner;
};

// Wraps a device and injects faults. Call counts are 1-based and count every
// ReadAt / WriteAt / Sync call that reaches this wrapper.
class CFaultyDisk : public CWrappedDisk {
 public:
  using CWrappedDisk::CWrappedDisk;
  std::int64_t ReadAt(void* buffer, std::size_t length, std::uint64_t offset) override;
  std::int64_t WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) override;
  bool Sync() override;

  // The n-th write fails: nothing is written and -1 is returned.
  void FailWriteAt(int n) { m_failWrite = n; }
  // The n-th write fails and its sectors stay unwritable: every later write
  // touching one of them fails as well (reads still see what they held), so
  // writing the same data again cannot mask the fault.
  void BreakSectorsAtWrite(int n) { m_breakWrite = n; }
  // Power loss at the n-th write: that write and every later one are dropped
  // (reported as failed) and so are syncs; the inner device keeps what came before.
  void CrashAtWrite(int n) { m_crashWrite = n; }
  // At that power loss the disk's write cache is lost too: of the writes
  // since the last sync every second one is undone (the first, the third,
  // ...), so that later writes survive where earlier ones do not, as a
  // cache that writes back in its own order leaves them. Reads see every
  // write until then.
  void LoseUnsyncedAtCrash() { m_loseUnsynced = true; }
  // The n-th read returns its data with one bit inverted.
  void FlipBitAtRead(int n, std::size_t byteOffset, int bit) {
    m_flipRead = n; m_flipByte = byteOffset; m_flipBit = bit;
  }
  // The n-th sync fails (the data stays written).
  void FailSyncAt(int n) { m_failSync = n; }
  // A transfer touching a bad sector moves only the sectors before it.
  void AddBadSector(std::uint64_t sector) { m_bad.insert(sector); }
  void ClearBadSectors() { m_bad.clear(); }

  // Notes the numbers of the writes that touch `sector` (a record a test
  // wants to break at one of its writes), or any of `count` sectors from it.
  void WatchSector(std::uint64_t sector, std::uint64_t count = 1) {
    m_watched = sector;
    m_watchedCount = count;
    m_watchedWrites.clear();
    m_watchedSectors.clear();
  }
  const std::vector<int>& watchedWrites() const { return m_watchedWrites; }
  // The first sector of each of those writes.
  const std::vector<std::uint64_t>& watchedSectors() const { return m_watchedSectors; }

  bool crashed() const { return m_crashed; }
  int reads() const { return m_reads; }
  int writes() const { return m_writes; }
  int syncs() const { return m_syncs; }

 private:
  // Bytes of [offset, offset + length) before the first bad sector.
  std::size_t GoodPrefix(std::size_t length, std::uint64_t offset) const;
  std::set<std::uint64_t> m_bad;
  std::set<std::uint64_t> m_unwritable;
  int m_breakWrite = 0;
  std::uint64_t m_watched = ~std::uint64_t{0};
  std::uint64_t m_watchedCount = 1;
  std::vector<int> m_watchedWrites;
  std::vector<std::uint64_t> m_watchedSectors;
  // Writes since the last sync, with what they overwrote, while the cache
  // can be lost.
  struct CachedWrite {
    std::uint64_t offset;
    std::vector<std::uint8_t> before, after;
  };
  void LoseCache();
  bool m_loseUnsynced = false;
  std::vector<CachedWrite> m_cached;
  int m_failWrite = 0, m_crashWrite = 0, m_flipRead = 0, m_failSync = 0;
  std::size_t m_flipByte = 0;
  int m_flipBit = 0;
  bool m_crashed = false;
  int m_reads = 0, m_writes = 0, m_syncs = 0;
};

// Wraps a device and keeps what every write overwrote (the first time each
// sector is written), so a test can list the sectors an operation touched and
// roll them back.
class CUndoDisk : public CWrappedDisk {
 public:
  using CWrappedDisk::CWrappedDisk;
  std::int64_t WriteAt(const void* buffer, std::size_t length, std::uint64_t offset) override;

  // Sectors written since construction (or the last Undo), ascending.
  std::vector<std::uint64_t> WrittenSectors() const;
  // Writes the saved contents back; true when every sector was restored.
  bool Undo();

 private:
  std::map<std::uint64_t, std::vector<std::uint8_t>> m_saved;  // sector -> original 512 bytes
};

// A disk source serving named test devices in the order they were added; the
// names are the disk paths discovery reports.
class CTestDiskSource : public IDiskSource {
 public:
  void Add(const std::string& name, std::shared_ptr<IDiskDevice> device);
  // Serves a file as an image disk (opened anew by each discovery).
  void AddImage(const std::string& path);
  bool FixedDiskList(std::vector<std::string>* paths) override;
  std::unique_ptr<IDiskDevice> OpenDisk(const std::string& path) override;
  int IsRaidMember(const std::string& path) override { return 0; }

 private:
  std::vector<std::string> m_order;
  std::map<std::string, std::shared_ptr<IDiskDevice>> m_devices;
};

// Installs a disk source for the lifetime of the object and restores the
// default on destruction; closes the layer first if it is open.
class CScopedDiskSource {
 public:
  explicit CScopedDiskSource(IDiskSource* source);
  ~CScopedDiskSource();
  CScopedDiskSource(const CScopedDiskSource&) = delete;
  CScopedDiskSource& operator=(const CScopedDiskSource&) = delete;
};

}  // namespace bio
