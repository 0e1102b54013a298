#pragma once
// The engine's views of NTFS structures where they lie: the file reference,
// the fields of record and attribute headers inside a record buffer, the
// values of $FILE_NAME, index entries and $ATTRIBUTE_LIST entries. A view owns
// nothing and reads and writes its fields in place, byte by byte (any
// alignment); the layouts are the records of common/NtfsRecords.h.
#include <cstddef>
#include <cstdint>

#include "common/CUInt64.h"
#include "common/NtfsRecords.h"
#include "common/Packed.h"

namespace ntfs {

// Attribute types.
inline constexpr std::uint32_t kStdInfo = ZYNK::NTFS_AT_STANDARD_INFORMATION;
inline constexpr std::uint32_t kAttrList = ZYNK::NTFS_AT_ATTRIBUTE_LIST;
inline constexpr std::uint32_t kFileName = ZYNK::NTFS_AT_FILE_NAME;
inline constexpr std::uint32_t kSecurityDescriptor = ZYNK::NTFS_AT_SECURITY_DESCRIPTOR;
inline constexpr std::uint32_t kVolumeName = ZYNK::NTFS_AT_VOLUME_NAME;
inline constexpr std::uint32_t kVolumeInformation = ZYNK::NTFS_AT_VOLUME_INFORMATION;
inline constexpr std::uint32_t kData = ZYNK::NTFS_AT_DATA;
inline constexpr std::uint32_t kIndexRoot = ZYNK::NTFS_AT_INDEX_ROOT;
inline constexpr std::uint32_t kIndexAllocation = ZYNK::NTFS_AT_INDEX_ALLOCATION;
inline constexpr std::uint32_t kBitmap = ZYNK::NTFS_AT_BITMAP;
inline constexpr std::uint32_t kEnd = ZYNK::NTFS_AT_END;

// Attribute header flags.
inline constexpr std::uint16_t kCompressed = ZYNK::NTFS_ATTR_COMPRESSED;
inline constexpr std::uint16_t kEncrypted = ZYNK::NTFS_ATTR_ENCRYPTED;
inline constexpr std::uint16_t kSparse = ZYNK::NTFS_ATTR_SPARSE;

// Record header flags.
inline constexpr std::uint16_t kRecordInUse = 0x0001;
inline constexpr std::uint16_t kRecordDirectory = 0x0002;

// Index entry flags.
inline constexpr std::uint16_t kEntrySubnode = 0x0001;
inline constexpr std::uint16_t kEntryLast = 0x0002;

// $FILE_NAME namespaces.
inline constexpr std::uint8_t kPosixName = 0;
inline constexpr std::uint8_t kWin32Name = 1;
inline constexpr std::uint8_t kDosName = 2;
inline constexpr std::uint8_t kWin32DosName = 3;

// Well-known records.
inline constexpr std::uint32_t kMftRecord = 0;
inline constexpr std::uint32_t kMftMirrRecord = 1;
inline constexpr std::uint32_t kVolumeRecord = 3;
inline constexpr std::uint32_t kRootRecord = 5;
inline constexpr std::uint32_t kBitmapRecord = 6;
inline constexpr std::uint32_t kBadClusRecord = 8;
inline constexpr std::uint32_t kSecureRecord = 9;

inline constexpr std::uint32_t kSignatureFile = 0x454C4946;  // "FILE"
inline constexpr std::uint32_t kSignatureBaad = 0x44414142;  // "BAAD"
inline constexpr std::uint32_t kSignatureIndx = 0x58444E49;  // "INDX"
// The "INDX" header before an index block's index header.
inline constexpr std::uint32_t kIndexBlockHeader = 24;

// Index names, terminated.
inline constexpr std::uint16_t kIndexNameI30[] = {'$', 'I', '3', '0', 0};
inline constexpr std::uint16_t kIndexNameSii[] = {'$', 'S', 'I', 'I', 0};
inline constexpr std::uint16_t kIndexNameSdh[] = {'$', 'S', 'D', 'H', 0};

// Update sequence strides are 512 bytes whatever the sector size.
inline constexpr std::uint32_t kUsaStride = 512;

inline constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};

