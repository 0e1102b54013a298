#include "vavezu/ntfs/Attribute.h"
#include "common/NtfsRecords.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vavezu/core/NtfsError.h"
#include "vavezu/core/WideStrings.h"
#include "vavezu/ntfs/MftRecord.h"
#include "vavezu/ntfs/NtfsNames.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/attrib"

namespace {
constexpr std::uint32_t kResidentHeader = sizeof(ZYNK::NtfsResidentHeader);        // 24
constexpr std::uint32_t kNonResidentHeader = sizeof(ZYNK::NtfsNonResidentHeader);  // 64
constexpr std::uint32_t kCompressedHeader = sizeof(ZYNK::NtfsCompressedHeader);    // 72

std::uint32_t NameArea(std::uint32_t nameLength) { return ntfs::Align8(2 * nameLength); }
}  // namespace

CAttribute::CAttribute(CNtfsVolume* volume) : m_runs(volume, false), m_volume(volume) {}

CAttribute::~CAttribute() {
  std::free(m_listBuffer);
  std::free(m_header);
  next = prev = nullptr;
}

void CAttribute::SetVolume(CNtfsVolume* volume) {
  m_volume = volume;
  m_runs.SetVolume(volume);
}

std::uint8_t* CAttribute::GetValue() const {
  if (!m_header) return nullptr;
  const NtfsAttrHeader h = View();
  return m_header + (h.IsNonResident() ? h.PairsOffset() : h.ValueOffset());
}

std::uint32_t CAttribute::ResidentLength() const {
  return m_header && !View().IsNonResident() ? View().ValueLength() : 0;
}

std::uint8_t* CAttribute::Reserve(std::uint32_t length) {
  if (!m_header || m_headerCapacity < length) {
    const std::uint32_t size = std::max(length, m_volume ? m_volume->mftRecordSize : 1024u);
    auto* grown = static_cast<std::uint8_t*>(std::realloc(m_header, size));
    if (!grown) return nullptr;
    m_header = grown;
    m_headerCapacity = size;
  }
  std::memset(m_header, 0, length);
  return m_header;
}

std::uint8_t* CAttribute::Load(CMftRecord& record, std::uint32_t type, const void* name, std::uint32_t nameLength) {
  m_runs.Clear();
  std::uint8_t* disk = record.GetAttributeRuns(m_runs, type, name, nameLength, false);
  if (!disk || SetHeader(disk) != zerr::kSuccess) return nullptr;
  return m_header;
}

EngineError CAttribute::SetHeader(const std::uint8_t* disk) {
  if (!disk) return ZNTFS_FAIL(51);
  NtfsAttrHeader d(const_cast<std::uint8_t*>(disk));
  const std::uint32_t bytes = d.Length();
  if ((d.IsNonResident() ? d.PairsOffset() : kResidentHeader) < (d.IsNonResident() ? kNonResidentHeader : kResidentHeader) ||
      bytes < kResidentHeader)
    return ZNTFS_FAIL(9);
  // The whole record of the attribute is kept: for a non-resident one its
  // mapping pairs too, so a rewrite in the same layout can keep its bytes.
  const std::uint32_t size = std::max(bytes, NameArea(d.NameLength()) + 64);
  auto* copy = static_cast<std::uint8_t*>(std::malloc(size));
  if (!copy) return ZNTFS_FAIL(2);
  std::memset(copy, 0, size);
  std::memcpy(copy, disk, bytes);
  std::free(m_header);
  m_header = copy;
  m_headerCapacity = size;
  return zerr::kSuccess;
}

bool CAttribute::IsBadStream() const {
  return Type() == ntfs::kData && NtfsNameCompare(Name(), NameLength(), kNtfsBadName, 4, false) == 0;
}

EngineError CAttribute::DecodeRuns(const CUInt64& lowestVcn, const CUInt64& highestVcn, const std::uint8_t* pairs,
                                   std::uint32_t length, bool checkBadStream) {
  return ZNTFS_PASS(m_runs.DecodeMappingPairs(lowestVcn, highestVcn, pairs, length, checkBadStream && IsBadStream()));
}

