#pragma once
// ECMA-119 (ISO 9660) image: system area, volume descriptors (with El Torito
// boot records when asked), directory extents, L and M path tables, file data.
#include <string>
#include <unordered_set>
#include <vector>

#include "cdb/Ccdb_BaseFileSystem.h"

// Base of the ISO 9660 and Joliet nodes: an identifier and an extent.
class Ccdb_CommonTreeNode : public Ccdb_BaseTreeNode {
 public:
  Ccdb_CommonTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden, Ccdb_ContentReader* reader)
      : Ccdb_BaseTreeNode(owner, isDirectory, hidden, reader) {}

  uint32_t GetLocation() override { return m_location; }
  void SetLocation(uint32_t lba) override { m_location = lba; }
  uint32_t GetFileSizeInLBs() override { return m_sizeInLBs; }
  int IsLessThan(Ccdb_BaseTreeNode* other) override { return 1; }
  int32_t GetNodeName(char16_t* out) override { return cdbstatus::kExists; }
  int32_t SetNodeName(const char16_t* name) override { return cdbstatus::kExists; }
  // Writes this node's record as its parent lists it (buffer of 256 bytes).
  virtual void GetDirectoryRecord(uint8_t* buffer) {}
  virtual uint32_t GetDirectoryRecordLength() { return 0; }
  virtual int32_t GetDirectoryRecordLocation(uint32_t* lba, uint32_t* offset);

  // The "." record of this directory (which 0) or the ".." record that a
  // child directory writes for this one (which 1).
  virtual uint32_t GetDotRecordLength(int which) { return 34; }
  virtual void GetDotRecord(uint8_t* buffer, int which);
  // ECMA-119 9.3 order of records within a directory: <0, 0, >0.
  virtual int CompareRecordOrder(Ccdb_CommonTreeNode* other);
  // Rock Ridge continuation area of this node (0 bytes: none).
  virtual uint32_t GetContinuationLength() { return 0; }
  virtual void GetContinuation(uint8_t* buffer) {}
  void SetContinuationLocation(uint32_t lba, uint32_t offset) {
    m_ceLBA = lba;
    m_ceOffset = offset;
  }

  // A directory's extent, set by the directories section.
  void SetExtent(uint32_t location, uint32_t dataLength) {
    m_location = location;
    m_dataLength = dataLength;
    m_sizeInLBs = (dataLength + kCdbBlock - 1) / kCdbBlock;
  }
  uint32_t GetDataLength() const { return m_dataLength; }
  const uint8_t* Identifier() const { return m_id; }
  uint8_t IdentifierLength() const { return m_idLength; }
  void SetIdentifier(const uint8_t* id, uint32_t length);
  uint16_t GetPathTableNumber() const { return m_pathTableNumber; }
  void SetPathTableNumber(uint16_t n) { m_pathTableNumber = n; }
  // Identifier without the ";1" version, the key under which a directory
  // keeps its children's names unique.
  virtual std::string NameKey() const;

 protected:
  // Gives the child a name no sibling has (the identifier is changed in place).
  void MakeChildNameUnique(Ccdb_CommonTreeNode* child, bool longNames);
  void ForgetChildName(Ccdb_CommonTreeNode* child) { m_childNames.erase(child->NameKey()); }

  uint32_t m_dataLength = 0;
  uint32_t m_sizeInLBs = 0;
  uint8_t m_idLength = 0;
  uint8_t m_id[256] = {};
  uint16_t m_pathTableNumber = 0;
  uint32_t m_location = 0;
  uint32_t m_ceLBA = 0;
  uint32_t m_ceOffset = 0;
  std::unordered_set<std::string> m_childNames;
};

class Ccdb_ISO9660TreeNode : public Ccdb_CommonTreeNode {
 public:
  Ccdb_ISO9660TreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden, Ccdb_ContentReader* reader,
                       const void* date7, const char* identifier, uint32_t location, uint32_t dataLength);
  int32_t AddChildNode(Ccdb_BaseTreeNode* child) override;
  int32_t RemoveChildNode(Ccdb_BaseTreeNode* child) override;
  int IsLessThan(Ccdb_BaseTreeNode* other) override;
  int32_t GetNodeName(char16_t* out) override;
  int32_t SetNodeName(const char16_t* name) override;
  void GetDirectoryRecord(uint8_t* buffer) override;
  uint32_t GetDirectoryRecordLength() override { return (m_idLength + 34u) & ~1u; }
  // "." and ".." carry the directory's own date and flags: readers show them.
  void GetDotRecord(uint8_t* buffer, int which) override {
    const uint8_t id = which ? 1 : 0;
    WriteIsoRecord(buffer, &id, 1);
  }
  // The identifier, for files without the version; returns its length.
  uint32_t CopyIdentifier(char* out) const;

  const uint8_t* Date() const { return m_date; }
  uint8_t FileFlags() const { return m_fileFlags; }

 protected:
  // The fixed part and identifier; returns the bytes written (even).
  uint32_t WriteIsoRecord(uint8_t* buffer, const uint8_t* id, uint32_t idLength) const;

  uint8_t m_date[7] = {};
  uint8_t m_fileFlags = 0;
  uint8_t m_fileUnitSize = 0;
  uint8_t m_interleaveGap = 0;
  uint16_t m_volumeSequence = 1;
};

