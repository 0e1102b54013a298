// The computer's disk copy: the source disk onto the target disk, planned
// in the step's model and, in real mode, carried out: the partitions' data
// first, the target's table last, so the table never points at data that
// is not there yet. MBR and GPT sources, the target taking the source's
// table kind; a dynamic source becomes a basic disk with its simple volumes
// where they lie; a dynamic target is refused.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bio/BlockDevices.h"
#include "common/Packed.h"
#include "engine/model/DataMove.h"
#include "engine/model/DiskCopy.h"
#include "engine/model/DiskRecords.h"
#include "engine/model/DynamicVolume.h"
#include "engine/model/ExtendedPartition.h"
#include "engine/model/FsObject.h"
#include "engine/model/Geometry.h"
#include "engine/model/HardDisk.h"
#include "engine/model/ModelEnv.h"
#include "engine/model/ModelErrors.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionEntry.h"
#include "engine/model/PartitionRecord.h"
#include "engine/model/Pc.h"

namespace {

DiskCopyServices g_diskCopyServices;

// A gauge that shows nothing, where the engine gives none.
class CSilentProgress final : public ICopyProgress {
 public:
  void Next(std::uint64_t, std::uint32_t) override {}
};

std::unique_ptr<ICopyProgress> OperationProgress(std::uint64_t total) {
  std::unique_ptr<ICopyProgress> p = g_diskCopyServices.progress ? g_diskCopyServices.progress(total) : nullptr;
  return p ? std::move(p) : std::make_unique<CSilentProgress>();
}

}  // namespace

void SetDiskCopyServices(const DiskCopyServices* services) { g_diskCopyServices = services ? *services : DiskCopyServices{}; }
const DiskCopyServices& DiskCopy() { return g_diskCopyServices; }

