// The restore of a whole-disk archive and the partition archives it names:
// the set is written by the archive library, sound as files, into the
// run's scratch folder as the disk backup lays it out (the disk archive and
// its members beside it, "_NN" before the extension), from hostile bytes:
// the disk archive's disk record and partition records (and a GPT's type
// table), each member's object record and data records, and the disk
// archive's own records (its first track). The set is restored onto a
// 32 MiB memory disk as a restore request names the disk archive. Every
// volume is found and checked before the disk is touched, so a refused
// restore writes nothing; one that answers success leaves a table whose
// partitions lie inside the disk, none over another.
//
// Input: a flags byte (bits 0-1 the members less one, bit 2 a proportional
// placement, bit 3 a GPT disk's archive, bit 4 sector images), the block
// size in sectors, a u16 length and the disk archive's handle area; then
// for each member a u16 length, its object record, a record count and that
// many data records; the rest are the disk archive's data records. A data
// record is a u32 first sector, a u16 count, a unit byte (sectors a count
// stands for) and a fill byte (RestoreFuzz.h). The seeds carry the records
// the model writes for a disk and its partitions (GetDiskRecord,
// ArchivedRecordOf; make_set_corpus.sh).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backup/partition/PartitionArchiveInternal.h"
#include "backup/partition/fuzz/RestoreFuzz.h"

namespace {

using namespace restorefuzz;

constexpr std::uint32_t kMostMemberRecords = 16;

// The next u16-prefixed piece of the input, clipped to what is left.
std::vector<std::uint8_t> Piece(const std::uint8_t* data, std::size_t size, std::size_t* at) {
  if (*at + 2 > size) {
    *at = size;
    return {};
  }
  const std::size_t n = std::min<std::size_t>(zbits::GetLE16(data + *at), size - *at - 2);
  std::vector<std::uint8_t> out(data + *at + 2, data + *at + 2 + n);
  *at += 2 + n;
  return out;
}

// The partitions of the disk as a fresh model reads it: each inside the
// disk, none over another.
void CheckTable(const std::shared_ptr<bio::CMemoryDisk>& mem) {
  CModelFuzzRig rig(mem);
  CHardDisk* disk = rig.Load();
  if (!disk) return;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (CPartitionBase* p = disk->GetNextPartition(nullptr, true, false); p; p = disk->GetNextPartition(p, true, false)) {
    if (p->IsFreeSpace() || p->IsExtended()) continue;
    const std::uint64_t first = p->GetFirstSector(), last = p->GetLastSector();
    if (last < first || last >= kDiskSectors) {
      std::fprintf(stderr, "a restored partition %llu-%llu lies outside the disk\n",
                   static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
      std::abort();
    }
    for (const auto& [f, l] : spans)
      if (first <= l && f <= last) {
        std::fprintf(stderr, "restored partitions %llu-%llu and %llu-%llu overlap\n", static_cast<unsigned long long>(f),
                     static_cast<unsigned long long>(l), static_cast<unsigned long long>(first),
                     static_cast<unsigned long long>(last));
        std::abort();
      }
    spans.push_back({first, last});
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Initialize("disk-set-restore-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size > (1u << 16)) return 0;
  const std::uint8_t flags = data[0];
  const std::uint32_t blockSectors = std::max<std::uint32_t>(1, data[1]);
  std::size_t at = 2;
  const std::vector<std::uint8_t> diskArea = Piece(data, size, &at);
  RemoveFiles("s");
  const std::string path = Folder() + "/s.zqa";

  // The members first, as the disk backup writes them beside the disk
  // archive that names them.
  std::vector<std::vector<std::uint8_t>> refs;
  const int members = 1 + (flags & 3);
  for (int k = 1; k <= members; ++k) {
    const std::vector<std::uint8_t> area = Piece(data, size, &at);
    const std::size_t count = at < size ? data[at++] : 0;
    const std::size_t end = std::min(size, at + 8 * std::min<std::size_t>(count, kMostMemberRecords));
    const std::vector<Record> records = ReadRecords(data, at, end, kMostMemberRecords);
    at = end;
    char name[16];
    std::snprintf(name, sizeof name, "/s_%02d.zqa", k);
    const std::string member = Folder() + name;
    if (!WriteArchive(member, ArchiveHeader(0, (flags >> 4) & 1, blockSectors, area), blockSectors, records)) return 0;
    refs.push_back(FileReference(member, kReferenceRolePartition));
  }
  const std::uint8_t diskFlags = static_cast<std::uint8_t>(((flags >> 4) & 1) | ((flags >> 2) & 2));
  if (!WriteArchive(path, ArchiveHeader(kDiskArchiveWhole, diskFlags, blockSectors, diskArea, refs), blockSectors,
                    ReadRecords(data, at, size, kMostRecords)))
    return 0;

  auto rig = std::make_unique<CTargetDisk>();
  CHardDisk* disk = rig->Disk();
  if (!disk) return 0;
  std::vector<std::uint8_t> rec = RestoreRequest(FileReference(path, 6), (flags & 4) ? kRestoreRecreate : 0);
  RestoreJob job;
  job.rec = rec.data();
  EngineError restored = 0;
  {
    RealMode real;
    restored = DiskRestoreAction(&job, disk, 272, std::uint32_t(rec.size()), "", nullptr);
  }
  if (restored != 0 && !rig->undo->WrittenSectors().empty()) {
    std::fprintf(stderr, "the restore refused the set (%#x) after writing to the disk\n", unsigned(restored));
    std::abort();
  }
  const std::shared_ptr<bio::CMemoryDisk> mem = rig->mem;
  rig.reset();
  if (restored == 0) CheckTable(mem);
  return 0;
}
