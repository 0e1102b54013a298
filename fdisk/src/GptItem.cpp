// The GPT disk item and its partition items.
#include "fdisk/src/GptItem.h"

#include <algorithm>
#include <cstring>

#include "fdisk/src/FDiskApi.h"
#include "fdisk/src/MbrRecords.h"
#include "fdisk/src/TableItemOps.h"
#include "fdisk/src/TableIo.h"

namespace {

CGptPartitionItem* AsGptPart(CFDiskItem* item) { return item ? item->AsGptPartition() : nullptr; }

DriveLayoutExEntry FreeGptEntry(std::uint64_t start, std::uint64_t length) {
  DriveLayoutExEntry e{};
  e.PartitionStyle = kStyleGpt;
  e.StartingOffset = start;
  e.PartitionLength = length;
  return e;
}

std::uint32_t CountGptPartitions(const DriveLayoutEx* l) {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < l->PartitionCount; ++i) n += !GuidEmpty(l->PartitionEntry[i].Gpt.PartitionType);
  return n;
}
}  // namespace

bool CGptPartitionItem::IsFree() const { return GuidEmpty(m_entry.Gpt.PartitionType); }

CGptDiskItem::CGptDiskItem(ZYNK::CMemoryManager* manager, CFDiskItem* parent, CFDisk* library, CFDiskDevice* device,
                           const DriveInfo& info)
    : CFDiskItem(manager, parent, library), m_pDevice(device), m_info(info) {
  TrackAndCylinderBytes(info, SectorSize(), &m_nBytesPerTrack, &m_nBytesPerCylinder);
}

CGptDiskItem::~CGptDiskItem() {
  Free(m_pLayout);
  Free(m_pRetainedMbr);
}

std::uint32_t CGptDiskItem::SectorSize() const {
  const std::uint32_t s = TableSectorSize(m_info);
  return s ? s : 512;
}

std::uint64_t CGptDiskItem::DiskBytes() const { return static_cast<std::uint64_t>(m_info.TotalSectors) * SectorSize(); }

std::uint64_t CGptDiskItem::RoundSector(std::uint64_t v, bool up) const {
  const std::uint64_t s = SectorSize();
  return up && v % s ? v + (s - v % s) : v - v % s;
}

CGptPartitionItem* CGptDiskItem::NewFreeItem(CFDiskItem* parent, std::uint64_t start, std::uint64_t length) {
  ZYNK::CMemoryManager* mm = m_pMemoryManager;
  return new (mm) CGptPartitionItem(mm, parent, Library(), FreeGptEntry(start, length));
}

std::uint32_t CGptDiskItem::UsedChildren() const {
  std::uint32_t n = 0;
  for (CFDiskItem* c = FirstChild(); c; c = c->Next())
    if (AsGptPart(c) && !AsGptPart(c)->IsFree()) ++n;
  return n;
}

FDiskResult CGptDiskItem::OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) {
  return CreatePrtRWBlock(m_pDevice, m_pMemoryManager, 0, DiskBytes(), readOnly != 0, out);
}

FDiskResult CGptDiskItem::ReadLayoutIntoBuffer() {
  return QueryDriveLayoutEx(m_pDevice, m_pMemoryManager, &m_info, &m_pLayout, &m_nLayoutSize);
}

