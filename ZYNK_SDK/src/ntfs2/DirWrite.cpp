// Changing directories and files: create, delete, rename, hard links,
// attributes and times, file data and sizes.
#include <cstring>

#include "ZYNK_SDK/src/api/UnicodeName.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/MappingPairs.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsDir.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFile.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"

namespace ZYNK {

namespace {
// File attributes a new file inherits from its directory.

// Names the driver creates: no separators, no NUL, not "." or "..".
bool NameAllowed(const std::uint16_t* u, std::uint32_t n) {
  if (n == 0 || n > 255) return false;
  if ((n == 1 && u[0] == '.') || (n == 2 && u[0] == '.' && u[1] == '.')) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (u[i] == 0 || u[i] == '/' || u[i] == '\\') return false;
  }
  return true;
}

// A resident attribute image: header, name, value.
std::uint32_t ResidentImage(std::uint8_t* out, std::uint32_t type, const std::uint16_t* name, std::uint32_t nameLength,
                            const std::uint8_t* value, std::uint32_t valueLength, bool indexed) {
  const std::uint32_t valueOffset = 24 + NtfsAlign8(2 * nameLength);
  const std::uint32_t length = valueOffset + NtfsAlign8(valueLength);
  std::memset(out, 0, length);
  zbits::PutLE32(out, type);
  zbits::PutLE32(out + 4, length);
  out[9] = std::uint8_t(nameLength);
  zbits::PutLE16(out + 10, 24);
  zbits::PutLE32(out + 16, valueLength);
  zbits::PutLE16(out + 20, std::uint16_t(valueOffset));
  out[22] = indexed ? 1 : 0;
  for (std::uint32_t i = 0; i < nameLength; ++i) zbits::PutLE16(out + 24 + 2 * i, name[i]);
  if (valueLength) std::memcpy(out + valueOffset, value, valueLength);
  return length;
}

// The $FILE_NAME value of a name in a directory.
std::uint32_t FileNameValue(std::uint8_t* out, std::uint64_t parent, std::uint64_t now, bool directory,
                            std::uint32_t attributes, std::uint64_t allocated, std::uint64_t size,
                            const std::uint16_t* name, std::uint32_t n) {
  std::memset(out, 0, 66 + 2 * n);
  zbits::PutLE64(out, parent);
  for (int i = 0; i < 4; ++i) zbits::PutLE64(out + 8 + 8 * i, now);
  zbits::PutLE64(out + 40, allocated);
  zbits::PutLE64(out + 48, size);
  zbits::PutLE32(out + 56, directory ? (attributes | NTFS_FILE_ATTR_DIRECTORY_INDEX) : attributes);
  out[64] = std::uint8_t(n);
  out[65] = 0;  // POSIX: the name as given, case kept
  for (std::uint32_t i = 0; i < n; ++i) zbits::PutLE16(out + 66 + 2 * i, name[i]);
  return 66 + 2 * n;
}

// The $FILE_NAME of a file naming a parent with a name, in whichever of
// the file's records it lives.
// With a namespace, the first name of it that is none of the names to keep
// (a rename's new names, while the old ones go).
CNtfsFileRecord::t_Place FindName(CNtfsFileRecord* record, std::uint32_t parent, const std::uint16_t* name,
                                  std::uint32_t n, const CNtfsFS* volume, int nameSpace = -1,
                                  const t_NameList* keep = nullptr) {
  return record->FindPlaceIf(NTFS_AT_FILE_NAME, [&](const t_NtfsAttr& a) {
    std::uint32_t size = 0;
    const std::uint8_t* v = a.Value(&size);
    if (v == nullptr || size < 66 || 66u + 2u * v[64] > size) return false;
    if (NtfsRecordOf(zbits::GetLE64(v)) != parent) return false;
    std::uint16_t units[255];
    for (std::uint32_t i = 0; i < v[64]; ++i) units[i] = zbits::GetLE16(v + 66 + 2 * i);
    if (nameSpace >= 0) {
      for (std::uint32_t k = 0; keep != nullptr && k < 2; ++k) {
        if (keep->length[k] == v[64] && volume->CollateNames(units, v[64], keep->name[k], v[64], true) == 0) {
          return false;
        }
      }
      return v[65] == nameSpace;
    }
    return v[64] == n && volume->CollateNames(units, n, name, n, true) == 0;
  });
}

// The sizes a file's names carry: those of its unnamed data (a resident
// value counts as rounded up to 8 bytes allocated).
void DataSizes(CNtfsFileRecord* rec, std::uint64_t* allocated, std::uint64_t* size) {
  *allocated = *size = 0;
  t_NtfsAttr data = rec->FindFirst(NTFS_AT_DATA, nullptr, 0).attr;
  if (data && data.NonResident()) {
    *allocated = data.NonResidentHeader().allocatedSize;
    *size = data.NonResidentHeader().dataSize;
  } else if (data) {
    std::uint32_t vs = 0;
    (void)data.Value(&vs);
    *size = vs;
    *allocated = NtfsAlign8(vs);
  }
}

// An entry copied out of a node, made a leaf entry again (no child VCN),
// as the held index takes it; answers its length.
std::uint32_t AsLeafEntry(CNtfsIndex::t_Entry* entry) {
  std::uint32_t length = entry->length;
  if (zbits::GetLE16(entry->bytes + 12) & 1) length -= 8;
  zbits::PutLE16(entry->bytes + 8, std::uint16_t(length));
  zbits::PutLE16(entry->bytes + 12, 0);
  return length;
}

// Times and attributes of $STANDARD_INFORMATION from a host record.
std::uint32_t UpdateStandardInformation(CNtfsFS* volume, CNtfsFileRecord* rec, const t_FileInfo* info,
                                        std::uint32_t mask) {
  t_NtfsAttr si = rec->FindAttribute({}, NTFS_AT_STANDARD_INFORMATION, nullptr, 0);
  std::uint32_t size = 0;
  const std::uint8_t* v = si ? si.Value(&size) : nullptr;
  if (v == nullptr || size < 48 || si.length > 256) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::uint8_t image[256];
  std::memcpy(image, si.p, si.length);
  std::uint8_t* value = image + (v - si.p);
  const std::uint64_t bias = std::uint64_t(volume->TimeBias());
  if (mask & 0x8) zbits::PutLE64(value, info->creationTime + bias);
  if (mask & 0x4) zbits::PutLE64(value + 8, info->lastWriteTime + bias);
  if (mask & 0x10) zbits::PutLE64(value + 24, info->lastAccessTime + bias);
  zbits::PutLE64(value + 16, volume->NowUtc());
  if (mask & 0x1) {
    // The bits a host may set; the directory bit is the record's own.
    const std::uint32_t settable = 0x1 | 0x2 | 0x4 | 0x20 | 0x100 | 0x2000;
    const std::uint32_t old = zbits::GetLE32(value + 32);
    zbits::PutLE32(value + 32, (old & ~settable) | (info->attributes & settable));
  }
  if (!rec->ReplaceAttribute(si, image, si.length)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  return rec->Flush();
}
// The same for an open object's own record.
std::uint32_t SetRecordInfo(CNtfsFS* volume, std::uint32_t number, const t_FileInfo* info, std::uint32_t mask) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(volume->BeginWrite());
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(volume->GetFileRecord(number, &rec));
  std::uint32_t rc = UpdateStandardInformation(volume, rec, info, mask);
  volume->ReleaseFileRecord(rec);
  return rc;
}
}  // namespace

