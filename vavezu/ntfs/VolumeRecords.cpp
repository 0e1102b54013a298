// MFT records and attribute values between the disk and memory: the record
// read and write through the $MFT run list with update-sequence protection,
// the walk over a record's attributes, attribute values, new record headers,
// the $MFTMirr copy, and the cluster transfer every run list goes through.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bio/BlockDevices.h"
#include "vavezu/core/CoreState.h"
#include "common/Bitmap.h"
#include "vavezu/core/NtfsError.h"
#include "vavezu/ntfs/NtfsNames.h"
#include "vavezu/ntfs/NtfsVolume.h"

// The module name this file's failures are logged with.
#define ZNTFS_MODULE "vavezu/ntfs/mftread"

namespace {
// A record or index block whose update sequence does not match (torn).
constexpr std::uint32_t kTornStructure = 27;

bool UsaSound(const std::uint8_t* buffer, std::uint32_t size, std::uint32_t& offset, std::uint32_t& count) {
  offset = ntfs::U16(buffer, 4);
  count = ntfs::U16(buffer, 6);
  return count >= 2 && offset >= 8 && offset + 2u * count <= size && (count - 1) * ntfs::kUsaStride == size;
}
}  // namespace

bool RemoveStructureFixups(std::uint8_t* buffer, std::uint32_t size) {
  std::uint32_t offset = 0;
  std::uint32_t count = 0;
  if (!UsaSound(buffer, size, offset, count)) return false;
  const std::uint16_t usn = ntfs::U16(buffer, offset);
  // Every sector is checked before any is changed: a torn structure stays
  // exactly as it was read.
  for (std::uint32_t i = 0; i + 1 < count; ++i)
    if (ntfs::U16(buffer, ntfs::kUsaStride * (i + 1) - 2) != usn) return false;
  for (std::uint32_t i = 0; i + 1 < count; ++i) {
    const std::size_t tail = ntfs::kUsaStride * (i + 1) - 2;
    ntfs::Put16(buffer, tail, ntfs::U16(buffer, offset + 2 * (i + 1)));
    ntfs::Put16(buffer, offset + 2 * (i + 1), 0);
  }
  return true;
}

bool ApplyStructureFixups(std::uint8_t* buffer, std::uint32_t size, bool advance) {
  std::uint32_t offset = 0;
  std::uint32_t count = 0;
  if (!UsaSound(buffer, size, offset, count)) return false;
  // Each write of new contents takes the next update sequence number, so a
  // structure torn by a later power loss shows as such.
  std::uint16_t usn = ntfs::U16(buffer, offset);
  if (advance) usn = static_cast<std::uint16_t>(usn + 1);
  if (usn == 0 || usn == 0xFFFF) usn = 1;
  ntfs::Put16(buffer, offset, usn);
  for (std::uint32_t i = 0; i + 1 < count; ++i) {
    const std::size_t tail = ntfs::kUsaStride * (i + 1) - 2;
    ntfs::Put16(buffer, offset + 2 * (i + 1), ntfs::U16(buffer, tail));
    ntfs::Put16(buffer, tail, usn);
  }
  return true;
}

std::uint32_t CNtfsVolume::RemoveFixups(std::uint8_t* buffer, std::uint32_t count, std::uint32_t size) {
  std::uint32_t failures = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* s = buffer + static_cast<std::size_t>(i) * size;
    if (ntfs::U32(s, 0) == ntfs::kSignatureBaad) continue;
    const bool ok = RemoveStructureFixups(s, size);
    if (i < sizeof tornRecords) tornRecords[i] = ok ? 0 : 1;
    failures += ok ? 0 : 1;
  }
  return failures;
}

bool CNtfsVolume::ApplyFixups(std::uint8_t* buffer, std::uint32_t count, std::uint32_t size, std::uint32_t written) {
  bool ok = true;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* s = buffer + static_cast<std::size_t>(i) * size;
    if (ntfs::U32(s, 0) == ntfs::kSignatureBaad) continue;
    // A torn neighbour goes back exactly as it was read; the others that
    // share the cluster keep their sequence number, so they are written
    // back as they are on disk.
    if (i < sizeof tornRecords && tornRecords[i]) continue;
    ok = ApplyStructureFixups(s, size, i == written) && ok;
  }
  return ok;
}

