// The MBR disk item and its partition items: loading from a layout, checks,
// writing the whole table from the items, and the partition commands.
#include "fdisk/src/MbrItem.h"

#include <cstring>

#include "fdisk/src/FDiskApi.h"
#include "fdisk/src/MbrRecords.h"
#include "fdisk/src/ScoItem.h"
#include "fdisk/src/TableItemOps.h"
#include "fdisk/src/TableIo.h"

namespace {

CMbrPartitionItem* AsMbrPart(CFDiskItem* item) { return item ? item->AsMbrPartition() : nullptr; }

DriveLayoutEntry FreeMbrEntry(std::uint64_t start, std::uint64_t length) {
  DriveLayoutEntry e{};
  e.StartingOffset = start;
  e.PartitionLength = length;
  return e;
}

bool ReadInput(const void* input, std::uint32_t inputLength, std::uint32_t need) {
  return input && inputLength >= need;
}
}  // namespace

// ---- CMbrDiskItem ----------------------------------------------------------------

CMbrDiskItem::CMbrDiskItem(ZYNK::CMemoryManager* manager, CFDiskItem* parent, CFDisk* library, CFDiskDevice* device,
                           const DriveInfo& info)
    : CFDiskItem(manager, parent, library), m_info(info), m_pDevice(device) {
  TrackAndCylinderBytes(info, SectorSize(), &m_nBytesPerTrack, &m_nBytesPerCylinder);
}

CMbrDiskItem::~CMbrDiskItem() { Free(m_pLayout); }

std::uint32_t CMbrDiskItem::SectorSize() const {
  const std::uint32_t s = TableSectorSize(m_info);
  return s ? s : 512;
}

std::uint64_t CMbrDiskItem::DiskBytes() const { return static_cast<std::uint64_t>(m_info.TotalSectors) * SectorSize(); }

std::uint64_t CMbrDiskItem::RoundUpCylinder(std::uint64_t v) const {
  const std::uint64_t c = BytesPerCylinder();
  return v % c ? v + (c - v % c) : v;
}

CMbrPartitionItem* CMbrDiskItem::NewFreeItem(CFDiskItem* parent, std::uint64_t start, std::uint64_t length,
                                             bool primary) {
  ZYNK::CMemoryManager* mm = m_pMemoryManager;
  return new (mm) CMbrPartitionItem(mm, parent, Library(), this, FreeMbrEntry(start, length), 0, primary);
}

CMbrPartitionItem* CMbrDiskItem::Extended() const {
  for (CFDiskItem* c = FirstChild(); c; c = c->Next()) {
    CMbrPartitionItem* p = AsMbrPart(c);
    if (p && p->IsExtended()) return p;
  }
  return nullptr;
}

void CMbrDiskItem::Counts(std::uint32_t* primary, std::uint32_t* extended, std::uint32_t* logical) const {
  *primary = *extended = *logical = 0;
  for (CFDiskItem* c = FirstChild(); c; c = c->Next()) {
    CMbrPartitionItem* p = AsMbrPart(c);
    if (!p || p->IsFree()) continue;
    ++*primary;
    if (!p->IsExtended()) continue;
    ++*extended;
    for (CFDiskItem* g = p->FirstChild(); g; g = g->Next()) {
      CMbrPartitionItem* q = AsMbrPart(g);
      if (q && !q->IsFree()) ++*logical;
    }
  }
}

FDiskResult CMbrDiskItem::OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) {
  return CreatePrtRWBlock(m_pDevice, m_pMemoryManager, 0, DiskBytes(), readOnly != 0, out);
}

FDiskResult CMbrDiskItem::Load(const DriveLayoutEx* layout) {
  if (!layout || !m_pDevice) return FDISK_FAIL(fdr::kBadArgument);
  DriveLayout* l = nullptr;
  std::uint32_t size = 0;
  ZRETURN_IF_ERROR(LayoutExToLayout(m_pMemoryManager, layout, &l, &size));
  Free(m_pLayout);
  m_pLayout = l;
  m_nLayoutSize = size;
  return LoadLayout(m_pLayout);
}

FDiskResult CMbrDiskItem::LoadLayout(const DriveLayout* layout) {
  if (!layout || !m_pDevice) return FDISK_FAIL(fdr::kBadArgument);
  ZYNK::CMemoryManager* mm = m_pMemoryManager;
  m_nSignature = layout->Signature;
  ScoDivisionInfo sco[4];
  std::memset(sco, 0, sizeof sco);
  if (ReadScoDivisions(m_pDevice, mm, m_info.SectorsPerTrack & 0xFF, m_info.TracksPerCylinder & 0xFF, sco) != 0)
    std::memset(sco, 0, sizeof sco);

  const std::uint32_t count = layout->PartitionCount;
  const std::uint32_t primaries = count < 4 ? count : 4;
  std::uint32_t order[4], n = 0;
  for (std::uint32_t i = 0; i < primaries; ++i) {
    if (layout->PartitionEntry[i].PartitionType == 0) continue;
    std::uint32_t at = n++;
    while (at > 0 && layout->PartitionEntry[order[at - 1]].StartingOffset > layout->PartitionEntry[i].StartingOffset) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = i;
  }
  std::uint64_t position = BytesPerTrack();
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint32_t i = order[k];
    const DriveLayoutEntry& e = layout->PartitionEntry[i];
    if (position + BytesPerCylinder() < e.StartingOffset) {
      if (!new (mm) CMbrPartitionItem(mm, this, Library(), this, FreeMbrEntry(position, e.StartingOffset - position), 0,
                                      true))
        return FDISK_FAIL(fdr::kNoMemory);
    }
    position = RoundUpCylinder(e.StartingOffset + e.PartitionLength);
    if (IsMbrLinkType(e.PartitionType)) {
      auto* ext = new (mm) CMbrPartitionItem(mm, this, Library(), this, e, i, true);
      if (!ext) return FDISK_FAIL(fdr::kNoMemory);
      if (count >= 4) ZRETURN_IF_ERROR(BuildLogicalItems(ext, layout->PartitionEntry + 4, count - 4));
    } else if (sco[i].DivisionOffset != 0) {
      auto* item = new (mm) CScoPartitionItem(mm, this, Library(), this, e, i, sco[i]);
      if (!item) return FDISK_FAIL(fdr::kNoMemory);
      ZRETURN_IF_ERROR(item->BuildScoSlices());
    } else {
      if (!new (mm) CMbrPartitionItem(mm, this, Library(), this, e, i, true)) return FDISK_FAIL(fdr::kNoMemory);
    }
  }
  if (position + BytesPerCylinder() < DiskBytes()) {
    if (!new (mm) CMbrPartitionItem(mm, this, Library(), this, FreeMbrEntry(position, DiskBytes() - position), 0, true))
      return FDISK_FAIL(fdr::kNoMemory);
  }
  m_pDevice->SetBlockSize(SectorSize());
  m_nModified = 0;
  return 0;
}

