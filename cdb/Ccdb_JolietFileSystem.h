#pragma once
// ISO 9660 image with a second, Unicode tree (Joliet): a supplementary volume
// descriptor with the UCS-2 level 3 escape, and directories and path tables
// whose identifiers are UTF-16 big-endian. Each Joliet node carries its ISO
// 9660 node (the mirror); file data is written once and both trees point at
// it. With Rock Ridge on, the mirrors are Rock Ridge nodes.
#include <string>
#include <vector>

#include "cdb/Ccdb_ISO9660FileSystem.h"

class Ccdb_JolietTreeNode : public Ccdb_CommonTreeNode {
 public:
  // name: host-order UTF-16; mirror: the ISO 9660 node, owned from here on.
  Ccdb_JolietTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden, const char16_t* name,
                      Ccdb_ISO9660TreeNode* mirror);
  ~Ccdb_JolietTreeNode() override;

  int32_t AddChildNode(Ccdb_BaseTreeNode* child) override;
  int32_t RemoveChildNode(Ccdb_BaseTreeNode* child) override;
  uint32_t GetLocation() override;
  uint32_t GetFileSizeInLBs() override;
  Ccdb_ContentReader* GetContentReader() override { return m_mirror ? m_mirror->GetContentReader() : nullptr; }
  int IsLessThan(Ccdb_BaseTreeNode* other) override;
  int32_t GetNodeName(char16_t* out) override;
  int32_t SetNodeName(const char16_t* name) override;
  void GetDirectoryRecord(uint8_t* buffer) override;
  uint32_t GetDirectoryRecordLength() override { return (m_idLength + 34u) & ~1u; }
  int32_t GetDirectoryRecordLocation(uint32_t* lba, uint32_t* offset) override;
  void GetDotRecord(uint8_t* buffer, int which) override;
  int CompareRecordOrder(Ccdb_CommonTreeNode* other) override;
  std::string NameKey() const override;

  Ccdb_ISO9660TreeNode* Mirror() const { return m_mirror; }
  // Forces the identifier (the root's is the byte 0x01).
  void SetJolietIdentifier(const uint8_t* id, uint32_t length) { SetIdentifier(id, length); }

 private:
  void StoreName(const char16_t* name);
  void MakeJolietNameUnique(Ccdb_JolietTreeNode* child);
  Ccdb_ISO9660TreeNode* m_mirror = nullptr;
};

class Ccdb_JolietDescriptorsDataSection : public Ccdb_DescriptorsDataSection {
 public:
  using Ccdb_DescriptorsDataSection::Ccdb_DescriptorsDataSection;
  int32_t Precalculate() override;
  int32_t Prepare() override;
  int32_t GetData(uint32_t lba, void* buffer, CDB_SECTION_INFO* info) override;

 private:
  uint8_t m_supplementary[kCdbBlock] = {};
};

class Ccdb_JolietFileSystem : public Ccdb_ISO9660FileSystem {
 public:
  Ccdb_JolietFileSystem(int longNames, const void* rootDate7, CDB_NOTIFY_CALLBACK notify, int rockRidge = 0);

  int32_t Init() override;
  int32_t ImportDirectoryEntry(const uint8_t* record, int joliet, Ccdb_ContentReader* reader,
                               Ccdb_BaseTreeNode** out) override;
  int32_t Precalculate() override;
  int32_t CheckIdentifier(char16_t* name, int isDirectory) override;
  Ccdb_CommonTreeNode* GetISO9660RootNode() override;

  int32_t CreateJolietTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader, const void* date7,
                               const char* isoName, const char16_t* name, Ccdb_JolietTreeNode** out,
                               uint32_t location = 0, uint32_t dataLength = 0);
  // With Rock Ridge on: the mirror carries the long name and entries.
  int32_t CreateJolietRockRidgeTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader, const void* date7,
                                        const char* isoIdentifier, const char16_t* name, const std::string& longName,
                                        const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                                        Ccdb_JolietTreeNode** out, uint32_t location = 0, uint32_t dataLength = 0);
  // Nine UTF-16 texts: volume, application, system, volume set, publisher,
  // preparer, copyright, abstract, bibliographic; null leaves a field.
  int32_t PutJolietLabels(const char16_t* const labels[9]);
  int32_t GetJolietLabels(char16_t* const labels[9]) const;
  bool JolietRockRidge() const { return m_rockRidge; }

 protected:
  friend class Ccdb_JolietDescriptorsDataSection;
  bool WantsSystemUse() const override { return m_rockRidge; }
  void CopyJolietIdentifier(char16_t* destination, const char16_t* text, size_t byteLimit);
  int32_t FinishNode(Ccdb_ISO9660TreeNode* mirror, int isDirectory, int hidden, const char16_t* name,
                     Ccdb_JolietTreeNode** out, Ccdb_ContentReader* reader);

  uint32_t m_optionalL = 0;
  uint32_t m_optionalM = 0;
  // Labels in host order, each with its terminator.
  char16_t m_labels[9][64] = {};
  uint32_t m_jolietPathTableSize = 0;
  uint32_t m_jolietPathTableL = 0;
  uint32_t m_jolietPathTableM = 0;
  Ccdb_PathTableDataSection* m_jolietPathTableSection = nullptr;
  Ccdb_DirectoriesDataSection* m_jolietDirectoriesSection = nullptr;
};