EngineError CNtfsVolume::LoadRecordBuffer(const CUInt64& recordNumber, std::uint32_t flags, std::uint32_t useJournal,
                                          CRunList* runList) {
  if (!recordBuffer || mftRecordSize == 0 || clusterSize == 0) return ZNTFS_FAIL(51);
  CRunList& runs = runList ? *runList : mftRuns;
  const bool write = flags & 1;
  const std::uint64_t byteOffset = recordNumber.Value() * mftRecordSize;
  const CUInt64 vcn = CUInt64::FromValue(byteOffset / clusterSize);
  const std::uint32_t index = static_cast<std::uint32_t>(recordNumber.Value() % recordsPerCluster);
  cachedRecord = recordNumber;
  if (vcn != cachedBufferVcn || write) {
    if (write) {
      // The record being written carries new contents; it is not torn.
      if (index < sizeof tornRecords) tornRecords[index] = 0;
      ApplyFixups(recordBuffer, recordsPerCluster, mftRecordSize, index);
    }
    // A plain record write may wait in the record batch; $MFT's own
    // records and the system files' go at once.
    m_holdRecordWrite = write && !useJournal && recordNumber >= 16u;
    const EngineError e = runs.Io(vcn, CUInt64(clustersPerRecord), recordBuffer, flags, useJournal);
    m_holdRecordWrite = false;
    RemoveFixups(recordBuffer, recordsPerCluster, mftRecordSize);
    if (e != zerr::kSuccess) {
      cachedBufferVcn = cachedRecord = CUInt64::AllOnes();
      return ZNTFS_PASS(e);
    }
    cachedBufferVcn = vcn;
  }
  currentRecord = recordBuffer + static_cast<std::size_t>(mftRecordSize) * index;
  return zerr::kSuccess;
}

EngineError CNtfsVolume::ReadRecord(const CUInt64& recordNumber, std::uint32_t flags, std::uint32_t useJournal,
                                    CRunList* runList) {
  const bool write = flags & 1;
  if (!write && IsRecordFree(recordNumber, 0, false)) return ZNTFS_FAIL(20);
  if (!write && recordNumber == cachedRecord && cachedBufferVcn != CUInt64::AllOnes()) {
    const std::uint32_t index = static_cast<std::uint32_t>(recordNumber.Value() % std::max(1u, recordsPerCluster));
    if (index < sizeof tornRecords && tornRecords[index]) return ZNTFS_FAIL(kTornStructure);
    return zerr::kSuccess;
  }
  ZNTFS_RETURN_IF_ERROR(LoadRecordBuffer(recordNumber, flags, useJournal, runList));
  const std::uint32_t index = static_cast<std::uint32_t>(recordNumber.Value() % recordsPerCluster);
  if (!write && index < sizeof tornRecords && tornRecords[index]) return ZNTFS_FAIL(kTornStructure);
  return zerr::kSuccess;
}

EngineError CNtfsVolume::PrepareRecordWrite(const CUInt64& recordNumber) {
  // The neighbours sharing the cluster are read first, so writing one
  // record puts them back as they are.
  if (recordsPerCluster > 1) return ZNTFS_PASS(LoadRecordBuffer(recordNumber, ntfs::kRead, 0, nullptr));
  return zerr::kSuccess;
}

// ---- attributes of the current record ----

namespace {
// The attribute at p lies whole inside the record's used bytes, and its name
// and value (or mapping pairs) inside the attribute.
bool AttributeSound(const std::uint8_t* p, const std::uint8_t* recordEnd) {
  if (recordEnd - p < 16) return false;
  NtfsAttrHeader h(const_cast<std::uint8_t*>(p));
  if (h.Type() == ntfs::kEnd) return false;
  const std::uint32_t length = h.Length();
  const std::uint32_t fixed = h.IsNonResident() ? sizeof(ZYNK::NtfsNonResidentHeader) : sizeof(ZYNK::NtfsResidentHeader);
  if (length < fixed || length % 8 || length > static_cast<std::size_t>(recordEnd - p)) return false;
  if (h.NameLength() && h.NameOffset() + 2u * h.NameLength() > length) return false;
  if (h.IsNonResident()) return h.PairsOffset() >= fixed && h.PairsOffset() <= length;
  return h.ValueOffset() <= length && h.ValueLength() <= length - h.ValueOffset();
}
}  // namespace

