// The driver's check of an NTFS volume: every cluster the files' runs name
// is counted once against $Bitmap, without writing anything.
#include <cstring>

#include "ZYNK_SDK/src/api/Bitmap.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"
#include "ZYNK_SDK/src/ntfs2/NtfsCheck.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsTreeWalk.h"

namespace ZYNK {

std::uint32_t CNtfsFS::CheckClusters(IMessage* message, t_CheckCounts* counts) {
  std::memset(counts, 0, sizeof *counts);
  CBitmap used(m_pMemoryManager);
  if (!used.Init(m_nClusterCount, false)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint32_t records = m_nMftRecords < m_pRecordBitmap->GetBitCount() ? m_nMftRecords
                                                                               : m_pRecordBitmap->GetBitCount();
  if (message != nullptr) {
    message->SetTotal(records);
    message->SetPosition(0);
  }
  counts->records = records;
  auto* header = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nRecordSize));
  if (header == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t result = 0;
  for (std::uint32_t r = 0; r < records; ++r) {
    if (message != nullptr) {
      message->AddPosition(1);
      if (message->IsCancelled(false)) {
        result = ZYNK_FAIL(ZYNK_ERR_CANCELLED);
        break;
      }
    }
    if (!m_pRecordBitmap->IsBitSet(r)) continue;
    // Extension records are met through their base record's list.
    NtfsFileRecordHeader h{};
    if (TransferRecord(r, header, false) != 0 || !LoadRecord(h, header, m_nRecordSize)) {
      ++counts->errors;  // marked used and unreadable
      continue;
    }
    if ((h.flags & 1) == 0) {
      // The first sixteen records are always marked, in use or not.
      if (r >= 16) ++counts->errors;
      continue;
    }
    if ((h.baseRecord & 0xFFFFFFFFFFFFULL) != 0) continue;
    CNtfsFileRecord* rec = nullptr;
    if (GetFileRecord(r, &rec) != 0) {
      ++counts->errors;
      continue;
    }
    const bool system = IsProtectedRecord(r);
    if (rec->IsDirectory()) ++counts->directories;
    else ++counts->files;
    std::uint32_t rc = 0;
    for (std::uint32_t type = 0x10; rc == 0 && type <= 0x100; type += 0x10) {
      rc = rec->ForEachPiece(type, nullptr, 0, [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
        if (!p.attr.NonResident()) return 0;
        const NtfsNonResidentHeader h = p.attr.NonResidentHeader();
        if (h.lowestVcn == 0) {
          if (system) counts->metaBytes += h.allocatedSize;
          if (r == 2 && type == NTFS_AT_DATA) counts->logBytes += h.dataSize;
        }
        if (h.highestVcn == ~0ULL) return 0;
        std::uint32_t size = 0;
        const std::uint8_t* pairs = p.attr.MappingPairs(&size);
        if (pairs == nullptr || h.lowestVcn > h.highestVcn || h.highestVcn > 0xFFFFFFFFULL) {
          ++counts->errors;
          return 0;
        }
        CRunArray runs(m_pMemoryManager, 0xFFFFFFFF);
        if (DecodeMappingPairs(&runs, 0, std::uint32_t(h.lowestVcn), std::uint32_t(h.highestVcn), pairs, size) != 0) {
          ++counts->errors;
          return 0;
        }
        const bool bad = r == 8 && type == NTFS_AT_DATA && p.attr.NameLength() != 0;
        std::uint32_t vcn = 0, lcn = 0, length = 0;
        for (std::uint32_t i = 0; runs.GetRun(i, &vcn, &lcn, &length); ++i) {
          if (lcn == kSparseLcn) continue;
          if (std::uint64_t(lcn) + length > m_nClusterCount) {
            ++counts->errors;  // a run past the volume
            continue;
          }
          if (bad) counts->badClusters += length;
          // A cluster two runs claim is cross-linked.
          if (!used.AreBitsClear(lcn, length)) ++counts->errors;
          used.SetBits(lcn, length);
        }
        return 0;
      }, true);
    }
    if (rc != 0) ++counts->errors;
    ReleaseFileRecord(rec);
  }
  m_pMemoryManager->Free(header);
  ZYNK_RETURN_IF_ERROR(result);
  // The clusters the files use against the bitmap, a piece at a time.
  std::uint8_t piece[4096];
  const std::uint32_t bytes = std::uint32_t((std::uint64_t(m_nClusterCount) + 7) / 8);
  for (std::uint32_t at = 0; at < bytes; at += sizeof piece) {
    const std::uint32_t n = bytes - at < sizeof piece ? bytes - at : std::uint32_t(sizeof piece);
    ZYNK_RETURN_IF_ERROR(m_pClusterBitmap->ReadBytes(piece, at, n));
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint8_t mine = used.GetBuffer()[at + i];
      if (mine == piece[i]) continue;
      for (std::uint32_t b = 0; b < 8; ++b) {
        const std::uint64_t cluster = std::uint64_t(at + i) * 8 + b;
        if (cluster >= m_nClusterCount) break;
        const bool inUse = (mine >> b) & 1, marked = (piece[i] >> b) & 1;
        if (inUse && !marked) ++counts->errors;       // data on a free cluster
        else if (!inUse && marked) ++counts->lost;    // a cluster nothing uses
      }
    }
  }
  return 0;
}

std::uint32_t CheckNtfs(CMemoryManager* manager, CStrings* strings, CRWBlock* block, CTime* time, IMessage* message,
                        bool repair, std::uint8_t report[kCheckReportSize]) {
  BeginCheckReport(report, 2);
  CReadOnlyBlock device(block);
  auto* volume = new (manager) CNtfsFS(manager, strings, time);
  if (volume == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = volume->Mount(&device, NTFS_OPT_FORCE);
  CNtfsFS::t_CheckCounts c{};
  if (rc == 0) {
    if (message != nullptr) message->Print(0, "Checking file system...");
    rc = volume->CheckClusters(message, &c);
  }
  if (rc == 0) {
    // Repairs are not made here: what is found is reported as not fixed.
    zbits::PutLE32(report, c.errors != 0 ? kCheckErrors : c.lost != 0 ? kCheckOnlyLostUnits : kCheckSound);
    zbits::PutLE32(report + 8, volume->GetClusterCount());
    zbits::PutLE32(report + 12, volume->GetFreeClusters());
    zbits::PutLE32(report + 16, volume->GetClusterSize());
    zbits::PutLE32(report + 20, c.files);
    zbits::PutLE32(report + 28, c.directories);
    zbits::PutLE32(report + 32, c.badClusters);
    zbits::PutLE64(report + 56, c.metaBytes);
    zbits::PutLE64(report + 64, c.logBytes);
    zbits::PutLE32(report + 72, c.records);
    report[84] = std::uint8_t(volume->GetVersion() >> 8);
    report[85] = std::uint8_t(volume->GetVersion());
    if (message != nullptr && c.errors != 0) message->Print(1, "%u errors found", c.errors);
  }
  // Nothing is repaired: a check asked to repair reports what it found as
  // not fixed (status 2), never as fixed.
  (void)repair;
  delete volume;
  return rc;
}

}  // namespace ZYNK