FDiskResult CMbrDiskItem::BuildLogicalItems(CMbrPartitionItem* ext, const DriveLayoutEntry* entries,
                                            std::uint32_t count) {
  if (!ext) return FDISK_FAIL(fdr::kBadArgument);
  if (!entries && count) return FDISK_FAIL(fdr::kBadArgument);
  ZYNK::CMemoryManager* mm = m_pMemoryManager;
  std::uint64_t position = ext->Start();
  // The first extended table lies at the extended partition's start; each
  // later one where the previous table's link points.
  std::uint64_t ebr = ext->Start(), nextEbr = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i % 4 == 0 && i > 0) {
      ebr = nextEbr;
      nextEbr = 0;
    }
    const DriveLayoutEntry& e = entries[i];
    if (e.PartitionType == 0) continue;
    if (position + BytesPerCylinder() < e.StartingOffset) {
      if (!new (mm) CMbrPartitionItem(mm, ext, Library(), this, FreeMbrEntry(position, e.StartingOffset - position), 0,
                                      false))
        return FDISK_FAIL(fdr::kNoMemory);
    }
    position = RoundUpCylinder(e.StartingOffset + e.PartitionLength);
    if (IsMbrLinkType(e.PartitionType)) {
      nextEbr = e.StartingOffset;
      continue;
    }
    auto* item = new (mm) CMbrPartitionItem(mm, ext, Library(), this, e, 0, false);
    if (!item) return FDISK_FAIL(fdr::kNoMemory);
    item->m_nEbrOffset = ebr;
  }
  if (position + BytesPerCylinder() < ext->End()) {
    if (!new (mm) CMbrPartitionItem(mm, ext, Library(), this, FreeMbrEntry(position, ext->End() - position), 0, false))
      return FDISK_FAIL(fdr::kNoMemory);
  }
  ext->m_nModified = 0;
  return 0;
}

FDiskResult CMbrDiskItem::CheckItemTree() {
  bool prevFree = false;
  for (CFDiskItem* c = FirstChild(); c; c = c->Next()) {
    CMbrPartitionItem* p = AsMbrPart(c);
    if (!p) return FDISK_FAIL(fdr::kBadArgument);
    if (p->IsFree() && prevFree) return FDISK_FAIL(fdr::kBadArgument);
    prevFree = p->IsFree();
    if (p->IsExtended() ? p->Start() < BytesPerCylinder() : p->Start() < BytesPerTrack())
      return FDISK_FAIL(fdr::kBadArgument);
    if (p->IsFree() && p->FirstChild()) return FDISK_FAIL(fdr::kBadArgument);
    bool first = true, childFree = false;
    std::uint64_t prevStart = 0;
    for (CFDiskItem* g = p->FirstChild(); g; g = g->Next()) {
      CMbrPartitionItem* q = AsMbrPart(g);
      if (!q) continue;  // SCO slices
      if (!first && q->Start() <= prevStart) return FDISK_FAIL(fdr::kBadArgument);
      if (q->IsFree() && childFree) return FDISK_FAIL(fdr::kBadArgument);
      if (q->IsFree() && q->FirstChild()) return FDISK_FAIL(fdr::kBadArgument);
      first = false;
      childFree = q->IsFree();
      prevStart = q->Start();
    }
  }
  return 0;
}

