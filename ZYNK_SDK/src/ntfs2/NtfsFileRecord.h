#pragma once
// A file's record set: the base record with its attribute list and
// extension records, found, edited and committed as one.
#include <cstdint>

#include "ZYNK_SDK/src/api/FileInfo.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "ZYNK_SDK/src/ntfs2/NtfsFS.h"
#include "ZYNK_SDK/src/ntfs2/NtfsRecord.h"

namespace ZYNK {

class CNtfsAttrList;
class CRunArray;

// A base record with its attribute list and extension records.
class CNtfsFileRecord : public CNtfsRecord {
 public:
  explicit CNtfsFileRecord(CNtfsFS* volume) : CNtfsRecord(volume) {}
  ~CNtfsFileRecord() override;

  // Reads the record, its attribute list and extension records.
  std::uint32_t Load(std::uint32_t number);

  // One piece of an attribute: the record that holds it and the attribute.
  struct t_Piece {
    const CNtfsRecord* record;
    t_NtfsAttr attr;
  };
  // Calls `visit` on every piece of the attribute in the order of the
  // attribute list (or of the record); stops at a non-zero answer.
  template <typename F>
  std::uint32_t ForEachPiece(std::uint32_t type, const std::uint16_t* name, std::uint32_t nameLength, F&& visit,
                             bool anyName = false);
  // First piece of the attribute, none when absent.
  t_Piece FindFirst(std::uint32_t type, const std::uint16_t* name, std::uint32_t nameLength);

  // The $FILE_NAME of a namespace (or the first one, for -1), copied out
  // with its name; false when there is none.
  bool FindFileNameByNamespace(int nameSpace, NtfsFileName* name, std::uint16_t* nameText,
                               std::uint32_t* nameLength);
  std::uint32_t GetFileInfo(t_FileInfo* info);
  std::uint32_t GetLinkCount() const { return Header().linkCount; }
  // Memory held by the record set (object, buffers, list, extensions).
  std::uint32_t GetMemoryUse() const;
  std::uint16_t GetSequence() const { return Header().sequenceNumber; }
  bool HasAttributeList() const { return m_pList != nullptr; }

  // ---- changing the attributes of the set ----
  // Changes between BeginEdit and CommitEdit stay in memory. The commit
  // stores the attribute list (in the base record, or in clusters of its
  // own when too large), writes the records that hold attributes, the base
  // record last, and lets emptied extension records go at the next flush.
  // AbortEdit puts every record and the list back as they were.
  std::uint32_t BeginEdit();
  std::uint32_t CommitEdit();
  void AbortEdit();
  // Commit when `rc` is 0, else abort; answers the first error.
  std::uint32_t EndEdit(std::uint32_t rc) {
    if (rc != 0) {
      AbortEdit();
      return rc;
    }
    return CommitEdit();
  }
  // A piece of the set: the record that holds it and the attribute.
  struct t_Place {
    CNtfsRecord* record;
    t_NtfsAttr attr;
    explicit operator bool() const { return bool(attr); }
  };
  // The piece of an attribute that starts at a VCN (0 for a resident one).
  t_Place FindPlace(std::uint32_t type, const std::uint16_t* name, std::uint32_t nameLength,
                    std::uint32_t lowestVcn = 0);
  // A piece of any name of that type whose `match` answers true.
  template <typename F>
  t_Place FindPlaceIf(std::uint32_t type, F&& match);
  // A new attribute: into the base record when it fits, else into an
  // extension record (the file gets an attribute list when it has none).
  std::uint32_t AddAttribute(const std::uint8_t* image, std::uint32_t length, t_Place* placed = nullptr);
  // A new image of a piece: in its record when it fits, else moved.
  std::uint32_t ReplaceAt(const t_Place& place, const std::uint8_t* image, std::uint32_t length,
                          t_Place* placed = nullptr);
  std::uint32_t RemoveAt(const t_Place& place);
  // Every piece of a non-resident attribute laid out again from the first
  // piece's image (its header up to the mapping pairs) and the runs of
  // `clusters` clusters: as many runs as fit go into each piece.
  std::uint32_t StoreNonResident(const std::uint8_t* header, std::uint32_t headerLength, const CRunArray* runs,
                                 std::uint32_t clusters, t_Place* first = nullptr);
  // Every record of the set (the base record first), extension records
  // read as needed.
  std::uint32_t LoadExtensions();
  std::uint32_t GetExtensionCount() const { return m_nExtensions; }
  CNtfsRecord* GetExtension(std::uint32_t i) const { return m_pExtensions[i]; }

