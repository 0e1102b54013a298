// Linux build of the operating-system layer (the parts the image side needs).
#include "cdb/OsWrap.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Set by OsWrap_Init and cleared by OsWrap_Done. While it is null, OsWrap_Printf still works and
// just skips the sink.
CDB_TEXT_SINK g_sink = nullptr;
int g_initialized = 0;
// Milliseconds to wait after each OsWrap_Printf call, 0 for no wait. Atomic, like the echo switch,
// so one thread can change it while another prints.
std::atomic<uint32_t> g_printDelay{0};
std::atomic<bool> g_echo{true};
thread_local uint8_t t_isoDate[7];

// Takes a wide argument so that a whole UTF-16 unit is tested before it is narrowed: cut to 8 bits
// first, U+0141 would pass as 'A'.
bool IsIsoChar(unsigned c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' ||
         c == ';';
}
}  // namespace

int32_t OsWrap_Init(CDB_TEXT_SINK sink) {
  g_sink = sink;
  g_initialized = 1;
  return 0;
}

int32_t OsWrap_Done() {
  g_sink = nullptr;
  g_initialized = 0;
  return 0;
}

int OsWrap_IsInitialized() { return g_initialized; }

void OsWrap_SetStdoutEcho(bool on) { g_echo = on; }

// Text beyond 1023 bytes is cut off. The sink receives a pointer into this stack buffer, so it
// must copy whatever it wants to keep after it returns.
int OsWrap_Printf(const char* format, ...) {
  char text[1024];
  std::memset(text, 0, sizeof text);
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The formatted text is written as data, never used as a format again.
  if (g_echo) std::fputs(text, stdout);
  if (g_sink) g_sink(text);
  if (uint32_t ms = g_printDelay) usleep(ms * 1000u);
  return 0;
}

uint32_t OsWrap_SetPrintDelay(uint32_t milliseconds) {
  g_printDelay = milliseconds;
  return milliseconds;
}

unsigned OsWrap_GetCurrentThreadId() { return static_cast<unsigned>(syscall(SYS_gettid)); }

// A size of 0 is raised to 1 because malloc(0) may return null, which callers would take for a
// lack of memory.
void* OsWrap_AllocateMemory(size_t size) { return std::malloc(size ? size : 1); }
void OsWrap_FreeMemory(void* block) { std::free(block); }

