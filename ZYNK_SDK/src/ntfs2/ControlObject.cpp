// Per-object control codes of the NTFS volume that read what a file or
// directory keeps (extents, security, object information, times, object id,
// stream sizes and list, attribute words, reparse data, raw records), and
// the ones that zero data in place.
#include <cstring>

#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsControl.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFile.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"

namespace ZYNK {

namespace {

// The attribute a record names: a type (0: the object's main stream) and a
// UTF-16 name taken from the input.
struct t_Selection {
  std::uint32_t type = 0;
  std::uint16_t name[255] = {};
  std::uint32_t nameLength = 0;
};

std::uint32_t Select(const std::uint8_t* in, std::uint32_t inSize, std::uint32_t nameBytes, std::uint32_t nameAt,
                     std::uint32_t type, bool directory, bool allocation, t_Selection* s) {
  if (nameBytes % 2 != 0 || nameBytes > 510 || std::uint64_t(nameAt) + nameBytes > inSize) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  if (type != 0 && (type % 16 != 0 || type < 16)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  s->nameLength = nameBytes / 2;
  for (std::uint32_t i = 0; i < s->nameLength; ++i) s->name[i] = zbits::GetLE16(in + nameAt + 2 * i);
  s->type = type;
  if (type == 0) {
    s->type = directory ? (allocation ? NTFS_AT_INDEX_ALLOCATION : NTFS_AT_INDEX_ROOT) : NTFS_AT_DATA;
    if (directory) {
      std::memcpy(s->name, kNtfsI30Name, sizeof kNtfsI30Name);
      s->nameLength = 4;
    }
  }
  return 0;
}

// The resident value of the first piece of a type (none: null).
const std::uint8_t* ResidentValue(CNtfsFileRecord* record, std::uint32_t type, std::uint32_t* size) {
  const t_NtfsAttr a = record->FindFirst(type, nullptr, 0).attr;
  if (!a || a.NonResident()) return nullptr;
  return a.Value(size);
}
}  // namespace

// The object's security descriptor, allocated through the memory manager;
// none gives length 0.
std::uint32_t CNtfsFS::ObjectDescriptor(CNtfsFileRecord* record, std::uint8_t** descriptor, std::uint32_t* length) {
  *descriptor = nullptr;
  *length = 0;
  std::uint32_t size = 0;
  const std::uint8_t* si = ResidentValue(record, NTFS_AT_STANDARD_INFORMATION, &size);
  if (m_nVersion >= 0x300 && si != nullptr && size >= 56 && zbits::GetLE32(si + 52) != 0) {
    return ReadSecurity(zbits::GetLE32(si + 52), descriptor, length);
  }
  CNtfsAttribute attr(this);
  const std::uint32_t rc = attr.Open(record, NTFS_AT_SECURITY_DESCRIPTOR, nullptr, 0);
  if (rc == ZYNK_ERR_NOT_FOUND) return 0;
  ZYNK_RETURN_IF_ERROR(rc);
  if (attr.GetDataSize() > 0x10000) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  const std::uint32_t n = std::uint32_t(attr.GetDataSize());
  auto* d = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(n ? n : 1));
  if (d == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t done = 0;
  if (std::uint32_t r = attr.Read(0, d, n, &done); r != 0 || done != n) {
    m_pMemoryManager->Free(d);
    return r != 0 ? r : ZYNK_FAIL(ZYNK_ERR_CANT_READ);
  }
  *descriptor = d;
  *length = n;
  return 0;
}

std::uint32_t CNtfsFS::ControlObject(t_ControlCall& call, std::uint32_t code) {
  CNtfsFileRecord* rec = call.record;
  const bool directory = call.object->GetObjectType() == OBJECT_DIR;
  switch (code) {
    case IOCTL_GET_RETRIEVAL_POINTERS2: {
      zbits::PutLE32(call.out, 0);
      *call.returned = 16;
      t_Selection s;
      const std::uint32_t given = zbits::GetLE32(call.in + 12);
      ZYNK_RETURN_IF_ERROR(Select(call.in, call.inSize, zbits::GetLE16(call.in + 8), 24, given, directory, false, &s));
      CNtfsAttribute attr(this);
      const std::uint32_t rc = attr.Open(rec, s.type, s.name, s.nameLength);
      if (rc == ZYNK_ERR_NOT_FOUND) return given != 0 ? ZYNK_FAIL(ZYNK_ERR_NOT_FOUND) : 0;
      ZYNK_RETURN_IF_ERROR(rc);
      if (attr.IsResident() || attr.GetRuns() == nullptr) return 0;
      const std::uint64_t end = attr.GetAllocatedSize() / m_nClusterSize;
      const std::uint32_t first = zbits::GetLE32(call.in + 20);
      zbits::PutLE32(call.out + 4, first);
      if (first >= end) return 0;
      const std::uint32_t r = PutRetrievalPointers(attr.GetRuns(), first, std::uint32_t(end), call.out, call.outSize,
                                                   call.returned);
      return r == ZYNK_ERR_BUFFER_OVERFLOW ? r : r != 0 ? ZYNK_FAIL(r) : 0;
    }
    case IOCTL_GET_SECURITY2: {
      std::uint8_t* d = nullptr;
      std::uint32_t n = 0;
      ZYNK_RETURN_IF_ERROR(ObjectDescriptor(rec, &d, &n));
      zbits::PutLE32(call.out, n);
      std::uint32_t rc = 0;
      if (call.outSize < std::uint64_t(n) + 4) {
        *call.returned = 4;
        rc = ZYNK_ERR_BUFFER_OVERFLOW;
      } else {
        if (n != 0) std::memcpy(call.out + 4, d, n);
        *call.returned = n + 4;
      }
      m_pMemoryManager->Free(d);
      return rc;
    }
    case IOCTL_MOVE_CLUSTERS2: {
      const std::uint32_t target = zbits::GetLE32(call.in + 24), count = zbits::GetLE32(call.in + 28);
      const std::uint32_t vcn = zbits::GetLE32(call.in + 20);
      if (std::uint64_t(target) + count >= m_nClusterCount || !m_pClusterBitmap->AreBitsClear(target, count)) {
        return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      }
      t_Selection s;
      ZYNK_RETURN_IF_ERROR(Select(call.in, call.inSize, zbits::GetLE16(call.in + 8), 32, zbits::GetLE32(call.in + 12),
                                  directory, true, &s));
      CNtfsAttribute attr(this);
      const std::uint32_t rc = attr.Open(rec, s.type, s.name, s.nameLength);
      if (rc == ZYNK_ERR_NOT_FOUND) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      ZYNK_RETURN_IF_ERROR(rc);
      if (count == 0 || attr.IsResident()) {
        if (call.out != nullptr && call.outSize >= 4) {
          zbits::PutLE32(call.out, 0);
          *call.returned = 4;
        }
        return 0;
      }
      // Clusters are moved by the defragmenting engines, not by this volume.
      if (std::uint64_t(vcn) + count <= attr.GetAllocatedSize() / m_nClusterSize) {
        return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
      }
      return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    }
    case IOCTL_GET_OBJECT_INFO2: return ObjectInfo(call);
    case IOCTL_GET_TIMES2: {
      std::uint32_t size = 0;
      const std::uint8_t* si = ResidentValue(rec, NTFS_AT_STANDARD_INFORMATION, &size);
      if (si == nullptr || size < 48) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      std::memcpy(call.out, si, 32);
      *call.returned = 32;
      return 0;
    }
    case IOCTL_SET_TIMES2: {
      // Creation, last write and last access as given (UTC); the MFT change
      // time is the record layer's: now.
      if (m_bReadOnly) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
      t_FileInfo info{};
      const std::uint64_t bias = std::uint64_t(TimeBias());
      info.creationTime = zbits::GetLE64(call.in + 8) - bias;
      info.lastWriteTime = zbits::GetLE64(call.in + 16) - bias;
      info.lastAccessTime = zbits::GetLE64(call.in + 32) - bias;
      return call.object->SetInfo(&info, 0x8 | 0x4 | 0x10);
    }
    case IOCTL_GET_OBJECT_ID2:
    case IOCTL_GET_REPARSE_POINT2: {
      if (code == IOCTL_GET_OBJECT_ID2 && m_nVersion < 0x300) return 0;
      CNtfsAttribute attr(this);
      const std::uint32_t rc = attr.Open(rec, code == IOCTL_GET_OBJECT_ID2 ? NTFS_AT_OBJECT_ID : 0xC0, nullptr, 0);
      if (rc == ZYNK_ERR_NOT_FOUND) return 0;
      ZYNK_RETURN_IF_ERROR(rc);
      const std::uint32_t limit = code == IOCTL_GET_OBJECT_ID2 && call.outSize > 64 ? 64 : call.outSize;
      std::uint32_t done = 0;
      ZYNK_RETURN_IF_ERROR(attr.Read(0, call.out, limit, &done));
      *call.returned = done;
      return code == IOCTL_GET_REPARSE_POINT2 && attr.GetDataSize() > done ? ZYNK_ERR_BUFFER_OVERFLOW : 0;
    }
    case IOCTL_GET_STREAM_SIZES2: {
      std::memset(call.out, 0, 32);
      *call.returned = 32;
      t_Selection s;
      ZYNK_RETURN_IF_ERROR(Select(call.in, call.inSize, 0, 8, 0, directory, true, &s));
      CNtfsAttribute attr(this);
      const std::uint32_t rc = attr.Open(rec, s.type, s.name, s.nameLength);
      if (rc == ZYNK_ERR_NOT_FOUND) return 0;
      ZYNK_RETURN_IF_ERROR(rc);
      if (attr.IsResident()) {
        zbits::PutLE64(call.out + 8, attr.GetDataSize());
        zbits::PutLE64(call.out + 16, attr.GetDataSize());
        return 0;
      }
      zbits::PutLE64(call.out, attr.GetAllocatedSize());
      zbits::PutLE64(call.out + 8, attr.GetDataSize());
      zbits::PutLE64(call.out + 16, attr.GetInitializedSize());
      if (attr.GetFlags() & 0x8001) {
        const t_NtfsAttr a = rec->FindFirst(s.type, s.name, s.nameLength).attr;
        zbits::PutLE64(call.out + 24, a ? a.CompressedSize() : 0);
      }
      return 0;
    }
    case IOCTL_GET_ATTRIBUTES2: {
      std::uint32_t size = 0;
      const std::uint8_t* si = ResidentValue(rec, NTFS_AT_STANDARD_INFORMATION, &size);
      if (si == nullptr || size < 48) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      zbits::PutLE32(call.out, zbits::GetLE32(si + 32));
      std::uint32_t at = 4;
      (void)rec->ForEachPiece(NTFS_AT_FILE_NAME, nullptr, 0, [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
        std::uint32_t n = 0;
        const std::uint8_t* v = p.attr.NonResident() ? nullptr : p.attr.Value(&n);
        if (v == nullptr || n < 68) return 0;
        if (at + 4 > call.outSize) return 1;
        zbits::PutLE32(call.out + at, zbits::GetLE32(v + 56));
        at += 4;
        return 0;
      }, true);
      *call.returned = at;
      return 0;
    }
    case IOCTL_GET_STREAMS2: return StreamList(call);
    case IOCTL_GET_FILE_RECORDS2: return FileRecords(call);
    case IOCTL_SET_VALID_DATA2:
    case IOCTL_SET_ZERO_DATA2: {
      if (directory) return ZYNK_FAIL(ZYNK_ERR_NO_SUCH_FILE);
      CNtfsAttribute* data = static_cast<CNtfsFile*>(call.object)->GetData();
      if (data == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_SUCH_FILE);
      if (m_bReadOnly) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
      std::uint64_t from = 0, to = 0;
      if (code == IOCTL_SET_VALID_DATA2) {
        if (data->IsResident()) return 0;
        if (data->GetFlags() & 0x8001) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
        from = data->GetInitializedSize();
        to = zbits::GetLE64(call.in + 8);
        if (to == from) return 0;
        if (to < from || to > data->GetDataSize()) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      } else {
        if (data->GetFlags() & 0x4000) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
        from = zbits::GetLE64(call.in + 8);
        to = zbits::GetLE64(call.in + 16);
        if (from > to) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
        // Zeroing past the end leaves the size alone.
        if (to > data->GetDataSize()) to = data->GetDataSize();
        if (from >= to) return 0;
      }
      std::uint8_t zeros[4096] = {};
      for (std::uint64_t at = from; at < to;) {
        const std::uint32_t n = std::uint32_t(to - at < sizeof zeros ? to - at : sizeof zeros);
        std::uint32_t done = 0;
        ZYNK_RETURN_IF_ERROR(data->Write(at, zeros, n, &done));
        if (done != n) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
        at += n;
      }
      return 0;
    }
    default: return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  }
}

std::uint32_t CNtfsFS::ObjectInfo(t_ControlCall& call) {
  CNtfsFileRecord* rec = call.record;
  *call.returned = 32;
  if (call.out == nullptr || call.outSize < 16) return 0;
  std::uint32_t links = rec->GetLinkCount();
  NtfsFileName fn{};
  std::uint16_t longName[256], shortName[256];
  std::uint32_t longLength = 0, shortLength = 0;
  const bool hasLong = rec->FindFileNameByNamespace(1, &fn, longName, &longLength);
  const bool hasShort = rec->FindFileNameByNamespace(2, &fn, shortName, &shortLength);
  if (hasLong && links > 1) --links;
  zbits::PutLE32(call.out, 0x30464E49);
  zbits::PutLE32(call.out + 8, rec->GetNumber());
  zbits::PutLE16(call.out + 12, std::uint16_t(links));
  zbits::PutLE32(call.out + 4, 32);
  if (call.outSize < 32) return 0;
  std::memset(call.out + 16, 0, 16);
  std::uint32_t size = 0;
  const std::uint8_t* si = ResidentValue(rec, NTFS_AT_STANDARD_INFORMATION, &size);
  if (si == nullptr || size < 48) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  zbits::PutLE32(call.out + 16, zbits::GetLE32(si + 32));
  // The names count only when the object has both a long and a short one.
  std::uint32_t total = 32;
  auto append = [&](const void* bytes, std::uint32_t n) {
    if (std::uint64_t(total) + n <= call.outSize) std::memcpy(call.out + total, bytes, n);
    total += n;
  };
  if (hasLong && hasShort) {
    call.out[20] = std::uint8_t(longLength);
    call.out[21] = std::uint8_t(shortLength);
    std::uint8_t units[512];
    for (std::uint32_t i = 0; i < shortLength; ++i) zbits::PutLE16(units + 2 * i, shortName[i]);
    append(units, 2 * shortLength);
    for (std::uint32_t i = 0; i < longLength; ++i) zbits::PutLE16(units + 2 * i, longName[i]);
    append(units, 2 * longLength);
  }
  std::uint8_t* d = nullptr;
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(ObjectDescriptor(rec, &d, &n));
  zbits::PutLE32(call.out + 24, n);
  if (n != 0) append(d, n);
  m_pMemoryManager->Free(d);
  zbits::PutLE32(call.out + 4, total);
  *call.returned = total;
  return 0;
}

std::uint32_t CNtfsFS::StreamList(t_ControlCall& call) {
  CNtfsFileRecord* rec = call.record;
  std::uint32_t total = 0, lastWritten = 0xFFFFFFFF;
  auto entry = [&](std::uint32_t type, const t_NtfsAttr* a, std::uint64_t dataSize, std::uint64_t allocated) {
    const std::uint32_t nameBytes = a != nullptr ? 2u * a->NameLength() : 0;
    const std::uint32_t length = 40 + nameBytes;
    if (std::uint64_t(total) + length <= call.outSize) {
      std::uint8_t* e = call.out + total;
      std::memset(e, 0, 40);
      zbits::PutLE32(e, length);
      zbits::PutLE32(e + 4, nameBytes);
      zbits::PutLE32(e + 8, type);
      const std::uint16_t flags = a != nullptr ? a->Flags() : 0;
      zbits::PutLE16(e + 12, flags);
      const bool meta = type == 0x10 || type == 0x20 || type == 0x30 || type == 0x90 || type == 0xA0 || type == 0xB0;
      zbits::PutLE16(e + 14, std::uint16_t((meta ? 0 : 1) + ((flags & 0x4000) ? 2 : 0)));
      zbits::PutLE16(e + 16, a != nullptr ? a->Instance() : 0);
      zbits::PutLE64(e + 24, dataSize);
      zbits::PutLE64(e + 32, allocated);
      if (nameBytes != 0) std::memcpy(e + 40, a->Name(), nameBytes);
      lastWritten = total;
    }
    total += length;
  };
  std::uint32_t rc = 0;
  for (std::uint32_t type = 0x10; type <= 0x100 && rc == 0; type += 0x10) {
    if (type == NTFS_AT_ATTRIBUTE_LIST) continue;
    rc = rec->ForEachPiece(type, nullptr, 0, [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
      const t_NtfsAttr& a = p.attr;
      if (a.NonResident()) {
        const NtfsNonResidentHeader h = a.NonResidentHeader();
        if (h.lowestVcn != 0) return 0;  // only each attribute's first piece
        entry(type, &a, h.dataSize, h.allocatedSize);
      } else {
        std::uint32_t n = 0;
        (void)a.Value(&n);
        entry(type, &a, n, 0);
      }
      if (type == NTFS_AT_STANDARD_INFORMATION) {
        const t_NtfsAttr list = rec->FindAttribute({}, NTFS_AT_ATTRIBUTE_LIST, nullptr, 0);
        if (list) {
          std::uint64_t size = 0, allocated = 0;
          if (list.NonResident()) {
            const NtfsNonResidentHeader h = list.NonResidentHeader();
            size = h.dataSize;
            allocated = h.allocatedSize;
          } else {
            std::uint32_t n = 0;
            (void)list.Value(&n);
            size = n;
          }
          entry(NTFS_AT_ATTRIBUTE_LIST, nullptr, size, allocated);
        }
      }
      return 0;
    }, true);
  }
  ZYNK_RETURN_IF_ERROR(rc);
  if (lastWritten != 0xFFFFFFFF) zbits::PutLE32(call.out + lastWritten, 0);
  *call.returned = total;
  return call.outSize < total ? ZYNK_ERR_BUFFER_OVERFLOW : 0;
}

std::uint32_t CNtfsFS::FileRecords(t_ControlCall& call) {
  CNtfsFileRecord* rec = call.record;
  zbits::PutLE32(call.out, rec->GetNumber());
  zbits::PutLE32(call.out + 4, 1);
  zbits::PutLE32(call.out + 8, m_nRecordSize);
  *call.returned = 12;
  if (call.outSize < 12 + m_nRecordSize) return ZYNK_ERR_BUFFER_OVERFLOW;
  std::memcpy(call.out + 12, rec->GetBuffer(), m_nRecordSize);
  std::uint32_t at = 12 + m_nRecordSize;
  *call.returned = at;
  // The extension records named by the attribute list, each once.
  CNtfsAttribute list(this);
  if (list.Open(rec, NTFS_AT_ATTRIBUTE_LIST, nullptr, 0) != 0 || list.GetDataSize() > 0x40000) return 0;
  const std::uint32_t n = std::uint32_t(list.GetDataSize());
  auto* bytes = static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(n ? n : 1));
  if (bytes == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t done = 0, rc = list.Read(0, bytes, n, &done);
  std::uint32_t seen[64];
  std::uint32_t count = 1, seenCount = 0;
  for (std::uint32_t p = 0; rc == 0 && p + 26 <= done;) {
    const std::uint32_t length = zbits::GetLE16(bytes + p + 4);
    if (length < 26 || p + length > done) break;
    const std::uint32_t number = std::uint32_t(zbits::GetLE64(bytes + p + 16) & 0xFFFFFFFF);
    p += length;
    bool known = number == rec->GetNumber();
    for (std::uint32_t i = 0; i < seenCount && !known; ++i) known = seen[i] == number;
    if (known || seenCount == 64) continue;
    seen[seenCount++] = number;
    ++count;
    zbits::PutLE32(call.out + 4, count);
    if (call.outSize < std::uint64_t(at) + m_nRecordSize) {
      rc = ZYNK_ERR_BUFFER_OVERFLOW;
      break;
    }
    rc = TransferRecord(number, call.out + at, false);
    if (rc == 0) at += m_nRecordSize;
  }
  m_pMemoryManager->Free(bytes);
  *call.returned = at;
  return rc;
}

}  // namespace ZYNK