FDiskResult CGptDiskItem::LoadLayout(const DriveLayoutEx* layout) {
  if (!layout) return FDISK_FAIL(fdr::kBadArgument);
  if (layout->PartitionStyle != kStyleGpt) return FDISK_FAIL(fdr::kDriverBadParameters);
  m_diskId = layout->Gpt.DiskId;
  m_nStartingUsableOffset = layout->Gpt.StartingUsableOffset;
  m_nUsableLength = layout->Gpt.UsableLength;
  m_nMaxPartitionCount = layout->Gpt.MaxPartitionCount;
  if (layout != m_pLayout) {
    // Keep the layout the items were built from (the header values of the
    // next write come from it).
    const std::uint32_t size = DriveLayoutExSize(layout->PartitionCount);
    auto* copy = static_cast<DriveLayoutEx*>(AllocZero(size));
    if (!copy) return FDISK_FAIL(fdr::kNoMemory);
    std::memcpy(copy, layout, size);
    Free(m_pLayout);
    m_pLayout = copy;
    m_nLayoutSize = size;
    layout = m_pLayout;
  }
  Free(m_pRetainedMbr);
  m_pRetainedMbr = nullptr;
  m_nRetainedSize = 0;
  m_nRetained = 0;
  if (ReadDriveLayout(m_pDevice, m_pMemoryManager, &m_info, &m_pRetainedMbr, &m_nRetainedSize) == 0 &&
      IsRetainedView(m_pRetainedMbr, layout)) {
    m_nRetained = 1;
    FDiskTrace("Retained Gpt layout:\n");
    DumpDriveLayout(m_info.DiskNumber, m_pRetainedMbr);
  } else {
    Free(m_pRetainedMbr);
    m_pRetainedMbr = nullptr;
    m_nRetainedSize = 0;
  }
  ZYNK::CMemoryManager* mm = m_pMemoryManager;
  std::uint64_t position = UsableStart();
  for (std::uint32_t i = 0; i < layout->PartitionCount; ++i) {
    const DriveLayoutExEntry& e = layout->PartitionEntry[i];
    if (e.PartitionStyle != kStyleGpt || GuidEmpty(e.Gpt.PartitionType)) continue;
    if (position + kBytesPerMiB < e.StartingOffset) {
      if (!new (mm) CGptPartitionItem(mm, this, Library(), FreeGptEntry(position, e.StartingOffset - position)))
        return FDISK_FAIL(fdr::kNoMemory);
    }
    if (!new (mm) CGptPartitionItem(mm, this, Library(), e)) return FDISK_FAIL(fdr::kNoMemory);
    // Every entry gets its item, also one that overlaps another or leaves
    // the usable area: a table is never shown with an entry missing.
    position = std::max(position, e.StartingOffset + e.PartitionLength);
  }
  if (position + kBytesPerMiB <= UsableEnd()) {
    if (!new (mm) CGptPartitionItem(mm, this, Library(), FreeGptEntry(position, UsableEnd() - position)))
      return FDISK_FAIL(fdr::kNoMemory);
  }
  m_nModified = 0;
  return 0;
}

FDiskResult CGptDiskItem::ValidateLayout() {
  ZRETURN_IF_ERROR(ReadLayoutIntoBuffer());
  const DriveLayoutEx* l = m_pLayout;
  if (l->PartitionStyle != kStyleGpt) return FDISK_FAIL(fdr::kLayoutChanged);
  for (std::uint32_t i = 0; i < l->PartitionCount; ++i) {
    const DriveLayoutExEntry& e = l->PartitionEntry[i];
    if (e.PartitionStyle != kStyleGpt) return FDISK_FAIL(fdr::kLayoutChanged);
    if (GuidEmpty(e.Gpt.PartitionType)) continue;
    bool found = false;
    for (CFDiskItem* c = FirstChild(); c && !found; c = c->Next()) {
      CGptPartitionItem* p = AsGptPart(c);
      found = p && !p->IsFree() && p->Start() == e.StartingOffset && p->Length() == e.PartitionLength;
    }
    if (!found) return FDISK_FAIL(fdr::kLayoutChanged);
  }
  for (CFDiskItem* c = FirstChild(); c; c = c->Next()) {
    CGptPartitionItem* p = AsGptPart(c);
    if (!p || p->IsFree()) continue;
    bool found = false;
    for (std::uint32_t i = 0; i < l->PartitionCount && !found; ++i) {
      const DriveLayoutExEntry& e = l->PartitionEntry[i];
      found = !GuidEmpty(e.Gpt.PartitionType) && e.StartingOffset == p->Start() && e.PartitionLength == p->Length();
    }
    if (!found) return FDISK_FAIL(fdr::kLayoutChanged);
  }
  return 0;
}

