#pragma once
// One NTFS attribute in memory: the attribute record as an MFT record holds it
// (header, name and, when resident, the value) and the run list of a
// non-resident one. Records load attributes from disk into it and lay them
// out again with WriteToRecord; the builders make the standard attributes of
// new system files with fixed contents.
//
// Records count references: AddRef when linking, Release when unlinking, and
// a heap attribute is deleted when its count falls to 0. An attribute embedded
// in an owner holds one extra reference from that owner, so no record deletes it.
#include <cstdint>

#include "common/CUInt64.h"
#include "common/EngineError.h"
#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/RunList.h"

class CNtfsVolume;
class CMftRecord;

class CAttribute {
 public:
  explicit CAttribute(CNtfsVolume* volume);
  virtual ~CAttribute();
  CAttribute(const CAttribute&) = delete;
  CAttribute& operator=(const CAttribute&) = delete;

  CAttribute* AddRef() {
    ++m_refCount;
    return this;
  }
  int Release() { return --m_refCount; }
  int RefCount() const { return m_refCount; }

  void SetVolume(CNtfsVolume* volume);
  CNtfsVolume* Volume() const { return m_volume; }
  CRunList& Runs() { return m_runs; }
  const CRunList& Runs() const { return m_runs; }

  // ---- the header ----
  bool HasHeader() const { return m_header != nullptr; }
  std::uint8_t* Header() const { return m_header; }
  std::uint32_t HeaderCapacity() const { return m_headerCapacity; }
  NtfsAttrHeader View() const { return NtfsAttrHeader(m_header); }
  std::uint32_t Type() const { return m_header ? View().Type() : 0; }
  bool IsNonResident() const { return m_header && View().IsNonResident(); }
  std::uint8_t NameLength() const { return m_header ? View().NameLength() : 0; }
  // The name in the header (UTF-16, any alignment); null when unnamed.
  const std::uint8_t* Name() const { return m_header ? View().GetName() : nullptr; }
  // Resident: the value (header + value offset); non-resident: the mapping
  // pairs area. Null without a header.
  std::uint8_t* GetValue() const;
  // The resident value's length (0 when non-resident).
  std::uint32_t ResidentLength() const;
  // Makes the buffer hold at least `length` bytes (at least one MFT record),
  // zero-fills the first `length` bytes and returns it; null when short of memory.
  std::uint8_t* Reserve(std::uint32_t length);

  // ---- from disk ----
  // All extents of the attribute and their runs, through the record; the
  // first extent's header is copied. The copied header, or null.
  std::uint8_t* Load(CMftRecord& record, std::uint32_t type, const void* name, std::uint32_t nameLength);
  // Copies a header found in a record: non-resident up to its mapping pairs,
  // resident whole. 0 or 0x1001A; 0x10018 for a header whose sizes do not hold.
  [[nodiscard]] EngineError SetHeader(const std::uint8_t* diskHeader);
  [[nodiscard]] EngineError LoadHeader(const std::uint8_t* diskHeader) { return SetHeader(diskHeader); }
  // Decodes one extent's mapping pairs; with checkBadStream the $DATA named
  // "$Bad" is decoded as the bad-cluster stream.
  [[nodiscard]] EngineError DecodeRuns(const CUInt64& lowestVcn, const CUInt64& highestVcn,
                                       const std::uint8_t* pairs, std::uint32_t length, bool checkBadStream);
  // The same for an on-disk extent header, its pairs taken from the header.
  [[nodiscard]] EngineError DecodeRuns(const std::uint8_t* diskHeader, bool checkBadStream);