std::uint32_t MakeNameEntry(std::uint8_t* out, std::uint64_t reference, const std::uint8_t* key,
                            std::uint32_t keyLength) {
  const std::uint32_t length = NtfsAlign8(16 + keyLength);
  std::memset(out, 0, length);
  zbits::PutLE64(out, reference);
  zbits::PutLE16(out + 8, std::uint16_t(length));
  zbits::PutLE16(out + 10, std::uint16_t(keyLength));
  std::memcpy(out + 16, key, keyLength);
  return length;
}

std::uint8_t CNtfsDir::MakeDosName(const std::uint16_t* name, std::uint32_t n, std::uint16_t* dos,
                                   std::uint32_t* dosLength) {
  // The upper-cased 8.3 form of the long name; a long name that is its own
  // 8.3 name is both (namespace 3), else the first form no name of this
  // folder has takes the DOS name (namespace 1 for the long one).
  *dosLength = 0;
  std::uint32_t length = 0;
  if (MakeShortName(m_pStrings, STR_UTF16, name, n, dos, 13, false, &length) != 0 || length == 0 || length > 12) {
    return 0;
  }
  for (std::uint32_t i = 0; i < length; ++i) dos[i] = m_pVolume->Upcase(dos[i]);
  if (length == n && m_pVolume->CollateNames(dos, length, name, n, false) == 0) return 3;
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return 0;
  std::uint8_t result = 0;
  for (std::uint32_t tries = 0; tries <= 1000000; ++tries) {
    const std::uint32_t found = m_pIndex->FindName(dos, length, false, entry);
    if (found == ZYNK_ERR_NOT_FOUND) {
      result = 1;
      break;
    }
    if ((tries == 0 ? AddNumericTail(STR_UTF16, dos, &length) : IncrementNumericTail(STR_UTF16, dos, &length)) != 0) {
      break;
    }
  }
  m_pMemoryManager->Free(entry);
  if (result == 1) *dosLength = length;
  return result;
}

std::uint32_t CNtfsDir::AddName(CNtfsFileRecord* rec, const std::uint16_t* name, std::uint32_t n, bool directory,
                                bool dosName, t_NameList* added) {
  std::uint8_t value[66 + 512];
  std::uint8_t image[24 + 8 + 66 + 512];
  std::uint8_t entry[16 + 66 + 512 + 8];
  std::uint32_t attributes = 0x20;
  std::uint64_t allocated = 0, size = 0;
  t_NtfsAttr si = rec->FindAttribute({}, NTFS_AT_STANDARD_INFORMATION, nullptr, 0);
  std::uint32_t siSize = 0;
  const std::uint8_t* siValue = si ? si.Value(&siSize) : nullptr;
  if (siValue != nullptr && siSize >= 48) attributes = zbits::GetLE32(siValue + 32);
  DataSizes(rec, &allocated, &size);
  // A volume that keeps DOS names gives new and renamed names one.
  std::uint16_t dos[13];
  std::uint32_t dosLength = 0;
  const std::uint8_t nameSpace =
      dosName && (m_pVolume->GetOptions() & NTFS_OPT_DOS_NAMES) ? MakeDosName(name, n, dos, &dosLength) : 0;
  const std::uint64_t now = m_pVolume->NowUtc();
  const std::uint64_t parent = NtfsReference(m_nRecord, m_nSequence);
  std::uint32_t keyLength = FileNameValue(value, parent, now, directory, attributes, allocated, size, name, n);
  value[65] = nameSpace;
  // The record names the directory first, then the index the record: a cut
  // in between leaves a name that no index lists, never an entry for a
  // record without that name. A name that does not fit the base record
  // goes to an extension record.
  ZYNK_RETURN_IF_ERROR(rec->BeginEdit());
  std::uint32_t rc = rec->AddAttribute(image, ResidentImage(image, NTFS_AT_FILE_NAME, nullptr, 0, value, keyLength, true));
  std::uint8_t dosValue[66 + 26];
  std::uint32_t dosKey = 0;
  if (rc == 0 && dosLength != 0) {
    dosKey = FileNameValue(dosValue, parent, now, directory, attributes, allocated, size, dos, dosLength);
    dosValue[65] = 2;
    rc = rec->AddAttribute(image, ResidentImage(image, NTFS_AT_FILE_NAME, nullptr, 0, dosValue, dosKey, true));
  }
  rc = rec->EndEdit(rc);
  if (added != nullptr) {
    added->name[0] = name;
    added->length[0] = n;
    std::memcpy(added->dos, dos, sizeof dos);
    added->name[1] = added->dos;
    added->length[1] = dosLength;
  }
  const std::uint64_t self = NtfsReference(rec->GetNumber(), rec->GetSequence());
  if (rc == 0) rc = m_pIndex->InsertEntry(entry, MakeNameEntry(entry, self, value, keyLength));
  if (rc == 0 && dosKey != 0) {
    rc = m_pIndex->InsertEntry(entry, MakeNameEntry(entry, self, dosValue, dosKey));
    if (rc != 0) (void)m_pIndex->RemoveEntry(name, n, rec->GetNumber());
  }
  if (rc != 0 && rec->BeginEdit() == 0) {
    // The names go again (the DOS one with its long one).
    std::uint32_t undo = 0;
    CNtfsFileRecord::t_Place added = FindName(rec, m_nRecord, name, n, m_pVolume);
    if (added) undo = rec->RemoveAt(added);
    if (undo == 0 && dosKey != 0) {
      added = FindName(rec, m_nRecord, dos, dosLength, m_pVolume);
      if (added) undo = rec->RemoveAt(added);
    }
    (void)rec->EndEdit(undo);
  }
  return rc;
}

