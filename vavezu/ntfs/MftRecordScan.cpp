// The per-record step of the volume's scan (claiming, system-record fix-ups,
// relocation) and the marking of a record's records and clusters.
#include "common/Bitmap.h"
#include "common/NtfsRecords.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/record"

namespace {

// Bytes of a bitmap of `bits` bits, rounded up to 8 bytes.
CUInt64 BitmapBytesFor(const CUInt64& bits) { return RoundUpPow2(DivRoundUp64(bits, 8), 8); }
}  // namespace

EngineError CMftRecord::VerifyAndClaim(bool claim, bool noFix) {
  EngineError e = LoadAttributes(claim, false);
  const std::uint32_t number = m_recordNumber.High() ? 0xFFFFFFFFu : m_recordNumber.Low();
  if (e == zerr::kSuccess && claim) {
    if (HasList() && NtfsAttrHeader(m_listHeader).IsNonResident()) e = m_listRuns.ClaimClusters();
    for (CAttribute* a = m_first; a && e == zerr::kSuccess; a = a->next) {
      if (!a->IsNonResident()) continue;
      e = a->Runs().ClaimClusters();
      if (e == zerr::kSuccess && a->View().AllocatedSize() < a->View().DataSize()) e = ZNTFS_FAIL(21);
    }
  }
  bool changed = false;
  if (e == zerr::kSuccess && !noFix) {
    if (number == ntfs::kMftRecord) e = FixMftSize(changed, true);
    else if (number == ntfs::kBitmapRecord) e = FixBitmapSize(changed);
    else if (number == ntfs::kBadClusRecord) {
      e = CheckBadClusterStream();
      changed = true;
    }
    if (e == zerr::kSuccess && HasList() && NtfsAttrHeader(m_listHeader).IsNonResident()) {
      e = m_listRuns.RelocateBeyondEnd(changed, claim, false, false);
      m_listRuns.MergeAdjacent();
    }
    for (CAttribute* a = m_first; a && e == zerr::kSuccess; a = a->next) {
      if (!a->IsNonResident()) continue;
      const bool data = a->Type() == ntfs::kData;
      if (data && number == ntfs::kBadClusRecord) continue;
      const bool mftData = data && number == ntfs::kMftRecord;
      const bool contiguous =
          mftData || (data && (number == 1 || number == 2 || number == ntfs::kBitmapRecord)) || a->Type() == ntfs::kBitmap;
      e = a->Runs().RelocateBeyondEnd(changed, claim, contiguous, mftData);
      a->Runs().MergeAdjacent();
    }
  }
  if (e == zerr::kSuccess) {
    if (changed) {
      if (claim) m_volume->scanFlag = 0;
      e = Save(claim);
    } else if (m_volume->mode == ntfs::kModeResizeToDisk && !claim) {
      if (HasList() && NtfsAttrHeader(m_listHeader).IsNonResident()) e = m_listRuns.MoveChangedClusters(nullptr);
      for (CAttribute* a = m_first; a && e == zerr::kSuccess; a = a->next) {
        if (!a->IsNonResident()) continue;
        const bool data = a->Type() == ntfs::kData;
        if (data && (number == 1 || number == ntfs::kBitmapRecord || number == ntfs::kBadClusRecord)) continue;
        if (a->Type() == ntfs::kBitmap && number == ntfs::kMftRecord) continue;
        e = a->MoveChangedClusters(nullptr);
      }
    }
  }
  if (e == zerr::kSuccess && claim) e = m_volume->OnScanRecord(*this);
  RemoveAllAttributes();
  return ZNTFS_PASS(e);
}

EngineError CMftRecord::FixBitmapSize(bool& changed) {
  CAttribute* data = FindAttribute(ntfs::kData);
  if (!data) return ZNTFS_FAIL(9);
  const CUInt64 wanted = BitmapBytesFor(*m_volume->GetLastCluster());
  if (!data->IsNonResident() || data->View().InitializedSize() != wanted) changed = true;
  return ZNTFS_PASS(data->MakeNonResident(wanted, true));
}

