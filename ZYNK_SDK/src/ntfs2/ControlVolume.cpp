// The NTFS volume's query codes: the cluster bitmap, version, geometry and
// cluster/sector conversion, bad clusters, volume information and data, raw
// MFT records, the MFT zone and file counts.
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsControl.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFormat.h"

namespace ZYNK {

std::uint32_t PutRetrievalPointers(const CRunArray* runs, std::uint32_t firstVcn, std::uint32_t endVcn,
                                   std::uint8_t* out, std::uint32_t outSize, std::uint32_t* returned) {
  // Head: count, first VCN; then (next VCN, LCN) per extent.
  zbits::PutLE32(out, 0);
  zbits::PutLE32(out + 4, firstVcn);
  *returned = 16;
  std::uint32_t count = 0;
  std::uint32_t vcn = firstVcn;
  while (vcn < endVcn) {
    std::uint32_t lcn = 0, remaining = 0;
    if (!runs->Lookup(vcn, &lcn, &remaining) || remaining == 0) {
      // Past the mapped runs the rest is a hole.
      std::uint32_t start = 0, l = 0, length = 0;
      remaining = runs->LookupNext(vcn, endVcn - 1, &start, &l, &length) && start > vcn ? start - vcn : endVcn - vcn;
      lcn = kSparseLcn;
    }
    if (remaining > endVcn - vcn) remaining = endVcn - vcn;
    const std::uint32_t at = 8 + 8 * count;
    if (at + 8 > outSize) return ZYNK_ERR_BUFFER_OVERFLOW;
    zbits::PutLE32(out + at, vcn + remaining);
    zbits::PutLE32(out + at + 4, lcn);
    ++count;
    zbits::PutLE32(out, count);
    *returned = count <= 1 ? 16 : 16 + 8 * (count - 1);
    vcn += remaining;
  }
  return 0;
}

std::uint32_t CNtfsFS::ControlVolume(t_ControlCall& call, std::uint32_t code) {
  switch (code) {
    case IOCTL_GET_VOLUME_BITMAP: {
      const std::uint32_t n = m_nClusterCount;
      std::uint32_t s = zbits::GetLE32(call.in);
      if (s > n) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      s &= ~7u;
      const std::uint32_t wanted = std::uint32_t((std::uint64_t(n) + 7) / 8 - s / 8);
      if (call.outSize == 8) return ZYNK_ERR_BUFFER_TOO_SMALL;
      const std::uint32_t fit = call.outSize - 8 < wanted ? call.outSize - 8 : wanted;
      zbits::PutLE32(call.out, s);
      const std::uint64_t end = std::uint64_t(s) + 8ULL * fit;
      zbits::PutLE32(call.out + 4, std::uint32_t((end < n ? end : n) - s));
      if (fit != 0) ZYNK_RETURN_IF_ERROR(m_pClusterBitmap->ReadBytes(call.out + 8, s / 8, fit));
      *call.returned = fit + 8;
      return fit == wanted ? 0 : ZYNK_ERR_BUFFER_OVERFLOW;
    }
    case IOCTL_GET_NTFS_VERSION:
      call.out[0] = std::uint8_t(m_nVersion >> 8);
      call.out[1] = std::uint8_t(m_nVersion);
      zbits::PutLE16(call.out + 2, 0);
      *call.returned = 4;
      return 0;
    case IOCTL_GET_SECTOR_COUNT:
      zbits::PutLE64(call.out, m_nTotalSectors);
      *call.returned = 8;
      return 0;
    case IOCTL_CLUSTER_TO_SECTOR: {
      const std::uint32_t cluster = zbits::GetLE32(call.in);
      if (cluster > m_nClusterCount) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      zbits::PutLE64(call.out, std::uint64_t(cluster) * m_nSectorsPerCluster);
      *call.returned = 8;
      return 0;
    }
    case IOCTL_SECTOR_TO_CLUSTER: {
      const std::uint64_t sector = zbits::GetLE64(call.in);
      if (sector > m_nTotalSectors) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      const std::uint64_t cluster = sector / m_nSectorsPerCluster;
      if (cluster > m_nClusterCount) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      zbits::PutLE32(call.out, std::uint32_t(cluster));
      *call.returned = 4;
      return 0;
    }
    case IOCTL_GET_BAD_CLUSTERS: {
      zbits::PutLE32(call.out, 0);
      zbits::PutLE32(call.out + 4, 0);
      *call.returned = 16;
      // Only a $Bad stream that maps clusters is listed.
      const CRunArray* runs = m_pBadClus != nullptr ? m_pBadClus->GetRuns() : nullptr;
      if (runs == nullptr || !m_pBadClus->MapsAnyOf(0, m_nClusterCount)) return 0;
      const std::uint32_t end = std::uint32_t(m_pBadClus->GetAllocatedSize() / m_nClusterSize);
      const std::uint32_t rc = PutRetrievalPointers(runs, 0, end, call.out, call.outSize, call.returned);
      return rc == ZYNK_ERR_BUFFER_OVERFLOW ? rc : rc != 0 ? ZYNK_FAIL(rc) : 0;
    }
    case IOCTL_GET_VOLUME_INFORMATION: {
      std::memset(call.out, 0, 168);
      std::memcpy(call.out, "NTFS", 4);
      if (m_pLabel != nullptr && m_nLabelLength != 0) {
        std::uint32_t n = 0;
        (void)m_pStrings->Convert(STR_UTF16, m_pLabel, m_nLabelLength, call.out + 16, 128, &n);
        call.out[143] = 0;
      }
      zbits::PutLE64(call.out + 144, m_nSerial);
      zbits::PutLE64(call.out + 152, std::uint64_t(m_nClusterSize) << 35);
      zbits::PutLE32(call.out + 160, 255);
      zbits::PutLE32(call.out + 164, 0x000700FF | (m_bReadOnly ? 0x00080000 : 0));
      *call.returned = 168;
      return 0;
    }
    case IOCTL_GET_OPTION_BIT:
      zbits::PutLE32(call.out, m_nOptions & 1);
      *call.returned = 4;
      return 0;
    case IOCTL_SET_OPTION_BIT:
      m_nOptions = zbits::GetLE32(call.in) != 0 ? m_nOptions | 1 : m_nOptions & ~1u;
      return 0;
    case IOCTL_READ_MFT_RECORD: {
      const std::uint32_t number = zbits::GetLE32(call.in);
      *call.returned = m_nRecordSize + 12;
      if (call.outSize < m_nRecordSize + 12) return ZYNK_ERR_BUFFER_OVERFLOW;
      zbits::PutLE32(call.out, number);
      zbits::PutLE32(call.out + 4, 1);
      zbits::PutLE32(call.out + 8, m_nRecordSize);
      const std::uint32_t rc = TransferRecord(number, call.out + 12, false);
      if (rc != 0) *call.returned = 0;
      return rc != 0 ? ZYNK_FAIL(rc) : 0;
    }
    case IOCTL_GET_MFT_ZONE:
      zbits::PutLE32(call.out, m_pClusterBitmap->GetReservedStart());
      zbits::PutLE32(call.out + 4, m_pClusterBitmap->GetReservedLength());
      *call.returned = 8;
      return 0;
    case IOCTL_GET_NTFS_VOLUME_DATA: {
      std::memset(call.out, 0, 104);
      zbits::PutLE64(call.out, m_nSerial);
      zbits::PutLE64(call.out + 8, m_nTotalSectors);
      zbits::PutLE64(call.out + 16, m_nClusterCount);
      zbits::PutLE64(call.out + 24, GetFreeClusters());
      zbits::PutLE32(call.out + 40, m_nBytesPerSector);
      zbits::PutLE32(call.out + 44, m_nClusterSize);
      zbits::PutLE32(call.out + 48, m_nRecordSize);
      zbits::PutLE32(call.out + 52, m_nRecordSize > m_nClusterSize ? m_nRecordSize / m_nClusterSize : 0);
      zbits::PutLE64(call.out + 56, m_pMftData != nullptr ? m_pMftData->GetInitializedSize() : 0);
      zbits::PutLE64(call.out + 64, m_nMftCluster);
      zbits::PutLE64(call.out + 72, m_nMftMirrCluster);
      const std::uint32_t zone = m_pClusterBitmap->GetReservedStart(), length = m_pClusterBitmap->GetReservedLength();
      zbits::PutLE64(call.out + 80, zone);
      zbits::PutLE64(call.out + 88, std::uint64_t(zone) + length - (length != 0 ? 1 : 0));
      call.out[96] = std::uint8_t(m_nVersion >> 8);
      call.out[97] = std::uint8_t(m_nVersion);
      *call.returned = 104;
      return 0;
    }
    case IOCTL_GET_FILE_COUNTS: return ControlFileCounts(call);
    default: return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  }
}

std::uint32_t CNtfsFS::ControlFileCounts(t_ControlCall& call) {
  std::memset(call.out, 0, 24);
  IMessage* message = nullptr;
  if (call.in != nullptr && call.inSize > 3 && !MessageOfRecord(call.in, &message)) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  const std::uint32_t records = m_pRecordBitmap->GetBitCount();
  if (message != nullptr) {
    message->SetTotal(m_pRecordBitmap->GetUsedCount());
    message->SetPosition(0);
    message->Print(0, "Please wait...");
  }
  // Records 0-15 and the files of $Extend are the system's.
  CRangeList system(m_pMemoryManager);
  if (m_nVersion >= 0x300) {
    for (std::uint32_t id : m_nExtendIds) {
      if (id != 0 && !system.Add(id, 1)) (void)ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
  }
  auto* buffer = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nRecordSize));
  if (buffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t counts[6] = {records, 0, 0, 0, 0, 0};
  std::uint32_t rc = 0;
  for (std::uint32_t r = 0; r < records && r < m_nMftRecords; ++r) {
    if (!m_pRecordBitmap->IsBitSet(r)) continue;
    if (message != nullptr) {
      if (message->IsCancelled(false)) {
        rc = ZYNK_FAIL(ZYNK_ERR_CANCELLED);
        break;
      }
      message->AddPosition(1);
    }
    if (TransferRecord(r, buffer, false) != 0) continue;
    NtfsFileRecordHeader h{};
    if (!LoadRecord(h, buffer, m_nRecordSize) || (h.flags & 1) == 0 || (h.baseRecord & 0xFFFFFFFFFFFFULL) != 0) {
      continue;
    }
    const bool isSystem = r < 16 || system.Contains(r);
    if (h.flags & 2) {
      ++counts[4];
      if (!isSystem) ++counts[5];
      continue;
    }
    ++counts[1];
    if (isSystem) continue;
    ++counts[2];
    // Names other than DOS names, when the file has several links (a file
    // with many names keeps some in extension records).
    std::uint32_t names = 0;
    CNtfsFileRecord* set = nullptr;
    if (h.linkCount >= 2 && GetFileRecord(r, &set) == 0) {
      (void)set->ForEachPiece(NTFS_AT_FILE_NAME, nullptr, 0, [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
        std::uint32_t n = 0;
        const std::uint8_t* v = p.attr.NonResident() ? nullptr : p.attr.Value(&n);
        if (v != nullptr && n >= 66 && v[65] != 2) ++names;
        return 0;
      }, true);
      ReleaseFileRecord(set);
    }
    counts[3] += h.linkCount >= 2 && names > 1 ? names : 1;
  }
  m_pMemoryManager->Free(buffer);
  for (std::uint32_t i = 0; i < 6; ++i) zbits::PutLE32(call.out + 4 * i, counts[i]);
  *call.returned = 24;
  return rc;
}

}  // namespace ZYNK