std::uint8_t* CNtfsVolume::FirstAttribute() {
  std::uint8_t* r = currentRecord;
  if (!r || mftRecordSize < 64) return nullptr;
  const std::uint32_t inUse = ntfs::U32(r, 24);
  const std::uint32_t allocated = ntfs::U32(r, 28);
  const std::uint16_t first = ntfs::U16(r, 20);
  if (ntfs::U32(r, 0) != ntfs::kSignatureFile || inUse > allocated || allocated != mftRecordSize || first >= inUse ||
      first < sizeof(ZYNK::NtfsFileRecordHeader) || !(ntfs::U16(r, 22) & ntfs::kRecordInUse))
    return nullptr;
  std::uint8_t* a = r + first;
  return AttributeSound(a, r + inUse) ? a : nullptr;
}

std::uint8_t* CNtfsVolume::NextAttribute(std::uint8_t* a) {
  std::uint8_t* r = currentRecord;
  if (!a || !r) return nullptr;
  NtfsAttrHeader h(a);
  if (h.Type() == 0 || h.Length() == 0) return nullptr;
  const std::uint32_t inUse = ntfs::U32(r, 24);
  std::uint8_t* b = a + h.Length();
  if (b < r || static_cast<std::size_t>(b + 4 - r) > inUse || ntfs::U32(b, 0) == ntfs::kEnd) return nullptr;
  return AttributeSound(b, r + inUse) ? b : nullptr;
}

std::uint8_t* CNtfsVolume::FindNextAttribute(std::uint8_t* after, std::uint32_t type, const void* name,
                                             std::uint32_t nameLength) {
  for (std::uint8_t* a = after ? NextAttribute(after) : FirstAttribute(); a; a = NextAttribute(a)) {
    NtfsAttrHeader h(a);
    if (h.Type() > type) break;
    if (h.Type() == type && NtfsNameCompare(h.GetName(), h.NameLength(), name, name ? nameLength : 0, false) == 0)
      return a;
  }
  return nullptr;
}

std::uint8_t* CNtfsVolume::FindAttribute(std::uint32_t type, const void* name, std::uint32_t nameLength) {
  return FindNextAttribute(nullptr, type, name, nameLength);
}

EngineError CNtfsVolume::TransferAttrValue(std::uint8_t* attribute, std::uint8_t** buffer, std::uint32_t* sizeOut,
                                           CRunList* runList, std::uint32_t flags) {
  if (!attribute || !buffer) return ZNTFS_FAIL(51);
  NtfsAttrHeader h(attribute);
  const bool write = flags & 1;
  CRunList scratch(this, false);
  CRunList& runs = runList ? *runList : scratch;
  const bool hadRuns = runs.GetClusterCount() != 0u;
  std::uint64_t size = 0;
  if (!h.IsNonResident()) {
    size = h.ValueLength();
  } else {
    const std::uint64_t clusters = hadRuns ? runs.GetClusterCount().Value()
                                           : h.HighestVcn().Value() - h.LowestVcn().Value() + 1;
    if (h.HighestVcn() < h.LowestVcn() || clusters > (0xFFFFFFFFull / clusterSize)) return ZNTFS_FAIL(16);
    size = clusters * clusterSize;
  }
  if (size >= 0x100000000ull) return ZNTFS_FAIL(16);
  if (sizeOut) *sizeOut = static_cast<std::uint32_t>(size);
  if (size == 0) {
    std::free(*buffer);
    *buffer = nullptr;
    return zerr::kSuccess;
  }
  auto* grown = static_cast<std::uint8_t*>(std::realloc(*buffer, static_cast<std::size_t>(size)));
  if (!grown) {
    std::free(*buffer);
    *buffer = nullptr;
    return ZNTFS_FAIL(2);
  }
  *buffer = grown;
  if (!h.IsNonResident()) {
    if (write) std::memcpy(h.ResidentValue(), grown, static_cast<std::size_t>(size));
    else std::memcpy(grown, h.ResidentValue(), static_cast<std::size_t>(size));
    return zerr::kSuccess;
  }
  if (h.InitializedSize().Value() > size) return ZNTFS_FAIL(21);
  if (sizeOut) *sizeOut = h.InitializedSize().Low();
  if (!hadRuns) {
    ZNTFS_RETURN_IF_ERROR(runs.DecodeMappingPairs(h.LowestVcn(), h.HighestVcn(), attribute + h.PairsOffset(),
                                                  h.Length() - h.PairsOffset(), false));
    return ZNTFS_PASS(runs.Io(h.LowestVcn(), h.HighestVcn() - h.LowestVcn() + 1u, grown, flags, 0));
  }
  return ZNTFS_PASS(runs.Io(runs.GetFirstVcn(), runs.GetClusterCount(), grown, flags, 0));
}