std::uint32_t CNtfsDir::RemoveName(CNtfsFileRecord* rec, const std::uint16_t* name, std::uint32_t n,
                                   const t_NameList* keep) {
  ZYNK_RETURN_IF_ERROR(rec->BeginEdit());
  CNtfsFileRecord::t_Place a = FindName(rec, m_nRecord, name, n, m_pVolume);
  if (!a) return rec->EndEdit(ZYNK_FAIL(ZYNK_ERR_INCONSISTENT));
  std::uint32_t size = 0;
  const std::uint8_t nameSpace = a.attr.Value(&size)[65];
  std::uint32_t rc = m_pIndex->RemoveEntry(name, n, rec->GetNumber());
  if (rc == 0) rc = rec->RemoveAt(a);
  // A Win32 name and its DOS name go together.
  if (rc == 0 && (nameSpace == 1 || nameSpace == 2)) {
    CNtfsFileRecord::t_Place p = FindName(rec, m_nRecord, nullptr, 0, m_pVolume, nameSpace == 1 ? 2 : 1, keep);
    if (p) {
      std::uint32_t ps = 0;
      const std::uint8_t* pv = p.attr.Value(&ps);
      std::uint16_t units[255];
      const std::uint32_t pn = pv[64];
      for (std::uint32_t i = 0; i < pn; ++i) units[i] = zbits::GetLE16(pv + 66 + 2 * i);
      (void)m_pIndex->RemoveEntry(units, pn, rec->GetNumber());
      rc = rec->RemoveAt(p);
    }
  }
  return rec->EndEdit(rc);
}

std::uint32_t CNtfsDir::FreeFile(CNtfsFileRecord* rec) {
  // The stores' entries that name the file, every cluster of every
  // non-resident piece, the extension records, then the base record; all
  // become free for reuse only after the next flush.
  ZYNK_RETURN_IF_ERROR(rec->LoadExtensions());
  ZYNK_RETURN_IF_ERROR(m_pVolume->UpdateStoredIds(rec, nullptr));
  for (std::uint32_t i = 0; i <= rec->GetExtensionCount(); ++i) {
    const CNtfsRecord* r = i == 0 ? static_cast<CNtfsRecord*>(rec) : rec->GetExtension(i - 1);
    for (t_NtfsAttr a = r->NextAttribute({}); a; a = r->NextAttribute(a)) {
      ZYNK_RETURN_IF_ERROR(m_pVolume->FreePieceLater(a));
    }
    if (i != 0) ZYNK_RETURN_IF_ERROR(m_pVolume->FreeRecordLater(r->GetNumber()));
  }
  return m_pVolume->FreeRecordLater(rec->GetNumber());
}

