#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"
#include "ZYNK_SDK/src/hfs/HfsNames.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kUnboundedRuns = 0xFFFFFFF0;
constexpr std::uint32_t kZynkMountedVersion = 0x7A796E6B;  // "zynk"

std::uint32_t Log2(std::uint32_t v) {
  std::uint32_t s = 0;
  while ((1u << s) < v) ++s;
  return s;
}
bool IsPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
}  // namespace

CFileSystem* CreateHfsVolume(CMemoryManager* manager, CStrings* strings, CTime* time) {
  return new (manager) CHfsFS(manager, strings, time);
}

CHfsFS::CHfsFS(CMemoryManager* manager, CStrings* strings, CTime* time)
    : CFileSystem(manager, strings, time), m_allocRuns(manager, kUnboundedRuns), m_badRuns(manager, kUnboundedRuns) {}

CHfsFS::~CHfsFS() {
  CloseRoot();
  (void)Flush();
  delete m_pJournal;
  for (CHfsForkRecord*& head : m_buckets) {
    while (head != nullptr) {
      CHfsForkRecord* r = head;
      head = r->next;
      delete r;
    }
  }
  free(m_pSectorBuffer);
  free(m_pBlockBuffer);
  delete m_pBitmap;
  delete m_pCatalog;
  delete m_pExtents;
}

bool CHfsFS::IsReadOnly() const { return m_bReadOnly || m_pDevice == nullptr || m_pDevice->IsReadOnly(); }

std::uint32_t CHfsFS::ReadHeader() {
  std::uint32_t rc = m_pDevice->ReadBlocks(m_nHeaderSector + m_nEmbeddedOffset, m_pSectorBuffer, m_nHeaderSectors);
  if (rc != 0) return rc;
  m_pHeader = reinterpret_cast<HfsVolumeHeader*>(m_pSectorBuffer + m_nHeaderOffset);
  return 0;
}

