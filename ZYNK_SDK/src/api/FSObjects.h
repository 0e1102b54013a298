#pragma once
// Base classes of every file-system driver: the mounted volume, the open
// objects (directories and files) and the enumerator of a listing. A volume
// keeps a tree of open objects; each open directory lists its open files and
// open subdirectories, newest first, and one name opened twice gives one
// shared object.
#include <cstdint>

#include "ZYNK_SDK/src/api/CRWBlock.h"
#include "ZYNK_SDK/src/api/CStrings.h"
#include "ZYNK_SDK/src/api/CTime.h"
#include "ZYNK_SDK/src/api/FileInfo.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"

namespace ZYNK {

enum VolumeState : std::uint32_t {
  VOLUME_STATE_UNCHANGED = 0,
  VOLUME_STATE_DIRTY = 1,
  VOLUME_STATE_CLEAN = 2,
};

enum : std::uint32_t {
  OBJECT_DIR = 1,
  OBJECT_FILE = 2,
};

class CFSObject;
class CEnum;

// Memory helpers of driver objects: everything goes to the object's manager.
class CDriverObject : public CMemBased {
 public:
  using CMemBased::CMemBased;
  void* malloc(std::uint32_t n) { return m_pMemoryManager->Malloc(n); }
  void* calloc(std::uint32_t count, std::uint32_t size);
  void free(void* p) {
    if (p != nullptr) m_pMemoryManager->Free(p);
  }
};

class CFileSystem : public CDriverObject {
 public:
  CFileSystem(CMemoryManager* manager, CStrings* strings, CTime* time)
      : CDriverObject(manager), m_pStrings(strings), m_pTime(time) {}
  ~CFileSystem() override = default;

  virtual std::uint32_t Mount(CRWBlock* block, std::uint32_t options) = 0;
  virtual std::uint32_t OpenRoot() = 0;
  // Deletes the root object.
  virtual std::uint32_t CloseRoot();
  virtual std::uint32_t Flush() = 0;
  virtual std::uint32_t GetVolumeInfo(std::uint64_t& freeClusters, std::uint64_t& totalClusters,
                                      std::uint32_t& clusterSize, unsigned char* serial, STRType labelType,
                                      void* label, std::uint32_t labelSize, VolumeState* state,
                                      std::uint32_t* bytesPerSector) = 0;
  virtual std::uint32_t SetVolumeInfo(const unsigned char* serial, STRType labelType, const void* label,
                                      VolumeState state) = 0;
  virtual std::uint32_t FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                                    std::uint32_t outSize, std::uint32_t* returned) = 0;
  // Base: the strings service's strncasecmp or strncmp over n characters.
  virtual bool CompareNames(STRType type, const void* a, const void* b, std::uint32_t n, bool caseInsensitive);
  // Base: not offered.
  virtual std::uint32_t OpenById(std::uint32_t number, CFSObject** out);

  CFSObject* GetRoot() const { return m_pRoot; }
  CFSObject* GetCurrentDir() const { return m_pCurrentDir; }
  void SetCurrentDir(CFSObject* dir) { m_pCurrentDir = dir; }
  CStrings* GetStrings() const { return m_pStrings; }
  CTime* GetTime() const { return m_pTime; }

 protected:
  CFSObject* m_pRoot = nullptr;
  CFSObject* m_pCurrentDir = nullptr;
  CStrings* m_pStrings;
  CTime* m_pTime;
};

class CFSObject : public CDriverObject {
 public:
  CFSObject(CMemoryManager* manager, CStrings* strings) : CDriverObject(manager), m_pStrings(strings) {}
  // Unlinks the object and frees its names.
  ~CFSObject() override;

