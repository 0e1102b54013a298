/*
 * Supplies the behaviour file-system drivers inherit for open objects: names, sibling lists,
 * paths, closing and default answers for operations a driver does not offer. An object gets its
 * type, parent and names from Init, then AddOpenChild puts it at the head of one of its parent's
 * two lists, chosen by that type, so Init has to come first. Closing goes the other way: the child
 * is looked up in the list, detached and deleted, a directory only after its own contents.
 * Children reach into their parent when they detach, so a parent has to outlive them. Status
 * results are 0 for success or a ZYNK_ERR value.
 */
#include "ZYNK_SDK/src/api/FSObjects.h"

#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "platform/mirlo/mirlo.h"

namespace ZYNK {

// The product is formed in 64 bits, so 65536 times 65536 is refused with null; in 32 bits it would
// wrap to 0 and yield a block far too small.
void* CDriverObject::calloc(std::uint32_t count, std::uint32_t size) {
  std::uint64_t bytes = std::uint64_t(count) * size;
  if (bytes > 0xFFFFFFFFu) return nullptr;
  void* p = m_pMemoryManager->Malloc(std::uint32_t(bytes));
  if (p != nullptr) std::memset(p, 0, std::size_t(bytes));
  return p;
}

std::uint32_t CFileSystem::CloseRoot() {
  delete m_pRoot;
  m_pRoot = nullptr;
  return 0;
}

bool CFileSystem::CompareNames(STRType type, const void* a, const void* b, std::uint32_t n, bool caseInsensitive) {
  return (caseInsensitive ? m_pStrings->strncasecmp(type, a, b, n) : m_pStrings->strncmp(type, a, b, n)) == 0;
}

std::uint32_t CFileSystem::OpenById(std::uint32_t, CFSObject**) { return ZYNK_ERR_NOT_IMPLEMENTED; }

// The derived part is gone by now, so the base version is named outright. After CloseDir or
// CloseFile it runs a second time and finds the links and names already null.
CFSObject::~CFSObject() { CFSObject::Detach(); }

void CFSObject::Detach() {
  RemoveFromList(this);
  // An object without a predecessor is either the head of its list or was never linked, for
  // example after a failed Init. The comparison with head tells them apart, so an unlinked object
  // leaves its parent's list alone. This has to happen before m_pNext is cleared.
  if (m_pParent != nullptr && m_pPrev == nullptr) {
    auto* parent = static_cast<CDir*>(m_pParent);
    CFSObject*& head = m_nObjectType == OBJECT_FILE ? parent->m_pOpenFiles : parent->m_pOpenDirs;
    if (head == this) head = m_pNext;
  }
  m_pNext = m_pPrev = nullptr;
  free(m_pName);
  free(m_pShortName);
  m_pName = m_pShortName = nullptr;
  m_nNameType = m_nShortType = STRType(0);
  m_nNameLength = m_nShortLength = 0;
}

// Names of the stored type are compared directly, after the lengths agree; a name of the other
// type is first converted to the stored type. An object without a long name matches nothing.
std::uint32_t CFSObject::CompareName(STRType type, const void* name, std::uint32_t length) {
  if (name == nullptr || length == 0) return ZYNK_ERR_BAD_PARAMETERS;
  if (m_pName == nullptr) return ZYNK_ERR_NOT_FOUND;
  if (type == m_nNameType) {
    if (length != m_nNameLength) return ZYNK_ERR_NOT_FOUND;
    // The stored name is the mask: it ends where it should, the one given
    // may go on (a component of a longer path).
    return m_pStrings->MatchnMask(m_nNameType, name, m_pName, length, 1);
  }
  std::uint64_t bytes = 2ULL * length + 2;
  if (bytes > 0xFFFFFFFFu) return ZYNK_ERR_BAD_PARAMETERS;
  void* converted = malloc(std::uint32_t(bytes));
  if (converted == nullptr) return ZYNK_ERR_NO_MEMORY;
  std::memset(converted, 0, std::size_t(bytes));
  std::uint32_t written = 0;
  // The capacity counts characters of the destination type, not bytes: a 5-byte name converted to
  // UTF-16 gets 12 bytes, which is 6 units, five and a terminator.
  std::uint32_t cap = m_nNameType == STR_UTF16 ? length + 1 : 2 * length + 1;
  std::int32_t rc = m_pStrings->Convert(type, name, length, converted, cap, &written);
  // The converted length is the one to compare, since the same text differs in length between the
  // forms: "é" is two bytes in UTF-8 but one UTF-16 unit.
  std::uint32_t result = rc != 0                      ? ZYNK_ERR_BAD_STRING_TYPE
                         : written != m_nNameLength   ? ZYNK_ERR_NOT_FOUND
                                                      : m_pStrings->MatchnMask(m_nNameType, converted, m_pName, written, 1);
  free(converted);
  return result;
}

std::uint32_t CFSObject::GetParentId(std::uint32_t) { return 0xFFFFFFFF; }

const void* CFSObject::GetLinkName(std::uint32_t, STRType* type, std::uint32_t* length) {
  return GetName(type, false, length);
}

// Without driver support the list of names is empty and the call succeeds, while reading, setting
// or removing one is answered as not implemented.
std::uint32_t CFSObject::ListEaNames(void*, std::uint32_t, std::uint32_t* length) {
  if (length != nullptr) *length = 0;
  return 0;
}
std::uint32_t CFSObject::GetEa(const void*, std::uint32_t, void*, std::uint32_t, std::uint32_t*) {
  return ZYNK_ERR_NOT_IMPLEMENTED;
}
std::uint32_t CFSObject::SetEa(const void*, std::uint32_t, const void*, std::uint32_t, std::uint32_t) {
  return ZYNK_ERR_NOT_IMPLEMENTED;
}
std::uint32_t CFSObject::RemoveEa(const void*, std::uint32_t) { return ZYNK_ERR_NOT_IMPLEMENTED; }

// Only records the parent; the object is in no list until AddOpenChild. A failure can leave the
// type, parent and long name set, which the destructor copes with.
std::uint32_t CFSObject::Init(CFSObject* parent, STRType nameType, const void* name, std::uint32_t objectType,
                              std::uint32_t nameLength, STRType shortType, const void* shortName,
                              std::uint32_t shortLength) {
  if (objectType != OBJECT_DIR && objectType != OBJECT_FILE) return ZYNK_ERR_BAD_OBJECT_TYPE;
  m_nObjectType = objectType;
  m_pParent = parent;
  std::uint32_t rc = SetName(nameType, name, nameLength);
  if (rc == 0) rc = SetShortName(shortType, shortName, shortLength);
  return rc;
}

// Stores a terminated copy; length 0xFFFFFFFF means the name is zero-terminated and gets measured.
// Refused arguments leave the old name in place, but a failed allocation leaves the object with
// none. The old copy is freed before the new one is made, so the argument must not point into it.
std::uint32_t CFSObject::SetName(STRType type, const void* name, std::uint32_t length) {
  std::uint32_t cs = GetCharSize(type);
  if (cs == 0) return ZYNK_ERR_BAD_STRING_TYPE;
  if (name == nullptr) return ZYNK_ERR_BAD_PARAMETERS;
  if (length == 0xFFFFFFFF) length = m_pStrings->strlen(type, name);
  if (length > 256) return ZYNK_ERR_NAME_LENGTH;
  free(m_pName);
  m_pName = nullptr;
  m_nNameType = STRType(0);
  m_nNameLength = 0;
  // With at most 256 characters the size peaks at 257 * 2 = 514 bytes, so it cannot overflow.
  auto* buf = static_cast<unsigned char*>(malloc((length + 1) * cs));
  if (buf == nullptr) return ZYNK_ERR_NO_MEMORY;
  std::memcpy(buf, name, std::size_t(length) * cs);
  std::memset(buf + std::size_t(length) * cs, 0, cs);
  m_pName = buf;
  m_nNameType = type;
  m_nNameLength = length;
  return 0;
}

// A short name is optional: an invalid type, a null pointer or more than 12 characters clears it
// and still answers 0, so Init succeeds without one. Only a failed allocation is an error.
std::uint32_t CFSObject::SetShortName(STRType type, const void* name, std::uint32_t length) {
  free(m_pShortName);
  m_pShortName = nullptr;
  m_nShortType = STRType(0);
  m_nShortLength = 0;
  std::uint32_t cs = GetCharSize(type);
  if (cs == 0 || name == nullptr) return 0;
  if (length == 0xFFFFFFFF) length = m_pStrings->strlen(type, name);
  if (length > 12) return 0;
  auto* buf = static_cast<unsigned char*>(malloc((length + 1) * cs));
  if (buf == nullptr) return ZYNK_ERR_NO_MEMORY;
  std::memcpy(buf, name, std::size_t(length) * cs);
  std::memset(buf + std::size_t(length) * cs, 0, cs);
  m_pShortName = buf;
  m_nShortType = type;
  m_nShortLength = length;
  return 0;
}

// The pointer still belongs to the object and dies with the next SetName, SetShortName or Detach.
// A missing name gives null, type 0 and length 0.
const void* CFSObject::GetName(STRType* type, bool shortName, std::uint32_t* length) const {
  const void* p = shortName ? m_pShortName : m_pName;
  if (type != nullptr) *type = p == nullptr ? STRType(0) : (shortName ? m_nShortType : m_nNameType);
  if (length != nullptr) *length = p == nullptr ? 0 : (shortName ? m_nShortLength : m_nNameLength);
  return p;
}

// Builds the path from the root down by recursion and returns its length in bytes without the
// terminator, even when the buffer is null or too small. A file "a.txt" in "docs" needs 5 + 5 + 1
// = 11 bytes, "/docs/a.txt", so a 12-byte buffer is filled and an 11-byte one is left untouched.
std::uint32_t CFSObject::GetFullName(char* buffer, std::uint32_t size) const {
  STRType type = m_nNameType;
  const void* name = m_pName;
  std::uint32_t nameLength = m_nNameLength;
  if (name == nullptr) {
    type = m_nShortType;
    name = m_pShortName;
    nameLength = m_nShortLength;
  }
  // An object without a parent or without a usable name ends the climb and counts as the root.
  if (m_pParent == nullptr || (type != STR_CHAR && type != STR_UTF16) || name == nullptr) {
    if (buffer != nullptr && size >= 2) std::memcpy(buffer, "/", 2);
    return 1;
  }
  std::uint32_t own = nameLength;
  if (type == STR_UTF16) {
    // The UTF-8 length is known only after converting, so a trial run into scratch memory measures
    // it. If that memory is refused, four bytes per unit stands as an upper bound and the returned
    // length may be too large.
    own = 4 * nameLength;
    std::uint32_t scratchSize = 4 * nameLength + 1;
    auto* scratch = static_cast<char*>(m_pMemoryManager->Malloc(scratchSize));
    if (scratch != nullptr) {
      std::uint32_t written = 0;
      m_pStrings->Convert(STR_UTF16, name, nameLength, scratch, scratchSize, &written);
      own = written;
      m_pMemoryManager->Free(scratch);
    }
  }
  const bool dir = m_nObjectType == OBJECT_DIR;
  if (dir) ++own;
  // This level's bytes are set aside before the parent writes, so the ancestors cannot use up the
  // space its name needs.
  std::uint32_t room = size > own ? size - own : 0;
  std::uint32_t parentLength = m_pParent->GetFullName(buffer, room);
  if (buffer != nullptr && room > parentLength) {
    char* at = buffer + parentLength;
    std::uint32_t nameBytes = dir ? own - 1 : own;
    if (type == STR_CHAR) {
      std::memcpy(at, name, nameBytes);
    } else {
      std::uint32_t written = 0;
      m_pStrings->Convert(STR_UTF16, name, nameLength, at, nameBytes + 1, &written);
      nameBytes = written;
    }
    if (dir) at[nameBytes++] = '/';
    at[nameBytes] = 0;
  }
  return parentLength + own;
}

// Places newObject directly in front of this object. The former predecessor's m_pNext is not
// touched, so this has to be the head of its list, as it is in AddOpenChild.
void CFSObject::LinkAfter(CFSObject* newObject) {
  newObject->m_pNext = this;
  newObject->m_pPrev = m_pPrev;
  m_pPrev = newObject;
}

// Joins the neighbours but keeps the object's own links, which Detach still needs to move the
// parent's head.
void CFSObject::RemoveFromList(CFSObject* object) {
  if (object->m_pPrev != nullptr) object->m_pPrev->m_pNext = object->m_pNext;
  if (object->m_pNext != nullptr) object->m_pNext->m_pPrev = object->m_pPrev;
}

std::uint32_t CDir::OpenObject(STRType type, const void* name, std::uint32_t length, CFSObject** out,
                               t_FileInfo* info) {
  std::uint32_t rc = OpenFile(type, name, length, out);
  // Only "not found" leads on to the directory attempt; any other error of OpenFile is returned as
  // it is.
  if (rc == ZYNK_ERR_NOT_FOUND) rc = OpenDir(type, name, length, out);
  if (rc == 0 && info != nullptr) rc = (*out)->GetInfo(info);
  return rc;
}

// The child is looked up by address before it is used, so a pointer that is not in the list gets
// ZYNK_ERR_NO_ENTRY without being read. Reference counts are not consulted here; that is up to the
// caller.
std::uint32_t CDir::CloseDir(CFSObject* child) {
  CFSObject* p = m_pOpenDirs;
  while (p != nullptr && p != child) p = p->m_pNext;
  if (p == nullptr) return ZYNK_ERR_NO_ENTRY;
  auto* dir = static_cast<CDir*>(child);
  // Each successful close moves the head on, so the loop ends with an empty list. A refusal leaves
  // this child open with whatever it still holds.
  while (dir->m_pOpenFiles != nullptr) {
    if (dir->CloseFile(dir->m_pOpenFiles) != 0) return ZYNK_ERR_CANT_CLOSE_SEARCHES;
  }
  while (dir->m_pOpenDirs != nullptr) {
    if (dir->CloseDir(dir->m_pOpenDirs) != 0) return ZYNK_ERR_CANT_CLOSE_SEARCHES;
  }
  // Called while the object is still whole, so a driver's override of Detach runs; from the
  // destructor only the base version would.
  child->Detach();
  delete child;
  return 0;
}

std::uint32_t CDir::CloseFile(CFSObject* child) {
  CFSObject* p = m_pOpenFiles;
  while (p != nullptr && p != child) p = p->m_pNext;
  if (p == nullptr) return ZYNK_ERR_NO_ENTRY;
  child->Detach();
  // The base Detach has already freed the names and links, so an override of ReleaseFile cannot
  // use them; type and parent are still set.
  ReleaseFile(child);
  delete child;
  return 0;
}

std::uint32_t CDir::CreateLink(CFSObject*, STRType, const void*, std::uint32_t) { return ZYNK_ERR_NOT_IMPLEMENTED; }

// CompareName is virtual, so each driver's own case rule decides. Any nonzero answer, errors
// included, counts as no match.
CFSObject* CDir::FindOpenChild(STRType type, const void* name, std::uint32_t length, int which) {
  if (which <= 0) {
    for (CFSObject* p = m_pOpenFiles; p != nullptr; p = p->m_pNext) {
      if (p->CompareName(type, name, length) == 0) return p;
    }
  }
  if (which != 0) {
    for (CFSObject* p = m_pOpenDirs; p != nullptr; p = p->m_pNext) {
      if (p->CompareName(type, name, length) == 0) return p;
    }
  }
  return nullptr;
}

// Lists the directory with the mask "*" and skips "." and "..", so a directory holding only those
// two is empty. The outputs are written only on success.
std::uint32_t CDir::CountEntries(bool* empty, std::uint32_t* directories, std::uint32_t* files) {
  auto* info = static_cast<t_FileInfo*>(malloc(sizeof(t_FileInfo)));
  if (info == nullptr) return ZYNK_ERR_NO_MEMORY;
  CEnum* e = nullptr;
  std::uint32_t rc = OpenEnum(STR_CHAR, "*", 1, &e);
  if (rc != 0) {
    free(info);
    return rc;
  }
  std::uint32_t dirs = 0, plain = 0;
  bool isEmpty = true;
  for (;;) {
    rc = GetNextEntry(e, info);
    if (rc != 0) break;
    bool dot = false;
    if (info->strType == STR_CHAR) {
      dot = (info->name[0] == '.' && info->name[1] == 0) ||
            (info->name[0] == '.' && info->name[1] == '.' && info->name[2] == 0);
    } else if (info->strType == STR_UTF16) {
      std::uint16_t u0 = zbits::GetLE16(info->name), u1 = zbits::GetLE16(info->name + 2),
                    u2 = zbits::GetLE16(info->name + 4);
      dot = (u0 == '.' && u1 == 0) || (u0 == '.' && u1 == '.' && u2 == 0);
    } else {
      rc = ZYNK_ERR_BAD_PARAMETERS;
      break;
    }
    if (dot) continue;
    isEmpty = false;
    // When only emptiness is asked for, the first real entry settles it and the rest of the
    // listing is not read.
    if (directories == nullptr && files == nullptr) break;
    if (info->attributes & FILE_ATTR_DIRECTORY) ++dirs; else ++plain;
  }
  delete e;
  free(info);
  // "Not found" is the normal end of a listing, and 0 means the loop stopped early on purpose;
  // other codes are failures.
  if (rc != 0 && rc != ZYNK_ERR_NOT_FOUND) return rc;
  if (empty != nullptr) *empty = isEmpty;
  if (directories != nullptr) *directories = dirs;
  if (files != nullptr) *files = plain;
  return 0;
}

std::uint32_t CDir::Close(CFSObject* child) {
  if (child == nullptr) return ZYNK_ERR_BAD_PARAMETERS;
  return child->GetObjectType() == OBJECT_DIR ? CloseDir(child) : CloseFile(child);
}

void CDir::CloseChildren() {
  while (m_pOpenFiles != nullptr) {
    // A child that refuses to close stays at the head, so going on would try it again without end.
    if (CloseFile(m_pOpenFiles) != 0) break;
  }
  while (m_pOpenDirs != nullptr) {
    if (CloseDir(m_pOpenDirs) != 0) break;
  }
}

// The child must have its type set and be in no list. Opening a and then b gives the order b, a.
void CDir::AddOpenChild(CFSObject* child) {
  CFSObject*& head = child->GetObjectType() == OBJECT_FILE ? m_pOpenFiles : m_pOpenDirs;
  if (head != nullptr) head->LinkAfter(child);
  head = child;
}

// Climbs the parent pointers, starting with this directory itself, so a folder that names itself
// as its child is caught at the first step.
std::uint32_t CDir::RefuseAncestor(std::uint32_t id) {
  if (id == 0) return 0;
  for (CFSObject* p = this; p != nullptr; p = p->GetParent()) {
    if (p->GetId() == id) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  }
  return 0;
}

bool IsDotName(const std::uint8_t* name, std::uint32_t length) {
  return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

bool IsUsablePathName(const char* name, std::uint64_t length) {
  if (name == nullptr || length == 0 || name[0] == '/' || std::memchr(name, 0, length) != nullptr) return false;
  const std::size_t n = std::size_t(length);
  std::size_t start = 0;
  // Running one step past the last byte lets the end of the name close the final part, so "a/.."
  // is refused although no "/" follows.
  for (std::size_t i = 0; i <= n; ++i) {
    if (i < n && name[i] == '\\') return false;
    if (i == n || name[i] == '/') {
      const std::size_t len = i - start;
      // An empty last part can only follow a trailing "/": for "docs/" both i and start are 5.
      // "a//b" has its empty part earlier and is refused.
      if (i == n && len == 0) break;  // the folder mark
      if (len == 0 || (len == 1 && name[start] == '.') || (len == 2 && name[start] == '.' && name[start + 1] == '.')) {
        return false;
      }
      start = i + 1;
    }
  }
  return true;
}

// Brings the given name to UTF-8 and compares bytes, without folding case. An object whose long
// name is stored as UTF-16 does not match.
std::uint32_t CompareExactName(const CFSObject* object, STRType type, const void* name, std::uint32_t length) {
  if (name == nullptr || length == 0) return ZYNK_ERR_BAD_PARAMETERS;
  char bytes[1024];
  std::uint32_t n = 0;
  if (type == STR_CHAR) {
    // SetName keeps at most 256 characters, so a byte string too long for this buffer could not
    // equal a stored name anyway.
    if (length > sizeof bytes) return ZYNK_ERR_NOT_FOUND;
    std::memcpy(bytes, name, length);
    n = length;
  } else if (type == STR_UTF16) {
    const int k = Utf16ToUtf8(bytes, sizeof bytes, static_cast<const std::uint16_t*>(name), length);
    if (k < 0) return ZYNK_ERR_NOT_FOUND;
    n = std::uint32_t(k);
  } else {
    return ZYNK_ERR_NOT_FOUND;
  }
  STRType own = STRType(0);
  std::uint32_t ownLength = 0;
  const void* text = object->GetName(&own, false, &ownLength);
  // Equal lengths are required first, so "ab" does not match "abc" and memcmp stays within the
  // stored name.
  if (text == nullptr || own != STR_CHAR || ownLength != n) return ZYNK_ERR_NOT_FOUND;
  return std::memcmp(text, bytes, n) == 0 ? 0u : std::uint32_t(ZYNK_ERR_NOT_FOUND);
}

std::uint32_t CFile::MapClusters(const std::uint64_t*, bool, std::uint32_t*, std::uint64_t*) {
  return ZYNK_ERR_NOT_IMPLEMENTED;
}
std::uint32_t CFile::ExchangeData(CFSObject*) { return ZYNK_ERR_NOT_IMPLEMENTED; }

}  // namespace ZYNK
