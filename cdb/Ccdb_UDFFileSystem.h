/*
 * Models a UDF volume as a tree of named nodes plus data sections that hand out blocks by address.
 * Nodes hold names, lengths and block positions, and the file structure section is their friend so
 * that it can reach those fields directly. The file system object holds what the sections share:
 * revision data, the volume timestamp, the unique id counter, the totals and the tag writer.
 * Sections work in phases: Precalculate, then Prepare, and only then GetData.
 */
#pragma once
// Read-only UDF volume (ECMA-167, OSTA UDF 1.02, 1.50 or 2.01) in one
// partition: volume recognition from block 16, descriptor sequences at 32-37
// and 48-53, integrity at 64-65, anchors at 256 and in the last 256 blocks.
#include <string>
#include <unordered_set>

#include "cdb/Ccdb_BaseFileSystem.h"

class Ccdb_UDFFileSystem;

class Ccdb_UDFTreeNode : public Ccdb_BaseTreeNode {
 public:
  // Exactly one of name8 / name16 is used (name16 when given).
  Ccdb_UDFTreeNode(Ccdb_UDFFileSystem* owner, int isDirectory, int hidden, Ccdb_ContentReader* reader,
                   const CDB_UDF_TIMESTAMP* timestamp, const char* name8, const char16_t* name16);

  // An empty body: a sort request leaves the children in the order in which they are already
  // linked.
  void SortFirstChild() override {}
  // Ownership of the child passes on success only; CdbAddHostTree deletes the node itself when
  // this returns nonzero.
  int32_t AddChildNode(Ccdb_BaseTreeNode* child) override;
  int32_t RemoveChildNode(Ccdb_BaseTreeNode* child) override;
  uint32_t GetLocation() override;
  void SetLocation(uint32_t lba) override;
  // Returns the stored count instead of asking the reader, so it is 0 until m_logicalBlocks has
  // been set.
  uint32_t GetFileSizeInLBs() override { return m_logicalBlocks; }
  int32_t GetNodeName(char16_t* out) override;
  int32_t SetNodeName(const char16_t* name) override;
  virtual void SetUniqueID(uint64_t id) { m_uniqueId = id; }

  // Bytes of this node's file identifier descriptor.
  uint32_t FidLength() const;
  // Writes the identifier bytes (compression ID first); returns their count.
  uint32_t WriteIdentifier(uint8_t* out) const;
  bool Wide() const { return m_wide != 0; }
  std::string NameKey() const;

 protected:
  friend class Ccdb_UDFFileStructureDataSection;
  void StoreName8(const char* name);
  void StoreName16(const char16_t* name);
  void MakeNodeNameUnique(Ccdb_UDFTreeNode* child);

  uint32_t m_feBlock = 0;
  uint32_t m_identBlock = 0;
  uint32_t m_location = 0;  // partition-relative
  uint64_t m_uniqueId = 0;
  std::string m_name8;
  std::u16string m_name16;
  // Both counters are 16 bits wide and so can represent at most 65535.
  uint16_t m_childDirectories = 0;
  uint16_t m_childCount = 0;
  uint64_t m_infoLength = 0;
  uint32_t m_logicalBlocks = 0;
  // Twelve bytes is the size of an ECMA-167 timestamp, so each array holds one complete on-disc
  // value.
  uint8_t m_accessTime[12] = {};
  uint8_t m_modificationTime[12] = {};
  uint8_t m_attributeTime[12] = {};
  int32_t m_wide = 0;
  // A hash set, so a lookup needs no walk along the siblings; it keeps no order.
  std::unordered_set<std::string> m_childNames;
};

class Ccdb_UDFVolumeRecognitionDataSection : public Ccdb_BaseDataSection {
 public:
  using Ccdb_BaseDataSection::Ccdb_BaseDataSection;
  int32_t Precalculate() override;
  int32_t GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) override;
};

class Ccdb_UDFDescriptorsDataSection : public Ccdb_BaseDataSection {
 public:
  Ccdb_UDFDescriptorsDataSection(Ccdb_UDFFileSystem* owner, int dvd);
  int32_t Precalculate() override;
  int32_t Prepare() override;
  int32_t GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) override;

 private:
  Ccdb_UDFFileSystem* m_udf = nullptr;
  int32_t m_dvd = 0;
  // Slots 0 to 5 stand for blocks 32 to 37, 6 and 7 for 64 and 65, and 8 for 256. Reserve block 50
  // corresponds to slot 50 - 48 = 2, the content of block 34. A tag records its own block number,
  // so a repeated descriptor needs a tag for its new place.
  uint8_t m_blocks[9][512] = {};  // 32..37, 64, 65, 256 (the reserve repeats 32..37)
  uint32_t m_lengths[9] = {};
};