EngineError CAttribute::DecodeRuns(const std::uint8_t* disk, bool checkBadStream) {
  NtfsAttrHeader d(const_cast<std::uint8_t*>(disk));
  if (!d.IsNonResident()) return zerr::kSuccess;
  const bool bad = checkBadStream && d.Type() == ntfs::kData &&
                   NtfsNameCompare(d.GetName(), d.NameLength(), kNtfsBadName, 4, false) == 0;
  return ZNTFS_PASS(m_runs.DecodeMappingPairs(d.LowestVcn(), d.HighestVcn(), disk + d.PairsOffset(),
                                              d.Length() - d.PairsOffset(), bad));
}

// ---- builders ----

std::uint8_t* CAttribute::MakeHeader(std::uint32_t type, const CUInt64& size, bool nonResident,
                                     const std::uint16_t* name) {
  const std::uint32_t nameLength = std::min<std::uint32_t>(WStrLen(name), 255);
  const std::uint32_t nameArea = NameArea(nameLength);
  std::uint32_t length;
  if (!nonResident) {
    length = ntfs::Align8(kResidentHeader + nameArea + size.Low());
  } else {
    std::uint8_t* none = nullptr;
    std::uint32_t space = 0xFFFFFFF0u;
    CUInt64 next(0u);
    m_runs.PackMappingPairs(none, space, next, nullptr, true);
    length = kCompressedHeader + nameArea + (0xFFFFFFF0u - space);
  }
  if (!Reserve(length)) return nullptr;
  NtfsAttrHeader h(m_header);
  h.SetType(type);
  h.SetLength(length);
  h.SetNonResident(nonResident);
  h.SetNameLength(static_cast<std::uint8_t>(nameLength));
  const std::uint16_t nameOffset = nonResident ? kCompressedHeader : kResidentHeader;
  h.SetNameOffset(nameOffset);
  if (!nonResident) {
    h.SetValueLength(size.Low() & 0xFFFF);
    h.SetValueOffset(static_cast<std::uint16_t>(kResidentHeader + nameArea));
    h.SetIndexedFlag(type == ntfs::kFileName ? 1 : 0);
  } else {
    const CUInt64 clusters = m_runs.GetClusterCount();
    h.SetLowestVcn(CUInt64(0u));
    h.SetHighestVcn(clusters - 1u);
    h.SetAllocatedSize(clusters * (m_volume ? m_volume->clusterSize : 0));
    h.SetDataSize(size);
    h.SetInitializedSize(size);
    h.SetPairsOffset(static_cast<std::uint16_t>(kCompressedHeader + nameArea));
  }
  if (nameLength) std::memcpy(m_header + nameOffset, name, 2 * nameLength);
  return GetValue();
}

EngineError CAttribute::Create(std::uint32_t type, const CUInt64& size, const std::uint16_t* name) {
  const bool nonResident = m_runs.GetClusterCount() != 0u;
  if (!nonResident && size.High() != 0) return ZNTFS_FAIL(100);
  return MakeHeader(type, size, nonResident, name) ? zerr::kSuccess : ZNTFS_FAIL(2);
}

EngineError CAttribute::MakeStdInfo(const CUInt64& time, std::uint32_t fileAttributes, bool extended,
                                    std::uint32_t securityId) {
  m_runs.Clear();
  ZNTFS_RETURN_IF_ERROR(Create(ntfs::kStdInfo, CUInt64(extended ? 72u : 48u), nullptr));
  std::uint8_t* v = GetValue();
  for (int i = 0; i < 4; ++i) ntfs::Put64(v, 8 * i, time.Value());
  ntfs::Put32(v, 32, fileAttributes);
  if (extended) ntfs::Put32(v, 52, securityId);
  return zerr::kSuccess;
}