EngineError CNtfsVolume::WriteNewRecord(const CUInt64& recordNumber, std::uint16_t nextAttributeId,
                                        std::uint32_t bytesInUse, std::uint16_t sequenceNumber,
                                        std::uint16_t linkCount, std::uint16_t recordFlags,
                                        const NtfsFileRef& baseReference, std::uint16_t firstAttributeOffset,
                                        bool header31, std::uint32_t useJournal) {
  std::uint8_t* s = GetRecordBuffer(false);
  if (!s) return ZNTFS_FAIL(51);
  ntfs::Put32(s, 0, ntfs::kSignatureFile);
  ntfs::Put16(s, 4, header31 ? 48 : 42);
  ntfs::Put16(s, 6, static_cast<std::uint16_t>(mftRecordSize / ntfs::kUsaStride + 1));
  ntfs::Put16(s, 16, sequenceNumber);
  ntfs::Put16(s, 18, linkCount);
  ntfs::Put16(s, 20, firstAttributeOffset);
  ntfs::Put16(s, 22, recordFlags);
  ntfs::Put32(s, 24, bytesInUse);
  ntfs::Put32(s, 28, mftRecordSize);
  baseReference.Store(s + 32);
  ntfs::Put16(s, 40, nextAttributeId);
  if (header31) ntfs::Put32(s, 44, recordNumber.Low());
  ZNTFS_RETURN_IF_ERROR(PrepareRecordWrite(recordNumber));
  // The record's old image gives its update sequence number, so the new
  // image's first write takes the next one and a torn write shows.
  ZNTFS_RETURN_IF_ERROR(LoadRecordBuffer(recordNumber, ntfs::kRead, 0, nullptr));
  const std::uint32_t oldUsa = ntfs::U16(currentRecord, 4);
  if (ntfs::U32(currentRecord, 0) == ntfs::kSignatureFile && oldUsa + 2u <= mftRecordSize)
    ntfs::Put16(s, header31 ? 48 : 42, ntfs::U16(currentRecord, oldUsa));
  std::memcpy(currentRecord, s, mftRecordSize);
  return ZNTFS_PASS(ReadRecord(recordNumber, ntfs::kWrite, useJournal, nullptr));
}

void CNtfsVolume::FormatEmptyRecord() {
  std::uint8_t* s = GetRecordBuffer(true);
  if (!s) return;
  const std::uint16_t first = static_cast<std::uint16_t>(GetFirstAttrOffset(false, mftRecordSize));
  ntfs::Put32(s, 0, ntfs::kSignatureFile);
  ntfs::Put16(s, 4, 42);
  ntfs::Put16(s, 6, static_cast<std::uint16_t>(mftRecordSize / ntfs::kUsaStride + 1));
  ntfs::Put16(s, 20, first);
  ntfs::Put32(s, 24, first + 8u);
  ntfs::Put32(s, 28, mftRecordSize);
  ntfs::Put32(s, first, ntfs::kEnd);
}

