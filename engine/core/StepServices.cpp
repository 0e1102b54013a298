/*
 * Checks a step's queued operations against objects in use, carries changed partition tables over
 * to the Linux kernel, and keeps the bad-block maps. The in-use check reads each queued record,
 * finds the objects it names and asks them whether the system uses them. The kernel side walks the
 * computer's partitions, builds a list of nodes and hands it to the block layer between unmounting
 * and mounting again. The maps live in one global object: InitBadBlockMaps creates it and installs
 * OnDiskIoError, which marks or clears sectors as transfers end, and FreeBadBlockMaps undoes both.
 */
#include "engine/core/StepServices.h"

#include <cstring>
#include <memory>
#include <string>

#include "bio/BadBlockMaps.h"
#include "bio/BioEnv.h"
#include "bio/BlockDevices.h"
#include "bio/Mounts.h"
#include "bio/Raid.h"
#include "common/HandleTable.h"
#include "common/Packed.h"
#include "engine/core/Step.h"
#include "engine/model/HardDisk.h"
#include "engine/core/EngineState.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionInfo.h"
#include "engine/model/PartitionRecord.h"

namespace {

CBadBlockMaps* g_maps = nullptr;
// Made on the first request in BadBlockMapsHandle and reused after that, so repeated requests do
// not add the same object to the table again.
ZHandle g_mapsHandle = kNullHandle;
constexpr std::uint32_t kMapsKind = zkind::Make(zkind::kStep, 0x201);

// Every partition of the computer, disks in order, logicals inside their
// extended partition.
template <typename Fn>
CVObject* FindPartition(CPc* pc, Fn match) {
  // A null computer gives the same answer as no match. The match function may also return true
  // merely to stop the walk, as FindPartitionByPath does on an error, so the returned object need
  // not be a real match.
  if (!pc) return nullptr;
  for (CVObject* o = pc->GetFirstChild(); o; o = pc->GetNextChild(o)) {
    if (!IsDiskObject(o)) continue;
    auto* disk = static_cast<CHardDisk*>(o);
    for (CPartitionBase* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p, true))
      if (match(p)) return p;
  }
  return nullptr;
}

// Where a queued record names its objects: (handle, id) offsets.
struct ObjectFields {
  // A negative handle offset means that the operation names no object in that place; NamedObject
  // then returns null without reading the record.
  std::int32_t h1, id1, h2, id2;
  bool skipExtended;
};

// Turns an action number into the layout of its record. False leaves the operation out of the
// in-use check, and that is also the answer for an action not listed, so a new action that must be
// checked needs its own case.
bool FieldsOf(const PendingOp* op, ObjectFields* f) {
  switch (op->action) {
    case 33: *f = {369, 53, 365, 209, false}; return true;
    case 52: case 269: case 327: case 332: case 546: *f = {0, 4, -1, -1, false}; return true;
    case 81: case 85: case 87: case 88: case 121: *f = {453, 141, -1, -1, false}; return true;
    case 84: case 105: case 107: case 108: case 109: case 111: case 112: *f = {453, 141, -1, -1, true}; return true;
    case 103:
      // Only an unmount request touches the partition's use.
      if (op->length <= 174 || op->record[174] == 0) return false;
      *f = {9, 9, -1, -1, true};
      // The initializer put 9 in both places; the handle is at 165 and the id stays at 9. The
      // length test above lets through records of 175 bytes or more, which covers the handle's
      // bytes 165 to 168.
      f->h1 = 165;
      return true;
    case 113: case 117: *f = {4, 12, -1, -1, true}; return true;
    case 272:
      // One of these bits in the 32-bit word at byte 16 is enough to take the operation out of the
      // check. A record under 20 bytes does not hold that word and is checked.
      if (op->length >= 20 && (zbits::GetLE32(op->record + 16) & (0x800 | 0x1000 | 0x800000))) return false;
      *f = {4, 32, -1, -1, true};
      return true;
    case 274: *f = {4, 726, -1, -1, true}; return true;
    case 299: *f = {4, 12, 8, 168, false}; return true;
    case 303: *f = {0, 12, -1, -1, false}; return true;
    case 513: *f = {20, 24, -1, -1, false}; return true;
    case 519: *f = {156, 0, -1, -1, true}; return true;
    case 537: *f = {156, 0, -1, -1, false}; return true;
    default: return false;
  }
}

