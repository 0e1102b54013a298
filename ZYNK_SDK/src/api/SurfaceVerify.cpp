#include "ZYNK_SDK/src/api/SurfaceVerify.h"

#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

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

void PutNoLoaderBootCode(std::uint8_t* code, std::uint32_t at) {
  static constexpr std::uint8_t kCode[34] = {
      0xFA,                    // cli
      0x31, 0xC0,              // xor ax, ax
      0x8E, 0xD8,              // mov ds, ax
      0x8E, 0xD0,              // mov ss, ax
      0xBC, 0x00, 0x7C,        // mov sp, 0x7C00
      0xFB,                    // sti
      0xBE, 0x00, 0x00,        // mov si, message (set below)
      0xAC,                    // next: lodsb
      0x84, 0xC0,              // test al, al
      0x74, 0x09,              // jz wait
      0xB4, 0x0E,              // mov ah, 0x0E
      0xBB, 0x07, 0x00,        // mov bx, 7
      0xCD, 0x10,              // int 0x10
      0xEB, 0xF2,              // jmp next
      0x30, 0xE4,              // wait: xor ah, ah
      0xCD, 0x16,              // int 0x16
      0xCD, 0x19,              // int 0x19
  };
  static const char kText[64] = "No system loader on this volume.\r\nPress a key to restart.\r\n";
  std::memcpy(code, kCode, sizeof kCode);
  zbits::PutLE16(code + 12, std::uint16_t(0x7C00 + at + sizeof kCode));
  std::memcpy(code + sizeof kCode, kText, sizeof kText);
}

namespace {
constexpr std::uint32_t kOldLoaderSize = 2772;
constexpr std::uint32_t kNewLoaderSize = 3624;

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
  // The loader area is reserved at its usual size; this build's boot code
  // never goes beyond the boot sector, so the area stays zero.
  const std::uint32_t loader = bootVersion == 6 ? kNewLoaderSize : kOldLoaderSize;
  (void)loader;
  return size;
}

std::uint8_t* NtfsPutBootCode(std::uint8_t bootSector[512], std::uint32_t) {
  // The code area ends with the sector's signature.
  std::memset(bootSector + 84, 0, 426);
  PutNoLoaderBootCode(bootSector + 84, 84);
  bootSector[510] = 0x55;
  bootSector[511] = 0xAA;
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
