#include <cstdarg>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace {
ZYNK_MemoryManager g_memoryManager;
ZYNK_Strings g_strings;
ZYNK_Time g_time;
}  // namespace

ZYNK::CMemoryManager* ZYNK_GetMemoryManager() { return &g_memoryManager; }
ZYNK::CStrings* ZYNK_GetStringsService() { return &g_strings; }
ZYNK::CTime* ZYNK_GetTimeService() { return &g_time; }

extern "C" __attribute__((weak)) void ZYNKError(std::uint32_t, const char*, std::uint32_t) {}
namespace {
void (*g_tracePrinter)(const char*, va_list) = nullptr;
}  // namespace

extern "C" void InitSo(void (*printer)(const char*, va_list)) { g_tracePrinter = printer; }

extern "C" void _ZYNKTrace(const char* format, ...) {
  if (g_tracePrinter == nullptr || format == nullptr) return;
  va_list args;
  va_start(args, format);
  g_tracePrinter(format, args);
  va_end(args);
}

std::uint64_t MERGE_UINT64(std::uint32_t low, std::uint32_t high) { return (std::uint64_t(high) << 32) | low; }
std::uint32_t LODWORD(const std::uint64_t& value) { return std::uint32_t(value); }
std::uint32_t HIDWORD(const std::uint64_t& value) { return std::uint32_t(value >> 32); }

namespace ZYNK {

const char* GetErrorText(std::uint32_t code) {
  switch (code) {
    case ZYNK_ERR_NAME_LENGTH: return "File name length is invalid";
    case ZYNK_ERR_BAD_PARAMETERS: return "Bad parameters";
    case ZYNK_ERR_BAD_MEMORY_MANAGER: return "Memory manager is not valid";
    case ZYNK_ERR_BAD_RWBLOCK: return "Read/Write manager is not valid";
    case ZYNK_ERR_UNKNOWN_FS: return "Unknown FileSystem";
    case ZYNK_ERR_NO_MEMORY: return "Not enough memory";
    case ZYNK_ERR_BAD_HANDLE: return "Invalid file descriptor";
    case ZYNK_ERR_CANT_OPEN_ROOT: return "Can't open root";
    case ZYNK_ERR_CANT_OPEN_FILE: return "Can't open file";
    case ZYNK_ERR_CANT_CREATE_FILE: return "Can't create file";
    case ZYNK_ERR_CANT_READ: return "Can't read file";
    case ZYNK_ERR_CANT_WRITE: return "Can't write file";
    case ZYNK_ERR_NOT_FOUND: return "File does not exist";
    case ZYNK_ERR_EXISTS: return "Such file already exists";
    case ZYNK_ERR_BAD_ROOT: return "Invalid root directory";
    case ZYNK_ERR_NOT_INITIALIZED: return "ZYNK is not initialized";
    case ZYNK_ERR_NO_CURRENT_DIR: return "Current directory is not set";
    case ZYNK_ERR_BAD_NAME: return "Ivalid file name";
    case ZYNK_ERR_BAD_STRING_TYPE: return "Invalid string type";
    case ZYNK_ERR_CANT_CLOSE_SEARCHES: return "Unable to close searches";
    case ZYNK_ERR_NO_ENTRY: return "The specified directory entry does not exist";
    case ZYNK_ERR_BAD_OBJECT_TYPE: return "Invalid type of object";
    case ZYNK_ERR_CANT_MKDIR: return "Can't create directory";
    case ZYNK_ERR_INCONSISTENT: return "File system is not consistent";
    case ZYNK_ERR_DELETE_OPEN_FILE: return "Can't delete opened file";
    case ZYNK_ERR_DELETE_OPEN_DIR: return "Can't delete opened directory";
    case ZYNK_ERR_BAD_ATTRIBUTES: return "Invalid file attributes";
    case ZYNK_ERR_WRITE_PROTECTED: return "Volume is write protected";
    case ZYNK_ERR_DIR_NOT_EMPTY: return "Can't delete directory 'cause it is not empty";
    case ZYNK_ERR_NO_SUCH_FILE: return "No such file";
    case ZYNK_ERR_NO_SPACE: return "No space left on device";
    case ZYNK_ERR_NOT_IMPLEMENTED: return "This function is not implemented";
    case ZYNK_ERR_BUFFER_TOO_SMALL: return "The output buffer is too small to return any data";
    case ZYNK_ERR_BUFFER_OVERFLOW:
      return "the output buffer is too small to hold all of the data but can hold some entries";
    case ZYNK_ERR_BAD_BLOCK: return "Attempt to read/write bad block";
    case ZYNK_ERR_CANCELLED: return "Operation is canceled";
    default: return "Unknown error";
  }
}

}  // namespace ZYNK
