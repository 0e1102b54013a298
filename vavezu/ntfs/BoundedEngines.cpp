// The NTFS row's bounded readers, where its engine does not serve it:
// they probe with the model's bounded recogniser and read the NTFS
// used-cluster map ($Bitmap) with a reader that checks every structure
// against the volume before trusting it. They write nothing.
#include <algorithm>
#include <cstring>
#include <new>

#include "bio/TimeUtil.h"
#include "common/Packed.h"
#include "engine/model/FsProbe.h"
#include "engine/model/PartitionRecord.h"
#include "platform/mirlo/mirlo.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/ntfs/NtfsEngine.h"

namespace {

// Reads sectors of the volume in bounded pieces.
std::uint32_t ReadPart(const CFsVolume& v, std::uint64_t sector, std::uint64_t count, std::uint8_t* out) {
  constexpr std::uint64_t kPiece = 2048;
  if (sector > v.limit || count > v.limit - sector) return fscore::kCodeBadFsData;
  while (count) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::min(count, kPiece));
    if (const EngineError e = v.io.Transfer(bio::kAbsRetry, v.first + sector, n, out)) return e;
    sector += n;
    count -= n;
    out += std::size_t{n} * 512;
  }
  return 0;
}

// A NUL-padded label field into a NUL-terminated text of length bytes.
void CopyLabelField(const char* field, std::size_t size, char* out, std::size_t length) {
  const std::size_t n = std::min(strnlen(field, size), length - 1);
  std::memcpy(out, field, n);
  out[n] = 0;
}

// The model's recogniser over the volume; 0 with the head filled.
std::uint32_t ModelProbe(const FsProbeArgs& a, PartitionRecord* r) {
  std::memset(r, 0, sizeof *r);
  const FsSectorIo* io = a.io;
  const std::uint64_t first = a.first, limit = a.limit;
  r->sectorCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 0xFFFFFFFFu));
  const FsSectorReader reader = [io, first, limit](std::uint64_t s, std::uint32_t n, void* b) -> EngineError {
    if (s > limit || n > limit - s) return zerr::kBadParameter;
    return io->Transfer(bio::kAbsRetry, first + s, n, b);
  };
  const std::uint32_t code = ProbeFileSystem(reader, r);
  return code == kProbeReadFailed ? fscore::kCodeIoError : code;
}

// Fills the record from the model's head for a row of the given types.
std::uint32_t BoundedProbe(const FsProbeArgs& a, FsVolumeInfo* info, std::uint8_t typeA, std::uint8_t typeB) {
  PartitionRecord r{};
  const std::uint32_t code = ModelProbe(a, &r);
  if (code != 0) return code == kProbeUnknown ? fscore::kCodeUnknownFs : code;
  if (r.fsKind != typeA && r.fsKind != typeB) return fscore::kCodeUnknownFs;
  std::memset(info, 0, sizeof *info);
  info->fsType = r.fsKind;
  info->sectorsPerCluster = r.sectorsPerCluster ? r.sectorsPerCluster : 1;
  info->totalSectors = r.fsSectors;
  info->clusters = r.fsSectors / info->sectorsPerCluster;
  const std::uint32_t used = std::min(r.usedSectors.Get(), r.fsSectors.Get());
  if (a.count) info->freeSectors = r.fsSectors - used;
  return 0;
}

}  // namespace

// ---- NTFS ----

