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
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/partition/fuzz/RestoreFuzz.h"

namespace {

using namespace restorefuzz;

constexpr std::uint8_t kKinds[] = {0, kDiskArchiveWhole, kDiskArchiveMbr, kDiskArchiveFirstTrack, kDiskArchiveLayout};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Initialize("restore-records-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5 || size > (1u << 16)) return 0;
  const std::uint8_t kind = kKinds[data[0] % sizeof kKinds];
  const std::uint32_t blockSectors = std::max<std::uint32_t>(1, data[2]);
  const std::size_t areaLength = std::min<std::size_t>(zbits::GetLE16(data + 3), size - 5);
  const std::vector<std::uint8_t> area(data + 5, data + 5 + areaLength);
  const std::vector<Record> records = ReadRecords(data, 5 + areaLength, size, kMostRecords);

  // The header as the partition backup writes it, with the input's handle
  // area (a disk archive's is its disk record and partition records).
  const std::vector<std::uint8_t> header = ArchiveHeader(kind, data[1], blockSectors, area);
  const std::string path = Folder() + "/a.zqa";
  RemoveFiles("a.");
  if (!WriteArchive(path, header, blockSectors, records)) return 0;

  const std::vector<std::uint8_t> ref = FileReference(path, 6);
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
    std::vector<std::uint8_t> rec = RestoreRequest(ref);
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