FDiskResult CGptDiskItem::WriteLayout() {
  const std::uint32_t n = UsedChildren();
  if (n > 128) return FDISK_FAIL(fdr::kBadArgument);
  const std::uint32_t need = DriveLayoutExSize(n);
  CFdBuffer buf(m_pMemoryManager);
  if (!buf.Allocate(need)) return FDISK_FAIL(fdr::kNoMemory);
  DriveLayoutEx* l = StartDriveLayoutEx(buf.data(), buf.size(), n);
  if (!l) return FDISK_FAIL(fdr::kNoMemory);
  l->PartitionStyle = kStyleGpt;
  l->PartitionCount = n;
  l->Gpt.DiskId = m_diskId;
  l->Gpt.StartingUsableOffset = m_nStartingUsableOffset;
  l->Gpt.UsableLength = m_nUsableLength;
  l->Gpt.MaxPartitionCount = m_nMaxPartitionCount;
  std::uint64_t clears[128];
  std::uint32_t nClear = 0, k = 0;
  for (CFDiskItem* c = FirstChild(); c; c = c->Next()) {
    CGptPartitionItem* p = AsGptPart(c);
    if (!p || p->IsFree()) continue;
    DriveLayoutExEntry e = p->m_entry;
    e.PartitionStyle = kStyleGpt;
    e.RewritePartition = 1;
    l->PartitionEntry[k++] = e;
    if (p->m_entry.RewritePartition) clears[nClear++] = p->Start();
  }
  ZRETURN_IF_ERROR(CheckGptLayout(m_info, l));

  if (m_nRetained && n <= 4) {
    ZRETURN_IF_ERROR(ReadDriveLayout(m_pDevice, m_pMemoryManager, &m_info, &m_pRetainedMbr, &m_nRetainedSize));
    DriveLayout* mbr = m_pRetainedMbr;
    if (mbr->PartitionCount == 4 && m_nRetainedSize >= 136) {
      bool changed = false;
      for (int i = 0; i < 4; ++i) {
        DriveLayoutEntry& e = mbr->PartitionEntry[i];
        if (e.PartitionType == 0) continue;
        bool match = false;
        for (std::uint32_t j = 0; j < n; ++j)
          match = match || (l->PartitionEntry[j].StartingOffset == e.StartingOffset &&
                            l->PartitionEntry[j].PartitionLength == e.PartitionLength);
        if (!match) {
          std::memset(&e, 0, sizeof e);
          e.RewritePartition = 1;
          changed = true;
        }
      }
      for (std::uint32_t j = 0; j < n && j < 4; ++j) {
        const DriveLayoutExEntry& g = l->PartitionEntry[j];
        bool shown = false;
        for (int i = 0; i < 4; ++i)
          shown = shown || (mbr->PartitionEntry[i].PartitionType != 0 &&
                            mbr->PartitionEntry[i].StartingOffset == g.StartingOffset &&
                            mbr->PartitionEntry[i].PartitionLength == g.PartitionLength);
        if (shown) continue;
        int slot = -1;
        for (int i = 0; i < 4 && slot < 0; ++i)
          if (mbr->PartitionEntry[i].PartitionType == 0) slot = i;
        if (slot < 0) break;
        ShowInRetainedMbr(&mbr->PartitionEntry[slot], slot, g, SectorSize());
        changed = true;
        if (slot == 3) break;
      }
      if (!IsRetainedView(mbr, l)) m_nRetained = 0;
      if (changed) {
        if (!m_nRetained) {
          std::memset(mbr->PartitionEntry, 0, 4 * sizeof(DriveLayoutEntry));
          MakeProtectiveEntry(m_info, &mbr->PartitionEntry[0]);
          for (int i = 1; i < 4; ++i) mbr->PartitionEntry[i].RewritePartition = 1;
          FDiskTrace("\nRemove retained mbr. Create protective mbr...\n");
        } else {
          FDiskTrace("\nUpdate retained mbr...\n");
        }
        DumpDriveLayout(m_info.DiskNumber, mbr);
        ZRETURN_IF_ERROR(CheckMbrLayout(m_info, mbr));
        for (std::uint32_t i = 0; i < nClear; ++i)
          ZRETURN_IF_ERROR(ClearPartitionStart(m_pDevice, m_pMemoryManager, clears[i]));
        nClear = 0;
        ZRETURN_IF_ERROR(SetDriveLayoutIn(m_pDevice, m_pMemoryManager, &m_info, mbr));
      }
    }
  }
  for (std::uint32_t i = 0; i < nClear; ++i) ZRETURN_IF_ERROR(ClearPartitionStart(m_pDevice, m_pMemoryManager, clears[i]));
  FDiskTrace("\nSet new drivelayout...\n");
  DumpDriveLayoutEx(m_info.DiskNumber, l, SectorSize());
  return SetDriveLayoutExIn(m_pDevice, m_pMemoryManager, &m_info, l);
}