namespace {

// One allocated object of the source and its place on the target.
struct CopyItem {
  CPartitionBase* source = nullptr;
  bool extended = false;
  bool logical = false;
  std::uint32_t first = 0, last = 0;    // where the data is
  std::uint32_t at = 0, atLast = 0;     // where the layout the plan scales puts it (packed: no free gaps)
  std::uint32_t newFirst = 0, newLast = 0;
  CPartitionBase* made = nullptr;
  std::uint8_t type = 0;  // the copy's type id
  CopySmaller shrink = CopySmaller::kNo;  // how the copy may be smaller than the source
  std::uint32_t least = 0;  // fewest sectors the copy may have
  std::uint32_t most = 0;   // most sectors a scaled copy may have; 0: no bound
  std::uint32_t Length() const { return last - first + 1; }
  std::uint32_t Span() const { return atLast - at + 1; }
  std::uint32_t NewLength() const { return newLast - newFirst + 1; }
  std::uint32_t Least() const { return least ? least : Span(); }
};

// The grid a start sector sits on, so a scaled start keeps it: 1 MiB,
// cylinder or track.
std::uint32_t AlignUnitOf(std::uint32_t first, const CHardDisk* disk) {
  if (first % 2048 == 0) return 2048;
  const std::uint32_t spc = disk->GetSectorsPerCylinder(), spt = disk->GetSectorsPerTrack();
  if (spc && first % spc == 0) return spc;
  if (spt && first % spt == 0) return spt;
  return 1;
}

std::uint64_t AlignUp(std::uint64_t x, std::uint32_t unit) { return (x + unit - 1) / unit * unit; }

std::vector<CopyItem> CollectCopyItems(CHardDisk* source) {
  std::vector<CopyItem> items;
  for (CPartitionBase* p = source->GetNextPartition(nullptr, true, false); p;
       p = source->GetNextPartition(p, true, false)) {
    if (p->IsFreeSpace()) continue;
    CopyItem item;
    item.source = p;
    item.extended = p->GetType() == kKindExtended;
    item.logical = !item.extended && p->GetOwnerExtended() && p->GetOwnerExtended() != p;
    item.first = item.at = p->GetFirstSector();
    item.last = item.atLast = p->GetLastSector();
    // A dynamic volume becomes a basic partition of the kind its file
    // system calls for.
    item.type = IsDynamicVolume(p) ? source->DynamicVolumeTypeId(p) : p->GetTypeId();
    items.push_back(item);
  }
  return items;
}

// A dynamic disk is copied as a basic one: each of its volumes must be a
// simple one on one extent of this disk, whose sectors are the volume's (a
// volume of several extents, or on several disks, has no place of its own
// to copy). Four take the target's primary slots; of more, the first three
// do and the others become logical partitions where they lie, in an
// extended partition from the sector before the first of them, each with a
// free sector before it for its boot record.
EngineError PlanDynamicSource(std::vector<CopyItem>* items) {
  for (const CopyItem& it : *items) {
    auto* v = AsDynamicVolume(it.source);
    if (!v || v->GetVolumeKind() != kDynSimple || v->GetSectorCount32() != it.Length()) return zerr::kInvalidOpcode;
  }
  if (items->size() <= 4) return zerr::kSuccess;
  constexpr std::size_t kPrimaries = 3;
  for (std::size_t k = kPrimaries; k < items->size(); ++k) {
    if ((*items)[k].first - 1 <= (*items)[k - 1].last) return merr::kBadPartitionOrder;
    (*items)[k].logical = true;
  }
  CopyItem ext;
  ext.extended = true;
  ext.first = ext.at = (*items)[kPrimaries].first - 1;
  ext.last = ext.atLast = items->back().last;
  ext.type = ext.last / 16065 < 1024 ? 0x05 : 0x0F;
  items->insert(items->begin() + kPrimaries, ext);
  return zerr::kSuccess;
}

// Leaves out the free space between partitions: each object follows the
// one before it in its container on its own start's grid, the first where
// it is; a logical partition keeps at least a sector for its boot record
// before it, the first logical its distance from the extended partition's
// start. The extended partition ends with its last logical.
EngineError PackLayout(std::vector<CopyItem>& items, const CHardDisk* source) {
  std::uint64_t topEnd = 0, logicalEnd = 0;  // one past the last object placed
  CopyItem* ext = nullptr;
  bool first = true;
  const auto closeExtended = [&] {
    if (!ext) return;
    ext->atLast = static_cast<std::uint32_t>(std::max<std::uint64_t>(logicalEnd, std::uint64_t{ext->at} + 1) - 1);
    topEnd = std::uint64_t{ext->atLast} + 1;
    ext = nullptr;
  };
  for (CopyItem& it : items) {
    const std::uint32_t unit = AlignUnitOf(it.first, source);
    std::uint64_t f;
    if (it.logical) {
      if (!ext) return merr::kBadPartitionOrder;
      f = logicalEnd == 0 ? std::uint64_t{ext->at} + (it.first - ext->first) : AlignUp(logicalEnd + 1, unit);
    } else {
      closeExtended();
      f = first ? it.first : AlignUp(topEnd, unit);
      first = false;
    }
    const std::uint64_t l = f + (it.last - it.first);
    if (!FitsIn<std::uint32_t>(l)) return merr::kBadPartitionOrder;
    it.at = static_cast<std::uint32_t>(f);
    it.atLast = static_cast<std::uint32_t>(l);
    if (it.extended) {
      ext = &it;
      logicalEnd = 0;
    } else if (it.logical) {
      logicalEnd = l + 1;
    } else {
      topEnd = l + 1;
    }
  }
  closeExtended();
  return zerr::kSuccess;
}

// The free sectors an object needs before it: a logical partition one for
// its boot record.
std::uint32_t MinGap(const CopyItem& it) { return it.logical ? 1 : 0; }

// Places one row of neighbours (the top-level objects, or the logicals of
// the extended partition `box`) so that the row ends by `end`: starts
// scaled on their own grid, never closer to the neighbour before than its
// fewest sectors and the gap it needs; ends scaled, before the next
// neighbour's gap. A start is moved back towards its neighbour when the
// fewest sectors would not fit before the next one.
template <typename Scale>
EngineError PlaceRow(const std::vector<CopyItem*>& row, const CopyItem* box, const CHardDisk* source,
                     std::uint64_t end, Scale scale) {
  std::vector<std::uint64_t> lows(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    CopyItem& it = *row[i];
    const CopyItem* prev = i ? row[i - 1] : nullptr;
    const std::uint64_t low = prev  ? std::uint64_t{prev->newFirst} + prev->Least() + MinGap(it)
                              : box ? std::uint64_t{box->newFirst} + (it.at - box->at)
                                    : std::uint64_t{it.at};
    const std::uint32_t unit = AlignUnitOf(it.first, source);
    std::uint64_t f = std::uint64_t{scale(it.at)} / unit * unit;
    if (f < low) f = AlignUp(low, unit);
    if (!FitsIn<std::uint32_t>(f)) return merr::kBadPartitionOrder;
    lows[i] = low;
    it.newFirst = static_cast<std::uint32_t>(f);
  }
  for (std::size_t i = row.size(); i-- > 0;) {
    CopyItem& it = *row[i];
    const CopyItem* next = i + 1 < row.size() ? row[i + 1] : nullptr;
    const std::int64_t bound = next ? std::int64_t{next->newFirst} - 1 - MinGap(*next) : static_cast<std::int64_t>(end);
    const std::int64_t least = it.Least();
    if (std::int64_t{it.newFirst} + least - 1 > bound) {
      const std::uint32_t unit = AlignUnitOf(it.first, source);
      if (bound + 1 < least) return merr::kBadPartitionOrder;
      const std::uint64_t back = static_cast<std::uint64_t>(bound + 1 - least) / unit * unit;
      if (back < lows[i]) return merr::kBadPartitionOrder;
      it.newFirst = static_cast<std::uint32_t>(back);
    }
    std::int64_t last = std::int64_t{scale(it.atLast + 1)} - 1;
    if (it.most) last = std::min<std::int64_t>(last, std::int64_t{it.newFirst} + it.most - 1);
    last = std::max<std::int64_t>(last, std::int64_t{it.newFirst} + least - 1);
    last = std::min(last, bound);
    if (last < std::int64_t{it.newFirst} + least - 1 || !FitsIn<std::uint32_t>(last)) return merr::kBadPartitionOrder;
    it.newLast = static_cast<std::uint32_t>(last);
  }
  return zerr::kSuccess;
}

// Places the items on the target: at their layout places, or scaled so
// that a layout of `layoutSectors` spans `span` sectors. No partition gets
// fewer sectors than its least, so no file system is ever cut.
EngineError PlanCopy(std::vector<CopyItem>& items, const CHardDisk* source, std::uint32_t layoutSectors,
                     std::uint32_t span, bool proportional, std::uint32_t targetSectors) {
  if (!proportional) {
    for (CopyItem& it : items) {
      it.newFirst = it.at;
      it.newLast = it.atLast;
    }
  } else {
    const auto scale = [&](std::uint32_t x) {
      return static_cast<std::uint32_t>(std::uint64_t{x} * span / layoutSectors);
    };
    std::vector<CopyItem*> top;
    CopyItem* ext = nullptr;
    for (CopyItem& it : items) {
      if (it.logical) continue;
      top.push_back(&it);
      if (it.extended) ext = &it;
    }
    ZRETURN_IF_ERROR(PlaceRow(top, nullptr, source, std::uint64_t{std::min(span, targetSectors)} - 1, scale));
    if (ext) {
      std::vector<CopyItem*> logicals;
      for (CopyItem& it : items)
        if (it.logical) logicals.push_back(&it);
      ZRETURN_IF_ERROR(PlaceRow(logicals, ext, source, ext->newLast, scale));
    }
  }
  // Validated before anything changes: inside the target, in order, and
  // every logical inside the extended partition.
  const CopyItem* ext = nullptr;
  std::uint64_t topEnd = 0, logicalEnd = 0;
  for (const CopyItem& it : items) {
    if (it.newLast >= targetSectors || it.newFirst == 0 || it.newLast < it.newFirst ||
        it.newLast - it.newFirst + 1 < it.Least())
      return merr::kBadPartitionOrder;
    // A volume shrunk on the target is copied whole first, into the room
    // of those after it (not yet written) but not past the target.
    if (it.shrink == CopySmaller::kCopyThenShrink && it.NewLength() < it.Length() &&
        std::uint64_t{it.newFirst} + it.Length() > targetSectors)
      return merr::kBadPartitionOrder;
    if (it.logical) {
      if (!ext || it.newFirst <= ext->newFirst || it.newLast > ext->newLast || it.newFirst < logicalEnd)
        return merr::kBadPartitionOrder;
      logicalEnd = std::uint64_t{it.newLast} + 1;
    } else {
      if (it.newFirst < topEnd) return merr::kBadPartitionOrder;
      topEnd = std::uint64_t{it.newLast} + 1;
      if (it.extended) {
        ext = &it;
        logicalEnd = it.newFirst;
      }
    }
  }
  return zerr::kSuccess;
}

// The fewest sectors each volume may be copied into, and how; false when
// none can be copied smaller.
bool PlanShrinks(std::vector<CopyItem>& items, const CHardDisk* source) {
  bool any = false;
  for (CopyItem& it : items) {
    if (it.extended) continue;
    it.least = DiskCopy().leastScaledSectors ? DiskCopy().leastScaledSectors(it.source, &it.shrink) : 0;
    any = any || it.least != 0;
  }
  // The extended partition needs room for its logicals at their least, the
  // gaps between them and a grid step each for their starts.
  for (std::size_t i = 0; i < items.size(); ++i) {
    CopyItem& ext = items[i];
    if (!ext.extended) continue;
    std::uint64_t least = 0;
    bool shrinks = false;
    const CopyItem* prev = nullptr;
    for (std::size_t j = i + 1; j < items.size() && items[j].logical; ++j) {
      const CopyItem& l = items[j];
      least += (prev ? MinGap(l) : l.at - ext.at) + l.Least() + AlignUnitOf(l.first, source);
      shrinks = shrinks || l.least != 0;
      prev = &l;
    }
    if (!shrinks) continue;
    ext.least = static_cast<std::uint32_t>(std::min<std::uint64_t>(least, ext.Span()));
  }
  return any;
}

// What the model knows of the source's file system goes with the copy, so
// the planned step shows the target's partitions as the source's.
void CarryFsRecord(CPartitionBase* made, CPartitionBase* source, std::uint8_t flagsA) {
  CFsObject* to = made->GetFsObject();
  CFsObject* from = source->GetFsObject();
  if (!to || !from) return;
  PartitionRecord r = to->Record();
  const PartitionRecord& s = from->Record();
  r.reservedSectors = s.reservedSectors;
  r.rootEntries = s.rootEntries;
  r.sectorsPerCluster = s.sectorsPerCluster;
  r.fatCount = s.fatCount;
  std::memcpy(r.label, s.label, sizeof r.label);
  r.fsKind = s.fsKind;
  r.usedSectors = s.usedSectors;
  r.fsSectors = s.fsSectors;
  r.fsParam1 = s.fsParam1;
  r.fsParam2 = s.fsParam2;
  r.fsParam3 = s.fsParam3;
  r.fsParam4 = s.fsParam4;
  r.fsParam5 = s.fsParam5;
  r.clusterParam1 = s.clusterParam1;
  r.clusterParam2 = s.clusterParam2;
  r.fsParam6 = s.fsParam6;
  r.minSectorCount = s.minSectorCount;
  r.fsParam7 = s.fsParam7;
  r.fsParam8 = s.fsParam8;
  r.flagsA |= flagsA;
  r.flagsB |= s.flagsB & kPrFormatted;
  r.availability = s.availability;
  to->SetRecord(&r, from);
}

// The incremental copy's chunks: a sector the target already holds as the
// source has it is left out, so only what differs is written. The progress
// goes on as for every chunk.
class CDifferingSectors final : public bio::ISectorCopyHooks {
 public:
  CDifferingSectors(bio::ISectorCopyHooks* progress, const DriveParams* from, const DriveParams* to)
      : m_progress(progress), m_from(from), m_to(to) {}
  EngineError BeforeChunk(std::uint64_t source, std::uint64_t target, std::uint32_t count,
                          std::uint8_t* used) override {
    ZRETURN_IF_ERROR(m_progress->BeforeChunk(source, target, count, used));
    m_a.resize(std::size_t{count} * 512);
    m_b.resize(std::size_t{count} * 512);
    if (::AbsRW(0, m_from, source, count, m_a.data()) != 0 || ::AbsRW(0, m_to, target, count, m_b.data()) != 0)
      return merr::kSectorIo;
    for (std::uint32_t i = 0; i < count; ++i)
      if (std::memcmp(&m_a[std::size_t{i} * 512], &m_b[std::size_t{i} * 512], 512) == 0)
        used[i / 8] = static_cast<std::uint8_t>(used[i / 8] & ~(1u << (i % 8)));
    return zerr::kSuccess;
  }
  EngineError AfterChunk(std::uint64_t chunksDone, bool* finished) override {
    return m_progress->AfterChunk(chunksDone, finished);
  }

