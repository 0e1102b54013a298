// Per-object control codes of the NTFS volume that change a file or
// directory: compression, sparseness, cluster layouts, security, object
// information, short names, hard links, object ids, the attribute flags of
// streams, new streams and stream sizes.
#include <cstring>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsControl.h"
#include "ZYNK_SDK/src/ntfs2/NtfsDir.h"
#include "ZYNK_SDK/src/ntfs2/NtfsExtents.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFile.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsShortNames.h"
#include "ZYNK_SDK/src/ntfs2/NtfsTreeWalk.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kObjectInfoMagic = 0x30464E49;
// File attribute bits that follow the streams' layout.

// A self-relative descriptor whose parts lie inside it.
bool SaneDescriptor(const std::uint8_t* d, std::uint32_t n) {
  if (n < 20 || d[0] != 1 || !(zbits::GetLE16(d + 2) & 0x8000)) return false;
  for (std::uint32_t at = 4; at <= 16; at += 4) {
    const std::uint32_t offset = zbits::GetLE32(d + at);
    if (offset != 0 && (offset < 20 || offset >= n)) return false;
  }
  return true;
}

// The pointer word of a tree pass: a negative flags word makes it a message
// handle, else the handle of a buffer whose first word is the cancel flag.
bool TreeControlOf(const std::uint8_t* field, std::int32_t flags, t_TreeControl* control) {
  if (flags < 0) return MessageOfRecord(field, &control->message);
  const std::uint32_t h = zbits::GetLE32(field);
  if (h == 0) return true;
  t_RecordBuffer* b = ResolveRecordBuffer(h);
  if (b == nullptr || b->data == nullptr || b->capacity < 4) return false;
  control->cancel = static_cast<const volatile std::uint32_t*>(b->data);
  return true;
}

// Header flags of a stream as far as the volume can change them: compression
// (the data is copied into the other layout) and sparseness (all-zero units
// given back, or holes filled with clusters of zeros). Encryption answers
// "not supported".
std::uint32_t ChangeStreamFlags(CNtfsAttribute* attr, std::uint16_t flags) {
  const std::uint16_t old = attr->GetFlags();
  const std::uint32_t change = flags ^ old;
  if (change == 0) return 0;
  if (change & ~(0x00FFu | NTFS_ATTR_SPARSE)) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  // Plain before compressed, so that a stream that is both does not first
  // take clusters for holes its compression keeps.
  if ((change & NTFS_ATTR_SPARSE) && !(flags & NTFS_ATTR_SPARSE) && !(flags & 0x00FF)) {
    ZYNK_RETURN_IF_ERROR(attr->ChangeCompression(false));
    ZYNK_RETURN_IF_ERROR(attr->MakePlain());
    return 0;
  }
  if (change & 0x00FF) ZYNK_RETURN_IF_ERROR(attr->ChangeCompression((flags & 0x00FF) != 0));
  if (!(change & NTFS_ATTR_SPARSE)) return 0;
  if (!(flags & NTFS_ATTR_SPARSE)) return attr->MakePlain();
  std::uint32_t freed = 0;
  return attr->MakeSparse(&freed);
}

// The file attributes of $STANDARD_INFORMATION stored whole.
std::uint32_t StoreAttributes(CNtfsFileRecord* rec, std::uint32_t attributes) {
  ZYNK_RETURN_IF_ERROR(rec->BeginEdit());
  const CNtfsFileRecord::t_Place si = rec->FindPlace(NTFS_AT_STANDARD_INFORMATION, nullptr, 0);
  std::uint32_t size = 0;
  const std::uint8_t* v = si ? si.attr.Value(&size) : nullptr;
  if (v == nullptr || size < 48 || si.attr.length > 256) return rec->EndEdit(ZYNK_FAIL(ZYNK_ERR_INCONSISTENT));
  std::uint8_t image[256];
  std::memcpy(image, si.attr.p, si.attr.length);
  if (zbits::GetLE32(v + 32) == attributes) return rec->EndEdit(0);
  zbits::PutLE32(image + (v - si.attr.p) + 32, attributes);
  return rec->EndEdit(rec->ReplaceAt(si, image, si.attr.length));
}