FDiskResult CGptDiskItem::CreatePartition(CGptPartitionItem* f, const CreatePartitionRequest& request,
                                          DriveLayoutExEntry* out) {
  if (!f) return FDISK_FAIL(fdr::kBadArgument);
  if (!f->IsFree()) return FDISK_FAIL(fdr::kNotFreeSpace);
  ZRETURN_IF_ERROR(ValidateLayout());
  const std::uint32_t used = UsedChildren();
  if (used >= 128) return FDISK_FAIL(fdr::kGptFull);
  if (m_nRetained && used > 3) return FDISK_FAIL(fdr::kNoPrimarySlot);
  DriveLayoutExEntry entry = f->m_entry;
  const std::uint64_t s = f->Start(), length = f->Length();
  std::uint64_t r = 0;
  if (request.offset != 0) {
    const std::uint64_t wanted = s + request.offset;
    if (wanted < s) return FDISK_FAIL(fdr::kBadArgument);
    const std::uint64_t ns = RoundSector(wanted, false);
    r = ns - s;
    if (r > length) return FDISK_FAIL(fdr::kBadArgument);
    if (r < BytesPerCylinder()) r = 0;
  }
  std::uint64_t start = s + r, remaining = length - r;
  if (start < BytesPerTrack()) {
    if (BytesPerTrack() - start >= remaining) return FDISK_FAIL(fdr::kBadArgument);
    remaining -= BytesPerTrack() - start;
    start = BytesPerTrack();
  }
  entry.Gpt.PartitionType = kGuidBasicData;
  PutBasicDataName(entry.Gpt.Name);
  std::uint32_t number = 1;
  for (bool taken = true; taken; ++number) {
    taken = false;
    for (CFDiskItem* c = FirstChild(); c && !taken; c = c->Next()) {
      CGptPartitionItem* p = AsGptPart(c);
      taken = p && !p->IsFree() && p->m_entry.PartitionNumber == number;
    }
    if (!taken) break;
  }
  entry.PartitionNumber = number;
  // A new partition gets its own random identifier, never an all-zero one.
  ZRETURN_IF_ERROR(NewGuid(m_pDevice, &entry.Gpt.PartitionId));
  entry.Gpt.Attributes = 0;
  const std::uint64_t size = request.size ? static_cast<std::uint64_t>(request.size)
                                          : static_cast<std::uint64_t>(request.sizeMiB) * kBytesPerMiB;
  // Exactly the size asked for (whole sectors), bounded by the free space.
  std::uint64_t newLength = RoundSector(size, false);
  if (newLength > remaining) newLength = RoundSector(remaining, false);
  if (newLength == 0) return FDISK_FAIL(fdr::kBadArgument);
  entry.StartingOffset = start;
  entry.PartitionLength = newLength;
  entry.RewritePartition = 1;
  const std::uint64_t newEnd = start + newLength;
  const std::uint64_t bound = f->Next() ? AsGptPart(f->Next())->Start() : UsableEnd();
  std::uint64_t gap = bound > newEnd ? bound - newEnd : 0;
  if (gap < BytesPerCylinder()) gap = 0;

  const DriveLayoutExEntry saved = f->m_entry;
  CFreeSpaceSplit<CGptPartitionItem> split;
  ZRETURN_IF_ERROR(split.Make([this](std::uint64_t at, std::uint64_t length) { return NewFreeItem(nullptr, at, length); },
                              s, r, newEnd, gap));
  f->m_entry = entry;
  split.Insert(f);
  const FDiskResult rc = WriteLayout();
  if (rc) {
    split.Undo();
    f->m_entry = saved;
    return rc;
  }
  if (out) *out = entry;
  CFDiskItem::ReleaseSubtree(f, true);
  SetModified();
  return 0;
}

FDiskResult CGptDiskItem::DeletePartition(CGptPartitionItem* item) {
  if (!item || item->IsFree()) return FDISK_FAIL(fdr::kBadArgument);
  ZRETURN_IF_ERROR(ValidateLayout());
  CFreeSpaceMerge<CGptPartitionItem> merge(item, AsGptPart(item->Prev()), AsGptPart(item->Next()));
  merge.Apply(FreeGptEntry(item->Start(), item->Length()));
  const FDiskResult rc = WriteLayout();
  if (rc) {
    merge.Undo();
    return rc;
  }
  if (merge.InPlace()) SetModified();
  merge.Finish();
  return 0;
}

