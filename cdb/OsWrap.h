#pragma once
// Operating-system layer of the CD/DVD library: every class reaches the host
// only through these calls, so another platform replaces this file alone.
// Statuses are errno numbers (0 success); EINVAL and ERANGE are the layer's own.
#include <cstddef>
#include <cstdint>

// Errno numbers every class of the library returns.
namespace cdbstatus {
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kNoMemory = 12;     // ENOMEM
inline constexpr int32_t kFault = 14;        // EFAULT: null buffer or result pointer
inline constexpr int32_t kExists = 17;       // EEXIST: not offered by this kind
inline constexpr int32_t kInvalid = 22;      // EINVAL
inline constexpr int32_t kTooBig = 27;       // EFBIG
inline constexpr int32_t kRange = 34;        // ERANGE: short read or write
inline constexpr int32_t kNameTooLong = 36;  // ENAMETOOLONG: notify code only
inline constexpr int32_t kBadState = 77;     // EBADFD
inline constexpr int32_t kAborted = 103;     // ECONNABORTED
}  // namespace cdbstatus

using CDB_TEXT_SINK = int (*)(const char* text);

// Root base of every Ccdb_ class: constructors never throw, they leave a
// status that the creator checks before using the object.
class Ccdb_Object {
 public:
  Ccdb_Object() = default;
  Ccdb_Object(const Ccdb_Object&) = delete;
  Ccdb_Object& operator=(const Ccdb_Object&) = delete;
  virtual ~Ccdb_Object() = default;
  virtual int32_t GetInitStatus() const { return m_status; }

 protected:
  int32_t m_status = 0;
};

// ---- start, stop and printing ------------------------------------------------
int32_t OsWrap_Init(CDB_TEXT_SINK sink);
int32_t OsWrap_Done();
int OsWrap_IsInitialized();
int OsWrap_Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
uint32_t OsWrap_SetPrintDelay(uint32_t milliseconds);
unsigned OsWrap_GetCurrentThreadId();
// Quiet mode for tools and tests that expect failures: messages still reach
// the sink but not standard output.
void OsWrap_SetStdoutEcho(bool on);

// Prints the short "ERROR(%u): " prefix and then the formatted text.
#define CDB_FAIL(...)                                         \
  do {                                                        \
    OsWrap_Printf("ERROR(%u): ", OsWrap_GetCurrentThreadId()); \
    OsWrap_Printf(__VA_ARGS__);                               \
  } while (0)

// ---- memory -------------------------------------------------------------------
void* OsWrap_AllocateMemory(size_t size);
void OsWrap_FreeMemory(void* block);

// ---- wide strings (UTF-16 in host order, zero-terminated) ---------------------
char16_t* OsWrap_WideCopy(char16_t* dst, const char16_t* src);
char16_t* OsWrap_WideCopyN(char16_t* dst, const char16_t* src, size_t n);
int OsWrap_WideCompare(const char16_t* a, const char16_t* b);
size_t OsWrap_WideLength(const char16_t* s);
size_t OsWrap_WideCopySwapped(char16_t* dst, const char16_t* src);
size_t OsWrap_WideCopySwappedN(char16_t* dst, const char16_t* src, size_t n);
void OsWrap_WideFillSwapped(char16_t* dst, char16_t unit, size_t n);
size_t OsWrap_StringToBigEndianWideN(char16_t* dst, const char* src, size_t n);
void OsWrap_WideToIsoChars(char* dst, const char16_t* src);
void OsWrap_StringToWideIsoChars(char16_t* dst, const char* src);

// ---- code sets ----------------------------------------------------------------
const char* OsWrap_GetCodeSet();
// Output buffer of 256 bytes (at most 255 used).
int32_t OsWrap_WideStringToString(char* out256, const char16_t* in);
// Output of at most 127 units and a terminator.
int32_t OsWrap_StringToWideString(char16_t* out, const char* in);