std::uint32_t CNtfsDir::CreateObject(STRType type, const void* name, std::uint32_t length, bool directory,
                                     CFSObject** out) {
  if (out != nullptr) *out = nullptr;
  std::uint16_t units[256];
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(ToUnits(m_pStrings, type, name, length, units, &n));
  if (!NameAllowed(units, n)) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = m_pIndex->FindName(units, n, (m_pVolume->GetOptions() & NTFS_OPT_CASE_SENSITIVE) != 0, entry);
  if (rc == 0) rc = ZYNK_ERR_EXISTS;
  else if (rc == ZYNK_ERR_NOT_FOUND) rc = 0;
  // The new file takes its directory's security, and its compression and
  // sparse state (compression only where clusters allow it).
  std::uint32_t securityId = 0, inherited = 0;
  if (rc == 0) {
    CNtfsFileRecord* self = nullptr;
    rc = m_pVolume->GetFileRecord(m_nRecord, &self);
    if (rc == 0) {
      t_NtfsAttr si = self->FindAttribute({}, NTFS_AT_STANDARD_INFORMATION, nullptr, 0);
      std::uint32_t size = 0;
      const std::uint8_t* v = si ? si.Value(&size) : nullptr;
      if (v != nullptr && size >= 56) securityId = zbits::GetLE32(v + 52);
      if (v != nullptr && size >= 48) inherited = zbits::GetLE32(v + 32) & (NTFS_FILE_ATTR_COMPRESSED | NTFS_FILE_ATTR_SPARSE);
      if (m_pVolume->GetClusterSize() > 4096) inherited &= ~NTFS_FILE_ATTR_COMPRESSED;
      m_pVolume->ReleaseFileRecord(self);
    }
  }
  const std::uint16_t dataFlags = std::uint16_t(((inherited & NTFS_FILE_ATTR_COMPRESSED) ? NTFS_ATTR_COMPRESSED : 0) |
                                                (!directory && (inherited & NTFS_FILE_ATTR_SPARSE) ? NTFS_ATTR_SPARSE : 0));
  std::uint32_t number = 0;
  if (rc == 0) rc = m_pVolume->AllocateRecord(&number);
  if (rc != 0) {
    m_pMemoryManager->Free(entry);
    return rc;
  }
  // The record with its standard information and data (or index root)
  // goes to disk first; the name follows.
  CNtfsRecord fresh(m_pVolume);
  rc = m_pVolume->FormatRecord(&fresh, number, directory ? 2 : 0, nullptr);
  std::uint8_t image[256];
  if (rc == 0) {
    std::uint8_t si[72] = {};
    const std::uint64_t now = m_pVolume->NowUtc();
    for (int i = 0; i < 4; ++i) zbits::PutLE64(si + 8 * i, now);
    zbits::PutLE32(si + 32, (directory ? 0 : 0x20) | inherited);
    zbits::PutLE32(si + 52, securityId);
    const std::uint32_t siLength = m_pVolume->GetVersion() >= 0x300 ? 72 : 48;
    std::uint32_t l = ResidentImage(image, NTFS_AT_STANDARD_INFORMATION, nullptr, 0, si, siLength, false);
    if (!fresh.InsertAttribute(nullptr, image, l, &fresh)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    if (rc == 0 && !directory) {
      l = ResidentImage(image, NTFS_AT_DATA, nullptr, 0, nullptr, 0, false);
      zbits::PutLE16(image + 12, dataFlags);
      if (!fresh.InsertAttribute(nullptr, image, l, &fresh)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    } else if (rc == 0) {
      std::uint8_t root[48] = {};
      const std::uint32_t block = m_pVolume->GetIndexBlockSize(), cs = m_pVolume->GetClusterSize();
      zbits::PutLE32(root, NTFS_AT_FILE_NAME);
      zbits::PutLE32(root + 4, 1);
      zbits::PutLE32(root + 8, block);
      root[12] = std::uint8_t(block >= cs ? block / cs : block / 512);
      zbits::PutLE32(root + 16, 16);
      zbits::PutLE32(root + 20, 32);
      zbits::PutLE32(root + 24, 32);
      zbits::PutLE16(root + 32 + 8, 16);
      zbits::PutLE16(root + 32 + 12, 2);
      l = ResidentImage(image, NTFS_AT_INDEX_ROOT, kNtfsI30Name, 4, root, 48, false);
      zbits::PutLE16(image + 12, dataFlags);
      if (!fresh.InsertAttribute(nullptr, image, l, &fresh)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    }
  }
  if (rc == 0) rc = fresh.Flush();
  CNtfsFileRecord* rec = nullptr;
  if (rc == 0) rc = m_pVolume->GetFileRecord(number, &rec);
  if (rc == 0) {
    rc = AddName(rec, units, n, directory, true);
    m_pVolume->ReleaseFileRecord(rec);
  }
  if (rc != 0) {
    (void)m_pVolume->FreeRecordLater(number);
    m_pMemoryManager->Free(entry);
    return rc;
  }
  if (out != nullptr) {
    rc = m_pIndex->FindName(units, n, true, entry);
    if (rc == 0) rc = OpenChild(*entry, directory, out);
  }
  m_pMemoryManager->Free(entry);
  return rc;
}

std::uint32_t CNtfsDir::CreateDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  return CreateObject(type, name, length, true, out);
}

std::uint32_t CNtfsDir::CreateFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  return CreateObject(type, name, length, false, out);
}

std::uint32_t CNtfsDir::Delete(STRType type, const void* name, std::uint32_t length) {
  std::uint16_t units[256];
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(ToUnits(m_pStrings, type, name, length, units, &n));
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = m_pIndex->FindName(units, n, (m_pVolume->GetOptions() & NTFS_OPT_CASE_SENSITIVE) != 0, entry);
  NtfsFileName fn{};
  const std::uint8_t* text = nullptr;
  if (rc == 0 && !KeyName(*entry, &fn, &text)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  const std::uint32_t number = std::uint32_t(NtfsRecordOf(entry->FileReference()));
  const bool directory = rc == 0 && (fn.fileAttributes & NTFS_FILE_ATTR_DIRECTORY_INDEX) != 0;
  if (rc == 0 && m_pVolume->IsProtectedRecord(number)) rc = ZYNK_FAIL(ZYNK_ERR_BAD_ATTRIBUTES);
  if (rc == 0) {
    for (CFSObject* p = directory ? m_pOpenDirs : m_pOpenFiles; p != nullptr; p = p->GetNext()) {
      if (p->GetId() == number) rc = directory ? ZYNK_ERR_DELETE_OPEN_DIR : ZYNK_ERR_DELETE_OPEN_FILE;
    }
  }
  if (rc == 0 && directory) {
    // Only an empty directory goes.
    CNtfsIndex* index = nullptr;
    rc = m_pVolume->GetDirIndex(number, &index);
    if (rc == 0) {
      CNtfsIndex::t_Path path;
      std::uint32_t next = index->Next(path, entry);
      if (next == 0) rc = ZYNK_ERR_DIR_NOT_EMPTY;
      else if (next != ZYNK_ERR_NOT_FOUND) rc = next;
      m_pVolume->ReleaseDirIndex(index);
    }
  }
  std::uint16_t stored[255];
  for (std::uint32_t i = 0; rc == 0 && i < fn.nameLength; ++i) stored[i] = zbits::GetLE16(text + 2 * i);
  m_pMemoryManager->Free(entry);
  if (rc != 0) return rc;
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFileRecord(number, &rec));
  rc = RemoveName(rec, stored, fn.nameLength);
  if (rc == 0 && !rec->FindPlaceIf(NTFS_AT_FILE_NAME, [](const t_NtfsAttr&) { return true; })) rc = FreeFile(rec);
  m_pVolume->ReleaseFileRecord(rec);
  return rc;
}

std::uint32_t CNtfsDir::CreateLink(CFSObject* existing, STRType type, const void* name, std::uint32_t length) {
  if (existing == nullptr || existing->GetObjectType() != OBJECT_FILE) return ZYNK_FAIL(ZYNK_ERR_BAD_OBJECT_TYPE);
  std::uint16_t units[256];
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(ToUnits(m_pStrings, type, name, length, units, &n));
  if (!NameAllowed(units, n)) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = m_pIndex->FindName(units, n, (m_pVolume->GetOptions() & NTFS_OPT_CASE_SENSITIVE) != 0, entry);
  m_pMemoryManager->Free(entry);
  if (rc == 0) return ZYNK_ERR_EXISTS;
  if (rc != ZYNK_ERR_NOT_FOUND) return rc;
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFileRecord(existing->GetId(), &rec));
  rc = AddName(rec, units, n, false, false);
  m_pVolume->ReleaseFileRecord(rec);
  return rc;
}