EngineError CAttribute::MakeFileName(const NtfsFileRef& parent, const CUInt64& time, const CUInt64& size,
                                     std::uint32_t fileAttributes, const std::uint16_t* name, std::uint8_t nameSpace) {
  m_runs.Clear();
  const std::uint32_t n = std::min<std::uint32_t>(WStrLen(name), 255);
  ZNTFS_RETURN_IF_ERROR(Create(ntfs::kFileName, CUInt64(ntfs::kFnName + 2 * n), nullptr));
  std::uint8_t* v = GetValue();
  parent.Store(v);
  for (int i = 0; i < 4; ++i) ntfs::Put64(v, 8 + 8 * i, time.Value());
  const std::uint32_t cluster = m_volume ? m_volume->clusterSize : 1;
  ntfs::Put64(v, ntfs::kFnAllocatedSize, RoundUp64(size, cluster).Value());
  ntfs::Put64(v, ntfs::kFnDataSize, size.Value());
  ntfs::Put32(v, ntfs::kFnAttributes, fileAttributes);
  ntfs::Put8(v, ntfs::kFnNameLength, static_cast<std::uint8_t>(n));
  ntfs::Put8(v, ntfs::kFnNamespace, nameSpace);
  if (n) std::memcpy(v + ntfs::kFnName, name, 2 * n);
  return zerr::kSuccess;
}

EngineError CAttribute::MakeVolumeName(const std::uint16_t* name) {
  m_runs.Clear();
  const std::uint32_t n = WStrLen(name);
  if (n > 0x7FFF) return ZNTFS_FAIL(80);
  ZNTFS_RETURN_IF_ERROR(Create(ntfs::kVolumeName, CUInt64(2 * n), nullptr));
  if (n) std::memcpy(GetValue(), name, 2 * n);
  return zerr::kSuccess;
}

EngineError CAttribute::MakeVolumeInformation(std::uint8_t major, std::uint8_t minor, std::uint16_t flags) {
  m_runs.Clear();
  ZNTFS_RETURN_IF_ERROR(Create(ntfs::kVolumeInformation, CUInt64(12u), nullptr));
  std::uint8_t* v = GetValue();
  v[8] = major;
  v[9] = minor;
  ntfs::Put16(v, 10, flags);
  return zerr::kSuccess;
}

EngineError CAttribute::MakeIndexAllocation(const CUInt64& byteSize) {
  const std::uint32_t cluster = m_volume->clusterSize;
  const CUInt64 clusters = DivRoundUp64(byteSize, cluster);
  m_runs.Clear();
  if (clusters != 0u) {
    if (m_volume->mode == ntfs::kModeWriter)
      ZNTFS_RETURN_IF_ERROR(m_runs.Allocate(m_volume->totalClusters / 2, clusters, false));
    else
      ZNTFS_RETURN_IF_ERROR(m_runs.Resize(clusters, false, false));
  }
  static const std::uint16_t kI30[] = {'$', 'I', '3', '0', 0};
  return ZNTFS_PASS(Create(ntfs::kIndexAllocation, byteSize, kI30));
}

EngineError CAttribute::MakeIndexBitmap(const CUInt64& bitCount) {
  const CUInt64 bytes = RoundUp64(DivRoundUp64(bitCount, 8), 8);
  m_runs.Clear();
  if (bytes > 64u) {
    if (m_volume->mode == ntfs::kModeWriter) m_volume->freeRunCursor = m_volume->totalClusters / 2;
    ZNTFS_RETURN_IF_ERROR(m_runs.Resize(DivRoundUp64(bytes, m_volume->clusterSize), false, false));
  }
  static const std::uint16_t kI30[] = {'$', 'I', '3', '0', 0};
  return ZNTFS_PASS(Create(ntfs::kBitmap, bytes, kI30));
}

EngineError CAttribute::MakeAttributeList(std::uint32_t byteSize, bool nonResident, CRunList& sourceRuns) {
  const CUInt64 clusters = nonResident ? DivRoundUp64(CUInt64(byteSize), m_volume->clusterSize) : CUInt64(0u);
  ZNTFS_RETURN_IF_ERROR(m_runs.ResizeFrom(clusters, sourceRuns, false, false));
  return ZNTFS_PASS(Create(ntfs::kAttrList, CUInt64(byteSize), nullptr));
}

