#pragma once
// One named NTFS index of one MFT record ($INDEX_ROOT, $INDEX_ALLOCATION and
// $BITMAP), with its block and cluster buffers, an enumeration state and, in
// the subclasses, an in-memory B-tree of its entries. CIndexI30 is the
// directory index, CIndexSII and CIndexSDH the security indexes of $Secure.
// A directory is written back by rebuilding every index block from its tree.
//
//   CIndexI30 dir(&volume);
//   ZNTFS_RETURN_IF_ERROR(dir.Open(record, false));
//   dir.Rewind();
//   for (std::uint8_t* e = nullptr; (e = dir.NextEntry(e, true, &err)) != nullptr;) ...
#include <cstdint>

#include "common/CUInt64.h"
#include "common/EngineError.h"
#include "vavezu/ntfs/Attribute.h"
#include "vavezu/ntfs/BTree.h"
#include "vavezu/ntfs/NtfsTypes.h"

class CNtfsVolume;
class CMftRecord;

class CNtfsIndex {
 public:
  explicit CNtfsIndex(CNtfsVolume* volume);
  virtual ~CNtfsIndex();
  CNtfsIndex(const CNtfsIndex&) = delete;
  CNtfsIndex& operator=(const CNtfsIndex&) = delete;

  virtual void Rewind();
  // The next entry after `entry` (null: the first), filtered; null at the end
  // or on an error (in *error when given).
  virtual std::uint8_t* NextEntry(std::uint8_t* entry, bool filter, EngineError* error = nullptr);
  virtual std::uint8_t* CheckEntry(std::uint8_t* entry) { return nullptr; }
  virtual bool AcceptEntry(std::uint8_t* entry, bool filter) { return false; }
  virtual const std::uint16_t* GetIndexName() const { return nullptr; }

  [[nodiscard]] EngineError Open(CMftRecord& record, const std::uint16_t* name, std::uint32_t nameLength);
  [[nodiscard]] EngineError IoBlock(const CUInt64& vcn, bool write);
  using EntryCallback = EngineError (*)(CNtfsIndex& index, std::uint8_t* entry, void* argument);
  // Visits every real entry below a node header (a root value's or a block's
  // index header) in key order.
  [[nodiscard]] EngineError WalkEntries(std::uint8_t* header, std::uint32_t headerRoom, EntryCallback callback,
                                        void* argument);
  [[nodiscard]] EngineError LoadTree();
  [[nodiscard]] EngineError SetTreeCapacity(std::uint32_t bytes);
  [[nodiscard]] EngineError Save(bool measureOnly);
  [[nodiscard]] EngineError AddToRecord(CMftRecord& record);
  [[nodiscard]] EngineError FindSecurityId(std::uint32_t id, std::uint8_t** entry);
  [[nodiscard]] EngineError FindSecurityHash(std::uint32_t hash, std::uint8_t** entry);
  [[nodiscard]] EngineError ShiftReferences(const CUInt64& offset, bool measureOnly, std::uint32_t* count);
  [[nodiscard]] EngineError ConvertVcns(std::uint8_t* rootValue, std::uint32_t newSectorsPerCluster, bool measureOnly,
                                        std::uint32_t* count);
  // The same passes under the names the record code uses.
  [[nodiscard]] EngineError RenumberEntries(const CUInt64& offset, bool measureOnly, std::uint32_t* count) {
    return ShiftReferences(offset, measureOnly, count);
  }
  [[nodiscard]] EngineError ConvertToClusterSize(std::uint8_t* rootValue, std::uint32_t newSectorsPerCluster,
                                                 bool measureOnly, std::uint32_t* count) {
    return ConvertVcns(rootValue, newSectorsPerCluster, measureOnly, count);
  }
  void ResetEnumeration() { Rewind(); }

  // The root's fields.
  std::uint8_t* Root() const { return m_root; }
  std::uint32_t RootLength() const { return m_rootLength; }
  std::uint32_t BlockSize() const;
  std::uint32_t ClustersPerBlock() const;
  std::uint32_t IndexedType() const;
  std::uint32_t Collation() const;
  const NtfsFileRef& OwnerRef() const { return m_ownerRef; }
  CUInt64 BlockCount() const { return m_blockCount; }
  bool HasAllocation() const { return m_hasAllocation != 0; }
  CBTree* Tree() const { return m_tree; }
  CAttribute& RootAttr() { return m_rootAttr; }
  CAttribute& AllocAttr() { return m_allocAttr; }
  CAttribute& BitmapAttr() { return m_bitmapAttr; }
  std::uint8_t* BlockBuffer() const { return m_blockBuffer; }