std::uint32_t CNtfsDir::Rename(STRType type, const void* oldName, std::uint32_t oldLength, STRType newType,
                               CFSObject* target, const void* newName, std::uint32_t newLength) {
  auto* to = target != nullptr ? static_cast<CNtfsDir*>(target) : this;
  if (to->GetObjectType() != OBJECT_DIR) return ZYNK_FAIL(ZYNK_ERR_BAD_OBJECT_TYPE);
  std::uint16_t from[256], units[256];
  std::uint32_t fn0 = 0, n = 0;
  ZYNK_RETURN_IF_ERROR(ToUnits(m_pStrings, type, oldName, oldLength, from, &fn0));
  ZYNK_RETURN_IF_ERROR(ToUnits(m_pStrings, newType, newName, newLength, units, &n));
  if (!NameAllowed(units, n)) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  const bool exact = (m_pVolume->GetOptions() & NTFS_OPT_CASE_SENSITIVE) != 0;
  std::uint32_t rc = m_pIndex->FindName(from, fn0, exact, entry);
  NtfsFileName fn{};
  const std::uint8_t* text = nullptr;
  if (rc == 0 && !KeyName(*entry, &fn, &text)) rc = ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  const std::uint32_t number = std::uint32_t(NtfsRecordOf(entry->FileReference()));
  const bool directory = rc == 0 && (fn.fileAttributes & NTFS_FILE_ATTR_DIRECTORY_INDEX) != 0;
  std::uint16_t stored[255];
  for (std::uint32_t i = 0; rc == 0 && i < fn.nameLength; ++i) stored[i] = zbits::GetLE16(text + 2 * i);
  if (rc == 0 && m_pVolume->IsProtectedRecord(number)) rc = ZYNK_FAIL(ZYNK_ERR_BAD_ATTRIBUTES);
  // A directory never moves below itself.
  for (CFSObject* up = to; rc == 0 && directory && up != nullptr; up = up->GetParent()) {
    if (up->GetId() == number) rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  // An open object keeps its name and place in the tree of open objects.
  for (CFSObject* p = directory ? m_pOpenDirs : m_pOpenFiles; rc == 0 && p != nullptr; p = p->GetNext()) {
    if (p->GetId() == number) rc = directory ? ZYNK_ERR_DELETE_OPEN_DIR : ZYNK_ERR_DELETE_OPEN_FILE;
  }
  if (rc == 0) {
    std::uint32_t found = to->m_pIndex->FindName(units, n, exact, entry);
    if (found == 0) {
      // Only the file itself may hold the new name (a change of case).
      if (std::uint32_t(NtfsRecordOf(entry->FileReference())) != number || to != this) rc = ZYNK_ERR_EXISTS;
    } else if (found != ZYNK_ERR_NOT_FOUND) {
      rc = found;
    }
  }
  m_pMemoryManager->Free(entry);
  if (rc != 0) return rc;
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFileRecord(number, &rec));
  // The new name first, then the old one goes: a failure in between leaves
  // the file with both names, never with none.
  t_NameList added{};
  rc = to->AddName(rec, units, n, directory, true, &added);
  if (rc == 0) {
    rc = RemoveName(rec, stored, fn.nameLength, to == this ? &added : nullptr);
    if (rc != 0) (void)to->RemoveName(rec, units, n);
  }
  m_pVolume->ReleaseFileRecord(rec);
  return rc;
}

std::uint32_t CNtfsDir::SetEntryInfo(STRType type, const void* name, std::uint32_t length, const t_FileInfo* info,
                                     std::uint32_t fieldMask) {
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = Lookup(type, name, length, entry);
  CNtfsFileRecord* rec = nullptr;
  if (rc == 0) rc = m_pVolume->GetFileRecord(std::uint32_t(NtfsRecordOf(entry->FileReference())), &rec);
  if (rc == 0) {
    rc = UpdateStandardInformation(m_pVolume, rec, info, fieldMask);
    m_pVolume->ReleaseFileRecord(rec);
  }
  if (rc == 0) {
    // The directory's copy of the times and attributes.
    std::uint8_t* key = entry->bytes + 16;
    const std::uint64_t bias = std::uint64_t(m_pVolume->TimeBias());
    if (fieldMask & 0x8) zbits::PutLE64(key + 8, info->creationTime + bias);
    if (fieldMask & 0x4) zbits::PutLE64(key + 16, info->lastWriteTime + bias);
    if (fieldMask & 0x10) zbits::PutLE64(key + 32, info->lastAccessTime + bias);
    if (fieldMask & 0x1) {
      const std::uint32_t settable = 0x1 | 0x2 | 0x4 | 0x20 | 0x100 | 0x2000;
      zbits::PutLE32(key + 56, (zbits::GetLE32(key + 56) & ~settable) | (info->attributes & settable));
    }
    rc = m_pIndex->UpdateEntry(entry->bytes, AsLeafEntry(entry));
  }
  m_pMemoryManager->Free(entry);
  return rc;
}

std::uint32_t CNtfsDir::SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) {
  return SetRecordInfo(m_pVolume, m_nRecord, info, fieldMask);
}

// ---- files -------------------------------------------------------------------

std::uint32_t CNtfsFile::SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) {
  return SetRecordInfo(m_pVolume, m_nRecord, info, fieldMask);
}

std::uint32_t CNtfsFile::NoteNamedSizes() {
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFileRecord(m_nRecord, &rec));
  DataSizes(rec, &m_nNamedAllocated, &m_nNamedSize);
  m_pVolume->ReleaseFileRecord(rec);
  return 0;
}

