/*
 * Builds the fixed-size information record of an archive and caches it in m_info, so later calls
 * only copy it out. GetArchiveInfo opens the archive, takes the object record from its header,
 * converts it to the model's layout and, for an increment, binds the base archive by running the
 * same path on it. GetChildArchiveInfo instead joins the parent's information with an object
 * record already held. Text leaves as handles of registered buffers over member copies, so those
 * members must stay unchanged while the handles are in use.
 */
#include "backup/archive/ArchiveInfo.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "backup/archive/Archive.h"

namespace backup {

namespace {

constexpr std::uint8_t kHdrFlagOldFormat = 0x40;

// Copies bytes because the record fields sit at unaligned offsets such as 81 and 169; the value is
// taken in the host's byte order.
std::uint32_t Get32(const std::uint8_t* p, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}
std::uint16_t Get16(const std::uint8_t* p, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, p + at, 2);
  return v;
}
void Put32(std::uint8_t* p, std::size_t at, std::uint32_t v) { std::memcpy(p + at, &v, 4); }
void Put16(std::uint8_t* p, std::size_t at, std::uint16_t v) { std::memcpy(p + at, &v, 2); }
void Put64(std::uint8_t* p, std::size_t at, std::uint64_t v) { std::memcpy(p + at, &v, 8); }

}  // namespace

// Several header kinds share a content kind, such as 3 and 11, so the header byte cannot be
// recovered from the result.
std::int32_t ContentKindOf(std::uint8_t headerKind) {
  switch (headerKind) {
    case 0: return 1;
    case 1: return 2;
    case 3:
    case 11: return 3;
    case 6:
    case 10: return 4;
    case 7: return 5;
    default: return 0;
  }
}

// info needs room for kDiskInfoSize bytes. All of it is cleared first, so a field not set below
// reads as zero.
void DiskRecordToInfo(const std::uint8_t* r, std::uint8_t* info) {
  std::memset(info, 0, kDiskInfoSize);
  Put32(info, 0, kDiskInfoSize);
  Put32(info, 12, 8);
  // The record stores the index with 128 added: a byte of 130 gives 2. A byte below 128 wraps to a
  // very large number.
  const std::uint32_t index = std::uint32_t(r[0]) - 128;
  Put32(info, 16, index);
  Put32(info, 324, index);
  Put32(info, 340, Get32(r, 24));
  // With a zero divisor the quotient keeps the zero from the memset.
  if (Get32(r, 24)) Put32(info, 336, Get32(r, 12) / Get32(r, 24));
  Put32(info, 332, Get32(r, 16));
  Put32(info, 344, Get32(r, 12));
  for (std::size_t at : {348, 352, 356, 360}) Put32(info, at, Get32(r, 8));
  Put32(info, 36, 0);
  Put32(info, 40, Get32(r, 81));
}