std::uint32_t CHfsFS::Mount(CRWBlock* block, std::uint32_t options) {
  if (block == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  m_pDevice = block;
  m_nOptions = options;
  m_nEmbeddedOffset = m_nEmbeddedLength = 0;
  m_bMounted = false;
  m_bTreesTrusted = false;
  m_bDamaged = false;
  m_nSectorSize = block->GetSectorSize();
  m_nSectorShift = GetLog2OfBlockSize(m_nSectorSize);
  m_nSectorSize = 1u << m_nSectorShift;
  block->SetBlockSize(m_nSectorSize);
  m_nDeviceSectors = block->GetNumberOfBlocks();
  m_nHeaderSector = 1024 >> m_nSectorShift;
  m_nHeaderOffset = 1024 - (m_nHeaderSector << m_nSectorShift);
  m_nHeaderSectors = ((m_nSectorSize + 1535) >> m_nSectorShift) - m_nHeaderSector;
  free(m_pSectorBuffer);
  m_pSectorBuffer = static_cast<std::uint8_t*>(malloc(m_nHeaderSectors << m_nSectorShift));
  if (m_pSectorBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (m_nDeviceSectors < m_nHeaderSector + m_nHeaderSectors) return ZYNK_ERR_UNKNOWN_FS;

  for (int pass = 0; pass < 3; ++pass) {
    ZYNK_RETURN_IF_ERROR(ReadHeader());
    if (pass == 0 && zbits::GetBE16(m_pHeader) == kHfsWrapperSignature) {
      const auto* mdb = reinterpret_cast<const HfsWrapperMdb*>(m_pHeader);
      if (mdb->embedSignature != kHfsPlusSignature || (mdb->attributes & 0x8200) != 0x8200) {
        return ZYNK_ERR_UNKNOWN_FS;
      }
      std::uint64_t offset = std::uint64_t(mdb->firstBlock) * 512 + std::uint64_t(mdb->blockSize) * mdb->embedStart;
      if (mdb->blockSize == 0 || offset % m_nSectorSize != 0) return ZYNK_ERR_UNKNOWN_FS;
      m_nEmbeddedOffset = offset >> m_nSectorShift;
      m_nEmbeddedLength = (std::uint64_t(mdb->blockSize) * mdb->embedCount) >> m_nSectorShift;
      ZYNK_RETURN_IF_ERROR(ReadHeader());
    }
    const std::uint16_t sig = m_pHeader->signature;
    const std::uint16_t version = m_pHeader->version;
    m_nBlockSize = m_pHeader->blockSize;
    if ((sig != kHfsPlusSignature && sig != kHfsXSignature) || (version != 4 && version != 5) ||
        m_nBlockSize < 512) {
      return ZYNK_ERR_UNKNOWN_FS;
    }
    // Block to sector arithmetic is done with shifts: other sizes would put
    // every block at the wrong place.
    if (!IsPowerOfTwo(m_nBlockSize) || m_nBlockSize > (1u << 24)) return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
    if (m_nBlockSize < m_nSectorSize) return ZYNK_FAIL(ZYNK_ERR_BAD_RWBLOCK);
    m_nBlockShift = Log2(m_nBlockSize);
    m_nBlockToSector = m_nBlockShift - m_nSectorShift;
    m_nSectorsPerBlock = 1u << m_nBlockToSector;
    m_nTotalBlocks = m_nAllocLimit = m_pHeader->totalBlocks;
    m_nTotalSectors = std::uint64_t(m_nTotalBlocks) << m_nBlockToSector;
    if (m_nTotalBlocks < 4) return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
    // A volume that reaches past its device is cut short: nothing of it is
    // trusted.
    if (m_nTotalSectors + m_nEmbeddedOffset > m_nDeviceSectors) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    m_bDirtyAtMount = (std::uint32_t(m_pHeader->attributes) & kHfsAttrUnmounted) == 0;
    m_bReadOnly = (std::uint32_t(m_pHeader->attributes) & kHfsAttrLocked) != 0;
    if ((std::uint32_t(m_pHeader->attributes) & kHfsAttrJournaled) == 0) break;
    const bool readOnly = IsReadOnly();
    bool replay = false;
    ZYNK_RETURN_IF_ERROR(SetUpJournal(readOnly, &replay));
    if (!replay) break;
    if (readOnly || (options & kHfsOptionReplayJournal) == 0 || pass == 2) {
      delete m_pJournal;
      m_pJournal = nullptr;
      return ZYNK_ERR_NOT_IMPLEMENTED;
    }
    ZYNK_RETURN_IF_ERROR(m_pJournal->Replay());
  }

  free(m_pBlockBuffer);
  m_pBlockBuffer = static_cast<std::uint8_t*>(malloc(m_nBlockSize));
  if (m_pBlockBuffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  ZYNK_RETURN_IF_ERROR(OpenTrees());
  ZYNK_RETURN_IF_ERROR(LoadBitmap());
  if (!m_pExtents->IsEmpty()) ZYNK_RETURN_IF_ERROR(LoadBadBlocks());
  m_pHeader->lastMountedVersion = kZynkMountedVersion;
  return 0;
}

std::uint32_t CHfsFS::OpenTrees() {
  delete m_pExtents;
  delete m_pCatalog;
  m_pExtents = new (m_pMemoryManager) CHfsBTree(m_pMemoryManager, this, kHfsExtentsFileId);
  m_pCatalog = new (m_pMemoryManager) CHfsBTree(m_pMemoryManager, this, kHfsCatalogFileId);
  if (m_pExtents == nullptr || m_pCatalog == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  ZYNK_RETURN_IF_ERROR(m_pExtents->Open());
  return m_pCatalog->Open();
}

std::uint32_t CHfsFS::LoadBadBlocks() {
  HfsExtentKey key{};
  key.keyLength = 10;
  key.fileId = kHfsBadBlockFileId;
  HfsExtent record[8];
  std::uint32_t length = 0;
  std::uint32_t rc = m_pExtents->Find(reinterpret_cast<const std::uint8_t*>(&key), record, sizeof record, &length);
  if (rc == ZYNK_ERR_NOT_FOUND) return 0;
  ZYNK_RETURN_IF_ERROR(rc);
  bool first = true;
  for (;;) {
    if (length != sizeof record) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    if (first && !m_badRuns.Add(0, kSparseLcn, m_nTotalBlocks)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    first = false;
    std::uint32_t fileBlock = key.startBlock;
    for (const HfsExtent& e : record) {
      if (e.blockCount == 0) break;
      if (!m_badRuns.Add(fileBlock, e.startBlock, e.blockCount)) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      fileBlock += e.blockCount;
    }
    rc = m_pExtents->Next(1, record, sizeof record, &length, reinterpret_cast<std::uint8_t*>(&key), sizeof key);
    if (rc == ZYNK_ERR_NOT_FOUND) return 0;
    ZYNK_RETURN_IF_ERROR(rc);
    if (key.keyLength != 10 || key.fileId != kHfsBadBlockFileId || key.forkType != 0) return 0;
  }
}

bool CHfsFS::IsBadBlockRange(std::uint32_t first, std::uint32_t count) const {
  for (std::uint32_t i = 0; i < m_badRuns.GetCount(); ++i) {
    std::uint32_t vcn = 0, lcn = 0, length = 0;
    if (!m_badRuns.GetRun(i, &vcn, &lcn, &length) || lcn == kSparseLcn) continue;
    if (std::uint64_t(lcn) + length > first && lcn < std::uint64_t(first) + count) return true;
  }
  return false;
}

std::uint32_t CHfsFS::OpenRoot() {
  CloseRoot();
  HfsCatalogKey key{};
  key.keyLength = 6;
  key.parentId = kHfsRootFolderId;
  HfsThreadRecord thread{};
  std::uint32_t length = 0;
  std::uint32_t rc = m_pCatalog->Find(reinterpret_cast<const std::uint8_t*>(&key), &thread, sizeof thread, &length);
  if (rc != 0 && rc != ZYNK_ERR_NOT_FOUND) return rc;
  if (rc != 0 || length < 10 || thread.recordType != kHfsFolderThread || thread.nameLength > 255) {
    return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  }
  HfsCatalogKey rootKey{};
  rootKey.parentId = thread.parentId;
  rootKey.nameLength = thread.nameLength;
  rootKey.keyLength = std::uint16_t(6 + 2 * thread.nameLength);
  std::memcpy(rootKey.name, thread.name, 2u * thread.nameLength);
  HfsFolderRecord folder{};
  rc = m_pCatalog->Find(reinterpret_cast<const std::uint8_t*>(&rootKey), &folder, sizeof folder, &length);
  if (rc != 0 && rc != ZYNK_ERR_NOT_FOUND) return rc;
  if (rc != 0 || length < sizeof folder || folder.recordType != kHfsFolderRecord ||
      folder.folderId != kHfsRootFolderId) {
    return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
  }
  auto* root = new (m_pMemoryManager) CHfsDir(m_pMemoryManager, m_pStrings, this);
  if (root == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  rc = root->Load(nullptr, folder, rootKey);
  if (rc != 0) {
    delete root;
    return rc;
  }
  m_pRoot = m_pCurrentDir = root;
  std::uint16_t units[255];
  for (std::uint32_t i = 0; i < thread.nameLength; ++i) units[i] = thread.name[i];
  (void)HfsNameToHost(units, thread.nameLength, m_volumeName, &m_nVolumeNameLength, 255);
  if (m_nVolumeNameLength > 255) m_nVolumeNameLength = 255;
  m_volumeName[m_nVolumeNameLength] = 0;

  // The private-data folder of hard links.
  static const char kPrivate[] = "HFS+ Private Data";
  std::uint16_t privateName[21] = {0, 0, 0, 0};
  for (int i = 0; i < 17; ++i) privateName[4 + i] = std::uint16_t(kPrivate[i]);
  HfsCatalogKey pkey{};
  (void)KeyFromUnits(kHfsRootFolderId, privateName, 21, &pkey);
  m_nPrivateId = 0;
  if (m_pCatalog->Find(reinterpret_cast<const std::uint8_t*>(&pkey), &folder, sizeof folder, &length) == 0 &&
      length == sizeof folder && folder.recordType == kHfsFolderRecord) {
    m_nPrivateId = folder.folderId;
    m_nPrivateDate = folder.createDate;
  }
  m_bMounted = true;
  return 0;
}

std::uint64_t CHfsFS::GetAlternateHeaderSector(std::uint32_t* offset) const {
  std::uint64_t bytes = m_nTotalSectors << m_nSectorShift;
  if (m_nTotalSectors <= 2) return 0;
  std::uint64_t at = bytes - 1024;
  if (offset != nullptr) *offset = std::uint32_t(at & (m_nSectorSize - 1));
  return at >> m_nSectorShift;
}

std::uint32_t CHfsFS::WriteHeaderNow() {
  const bool keepInUse = !m_bDirtyAtMount && (std::uint32_t(m_pHeader->attributes) & kHfsAttrUnmounted) == 0;
  if (m_nFlags & 2) {
    std::uint32_t offset = 0;
    std::uint64_t sector = GetAlternateHeaderSector(&offset);
    if (sector != 0) {
      ZYNK_RETURN_IF_ERROR(ReadWriteSectors(sector, 1, m_pBlockBuffer, false));
      std::memcpy(m_pBlockBuffer + offset, m_pHeader, sizeof(HfsVolumeHeader));
      if (keepInUse) {
        auto* copy = reinterpret_cast<HfsVolumeHeader*>(m_pBlockBuffer + offset);
        copy->attributes = std::uint32_t(copy->attributes) & ~0xBu;
      }
      ZYNK_RETURN_IF_ERROR(ReadWriteSectors(sector, 1, m_pBlockBuffer, true));
    }
    m_nFlags &= ~2u;
  }
  if ((m_nFlags & 1) || keepInUse) {
    m_pHeader->modifyDate = HfsDateNow();
    if (keepInUse) m_pHeader->attributes = std::uint32_t(m_pHeader->attributes) & ~0xBu;
    ZYNK_RETURN_IF_ERROR(ReadWriteSectors(m_nHeaderSector, m_nHeaderSectors, m_pSectorBuffer, true));
    m_nFlags &= ~1u;
  }
  return 0;
}

std::uint32_t CHfsFS::Flush() {
  if (IsReadOnly() || !m_bMounted) return 0;
  // Found damaged before its first change: the volume is left as it was.
  if (m_bDamaged && !m_bTreesTrusted) return 0;
  if (m_pJournal != nullptr && !m_pJournal->HasTransaction() && !m_pJournal->IsUnusable()) {
    // Outside a transaction the flush makes one, so that the header and the
    // trees reach the disk together. It changes no tree itself, so it needs
    // no walk of them first.
    ZYNK_RETURN_IF_ERROR(m_pJournal->StartTransaction());
    return EndTransaction();
  }
  ZYNK_RETURN_IF_ERROR(FlushBitmap());
  ZYNK_RETURN_IF_ERROR(m_pCatalog->Flush());
  ZYNK_RETURN_IF_ERROR(m_pExtents->Flush());
  ZYNK_RETURN_IF_ERROR(WriteHeaderNow());
  return m_pJournal == nullptr ? m_pDevice->Flush() : 0;
}

std::uint32_t CHfsFS::SetUpJournal(bool readOnly, bool* replay) {
  *replay = false;
  delete m_pJournal;
  m_pJournal = new (m_pMemoryManager) CHfsJournal(m_pMemoryManager, m_pDevice);
  if (m_pJournal == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const std::uint32_t jib = m_pHeader->journalInfoBlock;
  if (jib >= m_nTotalBlocks) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  ZYNK_RETURN_IF_ERROR(m_pJournal->Open(m_nSectorShift, std::uint64_t(jib) << m_nBlockToSector, m_nEmbeddedOffset));
  if (!m_pJournal->IsEmpty()) {
    *replay = true;
    return 0;
  }
  ZYNK_RETURN_IF_ERROR(m_pJournal->Initialize(readOnly));
  m_nJournalFirst = std::uint32_t(m_pJournal->GetInfoOffset() >> m_nBlockShift);
  m_nJournalBlocks = std::uint32_t((m_pJournal->GetInfoSize() + m_nBlockSize - 1) >> m_nBlockShift);
  return 0;
}

std::uint32_t CHfsFS::CheckChange() {
  if (IsReadOnly()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (m_bDamaged) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  if (m_bTreesTrusted) return 0;
  // A change that followed a broken leaf chain, a folder that is its own
  // parent, a size its blocks cannot hold or an extent outside the volume
  // would write through the damage: the whole volume is walked first.
  std::uint32_t rc = VerifyTrees();
  if (rc == 0) {
    std::uint64_t toMove = 0;
    t_CheckCounts counts{};
    rc = CheckVolume(nullptr, &toMove, &counts);
  }
  if (rc == ZYNK_ERR_NO_MEMORY || rc == ZYNK_ERR_CANT_READ) return rc;
  if (rc != 0) {
    m_bDamaged = true;
    return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  m_bTreesTrusted = true;
  return 0;
}

void CHfsFS::NoteDamage(bool written) {
  m_bDamaged = true;
  if (!written || IsReadOnly()) return;
  // The header as the disk holds it, not the one in memory that the broken
  // change may have left half done: only its clean-unmount bit changes.
  std::uint8_t* sector = m_pBlockBuffer;
  const std::uint64_t at = m_nHeaderSector + m_nEmbeddedOffset;
  if (m_pDevice->ReadBlocks(at, sector, 1) != 0) return;
  std::uint8_t* attributes = sector + m_nHeaderOffset + 4;
  zbits::PutBE32(attributes, zbits::GetBE32(attributes) & ~kHfsAttrUnmounted);
  if (m_pDevice->WriteBlocks(at, sector, 1) == 0) (void)m_pDevice->Flush();
  // What earlier changes left for the flush still goes out, and the header
  // it writes keeps the mark.
  m_pHeader->attributes = std::uint32_t(m_pHeader->attributes) & ~kHfsAttrUnmounted;
  m_bDirtyAtMount = true;
}

std::uint32_t CHfsFS::StartTransaction() {
  ZYNK_RETURN_IF_ERROR(CheckChange());
  if (m_pJournal == nullptr) return 0;
  return m_pJournal->StartTransaction();
}

std::uint32_t CHfsFS::EndTransaction() {
  if (m_pJournal == nullptr) return 0;
  if (m_pJournal->IsUnusable()) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  if (m_pJournal->GetNesting() <= 1) {
    std::uint32_t rc = FlushBitmap();
    if (rc == 0) rc = m_pCatalog->Flush();
    if (rc == 0) rc = m_pExtents->Flush();
    if (rc == 0) rc = WriteHeaderNow();
    if (rc != 0) {
      (void)AbortTransaction();
      return rc;
    }
    rc = m_pJournal->EndTransaction();
    if (rc == 0) rc = m_pDevice->Flush();
    return rc;
  }
  return m_pJournal->EndTransaction();
}

std::uint32_t CHfsFS::AbortTransaction() {
  if (m_pJournal == nullptr) return 0;
  const bool outermost = m_pJournal->GetNesting() <= 1;
  ZYNK_RETURN_IF_ERROR(m_pJournal->AbortTransaction());
  if (!outermost) return 0;
  // What the transaction changed in memory is read back from the disk.
  ZYNK_RETURN_IF_ERROR(ReadHeader());
  m_nFlags = 0;
  m_allocRuns.Clear();
  ZYNK_RETURN_IF_ERROR(LoadBitmap());
  ZYNK_RETURN_IF_ERROR(m_pCatalog->Reload());
  return m_pExtents->Reload();
}

std::uint32_t CHfsFS::GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters,
                                    std::uint32_t& clusterSize, unsigned char* serial, STRType labelType,
                                    void* label, std::uint32_t labelSize, VolumeState* state,
                                    std::uint32_t* bytesPerSector) {
  freeClusters = m_pBitmap != nullptr ? m_pBitmap->GetFreeCount() : 0;
  totalClusters = m_nTotalBlocks;
  clusterSize = m_nBlockSize;
  if (serial != nullptr) std::memcpy(serial, m_pHeader->serial, 8);
  if (label != nullptr && labelSize != 0) (void)GetVolumeName(labelType, label, labelSize);
  if (state != nullptr) *state = m_bDirtyAtMount ? VOLUME_STATE_DIRTY : VOLUME_STATE_CLEAN;
  if (bytesPerSector != nullptr) *bytesPerSector = m_nSectorSize;
  return 0;
}

std::uint32_t CHfsFS::GetVolumeName(STRType type, void* buffer, std::uint32_t size) const {
  if (buffer == nullptr || size == 0) return 0;
  if (type == STR_CHAR) {
    std::memset(buffer, 0, size);
    std::uint32_t written = 0;
    m_pStrings->Convert(STR_UTF16, m_volumeName, m_nVolumeNameLength, buffer, size - 1, &written);
    static_cast<char*>(buffer)[size - 1] = 0;
    return written;
  }
  auto* out = static_cast<std::uint16_t*>(buffer);
  std::memset(out, 0, size * 2u);
  std::uint32_t n = m_nVolumeNameLength < size - 1 ? m_nVolumeNameLength : size - 1;
  std::memcpy(out, m_volumeName, n * 2u);
  return n;
}

std::uint32_t CHfsFS::SetVolumeInfo(const unsigned char* serial, STRType labelType, const void* label,
                                    VolumeState state) {
  ZYNK_RETURN_IF_ERROR(CheckChange());
  if (serial != nullptr) {
    std::memcpy(m_pHeader->serial, serial, 8);
    m_nFlags |= 1;
  }
  if (label != nullptr) {
    HfsCatalogKey oldKey{}, newKey{};
    ZYNK_RETURN_IF_ERROR(KeyFromUnits(kHfsRootParentId, m_volumeName, m_nVolumeNameLength, &oldKey));
    ZYNK_RETURN_IF_ERROR(BuildCatalogKey(kHfsRootParentId, labelType, label, 0xFFFFFFFF, &newKey));
    auto* root = static_cast<CHfsDir*>(m_pRoot);
    ZYNK_RETURN_IF_ERROR(MoveCatalogEntry(root, oldKey, nullptr, root, newKey, true));
    std::uint16_t units[255];
    for (std::uint32_t i = 0; i < newKey.nameLength; ++i) units[i] = newKey.name[i];
    (void)HfsNameToHost(units, newKey.nameLength, m_volumeName, &m_nVolumeNameLength, 255);
    if (m_nVolumeNameLength > 255) m_nVolumeNameLength = 255;
    m_volumeName[m_nVolumeNameLength] = 0;
    if (root != nullptr) root->SetKey(newKey);
  }
  std::uint32_t attributes = m_pHeader->attributes;
  if (state == VOLUME_STATE_DIRTY) attributes &= ~kHfsAttrUnmounted;
  if (state == VOLUME_STATE_CLEAN) attributes |= kHfsAttrUnmounted;
  if (attributes != m_pHeader->attributes) {
    m_pHeader->attributes = attributes;
    m_nFlags |= 1;
  }
  return Flush();
}

bool CHfsFS::CompareNames(STRType type, const void* a, const void* b, std::uint32_t n, bool caseInsensitive) {
  if (!caseInsensitive) return std::memcmp(a, b, std::size_t(n) * GetCharSize(type)) == 0;
  std::uint16_t ua[256], ub[256];
  std::uint32_t la = 0, lb = 0;
  if (n > 255) return false;
  if (type == STR_UTF16) {
    std::memcpy(ua, a, n * 2u);
    std::memcpy(ub, b, n * 2u);
    la = lb = n;
  } else if (m_pStrings->Convert(type, a, n, ua, 255, &la) != 0 || m_pStrings->Convert(type, b, n, ub, 255, &lb) != 0) {
    return false;
  }
  return la == lb && HfsFastUnicodeCompare(ua, la, ub, lb) == 0;
}

std::uint32_t CHfsFS::HfsDateNow() const { return FileTimeToHfsDate(m_pTime->Time()); }

// ---------------------------------------------------------------- fork records

CHfsForkRecord::CHfsForkRecord(CMemoryManager* manager, CHfsFS* vol)
    : CMemBased(manager), volume(vol), runs(manager, kUnboundedRuns) {}

CHfsForkRecord* CHfsFS::FindForkRecord(std::uint32_t cnid) {
  for (CHfsForkRecord* r = m_buckets[GetHashBucket(cnid)]; r != nullptr; r = r->next) {
    if (r->Cnid() == cnid) return r;
  }
  return nullptr;
}

CHfsForkRecord* CHfsFS::AddForkRecord(std::uint32_t cnid) {
  auto* r = new (m_pMemoryManager) CHfsForkRecord(m_pMemoryManager, this);
  if (r == nullptr) return nullptr;
  r->record.fileId = cnid;
  CHfsForkRecord*& head = m_buckets[GetHashBucket(cnid)];
  r->next = head;
  if (head != nullptr) head->prev = r;
  head = r;
  return r;
}

void CHfsFS::ReleaseForkRecord(CHfsForkRecord* r) {
  if (r == nullptr || --r->refs > 0) return;
  CHfsForkRecord*& head = m_buckets[GetHashBucket(r->Cnid())];
  if (r->prev != nullptr) r->prev->next = r->next; else head = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  delete r;
}

}  // namespace ZYNK