FDiskResult CMbrDiskItem::WriteLayout() {
  ZRETURN_IF_ERROR(CheckItemTree());
  std::uint32_t np, ne, nl;
  Counts(&np, &ne, &nl);
  if (ne > 1 || np > 4) return FDISK_FAIL(fdr::kBadArgument);
  const std::uint32_t bps = SectorSize();
  const std::uint32_t entries = 4 * nl + 8;
  if (DriveLayoutCapacity(m_nLayoutSize) < entries) {
    auto* fresh = static_cast<DriveLayout*>(AllocZero(DriveLayoutSize(entries)));
    if (!fresh) return FDISK_FAIL(fdr::kNoMemory);
    Free(m_pLayout);
    m_pLayout = fresh;
    m_nLayoutSize = DriveLayoutSize(entries);
  }
  std::memset(m_pLayout, 0, m_nLayoutSize);
  DriveLayout* l = m_pLayout;
  for (std::uint32_t i = 0; i < entries; ++i) l->PartitionEntry[i].RewritePartition = 1;

  // Starts of new partitions, cleared once the whole table has been checked.
  CFdBuffer clears(m_pMemoryManager);
  if (!clears.Allocate(8ull * (np + nl + 1))) return FDISK_FAIL(fdr::kNoMemory);
  auto* clearAt = reinterpret_cast<std::uint64_t*>(clears.data());
  std::uint32_t nClear = 0;

  bool slotUsed[4] = {};
  for (CFDiskItem* c = FirstChild(); c; c = c->Next()) {
    CMbrPartitionItem* p = AsMbrPart(c);
    if (p->IsFree()) continue;
    if (p->m_nSlot > 3 || slotUsed[p->m_nSlot]) return FDISK_FAIL(fdr::kBadArgument);
    slotUsed[p->m_nSlot] = true;
    DriveLayoutEntry e = p->m_entry;
    e.HiddenSectors = LODWORD(p->Start() / bps);
    e.RewritePartition = 1;
    l->PartitionEntry[p->m_nSlot] = e;
    if (p->m_entry.RewritePartition && !p->IsExtended()) clearAt[nClear++] = p->Start();
  }

  std::uint32_t groups = 0;
  if (CMbrPartitionItem* ext = Extended()) {
    // Logical partitions in order, each with the table sector that will hold
    // its entry. A known table sector is kept; a new one goes one track in
    // front of its partition. Every table must lie in the gap in front of its
    // partition, so no table ever lands inside a neighbour's data.
    CFdBuffer listBuf(m_pMemoryManager), ebrBuf(m_pMemoryManager);
    if (!listBuf.Allocate(sizeof(void*) * (nl + 1)) || !ebrBuf.Allocate(8ull * (nl + 1)))
      return FDISK_FAIL(fdr::kNoMemory);
    auto** logicals = reinterpret_cast<CMbrPartitionItem**>(listBuf.data());
    auto* ebrs = reinterpret_cast<std::uint64_t*>(ebrBuf.data());
    std::uint32_t k = 0;
    for (CFDiskItem* g = ext->FirstChild(); g; g = g->Next()) {
      CMbrPartitionItem* q = AsMbrPart(g);
      if (q && !q->IsFree()) logicals[k++] = q;
    }
    const bool firstIsLogical = k > 0 && ext->FirstChild() == logicals[0];
    for (std::uint32_t i = 0; i < k; ++i) {
      CMbrPartitionItem* q = logicals[i];
      const std::uint64_t prevEnd = i == 0 ? ext->Start() : logicals[i - 1]->End();
      if (q->End() > ext->End() || q->Start() <= ext->Start()) return FDISK_FAIL(fdr::kBadArgument);
      std::uint64_t ebr;
      if (i == 0 && (firstIsLogical || q->m_nEbrOffset == ext->Start())) {
        ebr = ext->Start();
      } else {
        ebr = q->m_nEbrOffset;
        if (ebr < prevEnd || ebr >= q->Start() || ebr <= ext->Start() || ebr % bps) {
          if (q->Start() < BytesPerTrack()) return FDISK_FAIL(fdr::kBadArgument);
          ebr = q->Start() - BytesPerTrack();
        }
        if (ebr < prevEnd || ebr <= ext->Start()) {
          FDiskTrace("No room for the extended table of the logical partition at 0x%llx\n",
                     static_cast<unsigned long long>(q->Start()));
          return FDISK_FAIL(fdr::kBadArgument);
        }
      }
      ebrs[i] = ebr;
    }
    auto link = [&](std::uint32_t i, DriveLayoutEntry* e) {
      std::memset(e, 0, sizeof *e);
      e->StartingOffset = ebrs[i];
      e->PartitionLength = logicals[i]->End() - ebrs[i];
      e->HiddenSectors = LODWORD((ebrs[i] - ext->Start()) / bps);
      e->PartitionType = kMbrTypeExtended;
      e->RewritePartition = 1;
    };
    std::uint32_t at = 4;
    std::uint32_t from = 0;
    if (k == 0 || ebrs[0] != ext->Start()) {
      // A first table that holds only the link (or nothing, which leaves an
      // empty chain rather than a stale table from before).
      if (k > 0) link(0, &l->PartitionEntry[at]);
      at += 4;
      ++groups;
    }
    for (std::uint32_t i = from; i < k; ++i) {
      CMbrPartitionItem* q = logicals[i];
      DriveLayoutEntry e = q->m_entry;
      e.HiddenSectors = LODWORD((q->Start() - ebrs[i]) / bps);
      e.RewritePartition = 1;
      l->PartitionEntry[at] = e;
      if (q->m_entry.RewritePartition) clearAt[nClear++] = q->Start();
      if (i + 1 < k) link(i + 1, &l->PartitionEntry[at + 1]);
      at += 4;
      ++groups;
    }
  }
  l->PartitionCount = 4 + 4 * groups;
  l->Signature = m_nSignature ? m_nSignature : NewDiskSignature(m_pDevice);

  ZRETURN_IF_ERROR(CheckMbrLayout(m_info, l));
  ZRETURN_IF_ERROR(EnsureMbrBootCode(m_pDevice, m_pMemoryManager, false));
  for (std::uint32_t i = 0; i < nClear; ++i) ZRETURN_IF_ERROR(ClearPartitionStart(m_pDevice, m_pMemoryManager, clearAt[i]));
  FDiskTrace("\nSet new drivelayout...\n");
  DumpDriveLayout(m_info.DiskNumber, l);
  const FDiskResult rc = SetDriveLayoutIn(m_pDevice, m_pMemoryManager, &m_info, l);
  if (rc == 0) m_nSignature = l->Signature;
  return rc;
}

