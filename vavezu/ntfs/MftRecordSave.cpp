// Laying a record's attribute chain out over its base record and as many
// extension records as it needs, building the $ATTRIBUTE_LIST when they do
// not fit, and writing the records. The planning pass computes the same
// layout without writing.
#include <algorithm>
#include <cstring>
#include <vector>

#include "vavezu/core/NtfsError.h"
#include "common/NtfsRecords.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/record"

namespace {
// Passes a save may take before its layout is final; a chain that needs
// more cannot be laid out.
constexpr int kMaxPasses = 64;

std::uint32_t ListEntrySize(const CAttribute* a) { return CAttribute::GetListEntrySize(*a); }

// The 232 bytes a reserved system record holds at its first attribute
// offset: standard information, a security descriptor and an empty $DATA.
EngineError BuildReservedTemplate(CNtfsVolume* volume, std::uint8_t* out) {
  std::memset(out, 0, 232);
  NtfsAttrHeader si(out);
  si.SetType(ntfs::kStdInfo);
  si.SetLength(72);
  si.SetNameOffset(24);
  si.SetId(0);
  si.SetValueLength(48);
  si.SetValueOffset(24);
  for (int i = 0; i < 4; ++i) ntfs::Put64(out, 24 + 8 * i, 0x01BD961C61C29735ull);
  ntfs::Put32(out, 24 + 32, 0x00000006);
  CAttribute sd(volume);
  ZNTFS_RETURN_IF_ERROR(sd.MakeSecurityDescriptor(3));
  std::memcpy(out + 72, sd.Header(), 128);
  NtfsAttrHeader(out + 72).SetId(1);
  NtfsAttrHeader data(out + 200);
  data.SetType(ntfs::kData);
  data.SetLength(24);
  data.SetNameOffset(24);
  data.SetId(2);
  data.SetValueOffset(24);
  ntfs::Put32(out, 224, ntfs::kEnd);
  return zerr::kSuccess;
}

void PutEndMarker(std::uint8_t* at) {
  ntfs::Put32(at, 0, ntfs::kEnd);
  ntfs::Put32(at, 4, 0);
}
}  // namespace

std::uint32_t CMftRecord::RecordSpace() const { return m_volume->mftRecordSize - GetFirstAttrOffset() - 8; }