// ---- files -------------------------------------------------------------------
struct CDB_FILE_HANDLE {
  char name[1024];
  int fd;
};
int32_t OsWrap_CreateFileEx(CDB_FILE_HANDLE* h, const char* name, int openExisting, int readFlag, int writeFlag);
int32_t OsWrap_CreateFile(CDB_FILE_HANDLE* h, const char* name, int openExisting);
int32_t OsWrap_CreateFileExW(CDB_FILE_HANDLE* h, const char16_t* name, int openExisting, int readFlag, int writeFlag);
int32_t OsWrap_CreateFileW(CDB_FILE_HANDLE* h, const char16_t* name, int openExisting);
int32_t OsWrap_CloseFile(CDB_FILE_HANDLE* h);
int32_t OsWrap_ReadFile(CDB_FILE_HANDLE* h, void* buffer, uint32_t length);
// Reads up to length bytes; *done gets the count (0 at the end of the file).
int32_t OsWrap_ReadFileSome(CDB_FILE_HANDLE* h, void* buffer, uint32_t length, uint32_t* done);
int32_t OsWrap_WriteFile(CDB_FILE_HANDLE* h, const void* buffer, uint32_t length);
int32_t OsWrap_SetFilePointer(CDB_FILE_HANDLE* h, uint32_t low, const uint32_t* high);
int32_t OsWrap_GetFileSize(CDB_FILE_HANDLE* h, uint32_t blockSize, uint32_t* high, uint32_t* low, uint32_t* blocks);
int32_t OsWrap_DeleteFile(const char* name);
int32_t OsWrap_GetFreeSpace(const char* path, uint32_t blockSize, uint32_t* high, uint32_t* low, uint32_t* blocks);

int32_t OsWrap_GetFileSystemName(const char* path, char* text, size_t length, int* flag);

// ---- threads and synchronisation -------------------------------------------------
struct CDB_EVENT;      // a semaphore whose value is only ever 0 or 1
struct CDB_SEMAPHORE;  // a counting semaphore that starts at 0
struct CDB_MUTEX;      // a default, non-recursive mutex
using CDB_THREAD_FUNCTION = void (*)(void* argument);
// Threads are never joined: their end is signalled through events.
int32_t OsWrap_CreateThread(CDB_THREAD_FUNCTION function, void* argument);
int32_t OsWrap_Sleep(uint32_t milliseconds);
int32_t OsWrap_CreateEvent(CDB_EVENT** event);
int32_t OsWrap_DestroyEvent(CDB_EVENT* event);
int32_t OsWrap_SetEvent(CDB_EVENT* event);
int32_t OsWrap_ResetEvent(CDB_EVENT* event);
int32_t OsWrap_WaitEvent(CDB_EVENT* event);
int32_t OsWrap_CreateSemaphore(CDB_SEMAPHORE** semaphore);
int32_t OsWrap_DestroySemaphore(CDB_SEMAPHORE* semaphore);
int32_t OsWrap_SignalSemaphore(CDB_SEMAPHORE* semaphore);
int32_t OsWrap_WaitSemaphore(CDB_SEMAPHORE* semaphore);
int32_t OsWrap_CreateMutex(CDB_MUTEX** mutex);
int32_t OsWrap_DestroyMutex(CDB_MUTEX* mutex);
int32_t OsWrap_LockMutex(CDB_MUTEX* mutex);
int32_t OsWrap_UnlockMutex(CDB_MUTEX* mutex);

// Appends one raw trace line to the library's log file "cdb.log" in a folder
// only this user can enter; a file that cannot be opened safely drops the line.
void OsWrap_LogRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Tests only: another log file.
void OsWrap_SetLogPathForTest(const char* path);
// Prints a label and the code units of a wide string.
void OsWrap_PrintWideString(const char* label, const char16_t* text);

// ---- small services ------------------------------------------------------------
void OsWrap_MakeUniqueName(char* buffer, size_t size, const char* prefix, uint32_t value);
// ECMA-130 Annex B scrambling of bytes 12-2,351 of 2,352-byte CD sectors.
void OsWrap_ScrambleSector(uint8_t* sector2352);
void OsWrap_ScrambleSectors(uint8_t* first, uint32_t count, size_t stride);
uint8_t OsWrap_ToBcd(uint8_t value);
uint8_t OsWrap_FromBcd(uint8_t value);
// UDF timestamp (12 bytes) to the 7-byte ISO 9660 recording date; the result
// lives in one record of the layer that the next call overwrites.
const uint8_t* OsWrap_UdfTimeToIsoDate(const void* udfTimestamp);