FDiskResult CMbrDiskItem::ReadLayoutIntoBuffer(bool forChange) {
  bool damaged = false;
  ZRETURN_IF_ERROR(ReadDriveLayout(m_pDevice, m_pMemoryManager, &m_info, &m_pLayout, &m_nLayoutSize, &damaged));
  // The items cannot show a chain that loops, overlaps or leaves its
  // partition: a table written from them would lose what lies behind it.
  if (forChange && damaged) return FDISK_FAIL(fdr::kLayoutChanged);
  return 0;
}

FDiskResult CMbrDiskItem::ValidateLayout() {
  ZRETURN_IF_ERROR(ReadLayoutIntoBuffer());
  const DriveLayout* l = m_pLayout;
  CMbrPartitionItem* ext = Extended();
  auto findItem = [](CFDiskItem* parent, std::uint64_t start, std::uint64_t length) {
    for (CFDiskItem* c = parent ? parent->FirstChild() : nullptr; c; c = c->Next()) {
      CMbrPartitionItem* p = AsMbrPart(c);
      if (p && !p->IsFree() && p->Start() == start && p->Length() == length) return true;
    }
    return false;
  };
  const std::uint32_t count = l->PartitionCount;
  for (std::uint32_t i = 0; i < count; ++i) {
    const DriveLayoutEntry& e = l->PartitionEntry[i];
    if (e.PartitionType == 0) continue;
    if (i < 4) {
      if (!findItem(this, e.StartingOffset, e.PartitionLength)) return FDISK_FAIL(fdr::kLayoutChanged);
    } else if (!IsMbrLinkType(e.PartitionType)) {
      if (!findItem(ext, e.StartingOffset, e.PartitionLength)) return FDISK_FAIL(fdr::kLayoutChanged);
    }
  }
  auto findEntry = [&](bool primary, std::uint64_t start, std::uint64_t length) {
    for (std::uint32_t i = primary ? 0 : 4; i < (primary ? (count < 4 ? count : 4) : count); ++i) {
      const DriveLayoutEntry& e = l->PartitionEntry[i];
      if (e.PartitionType != 0 && (primary || !IsMbrLinkType(e.PartitionType)) && e.StartingOffset == start &&
          e.PartitionLength == length)
        return true;
    }
    return false;
  };
  for (CFDiskItem* c = FirstChild(); c; c = c->Next()) {
    CMbrPartitionItem* p = AsMbrPart(c);
    if (!p || p->IsFree()) continue;
    if (!findEntry(true, p->Start(), p->Length())) return FDISK_FAIL(fdr::kLayoutChanged);
    if (!p->IsExtended()) continue;
    for (CFDiskItem* g = p->FirstChild(); g; g = g->Next()) {
      CMbrPartitionItem* q = AsMbrPart(g);
      if (q && !q->IsFree() && !findEntry(false, q->Start(), q->Length())) return FDISK_FAIL(fdr::kLayoutChanged);
    }
  }
  return 0;
}