EngineError CMftRecord::Save(bool planning) {
  const bool isMft = m_recordNumber == 0u;
  // A list a previous save left in the chain is laid out afresh.
  for (CAttribute* a = m_first; a;) {
    CAttribute* n = a->next;
    if (a->Type() == ntfs::kAttrList) RemoveAttribute(a);
    a = n;
  }
  CAttribute* root = FindAttribute(ntfs::kIndexRoot, kNtfsI30Name, 4);
  CAttribute* bitmap = FindAttribute(ntfs::kBitmap, kNtfsI30Name, 4);
  std::uint32_t rootReserve = root ? root->GetRecordSize() : 0;
  std::uint32_t bitmapReserve = bitmap ? bitmap->GetRecordSize() : 0;
  const std::int32_t savedBalance = m_volume->recordBalance;
  const std::uint32_t space = RecordSpace();
  const bool oldListNonResident = m_listHeader && NtfsAttrHeader(m_listHeader).IsNonResident();
  std::vector<CUInt64> vcnList;

  std::uint32_t builtSize = 0;
  bool nonResidentList = false;
  CAttribute* firstListable = nullptr;
  std::uint32_t listRoom = 0;
  CAttribute* list = nullptr;
  std::uint32_t mftTarget = 1;
  std::uint32_t recordsUsed = 1;
  std::uint32_t listSize = 0;
  bool restart = true;
  for (int passes = 0;; ++passes) {
    if (passes > kMaxPasses) return ZNTFS_FAIL(48);
    if (restart) {
      restart = false;
      builtSize = 0;
      nonResidentList = false;
      firstListable = nullptr;
      listRoom = 0;
      list = nullptr;
      mftTarget = 1;
    }
    std::uint32_t instance = 0;
    listSize = 0;
    recordsUsed = 1;
    std::uint32_t free = space;
    if (isMft) vcnList.clear();
    if (rootReserve < free) free -= rootReserve; else rootReserve = 0;
    if (bitmapReserve < free) free -= bitmapReserve; else bitmapReserve = 0;
    bool rootPlaced = false;
    bool bitmapPlaced = false;
    enum { kNone, kRebuild, kRestart, kRepeat } next = kNone;
    for (CAttribute* a = m_first; a && next == kNone; a = a->next) {
      if (!firstListable && a->Type() >= ntfs::kAttrList) {
        firstListable = a;
        listRoom = free;
      }
      const bool reservedRoot = a == root && rootReserve;
      const bool reservedBitmap = a == bitmap && bitmapReserve;
      if (recordsUsed >= 2 && (reservedRoot || reservedBitmap)) {
        if (a != list) listSize += ListEntrySize(a);
        continue;
      }
      RunNode* cursor = nullptr;
      CUInt64 nextVcn(0u);
      for (;;) {
        const std::uint32_t before = free;
        const CUInt64 startVcn = nextVcn;
        if (a->WriteToRecord(nullptr, free, static_cast<std::uint16_t>(instance), cursor, nextVcn, true)) {
          if (recordsUsed == 1 && reservedRoot) {
            free += rootReserve;
            rootPlaced = true;
          }
          if (recordsUsed == 1 && reservedBitmap) {
            free += bitmapReserve;
            bitmapPlaced = true;
          }
          break;
        }
        // An attribute that makes no progress in an empty record can never be laid out.
        if (recordsUsed >= 2 && before == space && nextVcn == startVcn) return ZNTFS_FAIL(48);
        bool rootJustPlaced = false;
        if (rootReserve && !rootPlaced && recordsUsed == 1) {
          if (!firstListable || a == list) {
            if (list && !list->IsNonResident()) {
              nonResidentList = true;
              next = kRebuild;
            } else {
              rootReserve = 0;
              next = list ? kRestart : kRepeat;
              if (list) RemoveAttribute(list);
            }
            break;
          }
          if (a == root) {
            free = before;
            nextVcn = startVcn;
            cursor = nullptr;
          } else if (nextVcn != 0u) {
            ++instance;
          }
          free += rootReserve;
          RunNode* rc = nullptr;
          CUInt64 nv(0u);
          root->WriteToRecord(nullptr, free, static_cast<std::uint16_t>(instance), rc, nv, true);
          rootPlaced = true;
          rootJustPlaced = true;
          if (a == root) break;
        }
        if (bitmapReserve && !bitmapPlaced && recordsUsed == 1) {
          if (a == bitmap) {
            free = before;
            nextVcn = startVcn;
            cursor = nullptr;
          } else if (nextVcn != 0u || rootJustPlaced) {
            ++instance;
          }
          free += bitmapReserve;
          RunNode* rc = nullptr;
          CUInt64 nv(0u);
          bitmap->WriteToRecord(nullptr, free, static_cast<std::uint16_t>(instance), rc, nv, true);
          bitmapPlaced = true;
          if (a == bitmap) break;
        }
        if (a != list && nextVcn != 0u) {
          listSize += ListEntrySize(a);
          if (isMft) vcnList.push_back(nextVcn);
        }
        ++recordsUsed;
        instance = 0;
        free = space;
      }
      if (next != kNone) break;
      if (a != list) listSize += ListEntrySize(a);
      ++instance;
    }
    if (next == kRestart) {
      restart = true;
      continue;
    }
    if (next == kRepeat) continue;
    if (next == kNone) {
      if (!firstListable) listRoom = free;
      bool final = false;
      if (recordsUsed == 1) {
        if (oldListNonResident && !list) m_listRuns.ReleaseClusters();
        final = true;
      } else if (!list) {
        list = NewAttribute(firstListable);
        if (!list) return ZNTFS_FAIL(2);
        builtSize = listSize;
        next = kRebuild;
      } else {
        const std::uint32_t cluster = m_volume->clusterSize;
        const bool resident = !list->IsNonResident();
        if ((resident && builtSize < listSize) ||
            (!resident && (listSize + cluster - 1) / cluster > (builtSize + cluster - 1) / cluster)) {
          builtSize = listSize;
          next = kRebuild;
        } else if (builtSize > listSize) {
          nonResidentList = true;
          builtSize = listSize;
          next = kRebuild;
        } else {
          ZNTFS_RETURN_IF_ERROR(list->SetupAttributeList(listSize, list->IsNonResident(), m_listRuns));
          if (oldListNonResident && !list->IsNonResident()) m_listRuns.ReleaseClusters();
          final = true;
        }
      }
      if (final) {
        m_volume->recordBalance = savedBalance + static_cast<std::int32_t>(recordsUsed) -
                                  static_cast<std::int32_t>(CountListRecords()) +
                                  static_cast<std::int32_t>(CountReusableExtensions());
        m_volume->UpdateRecordPeak();
        if (isMft && recordsUsed > mftTarget) {
          bool changed = false;
          ZNTFS_RETURN_IF_ERROR(FixMftSize(changed, false));
          mftTarget = recordsUsed;
          continue;
        }
        break;
      }
    }
    // Rebuild: the list is made at the size the pass counted.
    const bool nonResident = nonResidentList || listSize + 24 > listRoom;
    if (nonResident) nonResidentList = true;
    ZNTFS_RETURN_IF_ERROR(list->SetupAttributeList(listSize, nonResident, m_listRuns));
  }

  if (isMft && planning && recordsUsed > CountListRecords()) {
    m_volume->newMftExtensions = recordsUsed - CountListRecords();
    const EngineError e = CheckMftExtensionPlan(vcnList);
    if (e != zerr::kSuccess) return ZNTFS_PASS(e);
  }
  if (!planning) {
    // Every extension record is found before anything is written: a save
    // that ran out of records half way would leave the base record's list
    // naming records given up or never written.
    const std::uint64_t reusable = CountReusableExtensions();
    if (recordsUsed > 1 && recordsUsed - 1 > reusable) {
      const std::uint64_t need = recordsUsed - 1 - reusable;
      std::uint64_t found = 0;
      for (std::uint64_t r = 16; r < m_volume->mftRecordLimit.Value() && found < need; ++r)
        found += m_volume->IsRecordFree(CUInt64::FromValue(r), 2, false);
      if (found < need) return ZNTFS_FAIL(45);
    }
    return ZNTFS_PASS(WriteLayout(list, root, rootReserve, bitmap, bitmapReserve));
  }
  const std::uint32_t mode = m_volume->mode;
  if (mode == ntfs::kModeClusterChange || mode == ntfs::kModeDefrag || mode == ntfs::kModeMergeSource)
    return zerr::kSuccess;
  m_volume->NotePlanNeeds(CUInt64(std::max(mftTarget, recordsUsed) + CountListRecords()),
                          list && list->IsNonResident() ? listSize : 0);
  if (m_recordNumber == ntfs::kMftMirrRecord) return ZNTFS_PASS(PublishMirrorRuns());
  if (m_recordNumber == ntfs::kBitmapRecord) return ZNTFS_PASS(PublishBitmapRuns());
  if (isMft) return ZNTFS_PASS(PublishMftRuns());
  return zerr::kSuccess;
}

