// Volume-wide maintenance of a mounted NTFS volume: growing it (with a
// surface check of the added sectors), the fast shrink over free clusters
// at its end, the smallest size it can take, and wiping free clusters and
// the slack of records, streams and index blocks.
#include <cstring>

#include "ZYNK_SDK/src/api/SurfaceVerify.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsControl.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsShortNames.h"
#include "ZYNK_SDK/src/ntfs2/NtfsTreeWalk.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kWipeBufferBytes = 8u << 20;
constexpr const char* kBusy = "This operation requires no opened files and/or directories";

// One past the last used cluster (0 for an empty map): whole stretches of
// free clusters are passed over at once.
std::uint32_t UsedEnd(CWindowBitmap* bitmap, std::uint32_t count) {
  std::uint32_t end = count;
  while (end > 0) {
    const std::uint32_t step = end < 65536 ? end : 65536;
    if (!bitmap->AreBitsClear(end - step, step)) break;
    end -= step;
  }
  while (end > 0 && bitmap->AreBitsClear(end - 1, 1)) --end;
  return end;
}

std::uint32_t ClusterShiftOf(std::uint32_t clusterSize, std::uint32_t sectorSize) {
  std::uint32_t s = 0;
  while ((sectorSize << s) < clusterSize) ++s;
  return s;
}
}  // namespace

bool CNtfsFS::HasOpenObjects() const {
  const auto* root = static_cast<const CDir*>(m_pRoot);
  return root != nullptr && (root->GetOpenFiles() != nullptr || root->GetOpenDirs() != nullptr);
}

std::uint32_t CNtfsFS::RefuseWhenBusy(IMessage* message) {
  if (!HasOpenObjects()) return 0;
  if (message != nullptr) message->Print(1, "%s", kBusy);
  return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
}

std::uint32_t CNtfsFS::LoadBootSector(std::uint64_t* totalSectors) {
  std::uint64_t sector = 0;
  ZYNK_RETURN_IF_ERROR(TransferSectors(&sector, 1, m_pSectorBuffer, false));
  NtfsBootSector boot{};
  if (!LoadRecord(boot, m_pSectorBuffer, m_nBytesPerSector) ||
      !CheckNtfsBootSector(boot, (m_nOptions & NTFS_OPT_ALT_OEM_NAME) != 0)) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  *totalSectors = boot.totalSectors;
  return 0;
}

std::uint32_t CNtfsFS::WriteBootSectors() {
  // The sector at the volume's own end, where the backup belongs, then
  // sector 0 with the new size: checkers compare the two, and until sector
  // 0 changes the volume is the old one, whose backup a grow copied there
  // first.
  std::uint64_t total = 0;
  ZYNK_RETURN_IF_ERROR(LoadBootSector(&total));
  if (total == m_nTotalSectors) return 0;
  zbits::PutLE64(m_pSectorBuffer + 0x28, m_nTotalSectors);
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < 0x50; i += 4) sum += zbits::GetLE32(m_pSectorBuffer + i);
  zbits::PutLE32(m_pSectorBuffer + 0x50, sum);
  std::uint64_t sector = m_nTotalSectors;
  ZYNK_RETURN_IF_ERROR(TransferSectors(&sector, 1, m_pSectorBuffer, true));
  ZYNK_RETURN_IF_ERROR(m_pBlock->Flush());
  sector = 0;
  return TransferSectors(&sector, 1, m_pSectorBuffer, true);
}

std::uint32_t CNtfsFS::CopyBootSectorTo(std::uint64_t sector) {
  std::uint64_t total = 0;
  ZYNK_RETURN_IF_ERROR(LoadBootSector(&total));
  // Past the volume, so not through the volume's own sector writes.
  if (m_bReadOnly) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (sector <= m_nTotalSectors || sector >= m_nDeviceSectors) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  CRWBlock::CBlockSize guard(m_pBlock, m_nBytesPerSector);
  ZYNK_RETURN_IF_ERROR(m_pBlock->WriteBlocks(sector, m_pSectorBuffer, 1));
  return m_pBlock->Flush();
}