// The units of a name a record carries in a host string type, its length
// in bytes.
std::uint32_t HostName(CStrings* strings, std::uint32_t type, const std::uint8_t* name, std::uint32_t bytes,
                       std::uint16_t* units, std::uint32_t* n) {
  if (type == STR_UTF16) {
    if (bytes % 2 != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    std::uint16_t wide[256];
    const std::uint32_t count = bytes / 2 > 256 ? 256 : bytes / 2;
    for (std::uint32_t i = 0; i < count; ++i) wide[i] = zbits::GetLE16(name + 2 * i);
    return ToUnits(strings, STR_UTF16, wide, bytes / 2, units, n);
  }
  if (type != STR_CHAR) return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  return ToUnits(strings, STR_CHAR, name, bytes, units, n);
}

// The directory an object's name lives in: its parent in the tree of open
// objects.
CNtfsDir* ParentOf(CFSObject* object) {
  CFSObject* p = object->GetParent();
  return p != nullptr && p->GetObjectType() == OBJECT_DIR ? static_cast<CNtfsDir*>(p) : nullptr;
}
}  // namespace

std::uint32_t CreateEmptyAttribute(CNtfsFileRecord* rec, std::uint32_t type, const std::uint16_t* name,
                                   std::uint32_t n) {
  std::uint8_t image[24 + 512];
  const std::uint32_t imageLength = 24 + ((2 * n + 7) & ~7u);
  std::memset(image, 0, imageLength);
  zbits::PutLE32(image, type);
  zbits::PutLE32(image + 4, imageLength);
  image[9] = std::uint8_t(n);
  zbits::PutLE16(image + 10, 24);
  zbits::PutLE16(image + 20, std::uint16_t(imageLength));
  for (std::uint32_t i = 0; i < n; ++i) zbits::PutLE16(image + 24 + 2 * i, name[i]);
  ZYNK_RETURN_IF_ERROR(rec->BeginEdit());
  return rec->EndEdit(rec->AddAttribute(image, imageLength));
}