 private:
  bio::ISectorCopyHooks* m_progress;
  const DriveParams* m_from;
  const DriveParams* m_to;
  std::vector<std::uint8_t> m_a, m_b;
};

// Copies the sectors of one disk from `first` on onto the same sectors of
// another, as far as both reach; with verify every chunk is read back and
// compared; with onlyDiffering the sectors the target already holds as the
// source has them are not written.
EngineError CopyWholeDisk(CHardDisk* from, CHardDisk* to, std::uint64_t first, std::uint64_t count, bool verify,
                          bool onlyDiffering = false) {
  // Sectors per transfer: 4 MiB, where the block layer runs at dd's speed.
  constexpr std::uint32_t kChunk = 8192;
  if (from->IsVirtual() || to->IsVirtual()) return zerr::kSuccess;
  std::unique_ptr<ICopyProgress> progress = OperationProgress(count);
  progress->Next(count, kChunk);
  CDifferingSectors differing(progress.get(), &from->GetDriveParams(), &to->GetDriveParams());
  bio::SectorCopyJob job;
  job.source = &from->GetDriveParams();
  job.target = &to->GetDriveParams();
  job.sourceFirst = job.targetFirst = first;
  job.count = count;
  job.chunk = kChunk;
  job.writeFlags = bio::kAbsWrite | (verify ? bio::kAbsVerify : 0);
  job.hooks = onlyDiffering ? static_cast<bio::ISectorCopyHooks*>(&differing) : progress.get();
  const EngineError e = bio::CopySectors(job);
  return e == 0 || e == zerr::kAborted || e == zerr::kNoMemory ? e : merr::kSectorIo;
}

// A top-level partition at its planned place. The target's free space ends
// with its last whole cylinder; a partition that reaches past it, as on the
// source, keeps its place, which the plan has checked against the target's
// size and the partition's neighbours.
EngineError CreateTopLevel(CHardDisk* target, std::uint8_t type, CopyItem* it) {
  CPartitionBase* freeObj = target->GetPartitionAtSector(it->newFirst);
  const bool inFreeSpace = freeObj && freeObj->IsFreeSpace() && it->newLast <= freeObj->GetLastSector();
  if (inFreeSpace || target->IsGpt() || it->newLast > target->GetLastUsableSector())
    return target->CreatePartitionAt(type, it->newFirst, it->newLast - it->newFirst + 1, &it->made, 0);
  PartitionEntry e{};
  e.typeId = type;
  SetEntryChs(target, it->newFirst, it->newLast, &e);
  e.flags = kEntryInMbr | kEntryLba;
  SetEntrySlot(e, kEntryNoSlot);
  ZRETURN_IF_ERROR(target->AddPartitionFromEntry(&e, &it->made, 0));
  return it->made ? it->made->StorePartitionRecord() : zerr::kInternal;
}

// Builds the planned layout in the target's model (its own partitions go).
EngineError BuildTargetModel(CHardDisk* target, std::vector<CopyItem>& items, std::uint8_t flagsA, bool gpt) {
  CLayoutLockScope noTableWrites(target);
  for (int guard = 0; guard < 1024; ++guard) {
    CPartitionBase* p = target->GetNextPartition(nullptr, false, true);
    if (!p) break;
    ZRETURN_IF_ERROR(target->DeletePartition(p, 0));
  }
  // The target takes the source's table kind; with the table writes held
  // back, the conversion changes only the model for now.
  if (gpt) {
    ZRETURN_IF_ERROR(target->ConvertToGpt());
  } else if (target->IsGpt()) {
    ZRETURN_IF_ERROR(target->ConvertGptToMbr());
  }
  // Sectors past the target's last whole cylinder hold what the source has
  // there.
  std::uint32_t lastNeeded = 0;
  for (const CopyItem& it : items) lastNeeded = std::max(lastNeeded, it.newLast);
  if (!gpt && !items.empty()) ZRETURN_IF_ERROR(target->ExtendToDeviceSize(lastNeeded));
  for (CopyItem& it : items) {
    const std::uint8_t type = it.type;
    if (it.logical) {
      // A logical keeps the source's exact place, which the extended
      // partition's free space (cylinder-aligned) may not offer; the plan
      // has checked it against its neighbours and the container.
      CExtendedPartition* ext = target->GetExtendedPartition();
      if (!ext) return merr::kBadPartitionOrder;
      PartitionEntry e{};
      e.typeId = type;
      SetEntryChs(target, it.newFirst, it.newLast, &e);
      e.flags = 0;
      SetEntrySlot(e, kEntryNoSlot);
      ZRETURN_IF_ERROR(ext->AddLogicalFromEntry(&e, &it.made));
      if (it.made) ZRETURN_IF_ERROR(it.made->StorePartitionRecord());
    } else {
      ZRETURN_IF_ERROR(CreateTopLevel(target, type, &it));
    }
    if (!it.made) return zerr::kInternal;
    ZRETURN_IF_ERROR(target->RebuildFreeSpace());
    if (it.extended) continue;
    // The source's own type id, not the one the model would pick by size.
    if (it.made->GetTypeId() != type) ZRETURN_IF_ERROR(it.made->SetTypeId(type));
    if (it.source->IsActive()) ZRETURN_IF_ERROR(it.made->SetActive(true));
    if (gpt) {
      // The type and the name go with the copy; its own partition GUID is
      // made when the table is written, as no two partitions may share one.
      it.made->SetTypeGuid(it.source->GetGptTypeGuid());
      ZRETURN_IF_ERROR(it.made->SetWideName(it.source->GetWideName()));
    }
    CarryFsRecord(it.made, it.source, flagsA);
  }
  return zerr::kSuccess;
}

// The target's table slots in the source's order, then the table itself.
EngineError WriteTargetLayout(CHardDisk* source, CHardDisk* target, const std::vector<CopyItem>& items) {
  // A dynamic disk's volumes hold no slots: the copies keep those they were
  // made with, in disk order.
  if (target->IsGpt() || source->IsDynamic()) return target->WriteLayout(0);
  PrimarySlotsRecord sourceSlots{}, now{}, wanted{};
  if (source->GetPrimarySlots(&sourceSlots) == zerr::kSuccess && target->GetPrimarySlots(&now) == zerr::kSuccess) {
    for (int i = 0; i < 4; ++i)
      for (const CopyItem& it : items)
        if (!it.logical && it.made && it.source && it.source->GetId() == sourceSlots.keys[i])
          wanted.keys[i] = it.made->GetId();
    bool same = true;
    for (int i = 0; i < 4; ++i) same = same && wanted.keys[i] == now.keys[i];
    if (!same && target->SetPrimarySlots(&wanted) == zerr::kSuccess) return zerr::kSuccess;
  }
  return target->WriteLayout(0);
}

// A proportional copy gives each file system the whole of its scaled
// partition, where the core can resize it; the others keep their size
// inside the larger partition. The grow runs without restart support: its
// record would go to the first disk, often the copy's source, which a copy
// leaves as it was; a power loss leaves the source whole and the copy to be
// made again.
EngineError FillScaledVolumes(const std::vector<CopyItem>& items) {
  for (const CopyItem& it : items) {
    if (!it.made || it.extended || it.made->GetType() != kKindPartition) continue;
    auto* made = static_cast<CPartition*>(it.made);
    if (it.NewLength() < it.Length()) {
      // Shrunk by the copy itself; planned, the model takes the size.
      if (!IsRealMode()) ZRETURN_IF_ERROR(made->ResizeFsInPlace(made->GetSectorCount(), true, nullptr, nullptr));
      continue;
    }
    if (made->GetSectorCount() <= it.Length() || !made->CanResizeFs()) continue;
    ZRETURN_IF_ERROR(made->ResizeFsInPlace(made->GetSectorCount(), true, nullptr, nullptr));
  }
  return zerr::kSuccess;
}

// Checks every source volume the core has a check for (reading only); the
// first that fails ends the copy with its error. A volume without a check
// is copied as it is.
EngineError CheckSourceVolumes(const std::vector<CopyItem>& items) {
  for (const CopyItem& it : items) {
    if (it.extended || it.source->IsFreeSpace() || !it.source->IsFormatted()) continue;
    const EngineError e = it.source->CheckFsByEngine();
    if (e != zerr::kSuccess && e != zerr::kInvalidOpcode) return e;
  }
  return zerr::kSuccess;
}

// One past the last sector a GPT on the disk leaves to partitions (the
// backup entry array and header take the last 33).
std::uint32_t GptUsableEnd(CHardDisk* disk) {
  if (disk->IsGpt()) return disk->GetLastUsableSector() + 1;
  std::uint64_t total = disk->GetSectorCount();
  if (disk->HasDevice()) total = std::max<std::uint64_t>(total, GetDiskSizeSectors(static_cast<int>(disk->GetIndex())));
  total = std::min<std::uint64_t>(total, 0xFFFFFFFFu);
  return total > 67 ? static_cast<std::uint32_t>(total - 33) : 0;
}

}  // namespace

