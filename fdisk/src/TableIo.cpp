/*
 * Supplies the checksum, sector-writing, tracing and string helpers of the table code. Trace text
 * is formatted on the stack and goes to one process-wide sink, and is dropped while none is set.
 * The two sector writers allocate a buffer from the given manager, do their transfers under a
 * block-size guard and free the buffer on each path after that. The string helpers take null
 * sources and, apart from the comparison, end their result with a zero.
 */
#include "fdisk/src/TableIo.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
FDiskTraceSink g_traceSink = nullptr;

struct CrcTable {
  std::uint32_t v[256];
  // Each entry is the CRC remainder of one byte value, worked out bit by bit. For 128, seven
  // shifts bring it to 1 and the eighth step yields 0xEDB88320.
  constexpr CrcTable() : v() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      v[i] = c;
    }
  }
};
constexpr CrcTable kCrcTable;

char g_narrowBuffer[64];
}  // namespace

void SetFDiskTraceSink(FDiskTraceSink sink) { g_traceSink = sink; }

void FDiskTrace(const char* format, ...) {
  if (!g_traceSink) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 1,023 characters and still terminated.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_traceSink(text);
}

void FDiskTraceError(FDiskResult code, const char* file, int line) {
  if (!g_traceSink) return;
  char text[256];
  std::snprintf(text, sizeof text, "error 0x%x at %s:%d\n", code, file, line);
  g_traceSink(text);
}

// Zero bytes give 0, and the text "123456789" gives 0xCBF43926, a handy check after changes.
std::uint32_t Crc32(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) c = kCrcTable.v[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

// Rounds down for other values: 512 and 1,000 both give 9, while 0 and 1 give 0.
std::uint32_t Log2Of(std::uint32_t value) {
  std::uint32_t n = 0;
  while (value > 1) {
    value >>= 1;
    ++n;
  }
  return n;
}

FDiskResult EnsureMbrBootCode(ZYNK::CRWBlock* device, ZYNK::CMemoryManager* manager, bool force) {
  if (!device || !manager) return FDISK_FAIL(fdr::kBadArgument);
  std::uint32_t sectorSize = device->GetSectorSize();
  if (sectorSize < 512) sectorSize = 512;
  auto* buf = static_cast<std::uint8_t*>(manager->Malloc(sectorSize));
  if (!buf) return FDISK_FAIL(fdr::kDriverNoMemory);
  FDiskResult rc;
  {
    ZYNK::CRWBlock::CBlockSize guard(device, sectorSize);
    const std::uint64_t zero = 0;
    // The 1 is only a marker that skips the signature test below; a forced call does its real read
    // afterwards.
    rc = force ? 1 : device->ReadBlocks(zero, buf, 1);
    if (rc == 0 && buf[510] == 0x55 && buf[511] == 0xAA) {
      manager->Free(buf);
      return 0;
    }
    // A forced rewrite keeps the signature and table of the sector on the
    // disk; only an unreadable sector starts from zeros.
    if (force) rc = device->ReadBlocks(zero, buf, 1);
    if (rc != 0) std::memset(buf, 0, sectorSize);
    // Covers bytes 0 to 439 only, so the disk signature and table just read stay in the buffer.
    std::memcpy(buf, kMbrBootCode, sizeof kMbrBootCode);
    buf[510] = 0x55;
    buf[511] = 0xAA;
    rc = device->WriteBlocks(zero, buf, 1);
  }
  manager->Free(buf);
  return rc ? FDISK_FAIL(rc) : 0;
}

FDiskResult ClearPartitionStart(ZYNK::CRWBlock* device, ZYNK::CMemoryManager* manager, std::uint64_t start) {
  if (!device || !manager) return FDISK_FAIL(fdr::kBadArgument);
  std::uint32_t sectorSize = device->GetSectorSize();
  if (sectorSize < 512) sectorSize = 512;
  // The write addresses whole sectors, so the byte offset must divide evenly: 1,048,576 is sector
  // 2,048 at 512 bytes and 256 at 4,096.
  if (start % sectorSize) return FDISK_FAIL(fdr::kUnalignedStart);
  auto* buf = static_cast<std::uint8_t*>(manager->Malloc(3 * sectorSize));
  if (!buf) return FDISK_FAIL(fdr::kDriverNoMemory);
  std::memset(buf, 0, 3 * sectorSize);
  FDiskResult rc;
  {
    ZYNK::CRWBlock::CBlockSize guard(device, sectorSize);
    const std::uint64_t first = start / sectorSize;
    rc = device->WriteBlocks(first, buf, 3);
  }
  manager->Free(buf);
  return rc ? FDISK_FAIL(rc) : 0;
}

char HexDigit(std::uint32_t value) { return "0123456789ABCDEF"[value & 0xF]; }

void TraceHexDump(const void* data, std::size_t length) {
  if (!data) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t line = 0; line * 16 < length; ++line) {
    char text[100];
    std::size_t n = 0;
    n += std::snprintf(text + n, sizeof text - n, "%03zX0: ", line & 0xFFF);
    const std::size_t base = line * 16;
    const std::size_t count = length - base < 16 ? length - base : 16;
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < count) {
        text[n++] = HexDigit(p[base + i] >> 4);
        text[n++] = HexDigit(p[base + i]);
        text[n++] = ' ';
      } else {
        // Blanks stand in for missing bytes so that the text column of a short last line stays
        // aligned.
        text[n++] = ' ';
        text[n++] = ' ';
        text[n++] = ' ';
      }
    }
    text[n++] = ' ';
    text[n++] = ' ';
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t c = p[base + i];
      text[n++] = (c == '\r' || c == '\n' || c == 0 || c == '\f' || c == '\v') ? '.' : static_cast<char>(c);
    }
    text[n++] = '\n';
    text[n] = 0;
    // The line holds raw data bytes, so it is passed as an argument; a percent sign in it must not
    // be read as a format.
    FDiskTrace("%s", text);
  }
  FDiskTrace("\n");
}

char* NarrowName(const std::uint16_t* source, int length, char* destination) {
  // A negative or too large length means up to 63 characters, so a caller's destination then needs
  // 64 bytes.
  if (length < 0 || length >= 64) length = 63;
  char* out = destination ? destination : g_narrowBuffer;
  int i = 0;
  if (source) {
    for (; i < length && source[i] != 0; ++i) out[i] = static_cast<char>(source[i] & 0xFF);
  }
  out[i] = 0;
  return out;
}

// Zero means equal, and the sign orders by unsigned byte value. A null on either side answers 1,
// even when both are null, so null never matches.
int CompareStrings(const char* a, const char* b) {
  if (!a || !b) return 1;
  for (;; ++a, ++b) {
    const auto x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x != y || x == 0) return x - y;
  }
}

void CopyString(char* destination, std::uint32_t length, const char* source) {
  if (!destination || length == 0) return;
  std::uint32_t i = 0;
  if (source) {
    // Stops one short of length to leave room for the terminator: length 4 and "ABCDEF" give
    // "ABC".
    for (; i + 1 < length && source[i] != 0; ++i) destination[i] = source[i];
  }
  destination[i] = 0;
}

void CopyWideString(char* destination, std::uint32_t length, const std::uint16_t* source) {
  if (!destination || length == 0) return;
  std::uint32_t i = 0;
  if (source) {
    // The high byte is dropped, not converted, so 0x0141 comes out as 0x41, the letter A.
    for (; i + 1 < length && source[i] != 0; ++i) destination[i] = static_cast<char>(source[i] & 0xFF);
  }
  destination[i] = 0;
}