FDiskResult CMbrDiskItem::CreatePartition(CMbrPartitionItem* f, const CreatePartitionRequest& request,
                                          DriveLayoutEntry* out, std::uint32_t* outSlot) {
  if (!f) return FDISK_FAIL(fdr::kBadArgument);
  if (!f->IsFree()) return FDISK_FAIL(fdr::kNotFreeSpace);
  ZRETURN_IF_ERROR(ValidateLayout());
  std::uint32_t np, ne, nl;
  Counts(&np, &ne, &nl);
  const std::uint32_t kind = request.kind;
  const bool inside = !f->IsPrimaryArea();
  if (inside) {
    if (kind != kKindLogical) return FDISK_FAIL(fdr::kBadArgument);
  } else {
    if (kind != kKindPrimary && kind != kKindExtended) return FDISK_FAIL(fdr::kBadArgument);
    if (np >= 4) return FDISK_FAIL(fdr::kNoPrimarySlot);
    if (kind == kKindExtended && ne > 0) return FDISK_FAIL(fdr::kExtendedExists);
  }
  CMbrPartitionItem* ext = inside ? AsMbrPart(f->Parent()) : nullptr;
  DriveLayoutEntry entry = f->m_entry;
  std::uint32_t slot = f->m_nSlot;
  const std::uint64_t s = f->Start(), length = f->Length();
  std::uint64_t r = 0;
  if (request.offset != 0) {
    const std::uint64_t wanted = s + request.offset;
    if (wanted < s) return FDISK_FAIL(fdr::kBadArgument);
    const std::uint64_t ns = RoundDownCylinder(wanted);
    r = ns > s ? ns - s : 0;
    if (r > length) return FDISK_FAIL(fdr::kBadArgument);
    if (r < BytesPerCylinder()) r = 0;
  }
  std::uint64_t start = s + r, remaining = length - r;
  auto raiseTo = [&](std::uint64_t bound) -> bool {
    if (start >= bound) return true;
    if (bound - start >= remaining) return false;
    remaining -= bound - start;
    start = bound;
    return true;
  };
  std::uint8_t type = 4;
  if (kind == kKindPrimary) {
    if (!raiseTo(BytesPerTrack())) return FDISK_FAIL(fdr::kBadArgument);
  } else if (kind == kKindExtended) {
    if (!raiseTo(BytesPerCylinder())) return FDISK_FAIL(fdr::kBadArgument);
    type = kMbrTypeExtended;
  } else {
    if (remaining <= BytesPerTrack()) return FDISK_FAIL(fdr::kBadArgument);
    start += BytesPerTrack();
    remaining -= BytesPerTrack();
  }
  if (kind != kKindLogical) {
    bool used[4] = {};
    for (CFDiskItem* c = FirstChild(); c; c = c->Next()) {
      CMbrPartitionItem* p = AsMbrPart(c);
      if (!p || p->IsFree()) continue;
      if (p->m_nSlot > 3 || used[p->m_nSlot]) return FDISK_FAIL(fdr::kBadArgument);
      used[p->m_nSlot] = true;
    }
    slot = 4;
    for (std::uint32_t i = 0; i < 4 && slot == 4; ++i)
      if (!used[i]) slot = i;
    if (slot == 4) return FDISK_FAIL(fdr::kBadArgument);
  }
  const std::uint64_t size = request.size ? static_cast<std::uint64_t>(request.size)
                                          : static_cast<std::uint64_t>(request.sizeMiB) * kBytesPerMiB;
  if (size == 0) return FDISK_FAIL(fdr::kBadArgument);
  const std::uint64_t end = RoundDownCylinder(start + size + BytesPerCylinder() / 2);
  std::uint64_t newLength = end > start ? end - start : size - size % SectorSize();
  if (newLength > remaining) newLength = remaining;
  newLength -= newLength % SectorSize();
  if (newLength == 0) return FDISK_FAIL(fdr::kBadArgument);

  entry.StartingOffset = start;
  entry.PartitionLength = newLength;
  entry.PartitionType = type;
  entry.BootIndicator = 0;
  entry.RecognizedPartition = kind == kKindExtended ? 0 : 1;
  entry.RewritePartition = 1;
  const std::uint64_t newEnd = start + newLength;
  std::uint64_t bound = f->Next() ? AsMbrPart(f->Next())->Start() : ext ? ext->End() : DiskBytes();
  std::uint64_t gap = bound > newEnd ? bound - newEnd : 0;
  if (gap < BytesPerCylinder()) gap = 0;

  const DriveLayoutEntry savedEntry = f->m_entry;
  const std::uint32_t savedSlot = f->m_nSlot;
  const std::uint64_t savedEbr = f->m_nEbrOffset;
  CFreeSpaceSplit<CMbrPartitionItem> split;
  const bool primary = f->IsPrimaryArea();
  ZRETURN_IF_ERROR(split.Make(
      [&](std::uint64_t at, std::uint64_t length) { return NewFreeItem(nullptr, at, length, primary); }, s, r, newEnd,
      gap));
  f->m_entry = entry;
  f->m_nSlot = slot;
  if (inside) f->m_nEbrOffset = start - BytesPerTrack();
  split.Insert(f);
  const FDiskResult rc = WriteLayout();
  if (rc) {
    split.Undo();
    f->m_entry = savedEntry;
    f->m_nSlot = savedSlot;
    f->m_nEbrOffset = savedEbr;
    return rc;
  }
  if (out) *out = entry;
  if (outSlot) *outSlot = slot;
  CFDiskItem::ReleaseSubtree(f, true);
  SetModified();
  return 0;
}

FDiskResult CMbrDiskItem::DeletePartition(CMbrPartitionItem* item) {
  if (!item || item->IsFree()) return FDISK_FAIL(fdr::kBadArgument);
  ZRETURN_IF_ERROR(ValidateLayout());
  if (item->IsExtended()) {
    // Deleting the container would drop every logical partition from the table.
    for (CFDiskItem* g = item->FirstChild(); g; g = g->Next())
      if (AsMbrPart(g) && !AsMbrPart(g)->IsFree()) return FDISK_FAIL(fdr::kBadArgument);
  }
  CFDiskItem* parent = item->Parent();
  CFreeSpaceMerge<CMbrPartitionItem> merge(item, AsMbrPart(item->Prev()), AsMbrPart(item->Next()));

  // Children (free space of an extended partition) leave while the table is written.
  CFDiskItem* children[64];
  std::uint32_t nChildren = 0;
  while (item->FirstChild() && nChildren < 64) {
    children[nChildren] = item->FirstChild();
    children[nChildren++]->Unlink();
  }
  if (item->FirstChild()) {
    for (std::uint32_t i = 0; i < nChildren; ++i) children[i]->AppendTo(item);
    return FDISK_FAIL(fdr::kBadArgument);
  }
  merge.Apply(FreeMbrEntry(item->Start(), item->Length()));
  const FDiskResult rc = WriteLayout();
  if (rc) {
    merge.Undo();
    for (std::uint32_t i = 0; i < nChildren; ++i) children[i]->AppendTo(item);
    return rc;
  }
  if (merge.InPlace()) {
    if (CMbrPartitionItem* pp = AsMbrPart(parent))
      pp->m_nModified = 1;
    else
      SetModified();
  }
  for (std::uint32_t i = 0; i < nChildren; ++i) children[i]->AppendTo(item);
  merge.Finish();
  return 0;
}