std::uint32_t CNtfsFile::SyncNamedSizes() {
  if (m_pVolume->IsReadOnly()) return 0;
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFileRecord(m_nRecord, &rec));
  std::uint64_t allocated = 0, size = 0;
  DataSizes(rec, &allocated, &size);
  std::uint32_t rc = 0;
  if (allocated != m_nNamedAllocated || size != m_nNamedSize) rc = m_pVolume->BeginWrite();
  auto* entry = rc == 0 ? static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)))
                        : nullptr;
  if (rc == 0 && entry == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  // Each name of the file (hard links, the DOS name) has its entry in its
  // folder's index, which listings read the sizes from. The k-th name is
  // copied out before its folder's index is touched.
  for (std::uint32_t k = 0; rc == 0 && (allocated != m_nNamedAllocated || size != m_nNamedSize); ++k) {
    std::uint32_t seen = 0, parent = 0, n = 0;
    std::uint16_t units[255];
    bool found = false;
    (void)rec->ForEachPiece(NTFS_AT_FILE_NAME, nullptr, 0, [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
      std::uint32_t vs = 0;
      const std::uint8_t* v = p.attr.NonResident() ? nullptr : p.attr.Value(&vs);
      if (v == nullptr || vs < 66 || 66u + 2u * v[64] > vs || seen++ != k) return 0;
      parent = std::uint32_t(NtfsRecordOf(zbits::GetLE64(v)));
      n = v[64];
      for (std::uint32_t i = 0; i < n; ++i) units[i] = zbits::GetLE16(v + 66 + 2 * i);
      found = true;
      return 1;
    }, true);
    if (!found) {
      m_nNamedAllocated = allocated;
      m_nNamedSize = size;
      break;
    }
    CNtfsIndex* index = nullptr;
    // A name whose folder cannot be read is the check's to judge; the
    // others still take the sizes.
    if (n == 0 || m_pVolume->GetDirIndex(parent, &index) != 0) continue;
    if (index->FindName(units, n, true, entry) == 0 && NtfsRecordOf(entry->FileReference()) == m_nRecord &&
        entry->KeyLength() >= 56) {
      std::uint8_t* key = entry->bytes + 16;
      if (zbits::GetLE64(key + 40) != allocated || zbits::GetLE64(key + 48) != size) {
        zbits::PutLE64(key + 40, allocated);
        zbits::PutLE64(key + 48, size);
        rc = index->UpdateEntry(entry->bytes, AsLeafEntry(entry));
      }
    }
    m_pVolume->ReleaseDirIndex(index);
  }
  if (entry != nullptr) m_pMemoryManager->Free(entry);
  m_pVolume->ReleaseFileRecord(rec);
  return rc;
}

