#pragma once
// One MFT file record in memory: update-sequence protection, the validated
// attribute walk and lookups by type and name.
#include <cstdint>

#include "ZYNK_SDK/src/api/MemoryManager.h"
#include "ZYNK_SDK/src/ntfs2/NtfsRecords.h"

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

  std::uint32_t GetNumber() const { return m_nNumber; }
  const std::uint8_t* GetBuffer() const { return m_pBuffer; }
  NtfsFileRecordHeader Header() const;
  bool InUse() const;
  bool IsDirectory() const;
  std::uint64_t BaseReference() const;

 protected:
  CNtfsFS* m_pVolume;
  std::uint32_t m_nNumber = 0xFFFFFFFF;
  std::uint8_t* m_pBuffer = nullptr;
  std::uint8_t m_bDirty = 0;
};

}  // namespace ZYNK