// A non-zero handle decides alone: if it resolves to nothing, the id is not tried. The id counts
// when the handle is zero or the record ends before it. With the handle at 453, for example, the
// record needs at least 457 bytes for it to be read.
CVObject* NamedObject(CStep* lookup, const PendingOp* op, std::int32_t handleAt, std::int32_t idAt) {
  if (handleAt < 0 || !op->record) return nullptr;
  const auto h = static_cast<std::uint32_t>(handleAt);
  const auto i = static_cast<std::uint32_t>(idAt);
  if (op->length >= h + 4) {
    if (const ZHandle handle = zbits::GetLE32(op->record + h)) return ResolveVObject(handle);
  }
  if (op->length < i + sizeof(ObjectInfo)) return nullptr;
  ObjectInfo id;
  // Copied out because offsets such as 53 or 141 need not be aligned for ObjectInfo.
  std::memcpy(&id, op->record + i, sizeof id);
  return lookup->GetObjectHandle(&id);
}

bool StepTouchesObjectInUse(CStep* step) {
  // Ids are looked up in the preceding step's model when there is one; a handle resolves directly
  // and does not depend on this choice.
  CStep* lookup = step->Previous() ? step->Previous() : step;
  for (PendingOp* op = step->GetQueueHead(); op; op = op->next) {
    ObjectFields f;
    if (!FieldsOf(op, &f)) continue;
    CVObject* first = NamedObject(lookup, op, f.h1, f.id1);
    CVObject* second = NamedObject(lookup, op, f.h2, f.id2);
    if (f.skipExtended && first && first->GetType() == kKindExtended) first = nullptr;
    EnterNoCancelSection();
    // The answer is kept in a variable so that the no-cancel section is left before the function
    // can return. Action 272 asks the first object with 6 where other actions ask with 2.
    const bool inUse = (first && first->IsInUse(op->action == 272 ? 6 : 2)) || (second && second->IsInUse(2));
    LeaveNoCancelSection();
    if (inUse) return true;
  }
  return false;
}

// Every partition of the computer in the order the kernel list takes them:
// per disk the primaries, then the logicals. `fn` gets the partition and
// its filled information record; a non-zero result ends the walk.
template <typename Fn>
EngineError ForEachPartitionInfo(CPc* pc, Fn fn) {
  if (!pc) return zerr::kSuccess;
  auto info = std::make_unique<PartitionInfo>();
  for (CVObject* o = pc->GetFirstChild(); o; o = pc->GetNextChild(o)) {
    if (!IsDiskObject(o)) continue;
    auto* disk = static_cast<CHardDisk*>(o);
    // The disk's whole chain is walked twice, first passing on records with the primary flag, then
    // those without it: a chain of primary 1, logical 5, primary 2 comes out as 1, 2, 5.
    for (int pass = 0; pass < 2; ++pass)
      for (CPartitionBase* p = disk->GetFirstPartition(); p; p = disk->GetNextPartition(p, true)) {
        if (p->IsFreeSpace()) continue;
        // One record serves the whole walk and is cleared for each partition, so fn must copy what
        // it wants to keep.
        std::memset(info.get(), 0, sizeof *info);
        ZRETURN_IF_ERROR(p->GetPartitionInfo(info.get()));
        const bool primary = (info->stateFlags & kStatePrimary) != 0;
        if (primary != (pass == 0)) continue;
        ZRETURN_IF_ERROR(fn(disk, p, *info));
      }
  }
  return zerr::kSuccess;
}

// Extended partitions, free space and locked partitions have no kernel device.
constexpr std::uint8_t kNoKernelNode = kStateExtended | kStateFree | kStateLocked;

std::string MountPathOf(const PartitionInfo& info) {
  // The path may fill its array without a closing zero, so the array size bounds the length.
  return std::string(info.mountPath, strnlen(info.mountPath, sizeof info.mountPath));
}