std::uint32_t CNtfsFS::StoreBitmapBytes(std::uint64_t from, std::uint64_t to) {
  // The bits past the last cluster are set, as a format leaves them.
  std::uint8_t bytes[4096];
  const std::uint32_t k = m_pClusterBitmap->GetBitCount();
  for (std::uint64_t at = from; at < to; at += sizeof bytes) {
    const std::uint32_t n = std::uint32_t(to - at < sizeof bytes ? to - at : sizeof bytes);
    ZYNK_RETURN_IF_ERROR(m_pClusterBitmap->ReadBytes(bytes, std::uint32_t(at), n));
    if (at + n == (std::uint64_t(k) + 7) / 8 && (k & 7) != 0) bytes[n - 1] |= std::uint8_t(0xFF << (k & 7));
    std::uint32_t done = 0;
    ZYNK_RETURN_IF_ERROR(m_pBitmapData->Write(at, bytes, n, &done));
  }
  return 0;
}

std::uint32_t CNtfsFS::ResizeVolume(std::uint64_t sectors, const t_BadRange* bad) {
  const std::uint32_t shift = ClusterShiftOf(m_nClusterSize, m_nBytesPerSector);
  const std::uint64_t k64 = (sectors - 1) >> shift;
  if (sectors == 0 || k64 >= 0xFFFFFFFFULL || sectors > m_nDeviceSectors) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t k = std::uint32_t(k64), old = m_nClusterCount;
  const bool grow = old < k;

  // Everything is checked before the first change: $Bitmap and $BadClus:$Bad
  // non-resident, plain, held in their base records.
  CNtfsFileRecord* badRecord = nullptr;
  ZYNK_RETURN_IF_ERROR(GetFileRecord(8, &badRecord));
  std::uint32_t rc = CheckSystemName(badRecord, "$BadClus");
  CNtfsFileRecord::t_Piece badPiece{};
  if (rc == 0) {
    badPiece = badRecord->FindFirst(NTFS_AT_DATA, kNtfsBadName, 4);
    if (!badPiece.attr || !badPiece.attr.NonResident() || (badPiece.attr.Flags() & 0xC001) != 0 ||
        badPiece.record != badRecord || badRecord->FindAttribute({}, NTFS_AT_ATTRIBUTE_LIST, nullptr, 0)) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
  }
  if (rc == 0 && (m_pBitmapData == nullptr || m_pBitmapData->IsResident() || (m_pBitmapData->GetFlags() & 0xC001))) {
    rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  // The clusters of unreadable added sectors.
  CRunArray badRuns(m_pMemoryManager, 0xFFFFFFFF);
  if (rc == 0 && grow && !badRuns.Add(old, kSparseLcn, k - old)) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  for (const t_BadRange* r = bad; rc == 0 && r != nullptr && r->count != 0; ++r) {
    const std::uint64_t first = r->first >> shift, last = (r->first + r->count - 1) >> shift;
    if (first < old || last >= k) continue;
    if (!badRuns.Add(std::uint32_t(first), std::uint32_t(first), std::uint32_t(last - first + 1))) {
      rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
  }
  if (rc == 0) rc = BeginWrite();

  // $Bitmap takes its new size; grown bytes are written as zeros (free).
  const std::uint64_t oldBytes = m_pBitmapData->GetDataSize();
  const std::uint64_t newBytes = ((std::uint64_t(k) + 7) / 8 + 7) & ~7ULL;
  if (rc == 0 && newBytes != oldBytes) {
    m_bAllocationsFirst = true;
    rc = m_pBitmapData->SetSize(newBytes);
    m_bAllocationsFirst = false;
  }
  // Grown bytes that describe clusters are zero (free); the bits past the
  // last cluster, up to the stream's end, are set, as a format leaves them.
  const std::uint64_t usedBytes = (std::uint64_t(k) + 7) / 8;
  auto fill = [&](std::uint64_t from, std::uint64_t to, std::uint8_t value) {
    std::uint8_t bytes[4096];
    std::memset(bytes, value, sizeof bytes);
    for (std::uint64_t at = from; rc == 0 && at < to; at += sizeof bytes) {
      const std::uint32_t n = std::uint32_t(to - at < sizeof bytes ? to - at : sizeof bytes);
      std::uint32_t done = 0;
      rc = m_pBitmapData->Write(at, bytes, n, &done);
    }
  };
  if (rc == 0 && usedBytes > oldBytes) fill(oldBytes, usedBytes, 0);
  if (rc == 0) fill(usedBytes, newBytes, 0xFF);
  if (rc == 0) {
    rc = m_pClusterBitmap->Resize(k, true, true);
    // Bits that lay past the old end describe clusters now.
    if (rc == 0 && grow) (void)m_pClusterBitmap->ClearBits(old, k - old);
    std::uint32_t vcn = 0, lcn = 0, length = 0;
    for (std::uint32_t i = 0; rc == 0 && badRuns.GetRun(i, &vcn, &lcn, &length); ++i) {
      if (lcn != kSparseLcn) (void)m_pClusterBitmap->SetBits(lcn, length);
    }
    // The bytes that changed meaning go to $Bitmap at once, whatever the
    // map writes back later: from the old end (or the new last byte) on.
    // A grow leaves the old last byte, whose bits past the old end
    // checkers want set while the boot sector has the old size, to the
    // end, after the boot sectors.
    if (rc == 0) rc = StoreBitmapBytes(grow ? (std::uint64_t(old) + 7) / 8 : k / 8, usedBytes);
  }
  // $Bad covers the new size: holes, and the bad clusters mapped.
  if (rc == 0) {
    NtfsNonResidentHeader h = badPiece.attr.NonResidentHeader();
    h.allocatedSize = h.dataSize = h.initializedSize = std::uint64_t(k) * m_nClusterSize;
    std::uint8_t header[64];
    (void)StoreRecord(h, header, sizeof header);
    std::uint32_t count = 0;
    rc = badRecord->UpdateMappingPairs(badPiece.attr, header, sizeof header, &badRuns, k, &count);
    if (rc == 0 && count != k) rc = ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
    if (rc == 0) rc = badRecord->Flush();
  }
  ReleaseFileRecord(badRecord);
  if (rc != 0) {
    if (m_pClusterBitmap->GetBitCount() != old) (void)m_pClusterBitmap->Resize(old, false, true);
    return rc;
  }
  m_nClusterCount = k;
  m_nTotalSectors = sectors - 1;
  if (m_nAllocHint >= k) m_nAllocHint = 0;
  // The volume keeps $Bad open only while it maps clusters.
  delete m_pBadClus;
  m_pBadClus = nullptr;
  ZYNK_RETURN_IF_ERROR(OpenBadClus());
  m_bChanged = true;
  return 0;
}

std::uint32_t CNtfsFS::ControlMaintenance(t_ControlCall& call, std::uint32_t code) {
  switch (code) {
    case IOCTL_EXTEND_VOLUME: {
      if (m_bReadOnly) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
      IMessage* message = nullptr;
      if (!MessageOfRecord(call.in + 8, &message)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      const std::uint64_t sectors = zbits::GetLE64(call.in) / m_nBytesPerSector;
      const std::uint64_t current = m_nTotalSectors + 1;
      if (sectors < current || sectors > m_nDeviceSectors) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      if (sectors == current) return 0;
      ZYNK_RETURN_IF_ERROR(Flush());
      // Checkers look for the backup boot sector in the device's last
      // sector, where the grown volume puts its own: a valid copy is there
      // before anything else changes, so a cut at any later write leaves
      // one.
      ZYNK_RETURN_IF_ERROR(CopyBootSectorTo(sectors - 1));
      t_BadRange* bad = nullptr;
      if (zbits::GetLE32(call.in + 12) != 0) {
        CRWBlock::CBlockSize scope(m_pBlock, m_nBytesPerSector);
        ZYNK_RETURN_IF_ERROR(VerifySurface(current, sectors - current, m_pBlock, m_pMemoryManager, message, &bad));
      }
      const std::uint32_t old = m_nClusterCount;
      std::uint32_t rc = ResizeVolume(sectors, bad);
      if (bad != nullptr) m_pMemoryManager->Free(bad);
      if (rc == 0) rc = Flush();
      if (rc == 0) rc = WriteBootSectors();
      // The old last byte, its bits past the old end now clusters.
      if (rc == 0 && (old & 7) != 0) rc = StoreBitmapBytes(old / 8, old / 8 + 1);
      if (rc == 0) rc = m_pBlock->Flush();
      return rc;
    }
    case IOCTL_SHRINK_VOLUME: {
      IMessage* message = nullptr;
      std::uint64_t sectors = 0;
      bool fast = true;
      ZYNK_RETURN_IF_ERROR(Flush());
      if (call.in != nullptr && call.inSize >= 16) {
        if (!MessageOfRecord(call.in, &message)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
        fast = (call.in[4] & 1) != 0;
        sectors = zbits::GetLE64(call.in + 8) / m_nBytesPerSector;
        const std::uint32_t shift = ClusterShiftOf(m_nClusterSize, m_nBytesPerSector);
        if (sectors == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
        const std::uint64_t k = (sectors - 1) >> shift;
        if (k >= 0xFFFFFFFFULL || k > m_nClusterCount) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
        if (k == m_nClusterCount) return 0;
        if (fast && !m_pClusterBitmap->AreBitsClear(std::uint32_t(k), m_nClusterCount - std::uint32_t(k))) {
          if (message != nullptr) message->Print(1, "Some tail clusters are used. Fast shrink is impossible");
          return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
        }
      } else {
        // As far as the free clusters at the end reach.
        const std::uint32_t kept = UsedEnd(m_pClusterBitmap, m_nClusterCount);
        if (kept == m_nClusterCount) return 0;
        sectors = std::uint64_t(kept) * m_nSectorsPerCluster + 1;
      }
      ZYNK_RETURN_IF_ERROR(RefuseWhenBusy(message));
      // Only the shrink over free clusters is built.
      if (!fast) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
      if (m_bReadOnly) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
      ZYNK_RETURN_IF_ERROR(ResizeVolume(sectors, nullptr));
      ZYNK_RETURN_IF_ERROR(Flush());
      ZYNK_RETURN_IF_ERROR(WriteBootSectors());
      return m_pBlock->Flush();
    }
    case IOCTL_GET_MIN_VOLUME_SIZE: {
      const std::uint8_t flags = call.in != nullptr && call.inSize > 3 ? call.in[0] : 1;
      std::uint64_t clusters = 0;
      if (flags & 1) {
        clusters = UsedEnd(m_pClusterBitmap, m_nClusterCount);
      } else if (flags & 2) {
        ZYNK_RETURN_IF_ERROR(SystemFilesEnd(&clusters));
        const std::uint64_t used = std::uint64_t(m_nClusterCount) - GetFreeClusters() + 1;
        if (clusters < used) clusters = used;
      } else {
        return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      }
      zbits::PutLE64(call.out, clusters * m_nClusterSize + m_nBytesPerSector);
      *call.returned = 8;
      return 0;
    }
    case IOCTL_WIPE_VOLUME: return ControlWipe(call);
    default: return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  }
}

std::uint32_t CNtfsFS::SystemFilesEnd(std::uint64_t* end) {
  // Records 0-15 in use and, on 3.x volumes, the files of $Extend.
  std::uint32_t records[19];
  std::uint32_t n = 0;
  for (std::uint32_t r = 0; r < 16; ++r) records[n++] = r;
  if (m_nVersion >= 0x300) {
    for (std::uint32_t id : m_nExtendIds) {
      if (id != 0) records[n++] = id;
    }
  }
  std::uint64_t highest = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!m_pRecordBitmap->IsBitSet(records[i])) continue;
    CNtfsFileRecord* rec = nullptr;
    ZYNK_RETURN_IF_ERROR(GetFileRecord(records[i], &rec));
    std::uint32_t rc = 0;
    if (rec->InUse() && (rec->BaseReference() & 0xFFFFFFFFFFFFULL) == 0) {
      for (std::uint32_t type = 0x10; rc == 0 && type <= 0x100; type += 0x10) {
        rc = rec->ForEachPiece(type, nullptr, 0, [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
          if (!p.attr.NonResident()) return 0;
          // $Bad maps the bad clusters where they are: they do not pin the
          // volume's end.
          if (records[i] == 8 && type == NTFS_AT_DATA && p.attr.NameLength() != 0) return 0;
          const NtfsNonResidentHeader h = p.attr.NonResidentHeader();
          if (h.highestVcn == ~0ULL) return 0;
          std::uint32_t size = 0;
          const std::uint8_t* pairs = p.attr.MappingPairs(&size);
          if (pairs == nullptr || h.lowestVcn > 0xFFFFFFFFULL || h.highestVcn > 0xFFFFFFFFULL) {
            return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
          }
          CRunArray runs(m_pMemoryManager, 0xFFFFFFFF);
          ZYNK_RETURN_IF_ERROR(DecodeMappingPairs(&runs, 0, std::uint32_t(h.lowestVcn), std::uint32_t(h.highestVcn),
                                                  pairs, size));
          std::uint32_t vcn = 0, lcn = 0, length = 0;
          for (std::uint32_t k = 0; runs.GetRun(k, &vcn, &lcn, &length); ++k) (void)MaxRunEnd(vcn, lcn, length, &highest);
          return 0;
        }, true);
      }
    }
    ReleaseFileRecord(rec);
    ZYNK_RETURN_IF_ERROR(rc);
  }
  *end = highest;
  return 0;
}

// ---- wiping ----------------------------------------------------------------

std::uint32_t CNtfsFS::WipeClusters(std::uint32_t first, std::uint32_t count, t_WipeContext& w) {
  while (count > 0) {
    const std::uint32_t n = count < w.bufferClusters ? count : w.bufferClusters;
    if (w.message != nullptr) {
      w.message->AddPosition(n);
      if (w.message->IsCancelled(false)) return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
    }
    if (w.fill != nullptr) w.fill->fill(first, w.buffer, n * m_nClusterSize, w.fill->user);
    const std::uint32_t rc = TransferClusters(first, n, w.buffer, true);
    if (rc != 0) {
      // The cluster keeps its old bytes: the wipe says so and fails at the end.
      ++w.failures;
      if (w.message != nullptr) w.message->Print(1, "Can't wipe range [0x%x-0x%x), Error 0x%x.", first, first + n, rc);
    }
    first += n;
    count -= n;
  }
  return 0;
}

std::uint32_t CNtfsFS::WipeStreamTail(CNtfsFileRecord* rec, const t_NtfsAttr& a, t_WipeContext& w, bool* wiped) {
  const CNtfsFileRecord::t_Piece p{rec, a};
  // Clusters past the valid data of a plain stream (compressed units keep
  // their data whole).
  *wiped = false;
  const NtfsNonResidentHeader h = p.attr.NonResidentHeader();
  if ((p.attr.Flags() & 0xC001) != 0 || h.lowestVcn != 0 || h.highestVcn == ~0ULL) return 0;
  if (h.initializedSize >= h.allocatedSize) return 0;
  CNtfsAttribute attr(this);
  std::uint16_t name[256];
  for (std::uint32_t i = 0; i < p.attr.NameLength(); ++i) name[i] = zbits::GetLE16(p.attr.Name() + 2 * i);
  ZYNK_RETURN_IF_ERROR(attr.Open(rec, p.attr.Type(), name, p.attr.NameLength()));
  const CRunArray* runs = attr.GetRuns();
  if (runs == nullptr) return 0;
  const std::uint64_t valid = h.initializedSize;
  std::uint32_t vcn = std::uint32_t(valid / m_nClusterSize);
  const std::uint32_t end = std::uint32_t(h.allocatedSize / m_nClusterSize);
  if (valid % m_nClusterSize != 0) {
    // The part of the last valid cluster past the data.
    std::uint32_t lcn = 0, remaining = 0;
    if (runs->Lookup(vcn, &lcn, &remaining) && lcn != kSparseLcn) {
      auto* c = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nClusterSize));
      if (c == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      std::uint32_t rc = TransferClusters(lcn, 1, c, false);
      const std::uint32_t from = std::uint32_t(valid % m_nClusterSize);
      if (rc == 0) {
        std::memset(c + from, 0, m_nClusterSize - from);
        if (w.fill != nullptr) w.fill->fill(from, c + from, m_nClusterSize - from, w.fill->user);
        rc = TransferClusters(lcn, 1, c, true);
      }
      m_pMemoryManager->Free(c);
      ZYNK_RETURN_IF_ERROR(rc);
    }
    ++vcn;
  }
  while (vcn < end) {
    std::uint32_t lcn = 0, remaining = 0;
    if (!runs->Lookup(vcn, &lcn, &remaining) || remaining == 0) break;
    if (remaining > end - vcn) remaining = end - vcn;
    if (lcn != kSparseLcn) {
      for (std::uint32_t done = 0; done < remaining;) {
        const std::uint32_t n = remaining - done < w.bufferClusters ? remaining - done : w.bufferClusters;
        if (w.fill != nullptr) w.fill->fill(lcn + done, w.buffer, n * m_nClusterSize, w.fill->user);
        ZYNK_RETURN_IF_ERROR(TransferClusters(lcn + done, n, w.buffer, true));
        done += n;
      }
    }
    vcn += remaining;
  }
  *wiped = true;
  return 0;
}

std::uint32_t CNtfsFS::WipeIndexSlack(CNtfsFileRecord* rec, const t_NtfsAttr& a, t_WipeContext& w) {
  const CNtfsFileRecord::t_Piece p{rec, a};
  // Each index block in use keeps its entries; the bytes after them are
  // wiped and the block written with fresh update sequences.
  CNtfsAttribute alloc(this);
  std::uint16_t name[256];
  const std::uint32_t nameLength = p.attr.NameLength();
  for (std::uint32_t i = 0; i < nameLength; ++i) name[i] = zbits::GetLE16(p.attr.Name() + 2 * i);
  ZYNK_RETURN_IF_ERROR(alloc.Open(rec, NTFS_AT_INDEX_ALLOCATION, name, nameLength));
  CNtfsAttribute bitmap(this);
  const bool haveBitmap = bitmap.Open(rec, NTFS_AT_BITMAP, name, nameLength) == 0;
  const std::uint32_t size = m_nIndexBlockSize;
  auto* block = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(size));
  if (block == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = 0;
  const std::uint64_t blocks = alloc.GetInitializedSize() / size;
  for (std::uint64_t b = 0; rc == 0 && b < blocks; ++b) {
    if (haveBitmap) {
      std::uint8_t byte = 0;
      std::uint32_t done = 0;
      if (bitmap.Read(b / 8, &byte, 1, &done) != 0 || done != 1 || !((byte >> (b % 8)) & 1)) continue;
    }
    std::uint32_t done = 0;
    if (alloc.Read(b * size, block, size, &done) != 0 || done != size) continue;
    NtfsIndexBlockHeader h{};
    if (!LoadRecord(h, block, size) || std::memcmp(h.signature, "INDX", 4) != 0 ||
        !RemoveFixups(block, size, h.usaOffset, h.usaCount)) {
      continue;
    }
    const std::uint64_t used = 0x18 + std::uint64_t(h.header.indexLength);
    if (used >= size) continue;
    std::memset(block + used, 0, size - std::uint32_t(used));
    if (w.fill != nullptr) w.fill->fill(std::uint32_t(used), block + used, size - std::uint32_t(used), w.fill->user);
    w.report[2] += size - std::uint32_t(used);
    if (!ApplyFixups(block, size, h.usaOffset, h.usaCount)) continue;
    rc = alloc.WriteInPlace(b * size, block, size);
  }
  m_pMemoryManager->Free(block);
  return rc;
}

namespace {
void ZeroFill(std::uint8_t* area, std::uint32_t length, void* user) {
  auto* w = static_cast<CNtfsFS::t_WipeContext*>(user);
  std::memset(area, 0, length);
  if (w->fill != nullptr) w->fill->fill(0, area, length, w->fill->user);
}

// Every user file's Win32 and DOS name pair becomes its long name alone
// (system files keep the names the format gave them). A file whose names
// cannot be changed is reported and counted as not done.
std::uint32_t StripShortNames(CNtfsFS* volume, CNtfsFS::t_WipeContext& w) {
  const std::uint32_t records = volume->GetMftRecordCount();
  if (w.message != nullptr) {
    w.message->SetTotal(records > 16 ? records - 16 : 0);
    w.message->SetPosition(0);
    w.message->Print(0, "Removing short names...");
  }
  t_StripCounts counts;
  for (std::uint32_t r = 16; r < records; ++r) {
    if (w.message != nullptr) {
      w.message->AddPosition(1);
      if (w.message->IsCancelled(false)) return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
    }
    if (volume->IsRecordFree(r) || volume->IsProtectedRecord(r)) continue;
    CNtfsFileRecord* rec = nullptr;
    if (volume->GetFileRecord(r, &rec) != 0) continue;
    if (rec->InUse() && (rec->BaseReference() & 0xFFFFFFFFFFFFULL) == 0 && StripShortName(volume, rec, &counts) != 0) {
      ++w.failures;
      if (w.message != nullptr) w.message->Print(1, "Short name of file 0x%x is not removed", r);
    }
    volume->ReleaseFileRecord(rec);
  }
  w.report[4] = counts.examined;
  w.report[5] = counts.stripped;
  return 0;
}
}  // namespace

std::uint32_t CNtfsFS::WipeTails(t_WipeContext& w) {
  const std::uint32_t records = m_nMftRecords;
  if (w.message != nullptr) {
    w.message->SetTotal(records);
    w.message->SetPosition(0);
    w.message->Print(0, "Wiping files and directories tails ...");
  }
  auto* blank = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nRecordSize));
  if (blank == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  // Free records are rewritten behind the cache: it must not hold them.
  DropCache(false);
  std::uint32_t rc = 0;
  for (std::uint32_t r = 0; rc == 0 && r < records; ++r) {
    if (w.message != nullptr) {
      w.message->AddPosition(1);
      if (w.message->IsCancelled(false)) {
        rc = ZYNK_FAIL(ZYNK_ERR_CANCELLED);
        break;
      }
    }
    if (r > 15 && !m_pRecordBitmap->IsBitSet(r)) {
      // A free record keeps only an empty header of its own number.
      if (TransferRecord(r, blank, false) != 0) continue;
      NtfsFileRecordHeader h{};
      if (!LoadRecord(h, blank, m_nRecordSize) || (h.flags & 1) != 0) continue;
      // The update sequence stays where the record keeps it (0x2A in the
      // older form, 0x30 with the record's own number).
      const std::uint32_t usaCount = m_nRecordSize / 512 + 1, usa = h.usaOffset;
      if ((usa != 0x2A && usa != 0x30) || h.usaCount != usaCount) continue;
      const std::uint16_t usn = zbits::GetLE16(blank + usa);
      std::memset(blank, 0, m_nRecordSize);
      std::memcpy(blank, "FILE", 4);
      zbits::PutLE16(blank + 4, std::uint16_t(usa));
      zbits::PutLE16(blank + 6, std::uint16_t(usaCount));
      zbits::PutLE16(blank + usa, usn);
      zbits::PutLE16(blank + 16, h.sequenceNumber);
      const std::uint32_t first = (usa + 2 * usaCount + 7) & ~7u;
      zbits::PutLE16(blank + 20, std::uint16_t(first));
      zbits::PutLE32(blank + 24, first + 8);
      zbits::PutLE32(blank + 28, m_nRecordSize);
      if (usa == 0x30) zbits::PutLE32(blank + 44, r);
      zbits::PutLE32(blank + first, 0xFFFFFFFF);
      if (TransferRecord(r, blank, true) != 0) ++w.failures;
      continue;
    }
    // Unreadable records are passed over; an extension record has only its
    // own slack (its attributes are walked with its base record).
    NtfsFileRecordHeader h{};
    if (TransferRecord(r, blank, false) != 0 || !LoadRecord(h, blank, m_nRecordSize) || (h.flags & 1) == 0) continue;
    if ((h.baseRecord & 0xFFFFFFFFFFFFULL) != 0) {
      CNtfsRecord extension(this);
      bool changed = false;
      if (extension.Read(r) == 0 && extension.WipeSlack(&ZeroFill, &w, &changed) && changed) {
        if (extension.Flush() != 0) ++w.failures;
        else ++w.report[0];
      }
      continue;
    }
    CNtfsFileRecord* rec = nullptr;
    if (GetFileRecord(r, &rec) != 0) {
      if (w.message != nullptr) w.message->Print(1, "File 0x%x is not wiped due to initialization error.", r);
      continue;
    }
    if (!rec->InUse() || (rec->BaseReference() & 0xFFFFFFFFFFFFULL) != 0) {
      ReleaseFileRecord(rec);
      continue;
    }
    bool changed = false, failed = false;
    if (!rec->WipeSlack(&ZeroFill, &w, &changed)) failed = true;
    if (changed) ++w.report[0];
    std::uint32_t step = 0;
    for (std::uint32_t type = 0x10; type <= 0x100 && step == 0; type += 0x10) {
      step = rec->ForEachPiece(type, nullptr, 0, [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
        if (!p.attr.NonResident() || p.attr.Type() == NTFS_AT_ATTRIBUTE_LIST) return 0;
        if (r == 8 && p.attr.Type() == NTFS_AT_DATA && p.attr.NameLength() != 0) return 0;
        if (p.attr.Type() == NTFS_AT_INDEX_ALLOCATION) return WipeIndexSlack(rec, p.attr, w);
        bool wiped = false;
        ZYNK_RETURN_IF_ERROR(WipeStreamTail(rec, p.attr, w, &wiped));
        if (wiped) ++w.report[1];
        return 0;
      }, true);
    }
    if (step != 0) failed = true;
    if (changed && rec->Flush() != 0) failed = true;
    if (failed) {
      ++w.failures;
      if (w.message != nullptr) w.message->Print(1, "Some of the tails of file 0x%x are not wiped", r);
    }
    ReleaseFileRecord(rec);
  }
  m_pMemoryManager->Free(blank);
  return rc;
}

std::uint32_t CNtfsFS::ControlWipe(t_ControlCall& call) {
  if (m_bReadOnly) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  t_WipeContext w{};
  std::uint32_t flags = 3;  // tails and free clusters
  if (call.in != nullptr && call.inSize >= 12) {
    if (!MessageOfRecord(call.in, &w.message)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    flags = zbits::GetLE32(call.in + 4);
    const std::uint32_t fill = zbits::GetLE32(call.in + 8);
    if (fill != 0 && (w.fill = ResolveFillFunction(fill)) == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  if (call.out != nullptr && call.outSize >= 24) std::memset(call.out, 0, 24);
  ZYNK_RETURN_IF_ERROR(RefuseWhenBusy(w.message));
  // Clusters freed by earlier changes become free only at a flush.
  ZYNK_RETURN_IF_ERROR(Flush());
  ZYNK_RETURN_IF_ERROR(BeginWrite());
  const std::uint32_t freeCount = GetFreeClusters();
  w.bufferClusters = (kWipeBufferBytes + m_nClusterSize - 1) / m_nClusterSize;
  w.buffer = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(w.bufferClusters * m_nClusterSize));
  if (w.buffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::memset(w.buffer, 0, w.bufferClusters * m_nClusterSize);
  std::uint32_t rc = 0;
  if (flags & 4) rc = StripShortNames(this, w);
  if (rc == 0 && (flags & 2) && freeCount != 0) {
    if (w.message != nullptr) {
      w.message->SetTotal(freeCount);
      w.message->SetPosition(0);
      w.message->Print(0, "Clearing free clusters ...");
    }
    for (std::uint32_t c = 0; rc == 0 && c < m_nClusterCount;) {
      std::uint32_t at = 0;
      if (!m_pClusterBitmap->FindFreeRun(c, 1, &at, nullptr)) break;
      const std::uint32_t n = m_pClusterBitmap->GetFreeRunLength(at, m_nClusterCount - at);
      if (n == 0) break;
      rc = WipeClusters(at, n, w);
      c = at + n;
    }
    const std::uint32_t zone = m_pClusterBitmap->GetReservedStart(), length = m_pClusterBitmap->GetReservedLength();
    if (rc == 0 && length != 0) rc = WipeClusters(zone, length, w);
    w.report[3] = freeCount;
  }
  if (rc == 0 && (flags & 1)) rc = WipeTails(w);
  m_pMemoryManager->Free(w.buffer);
  if (rc == 0) rc = Flush();
  if (call.out != nullptr && call.outSize >= 24) {
    for (std::uint32_t i = 0; i < 6; ++i) zbits::PutLE32(call.out + 4 * i, w.report[i]);
    *call.returned = 24;
  }
  // Bytes that could not be overwritten are not wiped: never reported as
  // done.
  if (rc == 0 && w.failures != 0) rc = ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  return rc;
}

}  // namespace ZYNK
