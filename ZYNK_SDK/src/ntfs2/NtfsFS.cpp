#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"

#include <bit>
#include <cstring>
#include <initializer_list>

#include "ZYNK_SDK/src/api/Upcase.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsDir.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFile.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"
#include "ZYNK_SDK/src/ntfs2/NtfsSecurity.h"

namespace ZYNK {

namespace {
// Record size (or index block size) from its signed clusters-per byte.
std::uint64_t SizeFromByte(std::int8_t v, std::uint32_t clusterSize) {
  if (v < 0) return -v >= 32 ? 0 : (std::uint64_t(1) << -v);
  return std::uint64_t(std::uint8_t(v)) * clusterSize;
}
// Records that are not files: the only records listed or opened as system
// metadata are those of the first sixteen numbers and $Extend's indexes.
constexpr std::uint32_t kMaxCached = 2048;
}  // namespace

namespace {
// Bitmaps are read (and later written) through the attribute that holds them.
std::uint32_t AttributeIo(const std::uint64_t* offset, void* buffer, std::uint32_t length, bool write, void* user) {
  auto* attr = static_cast<CNtfsAttribute*>(user);
  if (write) {
    // Only the bytes the stored bitmap holds: its padding past the data
    // size is never written.
    if (*offset >= attr->GetDataSize()) return 0;
    if (attr->GetDataSize() - *offset < length) length = std::uint32_t(attr->GetDataSize() - *offset);
    return attr->WriteInPlace(*offset, buffer, length);
  }
  std::uint32_t done = 0;
  ZYNK_RETURN_IF_ERROR(attr->Read(*offset, buffer, length, &done));
  if (done < length) std::memset(static_cast<std::uint8_t*>(buffer) + done, 0, length - done);
  return 0;
}
}  // namespace

bool CheckNtfsBootSector(const NtfsBootSector& b, bool alternative) {
  if (std::memcmp(b.oemName, "NTFS    ", 8) != 0 && !(alternative && std::memcmp(b.oemName, "QUVO    ", 8) == 0)) {
    return false;
  }
  if (b.bytesPerSector < 512 || !std::has_single_bit(std::uint32_t(b.bytesPerSector)) || b.bytesPerSector > 4096) return false;
  if (b.signature[0] != 0x55 || b.signature[1] != 0xAA) return false;
  if (!std::has_single_bit(std::uint32_t(b.sectorsPerCluster))) return false;
  const std::uint64_t spc = b.sectorsPerCluster;
  if (b.mftCluster >= b.totalSectors || b.mftCluster * spc >= b.totalSectors) return false;
  if (b.mftMirrCluster >= b.totalSectors || b.mftMirrCluster * spc >= b.totalSectors) return false;
  for (std::int8_t v : {b.clustersPerRecord, b.clustersPerIndexBlock}) {
    if (v == 0) return false;
    if (v < 0 && (-v > 20 || (2ULL << -v) < 512)) return false;
    if (v > 0 && !std::has_single_bit(std::uint8_t(v))) return false;
  }
  return true;
}

CNtfsFS::CNtfsFS(CMemoryManager* manager, CStrings* strings, CTime* time) : CFileSystem(manager, strings, time) {}

CNtfsFS::~CNtfsFS() {
  // The last flush; a volume whose every change reached the disk is marked
  // clean again (one found dirty at mount stays dirty).
  if (!m_bReadOnly && m_bDirtyMarked) {
    std::uint32_t rc = Flush();
    // Everything else is on the disk before the mark says it is. The mark
    // itself may follow later: until it does, the volume only looks dirty.
    if (rc == 0) rc = m_pBlock->Flush();
    if (rc == 0 && !m_bWriteError && !m_bDirtyAtMount) (void)WriteDirtyFlag(false);
  }
  while (m_pDirIndexes != nullptr) {
    t_DirIndex* d = m_pDirIndexes;
    m_pDirIndexes = d->next;
    delete d->index;
    m_pMemoryManager->Free(d);
  }
  if (m_pFreeRuns) m_pMemoryManager->Free(m_pFreeRuns);
  if (m_pNewRuns) m_pMemoryManager->Free(m_pNewRuns);
  if (m_pNewRecords) m_pMemoryManager->Free(m_pNewRecords);
  if (m_pFreeRecords) m_pMemoryManager->Free(m_pFreeRecords);
  if (m_pRecordScratch) m_pMemoryManager->Free(m_pRecordScratch);
  CloseRoot();
  delete m_pSecurity;
  if (m_pAttrDef) m_pMemoryManager->Free(m_pAttrDef);
  DropCache(true);
  delete m_pMftData;
  delete m_pMftBitmap;
  delete m_pBadClus;
  delete m_pMftMirrData;
  delete m_pRecordBitmap;
  delete m_pClusterBitmap;
  delete m_pBitmapData;
  if (m_pSectorBuffer) m_pMemoryManager->Free(m_pSectorBuffer);
  if (m_pUpcase) m_pMemoryManager->Free(m_pUpcase);
  if (m_pLabel) m_pMemoryManager->Free(m_pLabel);
  if (m_unitCache.data) m_pMemoryManager->Free(m_unitCache.data);
}

std::uint16_t CNtfsFS::UpcaseBuiltIn(std::uint16_t c) { return UpcaseChar(c); }

std::int32_t CNtfsFS::CollateNames(const std::uint16_t* a, std::uint32_t la, const std::uint16_t* b,
                                   std::uint32_t lb, bool exact) const {
  std::uint32_t n = la < lb ? la : lb;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint16_t x = exact ? a[i] : Upcase(a[i]);
    std::uint16_t y = exact ? b[i] : Upcase(b[i]);
    if (x != y) return std::int32_t(x) - std::int32_t(y);
  }
  return std::int32_t(std::int64_t(la) - std::int64_t(lb));
}

