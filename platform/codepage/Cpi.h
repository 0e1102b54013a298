#pragma once
// The format core of the code-page information files: opening a file and
// checking its header, loading its tables with every one checked against
// the header and the file before it is kept, and the two conversions. The
// user interfaces keep their own folder search, caches and error numbers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/codepage/CpiRecords.h"

// Directions of a load: encoding (UTF-16 to bytes) and decoding.
enum : std::uint8_t { kCpiEncode = 0x01, kCpiDecode = 0x02 };

enum class CpiStatus : std::uint8_t { kOk, kBadFile, kNoMemory };

// An open code-page file, closed with its holder.
struct CpiFile {
  std::FILE* f = nullptr;
  std::uint64_t size = 0;
  CpiFile() = default;
  CpiFile(const CpiFile&) = delete;
  CpiFile& operator=(const CpiFile&) = delete;
  ~CpiFile() {
    if (f) std::fclose(f);
  }
  // The block at [offset, offset + length) of the file into `to`; false when
  // any of it lies past the end or cannot be read.
  bool Read(std::uint64_t offset, std::uint64_t length, void* to) const;
  bool Fits(std::uint64_t offset, std::uint64_t length) const { return offset <= size && length <= size - offset; }
  // Opens `path`, else `otherPath` when `path` does not open, and reads the
  // header: false unless it is a regular file of this version and code page.
  bool Open(const std::string& path, const std::string& otherPath, std::uint16_t codePage, CpiHeader* header);
};

// The name list of the file into out, at most capacity bytes, always ended
// by an empty name; false when it does not fit in the file or out.
bool ReadCpiNames(const CpiFile& file, const CpiHeader& header, std::size_t capacity, char* out);

// The loaded tables of one code page.
class CpiTables {
 public:
  CpiTables();
  CpiTables(const CpiTables&) = delete;
  CpiTables& operator=(const CpiTables&) = delete;

  CpiStatus Load(const CpiFile& file, const CpiHeader& header, std::uint8_t directions);
  void Clear();

  // The range holding the value, or null.
  const CpiRange* FindRange(std::uint16_t value) const;
  // The code of the value, '?' for one without a code, 0 for 0.
  std::uint16_t Encode(std::uint16_t value) const;
  // Bytes to UTF-16, at most capacity units with the zero: the units
  // written (-1 without the decoding direction or a text).
  int ToUnicode(const char* bytes, std::uint32_t capacity, char16_t* out) const;
  // UTF-16 to bytes, at most capacity bytes with the zero: the characters
  // that had no code (-1 without the encoding direction or a text). A
  // double-byte pair that does not fit wholly is left out.
  int FromUnicode(const char16_t* text, std::uint32_t capacity, char* out) const;

  std::uint8_t doubleByte = 0;
  std::uint8_t loaded = 0;
  std::uint16_t rangeCount = 0;
  std::uint8_t leadCount = 0;
  std::uint32_t leadSize = 0, reverseSize = 0;
  const CpiRange* ranges = nullptr;          // the reverse ranges, decoded
  const std::uint8_t* reverseData = nullptr;  // the codes after the ranges
  const std::uint8_t* byteTable = nullptr;    // first, last, characters
  const std::uint8_t* leadTable = nullptr;    // lead bytes, 0, offsets, sub-tables
  const std::uint8_t* leadOffsets = nullptr;
  // Position of each byte among the lead bytes, -1 for a byte that leads nothing.
  std::int16_t leadIndex[256];

 private:
  std::unique_ptr<std::uint8_t[]> m_reverse, m_bytes, m_leads;
  std::unique_ptr<CpiRange[]> m_ranges;
};