  // Base: leaves the sibling list (moving the parent's head) and frees the names.
  virtual void Detach();
  // 0 when the name equals the long name (case rules of MatchMask exact).
  virtual std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length);
  virtual std::uint32_t GetInfo(t_FileInfo* info) = 0;
  virtual std::uint32_t SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) = 0;
  virtual std::uint32_t GetId() = 0;
  // Base: 0xFFFFFFFF.
  virtual std::uint32_t GetParentId(std::uint32_t n);
  // Base: the long name for any n.
  virtual const void* GetLinkName(std::uint32_t n, STRType* type, std::uint32_t* length);
  virtual std::uint32_t Flush(bool release) = 0;
  virtual std::uint32_t ListEaNames(void* buffer, std::uint32_t size, std::uint32_t* length);
  virtual std::uint32_t GetEa(const void* name, std::uint32_t nameLength, void* buffer, std::uint32_t size,
                              std::uint32_t* length);
  virtual std::uint32_t SetEa(const void* name, std::uint32_t nameLength, const void* value,
                              std::uint32_t valueLength, std::uint32_t flags);
  virtual std::uint32_t RemoveEa(const void* name, std::uint32_t nameLength);
  virtual void TrimCache() {}

  std::uint32_t Init(CFSObject* parent, STRType nameType, const void* name, std::uint32_t objectType,
                     std::uint32_t nameLength, STRType shortType, const void* shortName,
                     std::uint32_t shortLength);
  std::uint32_t SetName(STRType type, const void* name, std::uint32_t length);
  std::uint32_t SetShortName(STRType type, const void* name, std::uint32_t length);
  const void* GetName(STRType* type, bool shortName, std::uint32_t* length) const;
  std::uint32_t GetFullName(char* buffer, std::uint32_t size) const;
  void LinkAfter(CFSObject* newObject);
  void RemoveFromList(CFSObject* object);

  CFSObject* GetParent() const { return m_pParent; }
  CFSObject* GetNext() const { return m_pNext; }
  std::uint32_t GetObjectType() const { return m_nObjectType; }
  std::uint32_t GetRefCount() const { return m_nRefCount; }
  void AddRef() { ++m_nRefCount; }
  void ReleaseRef() {
    if (m_nRefCount > 0) --m_nRefCount;
  }
  void SetRefCount(std::uint32_t n) { m_nRefCount = n; }
  CStrings* GetStrings() const { return m_pStrings; }

 protected:
  CFSObject* m_pNext = nullptr;
  CFSObject* m_pPrev = nullptr;
  CFSObject* m_pParent = nullptr;
  STRType m_nNameType = STRType(0);
  void* m_pName = nullptr;
  std::uint32_t m_nNameLength = 0;
  STRType m_nShortType = STRType(0);
  void* m_pShortName = nullptr;
  std::uint32_t m_nShortLength = 0;
  std::uint32_t m_nRefCount = 0;
  std::uint32_t m_nObjectType = 0;
  CStrings* m_pStrings;

  friend class CDir;
};

class CEnum : public CDriverObject {
 public:
  explicit CEnum(CMemoryManager* manager) : CDriverObject(manager) {}
  ~CEnum() override = default;
  virtual std::uint32_t GetPosition() { return m_nPosition; }
  virtual void SetPosition(std::uint32_t position) { m_nPosition = position; }
  virtual void Reset() { m_nPosition = 0; }

 protected:
  std::uint32_t m_nPosition = 0;
};

// The name other drivers' documents give the enumerator base.
using CDirEnum = CEnum;

class CDir : public CFSObject {
 public:
  CDir(CMemoryManager* manager, CStrings* strings) : CFSObject(manager, strings) {}
  ~CDir() override = default;

