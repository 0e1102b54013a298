// mergePartitions (299): two neighbouring partitions of one disk become one
// volume over both, the second's files in a folder of the first's root. The
// file-system core does the joining (FsJobServices::merge); this handler
// judges the pair, asks the user where a file system would be given up,
// and rebuilds the table afterwards.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/Packed.h"
#include "engine/core/ActionHandlers.h"
#include "engine/core/Dispatch.h"
#include "engine/core/EngineErrors.h"
#include "engine/core/EngineState.h"
#include "engine/core/Progress.h"
#include "engine/core/RestartServices.h"
#include "engine/core/Step.h"
#include "engine/model/BootConfig.h"
#include "engine/model/FsServices.h"
#include "engine/model/HardDisk.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/Pc.h"

namespace partact {
CPartitionBase* ResolveByHandleOrId(CStep* step, const std::uint8_t* rec, std::uint32_t handleAt, std::uint32_t idAt,
                                    bool idWhenNoPartition);
EngineError CheckOwnership(CStep* step, CVObject* object);
EngineError ConvertQueuedCopy(PendingOp* op, CVObject* object, std::uint32_t handleAt, std::uint32_t idAt);
}  // namespace partact

namespace mergeact {

namespace {

constexpr std::uint32_t kHandleA = 4, kHandleB = 8, kIdA = 12, kIdB = 168, kFolderAt = 324;
constexpr std::uint32_t kQuestionFsLost = 273;
// The folder's name as both file systems can hold it: at most 63 bytes.
constexpr std::size_t kFolderBytes = 63;

// The folder name of the request: terminated within the record, cut to 63
// bytes at a character boundary, and a name either file system can hold as
// one folder entry (no separators, no wildcards or control characters, not
// "." or ".."). False for anything else.
bool FolderName(const std::uint8_t* at, std::size_t room, std::string* out) {
  out->clear();
  std::size_t n = 0;
  while (n < room && at[n]) ++n;
  if (n == room) return false;
  std::string name(reinterpret_cast<const char*>(at), n);
  if (name.size() > kFolderBytes) {
    std::size_t cut = kFolderBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || std::strchr("\\/:*?\"<>|", c)) return false;
  *out = name;
  return true;
}

// Whether two partitions are neighbours on their disk: nothing allocated
// lies between them (a partition there would be swallowed by the merge),
// and both are primary or both logical (one entry can then span both).
bool Neighbours(CPartitionBase* low, CPartitionBase* high) {
  if (low->IsPrimary() != high->IsPrimary()) return false;
  return GetNextAllocatedPartition(low) == high;
}

// The table after the join: the second entry deleted (a failure stops
// here, the first entry never grows over a second that is still there), the
// first over both with A's active and hidden state.
struct TableChange {
  CHardDisk* disk;
  CPartitionBase* first;
  CPartitionBase* second;
  bool active, hidden;
  bool done = false;  // the table was reached: the volumes are joined
};
EngineError RebuildTable(void* context) {
  auto* t = static_cast<TableChange*>(context);
  t->done = true;
  const std::uint32_t last = t->second->GetLastSector();
  const std::uint32_t firstSector = t->first->GetFirstSector();
  EngineError e = t->disk->DeletePartition(t->second, 0);
  if (e == zerr::kSuccess) e = t->first->SetBounds(firstSector, last, 0);
  if (e == zerr::kSuccess && t->active) e = t->first->MakeActive();
  if (e == zerr::kSuccess) e = t->hidden ? t->first->Hide() : t->first->Unhide();
  if (e == zerr::kSuccess) e = t->disk->WriteLayout(0);
  return e;
}

// The kinds the merge joins: NTFS and FAT volumes, the FAT ones joined as
// NTFS (and two FAT volumes made FAT again after).
bool Mergeable(CPartitionBase* p) { return p->IsNtfs() || p->IsFat(); }

// A volume made NTFS for the merge goes back to the FAT kind it had, under
// its old type id, when the merge cannot go on, so that a refused merge
// leaves both volumes of the kinds they were.
void RestoreKind(CPartitionBase* p, bool wasFat, bool wasFat32, std::uint8_t typeId) {
  if (!wasFat || !p->IsNtfs()) return;
  if ((wasFat32 ? p->ConvertNtfsToFat32() : p->ConvertNtfsToFat()) != zerr::kSuccess) return;
  if (p->GetTypeId() != typeId && p->SetTypeId(typeId) == zerr::kSuccess && p->GetDisk())
    (void)p->GetDisk()->WriteLayout(0);
}

}  // namespace

EngineError MergePartitionsAction(CStep* step, std::int32_t, void* record, std::uint32_t length, PendingOp* op) {
  if (!record) return zerr::kBadParameter;
  if (length < kFolderAt + 1) return zerr::kParamMemoryTooSmall;
  auto* rec = static_cast<std::uint8_t*>(record);
  CPartitionBase* a = partact::ResolveByHandleOrId(step, rec, kHandleA, kIdA, true);
  CPartitionBase* b = partact::ResolveByHandleOrId(step, rec, kHandleB, kIdB, true);
  if (!a || !b) return zerr::kInvalidPartitionId;
  ZRETURN_IF_ERROR(partact::CheckOwnership(step, a));
  ZRETURN_IF_ERROR(partact::CheckOwnership(step, b));
  if (a == b) return zerr::kBadParameter;
  // Free space and extended partitions hold no volume to merge.
  if (a->IsFreeSpace() || b->IsFreeSpace() || a->IsExtended() || b->IsExtended()) return zerr::kBadParameter;
  if (a->IsNtfs() && b->IsNtfs() && a->GetNtfsVersion() != b->GetNtfsVersion()) return zerr::kBadParameter;
  ZRETURN_IF_ERROR(partact::ConvertQueuedCopy(op, a, kHandleA, kIdA));
  ZRETURN_IF_ERROR(partact::ConvertQueuedCopy(op, b, kHandleB, kIdB));

  CHardDisk* disk = a->GetDisk();
  if (!disk || disk != b->GetDisk()) return zerr::kInvalidPartitionId;
  std::string folder;
  if (!FolderName(rec + kFolderAt, length - kFolderAt, &folder)) return zerr::kBadParameter;

  // What the merged partition takes from A, noted before anything changes.
  const std::uint32_t aFirst = a->GetFirstSector(), aCount = a->GetSectorCount();
  const bool aActive = a->IsActive(), aHidden = a->IsHidden();
  const std::int32_t aDrive = a->GetDriveNumber();
  CPartitionBase* first = a->GetFirstSector() < b->GetFirstSector() ? a : b;
  CPartitionBase* second = first == a ? b : a;
  if (!Neighbours(first, second)) return zerr::kBadParameter;

  const bool real = engine::IsRealMode();
  if (!real) {
    // Giving up a file system that is not NTFS is confirmed first.
    const std::uint16_t va = a->IsNtfs() ? a->GetNtfsVersion() : 0, vb = b->IsNtfs() ? b->GetNtfsVersion() : 0;
    if (std::max(va, vb) >= 3 && std::min(va, vb) < 3) {
      const int extra = static_cast<int>(0xD8000000u | (a->IsFat() || b->IsFat() ? 0x3Au : 0x39u));
      if (CallCritAns(kQuestionFsLost, extra) == 0) return zerr::kAborted;
    }
  }
  // Only NTFS and FAT volumes go on; without the core's merge nothing does.
  const FsJobServices& fs = GetFsJobServices();
  if (!Mergeable(a) || !Mergeable(b) || !fs.merge) return kNotSupported;
  // Two FAT volumes end as FAT again: FAT16 while neither is FAT32 and the
  // span fits FAT16, else FAT32.
  const bool bothFat = a->IsFat() && b->IsFat();
  const bool toFat32 = bothFat && (a->IsFat32() || b->IsFat32() ||
                                   std::uint64_t{second->GetLastSector()} - first->GetFirstSector() > 4194304u);
  const bool aFat = a->IsFat(), bFat = b->IsFat(), aFat32 = a->IsFat32(), bFat32 = b->IsFat32();
  const std::uint8_t aType = a->GetTypeId(), bType = b->GetTypeId();

  EngineError e = a->UnmountAll();
  if (e == zerr::kSuccess) e = b->UnmountAll();
  if (e == zerr::kSuccess) e = a->CheckFsByEngine();
  if (e == zerr::kSuccess) e = b->CheckFsByEngine();
  // One cluster size, the smaller, and both NTFS: a FAT volume is converted
  // (then brought to that size), an NTFS one of another size changed.
  const std::uint8_t common = std::min(a->GetSectorsPerCluster(), b->GetSectorsPerCluster());
  for (CPartitionBase* p : {a, b}) {
    if (e != zerr::kSuccess) break;
    if (!p->IsFat() && p->GetSectorsPerCluster() == common) continue;
    e = p->ConvertToNtfs(common);
    if (e == zerr::kSuccess && p->GetSectorsPerCluster() != common) e = p->ConvertToNtfs(common);
    if (e == zerr::kSuccess && (!p->IsNtfs() || p->GetSectorsPerCluster() != common)) e = kNotSupported;
    if (e == zerr::kSuccess) e = p->CheckFsByEngine();
  }
  PartitionRecord firstRec{}, secondRec{};
  if (e == zerr::kSuccess) e = first->GetPartitionRecord(&firstRec);
  if (e == zerr::kSuccess) e = second->GetPartitionRecord(&secondRec);
  // The order the core takes: the volume whose root stays, then the one that
  // becomes the folder.
  const PartitionRecord& keep = first == a ? firstRec : secondRec;
  const PartitionRecord& join = first == a ? secondRec : firstRec;
  // A step being planned holds the kinds the conversions give: the core
  // judges the pair as it will find it.
  const std::uint8_t thenKind = !bothFat ? kMergeStaysNtfs : toFat32 ? kMergeThenFat32 : kMergeThenFat16;
  if (e == zerr::kSuccess) e = fs.merge(&keep, &join, folder.c_str(), false, thenKind, nullptr, nullptr);
  // The table follows the joined volumes while the core's restart support
  // still stands: the second entry goes, the first spans both.
  TableChange table{disk, first, second, aActive, aHidden};
  if (e == zerr::kSuccess)
    e = real ? fs.merge(&keep, &join, folder.c_str(), true, thenKind, RebuildTable, &table) : RebuildTable(&table);
  if (e != zerr::kSuccess && !table.done) {
    // A merge cut short after its switch is the next start's to finish:
    // the volumes stay as they are. One refused before it turns the
    // volumes it converted back.
    const RestartServices* rs = GetRestartServices();
    if (!(real && rs && rs->isPending && rs->isPending())) {
      RestoreKind(a, aFat, aFat32, aType);
      RestoreKind(b, bFat, bFat32, bType);
    }
    a->CloseAndRemount(0);
    b->CloseAndRemount(0);
    return e;
  }
  // Two FAT volumes merged as NTFS are FAT again.
  if (e == zerr::kSuccess && bothFat) e = toFat32 ? first->ConvertNtfsToFat32() : first->ConvertNtfsToFat();
  if (e == zerr::kSuccess) {
    first->SetDriveLetter(aDrive);
    first->CloseAndRemount(0);
  }
  // Windows' boot data that names A follows the merged partition.
  if (real && e != zerr::kRestartNeeded && BootConfig().fixMovedPartition)
    BootConfig().fixMovedPartition(step->GetPc(), aFirst, aCount, first);
  SetDiskMark(disk, 1);
  return e;
}

}  // namespace mergeact