void PartitionRecordToInfo(const std::uint8_t* r, std::uint8_t* info) {
  std::memset(info, 0, kPartitionInfoSize);
  Put32(info, 0, kPartitionInfoSize);
  // Only the value 21 passes through; every other type byte is reported as 13.
  Put32(info, 12, r[1] == 21 ? 21 : 13);
  Put32(info, 16, std::uint32_t(r[0]) - 128);
  Put32(info, 20, r[7]);
  Put32(info, 942, r[7]);
  Put32(info, 36, (r[2] & 0x04) ? 1 : 0);
  Put32(info, 40, Get32(r, 169));
  info[344] = r[1];
  info[346] = r[53];
  info[347] = r[0];
  const std::uint32_t size = Get32(r, 20), start = Get32(r, 16);
  Put32(info, 348, size);
  Put32(info, 352, size);
  Put64(info, 360, size);
  Put32(info, 356, Get32(r, 56));
  Put32(info, 376, start);
  // The last sector is inclusive: start 63 and size 100 give 162.
  Put32(info, 380, start + size - 1);
  Put16(info, 424, Get16(r, 32));
  info[946] = std::uint8_t(Get16(r, 34));
  Put32(info, 947, Get32(r, 36));
  Put32(info, 953, Get32(r, 88));
  info[951] = r[40];
  info[952] = r[41];
  // Capped at the partition size, while offset 356 keeps the raw value: 500 in a partition of 400
  // gives 400 here and 500 there.
  Put32(info, 957, std::min(Get32(r, 56), size));
  Put32(info, 961, Get32(r, 60));
  Put64(info, 368, Get32(r, 60));
  Put16(info, 965, Get16(r, 64));
  Put16(info, 967, Get16(r, 66));
  Put32(info, 969, Get32(r, 72));
  Put32(info, 973, Get32(r, 76));
  info[977] = r[80];
  info[978] = r[81];
  Put32(info, 989, Get32(r, 132));
  Put32(info, 993, Get32(r, 136));
  Put32(info, 997, Get32(r, 124));
  // Eleven bytes without a terminator; the byte after them is still zero from the memset.
  std::memcpy(info + 1017, r + 42, 11);
  const std::uint8_t b2 = r[2], b3 = r[3];
  // The flag bits change places, so the bytes cannot be copied whole: b2 = 0x05 with b3 = 0 gives
  // 0x08 | 0x01 = 0x09.
  info[985] = std::uint8_t(((b2 & 0x01) ? 0x08 : 0) | ((b2 & 0x80) ? 0x80 : 0) | ((b2 & 0x02) ? 0x04 : 0) |
                           ((b2 & 0x04) ? 0x01 : 0) | ((b3 & 0x01) ? 0x02 : 0) | ((b3 & 0x40) ? 0x10 : 0) |
                           ((b3 & 0x10) ? 0x40 : 0) | ((b3 & 0x20) ? 0x20 : 0));
  info[986] = std::uint8_t(((b3 & 0x02) ? 0x01 : 0) | ((b2 & 0x01) ? 0x02 : 0));
  // Tests the byte stored from r[53] above, so it must follow that assignment; values 0, 1, 2 and
  // 4 qualify.
  if (info[346] == 4 || info[346] <= 2) info[1002] = 0x10;
}