struct CDB_BOOT_ENTRY {
  int32_t bootable;
  int32_t noEmulation;
  uint16_t sectorCount;
  uint8_t mediaType;
  uint16_t loadSegment;
  Ccdb_BaseTreeNode* node;
};

class Ccdb_DescriptorsDataSection : public Ccdb_BaseDataSection {
 public:
  Ccdb_DescriptorsDataSection(Ccdb_BaseFileSystem* owner, Ccdb_ISO9660FileSystem* iso);
  int32_t Precalculate() override;
  int32_t Prepare() override;
  int32_t GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) override;
  virtual int32_t AddBootImageFile(int bootable, int noEmulation, uint8_t mediaType, uint16_t loadSegment,
                                   uint16_t sectorCount, Ccdb_BaseTreeNode* node);
  virtual int32_t PrepareBootRecord();
  uint32_t BootEntryCount() const { return m_bootCount; }
  bool IsBootImageNode(const Ccdb_BaseTreeNode* node) const {
    for (uint32_t i = 0; i < m_bootCount; ++i)
      if (m_boot[i].node == node) return true;
    return false;
  }

 protected:
  Ccdb_ISO9660FileSystem* m_iso = nullptr;
  uint32_t m_bootCount = 0;
  CDB_BOOT_ENTRY m_boot[16] = {};
  uint8_t m_primary[kCdbBlock] = {};
  uint8_t m_bootRecord[kCdbBlock] = {};
  uint8_t m_terminator[kCdbBlock] = {};
  uint8_t m_catalog[kCdbBlock] = {};
};

// Directory extents of one tree (the ISO 9660 one or the Joliet one).
class Ccdb_DirectoriesDataSection : public Ccdb_BaseDataSection {
 public:
  Ccdb_DirectoriesDataSection(Ccdb_BaseFileSystem* owner, Ccdb_CommonTreeNode* root, int bridgeMode);
  ~Ccdb_DirectoriesDataSection() override { OsWrap_FreeMemory(m_buffer); }
  int32_t Precalculate() override;
  int32_t Prepare() override;
  int32_t GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) override;
  const uint8_t* Buffer() const { return m_buffer; }
  Ccdb_CommonTreeNode* Root() const { return m_root; }

 private:
  struct Directory {
    Ccdb_CommonTreeNode* node;
    std::vector<Ccdb_CommonTreeNode*> children;  // in ECMA-119 order
  };
  int32_t PrecalculateTraverseTree(Ccdb_CommonTreeNode* dir);
  uint32_t Place(uint32_t d, uint32_t e) const;

  int32_t m_bridgeMode = 0;
  uint32_t m_runningLBA = 0;
  uint8_t* m_buffer = nullptr;
  size_t m_bufferSize = 0;
  Ccdb_CommonTreeNode* m_root = nullptr;
  std::vector<Directory> m_dirs;  // in layout order
};

class Ccdb_PathTableDataSection : public Ccdb_BaseDataSection {
 public:
  Ccdb_PathTableDataSection(Ccdb_BaseFileSystem* owner, Ccdb_CommonTreeNode* root);
  ~Ccdb_PathTableDataSection() override;
  int32_t Precalculate() override;
  int32_t Prepare() override;
  int32_t GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) override;
  uint32_t PathTableSize() const { return m_pathTableSize; }
  uint32_t TableBlocks() const { return m_tableBlocks; }

 private:
  uint8_t* m_l = nullptr;
  uint8_t* m_m = nullptr;
  uint32_t m_pathTableSize = 0;
  uint32_t m_tableBlocks = 0;
  Ccdb_CommonTreeNode* m_root = nullptr;
};

// Continuation areas of Rock Ridge records that do not fit 255 bytes (and
// the root's ER entry).
class Ccdb_ContinuationDataSection : public Ccdb_BaseDataSection {
 public:
  Ccdb_ContinuationDataSection(Ccdb_BaseFileSystem* owner, Ccdb_CommonTreeNode* root);
  ~Ccdb_ContinuationDataSection() override { OsWrap_FreeMemory(m_buffer); }
  int32_t Precalculate() override;
  int32_t Prepare() override;
  int32_t GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) override;

 private:
  int32_t Walk(Ccdb_CommonTreeNode* node, uint32_t& block, uint32_t& offset, bool fill);
  Ccdb_CommonTreeNode* m_root = nullptr;
  uint8_t* m_buffer = nullptr;
};