  // Opens the child as a file, or as a directory when no file has the name.
  virtual std::uint32_t OpenObject(STRType type, const void* name, std::uint32_t length, CFSObject** out,
                                   t_FileInfo* info);
  virtual std::uint32_t OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) = 0;
  // Closes the child's open files and subdirectories, then the child.
  virtual std::uint32_t CloseDir(CFSObject* child);
  virtual std::uint32_t CloseFile(CFSObject* child);
  virtual std::uint32_t CreateDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) = 0;
  virtual std::uint32_t CreateFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) = 0;
  virtual std::uint32_t Delete(STRType type, const void* name, std::uint32_t length) = 0;
  virtual std::uint32_t CreateLink(CFSObject* existing, STRType type, const void* path, std::uint32_t length);
  virtual std::uint32_t OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) = 0;
  virtual std::uint32_t OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) = 0;
  // 0xA000010E at the end of the listing.
  virtual std::uint32_t GetNextEntry(CEnum* e, t_FileInfo* info) = 0;
  virtual std::uint32_t GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) = 0;
  virtual std::uint32_t SetEntryInfo(STRType type, const void* name, std::uint32_t length,
                                     const t_FileInfo* info, std::uint32_t fieldMask) = 0;
  virtual std::uint32_t Rename(STRType type, const void* oldName, std::uint32_t oldLength, STRType newType,
                               CFSObject* target, const void* newName, std::uint32_t newLength) = 0;
  virtual std::uint32_t GetIdByName(STRType type, const void* name, std::uint32_t length,
                                    std::uint32_t* number) = 0;
  // which 0: files only; positive: subdirectories only; negative: files first.
  virtual CFSObject* FindOpenChild(STRType type, const void* name, std::uint32_t length, int which);
  virtual std::uint32_t CountEntries(bool* empty, std::uint32_t* directories, std::uint32_t* files);

  // Releases what a driver holds for a file before its object is deleted.
  virtual void ReleaseFile(CFSObject* child) {}

  std::uint32_t Close(CFSObject* child);
  // Closes every open file and subdirectory (as a directory's destructor
  // does before it goes); stops at the first that cannot be closed.
  void CloseChildren();
  // Puts a newly opened child at the head of its list.
  void AddOpenChild(CFSObject* child);
  CFSObject* GetOpenFiles() const { return m_pOpenFiles; }
  CFSObject* GetOpenDirs() const { return m_pOpenDirs; }
  bool HasOpenChildren() const { return m_pOpenFiles != nullptr || m_pOpenDirs != nullptr; }
  // 0, or the "damaged" answer when this directory or one of its ancestors
  // has the id: a folder that is its own ancestor would make a tree without
  // end. Id 0 stands for none and is never refused.
  std::uint32_t RefuseAncestor(std::uint32_t id);
  void SetOpenMode(int mode) { m_nOpenMode = mode; }
  int GetOpenMode() const { return m_nOpenMode; }

 protected:
  CFSObject* m_pOpenFiles = nullptr;
  CFSObject* m_pOpenDirs = nullptr;
  int m_nOpenMode = 1;

  friend class CFSObject;
};

class CFile : public CFSObject {
 public:
  CFile(CMemoryManager* manager, CStrings* strings) : CFSObject(manager, strings) {}
  ~CFile() override = default;

  virtual std::uint32_t GetSize(std::uint64_t* size, std::uint64_t* validSize) = 0;
  virtual std::uint32_t SetSize(const std::uint64_t* size, const std::uint64_t* validSize) = 0;
  virtual std::uint32_t Read(const std::uint64_t* position, std::uint32_t* done, void* buffer,
                             std::uint32_t length) = 0;
  virtual std::uint32_t Write(const std::uint64_t* position, std::uint32_t* done, const void* data,
                              std::uint32_t length) = 0;
  virtual std::uint32_t MapClusters(const std::uint64_t* vcn, bool allocate, std::uint32_t* length,
                                    std::uint64_t* lcn);
  virtual std::uint32_t ExchangeData(CFSObject* other);
};

// 0 when a name of either string type is, byte for byte, the object's long
// name (a byte string in UTF-8): the rule of the case-sensitive file
// systems. 0xA000010E otherwise.
std::uint32_t CompareExactName(const CFSObject* object, STRType type, const void* name, std::uint32_t length);

// Whether a name is "." or "..": the driver instance resolves them itself,
// so no listing holds them and no lookup opens them.
bool IsDotName(const std::uint8_t* name, std::uint32_t length);

// Whether `length` bytes read from a medium or an archive may be used as a
// path: not empty or absolute, no empty, "." or ".." part, no NUL, no
// backslash (which other systems take for a separator). A trailing "/"
// marks a folder entry.
bool IsUsablePathName(const char* name, std::uint64_t length);

// Times shared by the Unix-style file systems: seconds since 1970 and back.
constexpr std::uint64_t UnixToFileTime(std::uint32_t seconds) {
  return (std::uint64_t(seconds) + 11644473600ULL) * 10000000ULL;
}
constexpr std::uint32_t FileTimeToUnix(std::uint64_t value) {
  std::uint64_t s = value / 10000000ULL;
  return s <= 11644473600ULL ? 0 : std::uint32_t(s - 11644473600ULL);
}

}  // namespace ZYNK