// A null out just fills the cache, as BindBaseArchive uses it. On failure out is untouched and
// m_info stays empty, so the next call starts again.
EngineError CArchive::GetArchiveInfo(std::uint8_t* out) {
  if (!m_info.empty()) {
    if (out) std::memcpy(out, m_info.data(), kArchiveInfoSize);
    return 0;
  }
  // Once this succeeds, each way out below has to call Close.
  ZRETURN_IF_ERROR(Open());
  std::uint8_t* header = nullptr;
  EngineError e = ReadHeader(&header);
  if (e == 0 && !header) e = zerr::kBadParameter;
  if (e) {
    Close();
    return e;
  }
  // An old-format archive describes its partition through the library's
  // old-format reader, which our library does not have (it answers "not
  // supported"): such an archive is refused as a whole, never read as a
  // new one.
  if (header[trannic::kHdrFlags] & kHdrFlagOldFormat) {
    void* description = nullptr;
    e = naOldArchGetDiskInfo(m_library, 0, &description);
    naFreeBuffer(header);
    Close();
    // Even a success from the old-format reader ends in an error, so no record is cached for such
    // an archive.
    return e ? e : zerr::kInvalidOpcode;
  }
  const std::uint32_t length = Get32(header, trannic::kHdrLength);
  const std::uint32_t handleArea = std::min<std::uint32_t>(Get32(header, trannic::kHdrHandleLength),
                                                           length - std::uint32_t(trannic::kHdrHandleArea));
  const std::uint8_t headerKind = header[trannic::kHdrKind];
  // A partition archive's record is 457 bytes, a disk archive's 373.
  const bool partition = headerKind == 0 || headerKind == 1;
  const bool disk = headerKind == 3 || headerKind == 6 || headerKind == 7 || headerKind == 11;
  const std::uint32_t take = std::min<std::uint32_t>(handleArea, partition ? kPartitionRecordSize : kDiskRecordSize);
  // A short handle area gives a partial record with 0xFF behind it: 400 bytes of a partition
  // record leave bytes 400 to 456 at 0xFF. A take of 0 or 1 counts as no record, and the
  // conversions below are skipped.
  std::memset(m_objectRecord, 0xFF, sizeof m_objectRecord);
  if (take > 1) std::memcpy(m_objectRecord, header + trannic::kHdrHandleArea, take);

  std::vector<std::uint8_t> info(kArchiveInfoSize, 0);
  Put32(info.data(), kAiStamp, Get32(header, trannic::kHdrStamp));
  m_contentKind = ContentKindOf(headerKind);
  Put32(info.data(), kAiKind, std::uint32_t(m_contentKind));
  Put32(info.data(), kAiTime, Get32(header, trannic::kHdrTime));
  Put32(info.data(), kAiVersion, Get32(header, trannic::kHdrVersion));
  // The field has 260 bytes and the header supplies 64, so a comment that fills all 64 is still
  // followed by a zero.
  std::memcpy(&info[kAiComment], header + trannic::kHdrComment, 64);
  info[2056] = 0;
  const std::uint8_t f = header[trannic::kHdrFlags];
  info[kAiFlags] = std::uint8_t(((f & 0x01) ? 0x02 : 0) | ((f & 0x02) ? 0x01 : 0) | ((f & 0x04) ? 0x08 : 0) |
                                ((f & 0x80) ? 0x40 : 0) | ((f & 0x40) ? 0x20 : 0));
  const std::uint8_t f2 = header[trannic::kHdrFlags2];
  if (f2 & 0x01) info[kAiFlags] |= 0x80;
  if (f2 & 0x08) info[kAiFlags2] |= 0x01;
  // Addresses travel as handles of buffers the archive owns.
  const char* name = GetFileName();
  m_fileNameCopy.assign(name ? name : "");
  m_fileNameCopy.push_back('\0');
  const std::uint32_t extra = std::min<std::uint32_t>(Get32(header, trannic::kHdrExtraLength), length - handleArea -
                                                                                                  std::uint32_t(trannic::kHdrHandleArea));
  // The extra data is the tail of the header: length 1000 and extra 100 copy bytes 900 to 999. The
  // added NUL counts in the buffer's size but not in kAiExtraLength.
  m_extraCopy.assign(header + length - extra, header + length);
  m_extraCopy.push_back(0);
  // The pointers are taken after the last push_back, because growth can move the storage.
  m_fileNameBuffer = ZRecordBuffer{m_fileNameCopy.data(), std::uint32_t(m_fileNameCopy.size())};
  m_extraBuffer = ZRecordBuffer{m_extraCopy.data(), std::uint32_t(m_extraCopy.size())};
  // A call that failed in BindBaseArchive left its handles registered, so they are dropped before
  // new ones overwrite them.
  UnregisterInfoBuffers();
  m_fileNameHandle = RegisterBuffer(&m_fileNameBuffer);
  m_extraHandle = RegisterBuffer(&m_extraBuffer);
  Put32(info.data(), kAiFileName, m_fileNameHandle);
  Put32(info.data(), kAiExtra, m_extraHandle);
  Put32(info.data(), kAiExtraLength, extra);
  if (disk) {
    std::memcpy(&info[kAiRecord], m_objectRecord, kDiskRecordSize);
    if (take > 1) DiskRecordToInfo(m_objectRecord, &info[kAiInfo]);
  } else if (partition) {
    std::memcpy(&info[kAiRecord], m_objectRecord, kPartitionRecordSize);
    if (take > 1) PartitionRecordToInfo(m_objectRecord, &info[kAiInfo]);
  }
  naFreeBuffer(header);
  Put32(info.data(), kAiHandle, GetHandle());
  // An increment names its base: an archive object of the same owner and
  // password over the base the library found, proven by reading its own
  // information.
  if (info[kAiFlags] & 0x40) {
    // Needs m_contentKind set above, because the base must have the same kind.
    e = BindBaseArchive();
    if (e) {
      Close();
      return e;
    }
    Put32(info.data(), kAiBase, m_baseArchive->GetHandle());
  }
  // Stored last: a non-empty m_info means a complete record.
  m_info = std::move(info);
  if (out) std::memcpy(out, m_info.data(), kArchiveInfoSize);
  Close();
  return 0;
}