std::int64_t CNtfsFS::TimeBias() const { return m_pTime ? std::int64_t(m_pTime->GetBias()) * 600000000LL : 0; }

std::uint32_t CNtfsFS::Mount(CRWBlock* block, std::uint32_t options) {
  if (block == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_pBlock = block;
  m_nOptions = options & ~NTFS_OPT_CASE_SENSITIVE;
  if (m_pStrings->MatchnMask(STR_CHAR, "a", "A", 1, 1) != 0) m_nOptions |= NTFS_OPT_CASE_SENSITIVE;
  m_bReadOnly = true;
  ZYNK_RETURN_IF_ERROR(ReadBootSector());
  ZYNK_RETURN_IF_ERROR(OpenMft());
  ZYNK_RETURN_IF_ERROR(OpenMftMirr(true));
  ZYNK_RETURN_IF_ERROR(OpenBadClus());
  ZYNK_RETURN_IF_ERROR(ReadVolumeInformation());
  ZYNK_RETURN_IF_ERROR(OpenBitmap());
  ZYNK_RETURN_IF_ERROR(LoadUpcase());
  return 0;
}

std::uint32_t CNtfsFS::MountGeometry(CRWBlock* block, std::uint32_t recordSize, std::uint32_t clusterSize,
                                     std::uint32_t indexBlockSize) {
  if (block == nullptr || recordSize < 512 || recordSize > 65536 || (recordSize & (recordSize - 1)) ||
      clusterSize < 512 || clusterSize > 65536 || (clusterSize & (clusterSize - 1))) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  m_pBlock = block;
  m_nBytesPerSector = 512;
  m_nSectorsPerCluster = clusterSize / 512;
  m_nClusterSize = clusterSize;
  m_nRecordSize = recordSize;
  m_nIndexBlockSize = indexBlockSize;
  block->SetBlockSize(512);
  m_nDeviceSectors = m_nTotalSectors = block->GetNumberOfBlocks();
  m_nClusterCount = std::uint32_t(m_nTotalSectors / m_nSectorsPerCluster);
  m_nMftRecords = std::uint32_t(m_nTotalSectors * 512 / recordSize);
  std::uint32_t scratch = clusterSize > recordSize ? clusterSize : recordSize;
  m_pSectorBuffer = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(scratch));
  return m_pSectorBuffer == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : 0;
}

