#pragma once
// What the restore fuzz targets share: archives the archive library writes,
// sound as files, from hostile headers and records, in a scratch folder of
// the run; a memory disk with a table to restore onto; real mode as an
// applied step has it.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive/Archive.h"
#include "backup/partition/ArchiveRecords.h"
#include "backup/partition/RestoreJob.h"
#include "bio/TestDisks.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/Settings.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/fuzz/ModelFuzzRig.h"

namespace restorefuzz {

using namespace backup;
namespace fs = std::filesystem;

inline constexpr std::uint32_t kPartitionSectors = 32768, kDiskSectors = 65536;
inline constexpr std::uint32_t kMostRecords = 64;

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline int NoToAll(int, int) { return 0; }

// The run's scratch folder, made by Initialize.
inline std::string& Folder() {
  static std::string dir;
  return dir;
}

// The process as the restores find it: one CPU for the archive library's
// pool (archives this small need one thread, and a pool for each is most of
// a run's time), a scratch folder removed at exit, settings reset, an
// engine folder in the scratch folder and every question refused.
inline void Initialize(const char* name) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(std::max(0, sched_getcpu()), &one);
  (void)sched_setaffinity(0, sizeof one, &one);
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/" + name + "-XXXXXX";
  Check(::mkdtemp(pattern.data()) != nullptr);
  Folder() = pattern;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(Folder(), ec);
  });
  ResetSettingsForTest();
  // The engine folder (restore marks, the map library) lies in the scratch
  // folder: the program it is told of must be there.
  fs::create_directories(Folder() + "/root/engine/bin");
  std::ofstream(Folder() + "/root/engine/bin/prog").put('\n');
  SetModuleName((Folder() + "/root/engine/bin/prog").c_str());
  SetCritAnsHandler(NoToAll);
}

// Removes the archive files of earlier runs (names starting with `prefix`).
inline void RemoveFiles(const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Folder(), ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) fs::remove(e.path(), ec);
}

// A host file's reference in the role.
inline std::vector<std::uint8_t> FileReference(const std::string& path, std::uint8_t role) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom);
  const std::size_t n = trannic::MakeFileReference(ref.data(), ref.size(), role, kLocationHostFile, "", path.c_str());
  Check(n != 0);
  return ref;
}

// One data record: `count` units of `unit` sectors from `first`, every
// byte `fill`.
struct Record {
  std::uint32_t first = 0, count = 0;
  std::uint8_t unit = 1, fill = 0;
};

// Records of 8 bytes each (u32 first sector, u16 count, unit, fill), at
// most `most` of them, from [at, end) of the input.
inline std::vector<Record> ReadRecords(const std::uint8_t* data, std::size_t at, std::size_t end, std::size_t most) {
  std::vector<Record> records;
  for (; at + 8 <= end && records.size() < most; at += 8) {
    Record r;
    r.first = zbits::GetLE32(data + at);
    r.count = zbits::GetLE16(data + at + 4);
    r.unit = std::max<std::uint8_t>(1, data[at + 6]);
    r.fill = data[at + 7];
    records.push_back(r);
  }
  return records;
}

// The header of an archive as the partition backup writes it, with the
// object record the handle area's first bytes hold; for a disk archive
// (kind not 0) the handle area (its disk record and partition records)
// whole, the kind's own flags as the disk backup sets them (flags bit 1
// claims a GPT disk) and the references after the area.
inline std::vector<std::uint8_t> ArchiveHeader(std::uint8_t kind, std::uint8_t flags, std::uint32_t blockSectors,
                                               std::vector<std::uint8_t> area,
                                               const std::vector<std::vector<std::uint8_t>>& refs = {}) {
  if (area.size() < kPartitionRecordSize) area.resize(kPartitionRecordSize, 0);
  std::vector<std::uint8_t> params(kBackupPath + 1, 0);
  zbits::PutLE32(params.data() + offsetof(BackupParams, extraOffset), std::uint32_t(params.size()));
  PartitionRecord object{};
  std::memcpy(&object, area.data(), kPartitionRecordSize);
  std::vector<std::uint8_t> header =
      BuildHeader(params.data(), std::uint32_t(params.size()), object, flags & 1, false, blockSectors);
  header[trannic::kHdrKind] = kind;
  if (kind == 0) return header;
  header.resize(trannic::kHdrHandleArea + area.size(), 0);
  zbits::PutLE32(&header[trannic::kHdrHandleLength], std::uint32_t(area.size()));
  zbits::PutLE32(&header[trannic::kHdrExtraLength], 0);
  std::copy(area.begin(), area.end(), header.begin() + trannic::kHdrHandleArea);
  for (const auto& r : refs) header.insert(header.end(), r.begin(), r.begin() + zbits::GetLE16(r.data() + trannic::kRefLength));
  header[37] = std::uint8_t(refs.size());
  zbits::PutLE32(&header[trannic::kHdrLength], std::uint32_t(header.size()));
  if (kind == kDiskArchiveMbr) header[trannic::kHdrFlags] |= 0x08;
  if (kind == kDiskArchiveFirstTrack) header[trannic::kHdrFlags] |= 0x10;
  if (kind == kDiskArchiveLayout) header[trannic::kHdrFlags2] |= 0x04;
  if (flags & 2) header[trannic::kHdrFlags2] |= 0x08;
  return header;
}

