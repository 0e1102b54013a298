#pragma once
// One MFT file record in memory: the base record's header summary, its
// $ATTRIBUTE_LIST when it has one, and every attribute of the file (from the
// base record and its extension records) as a chain of reference-counted
// CAttribute objects. Jobs read a record, change attributes in memory and
// save the record, which lays the chain out again over as many extension
// records as it needs.
//
//   CMftRecord r(volume);
//   ZNTFS_RETURN_IF_ERROR(r.Read(number));
//   ZNTFS_RETURN_IF_ERROR(r.LoadAttributes(false, true));
//   ... r.FindAttribute(ntfs::kData) ...
//   ZNTFS_RETURN_IF_ERROR(r.Save(false));
//   r.RemoveAllAttributes();
#include <cstdint>
#include <vector>

#include "common/CUInt64.h"
#include "common/EngineError.h"
#include "vavezu/ntfs/Attribute.h"
#include "vavezu/ntfs/NtfsTypes.h"
#include "vavezu/ntfs/RunList.h"

class CNtfsVolume;

class CMftRecord {
 public:
  explicit CMftRecord(CNtfsVolume* volume);
  ~CMftRecord();
  CMftRecord(const CMftRecord&) = delete;
  CMftRecord& operator=(const CMftRecord&) = delete;

  // ---- reading ----
  // Reads a base record: header summary, $ATTRIBUTE_LIST and its checks.
  [[nodiscard]] EngineError Read(const CUInt64& recordNumber);
  // Fills the chain with every attribute. With check, every record of the
  // file must be unclaimed in record bitmap 1 and extension records are
  // verified; without noMark the records are claimed there.
  [[nodiscard]] EngineError LoadAttributes(bool check, bool noMark);
  [[nodiscard]] EngineError VerifyExtensionRecord(const NtfsFileRef& extension);
  const std::uint8_t* ValidateListEntry(const std::uint8_t* entry) const;
  const std::uint8_t* FirstListEntry() const;
  const std::uint8_t* NextListEntry(const std::uint8_t* entry) const;

  // ---- headers in the volume's record buffer ----
  std::uint8_t* FindAttrHeader(const std::uint8_t** listEntry, std::uint32_t type, const void* name,
                               std::uint32_t nameLength);
  std::uint8_t* FindNextAttrHeader(std::uint8_t* previous, const std::uint8_t** listEntry, std::uint32_t type,
                                   const void* name, std::uint32_t nameLength);
  // Decodes every extent's runs into `runs`; the first header (record buffer
  // re-read), or null when missing or on an error (in *error when given).
  std::uint8_t* GetAttributeRuns(CRunList& runs, std::uint32_t type, const void* name, std::uint32_t nameLength,
                                 bool badStream, EngineError* error = nullptr);
  // The callback edits the value; it returns 0 to keep the edit.
  using ValueEditor = EngineError (*)(std::uint8_t* value, std::uint32_t length, void* context);
  [[nodiscard]] EngineError EditAttributeValue(std::uint32_t type, const void* name, std::uint32_t nameLength,
                                               ValueEditor editor, void* context);
  [[nodiscard]] EngineError CheckFileName(const void* name, std::uint32_t nameLength);
  std::uint8_t* GetFileNameValues(std::uint8_t** second);
  std::uint32_t GetSecurityId();

  // ---- the chain ----
  CAttribute* FirstAttr() const { return m_first; }
  CAttribute* LastAttr() const { return m_last; }
  CAttribute* FindAttribute(std::uint32_t type) const { return FindAttribute(type, nullptr, 0); }
  CAttribute* FindAttribute(std::uint32_t type, const void* name, std::uint32_t nameLength) const;
  CAttribute* AddAttribute(CAttribute* attribute);
  CAttribute* InsertAttribute(CAttribute* attribute, CAttribute* before);
  CAttribute* NewAttribute(CAttribute* before);
  [[nodiscard]] EngineError ReplaceAttribute(CAttribute* replacement, CAttribute** old);
  void UnlinkAttribute(CAttribute* attribute);
  void RemoveAttribute(CAttribute* attribute);
  void RemoveAllAttributes();
  void Rebase(CNtfsVolume* other, const CUInt64& offset);
  [[nodiscard]] EngineError SetVolumeNameAndInfo(const std::uint16_t* name, const std::uint16_t* version,
                                                 std::uint16_t flags);

