#include "ZYNK_SDK/src/api/UnicodeName.h"

#include <cstring>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "ZYNK_SDK/src/api/ZynkErrors.h"

namespace ZYNK {

namespace {
// Characters of a name of either string type.
struct CChars {
  STRType type;
  void* p;
  std::uint32_t Get(std::uint32_t i) const {
    return type == STR_CHAR ? static_cast<unsigned char*>(p)[i] : static_cast<std::uint16_t*>(p)[i];
  }
  void Put(std::uint32_t i, std::uint32_t c) const {
    if (type == STR_CHAR) static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>(c);
    else static_cast<std::uint16_t*>(p)[i] = static_cast<std::uint16_t>(c);
  }
  std::uint32_t Length() const {
    std::uint32_t n = 0;
    while (Get(n) != 0) ++n;
    return n;
  }
};
}  // namespace

void CUnicodeName::FreeOwned() {
  if (m_bOwned && m_pText != nullptr) m_pMemoryManager->Free(m_pText);
  m_bOwned = 0;
  m_nLength = 0;
  PointInline();
  m_inline[0] = 0;
}

std::uint32_t CUnicodeName::Set(STRType type, const void* name, int length, CStrings* strings, bool copy) {
  if (name == nullptr || strings == nullptr) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  if (length < 0) length = int(strings->strlen(type, name));
  if (length == 0 || (type != STR_CHAR && type != STR_UTF16)) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  FreeOwned();
  const std::uint32_t n = std::uint32_t(length);
  if (type == STR_UTF16) {
    if (copy) return SetCopy(static_cast<const std::uint16_t*>(name), n);
    m_pText = const_cast<std::uint16_t*>(static_cast<const std::uint16_t*>(name));
    m_nLength = n;
    return 0;
  }
  std::uint16_t* target = m_inline;
  if (n > 12) {
    target = static_cast<std::uint16_t*>(m_pMemoryManager->Malloc(2 * n + 2));
    if (target == nullptr) return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
    m_bOwned = 1;
  }
  std::uint32_t written = 0;
  if (strings->Convert(STR_CHAR, name, n, target, n + 1, &written) != 0) {
    if (m_bOwned) m_pMemoryManager->Free(target);
    m_bOwned = 0;
    return ZYNK_FAIL(ZYNK_ERR_BAD_STRING_TYPE);
  }
  target[written] = 0;
  m_pText = target;
  m_nLength = written;
  if (m_bOwned && written <= 12) {
    std::memcpy(m_inline, target, 2 * (written + 1));
    m_pMemoryManager->Free(target);
    m_bOwned = 0;
    PointInline();
  }
  return 0;
}

std::uint32_t CUnicodeName::SetCopy(const std::uint16_t* text, std::uint32_t length) {
  if (text == nullptr && length != 0) return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  const bool borrowed = !m_bOwned && m_pText != m_inline;
  const std::uint32_t room = m_bOwned ? m_nLength + 1 : 13;
  if (borrowed || room < length + 1) {
    if (m_bOwned) m_pMemoryManager->Free(m_pText);
    m_bOwned = 0;
    PointInline();
    if (length > 12) {
      auto* buf = static_cast<std::uint16_t*>(m_pMemoryManager->Malloc(2 * length + 2));
      if (buf == nullptr) {
        m_nLength = 0;
        m_inline[0] = 0;
        return ZYNK_FAIL(ZYNK_ERR_NO_MEMORY);
      }
      m_pText = buf;
      m_bOwned = 1;
    }
  }
  if (length) std::memmove(m_pText, text, 2 * length);
  m_pText[length] = 0;
  m_nLength = length;
  return 0;
}

void CUnicodeName::Swap(CUnicodeName& other) {
  const bool mineInline = m_pText == m_inline, theirsInline = other.m_pText == other.m_inline;
  CMemoryManager* m = m_pMemoryManager;
  m_pMemoryManager = other.m_pMemoryManager;
  other.m_pMemoryManager = m;
  std::uint16_t* t = m_pText;
  m_pText = other.m_pText;
  other.m_pText = t;
  std::uint32_t l = m_nLength;
  m_nLength = other.m_nLength;
  other.m_nLength = l;
  std::uint8_t o = m_bOwned;
  m_bOwned = other.m_bOwned;
  other.m_bOwned = o;
  if (mineInline || theirsInline) {
    std::uint16_t tmp[13];
    std::memcpy(tmp, m_inline, sizeof tmp);
    std::memcpy(m_inline, other.m_inline, sizeof tmp);
    std::memcpy(other.m_inline, tmp, sizeof tmp);
  }
  if (theirsInline) PointInline();
  if (mineInline) other.PointInline();
}

bool IsShortNameReplaced(std::uint32_t c) {
  return c == '+' || c == ',' || c == '.' || c == ';' || c == '=' || c == '[' || c == ']';
}

std::uint32_t MakeShortName(CStrings* strings, STRType type, const void* longName, std::uint32_t length, void* out,
                            std::uint32_t outSize, bool upperCase, std::uint32_t* outLength) {
  if (strings == nullptr || length == 0 || outSize <= 12 || longName == nullptr || out == nullptr ||
      (type != STR_CHAR && type != STR_UTF16)) {
    return ZYNK_FAIL(ZYNK_ERR_BAD_PARAMETERS);
  }
  CChars src{type, const_cast<void*>(longName)}, dst{type, out};
  if (length == 0xFFFFFFFF) length = src.Length();
  std::uint32_t first = 0, last = length;
  while (first < last && src.Get(first) == '.') ++first;
  while (last > first && src.Get(last - 1) == '.') --last;
  if (first == last) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  std::uint32_t n = 0, dotAt = 0xFFFFFFFF;
  for (std::uint32_t i = first; i < last && n <= 11; ++i) {
    std::uint32_t c = src.Get(i);
    if (c == 0) break;
    if (c == '.') {
      bool later = false;
      for (std::uint32_t k = i + 1; k < last && !later; ++k) later = src.Get(k) == '.';
      if (!later && dotAt == 0xFFFFFFFF) {
        dotAt = n;
        dst.Put(n++, '.');
      }
      continue;
    }
    if (c == ' ') continue;
    bool room = dotAt == 0xFFFFFFFF ? n < 8 : n - dotAt < 4;
    if (!room) continue;
    dst.Put(n++, IsShortNameReplaced(c) ? '_' : c);
  }
  if (n > 0 && dotAt == n - 1) --n;
  dst.Put(n, 0);
  if (upperCase) {
    for (std::uint32_t i = 0; i < n; ++i) dst.Put(i, strings->toupper(dst.Get(i)));
  }
  if (outLength != nullptr) *outLength = n;
  return 0;
}

std::uint32_t AddNumericTail(STRType type, void* name, std::uint32_t* outLength) {
  CChars s{type, name};
  std::uint32_t tail = 6;
  for (std::uint32_t i = 1; i <= 7; ++i) {
    std::uint32_t c = s.Get(i);
    if (c == '.') {
      tail = i < 6 ? i : 6;
      // The dot and up to three extension characters move behind the tail.
      std::uint32_t ext[5];
      for (std::uint32_t k = 0; k < 5; ++k) ext[k] = s.Get(i + k);
      for (std::uint32_t k = 0; k < 5; ++k) {
        s.Put(tail + 2 + k, ext[k]);
        if (ext[k] == 0) break;
      }
      break;
    }
    if (c == 0) {
      // The tail stays inside the 8 characters of the name part.
      tail = i < 6 ? i : 6;
      s.Put(tail + 2, 0);
      break;
    }
  }
  if (tail == 6 && s.Get(8) != 0 && s.Get(8) != '.') s.Put(8, 0);
  s.Put(tail, '~');
  s.Put(tail + 1, '1');
  if (outLength != nullptr) *outLength = s.Length();
  return 0;
}

std::uint32_t IncrementNumericTail(STRType type, void* name, std::uint32_t* outLength) {
  CChars s{type, name};
  std::uint32_t tilde = 0;
  for (std::uint32_t i = 6; i >= 1; --i) {
    if (s.Get(i) == '~') {
      tilde = i;
      break;
    }
  }
  if (tilde == 0) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  std::uint32_t end = tilde + 1, value = 0;
  for (; s.Get(end) != '.' && s.Get(end) != 0; ++end) {
    std::uint32_t c = s.Get(end);
    if (c < '0' || c > '9' || end - tilde > 6) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
    value = value * 10 + (c - '0');
  }
  if (end == tilde + 1 || value + 1 >= 1000000) return ZYNK_FAIL(ZYNK_ERR_BAD_NAME);
  ++value;
  char digits[8];
  std::uint32_t nd = 0;
  for (std::uint32_t v = value; v != 0; v /= 10) digits[nd++] = char('0' + v % 10);
  const std::uint32_t oldDigits = end - tilde - 1;
  if (nd > oldDigits) {
    if (end >= 8) {
      --tilde;
    } else {
      std::uint32_t rest[5];
      for (std::uint32_t k = 0; k < 5; ++k) rest[k] = s.Get(end + k);
      for (std::uint32_t k = 0; k < 5; ++k) {
        s.Put(end + 1 + k, rest[k]);
        if (rest[k] == 0) break;
      }
    }
  }
  s.Put(tilde, '~');
  for (std::uint32_t k = 0; k < nd; ++k) s.Put(tilde + 1 + k, std::uint32_t(digits[nd - 1 - k]));
  if (outLength != nullptr) *outLength = s.Length();
  return 0;
}

}  // namespace ZYNK