KernelPartitionNode KernelNode(CHardDisk* disk, CPartitionBase* p, const PartitionInfo& info) {
  KernelPartitionNode node{};
  node.disk = disk->GetIndex();
  node.firstSector = p->GetFirstSector();
  node.sectorCount = info.sectorCount64.Get();
  node.deviceNumber = info.deviceNumber.Get();
  node.next = 0;
  return node;
}

}  // namespace

EngineError CollectKernelPartitions(CStep* step, std::vector<KernelPartitionNode>* out) {
  if (!out) return zerr::kBadParameter;
  // Cleared before the step is checked, so that a null step also leaves the caller with an empty
  // list.
  out->clear();
  if (!step) return zerr::kBadParameter;
  const EngineError e = ForEachPartitionInfo(step->GetPc(), [&](CHardDisk* disk, CPartitionBase* p,
                                                               const PartitionInfo& info) -> EngineError {
    if (info.stateFlags & kNoKernelNode) return zerr::kSuccess;
    out->push_back(KernelNode(disk, p, info));
    return zerr::kSuccess;
  });
  if (e != zerr::kSuccess) {
    out->clear();
    return e;
  }
  // The node at index i has position i + 1 and links to i + 2: three nodes get 2, 3 and 0. The
  // addition on the left of the test matters, since size() - 1 would wrap around for an empty
  // list.
  for (std::size_t i = 0; i + 1 < out->size(); ++i) (*out)[i].next = static_cast<std::uint32_t>(i + 2);
  return zerr::kSuccess;
}

std::vector<PartitionSnapshotEntry> ToSnapshotEntries(const std::vector<KernelPartitionNode>& nodes) {
  // Sized in full before linking, because the entries point into this vector's own storage. Adding
  // an entry later could move the storage, and a copy of the vector would still point into the
  // first one.
  std::vector<PartitionSnapshotEntry> entries(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    entries[i].disk = static_cast<std::int32_t>(nodes[i].disk.Get());
    entries[i].start = nodes[i].firstSector;
    entries[i].length = nodes[i].sectorCount;
    entries[i].partitionId = static_cast<std::int32_t>(nodes[i].deviceNumber.Get());
    entries[i].next = i + 1 < nodes.size() ? &entries[i + 1] : nullptr;
  }
  return entries;
}

