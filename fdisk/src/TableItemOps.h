#pragma once
// Steps the MBR and GPT disk items share. Their partition items hold
// different entry kinds, but both keep the extent in StartingOffset and
// PartitionLength and answer Start(), End(), Length() and IsFree().
#include <cstdint>

#include "common/EngineError.h"
#include "common/Packed.h"
#include "fdisk/src/FDisk.h"
#include "fdisk/src/Item.h"
#include "fdisk/src/MbrItem.h"

// Bytes of a track and of a cylinder; a drive that reports no geometry gets
// 63 sectors a track and 255 heads.
inline void TrackAndCylinderBytes(const DriveInfo& info, std::uint32_t bps, std::uint32_t* track,
                                  std::uint32_t* cylinder) {
  std::uint64_t spt = info.SectorsPerTrack, heads = info.TracksPerCylinder;
  if (spt == 0) spt = 63;
  if (heads == 0) heads = 255;
  *track = static_cast<std::uint32_t>(bps * spt);
  *cylinder = static_cast<std::uint32_t>(bps * spt * heads);
}

// The 24-byte reply of fdcmd::kExtent: one extent on one disk.
inline FDiskResult PutExtent(std::uint64_t start, std::uint64_t length, std::uint32_t diskNumber, void* output,
                             std::uint32_t outputLength, std::uint32_t* returned) {
  if (!output || outputLength < 24) return FDISK_FAIL(fdr::kBufferTooSmall);
  auto* o = static_cast<std::uint8_t*>(output);
  zbits::PutLE32(o, 1);
  zbits::PutLE64(o + 4, start);
  zbits::PutLE64(o + 12, length);
  zbits::PutLE32(o + 20, diskNumber);
  SetReturned(returned, 24);
  return 0;
}

// The 12-byte reply of fdcmd::kStartSector.
inline FDiskResult PutStartSector(std::uint64_t sector, std::uint32_t diskNumber, void* output,
                                  std::uint32_t outputLength, std::uint32_t* returned) {
  if (!output || outputLength < 12) return FDISK_FAIL(fdr::kBufferTooSmall);
  zbits::PutLE64(output, sector);
  zbits::PutLE32(static_cast<std::uint8_t*>(output) + 8, diskNumber);
  SetReturned(returned, 12);
  return 0;
}

// fdcmd::kMapSectors: a run of sectors relative to the partition, as disk
// sectors from `firstSector` on.
inline FDiskResult PutMappedSectors(std::uint64_t firstSector, std::uint32_t diskNumber, const void* input,
                                    std::uint32_t inputLength, void* output, std::uint32_t outputLength,
                                    std::uint32_t* returned) {
  if (!input || inputLength < 16) return FDISK_FAIL(fdr::kBadArgument);
  if (!output || outputLength < 24) return FDISK_FAIL(fdr::kBufferTooSmall);
  const std::uint64_t rel = zbits::GetLE64(input);
  const std::uint64_t count = zbits::GetLE64(static_cast<const std::uint8_t*>(input) + 8);
  auto* o = static_cast<std::uint8_t*>(output);
  zbits::PutLE32(o, 1);
  zbits::PutLE32(o + 4, diskNumber);
  zbits::PutLE64(o + 8, firstSector + rel);
  zbits::PutLE64(o + 16, count);
  SetReturned(returned, 24);
  return 0;
}

// fdcmd::kLargestSize, kResizeMove and kResizeMoveQuery of a partition item.
template <class Disk, class Item>
FDiskResult ResizeMoveControl(Disk* disk, Item* item, std::uint32_t code, const void* input,
                              std::uint32_t inputLength, void* output, std::uint32_t outputLength,
                              std::uint32_t* returned) {
  std::uint64_t request[2];
  const std::uint64_t* req = nullptr;
  if (code != fdcmd::kLargestSize) {
    if (!input || inputLength < 16) return FDISK_FAIL(fdr::kBufferTooSmall);
    request[0] = zbits::GetLE64(input);
    request[1] = zbits::GetLE64(static_cast<const std::uint8_t*>(input) + 8);
    req = request;
  }
  const bool hasOut = output && outputLength >= 16;
  if (code != fdcmd::kResizeMove && !hasOut) return FDISK_FAIL(fdr::kBufferTooSmall);
  std::uint64_t s = 0, l = 0;
  ZRETURN_IF_ERROR(disk->ResizeAndMove(item, req, code != fdcmd::kResizeMove, &s, &l));
  if (hasOut) {
    zbits::PutLE64(output, s);
    zbits::PutLE64(static_cast<std::uint8_t*>(output) + 8, l);
    SetReturned(returned, 16);
  }
  return 0;
}