EngineError CMftRecord::CheckMftExtensionPlan() {
  std::vector<CUInt64> none;
  return CheckMftExtensionPlan(none);
}

EngineError CMftRecord::CheckMftExtensionPlan(const std::vector<CUInt64>& vcnList) {
  std::uint64_t candidate = m_volume->firstReservedRecord ? m_volume->firstReservedRecord - 1 : 0;
  const std::uint64_t count = m_volume->mftRecordCount.Value();
  for (const CUInt64& vcn : vcnList) {
    if (vcn == 0u) continue;
    const std::uint64_t v = vcn.Value() - 1;
    const std::uint64_t limit = m_volume->recordsPerCluster < 2 ? v / std::max(1u, m_volume->clustersPerRecord)
                                                               : v * m_volume->recordsPerCluster;
    while (candidate < count) {
      ++candidate;
      if (candidate >= count || m_volume->IsRecordFree(CUInt64::FromValue(candidate), 0, false)) break;
      bool inOldList = false;
      for (const std::uint8_t* e = FirstListEntry(); e && !inOldList; e = NextListEntry(e))
        inOldList = ntfs::ListRecord(e).GetRecordNumber().Value() == candidate;
      if (inOldList) break;
    }
    if (candidate > limit) return ZNTFS_FAIL(48);
  }
  return zerr::kSuccess;
}