std::uint32_t CNtfsFS::SetObjectSecurity(CNtfsFileRecord* rec, const std::uint8_t* descriptor, std::uint32_t length) {
  const std::uint32_t number = rec->GetNumber();
  if (length == 0 && IsProtectedRecord(number)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (length != 0 && !SaneDescriptor(descriptor, length)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(BeginWrite());
  const bool store = HasSecurityIds() && UsesSecurityId(number);
  if (store) {
    std::uint32_t id = 0;
    bool created = false;
    if (length != 0) ZYNK_RETURN_IF_ERROR(AddSecurity(descriptor, length, &id, &created));
    // The id goes into the 72-byte form of $STANDARD_INFORMATION (a 48-byte
    // one grows to it, the new fields zero).
    ZYNK_RETURN_IF_ERROR(rec->BeginEdit());
    const CNtfsFileRecord::t_Place si = rec->FindPlace(NTFS_AT_STANDARD_INFORMATION, nullptr, 0);
    std::uint32_t size = 0;
    const std::uint8_t* v = si ? si.attr.Value(&size) : nullptr;
    if (v == nullptr || size < 48 || si.attr.length > 200) return rec->EndEdit(ZYNK_FAIL(ZYNK_ERR_INCONSISTENT));
    std::uint8_t image[256] = {};
    const std::uint32_t valueOffset = std::uint32_t(v - si.attr.p);
    std::memcpy(image, si.attr.p, si.attr.length);
    std::uint32_t imageLength = si.attr.length;
    if (size < 72) {
      imageLength = valueOffset + 72;
      std::memset(image + valueOffset + size, 0, 72 - size);
      zbits::PutLE32(image + 4, imageLength);
      zbits::PutLE32(image + 16, 72);
    }
    std::uint32_t rc = 0;
    if (zbits::GetLE32(image + valueOffset + 52) != id || imageLength != si.attr.length) {
      zbits::PutLE32(image + valueOffset + 52, id);
      rc = rec->ReplaceAt(si, image, imageLength);
    }
    ZYNK_RETURN_IF_ERROR(rec->EndEdit(rc));
  }
  // The record's own descriptor: where the store does not serve, or gone
  // when the descriptor is removed.
  CNtfsAttribute attr(this);
  std::uint32_t rc = attr.Open(rec, NTFS_AT_SECURITY_DESCRIPTOR, nullptr, 0);
  if (rc != 0 && rc != ZYNK_ERR_NOT_FOUND) return rc;
  if (length == 0) {
    if (rc == ZYNK_ERR_NOT_FOUND) return 0;
    if (!attr.IsResident()) ZYNK_RETURN_IF_ERROR(attr.SetSize(0));
    ZYNK_RETURN_IF_ERROR(rec->BeginEdit());
    const CNtfsFileRecord::t_Place a = rec->FindPlace(NTFS_AT_SECURITY_DESCRIPTOR, nullptr, 0);
    return rec->EndEdit(a ? rec->RemoveAt(a) : ZYNK_FAIL(ZYNK_ERR_INCONSISTENT));
  }
  if (store) return 0;
  if (rc == ZYNK_ERR_NOT_FOUND) {
    ZYNK_RETURN_IF_ERROR(CreateEmptyAttribute(rec, NTFS_AT_SECURITY_DESCRIPTOR, nullptr, 0));
    ZYNK_RETURN_IF_ERROR(attr.Open(rec, NTFS_AT_SECURITY_DESCRIPTOR, nullptr, 0));
  }
  if (attr.GetDataSize() > length) ZYNK_RETURN_IF_ERROR(attr.SetSize(length));
  std::uint32_t done = 0;
  ZYNK_RETURN_IF_ERROR(attr.Write(0, descriptor, length, &done));
  return done == length ? 0 : ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
}

std::uint32_t CNtfsFS::DeleteObjectId(CNtfsFileRecord* rec) {
  if (m_nVersion < 0x300 || !rec->FindFirst(NTFS_AT_OBJECT_ID, nullptr, 0).attr) return 0;
  ZYNK_RETURN_IF_ERROR(BeginWrite());
  ZYNK_RETURN_IF_ERROR(UpdateStoredIds(rec, nullptr, kStoredObjectId));
  ZYNK_RETURN_IF_ERROR(rec->BeginEdit());
  const CNtfsFileRecord::t_Place a = rec->FindPlace(NTFS_AT_OBJECT_ID, nullptr, 0);
  // A value on clusters gives them back (after the next flush) before its
  // piece goes.
  std::uint32_t rc = !a ? ZYNK_FAIL(ZYNK_ERR_INCONSISTENT) : a.attr.NonResident() ? FreePieceLater(a.attr) : 0;
  if (rc == 0) rc = rec->RemoveAt(a);
  return rec->EndEdit(rc);
}

std::uint32_t CNtfsFS::ControlChange(t_ControlCall& call, std::uint32_t code) {
  CNtfsFileRecord* rec = call.record;
  const bool directory = call.object->GetObjectType() == OBJECT_DIR;
  const std::uint32_t number = call.object->GetId();
  if (m_bReadOnly) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  switch (code) {
    case IOCTL_SET_COMPRESSION2: {
      const std::uint32_t mode = zbits::GetLE32(call.in + 8);
      const std::int32_t flags = std::int32_t(zbits::GetLE32(call.in + 12));
      t_TreeControl control;
      if (!TreeControlOf(call.in + 16, flags, &control)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      if (directory) return SetCompression(static_cast<CNtfsDir*>(call.object), mode, std::uint32_t(flags), control, true);
      return CompressFile(this, static_cast<CNtfsFile*>(call.object), mode);
    }
    case IOCTL_SET_SPARSE2: {
      if (m_nVersion < 0x300) return ZYNK_FAIL(ZYNK_ERR_UNKNOWN_FS);
      zbits::PutLE32(call.out, 0);
      *call.returned = 4;
      const std::int32_t flags = std::int32_t(zbits::GetLE32(call.in + 8));
      t_TreeControl control;
      if (!TreeControlOf(call.in + 12, flags, &control)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      std::uint32_t freed = 0;
      const std::uint32_t rc =
          directory ? SparseTree(static_cast<CNtfsDir*>(call.object), std::uint32_t(flags), control, true, &freed)
                    : static_cast<CNtfsFile*>(call.object)->MakeSparse(control.message, &freed);
      zbits::PutLE32(call.out, freed);
      return rc;
    }
    case IOCTL_SET_RETRIEVAL_POINTERS2: {
      // The extent list lies inside the input, at the offset given.
      const std::uint32_t nameBytes = zbits::GetLE16(call.in + 8), listAt = zbits::GetLE16(call.in + 10);
      std::uint32_t type = zbits::GetLE32(call.in + 12);
      if (nameBytes % 2 != 0 || nameBytes > 510 || 20u + nameBytes > call.inSize || listAt > call.inSize ||
          call.inSize - listAt < ExtentListBytes(0) ||
          zbits::GetLE32(call.in + listAt) > (call.inSize - listAt - 8) / 8) {
        return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      }
      if (type == 0) type = directory ? NTFS_AT_INDEX_ALLOCATION : NTFS_AT_DATA;
      if (type % 16 != 0 || type < 16) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      // Data streams of files; the indexes and system streams keep their own
      // layouts.
      if (directory || type != NTFS_AT_DATA) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
      std::uint16_t name[255];
      const std::uint32_t n = nameBytes / 2;
      for (std::uint32_t i = 0; i < n; ++i) name[i] = zbits::GetLE16(call.in + 20 + 2 * i);
      auto* file = static_cast<CNtfsFile*>(call.object);
      CNtfsAttribute own(this);
      CNtfsAttribute* attr = n == 0 ? file->GetData() : nullptr;
      if (attr == nullptr) {
        std::uint32_t rc = own.Open(rec, type, name, n);
        if (rc == ZYNK_ERR_NOT_FOUND) {
          ZYNK_RETURN_IF_ERROR(BeginWrite());
          ZYNK_RETURN_IF_ERROR(CreateEmptyAttribute(rec, type, name, n));
          rc = n == 0 ? file->SelectStream(nullptr, 0) : own.Open(rec, type, name, n);
        }
        ZYNK_RETURN_IF_ERROR(rc);
        attr = n == 0 ? file->GetData() : &own;
        if (attr == nullptr) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      }
      // The stream is first sized to the list's first VCN (grown when it
      // ends before it, cut by the placing otherwise); a list that places
      // nothing only sizes it.
      const std::uint8_t* list = call.in + listAt;
      const std::uint32_t count = zbits::GetLE32(list), start = zbits::GetLE32(list + 4);
      const std::uint32_t last = count != 0 ? zbits::GetLE32(list + 8 * count) : start;
      if (last < start) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      ZYNK_RETURN_IF_ERROR(BeginWrite());
      const std::uint64_t startBytes = std::uint64_t(start) * m_nClusterSize, oldSize = attr->GetDataSize();
      if (last == start) return startBytes == oldSize ? 0 : attr->SetSize(startBytes);
      const bool grow = startBytes > (attr->IsResident() ? oldSize : attr->GetAllocatedSize());
      if (grow) ZYNK_RETURN_IF_ERROR(attr->SetSize(startBytes));
      const std::uint32_t rc = attr->PlaceExtents(list, call.inSize - listAt);
      // A refused list leaves the stream as it was.
      if (rc != 0 && grow) (void)attr->SetSize(oldSize);
      return rc;
    }
    case IOCTL_SET_SECURITY2: {
      const std::uint32_t length = zbits::GetLE32(call.in + 8);
      if (std::uint64_t(length) + 12 > call.inSize) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      return SetObjectSecurity(rec, call.in + 12, length);
    }
    case IOCTL_SET_OBJECT_INFO2: {
      const std::uint8_t* info = call.in + 8;
      const std::uint32_t size = call.inSize - 8;
      if (size < 32 || zbits::GetLE32(info) != kObjectInfoMagic) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      const std::uint32_t total = zbits::GetLE32(info + 4);
      const std::uint32_t longLength = info[20], shortLength = info[21], otherLength = info[22];
      const std::uint32_t descriptorAt = 32 + 2 * (longLength + shortLength + otherLength);
      const std::uint32_t descriptorLength = zbits::GetLE32(info + 24);
      if (total < 32 || total > size || std::uint64_t(descriptorAt) + descriptorLength > total) {
        return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      }
      std::uint32_t siSize = 0;
      const t_NtfsAttr si = rec->FindFirst(NTFS_AT_STANDARD_INFORMATION, nullptr, 0).attr;
      const std::uint8_t* v = si && !si.NonResident() ? si.Value(&siSize) : nullptr;
      if (v == nullptr || siSize < 48) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      const std::uint32_t now = zbits::GetLE32(v + 32);
      const std::uint32_t wanted = zbits::GetLE32(info + 16);
      if (wanted != now) {
        if ((wanted & NTFS_FILE_ATTR_ENCRYPTED) && (wanted & NTFS_FILE_ATTR_COMPRESSED)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
        // Encrypted data needs its owner's key: not made here.
        if ((wanted ^ now) & NTFS_FILE_ATTR_ENCRYPTED) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
        // A sparse file made plain gets clusters of zeros for its holes;
        // uncompressing first keeps a compressed one's holes out of it.
        if (!directory && (now & NTFS_FILE_ATTR_SPARSE) && !(wanted & NTFS_FILE_ATTR_SPARSE)) {
          if ((now & NTFS_FILE_ATTR_COMPRESSED) && !(wanted & NTFS_FILE_ATTR_COMPRESSED)) {
            ZYNK_RETURN_IF_ERROR(CompressFile(this, static_cast<CNtfsFile*>(call.object), 0));
          }
          ZYNK_RETURN_IF_ERROR(static_cast<CNtfsFile*>(call.object)->MakePlain());
        }
        if ((wanted ^ now) & NTFS_FILE_ATTR_COMPRESSED) {
          const std::uint32_t mode = (wanted & NTFS_FILE_ATTR_COMPRESSED) ? 1 : 0;
          ZYNK_RETURN_IF_ERROR(directory ? SetCompression(static_cast<CNtfsDir*>(call.object), mode, 0, {}, false)
                                         : CompressFile(this, static_cast<CNtfsFile*>(call.object), mode));
        }
        if (!directory && (wanted & NTFS_FILE_ATTR_SPARSE) && !(now & NTFS_FILE_ATTR_SPARSE)) {
          std::uint32_t freed = 0;
          ZYNK_RETURN_IF_ERROR(static_cast<CNtfsFile*>(call.object)->MakeSparse(nullptr, &freed));
        }
        // The layout bits of a file say what its data now is; a folder's
        // only what new files inherit. The directory bit is the record's own.
        const t_NtfsAttr after = rec->FindFirst(NTFS_AT_STANDARD_INFORMATION, nullptr, 0).attr;
        const std::uint8_t* w = after ? after.Value(&siSize) : nullptr;
        if (w == nullptr || siSize < 48) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
        const std::uint32_t kept = (directory ? 0u : NTFS_FILE_ATTR_SPARSE) | NTFS_FILE_ATTR_COMPRESSED | NTFS_FILE_ATTR_ENCRYPTED | 0x10;
        ZYNK_RETURN_IF_ERROR(BeginWrite());
        ZYNK_RETURN_IF_ERROR(StoreAttributes(rec, (wanted & ~kept) | (zbits::GetLE32(w + 32) & kept)));
      }
      if (descriptorLength != 0) ZYNK_RETURN_IF_ERROR(SetObjectSecurity(rec, info + descriptorAt, descriptorLength));
      CNtfsDir* parent = ParentOf(call.object);
      if (parent != nullptr && shortLength != 0 && !IsProtectedRecord(number)) {
        std::uint16_t units[12];
        if (shortLength > 12) return ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
        for (std::uint32_t i = 0; i < shortLength; ++i) units[i] = zbits::GetLE16(info + 32 + 2 * i);
        ZYNK_RETURN_IF_ERROR(SetShortName(parent, rec, call.object, units, shortLength, true));
      }
      return 0;
    }
    case IOCTL_SET_SHORT_NAME2: {
      if (IsProtectedRecord(number)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      const std::uint32_t bytes = zbits::GetLE16(call.in + 12);
      if (16u + bytes > call.inSize) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      CNtfsDir* parent = ParentOf(call.object);
      if (parent == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      std::uint16_t units[256];
      std::uint32_t n = 0;
      ZYNK_RETURN_IF_ERROR(HostName(m_pStrings, zbits::GetLE32(call.in + 8), call.in + 16, bytes, units, &n));
      if (n > 12) return ZYNK_ERR_NAME_LENGTH;
      return SetShortName(parent, rec, call.object, units, n, false);
    }
    case IOCTL_SET_HARDLINK2: {
      const std::uint32_t bytes = zbits::GetLE32(call.in + 12);
      if (16ULL + bytes > call.inSize) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      if (ParentOf(call.object) == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      return LinkByPath(call.object, zbits::GetLE32(call.in + 8), call.in + 16, bytes);
    }
    case IOCTL_SET_OBJECT_ID2: {
      if (m_nVersion < 0x300) return 0;
      ZYNK_RETURN_IF_ERROR(DeleteObjectId(rec));
      bool taken = false;
      ZYNK_RETURN_IF_ERROR(EnterStoredId(rec, kStoredObjectId, call.in + 8, &taken));
      // An id another file holds stays that file's.
      if (!taken) return ZYNK_ERR_EXISTS;
      std::uint32_t rc = CreateEmptyAttribute(rec, NTFS_AT_OBJECT_ID, nullptr, 0);
      CNtfsAttribute attr(this);
      if (rc == 0) rc = attr.Open(rec, NTFS_AT_OBJECT_ID, nullptr, 0);
      std::uint32_t done = 0;
      if (rc == 0) rc = attr.Write(0, call.in + 8, 64, &done);
      if (rc == 0 && done != 64) rc = ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
      // A value that could not be stored takes its entry with it.
      if (rc != 0) (void)UpdateStoredIds(rec, nullptr, kStoredObjectId);
      return rc;
    }
    case IOCTL_DELETE_OBJECT_ID2: return DeleteObjectId(rec);
    case IOCTL_SET_STREAM_FLAGS2: {
      // Entries one after another; a length of 0 or one past the input ends
      // the walk. What cannot be changed safely is left and answered as not
      // supported once the rest is done.
      std::uint32_t refused = 0;
      bool sparseChanged = false;
      for (std::uint32_t at = 8; at + 40 <= call.inSize;) {
        const std::uint8_t* e = call.in + at;
        const std::uint32_t length = zbits::GetLE32(e), nameBytes = zbits::GetLE32(e + 4);
        const std::uint32_t type = zbits::GetLE32(e + 8);
        const std::uint16_t flags = zbits::GetLE16(e + 12);
        const std::uint32_t step = length != 0 ? length : call.inSize - at;
        if (step > call.inSize - at || nameBytes > 510 || nameBytes % 2 != 0 || 40 + nameBytes > step) break;
        std::uint16_t name[255];
        for (std::uint32_t i = 0; i < nameBytes / 2; ++i) name[i] = zbits::GetLE16(e + 40 + 2 * i);
        CNtfsAttribute* main = !directory && type == NTFS_AT_DATA && nameBytes == 0
                                   ? static_cast<CNtfsFile*>(call.object)->GetData()
                                   : nullptr;
        CNtfsAttribute own(this);
        CNtfsAttribute* attr = main;
        std::uint32_t rc = 0;
        if (attr == nullptr && type % 16 == 0 && type >= 16) {
          rc = own.Open(rec, type, name, nameBytes / 2);
          attr = rc == 0 ? &own : nullptr;
        }
        if (attr != nullptr && attr->GetFlags() != flags) {
          ZYNK_RETURN_IF_ERROR(BeginWrite());
          if (((attr->GetFlags() ^ flags) & NTFS_ATTR_SPARSE) && type == NTFS_AT_DATA) sparseChanged = true;
          rc = ChangeStreamFlags(attr, flags);
          if (rc == ZYNK_ERR_NOT_IMPLEMENTED) ++refused;
          else ZYNK_RETURN_IF_ERROR(rc);
          // The open data stream reads its new header.
          if (attr == main) ZYNK_RETURN_IF_ERROR(static_cast<CNtfsFile*>(call.object)->SelectStream(nullptr, 0));
        }
        if (length == 0) break;
        at += step;
      }
      // The file's sparse bit follows its data streams.
      if (sparseChanged && !directory) {
        CNtfsFileRecord* now = nullptr;
        ZYNK_RETURN_IF_ERROR(GetFileRecord(number, &now));
        const std::uint32_t rc = FollowSparseBit(now);
        ReleaseFileRecord(now);
        ZYNK_RETURN_IF_ERROR(rc);
      }
      return refused != 0 ? ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED) : 0;
    }
    case IOCTL_CREATE_STREAM2:
    case IOCTL_SET_STREAM_SIZE2: {
      const bool create = code == IOCTL_CREATE_STREAM2;
      const std::uint32_t nameBytes = zbits::GetLE16(call.in + (create ? 12 : 20));
      const std::uint32_t nameAt = create ? 20 : 32;
      std::uint32_t type = zbits::GetLE32(call.in + (create ? 8 : 16));
      const bool byId = !create && call.in[26] != 0;
      const std::uint64_t size = create ? 0 : zbits::GetLE64(call.in + 8);
      if (nameBytes % 2 != 0 || nameBytes > 510 || std::uint64_t(nameAt) + nameBytes > call.inSize) {
        return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      }
      if (type == 0 && !create) type = directory ? NTFS_AT_INDEX_ROOT : NTFS_AT_DATA;
      if (type % 16 != 0 || type < 16) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      // Data streams of files; the other kinds have their own upkeep.
      if (directory || type != NTFS_AT_DATA) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
      std::uint16_t name[255];
      const std::uint32_t n = nameBytes / 2;
      for (std::uint32_t i = 0; i < n; ++i) name[i] = zbits::GetLE16(call.in + nameAt + 2 * i);
      auto* file = static_cast<CNtfsFile*>(call.object);
      CNtfsAttribute* main = n == 0 ? file->GetData() : nullptr;
      CNtfsAttribute own(this);
      CNtfsAttribute* attr = main;
      std::uint32_t rc = 0;
      if (attr == nullptr) {
        rc = own.Open(rec, type, name, n);
        if (rc != 0 && rc != ZYNK_ERR_NOT_FOUND) return rc;
        if (rc == ZYNK_ERR_NOT_FOUND) {
          if (!create && (size == 0 || byId)) return 0;
          ZYNK_RETURN_IF_ERROR(BeginWrite());
          ZYNK_RETURN_IF_ERROR(CreateEmptyAttribute(rec, type, name, n));
          if (n == 0) {
            ZYNK_RETURN_IF_ERROR(file->SelectStream(nullptr, 0));
            attr = file->GetData();
          } else {
            ZYNK_RETURN_IF_ERROR(own.Open(rec, type, name, n));
            attr = &own;
          }
        } else {
          attr = &own;
        }
      }
      if (attr == nullptr) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
      ZYNK_RETURN_IF_ERROR(BeginWrite());
      ZYNK_RETURN_IF_ERROR(attr->SetSize(size));
      if (attr->GetDataSize() != size) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
      if (!create) return 0;
      rc = ChangeStreamFlags(attr, zbits::GetLE16(call.in + 16));
      if (rc == 0 && attr == main) rc = file->SelectStream(nullptr, 0);
      return rc;
    }
    default: return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  }
}

std::uint32_t CNtfsFS::LinkByPath(CFSObject* object, std::uint32_t type, const std::uint8_t* path,
                                  std::uint32_t bytes) {
  // The path's folders are opened from the root (or from the object's
  // folder for a relative path) and closed again when nothing else holds
  // them; the last part is the new name.
  std::uint16_t units[1024];
  std::uint32_t n = 0;
  if (type == STR_UTF16) {
    if (bytes % 2 != 0 || bytes / 2 > 1024) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    n = bytes / 2;
    for (std::uint32_t i = 0; i < n; ++i) units[i] = zbits::GetLE16(path + 2 * i);
  } else if (type == STR_CHAR) {
    if (bytes == 0 || m_pStrings->Convert(STR_CHAR, path, bytes, units, 1024, &n) != 0) {
      return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
    }
  } else {
    return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  }
  while (n != 0 && units[n - 1] == 0) --n;
  if (n == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto separator = [](std::uint16_t c) { return c == '/' || c == '\\'; };
  CDir* dir = separator(units[0]) ? static_cast<CDir*>(m_pRoot) : static_cast<CDir*>(object->GetParent());
  CFSObject* opened[64];
  std::uint32_t depth = 0;
  std::uint32_t at = 0, rc = 0;
  std::uint32_t last = n;
  while (last != 0 && !separator(units[last - 1])) --last;
  while (rc == 0 && at < last) {
    std::uint32_t end = at;
    while (end < last && !separator(units[end])) ++end;
    const std::uint32_t length = end - at;
    if (length == 0 || (length == 1 && units[at] == '.')) {
      at = end + 1;
      continue;
    }
    if (length == 2 && units[at] == '.' && units[at + 1] == '.') {
      rc = dir->GetParent() != nullptr ? 0 : ZYNK_FAIL(ZYNK_ERR_NOT_FOUND);
      if (rc == 0) dir = static_cast<CDir*>(dir->GetParent());
    } else if (depth == 64) {
      rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    } else {
      CFSObject* child = nullptr;
      rc = dir->OpenDir(STR_UTF16, units + at, length, &child);
      if (rc == 0) {
        bool known = false;
        for (std::uint32_t i = 0; i < depth && !known; ++i) known = opened[i] == child;
        if (!known) opened[depth++] = child;
        dir = static_cast<CDir*>(child);
      }
    }
    at = end + 1;
  }
  if (rc == 0) rc = dir->CreateLink(object, STR_UTF16, units + last, n - last);
  // Innermost first: a folder closes only once nothing below it is open.
  while (depth != 0) {
    CFSObject* child = opened[--depth];
    auto* d = static_cast<CDir*>(child);
    if (child->GetRefCount() == 0 && d->GetOpenFiles() == nullptr && d->GetOpenDirs() == nullptr) {
      (void)static_cast<CDir*>(child->GetParent())->CloseDir(child);
    }
  }
  return rc;
}

}  // namespace ZYNK