FDiskResult CMbrDiskItem::ResizeAndMove(CMbrPartitionItem* item, const std::uint64_t* request, bool query,
                                        std::uint64_t* outStart, std::uint64_t* outLength) {
  if (!item) return FDISK_FAIL(fdr::kBadArgument);
  if (item->IsFree()) {
    FDiskTrace("Impossible to resize free block\n");
    return FDISK_FAIL(fdr::kBadArgument);
  }
  CMbrPartitionItem* p = AsMbrPart(item->Prev());
  CMbrPartitionItem* n = AsMbrPart(item->Next());
  const bool inside = !item->IsPrimaryArea();
  CMbrPartitionItem* ext = inside ? AsMbrPart(item->Parent()) : nullptr;
  if (inside && !ext) return FDISK_FAIL(fdr::kBadArgument);
  const std::uint64_t areaEnd = inside ? ext->End() : DiskBytes();
  std::uint64_t s, l;
  if (request) {
    s = request[0] == ~0ull ? item->Start() : request[0];
    l = request[1];
  } else {
    s = item->Start();
    l = !n ? areaEnd - s : n->IsFree() ? n->End() - s : item->Length();
  }
  if (s == item->Start() && l == item->Length()) {
    if (outStart) *outStart = s;
    if (outLength) *outLength = l;
    return 0;
  }
  if (!query)
    FDiskTrace("ResizeAndMove mbr partition: 0x%llx 0x%llx => 0x%llx 0x%llx\n",
               static_cast<unsigned long long>(item->Start()), static_cast<unsigned long long>(item->Length()),
               static_cast<unsigned long long>(s), static_cast<unsigned long long>(l));
  if (s + l < s) return FDISK_FAIL(fdr::kBadArgument);
  std::uint64_t b = 0;
  if (s != item->Start()) {
    // The extended table in front of the logical partitions stays where it
    // is, so the container's start does not move.
    if (item->IsExtended()) return FDISK_FAIL(fdr::kBadArgument);
    s = s < item->Start() ? RoundDownCylinder(s) : RoundUpCylinder(s);
    if (p) {
      b = p->IsFree() ? p->Start() : p->End();
    } else if (inside) {
      b = ext->Start() + BytesPerTrack();
    } else {
      std::uint32_t children = 0;
      for (CFDiskItem* c = FirstChild(); c; c = c->Next()) ++children;
      b = (m_info.MediaType == kMediaRemovable && children <= 1) ? 0 : BytesPerTrack();
    }
    std::uint64_t lowest = b;
    // A logical partition never starts at or before its own extended table.
    if (inside) {
      const std::uint64_t ebr = item->m_nEbrOffset ? item->m_nEbrOffset : ext->Start();
      if (lowest < ebr + BytesPerTrack()) lowest = ebr + BytesPerTrack();
    }
    if (s < lowest) s = lowest;
  }
  std::uint64_t e = s + l;
  const std::uint64_t u = n ? (n->IsFree() ? n->End() : n->Start()) : areaEnd;
  if (e != item->End()) e = e < item->End() ? RoundDownCylinder(e) : RoundUpCylinder(e);
  if (e > u) e = u;
  if (e > DiskBytes()) e = DiskBytes();
  if (item->IsExtended()) {
    // The container must keep every logical partition inside it.
    for (CFDiskItem* g = item->FirstChild(); g; g = g->Next()) {
      CMbrPartitionItem* q = AsMbrPart(g);
      if (q && !q->IsFree() && q->End() > e) return FDISK_FAIL(fdr::kBadArgument);
    }
  }
  if (e <= s) return FDISK_FAIL(fdr::kBadArgument);
  if (outStart) *outStart = s;
  if (outLength) *outLength = e - s;
  if (query) return 0;

  ZRETURN_IF_ERROR(ReadLayoutIntoBuffer());
  FDiskTrace("\nOriginal drivelayout...\n");
  DumpDriveLayout(m_info.DiskNumber, m_pLayout);
  DriveLayoutEntry* entry = FindMbrEntryByExtent(m_pLayout, !inside, item->Start(), item->Length());
  if (!entry) return FDISK_FAIL(fdr::kBadArgument);
  entry->StartingOffset = s;
  entry->PartitionLength = e - s;
  entry->RewritePartition = 1;
  if (inside && item->m_nEbrOffset && item->m_nEbrOffset != ext->Start()) {
    // The link to this partition's table ends where the partition ends.
    for (std::uint32_t i = 4; i < m_pLayout->PartitionCount; ++i) {
      DriveLayoutEntry& k = m_pLayout->PartitionEntry[i];
      if (IsMbrLinkType(k.PartitionType) && k.StartingOffset == item->m_nEbrOffset &&
          k.StartingOffset + k.PartitionLength == item->End()) {
        k.PartitionLength = e - k.StartingOffset;
        k.RewritePartition = 1;
      }
    }
  }
  FDiskTrace("\nSet new drivelayout...\n");
  DumpDriveLayout(m_info.DiskNumber, m_pLayout);
  ZRETURN_IF_ERROR(SetDriveLayoutIn(m_pDevice, m_pMemoryManager, &m_info, m_pLayout));

  CFDiskItem* parent = item->Parent();
  const bool primary = item->IsPrimaryArea();
  return SettleAfterMove(item, p, n, b, s, e, u, BytesPerCylinder(), [&](std::uint64_t at, std::uint64_t length) {
    return NewFreeItem(parent, at, length, primary) != nullptr;
  });
}