EngineError CMftRecord::WriteLayout(CAttribute* list, CAttribute* root, std::uint32_t rootReserve, CAttribute* bitmap,
                                    std::uint32_t bitmapReserve) {
  ZNTFS_RETURN_IF_ERROR(m_volume->EnsureRecordScratch());
  if (list) ZNTFS_RETURN_IF_ERROR(list->PrepareValueBuffer());
  const std::uint32_t firstAttr = GetFirstAttrOffset();
  const std::uint32_t recordSize = m_volume->mftRecordSize;
  const std::uint32_t space = RecordSpace();
  const NtfsFileRef none = NtfsFileRef::FromValue(0);
  // A save that writes more than the base record (its old extension records
  // given up, new ones, the list) goes through the write journal, so a power
  // loss finds either all of it home or none.
  const std::uint32_t journal = list || FirstListEntry() ? 1 : 0;

  // The old extension records are given up.
  std::uint8_t reservedTemplate[232];
  bool haveTemplate = false;
  for (const std::uint8_t* e = FirstListEntry(); e; e = NextListEntry(e)) {
    const CUInt64 r = ntfs::ListRecord(e).GetRecordNumber();
    if (r == m_recordNumber || !IsFirstEntryOfSegment(e)) continue;
    std::uint8_t* s = m_volume->GetRecordBuffer(true);
    if (r >= m_volume->firstReservedRecord && r <= 15u) {
      if (!haveTemplate) {
        ZNTFS_RETURN_IF_ERROR(BuildReservedTemplate(m_volume, reservedTemplate));
        haveTemplate = true;
      }
      std::memcpy(s + firstAttr, reservedTemplate, 232);
      ZNTFS_RETURN_IF_ERROR(m_volume->WriteMftRecord(r, 3, firstAttr + 232, static_cast<std::uint16_t>(r.Low()), 0,
                                                     ntfs::kRecordInUse, none, static_cast<std::uint16_t>(firstAttr),
                                                     Is31(), journal));
    } else {
      PutEndMarker(s + firstAttr);
      ZNTFS_RETURN_IF_ERROR(m_volume->WriteMftRecord(r, 0, firstAttr + 8, 0, 0, 0, none,
                                                     static_cast<std::uint16_t>(firstAttr), Is31(), journal));
      m_volume->ClearRecordBit(r, 2);
    }
  }

  // Resizes move the data of every attribute that lies elsewhere now.
  const std::uint32_t mode = m_volume->mode;
  if (mode == ntfs::kModeResize || mode == ntfs::kModeResizeToDisk) {
    const std::uint32_t n = m_recordNumber.Low();
    const bool system = m_recordNumber.High() == 0 && (n == 0 || n == 6 || n == 8);
    for (CAttribute* a = m_first; a; a = a->next) {
      if (!a->IsNonResident() || a == list) continue;
      if ((system && a->Type() == ntfs::kData) || (n == 0 && a->Type() == ntfs::kBitmap)) continue;
      ZNTFS_RETURN_IF_ERROR(a->MoveChangedClusters(nullptr));
    }
  }

  // A chain that fits the base record keeps the ids its attributes carry
  // when they are distinct, so an unchanged record is written back as it was.
  if (!list) {
    // A record holds a few dozen attributes: a linear look beats a node
    // allocation per attribute of every record saved. A chain longer than
    // the array takes the general way below.
    std::uint16_t ids[256];
    std::size_t idCount = 0;
    std::uint32_t nextId = m_nextAttributeId;
    bool distinct = true;
    for (CAttribute* a = m_first; a && distinct; a = a->next) {
      if (!a->HasHeader()) continue;
      const std::uint16_t id = a->View().Id();
      distinct = idCount < std::size(ids) && std::find(ids, ids + idCount, id) == ids + idCount;
      if (distinct) ids[idCount++] = id;
      nextId = std::max<std::uint32_t>(nextId, id + 1u);
    }
    if (distinct && nextId <= 0xFFFF) {
      // The bytes past the record's end stay as they were.
      std::uint8_t* base = m_volume->GetRecordBuffer(true);
      if (!m_newImage && m_volume->ReadRecord(m_recordNumber, ntfs::kRead, 0, nullptr) == zerr::kSuccess)
        std::memcpy(base, m_volume->currentRecord, m_volume->mftRecordSize);
      std::uint8_t* at = base + firstAttr;
      std::uint32_t left = space;
      for (CAttribute* a = m_first; a; a = a->next) {
        RunNode* rc = nullptr;
        CUInt64 nv(0u);
        if (!a->WriteToRecord(&at, left, a->HasHeader() ? a->View().Id() : 0, rc, nv, false)) return ZNTFS_FAIL(48);
      }
      PutEndMarker(at);
      return ZNTFS_PASS(FinishBase(nextId, journal));
    }
  }

  // Lays the base record (and, with `extensions`, the records after it)
  // into the scratch buffer; the same placing rules as the planning pass.
  struct Placed {
    bool rootPlaced = false, bitmapPlaced = false;
    std::uint16_t rootId = 0, bitmapId = 0;
  };
  NtfsFileRef current = m_ownRef;
  std::uint16_t currentSequence = m_ownRef.Sequence();
  bool inBase = true;
  const std::uint8_t* oldPosition = FirstListEntry();
  std::uint8_t* s = m_volume->GetRecordBuffer(true);
  std::uint8_t* cursor = s + firstAttr;
  std::uint32_t free = space - rootReserve - bitmapReserve;
  std::uint32_t instance = 0;
  Placed placed;

  auto writeExtension = [&](std::uint32_t nextId) -> EngineError {
    PutEndMarker(cursor);
    return m_volume->WriteMftRecord(current.GetRecordNumber(), static_cast<std::uint16_t>(nextId), recordSize - free,
                                    currentSequence, 0, m_headerFlags, m_ownRef, static_cast<std::uint16_t>(firstAttr),
                                    Is31(), journal);
  };
  auto nextRecord = [&]() -> EngineError {
    for (; oldPosition; oldPosition = NextListEntry(oldPosition)) {
      const CUInt64 r = ntfs::ListRecord(oldPosition).GetRecordNumber();
      if (r == m_recordNumber || !IsFirstEntryOfSegment(oldPosition) || !(r < m_volume->reuseLimit)) continue;
      current.Set(r.Low(), static_cast<std::uint16_t>(r.High()), 0);
      currentSequence = (r >= m_volume->firstReservedRecord && r <= 15u) ? static_cast<std::uint16_t>(r.Low()) : 1;
      current.SetSequence(currentSequence);
      m_volume->MarkRecordUsed(r, 2, false);
      oldPosition = NextListEntry(oldPosition);
      return zerr::kSuccess;
    }
    NtfsFileRef fresh;
    ZNTFS_RETURN_IF_ERROR(m_volume->AllocateRecord(fresh, m_recordNumber == 0u));
    current = fresh;
    currentSequence = fresh.Sequence();
    return zerr::kSuccess;
  };
  // Places the reserved root and bitmap into the base record when an
  // attribute `a` overflows it; true when `a` itself was placed.
  auto placeReserved = [&](CAttribute* a, std::uint8_t* start, std::uint32_t freeBefore, const CUInt64& nextVcn,
                           bool& undone) -> bool {
    undone = false;
    bool rootJust = false;
    if (root && rootReserve && !placed.rootPlaced) {
      if (a == root) {
        std::memset(start, 0, cursor - start);
        cursor = start;
        free = freeBefore;
        undone = true;
      } else if (nextVcn != 0u) {
        ++instance;
      }
      free += rootReserve;
      RunNode* rc = nullptr;
      CUInt64 nv(0u);
      root->WriteToRecord(&cursor, free, static_cast<std::uint16_t>(instance), rc, nv, false);
      placed.rootPlaced = true;
      placed.rootId = static_cast<std::uint16_t>(instance);
      rootJust = true;
      if (a == root) return true;
    }
    if (bitmap && bitmapReserve && !placed.bitmapPlaced) {
      if (a == bitmap) {
        std::memset(start, 0, cursor - start);
        cursor = start;
        free = freeBefore;
        undone = true;
      } else if (nextVcn != 0u || rootJust) {
        ++instance;
      }
      free += bitmapReserve;
      RunNode* rc = nullptr;
      CUInt64 nv(0u);
      bitmap->WriteToRecord(&cursor, free, static_cast<std::uint16_t>(instance), rc, nv, false);
      placed.bitmapPlaced = true;
      placed.bitmapId = static_cast<std::uint16_t>(instance);
      if (a == bitmap) return true;
    }
    return false;
  };

  for (CAttribute* a = m_first; a; a = a->next) {
    const bool reservedRoot = a == root && rootReserve;
    const bool reservedBitmap = a == bitmap && bitmapReserve;
    if (!inBase && (reservedRoot || reservedBitmap)) {
      if (list && a != list)
        ZNTFS_RETURN_IF_ERROR(list->AppendListEntry(m_ownRef, *a, CUInt64(0u), reservedRoot ? placed.rootId : placed.bitmapId));
      continue;
    }
    RunNode* rc = nullptr;
    CUInt64 nextVcn(0u);
    bool selfPlaced = false;
    for (;;) {
      std::uint8_t* start = cursor;
      const std::uint32_t freeBefore = free;
      const CUInt64 extentVcn = nextVcn;
      if (a->WriteToRecord(&cursor, free, static_cast<std::uint16_t>(instance), rc, nextVcn, false)) {
        if (inBase && reservedRoot) {
          free += rootReserve;
          placed.rootPlaced = true;
          placed.rootId = static_cast<std::uint16_t>(instance);
        }
        if (inBase && reservedBitmap) {
          free += bitmapReserve;
          placed.bitmapPlaced = true;
          placed.bitmapId = static_cast<std::uint16_t>(instance);
        }
        if (list && a != list)
          ZNTFS_RETURN_IF_ERROR(list->AppendListEntry(current, *a, extentVcn, static_cast<std::uint16_t>(instance)));
        break;
      }
      const std::uint32_t extentId = instance;
      if (inBase) {
        bool undone = false;
        selfPlaced = placeReserved(a, start, freeBefore, nextVcn, undone);
        if (undone) {
          rc = nullptr;
          nextVcn = extentVcn;
        }
        if (selfPlaced) break;
      }
      if (list && a != list && nextVcn != extentVcn)
        ZNTFS_RETURN_IF_ERROR(list->AppendListEntry(current, *a, extentVcn, static_cast<std::uint16_t>(extentId)));
      if (!list) return ZNTFS_FAIL(48);  // the plan said everything fits
      if (!inBase) ZNTFS_RETURN_IF_ERROR(writeExtension(instance + 1));
      ZNTFS_RETURN_IF_ERROR(nextRecord());
      inBase = false;
      instance = 0;
      free = space;
      s = m_volume->GetRecordBuffer(true);
      cursor = s + firstAttr;
    }
    if (selfPlaced && list)
      ZNTFS_RETURN_IF_ERROR(list->AppendListEntry(m_ownRef, *a, CUInt64(0u), static_cast<std::uint16_t>(instance)));
    ++instance;
  }
  if (!inBase) {
    ZNTFS_RETURN_IF_ERROR(writeExtension(instance));
  } else if (!list) {
    PutEndMarker(cursor);
    return ZNTFS_PASS(FinishBase(instance, journal));
  }

  // The base record again, now with the complete list value in it.
  if (list) {
    s = m_volume->GetRecordBuffer(true);
    cursor = s + firstAttr;
    free = space - rootReserve - bitmapReserve;
    instance = 0;
    placed = Placed();
    for (CAttribute* a = m_first; a; a = a->next) {
      RunNode* rc = nullptr;
      CUInt64 nextVcn(0u);
      std::uint8_t* start = cursor;
      const std::uint32_t freeBefore = free;
      if (a->WriteToRecord(&cursor, free, static_cast<std::uint16_t>(instance), rc, nextVcn, false)) {
        if (a == root && rootReserve) {
          free += rootReserve;
          placed.rootPlaced = true;
        }
        if (a == bitmap && bitmapReserve) {
          free += bitmapReserve;
          placed.bitmapPlaced = true;
        }
        ++instance;
        continue;
      }
      bool undone = false;
      if (!placeReserved(a, start, freeBefore, nextVcn, undone)) break;
      ++instance;  // the reserved root or bitmap went in whole; the base goes on
    }
    PutEndMarker(cursor);
    // The list's clusters before the base record's commit.
    ZNTFS_RETURN_IF_ERROR(list->WriteValue(true));
    ZNTFS_RETURN_IF_ERROR(FinishBase(instance + 1, journal));
  }
  return zerr::kSuccess;
}

