// mergePartitions (299): two neighbouring partitions of one disk become one
// volume over both, the second's files in a folder of the first's root. The
// file-system core does the joining (FsJobServices::merge); this handler
// judges the pair, asks the user where a file system would be given up,
// and rebuilds the table afterwards.
//
// The conversions before the join (FAT to NTFS, one cluster size) and the
// join each finish at the next start on their own after a power loss; what
// takes the merge up again after a conversion is the merge's own record,
// put first into restart.log before the first write with a note of what the
// volumes were (the conversions change that), and taken out once the join
// is past: the next start with the restart flag finishes the conversion,
// then replays the merge from the note.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/ActionHandlers.h"
#include "engine/core/Commit.h"
#include "engine/core/Dispatch.h"
#include "engine/core/MergeActions.h"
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
constexpr int kQuestionFsLost = 273;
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

// What the merge noted of the volumes before its first conversion, behind
// the request in the record restart.log keeps, with a check over the folder
// name and itself so that no request's own bytes pass for one.
struct ZPACKED MergeNote {
  char magic[4];
  std::uint8_t kinds;  // kNoted* bits
  std::uint8_t aType, bType;
  std::uint8_t reserved0;
  LE32 check;
  LE32 reserved;
};
ZRECORD_SIZE(MergeNote, 16);
constexpr char kNoteMagic[4] = {'M', 'R', 'G', 'N'};
constexpr std::uint8_t kNotedAFat = 1, kNotedAFat32 = 2, kNotedBFat = 4, kNotedBFat32 = 8;

std::uint32_t NoteCheck(const std::uint8_t* rec, std::uint32_t requestLength, const MergeNote& note) {
  std::uint32_t h = 2166136261u;
  auto mix = [&h](const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  };
  mix(rec + kFolderAt, requestLength - kFolderAt);
  mix(reinterpret_cast<const std::uint8_t*>(&note), offsetof(MergeNote, check));
  return h;
}

// The note behind a request replayed from restart.log; false for a request
// without one.
bool ReadNote(const std::uint8_t* rec, std::uint32_t length, MergeNote* out) {
  if (length < kFolderAt + 1 + sizeof(MergeNote)) return false;
  const std::uint32_t requestLength = length - static_cast<std::uint32_t>(sizeof(MergeNote));
  std::memcpy(out, rec + requestLength, sizeof *out);
  return std::memcmp(out->magic, kNoteMagic, 4) == 0 && out->check == NoteCheck(rec, requestLength, *out);
}

bool SameRecord(const std::uint8_t* data, std::uint32_t length, const void* context) {
  const auto* mine = static_cast<const std::vector<std::uint8_t>*>(context);
  return length == mine->size() && std::memcmp(data, mine->data(), length) == 0;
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
// leaves both volumes of the kinds they were. True when the volume is of
// its old kind again.
bool RestoreKind(CPartitionBase* p, bool wasFat, bool wasFat32, std::uint8_t typeId) {
  if (!wasFat || !p->IsNtfs()) return !wasFat || p->IsFat();
  if ((wasFat32 ? p->ConvertNtfsToFat32() : p->ConvertNtfsToFat()) != zerr::kSuccess) return false;
  if (p->GetTypeId() != typeId && p->SetTypeId(typeId) == zerr::kSuccess && p->GetDisk())
    (void)p->GetDisk()->WriteLayout(0);
  return true;
}

}  // namespace