FDiskResult CMbrDiskItem::GrowPartition(CMbrPartitionItem* item, std::uint64_t newLength) {
  if (!item || item->IsFree()) return FDISK_FAIL(fdr::kBadArgument);
  FDiskTrace("Try to grow partition %u to %llu bytes\n", static_cast<unsigned>(item->m_entry.PartitionNumber),
             static_cast<unsigned long long>(newLength));
  if (newLength < item->Length()) return FDISK_FAIL(fdr::kBadArgument);
  const std::uint64_t end = RoundDownCylinder(item->Start() + newLength);
  if (end < item->End()) return FDISK_FAIL(fdr::kBadArgument);
  bool rewrite = false;
  const FDiskResult rc = AskDeviceToGrow(m_pDevice, item->m_entry.PartitionNumber, end - item->End(), &rewrite);
  if (rc) {
    if (rewrite) ZRETURN_IF_ERROR(WriteLayout());
    return rc;
  }
  ZRETURN_IF_ERROR(ReadLayoutIntoBuffer());
  DriveLayoutEntry* e = FindMbrEntryByNumber(m_pLayout, item->IsPrimaryArea(), item->Start(),
                                             item->m_entry.PartitionNumber);
  if (e && e->PartitionLength > item->Length())
    return TakeGrowth(this, item, &CFDiskItem::AsMbrPartition, e->PartitionLength);
  return 0;
}

FDiskResult CMbrDiskItem::SetPartitionType(CMbrPartitionItem* item, std::uint8_t type) {
  if (!item || item->IsFree() || type == 0) return FDISK_FAIL(fdr::kBadArgument);
  // A data partition given a link type (or a container losing it) would
  // change how the chain is read and lose logical partitions.
  if (IsMbrLinkType(type) != item->IsExtended()) return FDISK_FAIL(fdr::kBadArgument);
  ZRETURN_IF_ERROR(ReadLayoutIntoBuffer());
  FDiskTrace("\nOriginal drivelayout...\n");
  DumpDriveLayout(m_info.DiskNumber, m_pLayout);
  DriveLayoutEntry* e = FindMbrEntryByExtent(m_pLayout, item->IsPrimaryArea(), item->Start(), item->Length());
  if (!e) return FDISK_FAIL(fdr::kBadArgument);
  if (e->PartitionType != type) {
    e->PartitionType = type;
    e->RewritePartition = 1;
    ZRETURN_IF_ERROR(SetDriveLayoutIn(m_pDevice, m_pMemoryManager, &m_info, m_pLayout));
    item->m_entry.PartitionType = type;
    item->Notify(kItemEventChanged, 0);
  }
  return 0;
}

FDiskResult CMbrDiskItem::Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                                  std::uint32_t outputLength, std::uint32_t* returned) {
  switch (code) {
    case fdcmd::kInfo: {
      std::uint8_t data[112];
      std::memcpy(data, &m_info, sizeof m_info);
      zbits::PutLE32(data + 108, m_nSignature);
      return PutInfo(fdkind::kMbrDisk, data, sizeof data, output, outputLength, returned);
    }
    case fdcmd::kReload: {
      ReleaseChildren(this, true);
      FDiskResult rc = ReadLayoutIntoBuffer(false);
      if (rc == 0) rc = LoadLayout(m_pLayout);
      return rc;
    }
    case fdcmd::kModified: return PutU32(m_nModified, output, outputLength, returned);
    case fdcmd::kDiskNumber: return PutU32(m_info.DiskNumber, output, outputLength, returned);
    case fdcmd::kBytesPerSector: return PutU32(m_info.BytesPerSector, output, outputLength, returned);
    case fdcmd::kExtent: return PutExtent(0, DiskBytes(), m_info.DiskNumber, output, outputLength, returned);
    case 21:
    case 25: return PutU32(0, output, outputLength, returned);
    case 22:
    case 26: return FDISK_FAIL(fdr::kBadArgument);
    case 23:
    case 27: {
      std::uint32_t np, ne, nl;
      Counts(&np, &ne, &nl);
      return PutU32(np == 0 && nl == 0 ? 1 : 0, output, outputLength, returned);
    }
    case fdcmd::kConvertToGpt: {
      CFDisk* library = Library();
      CFDiskDevice* device = m_pDevice;
      const DriveInfo info = m_info;
      FDiskResult rc = FormatGpt(device, m_pMemoryManager, &info);
      if (rc == 0 && library && library->Root()) rc = library->Root()->ReloadDisk(device, info, this);
      return rc;
    }
    case fdcmd::kConvertToDynamic: {
      // The item goes with its subtree: the disk is another one now.
      const FDiskResult rc = ConvertToDynamicLayout(m_pDevice, m_pMemoryManager, &m_info);
      if (rc == 0) ReleaseSubtree(this, true);
      return rc;
    }
    default: return FDISK_FAIL(fdr::kUnknownControl);
  }
}

// ---- CMbrPartitionItem --------------------------------------------------------------

CMbrPartitionItem::CMbrPartitionItem(ZYNK::CMemoryManager* manager, CFDiskItem* parent, CFDisk* library,
                                     CMbrDiskItem* disk, const DriveLayoutEntry& entry, std::uint32_t slot,
                                     bool primary)
    : CFDiskItem(manager, parent, library), m_entry(entry), m_nSlot(slot), m_pDisk(disk), m_bPrimary(primary) {}

CFDiskDevice* CMbrPartitionItem::GetDiskDevice() { return Parent() ? Parent()->GetDiskDevice() : nullptr; }

std::uint32_t CMbrPartitionItem::Kind() const {
  if (!IsPrimaryArea()) return fdkind::kMbrLogical;
  return IsExtended() ? fdkind::kMbrExtended : fdkind::kMbrPrimary;
}

FDiskResult CMbrPartitionItem::OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) {
  CFDiskDevice* device = GetDiskDevice();
  if (!device) return FDISK_FAIL(fdr::kBadArgument);
  return CreatePrtRWBlock(device, m_pMemoryManager, Start(), Length(), readOnly != 0, out);
}