char16_t* OsWrap_WideCopy(char16_t* dst, const char16_t* src) {
  if (!dst || !src) return dst;
  size_t i = 0;
  for (; src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

// Copies exactly n units without stopping at a terminator in src, so src must hold n units and dst
// needs room for n + 1.
char16_t* OsWrap_WideCopyN(char16_t* dst, const char16_t* src, size_t n) {
  if (!dst || !src) return dst;
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  dst[n] = 0;
  return dst;
}

// Orders by unit value, not by language rules. A null a gives -1 before b is looked at, so two
// null pointers do not compare as equal.
int OsWrap_WideCompare(const char16_t* a, const char16_t* b) {
  if (!a) return -1;
  if (!b) return 1;
  for (;; ++a, ++b) {
    if (*a != *b) return static_cast<int>(*a) - static_cast<int>(*b);
    if (!*a) return 0;
  }
}

size_t OsWrap_WideLength(const char16_t* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

static char16_t Swap16(char16_t u) { return static_cast<char16_t>((u >> 8) | (u << 8)); }

size_t OsWrap_WideCopySwapped(char16_t* dst, const char16_t* src) {
  // The largest size_t serves as "no limit", leaving the terminator of src as the only thing that
  // ends the copy.
  return OsWrap_WideCopySwappedN(dst, src, static_cast<size_t>(-1));
}

// Returns the units copied without the terminator, which is written in addition: dst needs up to n
// + 1 units.
size_t OsWrap_WideCopySwappedN(char16_t* dst, const char16_t* src, size_t n) {
  if (!dst || !src) return 0;
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = Swap16(src[i]);
  dst[i] = 0;
  return i;
}

// The terminator goes after the n filled units, so dst must hold n + 1.
void OsWrap_WideFillSwapped(char16_t* dst, char16_t unit, size_t n) {
  if (!dst) return;
  for (size_t i = 0; i < n; ++i) dst[i] = Swap16(unit);
  dst[n] = 0;
}

// Widens each byte to one unit and swaps it: 'A' (0x41) becomes 0x4100, which a little-endian host
// stores as the bytes 00 41. The input is not decoded, so a multi-byte UTF-8 character yields
// several units.
size_t OsWrap_StringToBigEndianWideN(char16_t* dst, const char* src, size_t n) {
  if (!dst || !src) return 0;
  size_t i = 0;
  // Bytes are taken unsigned: sign extension would turn 0xE9 into U+FFE9.
  for (; i < n && src[i]; ++i) dst[i] = Swap16(static_cast<char16_t>(static_cast<unsigned char>(src[i])));
  dst[i] = 0;
  return i;
}

// Writes one char per unit, so dst needs the length of src plus one. A character outside the basic
// plane is two surrogate units and becomes two underscores.
void OsWrap_WideToIsoChars(char* dst, const char16_t* src) {
  if (!dst || !src) return;
  size_t i = 0;
  for (; src[i]; ++i) dst[i] = IsIsoChar(src[i]) ? static_cast<char>(src[i] & 0xFF) : '_';
  dst[i] = 0;
}

void OsWrap_StringToWideIsoChars(char16_t* dst, const char* src) {
  if (!dst || !src) return;
  size_t i = 0;
  for (; src[i]; ++i) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    dst[i] = IsIsoChar(c) ? c : u'_';
  }
  dst[i] = 0;
}

// Finds the character set name that the iconv calls below use. The setlocale call only queries the
// current locale; if that is unset or plain "C", the environment is tried in the order LC_ALL,
// LC_CTYPE, LANG. "en_US.UTF-8" gives "UTF-8", and a value without a dot is returned whole. The
// result points into locale or environment memory, so it must not be freed or kept across changes
// to either.
const char* OsWrap_GetCodeSet() {
  auto usable = [](const char* v) { return v && *v && std::strcmp(v, "C") != 0; };
  const char* value = setlocale(LC_CTYPE, nullptr);
  if (!usable(value)) value = std::getenv("LC_ALL");
  if (!usable(value)) value = std::getenv("LC_CTYPE");
  if (!usable(value)) value = std::getenv("LANG");
  if (!value || !*value) return nullptr;
  const char* dot = std::strrchr(value, '.');
  return dot ? dot + 1 : value;
}

// Returns 0 or an errno value. The output buffer must hold 256 bytes; text that needs more than
// 255 fails with E2BIG, and the part converted so far is left in the buffer, terminated.
int32_t OsWrap_WideStringToString(char* out256, const char16_t* in) {
  if (!out256 || !in) return EINVAL;
  const char* codeSet = OsWrap_GetCodeSet();
  if (!codeSet) return EINVAL;
  iconv_t cd = iconv_open(codeSet, "UTF-16");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    int e = errno;
    OsWrap_Printf("OsWrap_WideStringToString() : iconv_open() failed with status = %d <%s>\n", e, strerror(e));
    return e;
  }
  // A byte-order mark tells the converter the units are in host order.
  size_t units = OsWrap_WideLength(in);
  char16_t* withMark = static_cast<char16_t*>(OsWrap_AllocateMemory((units + 1) * 2));
  if (!withMark) {
    iconv_close(cd);
    return ENOMEM;
  }
  withMark[0] = 0xFEFF;
  std::memcpy(withMark + 1, in, units * 2);
  char* src = reinterpret_cast<char*>(withMark);
  size_t srcLeft = (units + 1) * 2;
  char* dst = out256;
  // One byte less than the buffer, kept back for the terminator written after the conversion.
  size_t dstLeft = 255;
  int32_t status = 0;
  if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
    status = errno;
    OsWrap_Printf("OsWrap_WideStringToString() : iconv(%d,<%s>,%d) failed with status = %d, %s\n",
                  static_cast<int>(srcLeft), dst, static_cast<int>(dstLeft), status, strerror(status));
  }
  *dst = 0;
  OsWrap_FreeMemory(withMark);
  iconv_close(cd);
  return status;
}

