#include <cstddef>
#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/ntfs2/NtfsAttribute.h"
#include "ZYNK_SDK/src/ntfs2/NtfsDir.h"
#include "ZYNK_SDK/src/ntfs2/NtfsDirEnum.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFile.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFileRecord.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kMinNameKey = 68;  // a $FILE_NAME with at least one character
}  // namespace

// A host name as UTF-16 units; 206 for names of 256 characters or more.
std::uint32_t ToUnits(CStrings* strings, STRType type, const void* name, std::uint32_t length, std::uint16_t* units,
                      std::uint32_t* count) {
  if (name == nullptr || length == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (length >= 256) return ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
  if (type == STR_UTF16) {
    std::memcpy(units, name, 2 * length);
    *count = length;
    return 0;
  }
  if (type != STR_CHAR) return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  std::uint32_t written = 0;
  if (strings->Convert(STR_CHAR, name, length, units, 256, &written) != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  *count = written;
  return 0;
}

bool KeyName(const CNtfsIndex::t_Entry& e, NtfsFileName* fn, const std::uint8_t** text) {
  if (e.KeyLength() < kMinNameKey || !LoadRecord(*fn, e.Key(), e.KeyLength())) return false;
  if (sizeof(NtfsFileName) + 2ULL * fn->nameLength > e.KeyLength()) return false;
  *text = e.Key() + sizeof(NtfsFileName);
  return true;
}

namespace {

void PutName(std::uint8_t* field, std::uint32_t capacity, const std::uint8_t* text, std::uint32_t n) {
  if (n > capacity) n = capacity;
  zbits::CopyShort(field, text, 2 * n);
  field[2 * n] = field[2 * n + 1] = 0;
}

// The directory entry of a folder or file: times, sizes and attributes from
// its record, names as the object was opened by them.
std::uint32_t FillObjectInfo(CNtfsFS* volume, std::uint32_t record, STRType nameType, const void* name,
                             std::uint32_t nameLength, STRType shortType, const void* shortName,
                             std::uint32_t shortLength, t_FileInfo* info) {
  std::memset(info, 0, sizeof *info);
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(volume->GetFileRecord(record, &rec));
  std::uint32_t rc = rec->GetFileInfo(info);
  volume->ReleaseFileRecord(rec);
  info->strType = STR_UTF16;
  if (name != nullptr && nameType == STR_UTF16) {
    PutName(info->name, 256, static_cast<const std::uint8_t*>(name), nameLength);
    info->nameLength = std::uint16_t(nameLength);
  }
  if (shortName != nullptr && shortType == STR_UTF16) {
    PutName(info->shortName, 12, static_cast<const std::uint8_t*>(shortName), shortLength);
    info->shortNameLength = std::uint16_t(shortLength);
    info->hasShortName = 1;
  }
  return rc;
}

std::uint32_t NameCompare(CNtfsFS* volume, CStrings* strings, STRType ownType, const void* own, std::uint32_t ownLength,
                          STRType type, const void* name, std::uint32_t length) {
  if (name == nullptr || length == 0) return ZYNK_ERR_BAD_PARAMETERS;
  if (own == nullptr || ownType != STR_UTF16) return ZYNK_ERR_NOT_FOUND;
  std::uint16_t units[256];
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(ToUnits(strings, type, name, length, units, &n));
  bool exact = (volume->GetOptions() & NTFS_OPT_CASE_SENSITIVE) != 0;
  return volume->CollateNames(static_cast<const std::uint16_t*>(own), ownLength, units, n, exact) == 0
             ? 0u
             : std::uint32_t(ZYNK_ERR_NOT_FOUND);
}
}  // namespace

void FillFileInfo(CNtfsFS* volume, const NtfsFileName* name, const NtfsStandardInformation* info, bool directory,
                  t_FileInfo* out) {
  const std::uint64_t bias = std::uint64_t(volume->TimeBias());
  std::uint32_t attributes = 0;
  if (name != nullptr) {
    out->creationTime = name->creationTime - bias;
    out->lastAccessTime = name->accessTime - bias;
    out->lastWriteTime = name->modificationTime - bias;
    attributes = name->fileAttributes;
    if (!directory) out->size = name->dataSize;
  } else if (info != nullptr) {
    out->creationTime = info->creationTime - bias;
    out->lastAccessTime = info->accessTime - bias;
    out->lastWriteTime = info->modificationTime - bias;
    attributes = info->fileAttributes;
  }
  out->fsFlags = attributes;
  attributes &= ~NTFS_FILE_ATTR_DIRECTORY_INDEX;
  if (directory) attributes |= FILE_ATTR_DIRECTORY; else attributes &= ~std::uint32_t(FILE_ATTR_DIRECTORY);
  out->attributes = attributes;
  out->linkCount = 1;
}

// ---- directories ------------------------------------------------------------

CNtfsDir::CNtfsDir(CNtfsFS* volume) : CDir(volume->GetMemoryManager(), volume->GetStrings()), m_pVolume(volume) {}

CNtfsDir::~CNtfsDir() {
  TrimCache();
  if (m_pIndex != nullptr) m_pVolume->ReleaseDirIndex(m_pIndex);
}

void CNtfsDir::TrimCache() {
  for (auto& slot : m_positions) {
    if (slot.name != nullptr) m_pMemoryManager->Free(slot.name);
    slot = {};
  }
}

void CNtfsDir::SavePosition(CNtfsDirEnum* e) {
  const std::uint32_t a = e->GetPosition();
  if (e->m_bError || a == 0xFFFFFFFF || a <= 1 || e->m_nCurrentLength == 0) return;
  // The slot holding this position, else an empty one, else the oldest.
  t_PositionSlot* slot = nullptr;
  for (auto& s : m_positions) {
    if (s.name != nullptr && s.position == a) slot = &s;
  }
  for (auto& s : m_positions) {
    if (slot == nullptr && s.name == nullptr) slot = &s;
  }
  if (slot == nullptr) {
    slot = &m_positions[0];
    for (auto& s : m_positions) {
      if (s.stamp < slot->stamp) slot = &s;
    }
  }
  auto* name = static_cast<std::uint16_t*>(m_pMemoryManager->Malloc(2 * e->m_nCurrentLength));
  if (name == nullptr) return;
  std::memcpy(name, e->m_current, 2 * e->m_nCurrentLength);
  if (slot->name != nullptr) m_pMemoryManager->Free(slot->name);
  std::uint32_t stamp = std::uint32_t(m_pVolume->GetTimeService()->Time() >> 13);
  *slot = {stamp == 0 ? 1u : stamp, a, name, e->m_nCurrentLength};
}

void CNtfsDir::SeekEnum(CNtfsDirEnum* e, std::uint32_t a) {
  const t_PositionSlot* best = nullptr;
  for (const auto& s : m_positions) {
    if (s.name != nullptr && s.position <= a && (best == nullptr || s.position > best->position)) best = &s;
  }
  e->m_path = CNtfsIndex::t_Path{};
  e->m_nSkip = a - 2;
  if (best != nullptr && m_pIndex->SeekName(e->m_path, best->name, best->length) == 0) {
    // The saved entry comes first again and counts as position best->position.
    e->m_nSkip = a - best->position;
    return;
  }
  e->m_path = CNtfsIndex::t_Path{};
}

std::uint32_t CNtfsDir::Open(CFSObject* parent, std::uint32_t number) {
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFileRecord(number, &rec));
  std::uint32_t rc = rec->IsDirectory() ? 0 : ZYNK_FAIL(ZYNK_ERR_NOT_FOUND);
  // The index is the volume's: changes held in it outlive this object
  // until the next flush writes them.
  if (rc == 0) rc = m_pVolume->GetDirIndex(number, &m_pIndex);
  m_nRecord = number;
  m_nSequence = rec->GetSequence();
  m_pVolume->ReleaseFileRecord(rec);
  if (rc == 0 && parent == nullptr) {
    static const std::uint16_t kDot[] = {'.', 0};
    rc = Init(nullptr, STR_UTF16, kDot, OBJECT_DIR, 1, STRType(0), nullptr, 0);
  }
  m_pParent = parent;
  m_nObjectType = OBJECT_DIR;
  return rc;
}

std::uint32_t CNtfsDir::GetInfo(t_FileInfo* info) {
  return FillObjectInfo(m_pVolume, m_nRecord, m_nNameType, m_pName, m_nNameLength, m_nShortType, m_pShortName,
                        m_nShortLength, info);
}


std::uint32_t CNtfsDir::Flush(bool release) {
  if (release) delete this;
  return 0;
}

std::uint32_t CNtfsDir::CompareName(STRType type, const void* name, std::uint32_t length) {
  return NameCompare(m_pVolume, m_pStrings, m_nNameType, m_pName, m_nNameLength, type, name, length);
}

std::uint32_t CNtfsDir::Lookup(STRType type, const void* name, std::uint32_t length, CNtfsIndex::t_Entry* entry) {
  std::uint16_t units[256];
  std::uint32_t n = 0;
  ZYNK_RETURN_IF_ERROR(ToUnits(m_pStrings, type, name, length, units, &n));
  return m_pIndex->FindName(units, n, (m_pVolume->GetOptions() & NTFS_OPT_CASE_SENSITIVE) != 0, entry);
}

std::uint32_t CNtfsDir::FillNames(const CNtfsIndex::t_Entry& entry, int mode, t_FileInfo* info) {
  NtfsFileName fn{};
  const std::uint8_t* text = nullptr;
  if (!KeyName(entry, &fn, &text)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  info->nameLength = info->shortNameLength = 0;
  info->hasShortName = 0;
  info->name[0] = info->name[1] = info->shortName[0] = info->shortName[1] = 0;
  info->strType = STR_UTF16;
  if (fn.nameSpace > 3) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  if (fn.nameSpace != 2) {
    PutName(info->name, 256, text, fn.nameLength);
    info->nameLength = fn.nameLength;
  }
  if ((fn.nameSpace == 2 || fn.nameSpace == 3) && fn.nameLength <= 12) {
    PutName(info->shortName, 12, text, fn.nameLength);
    info->shortNameLength = fn.nameLength;
    info->hasShortName = 1;
  }
  if (fn.nameSpace == 0 || fn.nameSpace == 3) return 0;
  if (mode == 0) {
    info->shortNameLength = 0;
    info->hasShortName = 0;
    info->shortName[0] = info->shortName[1] = 0;
    if (fn.nameSpace == 1) return 0;
  }
  if (fn.nameSpace == 1 && !(m_pVolume->GetOptions() & NTFS_OPT_DOS_NAMES)) return 0;
  // The partner name of a Win32/DOS pair lives in the file's record.
  const int partner = fn.nameSpace == 1 ? 2 : 1;
  CNtfsFileRecord* rec = nullptr;
  std::uint32_t number = std::uint32_t(NtfsRecordOf(entry.FileReference()));
  if (m_pVolume->GetFileRecord(number, &rec) != 0) return 0;
  NtfsFileName other{};
  std::uint16_t units[256];
  std::uint32_t n = 0;
  if (rec->FindFileNameByNamespace(partner, &other, units, &n)) {
    if (partner == 1) {
      PutName(info->name, 256, reinterpret_cast<const std::uint8_t*>(units), n);
      info->nameLength = std::uint16_t(n);
    } else if (mode != 0 && n <= 12) {
      PutName(info->shortName, 12, reinterpret_cast<const std::uint8_t*>(units), n);
      info->shortNameLength = std::uint16_t(n);
      info->hasShortName = 1;
    }
  }
  m_pVolume->ReleaseFileRecord(rec);
  return 0;
}

std::uint32_t CNtfsDir::OpenChild(const CNtfsIndex::t_Entry& entry, bool directory, CFSObject** out) {
  std::uint32_t number = std::uint32_t(NtfsRecordOf(entry.FileReference()));
  if (NtfsRecordOf(entry.FileReference()) > 0xFFFFFFFFu) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  for (CFSObject* p = directory ? m_pOpenDirs : m_pOpenFiles; p != nullptr; p = p->GetNext()) {
    if (p->GetId() == number) {
      *out = p;
      return 0;
    }
  }
  // An entry naming this folder or one of its ancestors would make the
  // tree of open objects a loop (a file entry naming one is damage too).
  ZYNK_RETURN_IF_ERROR(RefuseAncestor(number));
  auto* info = static_cast<t_FileInfo*>(m_pMemoryManager->Malloc(sizeof(t_FileInfo)));
  if (info == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::memset(info, 0, sizeof *info);
  std::uint32_t rc = FillNames(entry, 1, info);
  CFSObject* child = nullptr;
  if (rc == 0) {
    if (directory) {
      auto* d = new (m_pMemoryManager) CNtfsDir(m_pVolume);
      rc = d == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : d->Open(this, number);
      child = d;
    } else {
      auto* f = new (m_pMemoryManager) CNtfsFile(m_pVolume);
      rc = f == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : f->Open(this, number);
      child = f;
    }
  }
  if (rc == 0) {
    rc = child->Init(this, STR_UTF16, info->name, directory ? OBJECT_DIR : OBJECT_FILE, info->nameLength, STR_UTF16,
                     info->hasShortName ? info->shortName : nullptr, info->shortNameLength);
  }
  m_pMemoryManager->Free(info);
  if (rc != 0) {
    delete child;
    return rc;
  }
  AddOpenChild(child);
  *out = child;
  return 0;
}

std::uint32_t CNtfsDir::OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = Lookup(type, name, length, entry);
  NtfsFileName fn{};
  const std::uint8_t* text = nullptr;
  if (rc == 0 && !KeyName(*entry, &fn, &text)) rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (rc == 0 && !(fn.fileAttributes & NTFS_FILE_ATTR_DIRECTORY_INDEX)) rc = ZYNK_ERR_NOT_FOUND;
  if (rc == 0) rc = OpenChild(*entry, true, out);
  m_pMemoryManager->Free(entry);
  return rc;
}

std::uint32_t CNtfsDir::OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) {
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = Lookup(type, name, length, entry);
  NtfsFileName fn{};
  const std::uint8_t* text = nullptr;
  if (rc == 0 && !KeyName(*entry, &fn, &text)) rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (rc == 0 && (fn.fileAttributes & NTFS_FILE_ATTR_DIRECTORY_INDEX)) rc = ZYNK_ERR_NOT_FOUND;
  if (rc == 0) rc = OpenChild(*entry, false, out);
  m_pMemoryManager->Free(entry);
  return rc;
}


std::uint32_t CNtfsDir::GetIdByName(STRType type, const void* name, std::uint32_t length, std::uint32_t* number) {
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = Lookup(type, name, length, entry);
  if (rc == 0 && number != nullptr) *number = std::uint32_t(NtfsRecordOf(entry->FileReference()));
  m_pMemoryManager->Free(entry);
  return rc;
}

std::uint32_t CNtfsDir::GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) {
  auto* entry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
  if (entry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = Lookup(type, name, length, entry);
  NtfsFileName fn{};
  const std::uint8_t* text = nullptr;
  if (rc == 0 && !KeyName(*entry, &fn, &text)) rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (rc == 0) {
    std::memset(info, 0, sizeof *info);
    FillFileInfo(m_pVolume, &fn, nullptr, (fn.fileAttributes & NTFS_FILE_ATTR_DIRECTORY_INDEX) != 0, info);
    rc = FillNames(*entry, 2, info);
    info->objectId = std::uint32_t(NtfsRecordOf(entry->FileReference()));
  }
  m_pMemoryManager->Free(entry);
  return rc;
}

std::uint32_t CNtfsDir::OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) {
  auto* e = new (m_pMemoryManager) CNtfsDirEnum(m_pMemoryManager, this);
  if (e == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  e->m_nShortMode = (m_pVolume->GetOptions() & NTFS_OPT_NO_SHORT_NAMES) ? 0 : 2;
  e->m_bSkipSystem = m_nRecord == 5 && !(m_pVolume->GetOptions() & NTFS_OPT_LIST_SYSTEM);
  bool all = maskLength == 1 && mask != nullptr &&
             ((type == STR_CHAR && *static_cast<const char*>(mask) == '*') ||
              (type == STR_UTF16 && *static_cast<const std::uint16_t*>(mask) == '*'));
  if (!all) {
    std::uint16_t units[256];
    std::uint32_t n = 0;
    std::uint32_t rc = ToUnits(m_pStrings, type, mask, maskLength, units, &n);
    if (rc == 0) {
      e->m_pMask = static_cast<std::uint16_t*>(m_pMemoryManager->Malloc(2 * (n + 1)));
      if (e->m_pMask == nullptr) rc = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    }
    if (rc != 0) {
      delete e;
      return rc;
    }
    std::memcpy(e->m_pMask, units, 2 * n);
    e->m_pMask[n] = 0;
    e->m_nMaskLength = n;
  }
  *out = e;
  return 0;
}

std::uint32_t CNtfsDir::GetNextEntry(CEnum* base, t_FileInfo* info) {
  auto* e = static_cast<CNtfsDirEnum*>(base);
  if (e == nullptr || info == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (e->m_bError) return ZYNK_ERR_NOT_FOUND;
  if (e->m_pEntry == nullptr) {
    e->m_pEntry = static_cast<CNtfsIndex::t_Entry*>(m_pMemoryManager->Malloc(sizeof(CNtfsIndex::t_Entry)));
    if (e->m_pEntry == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  }
  CNtfsIndex::t_Entry* entry = e->m_pEntry;
  auto matches = [&](const std::uint8_t* field, std::uint32_t n) {
    if (e->m_pMask == nullptr) return true;
    if (n == 0) return false;
    std::uint16_t units[257];
    std::memcpy(units, field, 2 * n);
    units[n] = 0;
    return m_pStrings->MatchnMask(STR_UTF16, units, e->m_pMask, n, 0) == 0;
  };
  std::uint32_t rc;
  for (;;) {
    rc = m_pIndex->Next(e->m_path, entry);
    if (rc != 0) break;
    NtfsFileName fn{};
    const std::uint8_t* text = nullptr;
    if (!KeyName(*entry, &fn, &text)) continue;
    std::uint64_t ref = entry->FileReference();
    if (e->m_bSkipSystem && NtfsRecordOf(ref) < 16) continue;
    if (NtfsRecordOf(fn.parent) != m_nRecord || NtfsSequenceOf(fn.parent) != m_nSequence) continue;
    // The fixed fields only: FillNames writes both names with their
    // terminators, and clearing the 514-byte name field for every entry
    // cost a walk more than the rest of the entry did.
    std::memset(info, 0, offsetof(t_FileInfo, name));
    rc = FillNames(*entry, e->m_nShortMode, info);
    if (rc != 0) break;
    bool take;
    if (fn.nameSpace == 2) {
      take = matches(info->shortName, info->shortNameLength) &&
             (info->nameLength == 0 || !matches(info->name, info->nameLength));
    } else {
      take = info->nameLength != 0 && matches(info->name, info->nameLength);
    }
    if (!take) continue;
    if (e->m_nSkip > 0) {
      --e->m_nSkip;
      continue;
    }
    FillFileInfo(m_pVolume, &fn, nullptr, (fn.fileAttributes & NTFS_FILE_ATTR_DIRECTORY_INDEX) != 0, info);
    info->objectId = std::uint32_t(NtfsRecordOf(ref));
    const std::uint32_t p = e->GetPosition();
    e->SetPositionRaw(p == 0xFFFFFFFF || p < 2 ? 2 : p + 1);
    ++e->m_nReturned;
    e->m_nCurrentLength = fn.nameLength;
    for (std::uint32_t i = 0; i < fn.nameLength; ++i) e->m_current[i] = zbits::GetLE16(text + 2 * i);
    break;
  }
  if (rc != 0) e->m_bError = true;
  return rc;
}

// ---- enumerator -----------------------------------------------------------------

CNtfsDirEnum::~CNtfsDirEnum() {
  if (m_pDir != nullptr) m_pDir->SavePosition(this);
  if (m_pMask) m_pMemoryManager->Free(m_pMask);
  if (m_pEntry) m_pMemoryManager->Free(m_pEntry);
}

void CNtfsDirEnum::SetPosition(std::uint32_t position) {
  // Positions 0 and 1 belong to the caller's "." and ".."; the first entry
  // is number 2. Far positions resume from the directory's saved names.
  if (m_nPosition != 0xFFFFFFFF && position == m_nPosition + 1) return;
  m_bError = false;
  if (position > 2 && m_pDir != nullptr) {
    m_pDir->SeekEnum(this, position);
  } else {
    m_path = CNtfsIndex::t_Path{};
    m_nSkip = 0;
  }
  m_nPosition = position - 1;
}

void CNtfsDirEnum::Reset() {
  m_path = CNtfsIndex::t_Path{};
  m_nSkip = 0;
  m_bError = false;
  m_nPosition = 0xFFFFFFFF;
}

// ---- files -------------------------------------------------------------------

CNtfsFile::CNtfsFile(CNtfsFS* volume) : CFile(volume->GetMemoryManager(), volume->GetStrings()), m_pVolume(volume) {}

CNtfsFile::~CNtfsFile() { delete m_pData; }

std::uint32_t CNtfsFile::Open(CFSObject* parent, std::uint32_t number) {
  m_nRecord = number;
  m_pParent = parent;
  m_nObjectType = OBJECT_FILE;
  ZYNK_RETURN_IF_ERROR(SelectStream(nullptr, 0));
  return NoteNamedSizes();
}

std::uint32_t CNtfsFile::SelectStream(const std::uint16_t* name, std::uint32_t length) {
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFileRecord(m_nRecord, &rec));
  std::uint32_t rc = rec->IsDirectory() && length == 0 ? ZYNK_FAIL(ZYNK_ERR_NOT_FOUND) : 0;
  CNtfsAttribute* data = nullptr;
  if (rc == 0) {
    data = new (m_pMemoryManager) CNtfsAttribute(m_pVolume);
    rc = data == nullptr ? ZYNK_FAIL(ZYNK_ERR_NO_MEMORY) : data->Open(rec, NTFS_AT_DATA, name, length);
    // A file without unnamed data (a reparse point, for one) reads as empty.
    if (rc == ZYNK_ERR_NOT_FOUND && length == 0) {
      delete data;
      data = nullptr;
      rc = 0;
    }
  }
  m_pVolume->ReleaseFileRecord(rec);
  if (rc != 0) {
    delete data;
    return rc;
  }
  delete m_pData;
  m_pData = data;
  return 0;
}

std::uint32_t CNtfsFile::ListStreams(std::uint16_t* buffer, std::uint32_t units, std::uint32_t* used) {
  CNtfsFileRecord* rec = nullptr;
  ZYNK_RETURN_IF_ERROR(m_pVolume->GetFileRecord(m_nRecord, &rec));
  std::uint32_t at = 0;
  std::uint32_t rc = rec->ForEachPiece(
      NTFS_AT_DATA, nullptr, 0,
      [&](const CNtfsFileRecord::t_Piece& p) -> std::uint32_t {
        std::uint32_t n = p.attr.NameLength();
        if (n == 0) return 0;
        // Later pieces of a stream repeat its name; list the first only.
        if (p.attr.NonResident() && p.attr.NonResidentHeader().lowestVcn != 0) return 0;
        if (at + n + 1 > units) return ZYNK_ERR_BUFFER_OVERFLOW;
        for (std::uint32_t i = 0; i < n; ++i) buffer[at + i] = zbits::GetLE16(p.attr.Name() + 2 * i);
        buffer[at + n] = 0;
        at += n + 1;
        return 0;
      },
      true);
  m_pVolume->ReleaseFileRecord(rec);
  if (used != nullptr) *used = at;
  return rc;
}

std::uint32_t CNtfsFile::GetInfo(t_FileInfo* info) {
  return FillObjectInfo(m_pVolume, m_nRecord, m_nNameType, m_pName, m_nNameLength, m_nShortType, m_pShortName,
                        m_nShortLength, info);
}


std::uint32_t CNtfsFile::Flush(bool release) {
  // The folders' entries follow the data before anything is written out.
  const std::uint32_t rc = SyncNamedSizes();
  if (release) delete this;
  return rc;
}

std::uint32_t CNtfsFile::CompareName(STRType type, const void* name, std::uint32_t length) {
  return NameCompare(m_pVolume, m_pStrings, m_nNameType, m_pName, m_nNameLength, type, name, length);
}

std::uint32_t CNtfsFile::GetSize(std::uint64_t* size, std::uint64_t* validSize) {
  if (size == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *size = m_pData ? m_pData->GetDataSize() : 0;
  if (validSize != nullptr) *validSize = m_pData ? m_pData->GetInitializedSize() : 0;
  return 0;
}


std::uint32_t CNtfsFile::Read(const std::uint64_t* position, std::uint32_t* done, void* buffer, std::uint32_t length) {
  if (position == nullptr || done == nullptr || (buffer == nullptr && length != 0)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  *done = 0;
  if (m_pData == nullptr) return 0;
  std::uint32_t rc = m_pData->Read(*position, buffer, length, done);
  m_pVolume->AddStatistic32(36, 1);
  m_pVolume->AddStatistic64(0, *done);
  return rc == ZYNK_ERR_INCONSISTENT ? rc : (rc != 0 ? ZYNK_FAIL(ZYNK_ERR_CANT_READ) : 0);
}


std::uint32_t CNtfsFile::MapClusters(const std::uint64_t* vcn, bool allocate, std::uint32_t* length,
                                     std::uint64_t* lcn) {
  if (allocate) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  if (vcn == nullptr || length == nullptr || lcn == nullptr || m_pData == nullptr || m_pData->GetRuns() == nullptr ||
      *vcn > 0xFFFFFFFFULL) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  std::uint32_t l = 0, remaining = 0;
  if (!m_pData->GetRuns()->Lookup(std::uint32_t(*vcn), &l, &remaining)) return ZYNK_ERR_NOT_FOUND;
  *lcn = l == kSparseLcn ? ~0ULL : l;
  *length = remaining;
  return 0;
}

}  // namespace ZYNK