EngineError CNtfsVolume::UpdateMftMirror(CRunList* source, CRunList* destination) {
  CRunList& from = source ? *source : mftRuns;
  CRunList& to = destination ? *destination : mftMirrRuns;
  const CUInt64 n = to.GetClusterCount();
  if (n == 0u) return zerr::kSuccess;
  const std::uint64_t bytes = n.Value() * GetClusterSize();
  if (bytes > 0x40000000ull) return ZNTFS_FAIL(80);
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(bytes)));
  if (!buffer) return ZNTFS_FAIL(2);
  EngineError e = from.Io(CUInt64(0u), n, buffer, ntfs::kRead, 0);
  if (e == zerr::kSuccess) e = to.WriteAll(buffer);
  std::free(buffer);
  return ZNTFS_PASS(e);
}

// ---- cluster transfers ----

bool CNtfsVolume::ClusterSectors(const CUInt64& lcn, const CUInt64& count, std::uint64_t base, std::uint64_t& sector,
                                 std::uint32_t& sectors) const {
  const std::uint64_t spc = sectorsPerCluster;
  if (spc == 0 || lcn.Value() > (~std::uint64_t{0} - base) / spc) return false;
  sector = base + lcn.Value() * spc;
  const std::uint64_t n = count.Value() * spc;
  if (count.Value() > 0xFFFFFFFFull / spc) return false;
  sectors = static_cast<std::uint32_t>(n);
  return true;
}

EngineError CNtfsVolume::ClusterSpan(std::uint32_t flags, std::uint64_t base, const CUInt64& lcn, const CUInt64& count,
                                     std::uint64_t& sector, std::uint32_t& sectors) const {
  // The transfer stays inside the partition (its last sector holds the
  // backup boot sector and belongs to no cluster). A shrink in place still
  // reads the old volume's clusters beyond the new end, and writes the
  // records of an $MFT that lies there until it moves below the end: those
  // sectors are the partition's until the job is done.
  const bool pastNewEnd = !(flags & 1) || mode == ntfs::kModeResize;
  const std::uint64_t limit = !partitionSectors ? bootSectorCount
                              : pastNewEnd      ? std::max(partitionSectors, bootSectorCount)
                                                : partitionSectors;
  if (lcn.Value() > limit / std::max(1u, sectorsPerCluster) ||
      count.Value() > limit / std::max(1u, sectorsPerCluster) - lcn.Value())
    return ZNTFS_FAIL(5);
  if (!ClusterSectors(lcn, count, base, sector, sectors)) return ZNTFS_FAIL(208);
  return zerr::kSuccess;
}

EngineError CNtfsVolume::TransferClusters(std::uint32_t flags, const DriveParams& drive, std::uint64_t base,
                                          const CUInt64& lcn, const CUInt64& count, std::uint8_t* buffer) {
  std::uint64_t sector = 0;
  std::uint32_t sectors = 0;
  ZNTFS_RETURN_IF_ERROR(ClusterSpan(flags, base, lcn, count, sector, sectors));
  if (m_holdRecordWrite || !m_heldWrites.empty()) {
    bool done = false;
    ZNTFS_RETURN_IF_ERROR(HeldTransfer(flags, drive, sector, sectors, buffer, done));
    if (done) return zerr::kSuccess;
  }
  if (m_batching) {
    bool done = false;
    ZNTFS_RETURN_IF_ERROR(BatchTransfer(flags, drive, sector, sectors, buffer, done));
    if (done) return zerr::kSuccess;
  }
  const EngineError e = AbsRW(flags, &drive, sector, sectors, buffer);
  return e == zerr::kSuccess ? e : ZNTFS_PASS(CoreCodeToError(e));
}

