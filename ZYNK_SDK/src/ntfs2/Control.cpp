// Control codes of the NTFS volume: the dispatcher with the size checks of
// each code and the per-object handle, and the read-only handlers.
#include <cstring>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsControl.h"
#include "ZYNK_SDK/src/ntfs2/NtfsDir.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFile.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"
#include "ZYNK_SDK/src/ntfs2/NtfsSecurity.h"

namespace ZYNK {

namespace {
// Which code answers a row: those of this file, the volume queries, the
// per-object queries and changes, or the maintenance codes.
enum t_Handler : std::uint8_t { kHere, kVolume, kObject, kChange, kMaintenance };

// One row per code this volume answers: minimum sizes (0: none) and whether
// the input names an object. Codes not here answer "not supported".
struct t_ControlRow {
  std::uint32_t code, minIn, minOut;
  bool perObject;
  t_Handler handler;
};
constexpr t_ControlRow kControlRows[] = {
    {IOCTL_GET_FS_TYPE, 0, 4, false, kHere},
    {IOCTL_GET_VOLUME_BITMAP, 4, 8, false, kVolume},
    {IOCTL_GET_NTFS_VERSION, 0, 4, false, kVolume},
    {IOCTL_GET_SECTOR_COUNT, 0, 8, false, kVolume},
    {IOCTL_CLUSTER_TO_SECTOR, 4, 8, false, kVolume},
    {IOCTL_SECTOR_TO_CLUSTER, 8, 4, false, kVolume},
    {IOCTL_GET_BAD_CLUSTERS, 0, 16, false, kVolume},
    {IOCTL_GET_DIRTY, 0, 4, false, kHere},
    {IOCTL_SET_DIRTY, 0, 0, false, kHere},
    {IOCTL_CLEAR_DIRTY, 0, 0, false, kHere},
    {IOCTL_GET_IO_STATISTICS, 0, 224, false, kHere},
    {IOCTL_GET_MEMORY_USAGE, 0, 16, false, kHere},
    {IOCTL_GET_VOLUME_INFORMATION, 0, 168, false, kVolume},
    {IOCTL_GET_OPTION_BIT, 0, 4, false, kVolume},
    {IOCTL_SET_OPTION_BIT, 4, 0, false, kVolume},
    {IOCTL_EXTEND_VOLUME, 16, 0, false, kMaintenance},
    {IOCTL_WIPE_VOLUME, 0, 0, false, kMaintenance},
    {IOCTL_GET_MIN_VOLUME_SIZE, 0, 8, false, kMaintenance},
    {IOCTL_SHRINK_VOLUME, 0, 0, false, kMaintenance},
    {IOCTL_GET_RETRIEVAL_POINTERS2, 24, 16, true, kObject},
    {IOCTL_SET_RETRIEVAL_POINTERS2, 20, 0, true, kChange},
    {IOCTL_IS_COMPRESSED2, 8, 4, true, kHere},
    {IOCTL_SET_COMPRESSION2, 20, 0, true, kChange},
    {IOCTL_IS_SPARSE2, 8, 4, true, kHere},
    {IOCTL_SET_SPARSE2, 16, 4, true, kChange},
    {IOCTL_GET_SECURITY2, 8, 4, true, kObject},
    {IOCTL_SET_SECURITY2, 12, 0, true, kChange},
    {IOCTL_MOVE_CLUSTERS2, 32, 0, true, kObject},
    {IOCTL_GET_OBJECT_INFO2, 8, 16, true, kObject},
    {IOCTL_SET_OBJECT_INFO2, 24, 0, true, kChange},
    {IOCTL_GET_TIMES2, 8, 32, true, kObject},
    {IOCTL_SET_TIMES2, 40, 0, true, kObject},
    {IOCTL_IS_META_FILE2, 8, 4, true, kHere},
    {IOCTL_SET_SHORT_NAME2, 16, 0, true, kChange},
    {IOCTL_SET_HARDLINK2, 16, 0, true, kChange},
    {IOCTL_GET_OBJECT_ID2, 8, 64, true, kObject},
    {IOCTL_SET_OBJECT_ID2, 72, 0, true, kChange},
    {IOCTL_DELETE_OBJECT_ID2, 8, 0, true, kChange},
    {IOCTL_GET_STREAM_SIZES2, 8, 32, true, kObject},
    {IOCTL_SET_VALID_DATA2, 16, 0, true, kObject},
    {IOCTL_SET_ZERO_DATA2, 24, 0, true, kObject},
    {IOCTL_GET_ATTRIBUTES2, 8, 4, true, kObject},
    {IOCTL_GET_REPARSE_POINT2, 8, 4, true, kObject},
    {IOCTL_GET_STREAMS2, 8, 40, true, kObject},
    {IOCTL_SET_STREAM_FLAGS2, 8, 0, true, kChange},
    {IOCTL_READ_STREAM2, 32, 0, true, kHere},
    {IOCTL_WRITE_STREAM2, 32, 4, true, kHere},
    {IOCTL_CREATE_STREAM2, 20, 0, true, kChange},
    {IOCTL_DELETE_STREAM2, 32, 0, true, kHere},
    {IOCTL_SET_STREAM_SIZE2, 32, 0, true, kChange},
    {IOCTL_GET_FILE_RECORDS2, 8, 12, true, kObject},
    {IOCTL_READ_MFT_RECORD, 4, 12, false, kVolume},
    {IOCTL_GET_MFT_ZONE, 0, 8, false, kVolume},
    {IOCTL_GET_NTFS_VOLUME_DATA, 0, 104, false, kVolume},
    {IOCTL_COMPACT_MFT, 0, 0, false, kHere},
    {IOCTL_GET_FILE_COUNTS, 0, 24, false, kVolume},
};

// Memory of the open directories (or files) of a tree, directories included
// in their own sum.
void SumOpenObjects(CFSObject* object, std::uint64_t* dirs, std::uint64_t* files, std::uint32_t depth) {
  if (object == nullptr || depth > 4096) return;
  auto* dir = static_cast<CNtfsDir*>(object);
  *dirs += sizeof(CNtfsDir) + (dir->GetIndex() ? dir->GetIndex()->GetMemoryUse() : 0);
  for (CFSObject* f = dir->GetOpenFiles(); f != nullptr; f = f->GetNext()) {
    CNtfsAttribute* data = static_cast<CNtfsFile*>(f)->GetData();
    *files += sizeof(CNtfsFile) + (data ? data->GetMemoryUse() : 0);
  }
  for (CFSObject* d = dir->GetOpenDirs(); d != nullptr; d = d->GetNext()) SumOpenObjects(d, dirs, files, depth + 1);
}
}  // namespace

std::uint32_t CNtfsFS::FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                                   std::uint32_t outSize, std::uint32_t* returned) {
  std::uint32_t local = 0;
  if (returned == nullptr) returned = &local;
  *returned = 0;
  const t_ControlRow* row = nullptr;
  for (const t_ControlRow& r : kControlRows) {
    if (r.code == code) row = &r;
  }
  if (row == nullptr) return ZYNK_ERR_NOT_IMPLEMENTED;
  if (row->minIn != 0 && (in == nullptr || inSize < row->minIn)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (row->minOut != 0) {
    if (out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    if (outSize < row->minOut) return ZYNK_ERR_BUFFER_TOO_SMALL;
  }
  t_ControlCall call{static_cast<const std::uint8_t*>(in), inSize, static_cast<std::uint8_t*>(out), outSize, returned,
                     nullptr, nullptr};
  if (row->perObject) {
    // The first word is a handle of the table, checked for its kind: the
    // object it names is one this driver handed out and that still lives.
    if (inSize < 8) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    call.object = ResolveFsObject(zbits::GetLE32(call.in));
    if (call.object == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    const std::uint32_t type = call.object->GetObjectType();
    if (type != OBJECT_DIR && type != OBJECT_FILE) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    // It must be an open object of this volume, not of another one.
    CFSObject* top = call.object;
    for (std::uint32_t depth = 0; top->GetParent() != nullptr && depth < 4096; ++depth) top = top->GetParent();
    if (top != m_pRoot) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    if (GetFileRecord(call.object->GetId(), &call.record) != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  std::uint32_t rc = 0;
  switch (row->handler) {
    case kVolume: rc = ControlVolume(call, code); break;
    case kObject: rc = ControlObject(call, code); break;
    case kChange: rc = ControlChange(call, code); break;
    case kMaintenance: rc = ControlMaintenance(call, code); break;
    case kHere: rc = ControlHere(call, code); break;
  }
  ReleaseFileRecord(call.record);
  return rc;
}

std::uint32_t CNtfsFS::ControlHere(t_ControlCall& call, std::uint32_t code) {
  std::uint32_t* returned = call.returned;
  std::uint32_t rc = 0;
  switch (code) {
    case IOCTL_GET_FS_TYPE:
      zbits::PutLE32(call.out, 2);
      *returned = 4;
      break;
    case IOCTL_GET_DIRTY:
      zbits::PutLE32(call.out, m_bDirtyAtMount);
      *returned = 4;
      break;
    case IOCTL_SET_DIRTY:
      rc = BeginWrite();
      if (rc == 0) rc = SetDirtyState(true);
      break;
    case IOCTL_CLEAR_DIRTY:
      rc = m_bReadOnly ? ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED) : SetDirtyState(false);
      break;
    case IOCTL_GET_IO_STATISTICS: rc = ControlStatistics(call); break;
    case IOCTL_GET_MEMORY_USAGE:
      (void)GetFootprint(call.out);
      *returned = 16;
      break;
    case IOCTL_IS_COMPRESSED2: rc = ControlAttributeBit(call, 0x0800); break;
    case IOCTL_IS_SPARSE2: rc = ControlAttributeBit(call, 0x0200); break;
    case IOCTL_IS_META_FILE2:
      zbits::PutLE32(call.out, IsProtectedRecord(call.object->GetId()) ? 1 : 0);
      *returned = 4;
      break;
    case IOCTL_READ_STREAM2:
    case IOCTL_WRITE_STREAM2:
    case IOCTL_DELETE_STREAM2: rc = ControlStream(call, code); break;
    case IOCTL_COMPACT_MFT: {
      // Without a request both steps are asked.
      std::uint32_t flags = call.in != nullptr && call.inSize >= 8 ? zbits::GetLE32(call.in + 4) : 3;
      std::uint32_t report[5] = {};
      if (call.out != nullptr && call.outSize >= 20) std::memset(call.out, 0, 20);
      rc = CompactMft((flags & 1) != 0, (flags & 2) != 0, report);
      if (call.out != nullptr && call.outSize >= 20) {
        for (int i = 0; i < 5; ++i) zbits::PutLE32(call.out + 4 * i, report[i]);
        *returned = 20;
      }
      break;
    }
    default: rc = ZYNK_ERR_NOT_IMPLEMENTED; break;
  }
  return rc;
}

std::uint32_t CNtfsFS::ControlStream(t_ControlCall& call, std::uint32_t code) {
  // The stream head: offset, type, name and (for writes) where the data
  // start; the name follows the 32-byte head.
  const std::uint64_t offset = zbits::GetLE64(call.in + 8);
  std::uint32_t type = zbits::GetLE32(call.in + 16);
  const std::uint32_t nameBytes = zbits::GetLE16(call.in + 20);
  const std::uint32_t dataOffset = zbits::GetLE16(call.in + 22);
  const bool byId = call.in[26] != 0;
  if (nameBytes % 2 != 0 || nameBytes > 510 || 32u + nameBytes > call.inSize) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (type != 0 && (type % 16 != 0 || type < 16)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const bool directory = call.object->GetObjectType() == OBJECT_DIR;
  std::uint16_t name[255];
  std::uint32_t n = nameBytes / 2;
  for (std::uint32_t i = 0; i < n; ++i) name[i] = zbits::GetLE16(call.in + 32 + 2 * i);
  if (type == 0) {
    type = directory ? NTFS_AT_INDEX_ROOT : NTFS_AT_DATA;
    if (directory) {
      std::memcpy(name, kNtfsI30Name, sizeof kNtfsI30Name);
      n = 4;
    }
  }
  // The file's main data goes through the file's own attribute object, so
  // that the two never disagree about sizes.
  CNtfsAttribute* main = !directory && type == NTFS_AT_DATA && n == 0 ? static_cast<CNtfsFile*>(call.object)->GetData()
                                                                       : nullptr;
  CNtfsAttribute own(this);
  CNtfsAttribute* attr = main;
  std::uint32_t rc = 0;
  if (attr == nullptr) {
    rc = own.Open(call.record, type, name, n);
    if (rc == 0) attr = &own;
    else if (rc != ZYNK_ERR_NOT_FOUND) return rc;
  }
  if (code == IOCTL_READ_STREAM2) {
    // A missing stream reads as nothing.
    if (attr == nullptr || call.out == nullptr) return 0;
    std::uint32_t done = 0;
    ZYNK_RETURN_IF_ERROR(attr->Read(offset, call.out, call.outSize, &done));
    *call.returned = done;
    return 0;
  }
  if (m_bReadOnly) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  // Data streams of files are written here, and a file's object id and
  // reparse point with their entries in $ObjId and $Reparse; indexes, names
  // and the other kinds have their own upkeep.
  const std::uint32_t stored = type == NTFS_AT_OBJECT_ID ? kStoredObjectId : type == NTFS_AT_REPARSE_POINT ? kStoredReparse : 0;
  if (directory || (type != NTFS_AT_DATA && (stored == 0 || n != 0))) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  if (stored != 0 && m_nVersion < 0x300) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  if (code == IOCTL_DELETE_STREAM2) {
    if (attr == nullptr) return 0;
    if (attr == main) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    // The store's entry, the clusters (freed after the next flush), then
    // the attribute.
    if (stored != 0) ZYNK_RETURN_IF_ERROR(UpdateStoredIds(call.record, nullptr, stored));
    if (!attr->IsResident()) ZYNK_RETURN_IF_ERROR(attr->SetSize(0));
    ZYNK_RETURN_IF_ERROR(call.record->BeginEdit());
    CNtfsFileRecord::t_Place a = call.record->FindPlace(type, name, n);
    rc = call.record->EndEdit(a ? call.record->RemoveAt(a) : ZYNK_FAIL(ZYNK_ERR_INCONSISTENT));
    if (rc == 0 && stored == kStoredReparse) rc = SetAttributeBit(call.record, 0x400, false);
    return rc;
  }
  if (dataOffset < 32 + nameBytes || dataOffset > call.inSize) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  zbits::PutLE32(call.out, 0);
  *call.returned = 4;
  const std::uint32_t length = call.inSize - dataOffset;
  if (stored != 0 && offset == 0 && !byId) {
    // A new id or tag at the start: the file's old entry goes, the new one
    // is entered; an object id another file holds is not taken, and then
    // the file keeps no object id (the whole length counts as written).
    const std::uint32_t least = stored == kStoredObjectId ? 16 : 8;
    if (length < least || (stored == kStoredObjectId && length > 64)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    ZYNK_RETURN_IF_ERROR(BeginWrite());
    if (attr != nullptr) ZYNK_RETURN_IF_ERROR(UpdateStoredIds(call.record, nullptr, stored));
    bool taken = false;
    ZYNK_RETURN_IF_ERROR(EnterStoredId(call.record, stored, call.in + dataOffset, &taken));
    if (!taken) {
      if (attr != nullptr) {
        ZYNK_RETURN_IF_ERROR(call.record->BeginEdit());
        CNtfsFileRecord::t_Place a = call.record->FindPlace(type, nullptr, 0);
        ZYNK_RETURN_IF_ERROR(call.record->EndEdit(a ? call.record->RemoveAt(a) : ZYNK_FAIL(ZYNK_ERR_INCONSISTENT)));
      }
      zbits::PutLE32(call.out, length);
      return 0;
    }
    // A value shorter than the old one leaves none of the old bytes.
    if (attr != nullptr && attr->GetDataSize() > length) ZYNK_RETURN_IF_ERROR(attr->SetSize(length));
  }
  if (attr == nullptr) {
    // A stream named by its id that is not there is left alone.
    if (byId) return 0;
    ZYNK_RETURN_IF_ERROR(BeginWrite());
    ZYNK_RETURN_IF_ERROR(CreateEmptyAttribute(call.record, type, name, n));
    ZYNK_RETURN_IF_ERROR(own.Open(call.record, type, name, n));
    attr = &own;
  }
  std::uint32_t done = 0;
  if (length != 0) ZYNK_RETURN_IF_ERROR(attr->Write(offset, call.in + dataOffset, length, &done));
  if (stored == kStoredReparse) ZYNK_RETURN_IF_ERROR(SetAttributeBit(call.record, 0x400, true));
  zbits::PutLE32(call.out, done);
  return 0;
}

std::uint32_t CNtfsFS::ControlStatistics(t_ControlCall& call) {
  std::memcpy(call.out, m_statistics, kStatisticsSize);
  zbits::PutLE16(call.out + 32, 2);  // the NTFS type bit
  zbits::PutLE16(call.out + 34, 1);  // record version
  // The bitmaps count their own transfers.
  if (m_pClusterBitmap != nullptr) {
    CStoredBitmap::t_Counters c = m_pClusterBitmap->GetCounters();
    zbits::PutLE64(call.out + 104, c.bytesRead);
    zbits::PutLE64(call.out + 112, c.bytesWritten);
    zbits::PutLE32(call.out + 172, c.reads);
    zbits::PutLE32(call.out + 176, c.writes);
  }
  if (m_pRecordBitmap != nullptr) {
    CStoredBitmap::t_Counters c = m_pRecordBitmap->GetCounters();
    zbits::PutLE64(call.out + 120, c.bytesRead);
    zbits::PutLE64(call.out + 128, c.bytesWritten);
    zbits::PutLE32(call.out + 180, c.reads);
    zbits::PutLE32(call.out + 184, c.writes);
  }
  *call.returned = kStatisticsSize;
  return 0;
}

std::uint32_t CNtfsFS::ControlAttributeBit(t_ControlCall& call, std::uint32_t bit) {
  t_NtfsAttr si = call.record->FindFirst(NTFS_AT_STANDARD_INFORMATION, nullptr, 0).attr;
  std::uint32_t size = 0;
  const std::uint8_t* v = si ? si.Value(&size) : nullptr;
  if (v == nullptr || size < 48) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  zbits::PutLE32(call.out, (zbits::GetLE32(v + 32) & bit) ? 1 : 0);
  *call.returned = 4;
  return 0;
}

std::uint64_t CNtfsFS::GetFootprint(std::uint8_t* record16) {
  std::uint64_t total = sizeof(*this);
  for (const t_CacheEntry* head : m_buckets) {
    for (const t_CacheEntry* e = head; e != nullptr; e = e->next) total += sizeof(*e) + e->record->GetMemoryUse();
  }
  for (const CNtfsAttribute* a : {m_pMftData, m_pMftBitmap, m_pMftMirrData, m_pBitmapData, m_pBadClus}) {
    if (a != nullptr) total += a->GetMemoryUse();
  }
  if (m_pSectorBuffer != nullptr) total += m_nClusterSize > m_nRecordSize ? m_nClusterSize : m_nRecordSize;
  if (m_pUpcase != nullptr) total += 0x20000;
  if (m_unitCache.data != nullptr) total += m_unitCache.size;
  if (m_pRecordBitmap != nullptr) total += m_pRecordBitmap->GetFootprint(true);
  if (m_pClusterBitmap != nullptr) total += m_pClusterBitmap->GetFootprint(true);
  total += std::uint64_t(m_nAttrDefCount) * 160;
  if (m_pLabel != nullptr) total += 2 * (m_nLabelLength + 1);
  if (m_pSecurity != nullptr) total += m_pSecurity->GetMemoryUse();
  std::uint64_t dirs = 0, files = 0;
  SumOpenObjects(m_pRoot, &dirs, &files, 0);
  total += dirs + files;
  auto clamp = [](std::uint64_t v) { return std::uint32_t(v > 0xFFFFFFFFULL ? 0xFFFFFFFFULL : v); };
  if (record16 != nullptr) {
    zbits::PutLE32(record16, clamp(total));
    zbits::PutLE32(record16 + 4, clamp(dirs));
    zbits::PutLE32(record16 + 8, clamp(files));
    zbits::PutLE32(record16 + 12, 0);
  }
  return std::uint64_t(clamp(total)) | (std::uint64_t(clamp(dirs)) << 32);
}

std::uint32_t CNtfsAttribute::GetMemoryUse() const {
  std::uint32_t n = sizeof(*this);
  if (m_pRuns != nullptr) n += m_pRuns->GetMemoryUsage(true);
  if (m_pValue != nullptr) n += std::uint32_t(m_nDataSize ? m_nDataSize : 1);
  return n;
}

std::uint32_t CNtfsIndex::GetMemoryUse() const {
  std::uint32_t n = sizeof(*this) + m_nRootLength;
  if (m_pAlloc != nullptr) n += m_pAlloc->GetMemoryUse();
  if (m_pBitmap != nullptr) n += m_pBitmap->GetMemoryUse();
  for (const t_Block& b : m_blocks) {
    if (b.data != nullptr) n += m_nBlockSize;
  }
  return n;
}

std::uint32_t CNtfsFileRecord::GetMemoryUse() const {
  const std::uint32_t size = m_pVolume->GetRecordSize();
  return sizeof(*this) + size + m_nListCount * std::uint32_t(sizeof(t_ListEntry)) +
         m_nExtensions * std::uint32_t(sizeof(CNtfsRecord) + size + sizeof(CNtfsRecord*));
}

std::uint32_t CNtfsSecurity::GetMemoryUse() const {
  return sizeof(*this) + (m_pSds ? m_pSds->GetMemoryUse() : 0);
}

}  // namespace ZYNK