// Byte access at an offset of a buffer.
inline std::uint8_t U8(const void* p, std::size_t off) { return static_cast<const std::uint8_t*>(p)[off]; }
inline std::uint16_t U16(const void* p, std::size_t off) { return zbits::GetLE16(static_cast<const std::uint8_t*>(p) + off); }
inline std::uint32_t U32(const void* p, std::size_t off) { return zbits::GetLE32(static_cast<const std::uint8_t*>(p) + off); }
inline std::uint64_t U64(const void* p, std::size_t off) { return zbits::GetLE64(static_cast<const std::uint8_t*>(p) + off); }
inline void Put8(void* p, std::size_t off, std::uint8_t v) { static_cast<std::uint8_t*>(p)[off] = v; }
inline void Put16(void* p, std::size_t off, std::uint16_t v) { zbits::PutLE16(static_cast<std::uint8_t*>(p) + off, v); }
inline void Put32(void* p, std::size_t off, std::uint32_t v) { zbits::PutLE32(static_cast<std::uint8_t*>(p) + off, v); }
inline void Put64(void* p, std::size_t off, std::uint64_t v) { zbits::PutLE64(static_cast<std::uint8_t*>(p) + off, v); }

// The boot file ($Boot): the volume's first 16 sectors.
inline constexpr std::uint32_t kBootAreaBytes = 8192;
// v rounded up to a whole number of units.
constexpr std::uint64_t RoundUp(std::uint64_t v, std::uint64_t unit) { return (v + unit - 1) / unit * unit; }

inline constexpr std::uint32_t Align8(std::uint32_t v) { return (v + 7) & ~7u; }

}  // namespace ntfs

// The 8-byte MFT file reference: 48-bit record number, 16-bit sequence number.
// All zero means "none" (the base reference of a base record).
class NtfsFileRef {
 public:
  NtfsFileRef() = default;  // fields left as they are
  static NtfsFileRef FromValue(std::uint64_t v) {
    NtfsFileRef r;
    r.Set(static_cast<std::uint32_t>(v), static_cast<std::uint16_t>(v >> 32), static_cast<std::uint16_t>(v >> 48));
    return r;
  }
  // The reference to record `record` with its sequence number.
  static NtfsFileRef Of(std::uint32_t record, std::uint16_t sequence) {
    return FromValue(record | std::uint64_t{sequence} << 48);
  }
  static NtfsFileRef Load(const void* p) { return FromValue(ntfs::U64(p, 0)); }
  void Store(void* p) const { ntfs::Put64(p, 0, Value()); }

  void Set(std::uint32_t low, std::uint16_t high, std::uint16_t sequence) {
    m_low = low;
    m_high = high;
    m_sequence = sequence;
  }
  CUInt64 GetRecordNumber() const { return CUInt64(m_low, m_high); }
  std::uint16_t Sequence() const { return m_sequence; }
  void SetSequence(std::uint16_t s) { m_sequence = s; }
  std::uint64_t Value() const {
    return m_low | (static_cast<std::uint64_t>(m_high) << 32) | (static_cast<std::uint64_t>(m_sequence) << 48);
  }
  bool IsNull() const { return m_low == 0 && m_high == 0 && m_sequence == 0; }
  bool operator==(const NtfsFileRef& o) const { return Value() == o.Value(); }
  bool operator!=(const NtfsFileRef& o) const { return Value() != o.Value(); }
  // Adds to the 48-bit record number modulo 2^48; the sequence is kept.
  NtfsFileRef& operator+=(const CUInt64& offset) {
    const std::uint64_t n = (GetRecordNumber().Value() + offset.Value()) & 0xFFFFFFFFFFFFull;
    m_low = static_cast<std::uint32_t>(n);
    m_high = static_cast<std::uint16_t>(n >> 32);
    return *this;
  }