std::uint32_t CNtfsFile::SetSize(const std::uint64_t* size, const std::uint64_t* validSize) {
  if (size == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (m_pData == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  // The valid size is the driver's to keep: a caller's is not taken.
  (void)validSize;
  std::uint32_t rc = m_pData->SetSize(*size);
  // A size that did not take is never reported as taken.
  if (rc == 0 && m_pData->GetDataSize() != *size) rc = ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  return rc;
}

std::uint32_t CNtfsFile::Write(const std::uint64_t* position, std::uint32_t* done, const void* data,
                               std::uint32_t length) {
  if (position == nullptr || done == nullptr || (data == nullptr && length != 0)) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  *done = 0;
  if (m_pData == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  return m_pData->Write(*position, data, length, done);
}

std::uint32_t CNtfsFile::ExchangeData(CFSObject* other) {
  if (other == nullptr || other->GetObjectType() != OBJECT_FILE) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (m_pVolume->IsReadOnly()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  auto* peer = static_cast<CNtfsFile*>(other);
  if (peer == this || peer->m_nRecord == m_nRecord) return 0;
  if (peer->m_pVolume != m_pVolume) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(m_pVolume->BeginWrite());
  CNtfsFileRecord* a = nullptr;
  CNtfsFileRecord* b = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFileRecord(m_nRecord, &a));
  std::uint32_t rc = m_pVolume->GetFileRecord(peer->m_nRecord, &b);
  const std::uint32_t size = m_pVolume->GetRecordSize();
  auto* saved = rc == 0 ? static_cast<std::uint8_t*>(m_pMemoryManager->Malloc(2 * size)) : nullptr;
  if (rc == 0 && saved == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (rc == 0) {
    // Both data attributes must sit whole in their base records.
    t_NtfsAttr da = a->FindAttribute({}, NTFS_AT_DATA, nullptr, 0);
    t_NtfsAttr db = b->FindAttribute({}, NTFS_AT_DATA, nullptr, 0);
    if (!da || !db || a->FindAttribute({}, NTFS_AT_ATTRIBUTE_LIST, nullptr, 0) ||
        b->FindAttribute({}, NTFS_AT_ATTRIBUTE_LIST, nullptr, 0) ||
        (da.NonResident() && da.NonResidentHeader().lowestVcn != 0) ||
        (db.NonResident() && db.NonResidentHeader().lowestVcn != 0)) {
      rc = ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
    } else {
      std::memcpy(saved, a->GetBuffer(), size);
      std::memcpy(saved + size, b->GetBuffer(), size);
      // Each record takes the other's image; the copies come from the
      // saved buffers, as the records change under them.
      const t_NtfsAttr fromA{saved + (da.p - a->GetBuffer()), da.length};
      const t_NtfsAttr fromB{saved + size + (db.p - b->GetBuffer()), db.length};
      if (!a->ReplaceAttribute(da, fromB.p, fromB.length) ||
          !b->ReplaceAttribute(b->FindAttribute({}, NTFS_AT_DATA, nullptr, 0), fromA.p, fromA.length)) {
        std::memcpy(const_cast<std::uint8_t*>(a->GetBuffer()), saved, size);
        std::memcpy(const_cast<std::uint8_t*>(b->GetBuffer()), saved + size, size);
        rc = ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
      }
    }
  }
  if (rc == 0) rc = a->Flush();
  if (rc == 0) rc = b->Flush();
  if (saved) m_pMemoryManager->Free(saved);
  m_pVolume->ReleaseFileRecord(a);
  m_pVolume->ReleaseFileRecord(b);
  // The open objects read their new data.
  if (rc == 0) rc = SelectStream(nullptr, 0);
  if (rc == 0) rc = peer->SelectStream(nullptr, 0);
  return rc;
}

std::uint32_t CNtfsFile::SetCompression(bool compress) {
  if (m_pData == nullptr) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  ZYNK_RETURN_IF_ERROR(m_pData->ChangeCompression(compress));
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFileRecord(m_nRecord, &rec));
  std::uint32_t rc = m_pVolume->SetAttributeBit(rec, NTFS_FILE_ATTR_COMPRESSED, compress);
  m_pVolume->ReleaseFileRecord(rec);
  return rc;
}

std::uint32_t CNtfsFile::MakeSparse(IMessage* sink, std::uint32_t* freed) {
  if (freed != nullptr) *freed = 0;
  if (m_pVolume->IsProtectedRecord(m_nRecord)) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  if (m_pData == nullptr) return 0;
  std::uint32_t count = 0;
  ZYNK_RETURN_IF_ERROR(m_pData->MakeSparse(&count));
  if (freed != nullptr) *freed = count;
  if (sink != nullptr && count != 0) {
    char path[512] = {};
    (void)GetFullName(path, sizeof path - 1);
    if (count == 1) sink->Print(1, "1 cluster of file \"%s\" is made sparsed", path);
    else sink->Print(1, "%u clusters of file \"%s\" are made sparsed", count, path);
  }
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFileRecord(m_nRecord, &rec));
  std::uint32_t rc = m_pVolume->SetAttributeBit(rec, NTFS_FILE_ATTR_SPARSE, true);
  m_pVolume->ReleaseFileRecord(rec);
  return rc;
}

std::uint32_t CNtfsFile::MakePlain() {
  if (m_pVolume->IsProtectedRecord(m_nRecord)) return ZYNK_FAIL(ZYNK_ERR_CANT_WRITE);
  if (m_pData != nullptr) ZYNK_RETURN_IF_ERROR(m_pData->MakePlain());
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFileRecord(m_nRecord, &rec));
  std::uint32_t rc = m_pVolume->FollowSparseBit(rec);
  m_pVolume->ReleaseFileRecord(rec);
  return rc;
}

// ---- extended attributes -----------------------------------------------------

namespace {
constexpr std::uint32_t kEaNeeded = 0x80;

std::uint32_t EaEntrySize(std::uint32_t nameLength, std::uint32_t valueLength) {
  return (9 + nameLength + valueLength + 3) & ~3u;
}

// The entry's size: its next-entry offset, or the size its lengths give.
std::uint32_t EaStep(const std::uint8_t* e, std::uint32_t room) {
  const std::uint32_t next = zbits::GetLE32(e);
  const std::uint32_t own = EaEntrySize(e[5], zbits::GetLE16(e + 6));
  const std::uint32_t step = next != 0 ? next : own;
  return step >= own && step <= room ? step : 0;
}

// Where an entry of that exact name starts; false when none has it. The
// walk stops at the first entry that leaves the value.
bool FindEa(const std::uint8_t* ea, std::uint32_t length, const std::uint8_t* name, std::uint32_t n,
            std::uint32_t* offset) {
  for (std::uint32_t at = 0; at + 8 <= length;) {
    const std::uint32_t step = EaStep(ea + at, length - at);
    if (step == 0) return false;
    if (ea[at + 5] == n && std::memcmp(ea + at + 8, name, n) == 0) {
      *offset = at;
      return true;
    }
    at += step;
  }
  return false;
}

// The $EA value of a record copied out (none: length 0).
std::uint32_t ReadEas(CNtfsFileRecord* rec, std::uint8_t* out, std::uint32_t capacity, std::uint32_t* length) {
  *length = 0;
  t_NtfsAttr ea = rec->FindFirst(NTFS_AT_EA, nullptr, 0).attr;
  if (!ea) return 0;
  // Values in clusters are only written by other systems for large sets.
  if (ea.NonResident()) return ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
  std::uint32_t size = 0;
  const std::uint8_t* v = ea.Value(&size);
  if (v == nullptr || size > capacity) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  std::memcpy(out, v, size);
  *length = size;
  return 0;
}

// Stores a new $EA value with its $EA_INFORMATION in one record write;
// an empty value removes both.
std::uint32_t WriteEas(CNtfsFS* volume, CNtfsFileRecord* rec, const std::uint8_t* ea, std::uint32_t length) {
  std::uint32_t packed = 0, needed = 0;
  for (std::uint32_t at = 0; at + 8 <= length;) {
    const std::uint32_t step = EaStep(ea + at, length - at);
    if (step == 0) break;
    packed += ea[at + 5] + zbits::GetLE16(ea + at + 6) + 5;
    if (ea[at + 4] & kEaNeeded) ++needed;
    at += step;
  }
  if (packed > 0xFFFF) return ZYNK_FAIL(ZYNK_ERR_NO_SPACE);
  auto* image = static_cast<std::uint8_t*>(volume->GetMemoryManager()->Malloc(24 + length + 8));
  if (image == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  // A set that does not fit leaves the records as they were.
  std::uint32_t rc = rec->BeginEdit();
  const bool editing = rc == 0;
  for (std::uint32_t type : {NTFS_AT_EA_INFORMATION, NTFS_AT_EA}) {
    if (rc != 0) break;
    CNtfsFileRecord::t_Place old = rec->FindPlace(type, nullptr, 0);
    if (old && old.attr.NonResident()) {
      rc = ZYNK_FAIL(ZYNK_ERR_NOT_IMPLEMENTED);
      break;
    }
    if (length == 0) {
      if (old) rc = rec->RemoveAt(old);
      continue;
    }
    std::uint8_t info[8];
    zbits::PutLE16(info, std::uint16_t(packed));
    zbits::PutLE16(info + 2, std::uint16_t(needed));
    zbits::PutLE32(info + 4, length);
    const std::uint32_t l = type == NTFS_AT_EA ? ResidentImage(image, type, nullptr, 0, ea, length, false)
                                               : ResidentImage(image, type, nullptr, 0, info, 8, false);
    rc = old ? rec->ReplaceAt(old, image, l) : rec->AddAttribute(image, l);
  }
  if (editing) rc = rec->EndEdit(rc);
  volume->GetMemoryManager()->Free(image);
  return rc;
}

constexpr std::uint32_t kEaCapacity = 65536;
}  // namespace

std::uint32_t NtfsListEaNames(CNtfsFS* volume, std::uint32_t number, void* buffer, std::uint32_t size,
                              std::uint32_t* length) {
  if (length == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(volume->GetFileRecord(number, &rec));
  auto* ea = static_cast<std::uint8_t*>(volume->GetMemoryManager()->Malloc(kEaCapacity));
  std::uint32_t n = 0, rc = ea == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : ReadEas(rec, ea, kEaCapacity, &n);
  volume->ReleaseFileRecord(rec);
  std::uint32_t used = 0;
  for (std::uint32_t at = 0; rc == 0 && at + 8 <= n;) {
    const std::uint32_t step = EaStep(ea + at, n - at);
    if (step == 0) break;
    const std::uint32_t l = ea[at + 5];
    if (buffer != nullptr) {
      if (used + l + 1 > size) {
        rc = ZYNK_ERR_BUFFER_OVERFLOW;
        break;
      }
      std::memcpy(static_cast<std::uint8_t*>(buffer) + used, ea + at + 8, l);
      static_cast<std::uint8_t*>(buffer)[used + l] = 0;
    }
    used += l + 1;
    at += step;
  }
  *length = used;
  if (ea) volume->GetMemoryManager()->Free(ea);
  return rc;
}

std::uint32_t NtfsGetEa(CNtfsFS* volume, std::uint32_t number, const void* name, std::uint32_t nameLength, void* buffer,
                        std::uint32_t size, std::uint32_t* length) {
  if (name == nullptr || length == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (nameLength > 255) return ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(volume->GetFileRecord(number, &rec));
  auto* ea = static_cast<std::uint8_t*>(volume->GetMemoryManager()->Malloc(kEaCapacity));
  std::uint32_t n = 0, rc = ea == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : ReadEas(rec, ea, kEaCapacity, &n);
  volume->ReleaseFileRecord(rec);
  std::uint32_t at = 0;
  if (rc == 0 && !FindEa(ea, n, static_cast<const std::uint8_t*>(name), nameLength, &at)) rc = ZYNK_ERR_NOT_FOUND;
  if (rc == 0) {
    const std::uint32_t l = zbits::GetLE16(ea + at + 6);
    *length = l;
    if (buffer == nullptr || size < l) rc = ZYNK_ERR_BUFFER_OVERFLOW;
    else std::memcpy(buffer, ea + at + 9 + nameLength, l);
  }
  if (ea) volume->GetMemoryManager()->Free(ea);
  return rc;
}

std::uint32_t NtfsSetEa(CNtfsFS* volume, std::uint32_t number, const void* name, std::uint32_t nameLength,
                        const void* value, std::uint32_t valueLength, std::uint32_t flags, bool remove) {
  if (name == nullptr || nameLength == 0 || (value == nullptr && valueLength != 0)) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  if (nameLength > 255) return ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
  if (valueLength > 0xFFFF) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(volume->BeginWrite());
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(volume->GetFileRecord(number, &rec));
  auto* ea = static_cast<std::uint8_t*>(volume->GetMemoryManager()->Malloc(kEaCapacity + 512 + 65536));
  std::uint32_t n = 0, rc = ea == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : ReadEas(rec, ea, kEaCapacity, &n);
  std::uint32_t at = 0;
  const bool found = rc == 0 && FindEa(ea, n, static_cast<const std::uint8_t*>(name), nameLength, &at);
  if (rc == 0) {
    if (remove ? !found : (found ? !(flags & 0x2) : !(flags & 0x1))) rc = found ? ZYNK_ERR_EXISTS : ZYNK_ERR_NOT_FOUND;
  }
  if (rc == 0 && found) {
    // The old entry goes; the ones after it move up.
    const std::uint32_t step = EaStep(ea + at, n - at);
    std::memmove(ea + at, ea + at + step, n - at - step);
    n -= step;
  }
  if (rc == 0 && !remove) {
    // Every entry names the next; the new one goes at the end.
    for (std::uint32_t p = 0; p + 8 <= n;) {
      const std::uint32_t step = EaStep(ea + p, n - p);
      if (step == 0) break;
      zbits::PutLE32(ea + p, step);
      p += step;
    }
    const std::uint32_t size = EaEntrySize(nameLength, valueLength);
    std::memset(ea + n, 0, size);
    zbits::PutLE32(ea + n, size);
    ea[n + 4] = std::uint8_t((flags & 0x4) ? kEaNeeded : 0);
    ea[n + 5] = std::uint8_t(nameLength);
    zbits::PutLE16(ea + n + 6, std::uint16_t(valueLength));
    std::memcpy(ea + n + 8, name, nameLength);
    if (valueLength) std::memcpy(ea + n + 9 + nameLength, value, valueLength);
    n += size;
  }
  if (rc == 0) rc = WriteEas(volume, rec, ea, n);
  volume->ReleaseFileRecord(rec);
  if (ea) volume->GetMemoryManager()->Free(ea);
  return rc;
}

std::uint32_t CNtfsFile::ListEaNames(void* buffer, std::uint32_t size, std::uint32_t* length) {
  return NtfsListEaNames(m_pVolume, m_nRecord, buffer, size, length);
}
std::uint32_t CNtfsFile::GetEa(const void* name, std::uint32_t nameLength, void* buffer, std::uint32_t size,
                               std::uint32_t* length) {
  return NtfsGetEa(m_pVolume, m_nRecord, name, nameLength, buffer, size, length);
}
std::uint32_t CNtfsFile::SetEa(const void* name, std::uint32_t nameLength, const void* value, std::uint32_t valueLength,
                               std::uint32_t flags) {
  return NtfsSetEa(m_pVolume, m_nRecord, name, nameLength, value, valueLength, flags, false);
}
std::uint32_t CNtfsFile::RemoveEa(const void* name, std::uint32_t nameLength) {
  return NtfsSetEa(m_pVolume, m_nRecord, name, nameLength, nullptr, 0, 0, true);
}
std::uint32_t CNtfsDir::ListEaNames(void* buffer, std::uint32_t size, std::uint32_t* length) {
  return NtfsListEaNames(m_pVolume, m_nRecord, buffer, size, length);
}
std::uint32_t CNtfsDir::GetEa(const void* name, std::uint32_t nameLength, void* buffer, std::uint32_t size,
                              std::uint32_t* length) {
  return NtfsGetEa(m_pVolume, m_nRecord, name, nameLength, buffer, size, length);
}
std::uint32_t CNtfsDir::SetEa(const void* name, std::uint32_t nameLength, const void* value, std::uint32_t valueLength,
                              std::uint32_t flags) {
  return NtfsSetEa(m_pVolume, m_nRecord, name, nameLength, value, valueLength, flags, false);
}
std::uint32_t CNtfsDir::RemoveEa(const void* name, std::uint32_t nameLength) {
  return NtfsSetEa(m_pVolume, m_nRecord, name, nameLength, nullptr, 0, 0, true);
}

}  // namespace ZYNK