class Ccdb_UDFFileStructureDataSection : public Ccdb_BaseDataSection {
 public:
  Ccdb_UDFFileStructureDataSection(Ccdb_UDFFileSystem* owner, Ccdb_UDFTreeNode* root, int dvd);
  // The section owns m_buffer, which must come from the allocator that matches OsWrap_FreeMemory.
  // A copied section would free the same memory twice.
  ~Ccdb_UDFFileStructureDataSection() override { OsWrap_FreeMemory(m_buffer); }
  int32_t Precalculate() override;
  int32_t Prepare() override;
  int32_t GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) override;

 private:
  int32_t PrecalculateDirectory(Ccdb_UDFTreeNode* dir);
  int32_t PrepareDirectory(Ccdb_UDFTreeNode* dir);
  void WriteFileEntry(Ccdb_UDFTreeNode* node);
  // `tagBlock` is passed besides `at` because a pointer into the buffer does not tell which block
  // number the tag must carry.
  void WriteFid(uint8_t* at, uint32_t tagBlock, Ccdb_UDFTreeNode* target, bool parent, uint32_t length);

  Ccdb_UDFFileSystem* m_udf = nullptr;
  int32_t m_dvd = 0;
  Ccdb_UDFTreeNode* m_root = nullptr;
  uint8_t* m_buffer = nullptr;
  size_t m_bufferSize = 0;
  uint32_t m_nextBlock = 0;
  uint32_t m_files = 0;
  uint32_t m_directories = 0;
};

class Ccdb_UDFTailDescriptorsDataSection : public Ccdb_BaseDataSection {
 public:
  Ccdb_UDFTailDescriptorsDataSection(Ccdb_UDFFileSystem* owner);
  int32_t GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) override;

 private:
  Ccdb_UDFFileSystem* m_udf = nullptr;
};

// The sections keep plain pointers back to this object, so it has to outlive their last use of it.
class Ccdb_UDFFileSystem : public Ccdb_BaseFileSystem {
 public:
  Ccdb_UDFFileSystem(int revision, const char* volumeId, const CDB_UDF_TIMESTAMP* timestamp,
                     CDB_NOTIFY_CALLBACK notify, int createRoot);

  int32_t Init() override;
  int32_t ImportDirectoryEntry(const uint8_t* record, int joliet, Ccdb_ContentReader* reader,
                               Ccdb_BaseTreeNode** out) override;
  int32_t Precalculate() override;
  // Gives out the internal buffer, not a copy, so the pointer is valid only while this object
  // exists.
  const char* GetVolumeIdentifier() override { return m_volumeId; }
  int32_t PutVolumeIdentifier(const char* text) override;
  int32_t CheckIdentifier(char16_t* name, int isDirectory) override;

  virtual int32_t CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                    const CDB_UDF_TIMESTAMP* timestamp, const char* name, Ccdb_UDFTreeNode** out);
  virtual int32_t CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                    const CDB_UDF_TIMESTAMP* timestamp, const char16_t* name,
                                    Ccdb_UDFTreeNode** out);
  virtual int IsDVDVideo() const { return 0; }

  // Revision data.
  uint16_t RevisionNumber() const;
  // Compares the revision as a hexadecimal number: 0x0150 gives 2 and 0x0201 gives 3, the tag
  // versions of the two ECMA-167 editions.
  uint16_t DescriptorVersion() const { return RevisionNumber() >= 0x0200 ? 3 : 2; }
  const uint8_t* RevisionSuffix() const;
  const uint8_t* LvInfoSuffix() const;
  const uint8_t* DomainSuffix() const;
  int Revision() const { return m_revision; }
  // Each call uses up a value: the first returns 16, the next 17. UDF reserves the values below
  // 16, so the counter must not start lower.
  uint64_t TakeUniqueId() { return m_uniqueIdCounter++; }
  const uint8_t* Timestamp() const { return m_timestamp.b; }
  uint32_t PartitionStart() const;
  uint32_t PartitionLength();
  uint32_t FileCount() const { return m_files; }
  uint32_t DirectoryCount() const { return m_directories; }
  // Until this has run, FileCount and DirectoryCount return the fixed initial constants of the two
  // fields, not totals.
  void SetCounts(uint32_t files, uint32_t directories) {
    m_files = files;
    m_directories = directories;
  }
  // The ECMA-167 tag of a descriptor of `length` bytes at `buffer`.
  void FinishTag(uint8_t* buffer, uint16_t identifier, uint32_t location, uint32_t length) const;

 protected:
  char m_volumeId[33] = {};
  CDB_UDF_TIMESTAMP m_timestamp{};
  int32_t m_revision = 2;
  uint32_t m_files = 0xBABABABA;
  uint32_t m_directories = 0xDADADADA;
  uint64_t m_uniqueIdCounter = 16;
  Ccdb_UDFFileStructureDataSection* m_fileStructureSection = nullptr;
};

// UDF d-string of `size` bytes (compression 8 when every unit fits a byte).
void CdbUdfDString(uint8_t* out, size_t size, const char16_t* text, size_t units);
// ECMA-167 tags store this CRC over the descriptor bytes behind the 16-byte tag, so the body must
// be final before it is computed; a later change makes the tag invalid.
uint16_t CdbUdfCrc(const uint8_t* data, size_t length);