EngineError CAttribute::MakeNonResident(const CUInt64& size, bool allocate) {
  if (!m_header || !m_volume) return ZNTFS_FAIL(51);
  NtfsAttrHeader h(m_header);
  const std::uint32_t nameLength = h.NameLength();
  const std::uint32_t nameArea = NameArea(nameLength);
  if (!h.IsNonResident()) {
    std::uint16_t name[255];
    if (nameLength) std::memcpy(name, m_header + h.NameOffset(), 2 * nameLength);
    const std::uint32_t type = h.Type();
    const std::uint16_t flags = h.Flags();
    const std::uint16_t id = h.Id();
    if (!Reserve(kNonResidentHeader + nameArea)) return ZNTFS_FAIL(2);
    NtfsAttrHeader n(m_header);
    n.SetType(type);
    n.SetFlags(flags);
    n.SetId(id);
    n.SetLength(kNonResidentHeader + nameArea);
    n.SetNonResident(true);
    n.SetNameLength(static_cast<std::uint8_t>(nameLength));
    n.SetNameOffset(kNonResidentHeader);
    n.SetPairsOffset(static_cast<std::uint16_t>(kNonResidentHeader + nameArea));
    n.SetCompressionUnit(0);
    if (nameLength) std::memcpy(m_header + kNonResidentHeader, name, 2 * nameLength);
  }
  NtfsAttrHeader n(m_header);
  const CUInt64 clusters = DivRoundUp64(size, m_volume->clusterSize);
  n.SetLowestVcn(CUInt64(0u));
  n.SetHighestVcn(clusters - 1u);
  n.SetAllocatedSize(clusters * m_volume->clusterSize);
  n.SetDataSize(size);
  n.SetInitializedSize(size);
  // Without allocate the caller keeps the run list in line itself.
  if (allocate) ZNTFS_RETURN_IF_ERROR(m_runs.Resize(clusters, false, false));
  return zerr::kSuccess;
}

EngineError CAttribute::MakeBadClusterStream() {
  if (!m_volume) return ZNTFS_FAIL(51);
  ZNTFS_RETURN_IF_ERROR(m_runs.BuildBadClusterStream());
  if (!m_header || !View().IsNonResident()) {
    static const std::uint16_t kBad[] = {'$', 'B', 'a', 'd', 0};
    if (!MakeHeader(ntfs::kData, CUInt64(0u), true, kBad)) return ZNTFS_FAIL(2);
  }
  NtfsAttrHeader h(m_header);
  const CUInt64 clusters = m_runs.GetClusterCount();
  const CUInt64 bytes = clusters * m_volume->clusterSize;
  h.SetLowestVcn(CUInt64(0u));
  h.SetHighestVcn(clusters - 1u);
  h.SetAllocatedSize(bytes);
  h.SetDataSize(bytes);
  h.SetInitializedSize(bytes);
  return zerr::kSuccess;
}

// ---- attribute lists ----

EngineError CAttribute::AllocListBuffer() {
  if (!m_header) return ZNTFS_FAIL(51);
  const std::uint32_t size = IsNonResident() ? View().AllocatedSize().Low() : View().ValueLength();
  auto* buffer = static_cast<std::uint8_t*>(std::realloc(m_listBuffer, std::max(size, 1u)));
  if (!buffer) return ZNTFS_FAIL(2);
  std::memset(buffer, 0, std::max(size, 1u));
  m_listBuffer = buffer;
  m_listCapacity = size;
  m_listUsed = 0;
  return zerr::kSuccess;
}