// Writes the base record from the scratch buffer, then brings the volume's
// copy of $MFT's runs in line and commits the journal.
EngineError CMftRecord::FinishBase(std::uint32_t nextId, std::uint32_t journal) {
  const std::uint32_t firstAttr = GetFirstAttrOffset();
  std::uint8_t* s = m_volume->GetRecordBuffer(false);
  std::uint32_t used = firstAttr;
  for (std::uint8_t* a = s + firstAttr; used + 8 <= m_volume->mftRecordSize && ntfs::U32(a, 0) != ntfs::kEnd;
       a = s + used) {
    const std::uint32_t length = ntfs::U32(a, 4);
    if (length == 0) break;
    used += length;
  }
  ZNTFS_RETURN_IF_ERROR(m_volume->WriteMftRecord(m_recordNumber, static_cast<std::uint16_t>(nextId), used + 8,
                                                 m_ownRef.Sequence(), m_linkCount, m_headerFlags,
                                                 NtfsFileRef::FromValue(0), static_cast<std::uint16_t>(firstAttr),
                                                 Is31(), journal));
  const std::uint32_t mode = m_volume->mode;
  if (mode == ntfs::kModeClusterChange || mode == ntfs::kModeDefrag || mode == ntfs::kModeMergeSource)
    return zerr::kSuccess;
  if (m_recordNumber == 0u) ZNTFS_RETURN_IF_ERROR(CommitMftRuns());
  return ZNTFS_PASS(m_volume->CommitSaved());
}

