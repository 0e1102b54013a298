// Control codes of the HFS+ volume: type, version, sizes, block and sector
// conversions, the allocation bitmap, bad blocks, the file-system attribute
// record, a file's extents, extending the volume and shrinking it.
#include <cstring>

#include "ZYNK_SDK/src/api/RecordHandles.h"
#include "ZYNK_SDK/src/api/SurfaceVerify.h"
#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/hfs/HfsFS.h"

namespace ZYNK {

namespace {
enum : std::uint32_t {
  kCtlType = 1,
  kCtlBitmap = 10,
  kCtlVersion = 11,
  kCtlSize = 12,
  kCtlBlockToSector = 13,
  kCtlSectorToBlock = 14,
  kCtlBadBlocks = 15,
  kCtlAttributes = 21,
  kCtlExtend = 30,
  kCtlMinimumSize = 33,
  kCtlShrink = 34,
  kCtlExtents = 51,
};

// One row per code: least input and output, and whether the input names
// an open object.
struct t_HfsControlRow {
  std::uint32_t code;
  std::uint32_t minIn;
  std::uint32_t minOut;
  bool perObject;
};
constexpr t_HfsControlRow kRows[] = {
    {kCtlType, 0, 4, false},          {kCtlBitmap, 4, 8, false},         {kCtlVersion, 0, 4, false},
    {kCtlSize, 0, 8, false},          {kCtlBlockToSector, 4, 8, false},  {kCtlSectorToBlock, 8, 4, false},
    {kCtlBadBlocks, 0, 16, false},    {kCtlAttributes, 0, 168, false},   {kCtlExtend, 16, 0, false},
    {kCtlMinimumSize, 0, 8, false},   {kCtlShrink, 0, 0, false},         {kCtlExtents, 24, 16, true},
};

constexpr std::uint64_t k32MiB = 0x2000000;
constexpr std::uint64_t k8MiB = 0x800000;

// Extent list output: count, first file block, then {end, start} pairs.
struct t_ExtentOut {
  std::uint8_t* out;
  std::uint32_t capacity;
  std::uint32_t count = 0;
  std::uint32_t* returned;
  std::uint32_t Add(std::uint32_t fileBlock, std::uint32_t length, std::uint32_t physical) {
    if (count >= capacity) return ZYNK_ERR_BUFFER_OVERFLOW;
    if (count == 0) zbits::PutLE32(out + 4, fileBlock);
    zbits::PutLE32(out + 8 + 8 * count, fileBlock + length);
    zbits::PutLE32(out + 12 + 8 * count, physical);
    ++count;
    zbits::PutLE32(out, count);
    *returned = 16 + 8 * (count - 1);
    return 0;
  }
};
}  // namespace

std::uint32_t CHfsFS::FsIoControl(std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
                                  std::uint32_t outSize, std::uint32_t* returned) {
  std::uint32_t local = 0;
  if (returned == nullptr) returned = &local;
  *returned = 0;
  const t_HfsControlRow* row = nullptr;
  for (const t_HfsControlRow& r : kRows) {
    if (r.code == code) row = &r;
  }
  if (row == nullptr) return ZYNK_ERR_NOT_IMPLEMENTED;
  const auto* input = static_cast<const std::uint8_t*>(in);
  auto* output = static_cast<std::uint8_t*>(out);
  if (row->minIn != 0 && (in == nullptr || inSize < row->minIn)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (row->minOut != 0 && out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (row->minOut != 0 && outSize < row->minOut) return ZYNK_FAIL(ZYNK_ERR_BUFFER_TOO_SMALL);
  CFSObject* object = nullptr;
  if (row->perObject) {
    object = ResolveFsObject(zbits::GetLE32(input));
    if (object == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
    // Only this volume's own open objects.
    CFSObject* top = object;
    for (std::uint32_t depth = 0; top->GetParent() != nullptr && depth < 4096; ++depth) top = top->GetParent();
    if (top != m_pRoot) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  switch (code) {
    case kCtlType:
      zbits::PutLE32(output, 0x4000);
      *returned = 4;
      return 0;
    case kCtlVersion:
      zbits::PutLE32(output, std::uint16_t(m_pHeader->version));
      *returned = 4;
      return 0;
    case kCtlSize:
      zbits::PutLE64(output, m_nTotalSectors);
      *returned = 8;
      return 0;
    case kCtlBlockToSector: {
      std::uint32_t block = zbits::GetLE32(input);
      if (block >= m_nTotalBlocks) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      zbits::PutLE64(output, (std::uint64_t(block) << m_nBlockToSector) + m_nEmbeddedOffset);
      *returned = 8;
      return 0;
    }
    case kCtlSectorToBlock: {
      std::uint64_t sector = zbits::GetLE64(input);
      if (sector < m_nEmbeddedOffset || sector - m_nEmbeddedOffset >= m_nTotalSectors) {
        return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      }
      zbits::PutLE32(output, std::uint32_t((sector - m_nEmbeddedOffset) >> m_nBlockToSector));
      *returned = 4;
      return 0;
    }
    case kCtlBitmap: {
      std::uint32_t first = zbits::GetLE32(input);
      if (first > m_nTotalBlocks) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      first &= ~7u;
      const std::uint32_t need = (m_nTotalBlocks - first + 7) / 8;
      if (outSize == 8) return ZYNK_FAIL(ZYNK_ERR_BUFFER_TOO_SMALL);
      const std::uint32_t give = outSize - 8 < need ? outSize - 8 : need;
      zbits::PutLE32(output, first);
      std::uint64_t end = std::uint64_t(first) + 8ULL * give;
      zbits::PutLE32(output + 4, std::uint32_t((end < m_nTotalBlocks ? end : m_nTotalBlocks) - first));
      ZYNK_RETURN_IF_ERROR(m_pBitmap->ReadBytes(output + 8, first / 8, give));
      // Bits past the volume's end read as free.
      if (end > m_nTotalBlocks && give > 0 && (m_nTotalBlocks & 7)) {
        output[8 + give - 1] &= std::uint8_t((1u << (m_nTotalBlocks & 7)) - 1);
      }
      *returned = give + 8;
      return give == need ? 0 : ZYNK_ERR_BUFFER_OVERFLOW;
    }
    case kCtlBadBlocks: {
      t_ExtentOut list{output, (outSize - 16) / 8 + 1, 0, returned};
      std::memset(output, 0, 16);
      *returned = 16;
      for (std::uint32_t i = 0; i < m_badRuns.GetCount(); ++i) {
        std::uint32_t vcn = 0, lcn = 0, length = 0;
        if (!m_badRuns.GetRun(i, &vcn, &lcn, &length) || lcn == kSparseLcn) continue;
        ZYNK_RETURN_IF_ERROR(list.Add(vcn, length, lcn));
      }
      return 0;
    }
    case kCtlAttributes: {
      std::memset(output, 0, 168);
      std::memcpy(output, m_pHeader->signature == kHfsXSignature ? "HFSX" : "HFS+", 4);
      (void)GetVolumeName(STR_CHAR, output + 16, 128);
      zbits::PutLE32(output + 144, m_pHeader->createDate);
      zbits::PutLE64(output + 152, std::uint64_t(m_nBlockSize) << 35);
      zbits::PutLE32(output + 160, 255);
      zbits::PutLE32(output + 164, 0x6 | (IsCaseSensitive() ? 1 : 0) | (IsReadOnly() ? 0x80000 : 0));
      *returned = 168;
      return 0;
    }
    case kCtlExtents: {
      if (zbits::GetLE16(input + 8) != 0 || zbits::GetLE32(input + 12) != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      return ControlExtents(object, zbits::GetLE32(input + 20), output, outSize, returned);
    }
    case kCtlExtend: {
      IMessage* message = nullptr;
      const ZHandle h = zbits::GetLE32(input + 8);
      if (h != kNullHandle && (message = ResolveMessage(h)) == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      return Extend(zbits::GetLE64(input), message, zbits::GetLE32(input + 12) != 0);
    }
    case kCtlMinimumSize: {
      std::uint64_t bytes = 0;
      ZYNK_RETURN_IF_ERROR(GetMinimumSize(in != nullptr && inSize >= 4 ? zbits::GetLE32(input) : 1, &bytes));
      zbits::PutLE64(output, bytes);
      *returned = 8;
      return 0;
    }
    case kCtlShrink: {
      if (in == nullptr || inSize < 16) return Shrink(nullptr, 3, 0, false);
      IMessage* message = nullptr;
      const ZHandle h = zbits::GetLE32(input);
      if (h != kNullHandle && (message = ResolveMessage(h)) == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
      return Shrink(message, zbits::GetLE32(input + 4), zbits::GetLE64(input + 8), true);
    }
    default:
      return ZYNK_ERR_NOT_IMPLEMENTED;
  }
}

std::uint32_t CHfsFS::ControlExtents(CFSObject* object, std::uint32_t start, void* out, std::uint32_t outSize,
                                     std::uint32_t* returned) {
  auto* output = static_cast<std::uint8_t*>(out);
  std::memset(output, 0, 16);
  *returned = 16;
  if (object->GetObjectType() != OBJECT_FILE) return 0;
  CHfsForkRecord* fork = static_cast<CHfsFile*>(object)->Fork();
  t_ExtentOut list{output, (outSize - 16) / 8 + 1, 0, returned};
  const std::uint32_t total = fork->record.dataFork.totalBlocks;
  for (std::uint32_t s = start; s < total;) {
    std::uint32_t physical = 0, left = 0;
    ZYNK_RETURN_IF_ERROR(MapForkBlock(&fork->runs, &fork->record.dataFork, kHfsDataFork, fork->Cnid(), s, &physical,
                                      &left));
    if (left == 0) return ZYNK_FAIL(ZYNK_ERR_INCONSISTENT);
    if (left > total - s) left = total - s;
    ZYNK_RETURN_IF_ERROR(list.Add(s, left, physical));
    s += left;
  }
  return 0;
}

std::uint32_t CHfsFS::Extend(std::uint64_t bytes, IMessage* message, bool verify) {
  ZYNK_RETURN_IF_ERROR(CheckChange());
  // A volume inside a wrapper would need the wrapper grown too.
  if (m_nEmbeddedOffset != 0) return ZYNK_ERR_NOT_IMPLEMENTED;
  if (message != nullptr) message->StartProgress("Extending HFS+ Volume...");
  const std::uint64_t newSectors = bytes >> m_nSectorShift;
  const std::uint64_t newBlocks = newSectors >> m_nBlockToSector;
  if (newBlocks > 0xFFFFFFFFu) {
    if (message != nullptr) {
      message->Print(1, "Impossible to extend 'cause number of blocks 0x%I64x does not fit in 32 bit!",
                     static_cast<unsigned long long>(newBlocks));
    }
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  if (newSectors < m_nTotalSectors) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const std::uint32_t oldBlocks = m_nTotalBlocks;
  if (newBlocks == oldBlocks) return 0;
  // The device must hold the grown volume.
  m_nDeviceSectors = m_pDevice->GetNumberOfBlocks();
  if ((newBlocks << m_nBlockToSector) > m_nDeviceSectors) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (verify) {
    t_BadRange* bad = nullptr;
    std::uint32_t rc = VerifySurface(m_nTotalSectors, (newBlocks << m_nBlockToSector) - m_nTotalSectors, m_pDevice,
                                     m_pMemoryManager, message, &bad);
    if (bad != nullptr) {
      m_pMemoryManager->Free(bad);
      // Space that cannot be read is not given to the volume.
      if (rc == 0) rc = ZYNK_FAIL(ZYNK_ERR_BAD_BLOCK);
    }
    ZYNK_RETURN_IF_ERROR(rc);
  }
  const std::uint32_t tail = m_nBlockSize == 512 ? 2 : 1;
  // The old alternate header becomes free space: it is cleared first.
  std::uint32_t offset = 0;
  std::uint64_t oldAlternate = GetAlternateHeaderSector(&offset);
  std::uint32_t rc = 0;
  if (oldAlternate != 0) {
    rc = ReadWriteSectors(oldAlternate, 1, m_pBlockBuffer, false);
    if (rc == 0) {
      std::memset(m_pBlockBuffer + offset, 0, 512);
      rc = ReadWriteSectors(oldAlternate, 1, m_pBlockBuffer, true);
    }
  }
  if (rc != 0) return rc;
  m_pHeader->freeBlocks = m_pHeader->freeBlocks + std::uint32_t(newBlocks - oldBlocks);
  m_pHeader->totalBlocks = std::uint32_t(newBlocks);
  m_nTotalBlocks = m_nAllocLimit = std::uint32_t(newBlocks);
  m_nTotalSectors = newBlocks << m_nBlockToSector;
  rc = m_pBitmap->Resize(std::uint32_t(newBlocks), false, true);
  if (rc == 0) {
    MarkBlocksUsed(std::uint32_t(newBlocks) - tail, tail);
    rc = SetForkSize(nullptr, nullptr, 0, kHfsAllocationFileId, (newBlocks + 7) / 8);
  }
  // Without a journal the old tail stays marked until the header that names
  // the new end is on the disk: a power loss before it leaves the old volume
  // as it was (the new tail lies past its end), so the grow can come again.
  if (rc == 0) {
    m_nFlags |= 3;
    if (m_pJournal == nullptr) rc = Flush();
  }
  if (rc == 0) {
    FreeBlocks(oldBlocks - tail, tail);
    rc = Flush();
  }
  if (rc != 0) {
    // Half-extended: nothing more is written to this volume.
    m_bReadOnly = true;
    return rc;
  }
  if (message != nullptr) message->Print(1, "HFS+ extended successfully.");
  return 0;
}

// Failures of the shrink reach the host's hook under its name, with a
// reason where one applies (1 tail still in use after moving, 3 bad
// request), else the error itself.
#define SHRINK_FAIL(code, reason) ZYNK_FAIL_AS(code, reason, "ZYNK_SDK/src/hfs/hfshrink")

std::uint32_t CHfsFS::GetMinimumSize(std::uint32_t flags, std::uint64_t* bytes) {
  const std::uint32_t tail = m_nBlockSize == 512 ? 2 : 1;
  const std::uint32_t total = m_nTotalBlocks;
  std::uint64_t c = 0;
  if (flags & 1) {
    c = total - tail;
    while (c > 0 && m_pBitmap->IsBitClear(std::uint32_t(c - 1))) --c;
    c += tail;
  } else {
    const std::uint64_t keep = k8MiB >> m_nBlockShift;
    const std::uint64_t free = m_pBitmap->GetFreeCount();
    const std::uint64_t d = free > keep ? free - keep : 0;
    c = total - d;
    if (d != 0 && (flags & 2)) {
      if (m_pJournal != nullptr) {
        std::uint64_t jib = std::uint32_t(m_pHeader->journalInfoBlock) + 1;
        if (c < jib + tail) c = jib + tail;
        if (c < std::uint64_t(m_nJournalFirst) + m_nJournalBlocks + tail) c = m_nJournalFirst + m_nJournalBlocks + tail;
      }
      for (std::uint32_t id : {kHfsAllocationFileId, kHfsExtentsFileId, kHfsCatalogFileId, kHfsAttributesFileId,
                               kHfsStartupFileId}) {
        HfsForkData* fork = GetSpecialForkData(id);
        CRunArray runs(m_pMemoryManager, 0xFFFFFFF0);
        for (std::uint32_t b = 0; b < fork->totalBlocks;) {
          std::uint32_t physical = 0, left = 0;
          ZYNK_RETURN_IF_ERROR(MapForkBlock(&runs, fork, 0, id, b, &physical, &left));
          if (std::uint64_t(physical) + left + tail > c) c = std::uint64_t(physical) + left + tail;
          b += left;
        }
      }
    }
  }
  const std::uint64_t floor = k32MiB >> m_nBlockShift;
  if (c < floor) c = floor < total ? floor : total;
  *bytes = c << m_nBlockShift;
  return 0;
}

std::uint32_t CHfsFS::Shrink(IMessage* message, std::uint32_t flags, std::uint64_t bytes, bool haveInput) {
  const std::uint32_t tail = m_nBlockSize == 512 ? 2 : 1;
  const std::uint32_t total = m_nTotalBlocks;
  std::uint64_t c = 0;
  if (haveInput) {
    const std::uint64_t blocks = bytes >> m_nBlockShift;
    if (bytes < k32MiB || blocks > 0xFFFFFFFFu || blocks > total) return SHRINK_FAIL(ZYNK_ERR_BAD_PARAMETERS, 3);
    if (blocks == total) return 0;
    c = blocks;
    if (message != nullptr) message->StartProgress("Shrinking HFS+ Volume...");
  } else {
    std::uint64_t minimum = 0;
    ZYNK_RETURN_IF_ERROR(GetMinimumSize(1, &minimum));
    c = minimum >> m_nBlockShift;
  }
  auto say = [&](const char* text) {
    if (message != nullptr) message->Print(1, "%s", text);
  };
  if (IsReadOnly()) {
    say("Can't shrink 'cause volume is mounted in readonly mode");
    return SHRINK_FAIL(ZYNK_ERR_WRITE_PROTECTED, ZYNK_ERR_WRITE_PROTECTED);
  }
  const bool journalBeyond =
      m_pJournal != nullptr && (std::uint64_t(m_nJournalFirst) + m_nJournalBlocks > c - tail ||
                                std::uint64_t(m_pHeader->journalInfoBlock) >= c - tail);
  if ((flags & 2) && journalBeyond) {
    say("Can't shrink 'cause journal file should be moved");
    return SHRINK_FAIL(ZYNK_ERR_BAD_PARAMETERS, 3);
  }
  if (m_nEmbeddedOffset != 0) {
    say("Can't shrink embedded HFS");
    return SHRINK_FAIL(ZYNK_ERR_BAD_PARAMETERS, 3);
  }
  const std::uint64_t d = total - c;
  if (d <= tail) return 0;
  if (m_pBitmap->GetFreeCount() < d) {
    say("Insufficient space to shrink");
    return SHRINK_FAIL(ZYNK_ERR_NO_SPACE, ZYNK_ERR_NO_SPACE);
  }
  const bool tailFree = m_pBitmap->AreBitsClear(std::uint32_t(c - tail), std::uint32_t(total - tail - (c - tail)));
  if (!tailFree && (flags & 1)) {
    say("Some tail clusters are used. Fast shrink is impossible");
    return SHRINK_FAIL(ZYNK_ERR_BAD_PARAMETERS, 3);
  }
  const std::uint32_t newTotal = std::uint32_t(c);
  std::uint32_t rc = 0;
  if (!tailFree) {
    m_nAllocLimit = newTotal - tail;
    rc = ReclaimTail(message);
    m_nAllocLimit = m_nTotalBlocks;
    // Blocks no file names still in the tail: the volume is not what its
    // catalog says (the check took the new end's own reserved blocks).
    if (rc == 0 && !m_pBitmap->AreBitsClear(newTotal, total - tail - newTotal)) {
      rc = SHRINK_FAIL(ZYNK_ERR_BAD_PARAMETERS, 1);
    }
    if (rc != 0) return rc;
  }
  rc = InTransaction([&]() -> std::uint32_t {
    FreeBlocks(total - tail, tail);
    m_nAllocLimit = newTotal - tail;
    ZYNK_RETURN_IF_ERROR(SetForkSize(nullptr, nullptr, 0, kHfsAllocationFileId, (std::uint64_t(newTotal) + 7) / 8));
    std::uint32_t offset = 0;
    std::uint64_t oldAlternate = GetAlternateHeaderSector(&offset);
    if (oldAlternate != 0) {
      ZYNK_RETURN_IF_ERROR(ReadWriteSectors(oldAlternate, 1, m_pBlockBuffer, false));
      std::memset(m_pBlockBuffer + offset, 0, 512);
      ZYNK_RETURN_IF_ERROR(ReadWriteSectors(oldAlternate, 1, m_pBlockBuffer, true));
    }
    // Blocks past the new end must all be free by now.
    if (!m_pBitmap->AreBitsClear(newTotal, total - newTotal)) return SHRINK_FAIL(ZYNK_ERR_BAD_PARAMETERS, 1);
    ZYNK_RETURN_IF_ERROR(m_pBitmap->Resize(newTotal, false, true));
    MarkBlocksUsed(newTotal - tail, tail);
    m_pHeader->totalBlocks = newTotal;
    m_pHeader->freeBlocks = m_pBitmap->GetFreeCount();
    m_nTotalBlocks = newTotal;
    m_nTotalSectors = std::uint64_t(newTotal) << m_nBlockToSector;
    m_nFlags |= 3;
    return 0;
  });
  if (rc == 0 && m_pJournal == nullptr) rc = Flush();
  m_nAllocLimit = m_nTotalBlocks;
  if (rc != 0) {
    // The in-memory state follows the disk again.
    m_nTotalBlocks = m_nAllocLimit = m_pHeader->totalBlocks;
    m_nTotalSectors = std::uint64_t(m_nTotalBlocks) << m_nBlockToSector;
    if (m_pJournal == nullptr || LoadBitmap() != 0) m_bReadOnly = true;
    return rc;
  }
  say("HFS+ shrinked successfully.");
  return 0;
}

}  // namespace ZYNK

#undef SHRINK_FAIL