 private:
  std::uint32_t m_low;
  std::uint16_t m_high;
  std::uint16_t m_sequence;
};
static_assert(sizeof(NtfsFileRef) == 8);

// Offset of the first attribute: after the 48-byte (3.1) or 42-byte header and
// the update-sequence array, rounded up to 8.
constexpr std::uint32_t GetFirstAttrOffset(bool header31, std::uint32_t recordSize) {
  return ntfs::Align8((header31 ? 48u : 42u) + 2u * (recordSize / ntfs::kUsaStride + 1));
}

// An attribute record header in place. The caller has checked that the
// header's fixed part lies inside its buffer.
class NtfsAttrHeader {
 public:
  explicit NtfsAttrHeader(std::uint8_t* p) : m_p(p) {}
  std::uint8_t* Bytes() const { return m_p; }

  std::uint32_t Type() const { return ntfs::U32(m_p, 0); }
  std::uint32_t Length() const { return ntfs::U32(m_p, 4); }
  bool IsNonResident() const { return m_p[8] != 0; }
  std::uint8_t NameLength() const { return m_p[9]; }
  std::uint16_t NameOffset() const { return ntfs::U16(m_p, 10); }
  std::uint16_t Flags() const { return ntfs::U16(m_p, 12); }
  std::uint16_t Id() const { return ntfs::U16(m_p, 14); }
  std::uint16_t IsCompressedOrSparse() const { return Flags() & (ntfs::kCompressed | ntfs::kSparse); }
  // Null for an unnamed attribute, whatever the offset field holds.
  std::uint8_t* GetName() const { return NameLength() ? m_p + NameOffset() : nullptr; }

  // Resident form.
  std::uint32_t ValueLength() const { return ntfs::U32(m_p, 16); }
  std::uint16_t ValueOffset() const { return ntfs::U16(m_p, 20); }
  std::uint8_t IndexedFlag() const { return m_p[22]; }
  std::uint8_t* ResidentValue() const { return m_p + ValueOffset(); }

  // Non-resident form.
  CUInt64 LowestVcn() const { return CUInt64::FromValue(ntfs::U64(m_p, 16)); }
  CUInt64 HighestVcn() const { return CUInt64::FromValue(ntfs::U64(m_p, 24)); }
  std::uint16_t PairsOffset() const { return ntfs::U16(m_p, 32); }
  std::uint16_t CompressionUnit() const { return ntfs::U16(m_p, 34); }
  CUInt64 AllocatedSize() const { return CUInt64::FromValue(ntfs::U64(m_p, 40)); }
  CUInt64 DataSize() const { return CUInt64::FromValue(ntfs::U64(m_p, 48)); }
  CUInt64 InitializedSize() const { return CUInt64::FromValue(ntfs::U64(m_p, 56)); }
  CUInt64 CompressedSize() const { return CUInt64::FromValue(ntfs::U64(m_p, 64)); }

  void SetType(std::uint32_t v) { ntfs::Put32(m_p, 0, v); }
  void SetLength(std::uint32_t v) { ntfs::Put32(m_p, 4, v); }
  void SetNonResident(bool v) { m_p[8] = v ? 1 : 0; }
  void SetNameLength(std::uint8_t v) { m_p[9] = v; }
  void SetNameOffset(std::uint16_t v) { ntfs::Put16(m_p, 10, v); }
  void SetFlags(std::uint16_t v) { ntfs::Put16(m_p, 12, v); }
  void SetId(std::uint16_t v) { ntfs::Put16(m_p, 14, v); }
  void SetValueLength(std::uint32_t v) { ntfs::Put32(m_p, 16, v); }
  void SetValueOffset(std::uint16_t v) { ntfs::Put16(m_p, 20, v); }
  void SetIndexedFlag(std::uint8_t v) { m_p[22] = v; }
  void SetLowestVcn(const CUInt64& v) { ntfs::Put64(m_p, 16, v.Value()); }
  void SetHighestVcn(const CUInt64& v) { ntfs::Put64(m_p, 24, v.Value()); }
  void SetPairsOffset(std::uint16_t v) { ntfs::Put16(m_p, 32, v); }
  void SetCompressionUnit(std::uint16_t v) { ntfs::Put16(m_p, 34, v); }
  void SetAllocatedSize(const CUInt64& v) { ntfs::Put64(m_p, 40, v.Value()); }
  void SetDataSize(const CUInt64& v) { ntfs::Put64(m_p, 48, v.Value()); }
  void SetInitializedSize(const CUInt64& v) { ntfs::Put64(m_p, 56, v.Value()); }
  void SetCompressedSize(const CUInt64& v) { ntfs::Put64(m_p, 64, v.Value()); }