EngineError CMftRecord::SaveAs(const CUInt64& recordNumber, std::uint16_t sequence, std::uint16_t linkCount,
                               std::uint16_t headerFlags, bool header31, bool planning) {
  m_recordNumber = recordNumber;
  m_ownRef.Set(recordNumber.Low(), static_cast<std::uint16_t>(recordNumber.High()), sequence);
  m_linkCount = linkCount;
  m_headerFlags = headerFlags;
  m_is31 = header31 ? 1 : 0;
  m_newImage = true;
  const EngineError e = Save(planning);
  m_newImage = false;
  if (e != zerr::kSuccess) NtfsError(e, ZNTFS_MODULE, __LINE__);
  if (headerFlags && m_volume->newMftBitmap) {
    CAttribute* list = FindAttribute(ntfs::kAttrList);
    if (list && list->GetValueBuffer()) {
      DropList();
      m_listEntries = list->GetValueBuffer();
      m_listLength = list->ListUsed();
      m_listHeader = list->Header();
      m_listOwned = false;  // the buffers belong to the list attribute
      MarkRecords(2, false);
      m_listEntries = nullptr;
      m_listHeader = nullptr;
      m_listLength = 0;
      m_listOwned = true;
    } else {
      MarkRecords(2, false);
    }
  }
  return e;
}