int32_t OsWrap_StringToWideString(char16_t* out, const char* in) {
  if (!out || !in) return EINVAL;
  const char* codeSet = OsWrap_GetCodeSet();
  if (!codeSet) return EINVAL;
  iconv_t cd = iconv_open("UTF-16", codeSet);
  if (cd == reinterpret_cast<iconv_t>(-1)) return errno;
  char16_t buffer[257] = {};
  char* src = const_cast<char*>(in);
  size_t srcLeft = std::strlen(in);
  char* dst = reinterpret_cast<char*>(buffer);
  size_t dstLeft = 257;
  int32_t status = 0;
  if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) status = errno;
  iconv_close(cd);
  if (status) return status;
  const char16_t* units = buffer;
  // iconv may put a byte-order mark in front of its UTF-16 output; it is not part of the text and
  // is skipped.
  if (*units == 0xFEFF) ++units;
  OsWrap_WideCopyN(out, units, std::min<size_t>(OsWrap_WideLength(units), 127));
  return 0;
}

// The flags count as set only when they equal 1, and without a write flag the file is opened
// read-only. With openExisting other than 1 and no writing, a missing file is created empty and an
// existing one keeps its content. The handle is filled in only on success.
int32_t OsWrap_CreateFileEx(CDB_FILE_HANDLE* h, const char* name, int openExisting, int readFlag, int writeFlag) {
  if (!h || !name) return EINVAL;
  int flags = (readFlag == 1 && writeFlag == 1) ? O_RDWR : (writeFlag == 1 ? O_WRONLY : O_RDONLY);
  if (openExisting != 1) flags |= O_CREAT;
  // A file created for writing starts empty: bytes of an older, longer file
  // would otherwise outlive the new content.
  if (openExisting != 1 && writeFlag == 1) flags |= O_TRUNC;
  // Files the library creates are readable by all and writable by the owner
  // only, whatever the umask of a root process allows.
  int fd = open(name, flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  // Only this stored copy of the name can be cut to fit; the open above used the full one.
  std::snprintf(h->name, sizeof h->name, "%s", name);
  h->fd = fd;
  return 0;
}

int32_t OsWrap_CreateFile(CDB_FILE_HANDLE* h, const char* name, int openExisting) {
  return OsWrap_CreateFileEx(h, name, openExisting, 1, 0);
}

int32_t OsWrap_CreateFileExW(CDB_FILE_HANDLE* h, const char16_t* name, int openExisting, int readFlag,
                             int writeFlag) {
  char narrow[256] = {};
  // A name that does not convert, or needs more than 255 bytes in the locale's character set,
  // fails here before any file is touched.
  if (int32_t s = OsWrap_WideStringToString(narrow, name)) return s;
  return OsWrap_CreateFileEx(h, narrow, openExisting, readFlag, writeFlag);
}

int32_t OsWrap_CreateFileW(CDB_FILE_HANDLE* h, const char16_t* name, int openExisting) {
  return OsWrap_CreateFileExW(h, name, openExisting, 1, 0);
}

int32_t OsWrap_CloseFile(CDB_FILE_HANDLE* h) {
  if (!h) return EINVAL;
  if (close(h->fd) != 0) return errno;
  h->fd = -1;
  return 0;
}

// Repeats read until length bytes have arrived, since one call may return fewer. End of file is
// not an error: the status is 0 and done tells how much was read. On a failure done still counts
// the bytes already in the buffer.
int32_t OsWrap_ReadFileSome(CDB_FILE_HANDLE* h, void* buffer, uint32_t length, uint32_t* done) {
  if (!h || !buffer || !done) return EINVAL;
  uint32_t total = 0;
  while (total < length) {
    ssize_t n = read(h->fd, static_cast<char*>(buffer) + total, length - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      *done = total;
      return errno;
    }
    if (n == 0) break;
    total += static_cast<uint32_t>(n);
  }
  *done = total;
  return 0;
}

// For callers that need the full length. With 500 bytes left and 2048 asked for,
// OsWrap_ReadFileSome reports 0 with done = 500, and this returns ERANGE; the 500 bytes are in the
// buffer and the file position has moved.
int32_t OsWrap_ReadFile(CDB_FILE_HANDLE* h, void* buffer, uint32_t length) {
  uint32_t done = 0;
  if (int32_t s = OsWrap_ReadFileSome(h, buffer, length, &done)) return s;
  return done == length ? 0 : ERANGE;
}

int32_t OsWrap_WriteFile(CDB_FILE_HANDLE* h, const void* buffer, uint32_t length) {
  if (!h || !buffer) return EINVAL;
  uint32_t total = 0;
  while (total < length) {
    ssize_t n = write(h->fd, static_cast<const char*>(buffer) + total, length - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress ends with an error, as the loop would otherwise never finish.
    if (n == 0) return ERANGE;
    total += static_cast<uint32_t>(n);
  }
  return 0;
}

// Moves to an absolute offset built from two halves: high 1 and low 0 is byte 4294967296. A null
// high counts as 0, which limits the offset to below 4 GiB.
int32_t OsWrap_SetFilePointer(CDB_FILE_HANDLE* h, uint32_t low, const uint32_t* high) {
  if (!h) return EINVAL;
  off_t offset = static_cast<off_t>((static_cast<uint64_t>(high ? *high : 0) << 32) | low);
  if (lseek(h->fd, offset, SEEK_SET) == static_cast<off_t>(-1)) return errno;
  return 0;
}

// Each output pointer may be null. The block count covers whole blocks only: 5000 bytes at a block
// size of 2048 give 2, and the last 904 bytes are not counted.
int32_t OsWrap_GetFileSize(CDB_FILE_HANDLE* h, uint32_t blockSize, uint32_t* high, uint32_t* low, uint32_t* blocks) {
  if (!h || blockSize == 0) return EINVAL;
  struct stat st;
  if (fstat(h->fd, &st) != 0) return errno;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (high) *high = static_cast<uint32_t>(size >> 32);
  if (low) *low = static_cast<uint32_t>(size);
  if (blocks) *blocks = static_cast<uint32_t>(size / blockSize);
  return 0;
}

int32_t OsWrap_DeleteFile(const char* name) {
  if (!name) return EINVAL;
  return unlink(name) == 0 ? 0 : errno;
}

int32_t OsWrap_GetFreeSpace(const char* path, uint32_t blockSize, uint32_t* high, uint32_t* low, uint32_t* blocks) {
  if (!path || blockSize == 0) return EINVAL;
  struct statfs st;
  if (statfs(path, &st) != 0) return errno;
  // f_bavail counts the blocks open to unprivileged users, so space reserved for root is left out.
  // Widening before the multiplication keeps large volumes from overflowing 32 bits.
  uint64_t bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
  if (high) *high = static_cast<uint32_t>(bytes >> 32);
  if (low) *low = static_cast<uint32_t>(bytes);
  if (blocks) *blocks = static_cast<uint32_t>(bytes / blockSize);
  return 0;
}

// Joins prefix, value and the time in seconds, the last two as eight hex digits: 26 appears as
// 0000001A. Calls within the same second differ only by prefix and value. The result is cut to
// size and stays terminated.
void OsWrap_MakeUniqueName(char* buffer, size_t size, const char* prefix, uint32_t value) {
  if (!buffer || size == 0) return;
  std::memset(buffer, 0, size);
  std::snprintf(buffer, size, "%s-%08X-%08X", prefix ? prefix : "", value, static_cast<unsigned>(time(nullptr)));
}

// Holds for 0 to 99, one decimal digit per half byte: 59 becomes 0x59, and OsWrap_FromBcd turns
// 0x59 back into 5 * 10 + 9 = 59.
uint8_t OsWrap_ToBcd(uint8_t value) { return static_cast<uint8_t>(((value / 10) << 4) | (value % 10)); }
uint8_t OsWrap_FromBcd(uint8_t value) { return static_cast<uint8_t>((value >> 4) * 10 + (value & 0x0F)); }

// The returned pointer refers to the thread's single buffer, so the next call on the same thread
// overwrites it; copy the seven bytes to keep them.
const uint8_t* OsWrap_UdfTimeToIsoDate(const void* udfTimestamp) {
  if (!udfTimestamp) return nullptr;
  const uint8_t* t = static_cast<const uint8_t*>(udfTimestamp);
  // The year is stored low byte first: E8 07 is 0x07E8 = 2024, recorded as 124 years since 1900.
  // One byte covers the years 1900 to 2155.
  unsigned year = t[2] | (t[3] << 8);
  // Kept per thread, so a writer thread cannot overwrite a caller's copy.
  t_isoDate[0] = static_cast<uint8_t>(year - 1900);
  t_isoDate[1] = t[4];
  t_isoDate[2] = t[5];
  t_isoDate[3] = t[6];
  t_isoDate[4] = t[7];
  t_isoDate[5] = t[8];
  t_isoDate[6] = 18;
  return t_isoDate;
}