// Creating a partition in a free item: the space left in front of and
// behind it becomes free items of their own, made before anything changes
// and put in place only with the new entry, so a failed write takes them out
// again.
template <class Item>
class CFreeSpaceSplit {
 public:
  // makeFree(start, length) makes a free item outside the tree (or nullptr).
  template <class MakeFree>
  FDiskResult Make(MakeFree makeFree, std::uint64_t start, std::uint64_t before, std::uint64_t afterStart,
                   std::uint64_t after) {
    if (before) {
      m_before = makeFree(start, before);
      if (!m_before) return FDISK_FAIL(fdr::kNoMemory);
    }
    if (after) {
      m_after = makeFree(afterStart, after);
      if (!m_after) {
        if (m_before) m_before->Release();
        return FDISK_FAIL(fdr::kNoMemory);
      }
    }
    return 0;
  }
  void Insert(Item* partition) {
    CFDiskItem* parent = partition->Parent();
    if (m_before) m_before->InsertAfter(parent, partition->Prev());
    if (m_after) m_after->InsertAfter(parent, partition);
  }
  void Undo() {
    if (m_before) CFDiskItem::ReleaseSubtree(m_before, false);
    if (m_after) CFDiskItem::ReleaseSubtree(m_after, false);
  }

 private:
  Item* m_before = nullptr;
  Item* m_after = nullptr;
};

// Deleting a partition item: its extent becomes free space, taken into a
// free neighbour on either side, and every change can be undone when the
// table cannot be written.
template <class Item>
class CFreeSpaceMerge {
  using Entry = decltype(Item::m_entry);

 public:
  CFreeSpaceMerge(Item* item, Item* prev, Item* next)
      : m_item(item),
        m_prev(prev),
        m_next(next),
        m_parent(item->Parent()),
        m_before(item->Prev()),
        m_savedItem(item->m_entry),
        m_savedPrev(prev ? prev->m_entry : Entry{}),
        m_savedNext(next ? next->m_entry : Entry{}) {}

  // `free` is the entry the item itself takes when no neighbour is free.
  void Apply(const Entry& free) {
    Item* item = m_item;
    Item* p = m_prev;
    Item* n = m_next;
    if (n && n->IsFree()) {
      if (p && p->IsFree()) {
        p->m_entry.PartitionLength = n->End() - p->Start();
        n->Unlink();
        m_how = kMergedBoth;
      } else {
        n->m_entry.PartitionLength = n->End() - item->Start();
        n->m_entry.StartingOffset = item->Start();
        m_how = kIntoNext;
      }
      item->Unlink();
    } else if (p && p->IsFree()) {
      p->m_entry.PartitionLength = item->End() - p->Start();
      item->Unlink();
      m_how = kIntoPrev;
    } else {
      item->m_entry = free;
      m_how = kInPlace;
    }
  }

  void Undo() {
    m_item->m_entry = m_savedItem;
    if (m_prev) m_prev->m_entry = m_savedPrev;
    if (m_next) m_next->m_entry = m_savedNext;
    if (m_how != kInPlace) m_item->InsertAfter(m_parent, m_before);
    if (m_how == kMergedBoth) m_next->InsertAfter(m_parent, m_item);
  }

  // The item stayed in the tree as free space.
  bool InPlace() const { return m_how == kInPlace; }

  // Once the table is written: the item's subtree goes and a neighbour that
  // grew tells its listeners.
  void Finish() {
    CFDiskItem::ReleaseSubtree(m_item, true);
    if (m_how == kMergedBoth || m_how == kIntoPrev) m_prev->Notify(kItemEventChanged, 0);
    if (m_how == kIntoNext) m_next->Notify(kItemEventChanged, 0);
    if (m_how == kMergedBoth) CFDiskItem::ReleaseSubtree(m_next, true);
  }