bool IsResumableMergeRecord(const std::uint8_t* data, std::uint32_t length, const void*) {
  MergeNote note{};
  return data && ReadNote(data, length, &note);
}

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
  const bool real = engine::IsRealMode();
  // A merge replayed from restart.log after a power loss: the note says
  // what the volumes were before its conversions, and a volume converted
  // from FAT has the version the conversion gives.
  MergeNote note{};
  const bool resumed = real && ReadNote(rec, length, &note);
  const bool converted = resumed && (note.kinds & (kNotedAFat | kNotedBFat)) != 0;
  if (a->IsNtfs() && b->IsNtfs() && !converted && a->GetNtfsVersion() != b->GetNtfsVersion())
    return zerr::kBadParameter;
  ZRETURN_IF_ERROR(partact::ConvertQueuedCopy(op, a, kHandleA, kIdA));
  ZRETURN_IF_ERROR(partact::ConvertQueuedCopy(op, b, kHandleB, kIdB));

  CHardDisk* disk = a->GetDisk();
  if (!disk || disk != b->GetDisk()) return zerr::kInvalidPartitionId;
  const std::uint32_t requestLength = resumed ? length - static_cast<std::uint32_t>(sizeof note) : length;
  std::string folder;
  if (!FolderName(rec + kFolderAt, requestLength - kFolderAt, &folder)) return zerr::kBadParameter;

  // What the merged partition takes from A, noted before anything changes.
  const std::uint32_t aFirst = a->GetFirstSector(), aCount = a->GetSectorCount();
  const bool aActive = a->IsActive(), aHidden = a->IsHidden();
  const std::int32_t aDrive = a->GetDriveNumber();
  CPartitionBase* first = a->GetFirstSector() < b->GetFirstSector() ? a : b;
  CPartitionBase* second = first == a ? b : a;
  if (!Neighbours(first, second)) return zerr::kBadParameter;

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
  const bool aFat = resumed ? (note.kinds & kNotedAFat) != 0 : a->IsFat();
  const bool bFat = resumed ? (note.kinds & kNotedBFat) != 0 : b->IsFat();
  const bool aFat32 = resumed ? (note.kinds & kNotedAFat32) != 0 : a->IsFat32();
  const bool bFat32 = resumed ? (note.kinds & kNotedBFat32) != 0 : b->IsFat32();
  const std::uint8_t aType = resumed ? note.aType : a->GetTypeId(), bType = resumed ? note.bType : b->GetTypeId();
  const bool bothFat = aFat && bFat;
  const bool toFat32 = bothFat && (aFat32 || bFat32 ||
                                   std::uint64_t{second->GetLastSector()} - first->GetFirstSector() > 4194304u);

  EngineError e = a->UnmountAll();
  if (e == zerr::kSuccess) e = b->UnmountAll();
  if (e == zerr::kSuccess) e = a->CheckFsByEngine();
  if (e == zerr::kSuccess) e = b->CheckFsByEngine();
  const std::uint8_t thenKind = !bothFat ? kMergeStaysNtfs : toFat32 ? kMergeThenFat32 : kMergeThenFat16;
  // Before the first write the merge's record goes first into restart.log:
  // handles cleared (they name objects of this process only), the ids of
  // both partitions, and the note.
  // The partitions' ids: a table write that fails reads the table back,
  // and the objects are then found again by them.
  ObjectInfo ida{}, idb{};
  if (e == zerr::kSuccess) e = GetObjectId(a, &ida);
  if (e == zerr::kSuccess) e = GetObjectId(b, &idb);
  std::vector<std::uint8_t> restartRecord;
  if (e == zerr::kSuccess && real && resumed) {
    // A replayed merge is the file's first record already, as it stands.
    restartRecord.assign(rec, rec + length);
  } else if (e == zerr::kSuccess && real) {
    restartRecord.assign(rec, rec + requestLength);
    std::memcpy(&restartRecord[kIdA], &ida, sizeof ida);
    std::memcpy(&restartRecord[kIdB], &idb, sizeof idb);
    zbits::PutLE32(&restartRecord[kHandleA], 0);
    zbits::PutLE32(&restartRecord[kHandleB], 0);
    std::memcpy(note.magic, kNoteMagic, 4);
    note.kinds = static_cast<std::uint8_t>((aFat ? kNotedAFat : 0) | (aFat32 ? kNotedAFat32 : 0) |
                                           (bFat ? kNotedBFat : 0) | (bFat32 ? kNotedBFat32 : 0));
    note.aType = aType;
    note.bType = bType;
    note.check = NoteCheck(restartRecord.data(), requestLength, note);
    const auto* n = reinterpret_cast<const std::uint8_t*>(&note);
    restartRecord.insert(restartRecord.end(), n, n + sizeof note);
    // A merge replayed from restart.log (planned for the next start) takes
    // its own record's place there.
    if (e == zerr::kSuccess)
      e = PutRestartRecordFirst(kMergeActionCode, restartRecord.data(), static_cast<std::uint32_t>(restartRecord.size()),
                                rec, length);
  }
  // One cluster size, the smaller, and both NTFS: a FAT volume is converted
  // (then brought to that size), an NTFS one of another size changed.
  const std::uint8_t common = std::min(a->GetSectorsPerCluster(), b->GetSectorsPerCluster());
  bool conversionFailed = false;
  for (CPartitionBase* p : {a, b}) {
    if (e != zerr::kSuccess) break;
    if (!p->IsFat() && p->GetSectorsPerCluster() == common) continue;
    e = p->ConvertToNtfs(common);
    conversionFailed = e != zerr::kSuccess;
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
  if (e == zerr::kSuccess) e = fs.merge(&keep, &join, folder.c_str(), false, thenKind, nullptr, nullptr);
  // The table follows the joined volumes while the core's restart support
  // still stands: the second entry goes, the first spans both.
  TableChange table{disk, first, second, aActive, aHidden};
  if (e == zerr::kSuccess)
    e = real ? fs.merge(&keep, &join, folder.c_str(), true, thenKind, RebuildTable, &table) : RebuildTable(&table);
  // Joined, the merge needs its record no longer: the core's restart
  // finishes the join and the table, a FAT conversion after it has its own.
  auto forget = [&] {
    if (!restartRecord.empty()) (void)DropFirstRestartRecord(kMergeActionCode, SameRecord, &restartRecord);
  };
  if (table.done) forget();
  if (e != zerr::kSuccess && !table.done) {
    // A merge cut short in a conversion or after its switch is the next
    // start's to finish: the volumes stay as they are, and so does its
    // record. One refused before turns the volumes it converted back, and
    // is forgotten once both are of their old kinds again. A conversion
    // that failed part way may have lost its disk as a power loss does:
    // the next start finishes what it can and tries the merge once more,
    // and a merge that fails again there is forgotten.
    a = AsPartition(step->GetObjectHandle(&ida));
    b = AsPartition(step->GetObjectHandle(&idb));
    const RestartServices* rs = GetRestartServices();
    if (a && b && !(real && rs && rs->isPending && rs->isPending())) {
      const bool restoredA = RestoreKind(a, aFat, aFat32, aType);
      const bool restoredB = RestoreKind(b, bFat, bFat32, bType);
      if (restoredA && restoredB && (resumed || !conversionFailed)) forget();
    }
    if (a) a->CloseAndRemount(0);
    if (b) b->CloseAndRemount(0);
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