// Writes the archive; false when the library refuses it.
inline bool WriteArchive(const std::string& path, const std::vector<std::uint8_t>& header, std::uint32_t blockSectors,
                         const std::vector<Record>& records) {
  const std::vector<std::uint8_t> ref = FileReference(path, 6);
  std::vector<std::uint8_t> params(1211, 0);
  zbits::PutLE32(&params[0], 1211);
  zbits::PutLE32(&params[16], kBackupAutoNames);
  CArchive a(nullptr);
  if (a.SetReference(ref.data()) != 0 || a.Create(params.data(), 1u << 20, 1, header.data(), nullptr) != 0)
    return false;
  std::vector<std::uint8_t> data;
  bool ok = true;
  for (const Record& r : records) {
    const std::uint64_t sectors = std::uint64_t{r.count} * r.unit;
    if (sectors > blockSectors) continue;
    ImageDescriptor d{};
    d.first = r.first;
    d.units = r.count;
    d.unitSectors = r.unit;
    d.flags = kImageCompressed | (r.unit > 1 ? kImageClusters : 0);
    data.assign(static_cast<std::size_t>(sectors) * 512, r.fill);
    ok = ok && a.WriteNextBlock(reinterpret_cast<std::uint8_t*>(&d), nullptr, data.data(), nullptr, nullptr) == 0;
  }
  return a.Close() == 0 && ok;
}

// The target disk: a 16 MiB NTFS-typed partition at 2048 on a 32 MiB memory
// disk that notes what is written to it.
struct CTargetDisk {
  static std::shared_ptr<bio::CMemoryDisk> WithTable(std::uint8_t* mbr) {
    mbr[446 + 4] = 0x07;
    zbits::PutLE32(mbr + 446 + 8, 2048);
    zbits::PutLE32(mbr + 446 + 12, kPartitionSectors);
    zbits::PutLE32(mbr + 440, 0x1BADCAFE);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    auto mem = std::make_shared<bio::CMemoryDisk>(kDiskSectors);
    mem->Poke(0, mbr, 512);
    return mem;
  }
  CHardDisk* Disk() { return rig.Load(); }
  std::uint8_t mbr[512] = {};
  std::shared_ptr<bio::CMemoryDisk> mem = WithTable(mbr);
  std::shared_ptr<bio::CUndoDisk> undo = std::make_shared<bio::CUndoDisk>(mem);
  CModelFuzzRig rig{undo};
};

// Real mode for the engine and for the model, as an applied step has it.
struct RealMode {
  RealMode() {
    engine::EnterRealMode();
    EnterRealMode();
  }
  ~RealMode() {
    LeaveRealMode();
    engine::LeaveRealMode();
  }
};

// A restore request (272) naming the archive by its reference.
inline std::vector<std::uint8_t> RestoreRequest(const std::vector<std::uint8_t>& ref, std::uint8_t flags = 0) {
  std::vector<std::uint8_t> rec(kRestoreReference + ref.size(), 0);
  zbits::PutLE32(rec.data(), std::uint32_t(rec.size()));
  rec[offsetof(RestoreParams, flags)] = flags;
  std::copy(ref.begin(), ref.end(), rec.begin() + kRestoreReference);
  return rec;
}

}  // namespace restorefuzz
