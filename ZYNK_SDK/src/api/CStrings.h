#pragma once
// String services of the file-system driver. Every string that crosses the
// driver's interfaces carries its form, a STRType; lengths count characters
// of that form.
#include <cstdint>

namespace ZYNK {

// 1: zero-terminated byte string (UTF-8 in the driver API library);
// 2: zero-terminated UTF-16 in machine order. Other values are invalid.
enum STRType : std::uint32_t {
  STR_CHAR = 1,
  STR_UTF16 = 2,
};

// Bytes per character: 1, 2, or 0 for an invalid type.
constexpr std::uint32_t GetCharSize(STRType type) {
  return type == STR_CHAR ? 1 : type == STR_UTF16 ? 2 : 0;
}

class CStrings {
 public:
  virtual void* strcpy(STRType type, void* dst, const void* src) = 0;
  virtual void* strncpy(STRType type, void* dst, const void* src, std::uint32_t n) = 0;
  virtual std::uint32_t toupper(std::uint32_t c) = 0;
  virtual std::int32_t strcmp(STRType type, const void* a, const void* b) = 0;
  virtual std::int32_t strcasecmp(STRType type, const void* a, const void* b) = 0;
  virtual std::int32_t strncasecmp(STRType type, const void* a, const void* b, std::uint32_t n) = 0;
  virtual std::int32_t strncmp(STRType type, const void* a, const void* b, std::uint32_t n) = 0;
  virtual void* strcat(STRType type, void* dst, const void* src) = 0;
  virtual void* strstr(STRType type, const void* s, const void* pattern) = 0;
  virtual void* strchr(STRType type, const void* s, std::uint32_t c) = 0;
  virtual void* strrchr(STRType type, const void* s, std::uint32_t c) = 0;
  // Converts a string of the source type into the other type. A source length
  // with the top bit set means no limit. Answers 0, or -1 for a bad type.
  virtual std::int32_t Convert(STRType srcType, const void* src, std::uint32_t srcLength, void* dst,
                               std::uint32_t dstLength, std::uint32_t* written) = 0;
  // Byte (OEM) strings to the destination type and back.
  virtual std::int32_t ConvertOEM(STRType dstType, const char* src, std::uint32_t srcLength, void* dst,
                                  std::uint32_t dstLength, std::uint32_t* written);
  virtual std::int32_t ConvertToOEM(STRType srcType, const void* src, std::uint32_t srcLength, char* dst,
                                    std::uint32_t dstLength, std::uint32_t* written);
  virtual std::uint32_t strlen(STRType type, const void* s) = 0;
  // 0 on a match, else 0xA000010E (not found), so a search skips the entry.
  virtual std::uint32_t MatchMask(STRType type, const void* name, const void* mask, std::uint32_t exact) = 0;
  virtual std::uint32_t MatchnMask(STRType type, const void* name, const void* mask, std::uint32_t nameLength,
                                   std::uint32_t exact) = 0;

 protected:
  CStrings() = default;
  CStrings(const CStrings&) = default;
  CStrings& operator=(const CStrings&) = default;
  ~CStrings() = default;
};

}  // namespace ZYNK