EngineError CMftRecord::FixMftSize(bool& changed, bool shrink) {
  CAttribute* data = FindAttribute(ntfs::kData);
  if (!data) return ZNTFS_FAIL(9);
  CUInt64 records = m_volume->CountUsedRecords(0) + m_volume->spareRecords;
  if (records < m_volume->mftRecordCount) records = m_volume->mftRecordCount;
  const std::uint32_t perCluster = m_volume->recordsPerCluster;
  const CUInt64 clusters = perCluster < 2 ? records * m_volume->clustersPerRecord : DivRoundUp64(records, perCluster);
  changed = true;
  CRunList& runs = data->Runs();
  if (shrink && m_volume->mftClusters < runs.GetClusterCount())
    ZNTFS_RETURN_IF_ERROR(runs.Resize(m_volume->mftClusters, false, false));
  ZNTFS_RETURN_IF_ERROR(data->MakeNonResident(clusters * m_volume->clusterSize, true));
  CRunList& live = m_volume->mftRuns;
  if (live.GetClusterCount() > m_volume->mftClusters) ZNTFS_RETURN_IF_ERROR(live.Resize(m_volume->mftClusters, false, true));
  ZNTFS_RETURN_IF_ERROR(live.Assign(runs, true));
  CAttribute* bitmap = FindAttribute(ntfs::kBitmap);
  if (!bitmap) return ZNTFS_FAIL(9);
  const CUInt64 bits = perCluster > 1 ? clusters * perCluster : records;
  const CUInt64 bytes = BitmapBytesFor(bits);
  if (bitmap->IsNonResident()) return ZNTFS_PASS(bitmap->MakeNonResident(bytes, true));
  return zerr::kSuccess;
}

EngineError CMftRecord::CheckBadClusterStream() {
  CAttribute* bad = FindAttribute(ntfs::kData, kNtfsBadName, 4);
  if (!bad) return ZNTFS_FAIL(9);
  return ZNTFS_PASS(bad->RebuildBadClusterStream());
}

EngineError CMftRecord::MarkClustersUsed(int kind) {
  EngineError e = LoadAttributes(false, false);
  if (e == zerr::kSuccess)
    for (CAttribute* a = m_first; a; a = a->next)
      if (a->Type() != ntfs::kAttrList) a->MarkClusters(kind);
  RemoveAllAttributes();
  return ZNTFS_PASS(e);
}

EngineError CMftRecord::FreeClusters() {
  EngineError e = LoadAttributes(false, true);
  if (e == zerr::kSuccess) {
    for (CAttribute* a = m_first; a; a = a->next)
      if (a->IsNonResident()) a->Runs().MarkInBitmap(true, nullptr, 2);
    if (HasList() && NtfsAttrHeader(m_listHeader).IsNonResident()) m_listRuns.MarkInBitmap(true, nullptr, 2);
  }
  RemoveAllAttributes();
  return ZNTFS_PASS(e);
}

EngineError CMftRecord::MarkAllInUse() {
  ZNTFS_RETURN_IF_ERROR(LoadAttributes(false, true));
  if (!m_first && !HasList()) return zerr::kSuccess;
  MarkRecords(0, false);
  if (HasList() && NtfsAttrHeader(m_listHeader).IsNonResident()) m_listRuns.MarkInBitmap(false, nullptr, 0);
  for (CAttribute* a = m_first; a; a = a->next) a->MarkClusters(0);
  return zerr::kSuccess;
}

void CMftRecord::MarkRecords(int kind, bool option) {
  if (!HasList()) {
    m_volume->MarkRecordUsed(m_recordNumber, kind, option);
    return;
  }
  for (const std::uint8_t* e = FirstListEntry(); e; e = NextListEntry(e))
    m_volume->MarkRecordUsed(ntfs::ListRecord(e).GetRecordNumber(), kind, option);
}

void CMftRecord::MarkRecordBits(std::uint8_t* bitmap, std::uint64_t bits, bool set) {
  if (!bitmap) return;
  auto mark = [&](const CUInt64& r) {
    if (r.Value() >= bits) return;
    if (set) BitmapSet64(r, bitmap); else BitmapClear64(r, bitmap);
  };
  if (!HasList()) {
    mark(m_recordNumber);
    return;
  }
  for (const std::uint8_t* e = FirstListEntry(); e; e = NextListEntry(e)) mark(ntfs::ListRecord(e).GetRecordNumber());
}

#undef ZNTFS_MODULE
