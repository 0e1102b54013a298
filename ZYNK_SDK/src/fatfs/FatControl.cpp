// Control codes of the FAT volume: figures, bitmaps, cluster and sector
// conversions, bad clusters, statistics, memory, the volume description,
// extents of open objects, placing a file's clusters, short names, entry
// attributes, growing, and wiping free space and file tails.
#include <algorithm>
#include <cstring>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/fatfs/FatFS.h"

namespace ZYNK {

namespace {
enum : std::uint32_t {
  FAT_IOCTL_TYPE = 1,
  FAT_IOCTL_BITMAP = 10,
  FAT_IOCTL_TOTAL_SECTORS = 12,
  FAT_IOCTL_CLUSTER_TO_SECTOR = 13,
  FAT_IOCTL_SECTOR_TO_CLUSTER = 14,
  FAT_IOCTL_BAD_CLUSTERS = 15,
  FAT_IOCTL_STATISTICS = 19,
  FAT_IOCTL_MEMORY = 20,
  FAT_IOCTL_DESCRIPTION = 21,
  FAT_IOCTL_GROW = 30,
  FAT_IOCTL_WIPE = 32,
  FAT_IOCTL_EXTENTS = 51,
  FAT_IOCTL_PLACE = 53,
  FAT_IOCTL_67 = 67,
  FAT_IOCTL_SHORT_NAME = 79,
  FAT_IOCTL_ATTRIBUTES = 95,
};

// One row per code: the least input and output it needs (0: none) and
// whether its input names an open object.
struct t_FatControlRow {
  std::uint32_t code, minIn, minOut;
  bool perObject;
};
constexpr t_FatControlRow kRows[] = {
    {FAT_IOCTL_TYPE, 0, 4, false},           {FAT_IOCTL_BITMAP, 4, 8, false},
    {FAT_IOCTL_TOTAL_SECTORS, 0, 8, false},  {FAT_IOCTL_CLUSTER_TO_SECTOR, 4, 8, false},
    {FAT_IOCTL_SECTOR_TO_CLUSTER, 8, 4, false}, {FAT_IOCTL_BAD_CLUSTERS, 0, 16, false},
    {FAT_IOCTL_STATISTICS, 0, 224, false},   {FAT_IOCTL_MEMORY, 0, 16, false},
    {FAT_IOCTL_DESCRIPTION, 0, 168, false},  {FAT_IOCTL_GROW, 16, 0, false},
    {FAT_IOCTL_WIPE, 0, 0, false},           {FAT_IOCTL_EXTENTS, 24, 16, true},
    {FAT_IOCTL_PLACE, 20, 0, true},          {FAT_IOCTL_67, 32, 0, false},
    {FAT_IOCTL_SHORT_NAME, 20, 0, true},     {FAT_IOCTL_ATTRIBUTES, 8, 4, true},
};

constexpr std::uint32_t kWipeBufferBytes = 8u << 20;
}  // namespace

struct CFatFS::t_Call {
  const std::uint8_t* in;
  std::uint32_t inSize;
  std::uint8_t* out;
  std::uint32_t outSize;
  std::uint32_t* returned;
  CFSObject* object;
};

std::uint32_t CFatFS::FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                                  std::uint32_t outSize, std::uint32_t* returned) {
  std::uint32_t local = 0;
  if (returned == nullptr) returned = &local;
  *returned = 0;
  const t_FatControlRow* row = nullptr;
  for (const t_FatControlRow& r : kRows) {
    if (r.code == code) row = &r;
  }
  if (row == nullptr) return ZYNK_ERR_NOT_IMPLEMENTED;
  if (row->minIn != 0 && (in == nullptr || inSize < row->minIn)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (row->minOut != 0 && (out == nullptr || outSize < row->minOut)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  t_Call call{static_cast<const std::uint8_t*>(in), inSize, static_cast<std::uint8_t*>(out), outSize, returned,
              nullptr};
  if (row->perObject) {
    // The object is named by a handle of the table, and must be one of
    // this volume's open objects.
    call.object = ResolveFsObject(zbits::GetLE32(call.in));
    if (call.object == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    CFSObject* top = call.object;
    for (std::uint32_t depth = 0; top->GetParent() != nullptr && depth < 4096; ++depth) top = top->GetParent();
    if (top != m_pRoot) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  switch (code) {
    case FAT_IOCTL_TYPE:
      zbits::PutLE32(call.out, m_pKind->typeBit);
      *returned = 4;
      return 0;
    case FAT_IOCTL_BITMAP: return ControlBitmap(call);
    case FAT_IOCTL_TOTAL_SECTORS:
      zbits::PutLE64(call.out, m_nTotalSectors);
      *returned = 8;
      return 0;
    case FAT_IOCTL_CLUSTER_TO_SECTOR: {
      const std::uint32_t index = zbits::GetLE32(call.in);
      if (index >= GetClusterCount()) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      zbits::PutLE64(call.out, (std::uint64_t(index) << m_nSectorShift) + m_nFirstDataSector);
      *returned = 8;
      return 0;
    }
    case FAT_IOCTL_SECTOR_TO_CLUSTER: {
      const std::uint64_t sector = zbits::GetLE64(call.in);
      if (sector >= m_nTotalSectors || sector < m_nFirstDataSector) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      const std::uint64_t index = (sector - m_nFirstDataSector) >> m_nSectorShift;
      if (index >= GetClusterCount()) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      zbits::PutLE32(call.out, std::uint32_t(index));
      *returned = 4;
      return 0;
    }
    case FAT_IOCTL_BAD_CLUSTERS: return ControlBadClusters(call);
    case FAT_IOCTL_STATISTICS: {
      FatStatistics s{};
      s.fileBytesRead = m_counters.fileBytesRead;
      s.fileBytesWritten = m_counters.fileBytesWritten;
      s.sectorBytesRead = m_counters.sectorBytesRead;
      s.sectorBytesWritten = m_counters.sectorBytesWritten;
      s.typeBit = std::uint16_t(m_pKind->typeBit);
      s.version = 1;
      s.fileReads = m_counters.fileReads;
      s.deviceReads = m_counters.deviceReads;
      s.fileWrites = m_counters.fileWrites;
      s.deviceWrites = m_counters.deviceWrites;
      s.sectorReads = m_counters.sectorReads;
      s.sectorWrites = m_counters.sectorWrites;
      s.createAttempts = m_counters.createAttempts;
      s.createsOk = m_counters.createsOk;
      s.createsFailed = m_counters.createsFailed;
      (void)StoreRecord(s, call.out, call.outSize);
      *returned = sizeof s;
      return 0;
    }
    case FAT_IOCTL_MEMORY: {
      std::uint32_t v = 0, d = 0, f = 0;
      GetMemoryUse(&v, &d, &f);
      zbits::PutLE32(call.out, v + d + f);
      zbits::PutLE32(call.out + 4, d);
      zbits::PutLE32(call.out + 8, f);
      zbits::PutLE32(call.out + 12, 0);
      *returned = 16;
      return 0;
    }
    case FAT_IOCTL_DESCRIPTION: return ControlDescription(call);
    case FAT_IOCTL_GROW: {
      IMessage* message = nullptr;
      const ZHandle h = zbits::GetLE32(call.in + 8);
      if (h != kNullHandle && (message = ResolveMessage(h)) == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      return GrowFat(this, message, zbits::GetLE32(call.in + 12) != 0, zbits::GetLE64(call.in));
    }
    case FAT_IOCTL_WIPE: return ControlWipe(call);
    case FAT_IOCTL_EXTENTS: return ControlExtents(call);
    case FAT_IOCTL_PLACE: return ControlPlaceClusters(call);
    case FAT_IOCTL_67:
      if (zbits::GetLE32(call.in) == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      return ZYNK_ERR_NOT_IMPLEMENTED;
    case FAT_IOCTL_SHORT_NAME: return ControlShortName(call);
    case FAT_IOCTL_ATTRIBUTES: {
      std::uint32_t attributes = 0;
      auto* parent = static_cast<CFatDir*>(call.object->GetParent());
      std::uint32_t pos = 0, span = 0;
      if (call.object->GetObjectType() == OBJECT_FILE) {
        auto* f = static_cast<CFatFile*>(call.object);
        pos = f->GetEntryPosition(), span = f->GetEntrySpan();
      } else {
        auto* d = static_cast<CFatDir*>(call.object);
        pos = d->GetEntryPosition(), span = d->GetEntrySpan();
      }
      FatDirEntry e;
      if (parent != nullptr && span != 0 && parent->ReadEntry(pos + span - 1, &e)) attributes = e.attributes;
      zbits::PutLE32(call.out, attributes);
      *returned = 4;
      return 0;
    }
    default: return ZYNK_ERR_NOT_IMPLEMENTED;
  }
}

std::uint32_t CFatFS::ControlBitmap(t_Call& call) {
  const std::uint32_t clusters = GetClusterCount();
  const std::uint32_t given = zbits::GetLE32(call.in) & ~7u;
  if (zbits::GetLE32(call.in) > clusters) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (call.outSize == 8) return ZYNK_ERR_BUFFER_TOO_SMALL;
  const std::uint32_t totalBytes = (clusters + 7) / 8;
  const std::uint32_t from = given / 8;
  const std::uint32_t left = totalBytes - from;
  const std::uint32_t bytes = std::min(left, call.outSize - 8);
  std::memcpy(call.out + 8, m_clusterBitmap.GetBuffer() + from, bytes);
  const std::uint32_t bits = std::min(clusters - given, bytes * 8);
  zbits::PutLE32(call.out, given);
  zbits::PutLE32(call.out + 4, bits);
  *call.returned = 8 + bytes;
  return bytes < left ? std::uint32_t(ZYNK_ERR_BUFFER_OVERFLOW) : 0u;
}

std::uint32_t CFatFS::ControlBadClusters(t_Call& call) {
  const std::uint32_t capacity = (call.outSize - 16) / 8 + 1;
  std::uint32_t runs = 0, start = 0, end = 0;
  bool inRun = false, full = false;
  for (std::uint32_t c = 2; c < m_nClusterLimit && !full; ++c) {
    std::uint32_t v = 0;
    ZYNK_RETURN_IF_ERROR(GetFatEntry(c, &v));
    if (v != FAT_BAD) {
      inRun = false;
      continue;
    }
    if (inRun) {
      // The run goes on: its extent ends one cluster later.
      ++end;
      zbits::PutLE32(call.out + 8 + 8 * (runs - 1), end);
      continue;
    }
    if (runs == capacity) {
      full = true;
      break;
    }
    if (runs == 0) start = end = c;
    ++end;
    zbits::PutLE32(call.out + 8 + 8 * runs, end);
    zbits::PutLE32(call.out + 12 + 8 * runs, c - 2);
    ++runs;
    inRun = true;
  }
  zbits::PutLE32(call.out, runs);
  zbits::PutLE32(call.out + 4, start);
  *call.returned = 8 + 8 * runs;
  return full ? std::uint32_t(ZYNK_ERR_BUFFER_OVERFLOW) : 0u;
}

std::uint32_t CFatFS::ControlDescription(t_Call& call) {
  std::memset(call.out, 0, 168);
  std::memcpy(call.out, "FAT", 3);
  GetLabel(call.out + 16);
  call.out[27] = 0;
  zbits::PutLE32(call.out + 144, GetSerial());
  zbits::PutLE32(call.out + 152, 0xFFFFFFFF);
  zbits::PutLE32(call.out + 160, 255);
  zbits::PutLE32(call.out + 164, 0x00000006 | (MayWrite() ? 0 : 0x00080000));
  *call.returned = 168;
  return 0;
}

std::uint32_t CFatFS::ControlExtents(t_Call& call) {
  if (zbits::GetLE16(call.in + 8) != 0 || zbits::GetLE32(call.in + 12) != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t wanted = zbits::GetLE32(call.in + 20);
  const std::uint32_t first = call.object->GetObjectType() == OBJECT_FILE
                                  ? static_cast<CFatFile*>(call.object)->GetFirstCluster()
                                  : static_cast<CFatDir*>(call.object)->GetFirstCluster();
  zbits::PutLE32(call.out, 0);
  zbits::PutLE32(call.out + 4, 0);
  if (first < 2) {
    *call.returned = 16;
    return 0;
  }
  if (!IsClusterNumber(first)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  // Follow the chain to the wanted cluster, keeping where its run began.
  std::uint32_t c = first, runCluster = first, runVcn = 0;
  for (std::uint32_t v = 0; v < wanted; ++v) {
    std::uint32_t next = 0;
    ZYNK_RETURN_IF_ERROR(GetFatEntry(c, &next));
    if (next > FAT_BAD || !IsClusterNumber(next)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    if (next != c + 1) runCluster = next, runVcn = v + 1;
    c = next;
  }
  const std::uint32_t capacity = (call.outSize - 8) / 8;
  std::uint32_t n = 0, vcn = runVcn;
  c = runCluster;
  std::uint32_t rc = 0;
  for (std::uint32_t guard = 0; guard <= GetClusterCount(); ++guard) {
    if (n == capacity) {
      rc = ZYNK_ERR_BUFFER_OVERFLOW;
      break;
    }
    std::uint32_t count = 0, next = 0;
    ZYNK_RETURN_IF_ERROR(GetRunLength(c, &count, &next));
    vcn += count;
    zbits::PutLE32(call.out + 8 + 8 * n, vcn);
    zbits::PutLE32(call.out + 12 + 8 * n, c - 2);
    ++n;
    if (next >= FAT_EOC_MIN) break;
    if (!IsClusterNumber(next)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    c = next;
  }
  zbits::PutLE32(call.out, n);
  zbits::PutLE32(call.out + 4, runVcn);
  *call.returned = 8 + 8 * n;
  return rc;
}

std::uint32_t CFatFS::ControlPlaceClusters(t_Call& call) {
  if (call.object->GetObjectType() != OBJECT_FILE) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (zbits::GetLE16(call.in + 8) != 0 || zbits::GetLE32(call.in + 12) != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t offset = zbits::GetLE16(call.in + 10);
  if (std::uint64_t(offset) + 16 > call.inSize) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint8_t* block = call.in + offset;
  const std::uint32_t n = zbits::GetLE32(block);
  const std::uint32_t startVcn = zbits::GetLE32(block + 4);
  if (std::uint64_t(offset) + 8 + 8ULL * n > call.inSize) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  auto* file = static_cast<CFatFile*>(call.object);
  const std::uint64_t keep = std::uint64_t(startVcn) << m_nClusterShift;
  if (keep > 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  ZYNK_RETURN_IF_ERROR(file->SetSize(&keep, nullptr));
  const std::uint32_t lastEnd = n == 0 ? 0 : zbits::GetLE32(block + 8 + 8 * (n - 1));
  if (n == 0 || lastEnd == 0 || lastEnd == startVcn) return 0;
  if ((std::uint64_t(lastEnd) << m_nClusterShift) > 0xFFFFFFFFULL) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  // Every extent is checked before anything changes: ascending, inside the
  // volume, free, and no cluster named twice.
  struct t_Range {
    std::uint32_t first, count;
  };
  auto* ranges = static_cast<t_Range*>(malloc(n * sizeof(t_Range)));
  if (ranges == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = 0, previous = startVcn;
  for (std::uint32_t i = 0; i < n && rc == 0; ++i) {
    const std::uint32_t end = zbits::GetLE32(block + 8 + 8 * i);
    const std::uint32_t index = zbits::GetLE32(block + 12 + 8 * i);
    if (end <= previous) {
      rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      break;
    }
    const std::uint32_t count = end - previous;
    if (index >= GetClusterCount() || count > GetClusterCount() - index || !m_clusterBitmap.AreBitsClear(index, count)) {
      rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    }
    ranges[i] = {index, count};
    previous = end;
  }
  if (rc == 0) {
    std::sort(ranges, ranges + n, [](const t_Range& a, const t_Range& b) { return a.first < b.first; });
    for (std::uint32_t i = 1; i < n && rc == 0; ++i) {
      if (ranges[i - 1].first + ranges[i - 1].count > ranges[i].first) rc = ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    }
  }
  free(ranges);
  if (rc != 0) return rc;
  std::uint32_t oldLast = 0;
  const std::uint32_t oldFirst = file->GetFirstCluster();
  if (oldFirst != 0) ZYNK_RETURN_IF_ERROR(FindLastCluster(oldFirst, &oldLast));
  std::uint32_t newFirst = oldFirst, last = oldLast, placed = 0;
  previous = startVcn;
  for (std::uint32_t i = 0; i < n && rc == 0; ++i, ++placed) {
    const std::uint32_t end = zbits::GetLE32(block + 8 + 8 * i);
    const std::uint32_t cluster = zbits::GetLE32(block + 12 + 8 * i) + 2;
    const std::uint32_t count = end - previous;
    m_clusterBitmap.SetBits(cluster - 2, count);
    m_bAllocChanged = true;
    if (last != 0) rc = SetFatEntry(last, cluster);
    else newFirst = cluster;
    for (std::uint32_t k = 0; rc == 0 && k + 1 < count; ++k) rc = SetFatEntry(cluster + k, cluster + k + 1);
    if (rc != 0) break;
    last = cluster + count - 1;
    previous = end;
  }
  if (rc == 0) rc = SetFatEntry(last, FAT_EOC);
  if (rc != 0) {
    // The extents placed so far, and the one that failed, go back; the file
    // keeps the chain it had.
    previous = startVcn;
    for (std::uint32_t i = 0; i <= placed && i < n; ++i) {
      const std::uint32_t end = zbits::GetLE32(block + 8 + 8 * i);
      const std::uint32_t cluster = zbits::GetLE32(block + 12 + 8 * i) + 2;
      for (std::uint32_t k = 0; k < end - previous; ++k) (void)ReleaseCluster(cluster + k);
      previous = end;
    }
    if (oldLast != 0) (void)SetFatEntry(oldLast, FAT_EOC);
    return rc;
  }
  file->SetChain(newFirst, last, lastEnd << m_nClusterShift);
  return file->StoreEntry();
}

std::uint32_t CFatFS::ControlShortName(t_Call& call) {
  CFSObject* object = call.object;
  auto* parent = static_cast<CFatDir*>(object->GetParent());
  if (parent == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (!MayWrite()) return ZYNK_FAIL(ZYNK_ERR_WRITE_PROTECTED);
  std::uint32_t pos = 0, span = 0;
  if (object->GetObjectType() == OBJECT_FILE) {
    pos = static_cast<CFatFile*>(object)->GetEntryPosition(), span = static_cast<CFatFile*>(object)->GetEntrySpan();
  } else {
    pos = static_cast<CFatDir*>(object)->GetEntryPosition(), span = static_cast<CFatDir*>(object)->GetEntrySpan();
  }
  if (span < 2) return ZYNK_FAIL(ZYNK_ERR_EXISTS);
  if (zbits::GetLE32(call.in + 8) != STR_CHAR) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t length = zbits::GetLE16(call.in + 12);
  if (length > 12) return ZYNK_FAIL(ZYNK_ERR_NAME_LENGTH);
  const t_RecordBuffer* buffer = ResolveRecordBuffer(zbits::GetLE32(call.in + 16));
  if (buffer == nullptr || buffer->data == nullptr || buffer->capacity < length) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  const auto* name = static_cast<const std::uint8_t*>(buffer->data);
  // The 11 bytes, upper case; characters a short name may not hold are
  // refused, so that the entry stays valid.
  std::uint8_t bytes[11];
  std::memset(bytes, ' ', 11);
  std::uint32_t k = 0, used = 0;
  for (std::uint32_t i = 0; i < length && name[i] != 0 && name[i] != ' ' && k < 11; ++i, ++used) {
    std::uint8_t c = name[i];
    if (c == '.') {
      if (k > 8) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
      k = 8;
      continue;
    }
    if (c >= 'a' && c <= 'z') c = std::uint8_t(c - 32);
    if (!IsShortNameChar(c)) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
    bytes[k++] = c;
  }
  if (bytes[0] == ' ') return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  auto* found = static_cast<FatEntryInfo*>(malloc(sizeof(FatEntryInfo)));
  if (found == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  std::uint32_t rc = parent->Lookup(STR_CHAR, name, used, FAT_FIND_ANY, found);
  const bool own = rc == 0 && std::uint32_t(found->position) == pos;
  free(found);
  if (rc == 0) return own ? 0 : ZYNK_FAIL(ZYNK_ERR_EXISTS);
  if (rc != ZYNK_ERR_NOT_FOUND) return rc;
  FatDirEntry e;
  if (!parent->ReadEntry(pos + span - 1, &e)) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
  parent->DropNameIndex();
  std::memcpy(e.name, bytes, 11);
  if (std::uint8_t(e.name[0]) == 0xE5) e.name[0] = char(0x05);
  e.ntReserved = 0;
  parent->WriteEntry(pos + span - 1, e);
  const std::uint8_t sum = ShortNameChecksum(bytes);
  for (std::uint32_t i = 0; i + 1 < span; ++i) {
    FatDirEntry part;
    (void)parent->ReadEntry(pos + i, &part);
    part.createTimeTenth = sum;
    parent->WriteEntry(pos + i, part);
  }
  char text[13];
  const std::uint32_t n = FormatShortName(bytes, text, 0, false);
  return object->SetShortName(STR_CHAR, text, n);
}

// ---- wiping -------------------------------------------------------------------

namespace {
struct t_Wipe {
  CFatFS* volume;
  IMessage* message;
  t_FillFunction* fill;
  std::uint8_t* buffer;
  std::uint32_t error;  // the first failure; the wipe goes on where it can
  bool cancelled;
};

bool Cancelled(t_Wipe* w) {
  if (w->message != nullptr && w->message->IsCancelled(false)) w->cancelled = true;
  return w->cancelled;
}

bool TailVisitor(CFatDir* dir, std::uint32_t position, FatDirEntry& e, void* context);

std::uint32_t WipeDirectory(CFatDir* dir, t_Wipe* w) { return dir->Visit(0, &TailVisitor, w); }

bool TailVisitor(CFatDir* dir, std::uint32_t position, FatDirEntry& e, void* context) {
  auto* w = static_cast<t_Wipe*>(context);
  if (Cancelled(w)) return false;
  CFatFS* v = w->volume;
  auto* raw = reinterpret_cast<std::uint8_t*>(&e);
  if (std::uint8_t(e.name[0]) == kFatFreeEntry || std::uint8_t(e.name[0]) == kFatDeletedEntry) {
    bool clean = true;
    for (int i = 1; i < 32 && clean; ++i) clean = raw[i] == 0;
    if (std::uint8_t(e.name[0]) == kFatFreeEntry) clean = clean && raw[0] == 0;
    if (!clean) {
      const std::uint8_t first = raw[0];
      std::memset(raw, 0, 32);
      raw[0] = first;
      dir->WriteEntry(position, e);
    }
    return true;
  }
  if (e.attributes == kFatAttrLongName || (e.attributes & kFatAttrVolumeId) != 0) return true;
  if (IsFatDotEntry(e)) return true;
  const bool isDir = (e.attributes & kFatAttrDirectory) != 0;
  if ((isDir || e.fileSize != 0) && w->message != nullptr) w->message->AddPosition(1);
  const std::uint32_t first = v->GetEntryCluster(e);
  if (isDir) {
    FatEntryInfo* info = static_cast<FatEntryInfo*>(v->GetMemoryManager()->Malloc(sizeof(FatEntryInfo)));
    if (info == nullptr) {
      w->error = ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      return false;
    }
    CFSObject* child = nullptr;
    // The entry's own record: the visit is at its short entry.
    std::uint32_t rc = dir->LookupCluster(first, info);
    if (rc == 0) rc = dir->OpenChild(*info, &child);
    v->GetMemoryManager()->Free(info);
    if (rc == 0) {
      auto* sub = static_cast<CFatDir*>(child);
      rc = WipeDirectory(sub, w);
      std::uint32_t closed = dir->CloseDir(sub);
      if (rc == 0) rc = closed;
    }
    if (rc != 0 && w->error == 0) w->error = rc;
    return rc == 0 && !w->cancelled;
  }
  const std::uint32_t bpc = v->GetBytesPerCluster();
  const std::uint32_t tail = e.fileSize & (bpc - 1);
  if (e.fileSize == 0 || tail == 0) return true;
  std::uint32_t cluster = 0;
  std::uint32_t rc = v->WalkChain(first, e.fileSize >> v->GetClusterShift(), &cluster, nullptr);
  if (rc == 0) {
    if (w->fill != nullptr) w->fill->fill(tail, w->buffer, bpc - tail, w->fill->user);
    std::uint8_t* c = v->GetClusterBuffer();
    rc = v->TransferClusters(cluster, 1, c, false);
    if (rc == 0) {
      std::memcpy(c + tail, w->buffer, bpc - tail);
      rc = v->TransferClusters(cluster, 1, c, true);
    }
  }
  if (rc != 0) {
    if (w->message != nullptr) w->message->Print(1, "Can't wipe tail at cluster 0x%x, Error 0x%x.", cluster, rc);
    if (w->error == 0) w->error = rc;
    return false;
  }
  return true;
}
}  // namespace

std::uint32_t CFatFS::ControlWipe(t_Call& call) {
  IMessage* message = nullptr;
  t_FillFunction* fill = nullptr;
  std::uint32_t flags = 3;
  if (call.in != nullptr && call.inSize >= 12) {
    const ZHandle m = zbits::GetLE32(call.in), f = zbits::GetLE32(call.in + 8);
    if (m != kNullHandle && (message = ResolveMessage(m)) == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    if (f != kNullHandle && (fill = ResolveFillFunction(f)) == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    flags = zbits::GetLE32(call.in + 4);
  }
  if (m_nOpenFiles != 0 || m_nOpenSearches != 0 || m_nOpenDirs > 1) {
    if (message != nullptr) message->Print(1, "This operation requires no opened files and/or direcrories");
    return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
  }
  if (!MayWrite()) return ZYNK_FAIL(m_bInconsistent ? ZYNK_ERR_INCONSISTENT : ZYNK_ERR_WRITE_PROTECTED);
  std::uint32_t clustersPerBuffer = kWipeBufferBytes >> m_nClusterShift;
  if (clustersPerBuffer == 0) clustersPerBuffer = 1;
  auto* buffer = static_cast<std::uint8_t*>(malloc(clustersPerBuffer << m_nClusterShift));
  if (buffer == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (fill == nullptr) std::memset(buffer, 0, clustersPerBuffer << m_nClusterShift);
  t_Wipe w{this, message, fill, buffer, 0, false};
  const std::uint32_t clusters = GetClusterCount();
  if ((flags & 1) != 0 && m_clusterBitmap.GetFreeCount() != 0) {
    if (message != nullptr) {
      message->SetTotal(m_clusterBitmap.GetFreeCount());
      message->SetPosition(0);
      message->Print(0, "Clearing free clusters ...");
    }
    for (std::uint32_t i = 0; i < clusters && !w.cancelled;) {
      std::uint32_t at = 0;
      if (!m_clusterBitmap.FindNextClear(i, &at) || at >= clusters) break;
      const std::uint32_t run = m_clusterBitmap.GetFreeRunLength(at, clustersPerBuffer);
      if (message != nullptr) message->AddPosition(run);
      if (Cancelled(&w)) break;
      if (fill != nullptr) fill->fill(0, buffer, run << m_nClusterShift, fill->user);
      std::uint32_t rc = TransferClusters(at + 2, run, buffer, true);
      if (rc != 0) {
        if (message != nullptr) message->Print(1, "Can't wipe range [0x%x-0x%x), Error 0x%x.", at, at + run - 1, rc);
        if (w.error == 0) w.error = rc;
      }
      i = at + run;
    }
  }
  if ((flags & 2) != 0 && !w.cancelled) {
    if (message != nullptr) {
      std::uint32_t ends = 0;
      for (std::uint32_t c = 2; c < m_nClusterLimit; ++c) {
        std::uint32_t v = 0;
        if (GetFatEntry(c, &v) == 0 && v == FAT_EOC) ++ends;
      }
      if (!m_pKind->rootRegion && ends > 0) --ends;
      message->SetTotal(ends);
      message->SetPosition(0);
      message->Print(0, "Wiping files and directories tails ...");
    }
    // The tail buffer holds zeros unless the fill function fills it.
    if (fill == nullptr) std::memset(buffer, 0, m_nBytesPerCluster);
    CFatDir* root = GetFatRoot();
    if (root != nullptr) (void)WipeDirectory(root, &w);
  }
  free(buffer);
  // The changed entries reach the disk now: a wipe is done only when written.
  CFatDir* root = GetFatRoot();
  std::uint32_t rc = root != nullptr ? root->Flush(false) : 0;
  if (rc == 0) rc = Flush();
  if (rc == 0 && m_pBlock != nullptr) rc = m_pBlock->Flush();
  if (w.cancelled) return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
  return w.error != 0 ? w.error : rc;
}

}  // namespace ZYNK
