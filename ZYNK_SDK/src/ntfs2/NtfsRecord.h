#pragma once
// One MFT file record in memory: update-sequence protection, the validated
// attribute walk and lookups by type and name.
#include <cstdint>

#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "common/NtfsRecords.h"

namespace ZYNK {

class CNtfsFS;

// Update-sequence protection over 512-byte sectors (FILE records and index
// blocks). Apply before a write; Remove after a read answers false for a torn
// structure (a sector whose last word is not the sequence number).
bool ApplyFixups(void* structure, std::uint32_t size, std::uint32_t usaOffset, std::uint32_t usaCount);
bool RemoveFixups(void* structure, std::uint32_t size, std::uint32_t usaOffset, std::uint32_t usaCount);

// An attribute inside a record buffer, already checked to lie inside it.
struct t_NtfsAttr {
  const std::uint8_t* p = nullptr;
  std::uint32_t length = 0;

  explicit operator bool() const { return p != nullptr; }
  std::uint32_t Type() const { return zbits::GetLE32(p); }
  bool NonResident() const { return p[8] != 0; }
  std::uint8_t NameLength() const { return p[9]; }
  const std::uint8_t* Name() const { return p + zbits::GetLE16(p + 10); }
  std::uint16_t Flags() const { return zbits::GetLE16(p + 12); }
  std::uint16_t Instance() const { return zbits::GetLE16(p + 14); }
  // Resident value; null when it would leave the attribute.
  const std::uint8_t* Value(std::uint32_t* size) const;
  NtfsNonResidentHeader NonResidentHeader() const;
  // The mapping pairs of a non-resident piece, bounded by the attribute.
  const std::uint8_t* MappingPairs(std::uint32_t* size) const;
  std::uint64_t CompressedSize() const;
  bool NameEquals(const std::uint16_t* name, std::uint32_t nameLength) const;
};

class CRunArray;

// Attribute order inside a record: type, then the name case-insensitively
// by the built-in upcase table, then exactly.
std::int32_t CompareAttributes(std::uint32_t typeA, const std::uint8_t* nameA, std::uint32_t lengthA,
                               std::uint32_t typeB, const std::uint8_t* nameB, std::uint32_t lengthB);

class CNtfsRecord : public CMemBased {
 public:
  explicit CNtfsRecord(CNtfsFS* volume);
  ~CNtfsRecord() override;

  std::uint32_t Read(std::uint32_t number);
  // Takes a copy of a record already read (used while $MFT itself opens).
  std::uint32_t Assign(std::uint32_t number, const void* data);
  void Release();

  // The validated walk: none at the end or at the first structural fault.
  t_NtfsAttr NextAttribute(const t_NtfsAttr& previous) const;
  // First attribute after `start` of the type with the name (compared
  // case-insensitively, as attribute names are); instance when given.
  t_NtfsAttr FindAttribute(const t_NtfsAttr& start, std::uint32_t type, const std::uint16_t* name,
                           std::uint32_t nameLength, const std::uint16_t* instance = nullptr) const;

  // Editing inside the record buffer. Nothing reaches the disk before
  // Flush; a change that does not fit, or a record whose header or
  // attribute chain is damaged, leaves the buffer as it was.
  // An empty in-use record (flags | 1); the sequence number follows the old
  // record's.
  std::uint32_t Format(std::uint32_t number, std::uint16_t flags, const std::uint64_t* baseReference);
  // Removes every attribute.
  void Clear();
  // The longest attribute but $STANDARD_INFORMATION.
  t_NtfsAttr LargestAttribute() const;
  // Inserts an attribute image at a position (an attribute of this record)
  // or, without one, in attribute order; it gets a new instance number. An
  // indexed resident attribute counts as a link of the base record.
  t_NtfsAttr InsertAttribute(const t_NtfsAttr* position, const std::uint8_t* image, std::uint32_t length,
                             CNtfsRecord* base);
  // A non-resident piece from a header template and the runs first..end-1;
  // the piece's highest VCN says how much of them fitted.
  t_NtfsAttr InsertNonResident(const std::uint8_t* header, std::uint32_t headerLength, const CRunArray* runs,
                               std::uint32_t firstVcn, std::uint32_t endVcn);
  // Re-encodes a non-resident piece of this record for `clusters` clusters
  // from its lowest VCN: sizes from the attribute's first header (for a
  // first piece), runs from `runs` over the old ones. Runs of the piece that
  // no longer fit are added to `runs` for a following piece. `count` says
  // how many clusters the piece now maps. Any failure restores the record.
  std::uint32_t UpdateMappingPairs(const t_NtfsAttr& piece, const std::uint8_t* header, std::uint32_t headerLength,
                                   CRunArray* runs, std::uint32_t clusters, std::uint32_t* count);
  bool RemoveAttribute(const t_NtfsAttr& attribute, CNtfsRecord* base);
  // Puts a new image in place of an attribute, keeping its instance.
  bool ReplaceAttribute(const t_NtfsAttr& attribute, const std::uint8_t* image, std::uint32_t length);
  // The largest resident value an attribute of that type and name could
  // take in this record.
  std::uint32_t MaxResidentSize(std::uint32_t type, const std::uint16_t* name, std::uint32_t nameLength) const;
  std::uint16_t NewAttributeId();
  // Zeroes (or lets `fill` overwrite) the bytes past those in use; false
  // when the header claims more bytes than a record has.
  bool WipeSlack(void (*fill)(std::uint8_t* area, std::uint32_t length, void* user), void* user, bool* changed);
  // Writes a changed record through the volume.
  std::uint32_t Flush();
  bool IsDirty() const { return m_bDirty != 0; }
  void SetDirty() { m_bDirty = 1; }

  std::uint32_t GetNumber() const { return m_nNumber; }
  CNtfsFS* GetVolume() const { return m_pVolume; }
  const std::uint8_t* GetBuffer() const { return m_pBuffer; }
  NtfsFileRecordHeader Header() const;
  bool InUse() const;
  bool IsDirectory() const;
  std::uint64_t BaseReference() const;

 protected:
  // Bytes in use and the offset of the end marker, when the header and the
  // attribute chain up to the marker are sound.
  bool EditableLayout(std::uint32_t* inUse, std::uint32_t* end) const;
  // Whether an attribute is one of this record's chain (not a pointer
  // into the middle of one).
  bool IsOwnAttribute(const t_NtfsAttr& attribute) const;
  std::uint32_t OrderedPosition(const std::uint8_t* image, std::uint32_t length, std::uint32_t end) const;
  CNtfsFS* m_pVolume;
  std::uint32_t m_nNumber = 0xFFFFFFFF;
  std::uint8_t* m_pBuffer = nullptr;
  std::uint8_t m_bDirty = 0;
};

}  // namespace ZYNK