  // ---- builders (names are zero-terminated UTF-16; null is empty) ----
  std::uint8_t* MakeHeader(std::uint32_t type, const CUInt64& size, bool nonResident, const std::uint16_t* name);
  // Non-resident exactly when the run list already covers a cluster.
  [[nodiscard]] EngineError Create(std::uint32_t type, const CUInt64& size, const std::uint16_t* name);
  [[nodiscard]] EngineError MakeStdInfo(const CUInt64& time, std::uint32_t fileAttributes, bool extended,
                                        std::uint32_t securityId);
  [[nodiscard]] EngineError MakeFileName(const NtfsFileRef& parent, const CUInt64& time, const CUInt64& size,
                                         std::uint32_t fileAttributes, const std::uint16_t* name,
                                         std::uint8_t nameSpace);
  [[nodiscard]] EngineError MakeSecurityDescriptor(std::uint32_t kind);
  [[nodiscard]] EngineError MakeVolumeName(const std::uint16_t* name);
  [[nodiscard]] EngineError SetVolumeNameValue(const std::uint16_t* name) { return MakeVolumeName(name); }
  [[nodiscard]] EngineError MakeVolumeInformation(std::uint8_t major, std::uint8_t minor, std::uint16_t flags);
  [[nodiscard]] EngineError SetVolumeInformationValue(std::uint8_t major, std::uint8_t minor, std::uint16_t flags) {
    return MakeVolumeInformation(major, minor, flags);
  }
  // The root's value with an index header; the caller fills the entries.
  std::uint8_t* MakeIndexRoot(std::uint32_t blockSize, std::uint32_t largeIndex, std::uint32_t valueLength,
                              const std::uint16_t* name, std::uint32_t indexedType, std::uint32_t collation);
  [[nodiscard]] EngineError MakeDirectoryRoot(std::uint32_t blockSize, bool largeIndex);
  [[nodiscard]] EngineError MakeSiiRoot(std::uint32_t blockSize);
  [[nodiscard]] EngineError MakeSdhRoot(std::uint32_t blockSize);
  [[nodiscard]] EngineError MakeQuotaQRoot(std::uint32_t blockSize);
  [[nodiscard]] EngineError MakeQuotaORoot(std::uint32_t blockSize);
  [[nodiscard]] EngineError MakeObjIdRoot(std::uint32_t blockSize);
  [[nodiscard]] EngineError MakeReparseRoot(std::uint32_t blockSize);
  [[nodiscard]] EngineError MakeExtendRoot(std::uint32_t blockSize, const CUInt64& time);
  [[nodiscard]] EngineError MakeIndexAllocation(const CUInt64& byteSize);
  [[nodiscard]] EngineError MakeIndexBitmap(const CUInt64& bitCount);
  [[nodiscard]] EngineError MakeAttributeList(std::uint32_t byteSize, bool nonResident, CRunList& sourceRuns);
  [[nodiscard]] EngineError SetupAttributeList(std::uint32_t byteSize, bool nonResident, CRunList& oldListRuns) {
    return MakeAttributeList(byteSize, nonResident, oldListRuns);
  }
  [[nodiscard]] EngineError MakeNonResident(const CUInt64& size, bool allocate);
  [[nodiscard]] EngineError MakeBadClusterStream();
  [[nodiscard]] EngineError RebuildBadClusterStream() { return MakeBadClusterStream(); }

  // ---- attribute lists ----
  // Sizes the list buffer to the list's length, zero-filled.
  [[nodiscard]] EngineError AllocListBuffer();
  [[nodiscard]] EngineError PrepareValueBuffer() { return AllocListBuffer(); }
  std::uint8_t* GetValueBuffer() const { return m_listBuffer; }
  std::uint32_t ListUsed() const { return m_listUsed; }
  // Appends one $ATTRIBUTE_LIST entry describing `attribute`; 0x10022 when
  // the buffer is full.
  [[nodiscard]] EngineError AddListEntry(const NtfsFileRef& record, const CAttribute& attribute,
                                         const CUInt64& lowestVcn, std::uint16_t attributeId);
  [[nodiscard]] EngineError AppendListEntry(const NtfsFileRef& record, const CAttribute& attribute,
                                            const CUInt64& lowestVcn, std::uint16_t attributeId) {
    return AddListEntry(record, attribute, lowestVcn, attributeId);
  }
  // Writes the list buffer over a non-resident list's clusters.
  [[nodiscard]] EngineError WriteListData();
  [[nodiscard]] EngineError WriteValue(bool useJournal);
  static std::uint32_t GetListEntrySize(const CAttribute& attribute) { return ntfs::ListEntrySize(attribute.NameLength()); }

  // ---- into a record ----
  // Bytes a resident attribute takes when written whole; for a non-resident
  // one its header area and every mapping pair.
  std::uint32_t GetRecordSize() const;
  // Writes (or measures) the attribute at the cursor; true when complete.
  bool WriteToRecord(std::uint8_t** cursor, std::uint32_t& spaceLeft, std::uint16_t attributeId,
                     RunNode*& runCursor, CUInt64& nextVcn, bool measureOnly);

  // ---- clusters ----
  // Marks a non-resident attribute's clusters used in a cluster bitmap kind.
  void MarkClusters(int kind);
  [[nodiscard]] EngineError MoveChangedClusters(CRunList* old) { return m_runs.MoveChangedClusters(old); }

  // Links of the owning record's chain.
  CAttribute* next = nullptr;
  CAttribute* prev = nullptr;

 private:
  bool IsBadStream() const;

  std::uint8_t* m_header = nullptr;
  std::uint32_t m_headerCapacity = 0;
  CRunList m_runs;
  CNtfsVolume* m_volume;
  std::uint8_t* m_listBuffer = nullptr;
  std::uint32_t m_listCapacity = 0;
  std::uint32_t m_listUsed = 0;
  int m_refCount = 0;
};