class Ccdb_ISO9660FileSystem : public Ccdb_BaseFileSystem {
 public:
  Ccdb_ISO9660FileSystem(int longNames, const void* rootDate7, int createRoot, CDB_NOTIFY_CALLBACK notify);

  int32_t Init() override;
  int32_t ImportDirectoryEntry(const uint8_t* record, int joliet, Ccdb_ContentReader* reader,
                               Ccdb_BaseTreeNode** out) override;
  int32_t Precalculate() override;
  const char* GetVolumeIdentifier() override { return m_volumeId; }
  Ccdb_ISO9660FileSystem* GetISO9660() override { return this; }
  int32_t PutVolumeIdentifier(const char* text) override;
  int32_t CheckIdentifier(char16_t* name, int isDirectory) override;
  int32_t GetDirectoryRecordLocation(const uint8_t* id, uint32_t length, uint32_t* lba, uint32_t* offset) override;
  virtual Ccdb_CommonTreeNode* GetISO9660RootNode() { return static_cast<Ccdb_CommonTreeNode*>(m_root); }
  virtual int32_t AddBootImageFile(int bootable, int noEmulation, uint8_t mediaType, uint16_t loadSegment,
                                   uint16_t sectorCount, Ccdb_BaseTreeNode* node);
  // Whether a boot entry refers to the node (it is referenced, not copied).
  bool IsBootImageNode(const Ccdb_BaseTreeNode* node) const {
    return m_descriptorsSection && m_descriptorsSection->IsBootImageNode(node);
  }

  int32_t PutApplicationIdentifier(const char* text);
  // The volume's creation and modification dates from a 7-byte recording
  // date (years since 1900 ... second, GMT offset in 15-minute units).
  void PutVolumeDates(const uint8_t* date7);
  // Each non-null text replaces its field (cut to the field's length).
  int32_t PutISO9660Labels(const char* system, const char* volumeSet, const char* publisher, const char* preparer,
                           const char* application, const char* copyright, const char* abstractId,
                           const char* bibliographic);
  int32_t GetISO9660Labels(char* system, char* volumeSet, char* publisher, char* preparer, char* application,
                           char* copyright, char* abstractId, char* bibliographic) const;
  // The ISO 9660 identifier for a name (buffer of at least 40 bytes).
  const char* TruncateName(char* out, int isDirectory, const char* name) const;
  int32_t CreateISO9660TreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader, const void* date7,
                                const char* name, Ccdb_ISO9660TreeNode** out, uint32_t location,
                                uint32_t dataLength);

  int LongNames() const { return m_longNames; }
  uint16_t VolumeSequence() const { return m_volumeSequence; }
  // Rock Ridge kinds reserve room for continuation areas.
  bool RockRidge() const { return m_rockRidge; }

 protected:
  friend class Ccdb_DescriptorsDataSection;
  friend class Ccdb_JolietDescriptorsDataSection;
  friend class Ccdb_DVDFileSystem;
  void CopyIdentifier(char* destination, const char* text, size_t limit);
  void BuildPrimaryDescriptor(uint8_t* block);
  // Fills the path-table and size fields of the primary descriptor.
  int32_t PrecalculateIsoFields();

  int32_t m_longNames = 0;
  bool m_rockRidge = false;
  char m_volumeId[33] = {};
  char m_applicationId[129] = {};
  char m_systemId[33] = {};
  char m_volumeSetId[129] = {};
  char m_publisherId[129] = {};
  char m_preparerId[129] = {};
  char m_copyrightId[38] = {};
  char m_abstractId[38] = {};
  char m_bibliographicId[38] = {};
  char m_creationDate[17] = {};
  char m_modificationDate[17] = {};
  uint16_t m_volumeSetSize = 1;
  uint16_t m_volumeSequence = 1;
  uint16_t m_logicalBlockSize = 2048;
  uint32_t m_volumeSpaceSize = 0;
  uint32_t m_pathTableSize = 0;
  uint32_t m_pathTableL = 0;
  uint32_t m_pathTableM = 0;
  Ccdb_PathTableDataSection* m_pathTableSection = nullptr;
  Ccdb_DescriptorsDataSection* m_descriptorsSection = nullptr;
  Ccdb_DirectoriesDataSection* m_directoriesSection = nullptr;
};

// Fills a text field with spaces and copies the text in without terminator.
void CdbFillField(char* field, size_t size, const char* text);