EngineError CAttribute::AddListEntry(const NtfsFileRef& record, const CAttribute& attribute, const CUInt64& lowestVcn,
                                     std::uint16_t attributeId) {
  const std::uint32_t nameLength = attribute.NameLength();
  const std::uint32_t size = ntfs::ListEntrySize(nameLength);
  if (!m_listBuffer || m_listUsed + size > m_listCapacity) return ZNTFS_FAIL(46);
  std::uint8_t* e = m_listBuffer + m_listUsed;
  std::memset(e, 0, size);
  ntfs::Put32(e, 0, attribute.Type());
  ntfs::Put16(e, 4, static_cast<std::uint16_t>(size));
  e[6] = static_cast<std::uint8_t>(nameLength);
  e[7] = ntfs::kListEntryHeader;
  ntfs::Put64(e, 8, lowestVcn.Value());
  record.Store(e + 16);
  ntfs::Put16(e, 24, attributeId);
  if (nameLength) std::memcpy(e + ntfs::kListEntryHeader, attribute.Name(), 2 * nameLength);
  if (!IsNonResident() && m_listUsed + size <= ResidentLength()) std::memcpy(GetValue() + m_listUsed, e, size);
  m_listUsed += size;
  return zerr::kSuccess;
}

EngineError CAttribute::WriteListData() {
  if (!IsNonResident() || !m_listBuffer) return zerr::kSuccess;
  return ZNTFS_PASS(m_runs.Io(CUInt64(0u), m_runs.GetClusterCount(), m_listBuffer, ntfs::kWrite, 0));
}

EngineError CAttribute::WriteValue(bool useJournal) {
  if (!IsNonResident() || !m_listBuffer) return zerr::kSuccess;
  return ZNTFS_PASS(m_runs.Io(CUInt64(0u), m_runs.GetClusterCount(), m_listBuffer, ntfs::kWrite, useJournal ? 1 : 0));
}

// ---- into a record ----

std::uint32_t CAttribute::GetRecordSize() const {
  if (!m_header) return 0;
  const NtfsAttrHeader h = View();
  const std::uint32_t nameArea = NameArea(h.NameLength());
  if (!h.IsNonResident()) return ntfs::Align8(kResidentHeader + nameArea + h.ValueLength());
  const std::uint32_t headerSize = h.IsCompressedOrSparse() ? kCompressedHeader : kNonResidentHeader;
  std::uint8_t* none = nullptr;
  std::uint32_t space = 0xFFFFFFF0u;
  CUInt64 next(0u);
  m_runs.PackMappingPairs(none, space, next, nullptr, true);
  return ntfs::Align8(headerSize + nameArea) + (0xFFFFFFF0u - space);
}

