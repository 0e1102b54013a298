#pragma once
// NTFS directories: lookups, creation, removal, renames and links.
#include <cstdint>

#include "ZYNK_SDK/src/api/CStrings.h"
#include "ZYNK_SDK/src/api/FSObjects.h"
#include "ZYNK_SDK/src/ntfs2/NtfsIndex.h"

namespace ZYNK {

class CNtfsFS;
class CNtfsFileRecord;

// The names a rename has just added (a long name and its DOS name, or
// none), which the removal of the old ones leaves alone.
struct t_NameList {
  const std::uint16_t* name[2];
  std::uint32_t length[2];
  std::uint16_t dos[13];
};

class CNtfsDir : public CDir {
 public:
  CNtfsDir(CNtfsFS* volume);
  ~CNtfsDir() override;

  // Opens the directory on a record (the root: no parent).
  std::uint32_t Open(CFSObject* parent, std::uint32_t number);

  std::uint32_t GetInfo(t_FileInfo* info) override;
  std::uint32_t SetInfo(const t_FileInfo* info, std::uint32_t fieldMask) override;
  std::uint32_t GetId() override { return m_nRecord; }
  std::uint32_t Flush(bool release) override;
  std::uint32_t CompareName(STRType type, const void* name, std::uint32_t length) override;

  std::uint32_t OpenDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t CreateDir(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t CreateFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t Delete(STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t OpenFile(STRType type, const void* name, std::uint32_t length, CFSObject** out) override;
  std::uint32_t OpenEnum(STRType type, const void* mask, std::uint32_t maskLength, CEnum** out) override;
  std::uint32_t GetNextEntry(CEnum* e, t_FileInfo* info) override;
  std::uint32_t GetEntryInfo(STRType type, const void* name, std::uint32_t length, t_FileInfo* info) override;
  std::uint32_t SetEntryInfo(STRType type, const void* name, std::uint32_t length, const t_FileInfo* info,
                             std::uint32_t fieldMask) override;
  std::uint32_t Rename(STRType type, const void* oldName, std::uint32_t oldLength, STRType newType,
                       CFSObject* target, const void* newName, std::uint32_t newLength) override;
  std::uint32_t GetIdByName(STRType type, const void* name, std::uint32_t length, std::uint32_t* number) override;

  // The entry of a name (any string type); 0xA000010E when absent.
  std::uint32_t Lookup(STRType type, const void* name, std::uint32_t length, CNtfsIndex::t_Entry* entry);
  std::uint32_t FillNames(const CNtfsIndex::t_Entry& entry, int mode, t_FileInfo* info);
  CNtfsIndex* GetIndex() const { return m_pIndex; }
  CNtfsFS* GetVolume() const { return m_pVolume; }

 private:
  std::uint32_t OpenChild(const CNtfsIndex::t_Entry& entry, bool directory, CFSObject** out);
  std::uint32_t CreateObject(STRType type, const void* name, std::uint32_t length, bool directory, CFSObject** out);
  // Adds a $FILE_NAME naming this directory to a record and the entry for
  // it to this index.
  // With `dosName`, on a volume that keeps DOS names, the name gets its
  // 8.3 partner (or is its own, namespace 3).
  std::uint32_t AddName(CNtfsFileRecord* record, const std::uint16_t* name, std::uint32_t length, bool directory,
                        bool dosName, t_NameList* added = nullptr);
  // The namespace of a long name (3: its own 8.3 name; 1: `dos` is its
  // partner, unique in this folder; 0: no DOS name).
  std::uint8_t MakeDosName(const std::uint16_t* name, std::uint32_t n, std::uint16_t* dos, std::uint32_t* dosLength);
  // Takes a name of a record out of this directory: the index entry and the
  // record's $FILE_NAME (with its DOS partner).
  std::uint32_t RemoveName(CNtfsFileRecord* record, const std::uint16_t* name, std::uint32_t length,
                           const t_NameList* keep = nullptr);
  std::uint32_t FreeFile(CNtfsFileRecord* record);

 public:
  std::uint32_t CreateLink(CFSObject* existing, STRType type, const void* name, std::uint32_t length) override;
  std::uint32_t GetSequence() const { return m_nSequence; }
  std::uint32_t ListEaNames(void* buffer, std::uint32_t size, std::uint32_t* length) override;
  std::uint32_t GetEa(const void* name, std::uint32_t nameLength, void* buffer, std::uint32_t size,
                      std::uint32_t* length) override;
  std::uint32_t SetEa(const void* name, std::uint32_t nameLength, const void* value, std::uint32_t valueLength,
                      std::uint32_t flags) override;
  std::uint32_t RemoveEa(const void* name, std::uint32_t nameLength) override;

 public:
  // Listing positions remembered after an enumerator closes, so that a host
  // that reopens a listing at position n resumes near it.
  void SavePosition(class CNtfsDirEnum* e);
  void SeekEnum(class CNtfsDirEnum* e, std::uint32_t position);
  void TrimCache() override;

 private:
  struct t_PositionSlot {
    std::uint32_t stamp, position;
    std::uint16_t* name;
    std::uint32_t length;
  } m_positions[8] = {};

  CNtfsFS* m_pVolume;
  std::uint32_t m_nRecord = 0;
  std::uint16_t m_nSequence = 0;
  CNtfsIndex* m_pIndex = nullptr;
};

// A host name as UTF-16 units; 206 for names of 256 characters or more.
std::uint32_t ToUnits(CStrings* strings, STRType type, const void* name, std::uint32_t length, std::uint16_t* units,
                      std::uint32_t* count);

}  // namespace ZYNK