FDiskResult CGptDiskItem::ResizeAndMove(CGptPartitionItem* item, const std::uint64_t* request, bool query,
                                        std::uint64_t* outStart, std::uint64_t* outLength) {
  if (!item) return FDISK_FAIL(fdr::kBadArgument);
  if (item->IsFree()) {
    FDiskTrace("Impossible to resize free block\n");
    return FDISK_FAIL(fdr::kBadArgument);
  }
  CGptPartitionItem* p = AsGptPart(item->Prev());
  CGptPartitionItem* n = AsGptPart(item->Next());
  std::uint64_t s, l;
  if (request) {
    s = request[0] == ~0ull ? item->Start() : request[0];
    l = request[1];
  } else {
    s = item->Start();
    l = !n ? UsableEnd() - s : n->IsFree() ? n->End() - s : item->Length();
  }
  if (s == item->Start() && l == item->Length()) {
    if (outStart) *outStart = s;
    if (outLength) *outLength = l;
    return 0;
  }
  const std::uint32_t bps = SectorSize();
  if (!query)
    FDiskTrace("ResizeAndMove gpt partition: 0x%llx 0x%llx => 0x%llx 0x%llx\n",
               static_cast<unsigned long long>(item->Start() / bps), static_cast<unsigned long long>(item->Length() / bps),
               static_cast<unsigned long long>(s / bps), static_cast<unsigned long long>(l / bps));
  if (s + l < s) return FDISK_FAIL(fdr::kBadArgument);
  std::uint64_t b = UsableStart();
  if (s != item->Start()) {
    s = RoundSector(s, s > item->Start());
    b = p ? (p->IsFree() ? p->Start() : p->End()) : UsableStart();
    if (s < b) s = b;
  }
  std::uint64_t e = s + l;
  const std::uint64_t u = n ? (n->IsFree() ? n->End() : n->Start()) : UsableEnd();
  if (e != item->End()) e = RoundSector(e, e > item->End());
  if (e > u) e = u;
  if (e > UsableEnd()) e = UsableEnd();
  if (e <= s) return FDISK_FAIL(fdr::kBadArgument);
  if (outStart) *outStart = s;
  if (outLength) *outLength = e - s;
  if (query) return 0;

  ZRETURN_IF_ERROR(ReadLayoutIntoBuffer());
  FDiskTrace("\nOriginal drivelayout...\n");
  DumpDriveLayoutEx(m_info.DiskNumber, m_pLayout, bps);
  DriveLayoutExEntry* entry = FindGptEntryByExtent(m_pLayout, item->Start(), item->Length());
  if (!entry) return FDISK_FAIL(fdr::kBadArgument);
  if (m_nRetained) {
    ZRETURN_IF_ERROR(ReadDriveLayout(m_pDevice, m_pMemoryManager, &m_info, &m_pRetainedMbr, &m_nRetainedSize));
    DriveLayoutEntry* mbrEntry = FindMbrEntryByExtent(m_pRetainedMbr, true, item->Start(), item->Length());
    if (mbrEntry) {
      mbrEntry->StartingOffset = s;
      mbrEntry->PartitionLength = e - s;
      mbrEntry->RewritePartition = 1;
      FDiskTrace("\nUpdate retained mbr...\n");
      DumpDriveLayout(m_info.DiskNumber, m_pRetainedMbr);
      ZRETURN_IF_ERROR(SetDriveLayoutIn(m_pDevice, m_pMemoryManager, &m_info, m_pRetainedMbr));
    }
  }
  entry->StartingOffset = s;
  entry->PartitionLength = e - s;
  entry->RewritePartition = 1;
  FDiskTrace("\nSet new drivelayout...\n");
  DumpDriveLayoutEx(m_info.DiskNumber, m_pLayout, bps);
  ZRETURN_IF_ERROR(SetDriveLayoutExIn(m_pDevice, m_pMemoryManager, &m_info, m_pLayout));

  return SettleAfterMove(item, p, n, b, s, e, u, BytesPerCylinder(), [&](std::uint64_t at, std::uint64_t length) {
    return NewFreeItem(this, at, length) != nullptr;
  });
}