// The order matters: volumes are unmounted while the partitions are walked, RAID sets are removed,
// the kernel is told, RAID sets are made again, and only then are volumes mounted. If the walk
// fails, the kernel update and the mounting are skipped, but the RAID sets, drive letters and
// daemon are still restored.
EngineError RepartLinuxDrive(CStep* step) {
  if (!step) return zerr::kBadParameter;
  bio::BioTrace("\nRepartLinuxDrive\n");
  StopHalDaemon();
  // What was mounted is mounted again where it was, whatever the model says
  // after the kernel update.
  struct Remount {
    int device;
    std::uint8_t fsKind;
    unsigned flags;  // as it was mounted: a read-only volume comes back read-only
    std::string dir;
  };
  std::vector<Remount> remounts;
  std::vector<KernelPartitionNode> nodes;
  EngineError result = ForEachPartitionInfo(step->GetPc(), [&](CHardDisk* disk, CPartitionBase* p,
                                                              const PartitionInfo& info) -> EngineError {
    const std::string dir = MountPathOf(info);
    if (!dir.empty()) {
      int flags = 0;
      char type[64] = {};
      // Only what was unmounted is mounted again: a volume that stayed
      // mounted (busy) must not get a second mount over it.
      if (UmountLinuxPartition(dir.c_str(), &flags, type, sizeof type) == zerr::kSuccess && dir != "/")
        remounts.push_back({info.deviceNumber.Get(), info.fsKind, static_cast<unsigned>(flags), dir});
    }
    if (info.stateFlags & kNoKernelNode) return zerr::kSuccess;
    nodes.push_back(KernelNode(disk, p, info));
    return zerr::kSuccess;
  });
  RemoveLinuxRaid();
  // An incomplete list would make the kernel drop the partitions it lacks.
  EngineError update = zerr::kSuccess;
  if (result == zerr::kSuccess) {
    for (std::size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = static_cast<std::uint32_t>(i + 2);
    const std::vector<PartitionSnapshotEntry> entries = ToSnapshotEntries(nodes);
    // An empty list is passed as null, since data() of an empty vector need not be null.
    update = UpdateKernelPartitions(entries.empty() ? nullptr : entries.data());
  }
  MakeLinuxRaid();
  // With the kernel's old view a partition that moved would be mounted at
  // its old place: it stays unmounted until the restart the result asks for.
  if (result == zerr::kSuccess && update == zerr::kSuccess) {
    for (const Remount& m : remounts) {
      // Starting from a failure sends the other kinds straight to the mount with their own kind.
      // NTFS and 22 are first tried as 21 and fall back to their own kind if that fails.
      EngineError e = bioerr::kCantMount;
      if (m.fsKind == kFsNtfs || m.fsKind == 22) e = MountLinuxPartition(m.device, 21, m.dir.c_str(), m.flags, nullptr);
      if (e != zerr::kSuccess) MountLinuxPartition(m.device, m.fsKind, m.dir.c_str(), m.flags, nullptr);
    }
  }
  if (CPc* pc = step->GetPc())
    for (CVObject* o = pc->GetFirstChild(); o; o = pc->GetNextChild(o))
      if (IsDiskObject(o)) static_cast<CHardDisk*>(o)->RestoreDriveLetters();
  // Pairs with StopHalDaemon at the top. No path in between returns early; a new early exit would
  // leave the daemon stopped.
  StartHalDaemon();
  bio::BioTrace("OK\n");
  return result != zerr::kSuccess ? result : update;
}

int GetPartitionRecord(std::uint32_t diskIndex, std::int32_t partitionNumber, PartitionRecord* out) {
  CStep* root = engine::RootStep();
  CPc* pc = root ? root->GetPc() : nullptr;
  CHardDisk* disk = pc ? pc->FindDiskByIndex(diskIndex) : nullptr;
  CPartitionBase* p = disk && partitionNumber >= 0 ? disk->GetPartitionByOrder(partitionNumber) : nullptr;
  if (!p || !out) return 0;
  return p->GetPartitionRecord(out) == zerr::kSuccess ? 1 : 0;
}

// For a run of 100 to 107 inside the range, firstBad is 100 and next is 108, where a caller can
// resume. Both outputs are also written when the result is 0, so the result must be tested before
// they are used; with -1 they stay untouched.
std::int64_t FindBadSector(int diskIndex, std::uint64_t first, std::uint64_t last, std::uint64_t* firstBad,
                           std::uint64_t* next) {
  CBadBlockMap* map = g_maps ? g_maps->Find(diskIndex) : nullptr;
  if (!map) return -1;
  std::uint64_t runFirst = 0, runLast = 0;
  const std::uint64_t n = map->FindRun(first, last, &runFirst, &runLast);
  if (firstBad) *firstBad = runFirst;
  if (next) *next = runLast + 1;
  return static_cast<std::int64_t>(n);
}

CVObject* CStep::FindPartitionByLetter(std::uint8_t letter) {
  return m_pc ? m_pc->FindPartitionByDriveLetter(letter) : nullptr;
}

CVObject* CStep::FindPartitionByLabel(const char* label) { return m_pc ? m_pc->FindPartitionByLabel(label) : nullptr; }

// The longest mount path that is a prefix of the path wins, and rest gets what follows it. With
// "/" and "/home" mounted, "/home/user/a" finds "/home" and leaves "/user/a".
CVObject* CStep::FindPartitionByPath(const char* path, char* rest, std::size_t restSize) {
  if (!path) return nullptr;
  const std::string wanted = path;
  CVObject* best = nullptr;
  std::size_t bestLength = 0;
  std::string bestMount;
  bool failed = false;
  FindPartition(m_pc, [&](CPartitionBase* p) {
    auto info = std::make_unique<PartitionInfo>();
    std::memset(info.get(), 0, sizeof *info);
    if (p->GetPartitionInfo(info.get()) != zerr::kSuccess) {
      failed = true;
      return true;  // an error ends the search
    }
    const std::string mount(info->mountPath, strnlen(info->mountPath, sizeof info->mountPath));
    if (mount.empty() || wanted.compare(0, mount.size(), mount) != 0) return false;
    // The prefix must end at a path component: "/home" does not match "/homework". The root is
    // exempt because its own slash is the separator.
    if (mount != "/" && wanted.size() > mount.size() && wanted[mount.size()] != '/') return false;
    if (mount != "/" && wanted.size() < mount.size()) return false;
    if (!best || mount.size() > bestLength) {
      best = p;
      bestLength = mount.size();
      bestMount = mount;
    }
    return false;
  });
  // An error discards a match found earlier, since a partition not yet read might have had a
  // longer mount path.
  if (failed) return nullptr;
  if (best && rest && restSize) {
    // For the root the whole path is kept, so that the rest still begins with a slash. A buffer
    // that is too short gets a cut but terminated text.
    const std::string tail = bestMount == "/" ? wanted : wanted.substr(bestMount.size());
    std::snprintf(rest, restSize, "%s", tail.c_str());
  }
  return best;
}

CVObject* CStep::GetBootPartition() {
  // Adding 64 turns a drive number into its ASCII letter: 3 gives 67, which is C.
  const std::uint8_t letter = static_cast<std::uint8_t>(::GetBootDriveNumber() + 64);
  return letter && m_pc ? FindPartitionByLetter(letter) : nullptr;
}

CVObject* CStep::GetVorlanePartition() {
  const std::uint8_t letter = static_cast<std::uint8_t>(::GetBootDriveNumber() + 64);
  if (!letter || !m_pc) return nullptr;
  return m_pc->FindFirstSpecialPartition();
}

EngineError CheckApplyStep(CStep* step) {
  if (!step) return 0;
  // The recursion reaches the oldest step first and stops at the first step with an object in use.
  // A null step counts as nothing in use.
  if (step->Previous() && CheckApplyStep(step->Previous()) == 1) return 1;
  return StepTouchesObjectInUse(step) ? 1 : 0;
}

void InitBadBlockMaps(CStep* step) {
  // Later calls change nothing, so the maps describe the disks of the step given first.
  if (g_maps) return;
  g_maps = CreateBadBlockMaps(256);
  if (!g_maps) return;
  if (CPc* pc = step ? step->GetPc() : nullptr)
    for (CVObject* o = pc->GetFirstChild(); o; o = pc->GetNextChild(o)) {
      if (!IsDiskObject(o)) continue;
      auto* disk = static_cast<CHardDisk*>(o);
      if (!disk->IsDynamic()) g_maps->AddMap(static_cast<int>(disk->GetIndex()), disk->GetSectorCount());
    }
  // Installed last, when the maps that the callback looks up are in place.
  SetDiskErrorFunc(OnDiskIoError);
}

void FreeBadBlockMaps() {
  // The handle and the callback go before the object is deleted, so that neither can still lead to
  // freed memory. A second call finds everything null and does nothing.
  if (g_mapsHandle != kNullHandle) CHandleTable::Instance().Remove(g_mapsHandle);
  g_mapsHandle = kNullHandle;
  if (g_maps) SetDiskErrorFunc(nullptr);
  delete g_maps;
  g_maps = nullptr;
}

CBadBlockMaps* GetBadBlockMaps() { return g_maps; }

std::uint32_t BadBlockMapsHandle() {
  if (!g_maps) return kNullHandle;
  if (g_mapsHandle == kNullHandle) g_mapsHandle = CHandleTable::Instance().Add(g_maps, kMapsKind);
  return g_mapsHandle;
}

int OnDiskIoError(int disk, std::uint64_t sector, std::uint32_t count, int code, int* answer) {
  if (!g_maps) return 0;
  // Disk numbers from 128 up are brought to an index from 0, so 129 and 1 reach the same map.
  if (disk >= 128) disk -= 128;
  // Set before the enabled test, so the caller gets the retry setting even when recording is off.
  if (answer) *answer = g_maps->GetRetry() & 0xFF;
  if (g_maps->GetEnabled() != 1) return 0;
  CBadBlockMap* map = g_maps->Find(disk);
  if (!map) return 0;
  // A success resets the counter, so it counts failures since the last success on this disk. The
  // range is marked or cleared to match, so a later transfer that succeeds removes the mark.
  if (code != 0)
    map->IncErrorCount();
  else
    map->ResetErrorCount();
  map->SetRange(sector, count, code != 0 ? 1 : 0);
  return map->GetErrorCount();
}
