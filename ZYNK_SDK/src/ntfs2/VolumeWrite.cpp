// Writing the volume: the dirty flag, record writes with their mirror,
// cluster and record allocation, MFT growth and the flush that puts the
// changed indexes, the freed space and the bitmaps on disk.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/GrowArray.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"

namespace ZYNK {

namespace {
// Records below this number are reserved for system files, also when free.
constexpr std::uint32_t kFirstUserRecord = 24;
// Records from here to the first user record hold pieces of $MFT itself.
constexpr std::uint32_t kFirstSystemExtension = 16;
// Records added to the MFT at a time, at least.
constexpr std::uint32_t kMftGrowth = 64;

template <typename T>
bool Append(CMemoryManager* manager, T*& array, std::uint32_t& count, std::uint32_t& capacity, const T& value) {
  if (!GrowArray(manager, array, count, capacity, 1, 64)) return false;
  array[count++] = value;
  return true;
}
}  // namespace

std::uint64_t CNtfsFS::NowUtc() const {
  // The time service answers local time; NTFS keeps UTC.
  return m_pTime ? std::uint64_t(std::int64_t(m_pTime->Time()) + TimeBias()) : 0;
}

std::uint32_t CNtfsFS::BeginWrite() {
  if (m_bReadOnly) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  m_bChanged = true;
  if (m_bDirtyMarked) return 0;
  // The flag is on disk before anything else changes, so that a write cut
  // short leaves a volume every checker sees as dirty.
  m_bDirtyMarked = true;
  if (std::uint32_t rc = WriteDirtyFlag(true)) {
    m_bDirtyMarked = false;
    m_bWriteError = true;
    return rc;
  }
  return m_pBlock->Flush();
}

std::uint32_t CNtfsFS::WriteDirtyFlag(bool dirty) {
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(GetFileRecord(3, &rec));
  std::uint32_t rc = 0;
  t_NtfsAttr vi = rec->FindAttribute({}, NTFS_AT_VOLUME_INFORMATION, nullptr, 0);
  std::uint32_t size = 0;
  const std::uint8_t* v = vi ? vi.Value(&size) : nullptr;
  if (v == nullptr || size < 12) {
    rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  } else {
    auto* image = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(vi.length));
    if (image == nullptr) {
      rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    } else {
      std::memcpy(image, vi.p, vi.length);
      std::uint8_t* value = image + (v - vi.p);
      std::uint16_t flags = zbits::GetLE16(value + 10);
      flags = std::uint16_t(dirty ? (flags | 1) : (flags & ~1u));
      zbits::PutLE16(value + 10, flags);
      if (!rec->ReplaceAttribute(vi, image, vi.length)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      m_pMemoryManager->Free(image);
      if (rc == 0) rc = rec->Flush();
      if (rc == 0) m_bDirtyNow = dirty ? 1 : 0;
      // Marked clean, the next change marks the volume dirty again first.
      if (rc == 0 && !dirty) m_bDirtyMarked = false;
    }
  }
  ReleaseFileRecord(rec);
  return rc;
}

std::uint32_t CNtfsFS::SetDirtyState(bool dirty) {
  if (!dirty) {
    ZYNK_RETURN_IF_ERROR(Flush());
    if (m_bWriteError) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
    ZYNK_RETURN_IF_ERROR(m_pBlock->Flush());
  }
  ZYNK_RETURN_IF_ERROR(WriteDirtyFlag(dirty));
  m_bDirtyAtMount = dirty ? 1 : 0;
  return m_pBlock->Flush();
}

std::uint32_t CNtfsFS::WriteLabel(const std::uint16_t* units, std::uint32_t n) {
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(GetFileRecord(3, &rec));
  std::uint8_t image[24 + 256];
  const std::uint32_t length = 24 + ((2 * n + 7) & ~7u);
  std::memset(image, 0, sizeof image);
  zbits::PutLE32(image, NTFS_AT_VOLUME_NAME);
  zbits::PutLE32(image + 4, length);
  zbits::PutLE16(image + 10, 24);
  zbits::PutLE32(image + 16, 2 * n);
  zbits::PutLE16(image + 20, 24);
  for (std::uint32_t i = 0; i < n; ++i) zbits::PutLE16(image + 24 + 2 * i, units[i]);
  t_NtfsAttr old = rec->FindAttribute({}, NTFS_AT_VOLUME_NAME, nullptr, 0);
  std::uint32_t rc = 0;
  if (old ? !rec->ReplaceAttribute(old, image, length) : !rec->InsertAttribute(nullptr, image, length, rec)) {
    rc = ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  }
  if (rc == 0) rc = rec->Flush();
  ReleaseFileRecord(rec);
  if (rc != 0) return rc;
  auto* copy = static_cast<std::uint16_t*>(m_pMemoryManager->Malloc(2 * (n + 1)));
  if (copy == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (n) std::memcpy(copy, units, 2 * n);
  copy[n] = 0;
  if (m_pLabel) m_pMemoryManager->Free(m_pLabel);
  m_pLabel = copy;
  m_nLabelLength = n;
  return 0;
}

std::uint32_t CNtfsFS::WriteSerial(std::uint64_t serial) {
  // Both boot sectors: the first sector and the backup at the volume's own
  // end (its sector count), wherever the device ends.
  const std::uint64_t at[2] = {0, m_nTotalSectors};
  for (std::uint64_t sector : at) {
    if (sector != 0 && sector >= m_nDeviceSectors) continue;
    ZYNK_RETURN_IF_ERROR(TransferSectors(&sector, 1, m_pSectorBuffer, false));
    NtfsBootSector boot{};
    if (!LoadRecord(boot, m_pSectorBuffer, m_nBytesPerSector) ||
        !CheckNtfsBootSector(boot, (m_nOptions & NTFS_OPT_ALT_OEM_NAME) != 0)) {
      // A damaged backup is left alone; a damaged first sector cannot be.
      if (sector == 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      continue;
    }
    zbits::PutLE64(m_pSectorBuffer + 0x48, serial);
    ZYNK_RETURN_IF_ERROR(TransferSectors(&sector, 1, m_pSectorBuffer, true));
  }
  m_nSerial = serial;
  return m_pBlock->Flush();
}

std::uint32_t CNtfsFS::WriteVolumeBytes(std::uint64_t offset, const void* buffer, std::uint32_t length) {
  return VolumeBytes(offset, static_cast<std::uint8_t*>(const_cast<void*>(buffer)), length, true);
}

std::uint32_t CNtfsFS::AllocateClusters(std::uint32_t count, std::uint32_t hint, CRunArray* runs, std::uint32_t vcn) {
  if (count == 0) return 0;
  if (m_pClusterBitmap == nullptr || runs == nullptr) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  ZYNK_RETURN_IF_ERROR(BeginWrite());
  if (m_pClusterBitmap->GetFreeCount() < count) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  if (hint == 0 || hint >= m_nClusterCount) hint = m_nAllocHint;
  // One run when the volume has one that long, else the free runs found
  // from the hint on, first come first taken.
  std::uint32_t at = 0;
  if (m_pClusterBitmap->FindFreeRun(hint, count, &at, nullptr) ||
      (hint != 0 && m_pClusterBitmap->FindFreeRun(0, count, &at, nullptr))) {
    if (!runs->Add(vcn, at, count)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    m_pClusterBitmap->SetBits(at, count);
    NoteNewRun(at, count);
    m_nAllocHint = at + count;
    return 0;
  }
  std::uint32_t taken = 0, position = hint;
  bool wrapped = false;
  while (taken < count) {
    if (!m_pClusterBitmap->FindFreeRun(position, 1, &at, nullptr)) {
      if (wrapped) break;
      wrapped = true;
      position = 0;
      continue;
    }
    if (wrapped && at >= hint) break;
    std::uint32_t n = m_pClusterBitmap->GetFreeRunLength(at, count - taken);
    if (n == 0) break;
    if (!runs->Add(vcn + taken, at, n)) break;
    m_pClusterBitmap->SetBits(at, n);
    NoteNewRun(at, n);
    taken += n;
    position = at + n;
    if (position >= m_nClusterCount) {
      if (wrapped) break;
      wrapped = true;
      position = 0;
    }
  }
  if (taken < count) {
    // All or nothing: what was taken goes back at once (never written).
    for (std::uint32_t v = vcn; v < vcn + taken;) {
      std::uint32_t lcn = 0, remaining = 0;
      if (!runs->Lookup(v, &lcn, &remaining)) break;
      if (remaining > vcn + taken - v) remaining = vcn + taken - v;
      m_pClusterBitmap->ClearBits(lcn, remaining);
      v += remaining;
    }
    runs->Truncate(vcn);
    return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  }
  m_nAllocHint = position;
  return 0;
}

std::uint32_t CNtfsFS::FreeClustersLater(std::uint32_t lcn, std::uint32_t count) {
  if (count == 0 || lcn == kSparseLcn) return 0;
  if (std::uint64_t(lcn) + count > m_nClusterCount) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (!Append(m_pMemoryManager, m_pFreeRuns, m_nFreeRuns, m_nFreeRunCap, t_FreeRun{lcn, count})) {
    // Without memory the clusters simply stay taken: a leak, never a loss.
    return 0;
  }
  // A queued free is a change: the next flush must apply it even when
  // nothing else changed since the last one.
  m_bChanged = true;
  return 0;
}

std::uint32_t CNtfsFS::FreePieceLater(const t_NtfsAttr& piece) {
  if (!piece.NonResident()) return 0;
  const NtfsNonResidentHeader h = piece.NonResidentHeader();
  if (h.highestVcn == ~0ULL) return 0;  // maps nothing
  CRunArray runs(m_pMemoryManager, 0xFFFFFFFF);
  std::uint32_t size = 0;
  const std::uint8_t* mp = piece.MappingPairs(&size);
  if (mp == nullptr || h.lowestVcn > h.highestVcn || h.highestVcn > 0xFFFFFFFFULL ||
      DecodeMappingPairs(&runs, 0, std::uint32_t(h.lowestVcn), std::uint32_t(h.highestVcn), mp, size) != 0) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  for (std::uint32_t i = 0, vcn = 0, lcn = 0, n = 0; runs.GetRun(i, &vcn, &lcn, &n); ++i) {
    if (lcn != kSparseLcn) ZYNK_RETURN_IF_ERROR(FreeClustersLater(lcn, n));
  }
  return 0;
}

std::uint32_t CNtfsFS::FormatRecord(CNtfsRecord* record, std::uint32_t number, std::uint16_t flags,
                                    const std::uint64_t* baseReference) {
  ZYNK_RETURN_IF_ERROR(record->Format(number, flags, baseReference));
  if (m_nVersion >= 0x301) {
    // The 3.1 layout stores the record's own number after the header.
    std::uint8_t* b = const_cast<std::uint8_t*>(record->GetBuffer());
    const std::uint32_t count = m_nRecordSize / 512 + 1;
    const std::uint32_t first = (48 + 2 * count + 7) & ~7u;
    std::memset(b + 42, 0, first + 8 - 42);
    zbits::PutLE16(b + 4, 48);
    zbits::PutLE32(b + 44, number);
    zbits::PutLE16(b + 20, std::uint16_t(first));
    zbits::PutLE32(b + 24, first + 8);
    zbits::PutLE32(b + first, NTFS_AT_END);
  }
  return 0;
}

std::uint32_t CNtfsFS::AllocateRecord(std::uint32_t* number) {
  ZYNK_RETURN_IF_ERROR(BeginWrite());
  std::uint32_t found = 0;
  for (int pass = 0; pass < 2; ++pass) {
    if (m_pRecordBitmap->FindNextClear(kFirstUserRecord, &found) && found < m_nMftRecords) {
      m_pRecordBitmap->SetBitAndMarkDirty(found);
      NoteNewRecord(found);
      ForgetRecord(found);
      *number = found;
      return 0;
    }
    if (pass == 0) ZYNK_RETURN_IF_ERROR(ExtendMft());
  }
  return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
}

std::uint32_t CNtfsFS::AllocateMftExtension(std::uint32_t* number) {
  ZYNK_RETURN_IF_ERROR(BeginWrite());
  std::uint32_t lcn = 0, clusters = 0;
  if (m_pMftData == nullptr || !m_pMftData->GetRuns()->Lookup(0, &lcn, &clusters) || lcn != m_nMftCluster) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  const std::uint64_t inFirstRun = std::uint64_t(clusters) * m_nClusterSize / m_nRecordSize;
  std::uint32_t found = 0;
  if (!m_pRecordBitmap->FindNextClear(kFirstSystemExtension, &found) || found >= kFirstUserRecord ||
      found >= inFirstRun || found >= m_nMftRecords) {
    return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  }
  m_pRecordBitmap->SetBitAndMarkDirty(found);
  NoteNewRecord(found);
  ForgetRecord(found);
  *number = found;
  return 0;
}

void CNtfsFS::NoteNewRun(std::uint32_t lcn, std::uint32_t count) {
  // Runs taken one after the other stay one.
  if (m_nNewRuns != 0 && m_pNewRuns[m_nNewRuns - 1].lcn + m_pNewRuns[m_nNewRuns - 1].count == lcn) {
    m_pNewRuns[m_nNewRuns - 1].count += count;
    return;
  }
  // Without memory for the note the bits are written at once.
  if (!Append(m_pMemoryManager, m_pNewRuns, m_nNewRuns, m_nNewRunCap, t_FreeRun{lcn, count}) &&
      StoreBitmapBytes(lcn / 8, (std::uint64_t(lcn) + count + 7) / 8) != 0) {
    m_bWriteError = true;
  }
}

void CNtfsFS::NoteNewRecord(std::uint32_t number) {
  if (!Append(m_pMemoryManager, m_pNewRecords, m_nNewRecords, m_nNewRecordCap, number) &&
      StoreRecordBit(number) != 0) {
    m_bWriteError = true;
  }
}

std::uint32_t CNtfsFS::StoreRecordBit(std::uint32_t number) {
  std::uint8_t byte = 0;
  std::uint32_t done = 0;
  ZYNK_RETURN_IF_ERROR(m_pRecordBitmap->ReadBytes(&byte, number / 8, 1));
  return m_pMftBitmap->Write(number / 8, &byte, 1, &done);
}

std::uint32_t CNtfsFS::WriteNewAllocations() {
  if (m_bWritingAllocations || (m_nNewRuns == 0 && m_nNewRecords == 0)) return 0;
  // Writing the bits can write a record itself (a size of its own changes):
  // that one does not come back here.
  m_bWritingAllocations = true;
  std::uint32_t rc = 0;
  // Only what the maps still cover (a shrink may have cut them since).
  const std::uint32_t clusters = m_pClusterBitmap != nullptr ? m_pClusterBitmap->GetBitCount() : 0;
  for (std::uint32_t i = 0; rc == 0 && m_pBitmapData != nullptr && i < m_nNewRuns; ++i) {
    const t_FreeRun& r = m_pNewRuns[i];
    const std::uint64_t end = std::uint64_t(r.lcn) + r.count < clusters ? std::uint64_t(r.lcn) + r.count : clusters;
    if (r.lcn < end) rc = StoreBitmapBytes(r.lcn / 8, (end + 7) / 8);
  }
  for (std::uint32_t i = 0; rc == 0 && m_pMftBitmap != nullptr && i < m_nNewRecords; ++i) {
    if (m_pNewRecords[i] < m_pRecordBitmap->GetBitCount()) rc = StoreRecordBit(m_pNewRecords[i]);
  }
  m_bWritingAllocations = false;
  if (rc != 0) {
    m_bWriteError = true;
    return rc;
  }
  m_nNewRuns = m_nNewRecords = 0;
  return 0;
}

std::uint32_t CNtfsFS::FreeRecordLater(std::uint32_t number) {
  if (number < kFirstSystemExtension || number >= m_nMftRecords) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (!Append(m_pMemoryManager, m_pFreeRecords, m_nFreeRecords, m_nFreeRecordCap, number)) {
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  return 0;
}

std::uint32_t CNtfsFS::ExtendMft() {
  // $MFT grows by whole clusters that hold at least kMftGrowth records; the
  // new records are written as free records before the size says they are
  // there, and the bitmap grows to cover them.
  const std::uint64_t oldRecords = m_nMftRecords;
  // A quarter more each time (at least kMftGrowth records), so that a
  // large MFT stays in few runs that its own record can hold.
  const std::uint64_t grow = oldRecords / 4 > kMftGrowth ? oldRecords / 4 : kMftGrowth;
  std::uint64_t bytes = grow * m_nRecordSize;
  bytes = (bytes + m_nClusterSize - 1) / m_nClusterSize * m_nClusterSize;
  const std::uint64_t newRecords = oldRecords + bytes / m_nRecordSize;
  if (newRecords > 0xFFFFFFF0ULL) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  // The bitmap first: its size must cover every record.
  const std::uint64_t bitmapBytes = ((newRecords + 7) / 8 + 7) & ~7ULL;
  if (bitmapBytes > m_pMftBitmap->GetDataSize()) {
    const std::uint64_t old = m_pMftBitmap->GetDataSize();
    ZYNK_RETURN_IF_ERROR(m_pMftBitmap->SetSize(bitmapBytes));
    // New bytes are written as zeros: free records.
    ZYNK_RETURN_IF_ERROR(m_pMftBitmap->WriteInPlace(old, nullptr, std::uint32_t(bitmapBytes - old)));
    ZYNK_RETURN_IF_ERROR(m_pMftBitmap->MarkInitialized());
  }
  const std::uint64_t oldSize = m_pMftData->GetDataSize();
  // Until the size grows, records past the old end are not read through
  // $MFT's runs; the new clusters are mapped first.
  ZYNK_RETURN_IF_ERROR(m_pMftData->SetSize(oldSize + bytes));
  auto* empty = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nRecordSize));
  if (empty == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  CNtfsRecord scratch(this);
  std::uint32_t rc = 0;
  m_nMftRecords = std::uint32_t(newRecords);
  for (std::uint64_t n = oldRecords; n < newRecords && rc == 0; ++n) {
    rc = FormatRecord(&scratch, std::uint32_t(n), 0, nullptr);
    if (rc != 0) break;
    std::uint8_t* b = const_cast<std::uint8_t*>(scratch.GetBuffer());
    zbits::PutLE16(b + 22, 0);  // not in use
    zbits::PutLE16(b + 16, 1);
    rc = TransferRecord(std::uint32_t(n), b, true);
  }
  m_pMemoryManager->Free(empty);
  // The new records read as what was written only once the valid size
  // covers them.
  if (rc == 0) rc = m_pMftData->MarkInitialized();
  if (rc == 0) rc = m_pRecordBitmap->Resize(std::uint32_t(newRecords), false, true);
  if (rc != 0) {
    m_nMftRecords = std::uint32_t(oldRecords);
    return rc;
  }
  return 0;
}

std::uint32_t CNtfsFS::CompactMft(bool move, bool truncate, std::uint32_t report[5]) {
  if (m_bReadOnly) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  // Records freed so far count as free only once the flush wrote that.
  ZYNK_RETURN_IF_ERROR(Flush());
  auto count = [&](std::uint32_t records, std::uint32_t* used) {
    std::uint32_t n = 0;
    for (std::uint32_t r = kFirstUserRecord; r < records; ++r) n += IsRecordFree(r) ? 0 : 1;
    *used = n;
    return records > kFirstUserRecord ? records - kFirstUserRecord - n : 0;
  };
  const std::uint32_t before = m_nMftRecords;
  std::uint32_t used = 0;
  report[0] = before;
  report[1] = count(before, &used);
  report[2] = 0;
  // Records in use above as many records as are in use move down, the
  // highest first, each file's move written by a flush before the next.
  if (move && before > kFirstUserRecord) {
    const std::uint32_t limit = kFirstUserRecord + used;
    for (std::uint32_t r = before; r-- > limit;) {
      if (IsRecordFree(r)) continue;
      CNtfsRecord raw(this);
      ZYNK_RETURN_IF_ERROR(raw.Read(r));
      if (!raw.InUse()) continue;
      const std::uint64_t base = NtfsRecordOf(raw.BaseReference());
      std::uint32_t moved = 0;
      ZYNK_RETURN_IF_ERROR(MoveFileBelow(base != 0 ? std::uint32_t(base) : r, limit, &moved));
      if (moved == 0) continue;
      report[2] += moved;
      ZYNK_RETURN_IF_ERROR(Flush());
    }
  }
  std::uint32_t after = before;
  if (truncate) {
    while (after > kFirstUserRecord && IsRecordFree(after - 1)) --after;
    // The MFT keeps whole clusters and at least its first 24 records.
    const std::uint32_t perCluster = m_nClusterSize > m_nRecordSize ? m_nClusterSize / m_nRecordSize : 1;
    after = (after + perCluster - 1) / perCluster * perCluster;
    if (after < before) {
      ZYNK_RETURN_IF_ERROR(BeginWrite());
      ZYNK_RETURN_IF_ERROR(m_pMftData->SetSize(std::uint64_t(after) * m_nRecordSize));
      m_nMftRecords = after;
      ZYNK_RETURN_IF_ERROR(m_pRecordBitmap->Resize(after, false, true));
      const std::uint64_t bitmapBytes = ((std::uint64_t(after) + 7) / 8 + 7) & ~7ULL;
      if (bitmapBytes < m_pMftBitmap->GetDataSize()) ZYNK_RETURN_IF_ERROR(m_pMftBitmap->SetSize(bitmapBytes));
      const std::uint64_t mirrored = m_pMftMirrData->GetDataSize() / m_nRecordSize;
      m_nMirroredRecords = std::uint32_t(mirrored < after ? mirrored : after);
      ZYNK_RETURN_IF_ERROR(Flush());
    } else {
      after = before;
    }
  }
  report[3] = m_nMftRecords;
  report[4] = count(m_nMftRecords, &used);
  return 0;
}

std::uint32_t CNtfsFS::GetDirIndex(std::uint32_t number, CNtfsIndex** out) {
  return GetIndex(number, INDEX_FILE_NAMES, out);
}

std::uint32_t CNtfsFS::GetIndex(std::uint32_t number, std::uint32_t kind, CNtfsIndex** out) {
  for (t_DirIndex** link = &m_pDirIndexes; *link != nullptr; link = &(*link)->next) {
    t_DirIndex* d = *link;
    if (d->number != number || d->kind != kind) continue;
    if (d->refs == 0 && !d->index->IsChanged()) {
      // Kept while nothing held it: still the record's, or opened afresh.
      CNtfsFileRecord* rec = nullptr;
      ZYNK_RETURN_IF_ERROR(GetFileRecord(number, &rec));
      const bool same = d->index->Fingerprint(rec) == d->index->GetFingerprint();
      ReleaseFileRecord(rec);
      if (!same) {
        *link = d->next;
        delete d->index;
        m_pMemoryManager->Free(d);
        break;
      }
    }
    ++d->refs;
    *out = d->index;
    return 0;
  }
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(GetFileRecord(number, &rec));
  std::uint32_t rc = rec->IsDirectory() || kind != INDEX_FILE_NAMES ? 0 : ZYNK_FAIL(ZYNK_ERR_NOT_FOUND);
  auto* index = rc == 0 ? new (m_pMemoryManager) CNtfsIndex(this) : nullptr;
  if (rc == 0 && index == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (rc == 0) rc = index->OpenKind(rec, t_IndexKind(kind));
  if (rc == 0) index->SetFingerprint(index->Fingerprint(rec));
  ReleaseFileRecord(rec);
  auto* d = rc == 0 ? static_cast<t_DirIndex*>(m_pMemoryManager->Malloc(sizeof(t_DirIndex))) : nullptr;
  if (rc == 0 && d == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (rc != 0) {
    delete index;
    return rc;
  }
  *d = t_DirIndex{index, number, kind, 1, m_pDirIndexes};
  m_pDirIndexes = d;
  *out = index;
  return 0;
}

void CNtfsFS::ReleaseDirIndex(CNtfsIndex* index) {
  for (t_DirIndex* d = m_pDirIndexes; d != nullptr; d = d->next) {
    if (d->index != index) continue;
    if (d->refs > 0) --d->refs;
    break;
  }
  // A changed index stays until the flush has written it.
  KeepIndexes(kIndexesKept);
}

void CNtfsFS::KeepIndexes(std::uint32_t keep) {
  // Not while the flush walks the list; it trims it itself afterwards.
  if (m_bSavingIndexes) return;
  // The indexes opened last come first in the list.
  std::uint32_t kept = 0;
  for (t_DirIndex** link = &m_pDirIndexes; *link != nullptr;) {
    t_DirIndex* d = *link;
    if (d->refs != 0 || d->index->IsChanged() || kept++ < keep) {
      link = &d->next;
      continue;
    }
    *link = d->next;
    delete d->index;
    m_pMemoryManager->Free(d);
  }
}

void CNtfsFS::ForgetIndex(std::uint32_t number) {
  if (m_bSavingIndexes) return;
  for (t_DirIndex** link = &m_pDirIndexes; *link != nullptr; link = &(*link)->next) {
    t_DirIndex* d = *link;
    if (d->number != number || d->refs != 0 || d->index->IsChanged()) continue;
    *link = d->next;
    delete d->index;
    m_pMemoryManager->Free(d);
    return;
  }
}

std::uint32_t CNtfsFS::FlushPending() {
  std::uint32_t result = 0;
  // Indexes first: once they no longer name freed records and their blocks,
  // those can be released.
  m_bSavingIndexes = true;
  for (t_DirIndex** link = &m_pDirIndexes; *link != nullptr;) {
    t_DirIndex* d = *link;
    if (d->index->IsChanged()) {
      CNtfsFileRecord* rec = nullptr;
      std::uint32_t rc = GetFileRecord(d->number, &rec);
      if (rc == 0) {
        rc = d->index->Save(rec);
        if (rc == 0) d->index->SetFingerprint(d->index->Fingerprint(rec));
        ReleaseFileRecord(rec);
      }
      if (rc != 0 && result == 0) result = rc;
    }
    link = &d->next;
  }
  m_bSavingIndexes = false;
  KeepIndexes(kIndexesKept);
  if (result != 0) return result;
  // Freed records: marked unused on disk (after the indexes that named
  // them), then their numbers released.
  for (std::uint32_t i = 0; i < m_nFreeRecords; ++i) {
    const std::uint32_t number = m_pFreeRecords[i];
    CNtfsRecord rec(this);
    std::uint32_t rc = rec.Read(number);
    if (rc == 0 && rec.InUse()) {
      std::uint8_t* b = const_cast<std::uint8_t*>(rec.GetBuffer());
      zbits::PutLE16(b + 22, std::uint16_t(zbits::GetLE16(b + 22) & ~3u));
      // A new sequence number makes every old reference stale.
      std::uint16_t seq = std::uint16_t(zbits::GetLE16(b + 16) + 1);
      zbits::PutLE16(b + 16, seq == 0 ? 1 : seq);
      rec.SetDirty();
      rc = rec.Flush();
    }
    if (rc != 0) return rc;
    m_pRecordBitmap->ClearBitAndMarkDirty(number);
    ForgetRecord(number);
    ForgetIndex(number);
  }
  m_nFreeRecords = 0;
  for (std::uint32_t i = 0; i < m_nFreeRuns; ++i) m_pClusterBitmap->ClearBits(m_pFreeRuns[i].lcn, m_pFreeRuns[i].count);
  m_nFreeRuns = 0;
  return 0;
}

}  // namespace ZYNK
