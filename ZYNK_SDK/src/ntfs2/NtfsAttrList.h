#pragma once
// An $ATTRIBUTE_LIST in memory: the entries that name every attribute piece
// of a file and the record holding it, kept in list order, and stored back
// into the base record as a resident list or dissolved when every piece
// fits there again.
#include <cstdint>

#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "ZYNK_SDK/src/ntfs2/NtfsRecord.h"

namespace ZYNK {

// What Store answers for a list that does not fit into its base record.
inline constexpr std::uint32_t kListNeedsClusters = ZYNK_ERR_NOT_IMPLEMENTED;

class CNtfsAttrList : public CMemBased {
 public:
  // Entries are named by their byte offset in the list; kNoEntry is none.
  static constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;

  explicit CNtfsAttrList(CMemoryManager* manager) : CMemBased(manager) {}
  ~CNtfsAttrList() override;

  // Reads the $ATTRIBUTE_LIST of a base record, resident or not; 0xA000010E
  // when the record has none.
  std::uint32_t Init(class CNtfsFileRecord* base);
  // Takes a copy of a stored list value (clean afterwards).
  std::uint32_t Load(const std::uint8_t* value, std::uint32_t length);
  // The validated walk: an entry of at least 26 bytes that ends inside the
  // list and holds its name; the walk stops at the first that does not.
  std::uint32_t NextEntry(std::uint32_t previous) const;
  // Exact match of type and name (case-sensitive); the VCN and instance
  // only when given.
  std::uint32_t FindEntry(std::uint32_t start, std::uint32_t type, const std::uint16_t* name, std::uint32_t nameLength,
                          const std::uint32_t* lowestVcn, const std::uint16_t* instance) const;
  std::uint32_t FindEntryFor(const t_NtfsAttr& attribute) const;
  // The entry before which such an entry belongs (none: the end), and the
  // byte offset where it goes.
  std::uint32_t FindInsertPosition(std::uint32_t type, const std::uint16_t* name, std::uint32_t nameLength,
                                   const std::uint32_t* lowestVcn, std::uint32_t* offset) const;
  std::uint32_t AddEntry(std::uint32_t type, std::uint32_t lowestVcn, std::uint64_t reference, std::uint16_t instance,
                         const std::uint16_t* name, std::uint32_t nameLength);
  void RemoveEntry(std::uint32_t entry);
  // Points the entries of one record at another (the sequence number stays);
  // true when any entry named the record.
  bool ReplaceRecordReference(std::uint32_t record, std::uint32_t newRecord, bool testOnly);
  // Places the list in the base record (`reference` is its file reference)
  // as a resident $ATTRIBUTE_LIST, or dissolves it when every piece of the
  // extension records fits into the base record. A list too large for the
  // base record answers kListNeedsClusters and is not placed: the file
  // record then gives it clusters of its own.
  std::uint32_t Store(CNtfsRecord* base, std::uint64_t reference, CNtfsRecord* const* extensions,
                      std::uint32_t extensionCount);

  // Entry fields.
  std::uint32_t Type(std::uint32_t e) const { return zbits::GetLE32(m_pList + e); }
  std::uint32_t EntryLength(std::uint32_t e) const { return zbits::GetLE16(m_pList + e + 4); }
  std::uint32_t NameLength(std::uint32_t e) const { return m_pList[e + 6]; }
  const std::uint8_t* Name(std::uint32_t e) const { return m_pList + e + m_pList[e + 7]; }
  std::uint64_t LowestVcn(std::uint32_t e) const { return zbits::GetLE64(m_pList + e + 8); }
  std::uint64_t Reference(std::uint32_t e) const { return zbits::GetLE64(m_pList + e + 16); }
  std::uint16_t Instance(std::uint32_t e) const { return zbits::GetLE16(m_pList + e + 24); }

  const std::uint8_t* GetBuffer() const { return m_pList; }
  std::uint32_t GetLength() const { return m_nLength; }
  bool IsDirty() const { return m_bDirty; }
  bool IsEmpty() const { return m_nLength == 0; }

 private:
  std::uint32_t Dissolve(CNtfsRecord* base, std::uint64_t reference, CNtfsRecord* const* extensions,
                         std::uint32_t extensionCount, bool* dissolved);
  std::uint8_t* m_pList = nullptr;
  std::uint32_t m_nLength = 0;
  bool m_bDirty = false;
};

}  // namespace ZYNK
