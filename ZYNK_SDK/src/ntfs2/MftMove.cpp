// Moving $MFT's own data into one free run. Records are read through the
// runs this changes, so the order of the writes is what keeps the volume
// whole: the copy is on the disk before record 0 at the new place names the
// new run, that record before the boot sector points there, and the boot
// sector before anything reads or writes a record through the new run.
// Until the boot sector's write the old $MFT is the volume's, untouched.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"

namespace ZYNK {

namespace {

// Memory of the move, given back on every way out.
struct t_MftMove {
  CMemoryManager* m;
  CRunArray* fresh = nullptr;
  std::uint8_t* image = nullptr;      // the new $DATA attribute of record 0
  std::uint8_t* record = nullptr;     // record 0 as written (fixups applied)
  std::uint8_t* boot = nullptr;       // the boot sector, then its copy
  ~t_MftMove() {
    delete fresh;
    for (std::uint8_t* p : {image, record, boot}) {
      if (p != nullptr) m->Free(p);
    }
  }
};

}  // namespace

std::uint32_t CNtfsFS::MoveMftToRun(std::uint32_t lcn, std::uint8_t* buffer, std::uint32_t bufferClusters,
                                    IMessage* progress, const char** refused) {
  *refused = nullptr;
  if (m_bReadOnly) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (m_pMftData == nullptr || m_pMftRecord == nullptr || m_pMftMirrData == nullptr || m_nMirroredRecords == 0) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  if (m_pMftRecord->HasAttributeList()) {
    *refused = "its runs are spread over records by an attribute list";
    return 0;
  }
  const std::uint32_t span = std::uint32_t(m_pMftData->GetAllocatedSize() / m_nClusterSize);
  const t_NtfsAttr data = m_pMftRecord->FindFirst(NTFS_AT_DATA, nullptr, 0).attr;
  if (!data || !data.NonResident() || data.length < 64) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  const NtfsNonResidentHeader h = data.NonResidentHeader();
  const std::uint32_t pairs = zbits::GetLE16(data.p + 32);
  if (h.lowestVcn != 0 || h.highestVcn + 1 != span || pairs >= data.length) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  // The first sixteen records are read at the boot sector's cluster: the
  // move needs that sector as the volume sees it, and records that fit a
  // whole number of sectors.
  const std::uint32_t ss = m_nBytesPerSector;
  if (m_nRecordSize % ss != 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  t_MftMove move{m_pMemoryManager};
  move.boot = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(2 * std::size_t(ss)));
  move.image = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(data.length));
  move.record = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nRecordSize));
  move.fresh = new (m_pMemoryManager) CRunArray(m_pMemoryManager, 0xFFFFFFFF);
  if (move.boot == nullptr || move.image == nullptr || move.record == nullptr || move.fresh == nullptr) {
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  std::uint8_t* boot = move.boot;
  std::uint8_t* copy = move.boot + ss;
  const std::uint64_t first = 0, last = m_nTotalSectors;
  ZYNK_RETURN_IF_ERROR(TransferSectors(&first, 1, boot, false));
  if (zbits::GetLE64(boot + 0x30) != m_nMftCluster) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  // The copy at the volume's end is kept in step only when it is one.
  const bool withCopy = last < m_nDeviceSectors && TransferSectors(&last, 1, copy, false) == 0 &&
                        std::memcmp(boot, copy, ss) == 0;
  // The new run and record 0 naming it, checked to fit before any write.
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(m_pMftData->PlanRun(lcn, move.fresh, &n));
  if (n != span) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::memset(move.image, 0, data.length);
  std::memcpy(move.image, data.p, pairs);
  std::uint32_t encoded = 0, used = 0;
  const std::uint32_t e = EncodeMappingPairs(move.fresh, 0, span - 1, move.image + pairs, data.length - pairs,
                                             &encoded, &used);
  const std::uint32_t length = pairs + ((used + 7) & ~7u);
  if (e != 0 || encoded != span || length > data.length) {
    *refused = "its new runs do not fit its record";
    return 0;
  }
  zbits::PutLE32(move.image + 4, length);
  {
    CNtfsRecord fresh0(this);
    ZYNK_RETURN_IF_ERROR(fresh0.Assign(0, m_pMftRecord->GetBuffer()));
    const t_NtfsAttr at = fresh0.FindAttribute({}, NTFS_AT_DATA, nullptr, 0);
    if (!at || !fresh0.ReplaceAttribute(at, move.image, length)) {
      *refused = "its new runs do not fit its record";
      return 0;
    }
    std::memcpy(move.record, fresh0.GetBuffer(), m_nRecordSize);
  }
  const std::uint32_t usa = zbits::GetLE16(move.record + 4), count = zbits::GetLE16(move.record + 6);
  if (count != m_nRecordSize / 512 + 1 || !ApplyFixups(move.record, m_nRecordSize, usa, count)) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  ZYNK_RETURN_IF_ERROR(BeginWrite());
  // Everything the records owe the disk goes first: the copy must be of
  // the records as they are.
  ZYNK_RETURN_IF_ERROR(Flush());
  ZYNK_RETURN_IF_ERROR(m_pMftData->CopyIntoRun(move.fresh, lcn, n, buffer, bufferClusters, progress));
  // Record 0 at the new place; the old $MFT still is the volume's.
  std::uint32_t rc = VolumeBytes(std::uint64_t(lcn) * m_nClusterSize, move.record, m_nRecordSize, true);
  if (rc == 0) rc = m_pBlock->Flush();
  if (rc != 0) {
    // Nothing names the run yet; it stays marked at worst.
    (void)m_pClusterBitmap->ClearBits(lcn, n);
    m_bWriteError = true;
    return rc;
  }
  zbits::PutLE64(boot + 0x30, lcn);
  rc = TransferSectors(&first, 1, boot, true);
  if (rc == 0) rc = m_pBlock->Flush();
  if (rc != 0) {
    // Whether the boot sector changed is not known: which $MFT is the
    // volume's is not known either, so nothing more is written.
    m_bReadOnly = true;
    return rc;
  }
  // From here on the new run is $MFT.
  m_nMftCluster = lcn;
  CRunArray* old = m_pMftData->AdoptRuns(move.fresh);
  move.fresh = nullptr;
  InvalidateUnitCache();
  {
    const t_NtfsAttr live = m_pMftRecord->FindAttribute({}, NTFS_AT_DATA, nullptr, 0);
    if (!live || !m_pMftRecord->ReplaceAttribute(live, move.image, length)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  // The mirror's record 0 and the copy of the boot sector follow.
  if (rc == 0) rc = m_pMftMirrData->WriteInPlace(0, move.record, m_nRecordSize);
  if (rc == 0) rc = m_pBlock->Flush();
  if (rc == 0 && withCopy) {
    zbits::PutLE64(copy + 0x30, lcn);
    rc = TransferSectors(&last, 1, copy, true);
    if (rc == 0) rc = m_pBlock->Flush();
  }
  if (rc != 0) {
    m_bWriteError = true;
    delete old;
    return rc;
  }
  for (std::uint32_t i = 0, vcn = 0, at = 0, k = 0; old->GetRun(i, &vcn, &at, &k); ++i) {
    if (at != kSparseLcn) (void)FreeClustersLater(at, k);
  }
  delete old;
  return Flush();
}

}  // namespace ZYNK
