#pragma once
// DVD-Video bridge: the UDF volume and, over the same file data, an ISO 9660
// view kept by an embedded ISO 9660 file system (the mirror). Names are
// 8-bit only.
#include "cdb/Ccdb_ISO9660FileSystem.h"
#include "cdb/Ccdb_UDFFileSystem.h"

class Ccdb_DVDFileSystem;

class Ccdb_DVDTreeNode : public Ccdb_UDFTreeNode {
 public:
  Ccdb_DVDTreeNode(Ccdb_DVDFileSystem* owner, int isDirectory, int hidden, Ccdb_ContentReader* reader,
                   const CDB_UDF_TIMESTAMP* timestamp, const char* udfName, const char* isoIdentifier);
  ~Ccdb_DVDTreeNode() override;
  // DVD nodes sort by the DVD-Video order (IsLessThan), unlike UDF nodes.
  void SortFirstChild() override { Ccdb_BaseTreeNode::SortFirstChild(); }
  int32_t AddChildNode(Ccdb_BaseTreeNode* child) override;
  int32_t RemoveChildNode(Ccdb_BaseTreeNode* child) override;
  void SetLocation(uint32_t lba) override;
  int IsLessThan(Ccdb_BaseTreeNode* other) override;
  int32_t SetNodeName(const char16_t* name) override;
  Ccdb_ISO9660TreeNode* Mirror() const { return m_mirror; }

 private:
  Ccdb_ISO9660TreeNode* m_mirror = nullptr;
};

class Ccdb_DVDFileSystem : public Ccdb_UDFFileSystem {
 public:
  Ccdb_DVDFileSystem(int revision, const char* volumeId, const CDB_UDF_TIMESTAMP* timestamp,
                     CDB_NOTIFY_CALLBACK notify);
  ~Ccdb_DVDFileSystem() override;

  int32_t Init() override;
  int32_t Precalculate() override;
  Ccdb_ISO9660FileSystem* GetISO9660() override { return m_mirror; }
  int32_t PutVolumeIdentifier(const char* text) override;
  int32_t CheckIdentifier(char16_t* name, int isDirectory) override;
  int32_t CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                            const CDB_UDF_TIMESTAMP* timestamp, const char* name, Ccdb_UDFTreeNode** out) override;
  int32_t CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                            const CDB_UDF_TIMESTAMP* timestamp, const char16_t* name,
                            Ccdb_UDFTreeNode** out) override;
  int IsDVDVideo() const override { return 1; }
  Ccdb_ISO9660FileSystem* Mirror() const { return m_mirror; }
  const uint8_t* MirrorDate() const { return m_mirrorDate; }

 private:
  Ccdb_ISO9660FileSystem* m_mirror = nullptr;
  uint8_t m_mirrorDate[7] = {};
};