EngineError CMftRecord::CommitMftRuns() {
  CAttribute* data = FindAttribute(ntfs::kData);
  if (!data) return ZNTFS_FAIL(9);
  const std::uint32_t mode = m_volume->mode;
  if (mode == ntfs::kModeResizeToDisk || mode == ntfs::kModeResize) {
    CRunList old(m_volume, false);
    ZNTFS_RETURN_IF_ERROR(old.Assign(m_volume->mftRuns, false));
    if (old.GetClusterCount() > m_volume->mftClusters) ZNTFS_RETURN_IF_ERROR(old.Resize(m_volume->mftClusters, false, true));
    ZNTFS_RETURN_IF_ERROR(data->MoveChangedClusters(&old));
    if (mode == ntfs::kModeResizeToDisk) ZNTFS_RETURN_IF_ERROR(m_volume->FlushClusterBuffer());
  }
  if (mode >= ntfs::kModeResize && mode <= ntfs::kModeFromFat) {
    ZNTFS_RETURN_IF_ERROR(m_volume->mftRuns.Assign(data->Runs(), false));
    if (!FindAttribute(ntfs::kBitmap)) return ZNTFS_FAIL(9);
    if (mode == ntfs::kModeResize) m_volume->saver.NoteMftRunsRewritten();
  }
  return zerr::kSuccess;
}

EngineError CMftRecord::PublishMftRuns() {
  CAttribute* data = FindAttribute(ntfs::kData);
  CAttribute* bitmap = FindAttribute(ntfs::kBitmap);
  if (!data || !bitmap) return ZNTFS_FAIL(9);
  ZNTFS_RETURN_IF_ERROR(m_volume->savedMftRuns.Assign(data->Runs(), false));
  m_volume->mftBitmapRuns.MarkInBitmap(true, nullptr, 2);
  bitmap->Runs().MarkInBitmap(false, nullptr, 2);
  return ZNTFS_PASS(m_volume->mftBitmapRuns.Assign(bitmap->Runs(), false));
}

EngineError CMftRecord::PublishMirrorRuns() {
  CAttribute* data = FindAttribute(ntfs::kData);
  if (!data) return ZNTFS_FAIL(9);
  return ZNTFS_PASS(m_volume->mftMirrRuns.Assign(data->Runs(), false));
}

EngineError CMftRecord::PublishBitmapRuns() {
  CAttribute* data = FindAttribute(ntfs::kData);
  if (!data) return ZNTFS_FAIL(9);
  return ZNTFS_PASS(m_volume->bitmapRuns.Assign(data->Runs(), false));
}

#undef ZNTFS_MODULE