 protected:
  // Checks an entry's subnode rule, shared by every kind.
  bool SubnodeSound(const std::uint8_t* entry) const;
  // The checks of a view-index entry ($SII, $SDH): real from `realLength` bytes on.
  std::uint8_t* CheckViewEntry(std::uint8_t* entry, std::uint32_t realLength, std::uint32_t keyLength) const;
  bool BlockInUse(const CUInt64& vcn) const;
  CUInt64 ComputeBlockCount() const;
  // The first entry of a node header, or null when the header has none.
  std::uint8_t* FirstOfHeader(std::uint8_t* header, std::uint32_t room);
  [[nodiscard]] EngineError WriteNode(CBTree::Element* first, const CUInt64& vcn, bool measureOnly, int depth);
  [[nodiscard]] EngineError WalkHeader(std::uint8_t* header, std::uint32_t room, EntryCallback callback,
                                       void* argument, int depth);
  // Pass 0 shifts the references of a header's entries by `offset`; pass 1
  // converts subnode VCNs (mode 0 clusters to 512-byte units, 1 the other
  // way, 2 cluster to cluster) and clears compressed flags.
  [[nodiscard]] EngineError RewriteEntries(std::uint8_t* header, std::uint32_t room, int pass, const CUInt64& offset,
                                           std::uint32_t mode, std::uint32_t newSpc, bool& changed,
                                           std::uint32_t* count);

  CNtfsVolume* m_volume;
  NtfsFileRef m_ownerRef;
  std::uint8_t* m_bitmap = nullptr;
  std::uint32_t m_bitmapSize = 0;
  std::uint8_t* m_root = nullptr;
  std::uint32_t m_rootLength = 0;
  std::uint8_t* m_clusterBuffer = nullptr;
  CUInt64 m_clusterVcn;
  std::uint8_t* m_blockBuffer = nullptr;
  CUInt64 m_blockVcn;
  CAttribute m_rootAttr;
  CAttribute m_allocAttr;
  CAttribute m_bitmapAttr;
  CUInt64 m_nextBlockVcn;
  std::uint32_t m_hasAllocation = 0;
  // Enumeration: the header being walked, the entry reached in it and the
  // bytes left in that header.
  std::uint32_t m_remaining = 0;
  CUInt64 m_enumVcn;
  CUInt64 m_enumBlock;
  CUInt64 m_blockCount;
  CBTree* m_tree = nullptr;
};

class CIndexI30 : public CNtfsIndex {
 public:
  explicit CIndexI30(CNtfsVolume* volume);
  ~CIndexI30() override;

  void Rewind() override;
  std::uint8_t* NextEntry(std::uint8_t* entry, bool filter, EngineError* error = nullptr) override;
  std::uint8_t* CheckEntry(std::uint8_t* entry) override;
  bool AcceptEntry(std::uint8_t* entry, bool filter) override;
  const std::uint16_t* GetIndexName() const override;

  // Opens the record's "$I30" and checks that it indexes $FILE_NAME with
  // file-name collation; withDirInfo also takes the directory's times and
  // its parent.
  [[nodiscard]] EngineError Open(CMftRecord& record, bool withDirInfo);
  [[nodiscard]] EngineError AddFileName(const std::uint8_t* fileNameValue, const NtfsFileRef& fileRef);
  [[nodiscard]] EngineError InsertFileName(const std::uint8_t* fileNameValue, const NtfsFileRef& fileRef) {
    return AddFileName(fileNameValue, fileRef);
  }
  [[nodiscard]] EngineError FindFileName(const std::uint16_t* name, std::uint32_t nameLength, bool exact,
                                         std::uint8_t** entry);
  std::uint32_t RemoveFileName(const std::uint8_t* fileNameValue, std::uint64_t fileRecord) {
    return m_names.RemoveFileName(fileNameValue, fileRecord);
  }
  [[nodiscard]] EngineError RebuildTree() { return m_names.Build(); }
  void ClearTree() { m_names.Clear(); }
  // The FAT directory of this index's folder as the conversion to FAT
  // planned it (Ntfs2Fat.h): "." and "..", or the label in the root, then
  // every file's entries; counted into *count, written at *buffer (room
  // *bufferLeft, both advanced) when given.
  [[nodiscard]] EngineError BuildDosDirectory(std::uint32_t* count, std::uint8_t** buffer, std::uint32_t* bufferLeft);
  const std::uint8_t* DirInfo() const { return m_dirInfo; }
  const CUInt64& ParentRef() const { return m_parentRef; }

 private:
  CBTree::Element* m_cursor = nullptr;
  CBTreeFileName m_names;
  std::uint8_t m_dirInfo[48] = {};
  CUInt64 m_parentRef;
};

class CIndexSII : public CNtfsIndex {
 public:
  explicit CIndexSII(CNtfsVolume* volume);
  std::uint8_t* CheckEntry(std::uint8_t* entry) override;
  bool AcceptEntry(std::uint8_t* entry, bool filter) override;
  const std::uint16_t* GetIndexName() const override;
  [[nodiscard]] EngineError Open(CMftRecord& record);

 private:
  CBTreeSecurityId m_ids;
};

class CIndexSDH : public CNtfsIndex {
 public:
  explicit CIndexSDH(CNtfsVolume* volume);
  std::uint8_t* CheckEntry(std::uint8_t* entry) override;
  bool AcceptEntry(std::uint8_t* entry, bool filter) override;
  const std::uint16_t* GetIndexName() const override;
  [[nodiscard]] EngineError Open(CMftRecord& record);

 private:
  CBTreeSecurityHash m_hashes;
};

// Index entry callbacks other parts use with WalkEntries.
EngineError LoadTreeEntry(CNtfsIndex& index, std::uint8_t* entry, void* argument);