FDiskResult CGptDiskItem::GrowPartition(CGptPartitionItem* item, std::uint64_t newLength) {
  if (!item || item->IsFree()) return FDISK_FAIL(fdr::kBadArgument);
  FDiskTrace("Try to grow partition %u to %llu bytes\n", static_cast<unsigned>(item->m_entry.PartitionNumber),
             static_cast<unsigned long long>(newLength));
  const std::uint64_t rounded = RoundSector(newLength, false);
  if (newLength < item->Length() || rounded < item->Length()) return FDISK_FAIL(fdr::kBadArgument);
  bool rewrite = false;
  const FDiskResult rc = AskDeviceToGrow(m_pDevice, item->m_entry.PartitionNumber, rounded - item->Length(), &rewrite);
  if (rc) {
    if (rewrite) ZRETURN_IF_ERROR(WriteLayout());
    return rc;
  }
  const std::uint64_t oldLength = item->Length();
  ZRETURN_IF_ERROR(ReadLayoutIntoBuffer());
  DriveLayoutExEntry* e = nullptr;
  for (std::uint32_t i = 0; i < m_pLayout->PartitionCount && !e; ++i)
    if (m_pLayout->PartitionEntry[i].StartingOffset == item->Start() &&
        m_pLayout->PartitionEntry[i].PartitionLength >= oldLength)
      e = &m_pLayout->PartitionEntry[i];
  if (e && e->PartitionLength > oldLength)
    return TakeGrowth(this, item, &CFDiskItem::AsGptPartition, e->PartitionLength);
  return 0;
}

FDiskResult CGptDiskItem::Control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                                  std::uint32_t outputLength, std::uint32_t* returned) {
  switch (code) {
    case fdcmd::kInfo: {
      std::uint8_t data[148];
      std::memcpy(data, &m_info, 108);
      std::memcpy(data + 108, m_diskId.bytes, 16);
      zbits::PutLE64(data + 124, m_nStartingUsableOffset);
      zbits::PutLE64(data + 132, m_nUsableLength);
      zbits::PutLE32(data + 140, m_nMaxPartitionCount);
      zbits::PutLE32(data + 144, m_nRetained);
      return PutInfo(fdkind::kGptDisk, data, sizeof data, output, outputLength, returned);
    }
    case fdcmd::kReload: {
      ReleaseChildren(this, true);
      FDiskResult rc = ReadLayoutIntoBuffer();
      if (rc) return rc;
      SortLayoutByStart(m_pLayout);
      return LoadLayout(m_pLayout);
    }
    case fdcmd::kModified: return PutU32(m_nModified, output, outputLength, returned);
    case fdcmd::kDiskNumber: return PutU32(m_info.DiskNumber, output, outputLength, returned);
    case fdcmd::kBytesPerSector: return PutU32(m_info.BytesPerSector, output, outputLength, returned);
    case fdcmd::kExtent: return PutExtent(0, DiskBytes(), m_info.DiskNumber, output, outputLength, returned);
    case 21:
    case 27: return PutU32(1, output, outputLength, returned);
    case 23:
    case 25: return PutU32(0, output, outputLength, returned);
    case fdcmd::kConvertToMbr: {
      CFDisk* library = Library();
      CFDiskDevice* device = m_pDevice;
      const DriveInfo info = m_info;
      FDiskResult rc = FormatMbrBasic(device, m_pMemoryManager, &info);
      if (rc == 0 && library && library->Root()) rc = library->Root()->ReloadDisk(device, info, this);
      return rc;
    }
    case fdcmd::kConvertToDynamic: {
      // The item goes with its subtree: the disk is another one now.
      const FDiskResult rc = ConvertToDynamicLayout(m_pDevice, m_pMemoryManager, &m_info);
      if (rc == 0) ReleaseSubtree(this, true);
      return rc;
    }
    case fdcmd::kCanRetain: {
      if (!output || outputLength < 4) return FDISK_FAIL(fdr::kBufferTooSmall);
      if (!m_pLayout) ZRETURN_IF_ERROR(ReadLayoutIntoBuffer());
      const std::uint32_t count = m_pLayout->PartitionStyle == kStyleGpt ? CountGptPartitions(m_pLayout) : 0;
      return PutU32(count >= 1 && count <= 4 ? 1 : 0, output, outputLength, returned);
    }
    case fdcmd::kRetain:
      if (!m_pLayout) ZRETURN_IF_ERROR(ReadLayoutIntoBuffer());
      return RetainDisk(m_pDevice, m_pMemoryManager, &m_info, m_pLayout);
    default: return FDISK_FAIL(fdr::kBadArgument);
  }
}