 private:
  std::uint8_t* m_p;
};

// Offsets of the $FILE_NAME value (also the key of $I30 entries).
namespace ntfs {
inline constexpr std::uint32_t kFnParent = 0;
inline constexpr std::uint32_t kFnAllocatedSize = offsetof(ZYNK::NtfsFileName, allocatedSize);
inline constexpr std::uint32_t kFnDataSize = offsetof(ZYNK::NtfsFileName, dataSize);
inline constexpr std::uint32_t kFnAttributes = offsetof(ZYNK::NtfsFileName, fileAttributes);
inline constexpr std::uint32_t kFnNameLength = offsetof(ZYNK::NtfsFileName, nameLength);
inline constexpr std::uint32_t kFnNamespace = offsetof(ZYNK::NtfsFileName, nameSpace);
inline constexpr std::uint32_t kFnName = sizeof(ZYNK::NtfsFileName);  // 66

// A $FILE_NAME value of `length` bytes is sound when longer than 65 bytes and
// holding its whole name.
inline bool IsSoundFileName(const void* value, std::uint32_t length) {
  return value && length > 65 && length >= kFnName + 2u * U8(value, kFnNameLength);
}
inline const std::uint8_t* FileNameText(const void* value) { return static_cast<const std::uint8_t*>(value) + kFnName; }

// Index entries: file reference (or view data offsets), entry length, key
// length, flags, then the key; an entry with a subnode ends with its VCN.
inline constexpr std::uint32_t kEntryHeader = sizeof(ZYNK::NtfsIndexEntryHeader);  // 16
inline std::uint16_t EntryLength(const void* e) { return U16(e, 8); }
inline std::uint16_t EntryKeyLength(const void* e) { return U16(e, 10); }
inline std::uint16_t EntryFlags(const void* e) { return U16(e, 12); }
inline std::uint8_t* EntryKey(std::uint8_t* e) { return e + kEntryHeader; }
inline const std::uint8_t* EntryKey(const std::uint8_t* e) { return e + kEntryHeader; }
inline std::uint64_t EntrySubnodeVcn(const void* e) { return U64(e, EntryLength(e) - 8u); }

// $ATTRIBUTE_LIST entries.
inline constexpr std::uint32_t kListEntryHeader = sizeof(ZYNK::NtfsAttrListEntry);  // 26
inline std::uint32_t ListType(const void* e) { return U32(e, 0); }
inline std::uint16_t ListLength(const void* e) { return U16(e, 4); }
inline std::uint8_t ListNameLength(const void* e) { return U8(e, 6); }
inline std::uint8_t ListNameOffset(const void* e) { return U8(e, 7); }
inline std::uint64_t ListLowestVcn(const void* e) { return U64(e, 8); }
inline NtfsFileRef ListRecord(const void* e) { return NtfsFileRef::Load(static_cast<const std::uint8_t*>(e) + 16); }
inline std::uint16_t ListId(const void* e) { return U16(e, 24); }
// The written size of an entry for a name of that many units: 26 + 2 n,
// rounded up to 8.
inline constexpr std::uint32_t ListEntrySize(std::uint32_t nameLength) { return nameLength / 4 * 8 + 32; }
}  // namespace ntfs