EngineError CNtfsVolume::FillClusters(const CUInt64& firstLcn, const CUInt64& count, std::uint8_t byte) {
  if (count == 0u) return zerr::kSuccess;
  if (mode == ntfs::kModeResizeToDisk) {
    // A copy keeps track of what it wrote: the clusters go as data.
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(count.Value(), 256)) * clusterSize,
                                    byte);
    for (std::uint64_t at = 0; at < count.Value(); at += 256)
      ZNTFS_RETURN_IF_ERROR(ClusterIo(firstLcn + CUInt64::FromValue(at),
                                      CUInt64::FromValue(std::min<std::uint64_t>(256, count.Value() - at)), piece.data(),
                                      ntfs::kWrite, 0));
    return zerr::kSuccess;
  }
  if (IsBadClusterRange(firstLcn, count)) return ZNTFS_FAIL(18);
  if (HasFreeClusters(firstLcn, count, 0)) return ZNTFS_FAIL(19);
  std::uint64_t sector = 0;
  std::uint32_t sectors = 0;
  ZNTFS_RETURN_IF_ERROR(ClusterSpan(ntfs::kWrite, targetStartSector, firstLcn, count, sector, sectors));
  // Pending writes it overlaps go first, so the disk sees the writes in
  // their order.
  if (!m_heldWrites.empty()) {
    bool done = false;
    ZNTFS_RETURN_IF_ERROR(HeldTransfer(ntfs::kWrite, targetDrive, sector, sectors, nullptr, done));
  }
  for (const PendingRun& r : m_pendingRuns)
    if (r.drive.driveNumber == targetDrive.driveNumber && sector < r.sector + r.data.size() / 512 &&
        r.sector < sector + sectors) {
      ZNTFS_RETURN_IF_ERROR(FlushWrites());
      break;
    }
  const EngineError e = AbsFill(bio::kAbsWrite | writeFlags, &targetDrive, sector, sectors, byte);
  return e == zerr::kSuccess ? e : ZNTFS_PASS(CoreCodeToError(e));
}

// ---- the write batch ----

namespace {
// What one batch holds at most before it goes to the disk, and its runs.
constexpr std::size_t kBatchBytes = 8u << 20;
constexpr std::size_t kBatchRuns = 16;
// A write this large is one transfer already: gathering it would only copy
// it (and touch as much new memory).
constexpr std::size_t kDirectBytes = 1u << 20;
}  // namespace

EngineError CNtfsVolume::BatchTransfer(std::uint32_t flags, const DriveParams& drive, std::uint64_t sector,
                                       std::uint32_t sectors, std::uint8_t* buffer, bool& done) {
  done = false;
  const std::uint64_t end = sector + sectors;
  const std::size_t bytes = std::size_t{sectors} * 512;
  const bool write = flags & 1;
  PendingRun* inside = nullptr;  // the one run that holds the whole range
  PendingRun* before = nullptr;  // a run that ends where the range begins
  int overlapping = 0;
  for (PendingRun& r : m_pendingRuns) {
    if (r.drive.driveNumber != drive.driveNumber) continue;
    const std::uint64_t runEnd = r.sector + r.data.size() / 512;
    if (runEnd == sector && r.flags == flags) before = &r;
    if (end <= r.sector || sector >= runEnd) continue;
    ++overlapping;
    if (sector >= r.sector && end <= runEnd) inside = &r;
  }
  if (overlapping == 1 && inside && (!write || inside->flags == flags)) {
    std::uint8_t* at = inside->data.data() + static_cast<std::size_t>(sector - inside->sector) * 512;
    if (write) std::memcpy(at, buffer, bytes);
    else std::memcpy(buffer, at, bytes);
    done = true;
    return zerr::kSuccess;
  }
  if (!write && overlapping == 0) return zerr::kSuccess;
  if (write && overlapping == 0 && !before && bytes >= kDirectBytes) return zerr::kSuccess;
  if (write && overlapping == 0 && before && m_pendingBytes + bytes <= kBatchBytes) {
    before->data.insert(before->data.end(), buffer, buffer + bytes);
    m_pendingBytes += bytes;
    done = true;
    return zerr::kSuccess;
  }
  // Whatever overlaps goes first, so the disk sees the writes in their order.
  if (overlapping || m_pendingRuns.size() >= kBatchRuns || m_pendingBytes + bytes > kBatchBytes)
    ZNTFS_RETURN_IF_ERROR(FlushWrites());
  if (!write || bytes > kBatchBytes) return zerr::kSuccess;
  // A run grows by the writes that continue it: room for all the batch may
  // still take, so that it is never copied as it grows (only the pages
  // written are ever touched).
  std::vector<std::uint8_t> data;
  data.reserve(kBatchBytes - m_pendingBytes);
  data.assign(buffer, buffer + bytes);
  m_pendingRuns.push_back(PendingRun{drive, flags, sector, std::move(data)});
  m_pendingBytes += bytes;
  done = true;
  return zerr::kSuccess;
}

