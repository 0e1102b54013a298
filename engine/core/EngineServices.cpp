#include "engine/core/EngineServices.h"

#include <cstring>
#include <memory>
#include <new>

#include "ZYNK_SDK/src/api/ZynkApi.h"
#include "common/HandleTable.h"
#include "common/Packed.h"
#include "engine/core/Progress.h"
#include "engine/model/VObject.h"

namespace {

EngineServices g_engineServices;

constexpr std::uint32_t kToUtf16Kind = zkind::Make(zkind::kStep, 0x301);
constexpr std::uint32_t kFromUtf16Kind = zkind::Make(zkind::kStep, 0x302);

// The driver's strings in the host's code page: conversions go through the
// host's converters, everything else is the default service's.
class CCodePageStrings final : public ZYNK_Strings {
 public:
  CCodePageStrings(std::uint32_t codePage, CodePageFromUtf16Func fromUtf16, CodePageToUtf16Func toUtf16)
      : m_codePage(codePage), m_fromUtf16(fromUtf16), m_toUtf16(toUtf16) {}

  std::uint32_t toupper(std::uint32_t c) override {
    if (c < 128) return ZYNK_Strings::toupper(c);
    if (c > 255) return c;
    const char narrow[2] = {static_cast<char>(c), 0};
    char16_t wide[2] = {};
    std::uint32_t n = 0;
    if (Convert(ZYNK::STR_CHAR, narrow, 1, wide, 2, &n) != 0) return c;
    const char16_t upper[2] = {zynkapi::towupper(wide[0]), 0};
    char back[4] = {};
    if (Convert(ZYNK::STR_UTF16, upper, 1, back, 4, &n) != 0 || upper[0] == 0) return c;
    return static_cast<std::uint8_t>(back[0]);
  }

  std::int32_t Convert(ZYNK::STRType type, const void* src, std::uint32_t length, void* dst, std::uint32_t size,
                       std::uint32_t* written) override {
    if (written) *written = 0;
    if (m_codePage == 0) return 1;
    if (type != ZYNK::STR_CHAR && type != ZYNK::STR_UTF16) return 0;
    if (!src || !dst) return 1;
    if (length & 0x80000000u) length = strlen(type, src);
    const std::uint32_t unit = ZYNK::GetCharSize(type);
    // The converters take a terminated source.
    const std::size_t bytes = (static_cast<std::size_t>(length) + 1) * unit;
    std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[bytes]());
    if (!copy) return 1;
    std::memcpy(copy.get(), src, static_cast<std::size_t>(length) * unit);
    if (type == ZYNK::STR_CHAR) {
      if (!m_toUtf16) return 1;
      const int n = m_toUtf16(m_codePage, reinterpret_cast<const char*>(copy.get()), size,
                              static_cast<char16_t*>(dst));
      // A converter that cannot convert (-1) has converted nothing.
      if (n <= 0) return 1;
      if (written) *written = static_cast<std::uint32_t>(n);
      return 0;
    }
    if (!m_fromUtf16) return 1;
    const int r = m_fromUtf16(m_codePage, reinterpret_cast<const char16_t*>(copy.get()), size,
                              static_cast<char*>(dst));
    if (r == 0 && written) *written = length;
    return r;
  }

  std::uint32_t m_useCount = 0;

 private:
  std::uint32_t m_codePage;
  CodePageFromUtf16Func m_fromUtf16;
  CodePageToUtf16Func m_toUtf16;
};

CCodePageStrings* g_codePageStrings = nullptr;

}  // namespace

void SetEngineServices(const EngineServices* services) { g_engineServices = services ? *services : EngineServices{}; }

const EngineServices& GetEngineServices() { return g_engineServices; }

std::uint32_t RegisterCodePageToUtf16(CodePageToUtf16Func func) {
  return CHandleTable::Instance().FindOrAdd(reinterpret_cast<void*>(func), kToUtf16Kind);
}

std::uint32_t RegisterCodePageFromUtf16(CodePageFromUtf16Func func) {
  return CHandleTable::Instance().FindOrAdd(reinterpret_cast<void*>(func), kFromUtf16Kind);
}

int AskCodePageQuestion(std::uint8_t* record) {
  ZRecordBuffer buffer{record, static_cast<std::uint32_t>(kQuestion37Size)};
  const ZHandle h = RegisterBuffer(&buffer);
  const int answer = CallCritAns(37, static_cast<int>(h));
  UnregisterBuffer(h);
  return answer;
}

ZYNK::CStrings* AcquireCodePageStrings() {
  std::uint8_t record[kQuestion37Size] = {};
  if (AskCodePageQuestion(record) == 0) return ZYNK_GetStringsService();
  if (!g_codePageStrings) {
    CHandleTable& table = CHandleTable::Instance();
    auto fromUtf16 = reinterpret_cast<CodePageFromUtf16Func>(table.Lookup(zbits::GetLE32(record + 10), kFromUtf16Kind));
    auto toUtf16 = reinterpret_cast<CodePageToUtf16Func>(table.Lookup(zbits::GetLE32(record + 14), kToUtf16Kind));
    g_codePageStrings = new (std::nothrow) CCodePageStrings(zbits::GetLE32(record + 6), fromUtf16, toUtf16);
    if (!g_codePageStrings) return nullptr;
  }
  ++g_codePageStrings->m_useCount;
  return g_codePageStrings;
}

void ReleaseCodePageStrings(ZYNK::CStrings* strings) {
  if (!strings || !g_codePageStrings || strings != static_cast<ZYNK::CStrings*>(g_codePageStrings)) return;
  if (--g_codePageStrings->m_useCount == 0) {
    delete g_codePageStrings;
    g_codePageStrings = nullptr;
  }
}

std::uint32_t CodePageStringsUseCount() { return g_codePageStrings ? g_codePageStrings->m_useCount : 0; }