std::uint32_t CNtfsFS::ReadBootSector() {
  std::uint32_t s = m_pBlock->GetSectorSize();
  if (s < 512 || s > 65536 || !std::has_single_bit(std::uint32_t(s))) return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  std::uint32_t size = s > 4096 ? s : 4096;
  auto* buf = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(size));
  if (buf == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc;
  {
    CRWBlock::CBlockSize guard(m_pBlock, size);
    rc = m_pBlock->ReadBlocks(0, buf, 1);
  }
  m_pBlock->SetBlockSize(s);
  NtfsBootSector boot{};
  bool ok = rc == 0 && LoadRecord(boot, buf, size);
  m_pMemoryManager->Free(buf);
  if (rc != 0) return rc;
  if (!ok || !CheckNtfsBootSector(boot, (m_nOptions & NTFS_OPT_ALT_OEM_NAME) != 0)) return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  m_nDeviceSectors = m_pBlock->GetNumberOfBlocks();
  m_nBytesPerSector = boot.bytesPerSector;
  m_nSectorsPerCluster = boot.sectorsPerCluster;
  std::uint64_t cluster = std::uint64_t(m_nBytesPerSector) * m_nSectorsPerCluster;
  if (cluster > 2 * 1024 * 1024) return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  m_nClusterSize = std::uint32_t(cluster);
  std::uint64_t record = SizeFromByte(boot.clustersPerRecord, m_nClusterSize);
  std::uint64_t index = SizeFromByte(boot.clustersPerIndexBlock, m_nClusterSize);
  // Records and index blocks carry update sequences over 512-byte sectors;
  // sizes outside what the format allows are refused.
  if (record < 512 || record > 65536 || !std::has_single_bit(std::uint32_t(record))) return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  if (index < 512 || index > 65536 || !std::has_single_bit(std::uint32_t(index))) return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  m_nRecordSize = std::uint32_t(record);
  m_nIndexBlockSize = std::uint32_t(index);
  m_nSerial = boot.serialNumber;
  m_nTotalSectors = boot.totalSectors;
  if (m_nDeviceSectors == 0) m_nDeviceSectors = m_nTotalSectors + 1;
  std::uint64_t clusters = m_nTotalSectors / m_nSectorsPerCluster;
  if ((clusters >> 32) != 0 || clusters >= 0xFFFFFFF9ULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (boot.mftCluster >= clusters || boot.mftMirrCluster >= clusters) return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  m_nClusterCount = std::uint32_t(clusters);
  m_nMftCluster = std::uint32_t(boot.mftCluster);
  m_nMftMirrCluster = std::uint32_t(boot.mftMirrCluster);
  std::uint32_t scratch = m_nClusterSize > m_nRecordSize ? m_nClusterSize : m_nRecordSize;
  m_pSectorBuffer = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(scratch));
  if (m_pSectorBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  return 0;
}

std::uint32_t CNtfsFS::CheckSystemName(CNtfsFileRecord* record, const char* name) {
  NtfsFileName fn{};
  std::uint16_t text[256];
  std::uint32_t length = 0;
  if (!record->FindFileNameByNamespace(-1, &fn, text, &length)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint32_t n = std::uint32_t(std::strlen(name));
  if (length != n) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (text[i] != std::uint8_t(name[i])) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  return 0;
}

std::uint32_t CNtfsFS::OpenMft() {
  m_bMftOpen = false;
  ZYNK_RETURN_IF_ERROR(GetFileRecord(0, &m_pMftRecord));
  ZYNK_RETURN_IF_ERROR(CheckSystemName(m_pMftRecord, "$MFT"));
  CNtfsFileRecord::t_Piece data = m_pMftRecord->FindFirst(NTFS_AT_DATA, nullptr, 0);
  if (!data.attr || !data.attr.NonResident() || (data.attr.Flags() & 0x8001) != 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  // Records are read through $MFT's runs only once they are all known.
  auto* mftData = new (m_pMemoryManager) CNtfsAttribute(this);
  if (mftData == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (std::uint32_t rc = mftData->Open(m_pMftRecord, NTFS_AT_DATA, nullptr, 0)) {
    delete mftData;
    return rc;
  }
  m_pMftData = mftData;
  std::uint64_t records = m_pMftData->GetDataSize() / m_nRecordSize;
  if (records < 16 || (records >> 32) != 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  m_nMftRecords = std::uint32_t(records);
  m_pMftBitmap = new (m_pMemoryManager) CNtfsAttribute(this);
  if (m_pMftBitmap == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  ZYNK_RETURN_IF_ERROR(m_pMftBitmap->Open(m_pMftRecord, NTFS_AT_BITMAP, nullptr, 0));
  if ((m_pMftBitmap->GetFlags() & 0x8001) || m_pMftBitmap->GetDataSize() >= 0x20000000) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  m_pRecordBitmap = new (m_pMemoryManager) CStoredBitmap(m_pMemoryManager);
  if (m_pRecordBitmap == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint64_t bits = m_pMftBitmap->GetDataSize() * 8;
  if (bits > m_nMftRecords) bits = m_nMftRecords;
  ZYNK_RETURN_IF_ERROR(m_pRecordBitmap->LoadWithChunks(std::uint32_t(bits), &AttributeIo, m_pMftBitmap, false,
                                                       m_nBytesPerSector));
  m_bMftOpen = true;
  if (IsRecordFree(0)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  return 0;
}

std::uint32_t CNtfsFS::OpenMftMirr(bool compare) {
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(GetFileRecord(1, &rec));
  std::uint32_t rc = CheckSystemName(rec, "$MFTMirr");
  if (rc == 0) {
    CNtfsFileRecord::t_Piece data = rec->FindFirst(NTFS_AT_DATA, nullptr, 0);
    if (!data.attr || !data.attr.NonResident() || (data.attr.Flags() & 0x8001) != 0) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  if (rc == 0) {
    m_pMftMirrData = new (m_pMemoryManager) CNtfsAttribute(this);
    rc = m_pMftMirrData == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : m_pMftMirrData->Open(rec, NTFS_AT_DATA, nullptr, 0);
  }
  ReleaseFileRecord(rec);
  if (rc != 0) return rc;
  const std::uint64_t clusters = (m_pMftMirrData->GetDataSize() + m_nClusterSize - 1) / m_nClusterSize;
  const std::uint64_t mirrored = clusters * m_nClusterSize / m_nRecordSize;
  m_nMirroredRecords = std::uint32_t(mirrored < m_nMftRecords ? mirrored : m_nMftRecords);
  return compare ? CompareMftMirr() : 0;
}

std::uint32_t CNtfsFS::CompareMftMirr() {
  // A mirror that disagrees with $MFT is only noted: the records read are
  // those of $MFT, each checked on its own. Mirrors are a few records; the
  // comparison is bounded whatever the record claims.
  m_bMirrorMatches = true;
  std::uint64_t size = m_pMftMirrData->GetDataSize();
  if (size > m_pMftData->GetDataSize()) size = m_pMftData->GetDataSize(), m_bMirrorMatches = false;
  if (size > 0x100000) size = 0x100000;
  const std::uint32_t n = std::uint32_t(size);
  auto* both = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(n ? 2 * n : 1));
  if (both == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t doneMirror = 0, doneMft = 0;
  std::uint32_t rc = m_pMftMirrData->Read(0, both, n, &doneMirror);
  if (rc == 0) rc = m_pMftData->Read(0, both + n, n, &doneMft);
  if (rc == 0) m_bMirrorMatches &= doneMirror == n && doneMft == n && std::memcmp(both, both + n, n) == 0;
  m_pMemoryManager->Free(both);
  // An unreadable mirror does not stop the mount: $MFT is what is read.
  if (rc != 0) m_bMirrorMatches = false;
  return 0;
}

std::uint32_t CNtfsFS::OpenBadClus() {
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(GetFileRecord(8, &rec));
  std::uint32_t rc = CheckSystemName(rec, "$BadClus");
  if (rc == 0) {
    m_pBadClus = new (m_pMemoryManager) CNtfsAttribute(this);
    if (m_pBadClus == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  if (rc == 0) {
    rc = m_pBadClus->Open(rec, NTFS_AT_DATA, kNtfsBadName, 4);
    if (rc == 0 && (m_pBadClus->IsResident() || (m_pBadClus->GetFlags() & 0x8001) != 0)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  ReleaseFileRecord(rec);
  if (rc != 0) return rc;
  // A stream that maps no cluster at all costs the transfers nothing.
  bool any = false;
  std::uint32_t lcn = 0;
  for (std::uint32_t i = 0; m_pBadClus->GetRuns() && m_pBadClus->GetRuns()->GetRun(i, nullptr, &lcn, nullptr); ++i) {
    if (lcn != kSparseLcn) any = true;
  }
  if (!any) {
    delete m_pBadClus;
    m_pBadClus = nullptr;
  }
  return 0;
}

std::uint32_t CNtfsFS::ReadVolumeInformation() {
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(GetFileRecord(3, &rec));
  std::uint32_t rc = CheckSystemName(rec, "$Volume");
  if (rc == 0) {
    t_NtfsAttr vi = rec->FindFirst(NTFS_AT_VOLUME_INFORMATION, nullptr, 0).attr;
    std::uint32_t size = 0;
    const std::uint8_t* v = vi ? vi.Value(&size) : nullptr;
    if (v == nullptr || size < 12 || (vi.Flags() & 0x8001)) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    } else {
      m_nVersion = std::uint16_t(v[8] * 256 + v[9]);
      m_bDirtyAtMount = m_bDirtyNow = v[10] & 1;
    }
  }
  if (rc == 0) {
    t_NtfsAttr vn = rec->FindFirst(NTFS_AT_VOLUME_NAME, nullptr, 0).attr;
    std::uint32_t size = 0;
    const std::uint8_t* v = vn ? vn.Value(&size) : nullptr;
    if (v == nullptr || (vn.Flags() & 0x8001)) {
      rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    } else if (size > 1) {
      m_nLabelLength = size / 2;
      m_pLabel = static_cast<std::uint16_t*>(m_pMemoryManager->Malloc(2 * (m_nLabelLength + 1)));
      if (m_pLabel == nullptr) {
        rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      } else {
        std::memcpy(m_pLabel, v, 2 * m_nLabelLength);
        m_pLabel[m_nLabelLength] = 0;
      }
    }
  }
  ReleaseFileRecord(rec);
  return rc;
}

std::uint32_t CNtfsFS::OpenBitmap() {
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(GetFileRecord(6, &rec));
  std::uint32_t rc = CheckSystemName(rec, "$Bitmap");
  m_pBitmapData = new (m_pMemoryManager) CNtfsAttribute(this);
  if (rc == 0) rc = m_pBitmapData == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : m_pBitmapData->Open(rec, NTFS_AT_DATA, nullptr, 0);
  ReleaseFileRecord(rec);
  if (rc != 0) return rc;
  const CNtfsAttribute& bitmap = *m_pBitmapData;
  std::uint64_t need = ((std::uint64_t(m_nClusterCount) + 7) / 8 + 7) & ~7ULL;
  if (bitmap.IsResident() || (bitmap.GetFlags() & 0x8001) || bitmap.GetDataSize() >= 0x100000000ULL ||
      bitmap.GetDataSize() < need - 7) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  // One window of the cluster bitmap is kept; per-window counts give the
  // free count without holding the whole map. The bits past the last
  // cluster are written as used, as the checkers expect them.
  m_pClusterBitmap = new (m_pMemoryManager) CWindowBitmap(m_pMemoryManager);
  if (m_pClusterBitmap == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  return m_pClusterBitmap->Open(m_nClusterCount, &AttributeIo, m_pBitmapData, true, m_nBytesPerSector, 4096);
}

std::uint32_t CNtfsFS::GetFreeClusters() const {
  return m_pClusterBitmap ? m_pClusterBitmap->GetFreeCount() + m_pClusterBitmap->GetReservedLength() : 0;
}

std::uint32_t CNtfsFS::LoadUpcase() {
  // Name order is that of the volume's own table; a volume without a usable
  // one falls back to the built-in table.
  CNtfsFileRecord* rec = nullptr;
  if (GetFileRecord(10, &rec) != 0) return 0;
  CNtfsAttribute upcase(this);
  std::uint32_t rc = CheckSystemName(rec, "$UpCase");
  if (rc == 0) rc = upcase.Open(rec, NTFS_AT_DATA, nullptr, 0);
  ReleaseFileRecord(rec);
  if (rc != 0 || upcase.GetDataSize() != 0x20000) return 0;
  m_pUpcase = static_cast<std::uint16_t*>(m_pMemoryManager->Malloc(0x20000));
  if (m_pUpcase == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t done = 0;
  if (upcase.Read(0, m_pUpcase, 0x20000, &done) != 0 || done != 0x20000) {
    m_pMemoryManager->Free(m_pUpcase);
    m_pUpcase = nullptr;
    return 0;
  }
  for (std::uint32_t i = 0; i < 0x10000; ++i) m_pUpcase[i] = zbits::GetLE16(&m_pUpcase[i]);
  return 0;
}

void CNtfsFS::DetectHibernation() {
  // A hibernated Windows keeps its file-system state in memory: its
  // hiberfil.sys then starts with "hibr" (or "wake" while resuming).
  static const std::uint16_t kHiber[] = {'h', 'i', 'b', 'e', 'r', 'f', 'i', 'l', '.', 's', 'y', 's'};
  auto* root = static_cast<CNtfsDir*>(m_pRoot);
  CNtfsIndex::t_Entry* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return;
  if (root->GetIndex()->FindName(kHiber, 12, false, entry) == 0) {
    CNtfsFileRecord* rec = nullptr;
    if (GetFileRecord(std::uint32_t(NtfsRecordOf(entry->FileReference())), &rec) == 0) {
      CNtfsAttribute data(this);
      std::uint8_t head[4] = {};
      std::uint32_t done = 0;
      if (data.Open(rec, NTFS_AT_DATA, nullptr, 0) == 0 && data.Read(0, head, 4, &done) == 0 && done == 4) {
        m_bHibernated = std::memcmp(head, "hibr", 4) == 0 || std::memcmp(head, "HIBR", 4) == 0 ||
                        std::memcmp(head, "wake", 4) == 0 || std::memcmp(head, "WAKE", 4) == 0;
      }
      ReleaseFileRecord(rec);
    }
  }
  m_pMemoryManager->Free(entry);
}

std::uint32_t CNtfsFS::OpenRoot() {
  CloseRoot();
  auto* root = new (m_pMemoryManager) CNtfsDir(this);
  if (root == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = root->Open(nullptr, 5);
  if (rc != 0) {
    delete root;
    return rc;
  }
  m_pRoot = root;
  DetectHibernation();
  if (!m_bExtendDone && m_nVersion >= 0x300) FindExtendRecords();
  m_bExtendDone = true;
  // A dirty or hibernated volume is never written unless the caller forces
  // it: it opens read-only.
  m_bWritable = !m_pBlock->IsReadOnly() && (!(m_bDirtyAtMount || m_bHibernated) || (m_nOptions & NTFS_OPT_FORCE));
  m_bReadOnly = !m_bWritable;
  return 0;
}

void CNtfsFS::FindExtendRecords() {
  // Failures leave the numbers at 0: the stores are then simply absent.
  CNtfsDir extend(this);
  if (extend.Open(nullptr, 11) != 0) return;
  static const std::uint16_t kObjId[] = {'$', 'O', 'b', 'j', 'I', 'd'};
  static const std::uint16_t kQuota[] = {'$', 'Q', 'u', 'o', 't', 'a'};
  static const std::uint16_t kReparse[] = {'$', 'R', 'e', 'p', 'a', 'r', 's', 'e'};
  const std::uint16_t* names[3] = {kObjId, kQuota, kReparse};
  const std::uint32_t lengths[3] = {6, 6, 8};
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return;
  for (int i = 0; i < 3; ++i) {
    if (extend.GetIndex()->FindName(names[i], lengths[i], false, entry) == 0 &&
        NtfsRecordOf(entry->FileReference()) <= 0xFFFFFFFFu) {
      m_nExtendIds[i] = std::uint32_t(NtfsRecordOf(entry->FileReference()));
    }
  }
  m_pMemoryManager->Free(entry);
}

std::uint32_t CNtfsFS::LoadAttrDef() {
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(GetFileRecord(4, &rec));
  std::uint32_t rc = CheckSystemName(rec, "$AttrDef");
  CNtfsAttribute data(this);
  if (rc == 0) rc = data.Open(rec, NTFS_AT_DATA, nullptr, 0);
  ReleaseFileRecord(rec);
  if (rc != 0) return rc;
  if (data.IsResident() || (data.GetFlags() & 0x8001) || data.GetDataSize() < 160 || data.GetDataSize() > 0x100000) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  std::uint32_t size = std::uint32_t(data.GetDataSize());
  auto* table = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(size));
  if (table == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t done = 0;
  rc = data.Read(0, table, size, &done);
  if (rc == 0 && (done != size || zbits::GetLE32(table + 0x80) != 0x10)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (rc != 0) {
    m_pMemoryManager->Free(table);
    return rc;
  }
  // Valid entries end at the first after the first whose type is 0, not a
  // multiple of 16 or not above the previous one.
  std::uint32_t count = size / 160, valid = 1;
  for (std::uint32_t previous = 0x10; valid < count; ++valid) {
    std::uint32_t type = zbits::GetLE32(table + 160 * valid + 0x80);
    if (type == 0 || type % 16 != 0 || type <= previous) break;
    previous = type;
  }
  m_pAttrDef = table;
  m_nAttrDefCount = valid;
  return 0;
}

const std::uint8_t* CNtfsFS::FindAttrDef(std::uint32_t type) {
  if (!m_bAttrDefTried) {
    m_bAttrDefTried = true;
    (void)LoadAttrDef();
  }
  std::uint32_t lo = 0, hi = m_nAttrDefCount;
  while (lo < hi) {
    std::uint32_t mid = (lo + hi) / 2;
    std::uint32_t t = zbits::GetLE32(m_pAttrDef + 160 * mid + 0x80);
    if (t == type) return m_pAttrDef + 160 * mid;
    if (t < type) lo = mid + 1; else hi = mid;
  }
  return nullptr;
}

std::uint32_t CNtfsFS::FlushClusterBitmap() {
  if (!m_pClusterBitmap->IsDirty()) return 0;
  std::uint32_t rc = m_pClusterBitmap->Flush(&AttributeIo, m_pBitmapData);
  if (rc == 0) rc = m_pBlock->Flush();
  if (rc != 0) m_bWriteError = true;
  else m_nNewRuns = 0;
  return rc;
}

// Writes what changed, in an order that a cut at any write leaves
// checkable: indexes, then what they no longer name, then the bitmaps. The
// device itself is flushed only where its contents must be durable: before
// the volume is marked clean (at unmount, or when a caller sets it clean).
std::uint32_t CNtfsFS::Flush() {
  if (m_bReadOnly || !m_bChanged) return 0;
  std::uint32_t rc = FlushPending();
  if (rc == 0 && m_pRecordBitmap->IsDirty()) rc = m_pRecordBitmap->Flush(&AttributeIo, m_pMftBitmap);
  if (rc == 0 && m_pClusterBitmap->IsDirty()) rc = m_pClusterBitmap->Flush(&AttributeIo, m_pBitmapData);
  if (rc != 0) {
    m_bWriteError = true;
    return rc;
  }
  m_nNewRuns = m_nNewRecords = 0;
  m_bChanged = false;
  return 0;
}

std::uint32_t CNtfsFS::FlushDurably() {
  std::uint32_t rc = Flush();
  if (rc == 0 && !m_bReadOnly) rc = m_pBlock->Flush();
  if (rc != 0) m_bWriteError = true;
  return rc;
}

std::uint32_t CNtfsFS::GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters,
                                     std::uint32_t& clusterSize, unsigned char* serial, STRType labelType,
                                     void* label, std::uint32_t labelSize, VolumeState* state,
                                     std::uint32_t* bytesPerSector) {
  freeClusters = GetFreeClusters();
  totalClusters = m_nClusterCount;
  clusterSize = m_nClusterSize;
  if (serial != nullptr) zbits::PutLE64(serial, m_nSerial);
  if (label != nullptr && labelSize != 0) {
    static const std::uint16_t kEmpty[1] = {0};
    const std::uint16_t* text = m_pLabel != nullptr ? m_pLabel : kEmpty;
    if (labelType == STR_CHAR) {
      std::memset(label, 0, labelSize);
      m_pStrings->Convert(STR_UTF16, text, 0xFFFFFFFF, label, labelSize, nullptr);
      static_cast<char*>(label)[labelSize - 1] = 0;
    } else {
      m_pStrings->strncpy(STR_UTF16, label, text, labelSize);
      static_cast<std::uint16_t*>(label)[labelSize - 1] = 0;
    }
  }
  if (state != nullptr) *state = m_bDirtyNow ? VOLUME_STATE_DIRTY : VOLUME_STATE_CLEAN;
  if (bytesPerSector != nullptr) *bytesPerSector = m_nBytesPerSector;
  return 0;
}

std::uint32_t CNtfsFS::SetVolumeInfo(const unsigned char* serial, STRType labelType, const void* label,
                                     VolumeState state) {
  if (m_bReadOnly) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  // Everything is checked before anything is written.
  std::uint16_t units[129];
  std::uint32_t n = 0;
  if (label != nullptr) {
    if (labelType == STR_UTF16) {
      const auto* l = static_cast<const std::uint16_t*>(label);
      while (n < 129 && l[n] != 0) units[n] = l[n], ++n;
    } else if (labelType == STR_CHAR) {
      const std::uint32_t length = std::uint32_t(std::strlen(static_cast<const char*>(label)));
      if (length > 0 && m_pStrings->Convert(STR_CHAR, label, length, units, 129, &n) != 0) {
        return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
      }
    } else {
      return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
    }
    // A label is at most 128 characters.
    if (n > 128) return ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
  }
  if (state != VOLUME_STATE_UNCHANGED && state != VOLUME_STATE_DIRTY && state != VOLUME_STATE_CLEAN) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  ZYNK_RETURN_IF_ERROR(BeginWrite());
  if (label != nullptr) ZYNK_RETURN_IF_ERROR(WriteLabel(units, n));
  if (serial != nullptr) ZYNK_RETURN_IF_ERROR(WriteSerial(zbits::GetLE64(serial)));
  if (state == VOLUME_STATE_DIRTY) ZYNK_RETURN_IF_ERROR(SetDirtyState(true));
  if (state == VOLUME_STATE_CLEAN) ZYNK_RETURN_IF_ERROR(SetDirtyState(false));
  return 0;
}

bool CNtfsFS::CompareNames(STRType type, const void* a, const void* b, std::uint32_t n, bool caseInsensitive) {
  if (!caseInsensitive) return std::memcmp(a, b, std::size_t(n) * GetCharSize(type)) == 0;
  if (type == STR_UTF16) {
    return CollateNames(static_cast<const std::uint16_t*>(a), n, static_cast<const std::uint16_t*>(b), n, false) == 0;
  }
  return CFileSystem::CompareNames(type, a, b, n, true);
}

std::uint32_t CNtfsFS::OpenById(std::uint32_t number, CFSObject** out) {
  if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(GetFileRecord(number, &rec));
  bool directory = rec->IsDirectory();
  ReleaseFileRecord(rec);
  std::uint32_t rc;
  if (directory) {
    auto* d = new (m_pMemoryManager) CNtfsDir(this);
    if (d == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    rc = d->Open(nullptr, number);
    if (rc != 0) delete d; else *out = d;
  } else {
    auto* f = new (m_pMemoryManager) CNtfsFile(this);
    if (f == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    rc = f->Open(nullptr, number);
    if (rc != 0) delete f; else *out = f;
  }
  return rc;
}

bool CNtfsFS::IsRecordFree(std::uint32_t number) {
  if (m_pRecordBitmap == nullptr || number >= m_pRecordBitmap->GetBitCount()) return true;
  return m_pRecordBitmap->IsBitClear(number);
}

bool CNtfsFS::IsBadRange(std::uint32_t first, std::uint32_t count) {
  return m_pBadClus != nullptr && m_pBadClus->MapsAnyOf(first, count);
}

bool CNtfsFS::IsProtectedRecord(std::uint32_t number) const {
  return number < 16 || number == m_nExtendIds[0] || number == m_nExtendIds[1] || number == m_nExtendIds[2];
}

std::uint32_t CNtfsFS::TransferSectors(const std::uint64_t* first, std::uint32_t count, void* buffer, bool write) {
  if (write) {
    if (m_bReadOnly) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
    if (count == 0) return 0;
    if (*first >= m_nTotalSectors + 1 || count > m_nTotalSectors + 1 - *first) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
    zbits::PutLE32(m_statistics + 44, zbits::GetLE32(m_statistics + 44) + 1);  // sector writes
    CRWBlock::CBlockSize guard(m_pBlock, m_nBytesPerSector);
    std::uint32_t rc = m_pBlock->WriteBlocks(*first, buffer, count);
    if (rc != 0) m_bWriteError = true;
    return rc;
  }
  if (count == 0) return 0;
  if (*first >= m_nDeviceSectors || count > m_nDeviceSectors - *first) return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  if (m_pBadClus != nullptr) {
    std::uint64_t c0 = *first / m_nSectorsPerCluster, c1 = (*first + count - 1) / m_nSectorsPerCluster;
    if (c1 < 0xFFFFFFFFULL && IsBadRange(std::uint32_t(c0), std::uint32_t(c1 - c0 + 1))) return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  }
  zbits::PutLE32(m_statistics + 40, zbits::GetLE32(m_statistics + 40) + 1);  // sector reads
  CRWBlock::CBlockSize guard(m_pBlock, m_nBytesPerSector);
  return m_pBlock->ReadBlocks(*first, buffer, count);
}

std::uint32_t CNtfsFS::TransferClusters(std::uint32_t first, std::uint32_t count, void* buffer, bool write) {
  std::uint64_t sector = std::uint64_t(first) * m_nSectorsPerCluster;
  std::uint64_t sectors = std::uint64_t(count) * m_nSectorsPerCluster;
  if (sectors > 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  return TransferSectors(&sector, std::uint32_t(sectors), buffer, write);
}

std::uint32_t CNtfsFS::ReadVolumeBytes(std::uint64_t offset, void* buffer, std::uint32_t length) {
  return VolumeBytes(offset, static_cast<std::uint8_t*>(buffer), length, false);
}

std::uint32_t CNtfsFS::VolumeBytes(std::uint64_t offset, std::uint8_t* data, std::uint32_t length, bool write) {
  const std::uint32_t ss = m_nBytesPerSector;
  while (length > 0) {
    std::uint64_t sector = offset / ss;
    std::uint32_t within = std::uint32_t(offset % ss);
    if (within == 0 && length >= ss) {
      // Whole sectors go straight from or into the caller's buffer, in
      // large pieces.
      std::uint32_t n = length / ss;
      if (n > 16384) n = 16384;
      ZYNK_RETURN_IF_ERROR(TransferSectors(&sector, n, data, write));
      data += std::size_t(n) * ss;
      offset += std::uint64_t(n) * ss;
      length -= n * ss;
      continue;
    }
    // A partial sector is read first, also to be written back changed.
    ZYNK_RETURN_IF_ERROR(TransferSectors(&sector, 1, m_pSectorBuffer, false));
    std::uint32_t n = ss - within < length ? ss - within : length;
    if (write) {
      std::memcpy(m_pSectorBuffer + within, data, n);
      ZYNK_RETURN_IF_ERROR(TransferSectors(&sector, 1, m_pSectorBuffer, true));
    } else {
      std::memcpy(data, m_pSectorBuffer + within, n);
    }
    data += n;
    offset += n;
    length -= n;
  }
  return 0;
}

std::uint32_t CNtfsFS::TransferRecord(std::uint32_t number, void* buffer, bool write) {
  if (write) {
    if (m_bReadOnly) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
    if (m_pMftData == nullptr || number >= m_nMftRecords) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
    ZYNK_RETURN_IF_ERROR(BeginWrite());
    ZYNK_RETURN_IF_ERROR(WriteNewAllocations());
    if (m_pRecordScratch == nullptr) {
      m_pRecordScratch = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(m_nRecordSize));
      if (m_pRecordScratch == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
    auto* rec = static_cast<std::uint8_t*>(buffer);
    std::memcpy(m_pRecordScratch, rec, m_nRecordSize);
    const std::uint32_t usa = zbits::GetLE16(rec + 4), count = zbits::GetLE16(rec + 6);
    if (count != m_nRecordSize / 512 + 1 || !ApplyFixups(m_pRecordScratch, m_nRecordSize, usa, count)) {
      return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
    // The record in memory keeps the new sequence number for the next write.
    std::memcpy(rec + usa, m_pRecordScratch + usa, 2);
    const std::uint64_t offset = std::uint64_t(number) * m_nRecordSize;
    std::uint32_t rc = m_pMftData->WriteInPlace(offset, m_pRecordScratch, m_nRecordSize);
    if (rc == 0 && number < m_nMirroredRecords && m_pMftMirrData != nullptr) {
      rc = m_pMftMirrData->WriteInPlace(offset, m_pRecordScratch, m_nRecordSize);
    }
    if (rc != 0) m_bWriteError = true;
    return rc;
  }
  const std::uint64_t offset = std::uint64_t(number) * m_nRecordSize;
  if (number > 15 && m_pMftData != nullptr) {
    if (m_bMftOpen && number >= m_nMftRecords) return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
    std::uint32_t done = 0;
    ZYNK_RETURN_IF_ERROR(m_pMftData->Read(offset, buffer, m_nRecordSize, &done));
    if (done != m_nRecordSize) return ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  } else {
    if (number > 15 && m_pMftData == nullptr) {
      // Extension records of $MFT itself before its runs are known lie in
      // the first run, which starts at $MFT's first cluster.
    }
    ZYNK_RETURN_IF_ERROR(ReadVolumeBytes(std::uint64_t(m_nMftCluster) * m_nClusterSize + offset, buffer, m_nRecordSize));
  }
  // Record reads and their bytes, each also copied to its second field.
  std::uint32_t reads = zbits::GetLE32(m_statistics + 152) + 1;
  std::uint64_t bytes = zbits::GetLE64(m_statistics + 64) + m_nRecordSize;
  zbits::PutLE32(m_statistics + 152, reads);
  zbits::PutLE32(m_statistics + 52, reads);
  zbits::PutLE64(m_statistics + 64, bytes);
  zbits::PutLE64(m_statistics + 16, bytes);
  auto* rec = static_cast<std::uint8_t*>(buffer);
  NtfsFileRecordHeader h{};
  (void)LoadRecord(h, rec, m_nRecordSize);
  // Every record read is checked: a torn record (or one that a check marked
  // "BAAD") is never used.
  if (std::memcmp(h.signature, "FILE", 4) != 0) {
    if (std::memcmp(h.signature, "BAAD", 4) == 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    // A never-used record slot is all zeros; it reads as a free record.
    return 0;
  }
  if (h.usaCount != m_nRecordSize / 512 + 1 || !RemoveFixups(rec, m_nRecordSize, h.usaOffset, h.usaCount)) {
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  return 0;
}

std::uint32_t CNtfsFS::GetFileRecord(std::uint32_t number, CNtfsFileRecord** out) {
  std::uint32_t b = GetHashBucket(number);
  for (t_CacheEntry* e = m_buckets[b]; e != nullptr; e = e->next) {
    if (e->record->GetNumber() == number) {
      ++e->refs;
      *out = e->record;
      return 0;
    }
  }
  if (m_nCached >= kMaxCached) DropCache(false);
  auto* rec = new (m_pMemoryManager) CNtfsFileRecord(this);
  if (rec == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = rec->Load(number);
  if (rc != 0) {
    delete rec;
    return rc;
  }
  auto* e = static_cast<t_CacheEntry*>(m_pMemoryManager->Malloc(sizeof(t_CacheEntry)));
  if (e == nullptr) {
    delete rec;
    return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  *e = t_CacheEntry{rec, m_buckets[b], 1};
  m_buckets[b] = e;
  ++m_nCached;
  *out = rec;
  return 0;
}

void CNtfsFS::ReleaseFileRecord(CNtfsFileRecord* record) {
  if (record == nullptr) return;
  for (t_CacheEntry* e = m_buckets[GetHashBucket(record->GetNumber())]; e != nullptr; e = e->next) {
    if (e->record == record) {
      if (e->refs > 0) --e->refs;
      return;
    }
  }
}

void CNtfsFS::ForgetRecord(std::uint32_t number) {
  for (t_CacheEntry** link = &m_buckets[GetHashBucket(number)]; *link != nullptr; link = &(*link)->next) {
    t_CacheEntry* e = *link;
    if (e->record->GetNumber() != number || e->refs != 0) continue;
    *link = e->next;
    delete e->record;
    m_pMemoryManager->Free(e);
    --m_nCached;
    return;
  }
}

void CNtfsFS::DropCache(bool all) {
  for (auto& head : m_buckets) {
    t_CacheEntry** link = &head;
    while (*link != nullptr) {
      t_CacheEntry* e = *link;
      if (all || e->refs == 0) {
        *link = e->next;
        delete e->record;
        m_pMemoryManager->Free(e);
        --m_nCached;
      } else {
        link = &e->next;
      }
    }
  }
  if (all) m_pMftRecord = nullptr;
}

}  // namespace ZYNK
