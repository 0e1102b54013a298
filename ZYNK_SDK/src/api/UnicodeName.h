#pragma once
// Name helpers shared by the drivers: a UTF-16 name holder with a small
// inline buffer, and 8.3 short names with their "~N" numeric tails.
#include <cstdint>

#include "ZYNK_SDK/src/api/CStrings.h"
#include "ZYNK_SDK/src/api/MemoryManager.h"

namespace ZYNK {

class CUnicodeName : public CMemBased {
 public:
  explicit CUnicodeName(CMemoryManager* manager) : CMemBased(manager) { m_inline[0] = 0; }
  ~CUnicodeName() override { FreeOwned(); }

  // A byte name is converted by the strings service; a UTF-16 name is
  // copied, or borrowed when copy is false (the caller keeps it alive).
  std::uint32_t Set(STRType type, const void* name, int length, CStrings* strings, bool copy);
  std::uint32_t SetCopy(const std::uint16_t* text, std::uint32_t length);
  void Swap(CUnicodeName& other);

  const std::uint16_t* Get() const { return m_pText; }
  std::uint32_t GetLength() const { return m_nLength; }

 private:
  void FreeOwned();
  void PointInline() { m_pText = m_inline; }

  std::uint16_t* m_pText = m_inline;
  std::uint32_t m_nLength = 0;
  std::uint8_t m_bOwned = 0;
  std::uint16_t m_inline[13];
};

// "+", ",", ".", ";", "=", "[" and "]" become "_" in a short name.
bool IsShortNameReplaced(std::uint32_t c);

// Builds an 8.3 name of a long name; `outSize` counts characters and must
// exceed 12.
std::uint32_t MakeShortName(CStrings* strings, STRType type, const void* longName, std::uint32_t length, void* out,
                            std::uint32_t outSize, bool upperCase, std::uint32_t* outLength);

// Puts "~1" into a short name (the buffer holds at least 13 characters).
std::uint32_t AddNumericTail(STRType type, void* name, std::uint32_t* outLength);
// Raises the tail's number: NAME~9.TXT becomes NAME~10.TXT.
std::uint32_t IncrementNumericTail(STRType type, void* name, std::uint32_t* outLength);

inline std::uint32_t NextNumericTail(STRType type, void* name, std::uint32_t* outLength) {
  return IncrementNumericTail(type, name, outLength);
}

}  // namespace ZYNK