 private:
  struct t_ListEntry {
    std::uint32_t type;
    std::uint32_t lowestVcn;
    std::uint32_t record;
    std::uint16_t instance;
    std::uint8_t nameLength;
    std::uint16_t name[255];
  };
  std::uint32_t LoadAttributeList();
  const CNtfsRecord* RecordOf(std::uint32_t number) { return EditableRecordOf(number); }
  CNtfsRecord* EditableRecordOf(std::uint32_t number);
  CNtfsRecord* Editable(const CNtfsRecord* record);
  // The entries of the list as the lookups use them, taken again from the
  // list being changed.
  std::uint32_t CacheList(const CNtfsAttrList& list);
  std::uint32_t SyncList();
  std::uint32_t EnsureList();
  std::uint32_t AddEntryFor(CNtfsRecord* holder, const t_NtfsAttr& attribute);
  void RemoveEntryFor(CNtfsRecord* holder, const t_NtfsAttr& attribute);
  // Inserts into the first record of the set that takes it: the base record
  // (when asked), the extension records, a new one.
  template <typename F>
  std::uint32_t PlaceSomewhere(bool tryBase, bool distinct, std::uint32_t type, const std::uint8_t* name,
                               std::uint32_t nameLength, F&& insert, t_Place* placed);
  std::uint32_t NewExtension(CNtfsRecord** out);
  std::uint32_t StoreList();
  std::uint32_t MoveOutLargest();

  t_ListEntry* m_pList = nullptr;
  std::uint32_t m_nListCount = 0;
  CNtfsRecord** m_pExtensions = nullptr;
  std::uint32_t m_nExtensions = 0;
  // Edit state: the list being changed, every record as it was, records
  // and list clusters taken during the edit.
  CNtfsAttrList* m_pEdit = nullptr;
  std::uint8_t* m_pSnapshot = nullptr;
  std::uint32_t m_nSnapshots = 0;
  bool m_bEditing = false;
  bool m_bListChanged = false;
  static constexpr std::uint32_t kMaxNewRecords = 64;
  std::uint32_t m_newRecords[kMaxNewRecords] = {};
  std::uint32_t m_nNewRecords = 0;
  CRunArray* m_pNewListRuns = nullptr;
  // The header of a non-resident list replaced in this edit: its clusters
  // are let go only once the commit has written the new one.
  std::uint8_t* m_pRetiredList = nullptr;
  std::uint32_t RetireList(const t_NtfsAttr& old);
};

template <typename F>
CNtfsFileRecord::t_Place CNtfsFileRecord::FindPlaceIf(std::uint32_t type, F&& match) {
  t_Place found{nullptr, {}};
  (void)ForEachPiece(
      type, nullptr, 0,
      [&](const t_Piece& p) -> std::uint32_t {
        if (!match(p.attr)) return 0;
        found = t_Place{Editable(p.record), p.attr};
        return 1;
      },
      true);
  return found;
}

// Fills the times, sizes and attributes of an entry from a $FILE_NAME (sizes
// only for a file) or from $STANDARD_INFORMATION.
void FillFileInfo(CNtfsFS* volume, const NtfsFileName* name, const NtfsStandardInformation* info, bool directory,
                  t_FileInfo* out);

template <typename F>
std::uint32_t CNtfsFileRecord::ForEachPiece(std::uint32_t type, const std::uint16_t* name, std::uint32_t nameLength,
                                            F&& visit, bool anyName) {
  // The list never names itself: it always lies in the base record.
  if (m_pList == nullptr || type == NTFS_AT_ATTRIBUTE_LIST) {
    for (t_NtfsAttr a = NextAttribute({}); a; a = NextAttribute(a)) {
      if (a.Type() != type || (!anyName && !a.NameEquals(name, nameLength))) continue;
      if (std::uint32_t rc = visit(t_Piece{this, a})) return rc;
    }
    return 0;
  }
  for (std::uint32_t i = 0; i < m_nListCount; ++i) {
    const t_ListEntry& e = m_pList[i];
    if (e.type != type) continue;
    if (!anyName) {
      if (e.nameLength != nameLength) continue;
      bool same = true;
      for (std::uint32_t k = 0; k < nameLength && same; ++k) same = m_pVolume->Upcase(e.name[k]) == m_pVolume->Upcase(name[k]);
      if (!same) continue;
    }
    const CNtfsRecord* holder = RecordOf(e.record);
    if (holder == nullptr) return ZYNK_ERR_INCONSISTENT;
    t_NtfsAttr found{};
    for (t_NtfsAttr a = holder->NextAttribute({}); a; a = holder->NextAttribute(a)) {
      if (a.Type() == type && a.Instance() == e.instance) {
        found = a;
        break;
      }
    }
    if (!found) return ZYNK_ERR_INCONSISTENT;
    if (std::uint32_t rc = visit(t_Piece{holder, found})) return rc;
  }
  return 0;
}

}  // namespace ZYNK