EngineError CPc::CopyDisk(DiskRecord* r) {
  CPc* pc = this;
  if (!r) return zerr::kBadParameter;
  CHardDisk* source = ResolveDisk(r->sourceDisk);
  CHardDisk* target = ResolveDisk(r->targetDisk);
  if (!source || !target) return merr::kInvalidDrive;
  if (source == target || target->GetPc() != pc) return zerr::kBadParameter;
  // A dynamic disk's volumes live in its LDM database, which this copy does
  // not write.
  if (target->IsDynamic()) return merr::kDynamicCopyTarget;
  const bool dynamic = source->IsDynamic();
  // A GPT dynamic disk keeps its volumes inside a container of its own.
  if (dynamic && source->IsGpt()) return zerr::kInvalidOpcode;
  const bool gpt = source->IsGpt();

  std::vector<CopyItem> items = CollectCopyItems(source);
  if (dynamic) ZRETURN_IF_ERROR(PlanDynamicSource(&items));
  // Byte 3 bit 1 leaves out the free space between partitions.
  const bool pack = r->options[1] & 0x02;
  if (pack) ZRETURN_IF_ERROR(PackLayout(items, source));
  bool hasVolume = false;
  std::uint64_t required = 0;
  for (const CopyItem& it : items) {
    hasVolume = hasVolume || !it.extended;
    required = std::max<std::uint64_t>(required, std::uint64_t{it.atLast} + 1);
  }
  // GPT disks scale by the spans their tables leave to partitions; a packed
  // layout by what it holds.
  std::uint32_t layoutSectors = gpt ? GptUsableEnd(source) : source->GetSectorCount();
  if (pack && required) layoutSectors = static_cast<std::uint32_t>(required);
  // The target's whole cylinders, or its whole device when the source's
  // extents reach past them: cylinder alignment never makes a copy that fits
  // impossible.
  std::uint32_t targetSectors = gpt ? GptUsableEnd(target) : target->GetSectorCount();
  if (!gpt && required > targetSectors) targetSectors = target->GetDeviceSectorCount();
  if (layoutSectors == 0) return merr::kBadPartitionOrder;
  // Byte 4 bit 5 copies incrementally: sector by sector, writing only the
  // sectors the target does not already hold as the source has them.
  const bool incremental = r->options[2] & 0x20;
  const bool whole = (r->options[2] & 0x40) || incremental || !hasVolume;
  // Sector by sector, a dynamic disk's copy would carry its database and
  // its identity: two disks of one group with one name.
  if (dynamic && whole) return zerr::kInvalidOpcode;
  std::uint32_t span = r->sectorCount;
  if (span == 0 || span > targetSectors) span = targetSectors;
  // A proportional copy onto a smaller span shrinks the volumes the core
  // can copy smaller, down to their used space and some room; the others
  // (HPFS, ReiserFS, swap, unknown) keep their size. With no volume that
  // can shrink, the layout is copied one to one.
  // A dynamic disk's volumes keep their places and sizes.
  if (dynamic) r->options[0] &= static_cast<std::uint8_t>(~0x80);
  bool proportional = !whole && (r->options[0] & 0x80);
  const bool shrinking = proportional && span < layoutSectors && PlanShrinks(items, source);
  if (proportional && span < layoutSectors && !shrinking) {
    r->options[0] &= static_cast<std::uint8_t>(~0x80);
    proportional = false;
  }
  // Copied one to one (or grown), every source extent must fit.
  if (!shrinking && required > targetSectors) return merr::kBadPartitionOrder;
  // A FAT16 (or FAT12) volume scaled to the FAT16 limit would go on as
  // FAT32: it stops below the limit unless the settings let it convert.
  if (proportional)
    for (CopyItem& it : items)
      if (!it.extended && DiskCopy().mostScaledSectors) it.most = DiskCopy().mostScaledSectors(it.source);
  ZRETURN_IF_ERROR(PlanCopy(items, source, layoutSectors, span, proportional, targetSectors));
  // Byte 3 bit 7 copies each partition sector by sector, free space too.
  const bool everySector = r->options[1] & 0x80;

  // Bits 3 and 4 of byte 2 ask for a surface test and a verify of each copy.
  const std::uint8_t flagsA = static_cast<std::uint8_t>(((r->options[0] >> 3) & 0x03) << 5);
  const bool verify = flagsA & kPrVerify;

  if (!IsRealMode()) {
    // A target that starts a system is overwritten only when the user says so.
    bool active = false;
    for (CPartitionBase* p = target->GetNextPartition(nullptr, true, true); p && !active;
         p = target->GetNextPartition(p, true, true))
      active = !p->IsFreeSpace() && p->IsActive();
    // (The model's question: answered yes where no one is there to ask.)
    if (active && CallCritAns(std::uint32_t{1}, std::uint32_t{4}) == 0) return zerr::kAborted;
    ZRETURN_IF_ERROR(BuildTargetModel(target, items, flagsA, gpt));
    return proportional ? FillScaledVolumes(items) : zerr::kSuccess;
  }

  if (whole && !gpt) {
    // Sector by sector, as far as both disks reach, then the model follows
    // what the target now holds.
    ZRETURN_IF_ERROR(
        CopyWholeDisk(source, target, 0, std::min(source->GetSectorCount(), targetSectors), verify, incremental));
    return target->ReadPartitionTable();
  }
  if (whole) {
    // A GPT disk sector by sector: every sector its table leaves to
    // partitions, at the same place on the target, whose own table (new
    // GUIDs, both halves where the target's size puts them) comes last.
    const std::uint64_t first = source->GetFirstUsableSector();
    const std::uint64_t end = std::min<std::uint64_t>(GptUsableEnd(source), GptUsableEnd(target));
    EngineError e = BuildTargetModel(target, items, flagsA, gpt);
    if (e == zerr::kSuccess && end > first) e = CopyWholeDisk(source, target, first, end - first, verify, incremental);
    if (e == zerr::kSuccess) e = WriteTargetLayout(source, target, items);
    if (e != zerr::kSuccess) {
      target->ReadPartitionTable();
      return e;
    }
    for (const CopyItem& it : items)
      if (it.made && !it.extended) it.made->StorePartitionRecord();
    return zerr::kSuccess;
  }
  std::uint64_t total = 0;
  for (const CopyItem& it : items)
    if (!it.extended) total += it.Length();
  // The copy's gauge comes first: the checks of the source volumes are
  // not stages of its plan and do not move its figure.
  std::unique_ptr<ICopyProgress> progress = OperationProgress(total);
  // A source volume that fails its check is refused before the first
  // write to the target.
  ZRETURN_IF_ERROR(CheckSourceVolumes(items));
  // The target's own disk signature, before anything is written to it.
  const std::uint32_t ownSignature = gpt ? 0 : target->ReadDiskSignature();
  EngineError e = BuildTargetModel(target, items, flagsA, gpt);
  // Data first, the table last: until the table is written the target's
  // old table still describes it.
  for (const CopyItem& it : items) {
    if (e != zerr::kSuccess) break;
    if (it.extended) continue;
    if (flagsA & kPrSurfaceTest) {
      e = DiskCopy().testCopyTarget ? DiskCopy().testCopyTarget(target, it.newFirst, it.NewLength()) : zerr::kSuccess;
      if (e != zerr::kSuccess) break;
    }
    progress->Next(it.Length());
    if (it.NewLength() < it.Length()) {
      e = !DiskCopy().copyVolumeSmaller ? zerr::kInvalidOpcode
          : DiskCopy().copyVolumeSmaller({.source = source, .from = it.source, .target = target, .made = it.made,
                             .how = it.shrink, .verify = verify, .hooks = progress.get()});
      continue;
    }
    PartitionDataMove move;
    move.source = source;
    move.target = target;
    move.sourceFirst = it.first;
    move.targetFirst = it.newFirst;
    move.count = it.Length();
    move.newSectorCount = it.newLast - it.newFirst + 1;
    move.verify = verify;
    move.everySector = everySector;
    move.hooks = progress.get();
    e = MovePartitionData(move, nullptr, nullptr);
  }
  // The data is copied: the volumes' later work (growing them, their
  // boot records) is not a stage of the copy's plan.
  progress.reset();
  if (e == zerr::kSuccess) e = WriteTargetLayout(source, target, items);
  if (e == zerr::kSuccess) {
    // The target boots as the source did.
    std::uint8_t sector0[512];
    e = source->ReadSectorsNow(0, 1, sector0);
    if (e == zerr::kSuccess && !gpt && sector0[510] == 0x55 && sector0[511] == 0xAA) e = target->WriteBootCode(sector0);
    // It keeps its own disk signature, so that no two disks of the computer
    // share one; byte 5 bit 0 gives it a new one, which no other disk has. A
    // target that had none gets a new one too (0 makes one): a disk is never
    // left without.
    if (e == zerr::kSuccess && !gpt) e = target->WriteDiskSignature((r->options[3] & 0x01) ? 0 : ownSignature);
  }
  if (e != zerr::kSuccess) {
    // The model follows the disk: what did not reach it is read back.
    target->ReadPartitionTable();
    return e;
  }
  // The copied volumes are probed where they now are.
  for (const CopyItem& it : items)
    if (it.made && !it.extended) it.made->StorePartitionRecord();
  if (proportional) ZRETURN_IF_ERROR(FillScaledVolumes(items));
  for (const CopyItem& it : items)
    if (it.made && it.made->GetType() == kKindPartition) ZRETURN_IF_ERROR(static_cast<CPartition*>(it.made)->FinishCopy());
  return zerr::kSuccess;
}