  // ---- summary ----
  CNtfsVolume* Volume() const { return m_volume; }
  const CUInt64& RecordNumber() const { return m_recordNumber; }
  const NtfsFileRef& OwnRef() const { return m_ownRef; }
  std::uint16_t LinkCount() const { return m_linkCount; }
  std::uint16_t HeaderFlags() const { return m_headerFlags; }
  bool IsDirectory() const { return (m_headerFlags & ntfs::kRecordDirectory) != 0; }
  bool Is31() const { return m_is31 != 0; }
  std::uint32_t GetFirstAttrOffset() const;
  bool HasList() const { return m_listHeader != nullptr; }
  std::uint32_t ListLength() const { return m_listLength; }
  const std::uint8_t* ListEntries() const { return m_listEntries; }
  // The $ATTRIBUTE_LIST header as read from the base record; null without a list.
  const std::uint8_t* ListHeader() const { return m_listHeader; }
  CRunList& ListRuns() { return m_listRuns; }
  // Distinct records the list names (1 without a list).
  std::uint32_t CountListRecords() const;
  // Old extension records below the volume's reuse limit.
  std::uint32_t CountReusableExtensions() const;
  bool IsFirstEntryOfSegment(const std::uint8_t* entry) const;

  // ---- saving ----
  [[nodiscard]] EngineError Save(bool planning);
  [[nodiscard]] EngineError SaveAs(const CUInt64& recordNumber, std::uint16_t sequence, std::uint16_t linkCount,
                                   std::uint16_t headerFlags, bool header31, bool planning);
  [[nodiscard]] EngineError WriteLayout(CAttribute* list, CAttribute* root, std::uint32_t rootReserve,
                                        CAttribute* bitmap, std::uint32_t bitmapReserve);
  [[nodiscard]] EngineError CommitMftRuns();
  [[nodiscard]] EngineError CheckMftExtensionPlan();
  // The VCNs where $MFT's later extents begin must be mapped by the $MFT part
  // before them, for the records that will hold them.
  [[nodiscard]] EngineError CheckMftExtensionPlan(const std::vector<CUInt64>& vcnList);
  [[nodiscard]] EngineError PublishMftRuns();
  [[nodiscard]] EngineError PublishMirrorRuns();
  [[nodiscard]] EngineError PublishBitmapRuns();

  // ---- scan step and marking ----
  [[nodiscard]] EngineError VerifyAndClaim(bool claim, bool noFix);
  [[nodiscard]] EngineError FixMftSize(bool& changed, bool shrink);
  [[nodiscard]] EngineError FixBitmapSize(bool& changed);
  [[nodiscard]] EngineError CheckBadClusterStream();
  [[nodiscard]] EngineError MarkClustersUsed(int kind);
  [[nodiscard]] EngineError FreeClusters();
  [[nodiscard]] EngineError MarkAllInUse();
  void MarkRecords(int kind, bool option);
  // Sets or clears the records' bits in a caller's bitmap of `bits` bits.
  void MarkRecordBits(std::uint8_t* bitmap, std::uint64_t bits, bool set);

  // ---- the conversion to FAT (Ntfs2Fat.h) ----
  // The FAT directory entries of this file or folder as the conversion
  // planned them (long-name pieces, then the short entry); counted into
  // *count, written at *buffer (room *bytesLeft, both advanced) when given.
  [[nodiscard]] EngineError MakeFatDirEntries(std::uint32_t* count, std::uint8_t** buffer, std::uint32_t* bytesLeft);
  // A file's chain reserved for its unnamed $DATA (its size into *size).
  [[nodiscard]] EngineError PlanFatChain(std::uint32_t* size);
  // A file's data onto its chain.
  [[nodiscard]] EngineError ConvertToFat(std::uint32_t firstCluster);

 private:
  // The header summary of the base record now in the volume's buffer.
  void TakeSummary(const std::uint8_t* record);
  void DropList();
  // The record of a list entry read into the volume's buffer; for an
  // extension record its base reference must be the own reference.
  EngineError ReadEntryRecord(const NtfsFileRef& reference);
  std::uint8_t* MatchInRecord(std::uint8_t* after, std::uint32_t type, const void* name, std::uint32_t nameLength,
                              std::int32_t id);
  std::uint32_t RecordSpace() const;
  // Writes the base record; `journal` 1 when the save writes other records
  // too, so that all of them reach their homes in one commit.
  EngineError FinishBase(std::uint32_t nextId, std::uint32_t journal);

  CNtfsVolume* m_volume;
  CUInt64 m_recordNumber{0u};
  NtfsFileRef m_ownRef = NtfsFileRef::FromValue(0);
  std::uint16_t m_linkCount = 0;
  std::uint16_t m_headerFlags = 0;
  std::uint16_t m_nextAttributeId = 0;
  CRunList m_listRuns;
  std::uint8_t* m_listHeader = nullptr;
  std::uint8_t* m_listEntries = nullptr;
  std::uint32_t m_listLength = 0;
  CAttribute* m_first = nullptr;
  CAttribute* m_last = nullptr;
  std::uint8_t m_is31 = 0;
  // Saved under a number of its own choosing (SaveAs): what lay in that
  // record before is not kept.
  bool m_newImage = false;
  std::int32_t m_securityId = -1;
  // The old list's entries when the save built a new list (the record's own
  // list buffers then belong to the list attribute).
  bool m_listOwned = true;
};
