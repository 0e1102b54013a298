// The restore side of partition and disk archives: an archive that the
// archive library writes, sound as a file, whose header, object records
// and data records come from hostile bytes, read back as the restores read
// it. A partition archive's records go through the check pass and then,
// with the volume's identifying sectors held back, onto a 16 MiB partition
// of a memory disk; a disk archive's records
// onto a 32 MiB memory disk with its table kept, clipped at a limit and
// around a run kept out. Nothing is written outside the target, the limit
// or the kept parts, and the check pass writes nothing; the volume GUIDs a
// disk header names lie inside it. The disk restore then runs as a request
// names the archive: an MBR or first track restored writes nowhere else.
//
// Input: the archive kind (modulo 5: a partition image, then the disk
// archive kinds 3, 6, 7 and 10), a flags byte (bit 0 sector image, bit 1 a GPT
// disk's archive), the block size
// in sectors, a u16 length and the handle area (the object records), then
// records of a u32 first sector, a u16 count, a unit byte (sectors a count
// stands for) and a fill byte for their data. The seeds carry the object
// records the model writes for a partition and its disk (ArchivedRecordOf,
// GetDiskRecord) and data records laid out as the backups lay theirs.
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

namespace {

using namespace backup;
namespace fs = std::filesystem;

constexpr std::uint32_t kPartitionSectors = 32768, kDiskSectors = 65536;
constexpr std::uint32_t kMostRecords = 64;
constexpr std::uint8_t kKinds[] = {0, kDiskArchiveWhole, kDiskArchiveMbr, kDiskArchiveFirstTrack, kDiskArchiveLayout};

void Check(bool ok) {
  if (!ok) std::abort();
}

int NoToAll(int, int) { return 0; }

std::string g_dir;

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

struct Record {
  std::uint32_t first = 0, count = 0;
  std::uint8_t unit = 1, fill = 0;
};

// Writes the archive; false when the library refuses it.
bool WriteArchive(const std::string& path, const std::vector<std::uint8_t>& header, std::uint32_t blockSectors,
                  const std::vector<Record>& records) {
  std::vector<std::uint8_t> ref(trannic::kReferenceRoom);
  Check(trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", path.c_str()) != 0);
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The archive library sizes its pool of threads by the CPUs the process
  // may use; archives this small need one, and a pool for each is most of
  // a run's time.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(std::max(0, sched_getcpu()), &one);
  (void)sched_setaffinity(0, sizeof one, &one);
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/restore-records-fuzz-XXXXXX";
  Check(::mkdtemp(pattern.data()) != nullptr);
  g_dir = pattern;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  });
  ResetSettingsForTest();
  // The engine folder (restore marks, the map library) lies in the scratch
  // folder: the program it is told of must be there.
  fs::create_directories(g_dir + "/root/engine/bin");
  std::ofstream(g_dir + "/root/engine/bin/prog").put('\n');
  SetModuleName((g_dir + "/root/engine/bin/prog").c_str());
  SetCritAnsHandler(NoToAll);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5 || size > (1u << 16)) return 0;
  const std::uint8_t kind = kKinds[data[0] % sizeof kKinds];
  const bool sectorImage = data[1] & 1;
  const std::uint32_t blockSectors = std::max<std::uint32_t>(1, data[2]);
  const std::size_t areaLength = std::min<std::size_t>(zbits::GetLE16(data + 3), size - 5);
  std::vector<std::uint8_t> area(data + 5, data + 5 + areaLength);
  if (area.size() < kPartitionRecordSize) area.resize(kPartitionRecordSize, 0);
  std::vector<Record> records;
  for (std::size_t at = 5 + areaLength; at + 8 <= size && records.size() < kMostRecords; at += 8) {
    Record r;
    r.first = zbits::GetLE32(data + at);
    r.count = zbits::GetLE16(data + at + 4);
    r.unit = std::max<std::uint8_t>(1, data[at + 6]);
    r.fill = data[at + 7];
    records.push_back(r);
  }

  // The header as the partition backup writes it, with the input's handle
  // area (a disk archive's is its disk record and partition records).
  std::vector<std::uint8_t> params(kBackupPath + 1, 0);
  zbits::PutLE32(params.data() + offsetof(BackupParams, extraOffset), std::uint32_t(params.size()));
  PartitionRecord object{};
  std::memcpy(&object, area.data(), kPartitionRecordSize);
  std::vector<std::uint8_t> header =
      BuildHeader(params.data(), std::uint32_t(params.size()), object, sectorImage, false, blockSectors);
  header[trannic::kHdrKind] = kind;
  if (kind != 0) {
    header.resize(trannic::kHdrHandleArea + area.size(), 0);
    zbits::PutLE32(&header[trannic::kHdrHandleLength], std::uint32_t(area.size()));
    zbits::PutLE32(&header[trannic::kHdrExtraLength], 0);
    std::copy(area.begin(), area.end(), header.begin() + trannic::kHdrHandleArea);
    zbits::PutLE32(&header[trannic::kHdrLength], std::uint32_t(header.size()));
    // The kind's own flags, as the disk backup sets them; bit 1 of the
    // input's flags claims a GPT disk.
    if (kind == kDiskArchiveMbr) header[trannic::kHdrFlags] |= 0x08;
    if (kind == kDiskArchiveFirstTrack) header[trannic::kHdrFlags] |= 0x10;
    if (kind == kDiskArchiveLayout) header[trannic::kHdrFlags2] |= 0x04;
    if (data[1] & 2) header[trannic::kHdrFlags2] |= 0x08;
  }
  const std::string path = g_dir + "/a.zqa";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g_dir, ec))
    if (e.path().filename().string().rfind("a.", 0) == 0) fs::remove(e.path(), ec);
  if (!WriteArchive(path, header, blockSectors, records)) return 0;

  std::vector<std::uint8_t> ref(trannic::kReferenceRoom);
  Check(trannic::MakeFileReference(ref.data(), ref.size(), 6, 0, "", path.c_str()) != 0);
  CArchive archive(nullptr);
  // As the restore opens it: the information record made from the header.
  if (archive.SetReference(ref.data()) != 0 || archive.Open() != 0) return 0;
  if (archive.GetArchiveInfo(nullptr) != 0) {
    archive.Close();
    return 0;
  }
  std::uint8_t* raw = nullptr;
  if (archive.ReadHeader(&raw) == 0) {
    const std::uint32_t length = zbits::GetLE32(raw + trannic::kHdrLength);
    const std::vector<std::uint8_t> stored(raw, raw + length);
    naFreeBuffer(raw);
    std::size_t guids = 0;
    if (const std::uint8_t* g = ArchivedVolumeGuids(stored, &guids))
      Check(g >= stored.data() && guids * 16 <= std::size_t(stored.data() + stored.size() - g));
  }

  auto rig = std::make_unique<CTargetDisk>();
  CHardDisk* disk = rig->Disk();
  if (!disk) return 0;
  const std::shared_ptr<bio::CUndoDisk> undo = rig->undo;

  if (kind == 0) {
    CPartitionBase* target = disk->GetNextVolumePartition(nullptr);
    if (!target) return 0;
    RestoreJob job;
    job.target = target;
    job.archive = &archive;
    TakeArchivedSizes(&job);
    // The check pass reads and writes nothing of the target; the restore's
    // writes stay inside the partition.
    const EngineError checked = archive.GetContentKind() == 1 ? PassOverRecords(&job, nullptr) : kArchiveDoesNotFit;
    Check(undo->WrittenSectors().empty());
    if (checked == 0 && Reopen(&archive) == 0) {
      RealMode real;
      (void)WriteRestoreData(&job);
    }
    for (std::uint64_t s : undo->WrittenSectors())
      Check(s >= target->GetFirstSector() && s < target->GetFirstSector() + target->GetSectorCount32());
  } else {
    // The table stays, the sectors from the limit on and the kept run are
    // never written.
    const std::uint64_t limit = kDiskSectors - 100;
    const SectorRuns keep = {{2048, 2048 + 16}};
    const EngineError e = WriteDiskRecords(disk, &archive, true, true, limit, &keep);
    (void)e;
    std::uint8_t now[512];
    rig->mem->Peek(0, now, sizeof now);
    Check(std::memcmp(now + 440, rig->mbr + 440, 72) == 0);
    for (std::uint64_t s : undo->WrittenSectors()) Check(s < limit && (s < 2048 || s >= 2048 + 16));
    // The disk restore itself, on a disk as it was, as the request names
    // the archive: a first sector or a first track stays where it belongs.
    archive.Close();
    rig.reset();
    rig = std::make_unique<CTargetDisk>();
    disk = rig->Disk();
    if (!disk) return 0;
    std::vector<std::uint8_t> rec(kRestoreReference + ref.size(), 0);
    zbits::PutLE32(rec.data(), std::uint32_t(rec.size()));
    std::copy(ref.begin(), ref.end(), rec.begin() + kRestoreReference);
    RestoreJob job;
    job.rec = rec.data();
    EngineError restored = 0;
    {
      RealMode real;
      restored = DiskRestoreAction(&job, disk, 272, std::uint32_t(rec.size()), "", nullptr);
    }
    const std::vector<std::uint64_t> written = rig->undo->WrittenSectors();
    if (restored == 0 && kind == kDiskArchiveMbr) Check(written.empty() || written == std::vector<std::uint64_t>{0});
    if (restored == 0 && kind == kDiskArchiveFirstTrack)
      for (std::uint64_t s : written) Check(s < FirstTrackRoom(disk));
    return 0;
  }
  archive.Close();
  return 0;
}