FDiskResult CGptPartitionItem::OpenBlockDevice(CRWBlockEx** out, std::uint8_t readOnly) {
  CFDiskDevice* device = GetDiskDevice();
  if (!device) return FDISK_FAIL(fdr::kBadArgument);
  const bool ro = readOnly != 0 || (m_entry.Gpt.Attributes & kGptReadOnlyAttribute) != 0;
  return CreatePrtRWBlock(device, m_pMemoryManager, Start(), Length(), ro, out);
}

FDiskResult CGptPartitionItem::Control(std::uint32_t code, const void* input, std::uint32_t inputLength,
                                       void* output, std::uint32_t outputLength, std::uint32_t* returned) {
  CGptDiskItem* disk = Parent() ? Parent()->AsGptDisk() : nullptr;
  if (!disk) return FDISK_FAIL(fdr::kBadArgument);
  const std::uint32_t bps = disk->SectorSize();
  switch (code) {
    case fdcmd::kInfo: return PutInfo(fdkind::kGptPartition, &m_entry, sizeof m_entry, output, outputLength, returned);
    case fdcmd::kReload: ReleaseChildren(this, true); return 0;
    case fdcmd::kModified: return PutU32(m_nModified, output, outputLength, returned);
    case fdcmd::kDiskNumber:
    case fdcmd::kBytesPerSector: return disk->Control(code, input, inputLength, output, outputLength, returned);
    case fdcmd::kStartSector:
      return PutStartSector(Start() / bps, disk->Info().DiskNumber, output, outputLength, returned);
    case fdcmd::kLargestSize:
    case fdcmd::kResizeMove:
    case fdcmd::kResizeMoveQuery:
      return ResizeMoveControl(disk, this, code, input, inputLength, output, outputLength, returned);
    case fdcmd::kGrow:
      if (!input || inputLength < 8) return FDISK_FAIL(fdr::kBufferTooSmall);
      return disk->GrowPartition(this, zbits::GetLE64(input));
    case fdcmd::kCreateOptions: {
      if (!IsFree()) return FDISK_FAIL(fdr::kDriverBadParameters);
      if (!output || outputLength < 6) return FDISK_FAIL(fdr::kBufferTooSmall);
      auto* o = static_cast<std::uint8_t*>(output);
      std::memset(o, 0, 6);
      o[0] = 1;
      o[2] = 1;
      SetReturned(returned, 6);
      return 0;
    }
    case fdcmd::kSizeLimits: {
      if (!output || outputLength < 16) return FDISK_FAIL(fdr::kBufferTooSmall);
      zbits::PutLE64(output, kBytesPerMiB);
      zbits::PutLE64(static_cast<std::uint8_t*>(output) + 8, Length());
      SetReturned(returned, 16);
      return 0;
    }
    case fdcmd::kCreate: {
      if (!IsFree()) return FDISK_FAIL(fdr::kNotFreeSpace);
      CreatePartitionRequest request;
      if (!input || !LoadRecord(request, input, inputLength)) return FDISK_FAIL(fdr::kBufferTooSmall);
      DriveLayoutExEntry created;
      const bool hasOut = output && outputLength >= 140;
      ZRETURN_IF_ERROR(disk->CreatePartition(this, request, &created));  // releases this item
      if (hasOut) {
        std::memcpy(output, &created, sizeof created);
        SetReturned(returned, 140);
      }
      return 0;
    }
    case fdcmd::kCanDelete: return PutU32(1, output, outputLength, returned);
    case fdcmd::kDelete: return disk->DeletePartition(this);
    case fdcmd::kExtent: return PutExtent(Start(), Length(), disk->Info().DiskNumber, output, outputLength, returned);
    case fdcmd::kMapSectors:
      return PutMappedSectors(Start() / bps, disk->Info().DiskNumber, input, inputLength, output, outputLength,
                              returned);
    default: return FDISK_FAIL(fdr::kBadArgument);
  }
}
