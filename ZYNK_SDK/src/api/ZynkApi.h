#pragma once
// Default host services and the hooks the driver calls, for hosts that bring
// no services of their own.
#include <cstdarg>
#include <cstdint>

#include "ZYNK_SDK/src/api/CStrings.h"
#include "ZYNK_SDK/src/api/CTime.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"

class ZYNK_MemoryManager : public ZYNK::CMemoryManager {
 public:
  void* Memset(void* dst, std::uint8_t value, std::uint32_t count) override;
  void* Memcpy(void* dst, const void* src, std::uint32_t count) override;
  void* Memmove(void* dst, const void* src, std::uint32_t count) override;
  std::int32_t Memcmp(const void* a, const void* b, std::uint32_t count) override;
  void* Malloc(std::uint32_t size) override;
  void Free(void* block) override;
  virtual void* Realloc(void* block, std::uint32_t size);
};

class ZYNK_Strings : public ZYNK::CStrings {
 public:
  void* strcpy(ZYNK::STRType type, void* dst, const void* src) override;
  void* strncpy(ZYNK::STRType type, void* dst, const void* src, std::uint32_t n) override;
  std::uint32_t toupper(std::uint32_t c) override;
  std::int32_t strcmp(ZYNK::STRType type, const void* a, const void* b) override;
  std::int32_t strcasecmp(ZYNK::STRType type, const void* a, const void* b) override;
  std::int32_t strncasecmp(ZYNK::STRType type, const void* a, const void* b, std::uint32_t n) override;
  std::int32_t strncmp(ZYNK::STRType type, const void* a, const void* b, std::uint32_t n) override;
  void* strcat(ZYNK::STRType type, void* dst, const void* src) override;
  void* strstr(ZYNK::STRType type, const void* s, const void* pattern) override;
  void* strchr(ZYNK::STRType type, const void* s, std::uint32_t c) override;
  void* strrchr(ZYNK::STRType type, const void* s, std::uint32_t c) override;
  std::int32_t Convert(ZYNK::STRType srcType, const void* src, std::uint32_t srcLength, void* dst,
                       std::uint32_t dstLength, std::uint32_t* written) override;
  std::uint32_t strlen(ZYNK::STRType type, const void* s) override;
  std::uint32_t MatchMask(ZYNK::STRType type, const void* name, const void* mask, std::uint32_t exact) override;
  std::uint32_t MatchnMask(ZYNK::STRType type, const void* name, const void* mask, std::uint32_t nameLength,
                           std::uint32_t exact) override;
};

class ZYNK_Time : public ZYNK::CTime {
 public:
  std::uint64_t Time() override;
  std::int32_t GetBias() override;
  // Forgets the cached bias so the next GetBias reads the zone again.
  void ResetBias() { m_nBias = -1; m_bHaveBias = false; }

 private:
  std::int32_t m_nBias = -1;
  bool m_bHaveBias = false;
};

// Process-wide default services; never freed.
ZYNK::CMemoryManager* ZYNK_GetMemoryManager();
ZYNK::CStrings* ZYNK_GetStringsService();
ZYNK::CTime* ZYNK_GetTimeService();

// Failure hook, called where driver code fails with the error code (or a
// reason number of the code's own), a source name and a line; does nothing
// here. A host that links its own hook of this form replaces this one.
extern "C" void ZYNKError(std::uint32_t error, const char* source, std::uint32_t line);
// Trace hook of the driver (printf-style): formats through the printer a
// host registered with InitSo, and does nothing without one.
extern "C" void _ZYNKTrace(const char* format, ...);
extern "C" void InitSo(void (*printer)(const char* format, va_list args));

// Reports a failure with its position and passes the code on.
#define ZYNK_FAIL(code) (ZYNKError((code), __FILE__, __LINE__), std::uint32_t(code))
// Reports a failure under a reason number and a source name and passes the
// code on.
#define ZYNK_FAIL_AS(code, reason, source) (ZYNKError((reason), (source), __LINE__), std::uint32_t(code))

std::uint64_t MERGE_UINT64(std::uint32_t low, std::uint32_t high);
std::uint32_t LODWORD(const std::uint64_t& value);
std::uint32_t HIDWORD(const std::uint64_t& value);

namespace zynkapi {

// Upper case of one UTF-16 unit by the driver's range table; units outside
// the table come back unchanged.
char16_t towupper(char16_t c);

// The case folds of fnmatch.
template <typename T>
T toupper(T c);
template <>
char toupper<char>(char c);
template <>
char16_t toupper<char16_t>(char16_t c);
// Wide characters are taken as one UTF-16 unit each (their low 16 bits).
template <>
wchar_t toupper<wchar_t>(wchar_t c);

// Matches `string` (n characters) against a pattern of alternatives split by
// `separator`; 0 on a match.
template <typename T>
int fnmatch(const T* pattern, const T* string, std::uint32_t n, T star, T question, T separator);
extern template int fnmatch<char>(const char*, const char*, std::uint32_t, char, char, char);
extern template int fnmatch<char16_t>(const char16_t*, const char16_t*, std::uint32_t, char16_t, char16_t,
                                      char16_t);
extern template int fnmatch<wchar_t>(const wchar_t*, const wchar_t*, std::uint32_t, wchar_t, wchar_t, wchar_t);

}  // namespace zynkapi