 private:
  enum How { kMergedBoth, kIntoNext, kIntoPrev, kInPlace };
  Item* m_item;
  Item* m_prev;
  Item* m_next;
  CFDiskItem* m_parent;
  CFDiskItem* m_before;
  const Entry m_savedItem;
  const Entry m_savedPrev;
  const Entry m_savedNext;
  How m_how = kInPlace;
};

// After the table moved `item` to [s, e), where it may take [b, u): a free
// neighbour follows the new edge, or goes when less than `minGap` of it is
// left; a gap opened next to a used neighbour (or the area's edge) becomes a
// free item made by makeFree(start, length).
template <class Item, class MakeFree>
FDiskResult SettleAfterMove(Item* item, Item* prev, Item* next, std::uint64_t b, std::uint64_t s, std::uint64_t e,
                            std::uint64_t u, std::uint64_t minGap, MakeFree makeFree) {
  const std::uint64_t gapBefore = s > b ? s - b : 0;
  const std::uint64_t gapAfter = u > e ? u - e : 0;
  const bool startChanged = s != item->Start(), endChanged = e != item->End();
  item->m_entry.StartingOffset = s;
  item->m_entry.PartitionLength = e - s;
  item->Notify(kItemEventChanged, 0);
  if (startChanged) {
    if (prev && prev->IsFree()) {
      if (gapBefore < minGap) {
        CFDiskItem::ReleaseSubtree(prev, true);
      } else {
        prev->m_entry.StartingOffset = b;
        prev->m_entry.PartitionLength = s - b;
        prev->Notify(kItemEventChanged, 0);
      }
    } else if (gapBefore) {
      if (!makeFree(b, gapBefore)) return FDISK_FAIL(fdr::kNoMemory);
    }
  }
  if (endChanged) {
    if (next && next->IsFree()) {
      if (gapAfter < minGap) {
        CFDiskItem::ReleaseSubtree(next, true);
      } else {
        next->m_entry.StartingOffset = e;
        next->m_entry.PartitionLength = u - e;
        next->Notify(kItemEventChanged, 0);
      }
    } else if (gapAfter) {
      if (!makeFree(e, gapAfter)) return FDISK_FAIL(fdr::kNoMemory);
    }
  }
  return 0;
}

// Asks the device to grow partition `number` by `growth` bytes. A refusal
// after the device already touched the table sets *rewrite: the caller
// writes its own table again.
inline FDiskResult AskDeviceToGrow(CFDiskDevice* device, std::uint32_t number, std::uint64_t growth, bool* rewrite) {
  std::uint8_t input[12];
  zbits::PutLE32(input, number);
  zbits::PutLE64(input + 4, growth);
  std::uint8_t output[4] = {};
  std::uint32_t returned = 0;
  const FDiskResult rc = device->IoControl(fdctl::kGrowPartition, input, 12, output, 4, &returned);
  *rewrite = rc && zbits::GetLE32(output) != 0;
  return rc;
}

// The device grew `item` to `grownLength`: the free item behind it (found
// with `as`, after the disk's listeners heard of it) gives that room up, or
// goes when nothing of it is left.
template <class Item>
FDiskResult TakeGrowth(CFDiskItem* disk, Item* item, Item* (CFDiskItem::*as)(), std::uint64_t grownLength) {
  const std::uint64_t actual = grownLength - item->Length();
  item->m_entry.PartitionLength = grownLength;
  disk->Notify(kItemEventChanged, 0);
  CFDiskItem* after = item->Next();
  Item* next = after ? (after->*as)() : nullptr;
  if (!next || !next->IsFree()) return FDISK_FAIL(fdr::kBadArgument);
  if (actual < next->Length()) {
    next->m_entry.StartingOffset = next->Start() + actual;
    next->m_entry.PartitionLength = next->Length() - actual;
    next->Notify(kItemEventChanged, 0);
  } else {
    CFDiskItem::ReleaseSubtree(next, true);
  }
  return 0;
}