EngineError CNtfsVolume::FlushWrites() {
  std::vector<PendingRun> runs;
  runs.swap(m_pendingRuns);
  m_pendingBytes = 0;
  // In disk order: the writes are independent, and ascending sectors are
  // what the disk takes fastest.
  std::sort(runs.begin(), runs.end(), [](const PendingRun& a, const PendingRun& b) { return a.sector < b.sector; });
  for (PendingRun& r : runs) {
    for (std::size_t off = 0; off < r.data.size();) {
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(r.data.size() - off, 0x8000u * 512) / 512);
      const EngineError e = AbsRW(r.flags, &r.drive, r.sector + off / 512, n, r.data.data() + off);
      if (e != zerr::kSuccess) return ZNTFS_PASS(CoreCodeToError(e));
      off += std::size_t{n} * 512;
    }
  }
  // Writes not synced one by one go out while the job goes on, so that its
  // next sync point waits for less.
  for (std::size_t i = 0; i < runs.size(); ++i)
    if ((runs[i].drive.ioFlags & bio::kIoNoFlush) && (i == 0 || runs[i].drive.driveNumber != runs[0].drive.driveNumber))
      StartDriveWriteback(&runs[i].drive);
  return zerr::kSuccess;
}

EngineError CNtfsVolume::EndWriteBatch() {
  m_batching = false;
  return ZNTFS_PASS(FlushWrites());
}

void CNtfsVolume::DiscardWriteBatch() {
  m_batching = false;
  m_pendingRuns.clear();
  m_pendingBytes = 0;
}

EngineError CNtfsVolume::ClusterIo(const CUInt64& firstLcn, const CUInt64& count, void* buffer, std::uint32_t flags,
                                   std::uint32_t useJournal) {
  if (count == 0u) return zerr::kSuccess;
  if (IsBadClusterRange(firstLcn, count)) return ZNTFS_FAIL(18);
  if (HasFreeClusters(firstLcn, count, 0)) return ZNTFS_FAIL(19);
  const bool write = flags & 1;
  if (write && useJournal && saver.IsJournalling()) {
    // A journalled save copies whole clusters home at its commit: the
    // records held before it are on the disk first.
    ZNTFS_RETURN_IF_ERROR(FlushHeldRecords());
    return ZNTFS_PASS(saver.Write(firstLcn, count, buffer));
  }
  if (!write && saver.Contains(firstLcn, count)) return ZNTFS_PASS(saver.Read(firstLcn, count, buffer));
  auto* p = static_cast<std::uint8_t*>(buffer);
  if (write) {
    ZNTFS_RETURN_IF_ERROR(TransferClusters(flags | writeFlags, targetDrive, targetStartSector, firstLcn, count, p));
    if (mode == ntfs::kModeResizeToDisk && targetWritten) MarkClustersUsed(firstLcn, count, 3);
    return zerr::kSuccess;
  }
  if (mode != ntfs::kModeResizeToDisk || !targetWritten)
    return TransferClusters(flags, sourceDrive, startSector, firstLcn, count, p);
  // Copy mode: what was already written to the target is read from there.
  std::uint64_t at = firstLcn.Value();
  std::uint64_t left = count.Value();
  while (left) {
    const bool onTarget = BitmapTest64(CUInt64::FromValue(at), targetWritten);
    const CUInt64 run = onTarget ? BitmapSetRunLength64(targetWritten, CUInt64::FromValue(at), CUInt64::FromValue(left))
                                 : BitmapClearRunLength64(targetWritten, CUInt64::FromValue(at), CUInt64::FromValue(left));
    const std::uint64_t n = std::max<std::uint64_t>(1, run.Value());
    ZNTFS_RETURN_IF_ERROR(TransferClusters(flags, onTarget ? targetDrive : sourceDrive,
                                           onTarget ? targetStartSector : startSector, CUInt64::FromValue(at),
                                           CUInt64::FromValue(n), p));
    p += n * clusterSize;
    at += n;
    left -= n;
  }
  return zerr::kSuccess;
}

#undef ZNTFS_MODULE