// Builds the base in a local pointer and keeps it only when every step succeeds, so a failure can
// be retried. A base that is itself an increment binds its own base inside GetArchiveInfo, which
// walks the whole chain.
EngineError CArchive::BindBaseArchive() {
  if (m_baseArchive) return 0;
  trannic::CHDArchive* base = m_library ? m_library->GetBaseArchive() : nullptr;
  const std::uint8_t* reference = base ? base->GetReference() : nullptr;
  if (!reference) return trannic::kWrongBase;
  auto archive = std::make_unique<CArchive>(m_owner);
  EngineError e = archive->SetReference(reference);
  if (e == 0 && m_password[0] && !archive->SetPassword(m_password)) e = trannic::kPasswordTooLong;
  if (e == 0) e = archive->GetArchiveInfo(nullptr);
  if (e == 0 && archive->GetContentKind() != m_contentKind) e = trannic::kWrongBase;
  if (e) return e;
  m_baseArchive = std::move(archive);
  return 0;
}

// Falls back to GetArchiveInfo when the record is cached, or when there is no object record or no
// parent to take from.
EngineError CArchive::GetChildArchiveInfo(std::uint8_t* out) {
  if (!m_info.empty() || !HasObjectRecord() || !m_parentArchive) return GetArchiveInfo(out);
  std::vector<std::uint8_t> parent(kArchiveInfoSize);
  // A virtual parent is passed over for its own parent, one level up at most.
  CArchive* top = m_parentArchive->m_virtual && m_parentArchive->m_parentArchive ? m_parentArchive->m_parentArchive
                                                                                 : m_parentArchive;
  ZRETURN_IF_ERROR(top->GetArchiveInfo(parent.data()));
  std::vector<std::uint8_t> info(kArchiveInfoSize, 0);
  Put32(info.data(), kAiHandle, GetHandle());
  Put32(info.data(), kAiKind, std::uint32_t(m_contentKind < 0 ? 0 : m_contentKind));
  Put32(info.data(), kAiTime, Get32(parent.data(), kAiTime));
  Put32(info.data(), kAiVersion, Get32(parent.data(), kAiVersion));
  std::memcpy(&info[kAiComment], &parent[kAiComment], 260);
  // The increment bit 0x40 is not inherited: a parent's 0xC3 becomes 0x83, and kAiBase stays zero.
  info[kAiFlags] = parent[kAiFlags] & (0x02 | 0x01 | 0x08 | 0x80);
  info[kAiFlags2] = parent[kAiFlags2] & 0x01;
  const char* name = GetFileName();
  m_fileNameCopy.assign(name ? name : "");
  m_fileNameCopy.push_back('\0');
  m_fileNameBuffer = ZRecordBuffer{m_fileNameCopy.data(), std::uint32_t(m_fileNameCopy.size())};
  // Drops the extra buffer's handle too; kAiExtra and its length stay zero in a child's record.
  UnregisterInfoBuffers();
  m_fileNameHandle = RegisterBuffer(&m_fileNameBuffer);
  Put32(info.data(), kAiFileName, m_fileNameHandle);
  std::memcpy(&info[kAiRecord], m_objectRecord, kPartitionRecordSize);
  if (m_contentKind == 1 || m_contentKind == 2) PartitionRecordToInfo(m_objectRecord, &info[kAiInfo]);
  else if (m_contentKind >= 3 && m_contentKind <= 5) DiskRecordToInfo(m_objectRecord, &info[kAiInfo]);
  m_info = std::move(info);
  if (out) std::memcpy(out, m_info.data(), kArchiveInfoSize);
  return 0;
}

// Zero means not registered, so repeated calls are harmless.
void CArchive::UnregisterInfoBuffers() {
  if (m_fileNameHandle) UnregisterBuffer(m_fileNameHandle);
  if (m_extraHandle) UnregisterBuffer(m_extraHandle);
  m_fileNameHandle = m_extraHandle = 0;
}

}  // namespace backup