bool CAttribute::WriteToRecord(std::uint8_t** cursor, std::uint32_t& spaceLeft, std::uint16_t attributeId,
                               RunNode*& runCursor, CUInt64& nextVcn, bool measureOnly) {
  if (!m_header) return true;
  const NtfsAttrHeader h = View();
  const std::uint32_t nameLength = h.NameLength();
  const std::uint32_t nameArea = NameArea(nameLength);
  const bool write = !measureOnly && cursor && *cursor;
  if (!h.IsNonResident()) {
    const std::uint32_t valueLength = h.ValueLength();
    const std::uint32_t needed = ntfs::Align8(kResidentHeader + nameArea + valueLength);
    if (spaceLeft < needed) return false;
    if (write) {
      std::uint8_t* out = *cursor;
      std::memset(out, 0, needed);
      NtfsAttrHeader o(out);
      o.SetType(h.Type());
      o.SetLength(needed);
      o.SetNameLength(static_cast<std::uint8_t>(nameLength));
      // An unnamed attribute keeps the name offset it came with.
      o.SetNameOffset(nameLength || h.NameOffset() > needed ? kResidentHeader : h.NameOffset());
      o.SetFlags(h.Flags());
      o.SetId(attributeId);
      o.SetValueLength(valueLength);
      o.SetValueOffset(static_cast<std::uint16_t>(kResidentHeader + nameArea));
      o.SetIndexedFlag(h.IndexedFlag());
      if (nameLength) std::memcpy(out + kResidentHeader, m_header + h.NameOffset(), 2 * nameLength);
      std::memcpy(out + kResidentHeader + nameArea, m_header + h.ValueOffset(), valueLength);
      // An attribute read from a record in this very layout keeps the bytes
      // it had after its value, so an unchanged record is written back as it was.
      const std::uint32_t valueEnd = kResidentHeader + nameArea + valueLength;
      if (h.Length() == needed && h.ValueOffset() == kResidentHeader + nameArea && needed <= m_headerCapacity)
        std::memcpy(out + valueEnd, m_header + valueEnd, needed - valueEnd);
      *cursor += needed;
    }
    spaceLeft -= needed;
    return true;
  }
  const std::uint32_t headerSize = (h.IsCompressedOrSparse() && nextVcn == 0u) ? kCompressedHeader : kNonResidentHeader;
  const std::uint32_t headerArea = ntfs::Align8(headerSize + nameArea);
  RunNode* first = runCursor ? runCursor : m_runs.GetFirstRun();
  std::uint32_t firstPair = 0;
  if (first) {
    CUInt64 delta;
    std::uint32_t lb = 0, db = 0;
    firstPair = m_runs.MeasureMappingPair(first, delta, lb, db, runCursor);
  }
  if (spaceLeft < headerArea + ntfs::Align8(firstPair + 1)) return false;
  std::uint8_t* out = write ? *cursor : nullptr;
  const CUInt64 lowest = nextVcn;
  spaceLeft -= headerArea;
  std::uint8_t* pairs = out ? out + headerArea : nullptr;
  std::uint8_t* pairCursor = pairs;
  const std::uint32_t before = spaceLeft;
  runCursor = m_runs.PackMappingPairs(pairCursor, spaceLeft, nextVcn, runCursor, !write);
  const std::uint32_t pairBytes = before - spaceLeft;
  if (write) {
    std::memset(out, 0, headerArea);
    NtfsAttrHeader o(out);
    o.SetType(h.Type());
    o.SetLength(headerArea + pairBytes);
    o.SetNonResident(true);
    o.SetNameLength(static_cast<std::uint8_t>(nameLength));
    o.SetNameOffset(static_cast<std::uint16_t>(nameLength || h.NameOffset() > headerArea ? headerSize : h.NameOffset()));
    o.SetFlags(h.Flags());
    o.SetId(attributeId);
    o.SetLowestVcn(lowest);
    o.SetHighestVcn(nextVcn - 1u);
    o.SetPairsOffset(static_cast<std::uint16_t>(headerArea));
    if (lowest == 0u) {
      o.SetCompressionUnit(h.CompressionUnit());
      o.SetAllocatedSize(m_runs.GetClusterCount() * (m_volume ? m_volume->clusterSize : 0));
      o.SetDataSize(h.DataSize());
      o.SetInitializedSize(h.InitializedSize());
      if (headerSize == kCompressedHeader) o.SetCompressedSize(h.PairsOffset() >= kCompressedHeader ? h.CompressedSize() : CUInt64(0u));
    }
    if (nameLength) std::memcpy(out + headerSize, m_header + h.NameOffset(), 2 * nameLength);
    // The whole attribute in the layout it was read in: the bytes between
    // the pairs' end and the attribute's end stay as they were.
    if (lowest == 0u && !runCursor && h.Length() == headerArea + pairBytes && h.PairsOffset() == headerArea &&
        h.Length() <= m_headerCapacity) {
      std::uint32_t used = headerArea;
      while (used < headerArea + pairBytes && out[used]) used += 1 + (out[used] & 0x0F) + (out[used] >> 4);
      if (used < headerArea + pairBytes && std::memcmp(out + headerArea, m_header + headerArea, used + 1 - headerArea) == 0)
        std::memcpy(out + used + 1, m_header + used + 1, headerArea + pairBytes - used - 1);
    }
    *cursor = out + headerArea + pairBytes;
  }
  return runCursor == nullptr;
}

void CAttribute::MarkClusters(int kind) {
  if (IsNonResident()) m_runs.MarkInBitmap(false, nullptr, kind);
}

#undef ZNTFS_MODULE
