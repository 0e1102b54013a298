#include "ZYNK_SDK/src/api/SurfaceVerify.h"

#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"
#include "bootcode/BootCode.h"

namespace ZYNK {

namespace {
constexpr std::uint32_t kStep = 512;

// The list grows by one entry at a time: bad sectors are rare.
std::uint32_t AddBadSector(CMemoryManager* manager, t_BadRange** list, std::uint32_t* count, std::uint64_t sector) {
  if (*count > 0 && (*list)[*count - 1].first + (*list)[*count - 1].count == sector) {
    ++(*list)[*count - 1].count;
    return 0;
  }
  auto* grown = static_cast<t_BadRange*>(manager->Malloc((*count + 2) * sizeof(t_BadRange)));
  if (grown == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
  if (*list != nullptr) {
    std::memcpy(grown, *list, *count * sizeof(t_BadRange));
    manager->Free(*list);
  }
  grown[*count] = {sector, 1};
  grown[*count + 1] = {0, 0};
  *list = grown;
  ++*count;
  return 0;
}

std::uint32_t TestRange(CRWBlock* block, CMemoryManager* manager, std::uint64_t first, std::uint32_t count,
                        t_BadRange** list, std::uint32_t* n) {
  if (count == 0 || block->Verify(first, count) == 0) return 0;
  if (count == 1) return AddBadSector(manager, list, n, first);
  const std::uint32_t half = count / 2;
  ZYNK_RETURN_IF_ERROR(TestRange(block, manager, first, half, list, n));
  return TestRange(block, manager, first + half, count - half, list, n);
}
}  // namespace

std::uint32_t VerifySurface(std::uint64_t first, std::uint64_t count, CRWBlock* block, CMemoryManager* manager,
                            IMessage* message, t_BadRange** out) {
  if (out != nullptr) *out = nullptr;
  if (block == nullptr || manager == nullptr || out == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  CRWBlock::CBlockSize scope(block, block->GetSectorSize());
  if (message != nullptr) message->SetTotal(count);
  t_BadRange* list = nullptr;
  std::uint32_t n = 0;
  for (std::uint64_t done = 0; done < count; done += kStep) {
    if (message != nullptr) {
      message->SetPosition(done);
      if (message->IsCancelled(false)) {
        if (list != nullptr) manager->Free(list);
        return ZYNK_FAIL(ZYNK_ERR_CANCELLED);
      }
    }
    const std::uint32_t step = count - done < kStep ? std::uint32_t(count - done) : kStep;
    std::uint32_t rc = TestRange(block, manager, first + done, step, &list, &n);
    if (rc != 0) {
      if (list != nullptr) manager->Free(list);
      return rc;
    }
  }
  *out = list;
  return 0;
}

namespace {
// The text at the end of the boot area, kept scrambled in the program (each
// byte combined with kScramble) and put there plain; nothing reads it.
constexpr std::uint8_t kScramble = 0xA5;
constexpr std::size_t kAreaTextSize = 59;
struct t_AreaText {
  std::uint8_t bytes[kAreaTextSize];
};
constexpr t_AreaText Scrambled(const char (&text)[kAreaTextSize + 1]) {
  t_AreaText t{};
  for (std::size_t i = 0; i < kAreaTextSize; ++i) t.bytes[i] = std::uint8_t(text[i]) ^ kScramble;
  return t;
}
constexpr t_AreaText kAreaText = Scrambled("Boot area of an NTFS volume: loader code, then nothing.\r\n\0\0");

struct t_AttrDefRow {
  const char* name;
  std::uint32_t type, flags;
  std::uint64_t minimum, maximum;
};
constexpr std::uint64_t kNoLimit = 0xFFFFFFFFFFFFFFFFULL;
constexpr t_AttrDefRow kOldRows[14] = {
    {"$STANDARD_INFORMATION", 0x10, 0x40, 48, 48},
    {"$ATTRIBUTE_LIST", 0x20, 0x80, 0, kNoLimit},
    {"$FILE_NAME", 0x30, 0x42, 68, 578},
    {"$VOLUME_VERSION", 0x40, 0x40, 8, 8},
    {"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, kNoLimit},
    {"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
    {"$DATA", 0x80, 0, 0, kNoLimit},
    {"$INDEX_ROOT", 0x90, 0x40, 0, kNoLimit},
    {"$INDEX_ALLOCATION", 0xA0, 0x80, 0, kNoLimit},
    {"$BITMAP", 0xB0, 0x80, 0, kNoLimit},
    {"$SYMBOLIC_LINK", 0xC0, 0x80, 0, kNoLimit},
    {"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
    {"$EA", 0xE0, 0, 0, 65536},
};
constexpr t_AttrDefRow kObjectId = {"$OBJECT_ID", 0x40, 0x40, 0, 256};
constexpr t_AttrDefRow kReparse = {"$REPARSE_POINT", 0xC0, 0x80, 0, 16384};
constexpr t_AttrDefRow kLoggedStream = {"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 65536};

void PutRow(std::uint8_t* at, const t_AttrDefRow& row) {
  NtfsAttrDefEntry e{};
  for (std::uint32_t i = 0; row.name[i] != 0 && i < 64; ++i) e.name[i] = std::uint16_t(std::uint8_t(row.name[i]));
  e.type = row.type;
  e.flags = row.flags;
  e.minimumSize = row.minimum;
  e.maximumSize = row.maximum;
  (void)StoreRecord(e, at, sizeof e);
}
}  // namespace

std::uint32_t NtfsBuildBootArea(std::uint8_t* destination, const std::uint8_t bootSector[512],
                                std::uint32_t clusterShift, std::uint32_t bootVersion, CMemoryManager*) {
  const std::uint64_t cluster = 1ULL << clusterShift;
  const std::uint32_t size = std::uint32_t(cluster * ((8192 + cluster - 1) / cluster));
  if (destination == nullptr) return size;
  std::memset(destination, 0, size);
  std::memcpy(destination, bootSector, 512);
  // The loader code the boot sector loads from the sectors behind it.
  std::size_t loader = 0;
  const std::uint8_t* code = bootcode::NtfsLoader(bootVersion, &loader);
  std::memcpy(destination + 512, code, loader);
  if (512 + loader <= size - kAreaTextSize)
    for (std::size_t i = 0; i < kAreaTextSize; ++i)
      destination[size - kAreaTextSize + i] = kAreaText.bytes[i] ^ kScramble;
  return size;
}

std::uint8_t* NtfsPutBootCode(std::uint8_t bootSector[512], std::uint32_t bootVersion) {
  // The code ends with the sector's signature.
  std::memcpy(bootSector + bootcode::kNtfsCodeAt, bootcode::NtfsCode(bootVersion), 512 - bootcode::kNtfsCodeAt);
  return bootSector;
}

std::uint32_t NtfsBuildAttrDef(std::uint8_t* destination, CMemoryManager*, bool newLayout) {
  const std::uint32_t size = newLayout ? 2560 : 36000;
  if (destination == nullptr) return size;
  std::memset(destination, 0, size);
  for (std::uint32_t i = 0; i < 14; ++i) PutRow(destination + 160 * i, kOldRows[i]);
  if (newLayout) {
    t_AttrDefRow first = kOldRows[0];
    first.maximum = 72;
    PutRow(destination, first);
    PutRow(destination + 160 * 3, kObjectId);
    PutRow(destination + 160 * 11, kReparse);
    PutRow(destination + 160 * 14, kLoggedStream);
  }
  return size;
}

std::uint32_t GbSplit(const std::uint64_t* size, std::uint32_t* hundredths) {
  const std::uint64_t bytes = *size;
  const std::uint64_t kib = (bytes >> 10) & 0xFFFFF;
  if (hundredths != nullptr) *hundredths = kib > 1043333 ? 99 : std::uint32_t((kib * 100 + 0x7FFFF) >> 20);
  return std::uint32_t(bytes >> 30);
}

void DumpHook(const void*, const void*, std::uint32_t) {}

}  // namespace ZYNK