namespace {

// Applies the update sequence of a multi-sector record; false when damaged.
bool ApplyFixups(std::uint8_t* rec, std::uint32_t size) {
  const std::uint32_t at = zbits::GetLE16(rec + 4);
  const std::uint32_t count = zbits::GetLE16(rec + 6);
  if (count == 0 || count - 1 != size / 512 || at + count * 2 > size) return false;
  const std::uint16_t usn = zbits::GetLE16(rec + at);
  for (std::uint32_t i = 1; i < count; ++i) {
    std::uint8_t* tail = rec + i * 512 - 2;
    if (zbits::GetLE16(tail) != usn) return false;
    std::memcpy(tail, rec + at + i * 2, 2);
  }
  return true;
}

// $Bitmap (record 6) through its run list; every run and length is checked
// against the volume and the bitmap's own size first.
std::uint32_t ReadNtfsBitmap(CFsVolume& v, const std::uint8_t* boot, FsClusterBits* out) {
  if (zbits::GetLE16(boot + 11) != 512) return fscore::kCodeBadFsData;
  const std::uint64_t spc = NtfsClusterSectors(boot[13]);
  const std::uint64_t totalSectors = zbits::GetLE64(boot + 0x28);
  const std::uint64_t mftLcn = zbits::GetLE64(boot + 0x30);
  const std::int8_t recCode = static_cast<std::int8_t>(boot[0x40]);
  if (spc == 0 || totalSectors == 0 || totalSectors > v.limit) return fscore::kCodeBadFsData;
  const std::uint64_t recSize =
      recCode > 0 ? std::uint64_t(recCode) * spc * 512 : (recCode < 0 && recCode > -32 ? 1ull << -recCode : 0);
  if (recSize < 512 || recSize > 65536 || recSize % 512) return fscore::kCodeBadFsData;
  const std::uint64_t clusters = totalSectors / spc;
  if (mftLcn >= clusters || clusters > 0xFFFFFFFFu) return fscore::kCodeBadFsData;
  std::vector<std::uint8_t> rec(recSize);
  const std::uint64_t recSector = mftLcn * spc + 6 * recSize / 512;
  if (const std::uint32_t e = ReadPart(v, recSector, recSize / 512, rec.data())) return e;
  if (std::memcmp(rec.data(), "FILE", 4) != 0 || !ApplyFixups(rec.data(), static_cast<std::uint32_t>(recSize)))
    return fscore::kCodeBadFsData;
  std::uint32_t at = zbits::GetLE16(rec.data() + 0x14);
  const std::uint8_t* data = nullptr;
  std::uint32_t dataLength = 0;
  for (int guard = 0; guard < 64 && at + 16 <= recSize; ++guard) {
    const std::uint32_t type = zbits::GetLE32(rec.data() + at);
    const std::uint32_t length = zbits::GetLE32(rec.data() + at + 4);
    if (type == 0xFFFFFFFF || length < 16 || at + length > recSize) break;
    if (type == 0x80 && rec[at + 9] == 0) {
      data = rec.data() + at;
      dataLength = length;
      break;
    }
    at += length;
  }
  if (!data || data[8] != 1 || dataLength < 0x40) return fscore::kCodeBadFsData;
  const std::uint64_t needBytes = (clusters + 7) / 8;
  if (zbits::GetLE64(data + 0x30) < needBytes) return fscore::kCodeBadFsData;
  std::vector<std::uint8_t> raw;
  // Mapping pairs: a header byte of two lengths, the run length, then the
  // signed offset of its first cluster from the previous run's.
  std::uint32_t mp = zbits::GetLE16(data + 0x20);
  std::int64_t lcn = 0;
  while (raw.size() < needBytes) {
    if (mp >= dataLength || data[mp] == 0) return fscore::kCodeBadFsData;
    const std::uint32_t lenBytes = data[mp] & 0xF, offBytes = data[mp] >> 4;
    if (lenBytes == 0 || lenBytes > 8 || offBytes == 0 || offBytes > 8 || mp + 1 + lenBytes + offBytes > dataLength)
      return fscore::kCodeBadFsData;
    std::uint64_t runLength = 0;
    for (std::uint32_t i = 0; i < lenBytes; ++i) runLength |= std::uint64_t{data[mp + 1 + i]} << (8 * i);
    std::uint64_t delta = 0;
    for (std::uint32_t i = 0; i < offBytes; ++i) delta |= std::uint64_t{data[mp + 1 + lenBytes + i]} << (8 * i);
    if (offBytes < 8 && (data[mp + lenBytes + offBytes] & 0x80)) delta -= std::uint64_t{1} << (8 * offBytes);
    lcn += static_cast<std::int64_t>(delta);
    mp += 1 + lenBytes + offBytes;
    if (lcn < 0 || runLength == 0 || std::uint64_t(lcn) >= clusters || runLength > clusters - std::uint64_t(lcn))
      return fscore::kCodeBadFsData;
    // As much of the run as the bitmap still needs, in one read.
    const std::uint64_t clusterBytes = spc * 512;
    const std::uint64_t want = std::min(runLength, (needBytes - raw.size() + clusterBytes - 1) / clusterBytes);
    const std::size_t to = raw.size();
    raw.resize(to + want * clusterBytes);
    if (const std::uint32_t e = ReadPart(v, std::uint64_t(lcn) * spc, want * spc, raw.data() + to)) return e;
  }
  raw.resize(needBytes);
  out->bits = std::move(raw);
  out->firstDataSector = 0;
  out->sectorsPerCluster = static_cast<std::uint32_t>(spc);
  out->clusters = clusters;
  out->valid = true;
  return 0;
}

std::uint32_t NtfsReadMapInto(FsVolumeInfo* info) {
  CFsVolume* v = VolumeOf(*info);
  if (!v) return fscore::kCodeInternal;
  if (v->map.valid) return 0;
  std::uint8_t boot[512];
  if (const std::uint32_t e = ReadPart(*v, 0, 1, boot)) return e;
  try {
    return ReadNtfsBitmap(*v, boot, &v->map);
  } catch (const std::bad_alloc&) {
    v->map = FsClusterBits{};
    return fscore::kCodeNoMemory;
  }
}

}  // namespace

std::uint32_t NtfsProbeBounded(const FsProbeArgs& a, FsVolumeInfo* info) {
  std::uint32_t code = BoundedProbe(a, info, fscore::kFsNtfs, fscore::kFsNtfs);
  if (code != 0) return code;
  info->reservedSectors = 8;
  if (!a.count) return 0;
  // Counting opens the cluster bitmap, which the used-block test then reads.
  if (!AttachVolume(info, *a.io, a.first, a.limit)) return fscore::kCodeNoMemory;
  code = NtfsReadMapInto(info);
  if (code != 0) {
    CloseFsContext(info);
    return code;
  }
  const FsClusterBits& m = VolumeOf(*info)->map;
  std::uint64_t used = 0;
  for (std::uint64_t c = 0; c < m.clusters; ++c) used += m.Used(c);
  info->freeSectors = static_cast<std::uint32_t>((m.clusters - used) * m.sectorsPerCluster);
  return 0;
}

std::uint32_t NtfsOpenUsedMap(FsVolumeInfo* info, bool) { return NtfsReadMapInto(info); }

std::uint32_t NtfsReadLabelBounded(const FsSectorIo& io, std::uint64_t first, const FsVolumeInfo& info, char* out,
                                   std::size_t length) {
  if (length == 0) return fscore::kCodeInternal;
  FsProbeArgs a;
  a.io = &io;
  a.first = first;
  a.limit = std::max<std::uint64_t>(std::uint64_t{info.totalSectors} + 1, 8);
  PartitionRecord r{};
  if (const std::uint32_t code = ModelProbe(a, &r)) return code;
  CopyLabelField(r.label, sizeof r.label, out, length);
  return 0;
}

std::uint32_t NtfsLayoutDefaults(FsJobParams* job) { return static_cast<std::uint32_t>(SetNtfsLayoutDefaults(job)); }
