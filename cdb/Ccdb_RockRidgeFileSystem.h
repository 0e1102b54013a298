#pragma once
// ISO 9660 whose records carry SUSP/Rock Ridge entries: an NM alternate name,
// a PX attributes entry (or the caller's first entry) and the caller's further
// entries (TF times, SL link targets...). The root's "." record announces
// SUSP (SP) and Rock Ridge (ER); entries that do not fit a 255-byte record
// move to a continuation area (CE).
#include <string>
#include <vector>

#include "cdb/Ccdb_ISO9660FileSystem.h"

class Ccdb_RockRidgeTreeNode : public Ccdb_ISO9660TreeNode {
 public:
  // first/second: one or more complete SUSP entries each (may be empty).
  Ccdb_RockRidgeTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden, Ccdb_ContentReader* reader,
                         const void* date7, const char* isoIdentifier, const std::string& longName,
                         const std::vector<uint8_t>& first, const std::vector<uint8_t>& second, uint32_t location,
                         uint32_t dataLength, bool isRoot = false);

  void GetDirectoryRecord(uint8_t* buffer) override;
  uint32_t GetDirectoryRecordLength() override;
  uint32_t GetDotRecordLength(int which) override;
  void GetDotRecord(uint8_t* buffer, int which) override;
  uint32_t GetContinuationLength() override { return static_cast<uint32_t>(m_cont.size()); }
  void GetContinuation(uint8_t* buffer) override;

  const std::string& LongName() const { return m_longName; }
  const std::vector<uint8_t>& FirstEntry() const { return m_first; }
  const std::vector<uint8_t>& SecondEntry() const { return m_second; }

 private:
  // Splits the entries between the record and the continuation area.
  int32_t Layout();
  std::vector<uint8_t> DotEntries() const;

  std::string m_longName;
  std::vector<uint8_t> m_first;
  std::vector<uint8_t> m_second;
  bool m_isRoot = false;
  std::vector<uint8_t> m_inline;  // entries in the record, CE last when used
  std::vector<uint8_t> m_cont;    // continuation area
  bool m_hasCe = false;
};

class Ccdb_RockRidgeFileSystem : public Ccdb_ISO9660FileSystem {
 public:
  Ccdb_RockRidgeFileSystem(int longNames, const void* rootDate7, int createRoot, CDB_NOTIFY_CALLBACK notify);

  int32_t ImportDirectoryEntry(const uint8_t* record, int joliet, Ccdb_ContentReader* reader,
                               Ccdb_BaseTreeNode** out) override;
  // The ISO 9660 identifier is stored unchanged: the caller supplies a valid
  // one (TruncateName gives it). Entries are one or more SUSP entries.
  int32_t CreateRockRidgeTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader, const void* date7,
                                  const char* isoIdentifier, const std::string& longName,
                                  const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                                  Ccdb_RockRidgeTreeNode** out, uint32_t location = 0, uint32_t dataLength = 0);

 protected:
  bool WantsSystemUse() const override { return true; }
};

// Rock Ridge entries for callers.
std::vector<uint8_t> CdbRrMakePx(uint32_t mode, uint32_t links, uint32_t uid, uint32_t gid);
// Modify, access and attribute-change times as 7-byte ISO 9660 dates.
std::vector<uint8_t> CdbRrMakeTf(const uint8_t* modify7, const uint8_t* access7, const uint8_t* change7);
// SL entries for a link target (several when the target is long).
std::vector<uint8_t> CdbRrMakeSl(const std::string& target);
// The default PX entry of a kind of node.
std::vector<uint8_t> CdbRrDefaultPx(int isDirectory);

// What a reader makes of one record's System Use area (entries in the record
// and in the continuation areas it points to).
struct CdbRrInfo {
  bool hasName = false;
  std::string name;
  bool hasPx = false;
  uint32_t mode = 0, links = 0, uid = 0, gid = 0;
  bool hasMtime = false;
  uint8_t mtime[7] = {};
  bool isSymlink = false;
  std::string target;
  std::vector<uint8_t> tfEntry;  // the TF entry as found
};