FDiskResult CMbrPartitionItem::Control(std::uint32_t code, const void* input, std::uint32_t inputLength,
                                       void* output, std::uint32_t outputLength, std::uint32_t* returned) {
  CMbrDiskItem* disk = m_pDisk;
  if (!disk) return FDISK_FAIL(fdr::kBadArgument);
  const std::uint32_t bps = disk->SectorSize();
  switch (code) {
    case fdcmd::kInfo: {
      std::uint8_t data[36];
      std::memcpy(data, &m_entry, 32);
      zbits::PutLE32(data + 32, m_nSlot);
      return PutInfo(Kind(), data, sizeof data, output, outputLength, returned);
    }
    case fdcmd::kReload: {
      ReleaseChildren(this, true);
      if (!IsExtended()) return 0;
      DriveLayout* l = nullptr;
      std::uint32_t size = 0;
      FDiskResult rc = ReadDriveLayout(disk->GetDiskDevice(), m_pMemoryManager, &disk->Info(), &l, &size);
      if (rc == 0 && l->PartitionCount > 4) rc = disk->BuildLogicalItems(this, l->PartitionEntry + 4, l->PartitionCount - 4);
      Free(l);
      return rc;
    }
    case fdcmd::kModified: return PutU32(m_nModified, output, outputLength, returned);
    case fdcmd::kDiskNumber: return PutU32(disk->Info().DiskNumber, output, outputLength, returned);
    case fdcmd::kBytesPerSector: return PutU32(disk->Info().BytesPerSector, output, outputLength, returned);
    case fdcmd::kStartSector:
      return PutStartSector(Start() / bps, disk->Info().DiskNumber, output, outputLength, returned);
    case fdcmd::kLargestSize:
    case fdcmd::kResizeMove:
    case fdcmd::kResizeMoveQuery:
      return ResizeMoveControl(disk, this, code, input, inputLength, output, outputLength, returned);
    case fdcmd::kGrow:
      if (!ReadInput(input, inputLength, 8)) return FDISK_FAIL(fdr::kBufferTooSmall);
      return disk->GrowPartition(this, zbits::GetLE64(input));
    case fdcmd::kHasType: return PutU32(1, output, outputLength, returned);
    case fdcmd::kSetType:
      if (!ReadInput(input, inputLength, 1)) return FDISK_FAIL(fdr::kBufferTooSmall);
      return disk->SetPartitionType(this, *static_cast<const std::uint8_t*>(input));
    case fdcmd::kCreateOptions: {
      if (!IsFree()) return FDISK_FAIL(fdr::kDriverBadParameters);
      if (!output || outputLength < 6) return FDISK_FAIL(fdr::kBufferTooSmall);
      auto* o = static_cast<std::uint8_t*>(output);
      std::memset(o, 0, 6);
      o[0] = 1;
      if (IsPrimaryArea()) {
        std::uint32_t used = 0;
        bool ext = false;
        for (CFDiskItem* c = disk->FirstChild(); c; c = c->Next()) {
          CMbrPartitionItem* p = c->AsMbrPartition();
          if (p && !p->IsFree()) {
            ++used;
            ext = ext || p->IsExtended();
          }
        }
        o[2] = used < 4;
        o[3] = !ext;
      } else {
        o[4] = 1;
      }
      SetReturned(returned, 6);
      return 0;
    }
    case fdcmd::kSizeLimits: {
      if (!input || inputLength < 4) return FDISK_FAIL(fdr::kBadArgument);
      if (zbits::GetLE32(input) > 2) return FDISK_FAIL(fdr::kBadArgument);
      if (!output || outputLength < 16) return FDISK_FAIL(fdr::kBufferTooSmall);
      const std::uint64_t start = disk->RoundUpCylinder(Start());
      const std::uint64_t end = disk->RoundDownCylinder(End());
      std::uint64_t minimum = 0, maximum = 0;
      if (end >= start + kBytesPerMiB) {
        maximum = end - start;
        minimum = disk->BytesPerCylinder() < maximum ? disk->BytesPerCylinder() : maximum;
      }
      zbits::PutLE64(output, minimum);
      zbits::PutLE64(static_cast<std::uint8_t*>(output) + 8, maximum);
      SetReturned(returned, 16);
      return 0;
    }
    case fdcmd::kCreate: {
      if (!IsFree()) return FDISK_FAIL(fdr::kNotFreeSpace);
      CreatePartitionRequest request;
      if (!input || !LoadRecord(request, input, inputLength)) return FDISK_FAIL(fdr::kBufferTooSmall);
      DriveLayoutEntry created;
      std::uint32_t slot = 0;
      const bool hasOut = output && outputLength >= 140;
      ZRETURN_IF_ERROR(disk->CreatePartition(this, request, &created, &slot));  // releases this item
      if (hasOut) {
        DriveLayoutExEntry ex;
        LayoutEntryToEx(created, &ex);
        std::memcpy(output, &ex, sizeof ex);
        SetReturned(returned, 140);
      }
      return 0;
    }
    case fdcmd::kCanDelete: {
      std::uint32_t can = 1;
      if (IsExtended())
        for (CFDiskItem* g = FirstChild(); g; g = g->Next())
          if (g->AsMbrPartition() && !g->AsMbrPartition()->IsFree()) can = 0;
      return PutU32(can, output, outputLength, returned);
    }
    case fdcmd::kDelete: return disk->DeletePartition(this);
    case fdcmd::kExtent: return PutExtent(Start(), Length(), disk->Info().DiskNumber, output, outputLength, returned);
    case fdcmd::kMapSectors:
      return PutMappedSectors(Start() / bps, disk->Info().DiskNumber, input, inputLength, output, outputLength,
                              returned);
    default: return FDISK_FAIL(fdr::kBadArgument);
  }
}
