// Conversions that involve a code page (the DOS code page of FAT names, the
// locale's multibyte form), done by the system's iconv. iconv is used without
// //TRANSLIT or //IGNORE, so a character the target cannot represent and a
// byte the source does not define are errors, never replaced.
#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mirlo/Utf.h"
#include "platform/mirlo/mirlo.h"

namespace mirlo {
namespace {

std::atomic<unsigned> g_oemCodePage{437};

std::string CodePageName(unsigned codePage) { return "CP" + std::to_string(codePage); }

// iconv descriptors are costly to open and not shareable between threads, so
// each thread keeps the few it has used.
class CIconvCache {
 public:
  ~CIconvCache() {
    for (Entry& e : m_entries) iconv_close(e.cd);
  }
  // Null (errno EINVAL) when the pair is unknown.
  iconv_t Get(const std::string& to, const std::string& from) {
    const std::string key = to + '\n' + from;
    for (Entry& e : m_entries)
      if (e.key == key) return e.cd;
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      errno = EINVAL;
      return nullptr;
    }
    if (m_entries.size() >= 8) {
      iconv_close(m_entries.front().cd);
      m_entries.erase(m_entries.begin());
    }
    m_entries.push_back({key, cd});
    return cd;
  }

 private:
  struct Entry {
    std::string key;
    iconv_t cd;
  };
  std::vector<Entry> m_entries;
};

thread_local CIconvCache t_iconv;

// Converts n bytes; the result conventions of mirlo.h. Once the destination is
// full the rest is still converted into scratch space, to tell an output that
// does not fit (E2BIG) from input that is bad further on (EILSEQ).
int IconvConvert(const std::string& to, const std::string& from, const char* src, std::size_t n,
                 const Out<char>& dest) {
  iconv_t cd = t_iconv.Get(to, from);
  if (cd == nullptr) return Fail(dest, EINVAL);
  char* const dst = dest.dst;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial shift state

  char* in = const_cast<char*>(src);
  std::size_t inLeft = n;
  char* out = dst;
  std::size_t outLeft = dest.capacity;
  bool full = dst == nullptr;  // measuring: everything goes to scratch
  bool overflow = false;
  std::size_t total = 0;
  char scratch[256];
  bool flushing = false;
  for (;;) {
    char* o = full ? scratch : out;
    std::size_t ol = full ? sizeof scratch : outLeft;
    char* const o0 = o;
    const std::size_t r = flushing ? iconv(cd, nullptr, nullptr, &o, &ol) : iconv(cd, &in, &inLeft, &o, &ol);
    const int error = r == static_cast<std::size_t>(-1) ? errno : 0;
    total += static_cast<std::size_t>(o - o0);
    if (!full) {
      out = o;
      outLeft = ol;
    }
    if (error == E2BIG) {
      if (!full) {
        full = true;
        overflow = true;
      } else if (o == o0) {
        return Fail(dest, EILSEQ);  // no progress even in scratch space
      }
      continue;
    }
    if (error == EILSEQ || error == EINVAL) return Fail(dest, EILSEQ);  // EINVAL: cut-off input
    if (error != 0) return Fail(dest, error);
    if (flushing) break;
    flushing = true;  // write the closing shift sequence of stateful targets
  }
  if (overflow || dest.NoRoom()) return Fail(dest, E2BIG);
  return Done(dest, total);
}

// A copy after validation, for a locale that already is UTF-8.
int CopyValidUtf8(const Out<char>& dest, const char* src, std::size_t n) {
  if (!CheckUtf8(reinterpret_cast<const unsigned char*>(src), n).valid) return Fail(dest, EILSEQ);
  if (dest.dst != nullptr) {
    if (n > dest.capacity || dest.NoRoom()) return Fail(dest, E2BIG);
    std::memcpy(dest.dst, src, n);
  }
  return Done(dest, n);
}

const char* LocaleCharset() {
  const char* cs = nl_langinfo(CODESET);
  return (cs != nullptr && *cs != 0) ? cs : "ANSI_X3.4-1968";
}

bool IsUtf8Name(const char* cs) { return strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "UTF8") == 0; }

}  // namespace
}  // namespace mirlo

using namespace mirlo;

extern "C" {

int utf8stombs(char* dst, const char* src, std::size_t dstBytes) {
  const auto out = Out<char>::Terminated(dst, dstBytes);
  if (src == nullptr) return Fail(out, EINVAL);
  const std::size_t n = TerminatedLength(src);
  const char* cs = LocaleCharset();
  if (IsUtf8Name(cs)) return CopyValidUtf8(out, src, n);
  // iconv's own UTF-8 reader is not trusted to refuse every ill-formed form.
  if (!CheckUtf8(reinterpret_cast<const unsigned char*>(src), n).valid) return Fail(out, EILSEQ);
  return IconvConvert(cs, "UTF-8", src, n, out);
}

int LocaleToUtf8(char* dst, std::size_t dstBytes, const char* src) {
  const auto out = Out<char>::Terminated(dst, dstBytes);
  if (src == nullptr) return Fail(out, EINVAL);
  const std::size_t n = TerminatedLength(src);
  const char* cs = LocaleCharset();
  if (IsUtf8Name(cs)) return CopyValidUtf8(out, src, n);
  return IconvConvert("UTF-8", cs, src, n, out);
}

int OemToUtf8(char* dst, std::size_t dstBytes, const char* src, std::size_t srcBytes) {
  const auto out = Out<char>::Exact(dst, dstBytes);
  if (src == nullptr) return Fail(out, EINVAL);
  if (srcBytes == MIRLO_NUL_TERMINATED) srcBytes = TerminatedLength(src);
  return IconvConvert("UTF-8", CodePageName(g_oemCodePage.load()), src, srcBytes, out);
}

int Utf8ToOem(char* dst, std::size_t dstBytes, const char* src, std::size_t srcBytes) {
  const auto out = Out<char>::Exact(dst, dstBytes);
  if (src == nullptr) return Fail(out, EINVAL);
  if (srcBytes == MIRLO_NUL_TERMINATED) srcBytes = TerminatedLength(src);
  if (!CheckUtf8(reinterpret_cast<const unsigned char*>(src), srcBytes).valid) return Fail(out, EILSEQ);
  return IconvConvert(CodePageName(g_oemCodePage.load()), "UTF-8", src, srcBytes, out);
}

int Utf8SetOemCodePage(unsigned codePage) {
  const std::string name = CodePageName(codePage);
  iconv_t a = iconv_open("UTF-8", name.c_str());
  if (a == reinterpret_cast<iconv_t>(-1)) {
    errno = EINVAL;
    return -1;
  }
  iconv_close(a);
  g_oemCodePage.store(codePage);
  return 0;
}

unsigned Utf8GetOemCodePage(void) { return g_oemCodePage.load(); }

}  // extern "C"
