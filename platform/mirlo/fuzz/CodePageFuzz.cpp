// The text converters on hostile input: the first byte picks a DOS code page,
// the second a destination size, the rest is the text (code-page bytes,
// UTF-8 and UTF-16 at once). Every call must keep the conventions of
// mirlo.h: a measure that the conversion then meets exactly, nothing written
// past the destination, an empty string after a failure, output that is
// valid UTF-8, and round trips that come back unchanged.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mirlo/mirlo.h"

namespace {
const unsigned kCodePages[] = {437, 737, 775, 850, 852, 855, 857, 860, 861, 862, 863, 864, 865, 866, 869,
                               874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};
constexpr unsigned char kCanary = 0xA5;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A destination of `size` bytes with guard bytes behind it.
struct Buffer {
  explicit Buffer(std::size_t size) : bytes(size + 16, kCanary), size(size) {}
  char* data() { return reinterpret_cast<char*>(bytes.data()); }
  void CheckGuard() const {
    for (std::size_t i = size; i < bytes.size(); ++i) Check(bytes[i] == kCanary);
  }
  std::vector<unsigned char> bytes;
  std::size_t size;
};

int Format(char* dst, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = utf8vsnprintf(dst, size, format, args);
  va_end(args);
  return r;
}

bool ValidUtf8(const char* s, std::size_t n) {
  std::size_t valid = 0;
  const int r = Utf8Length(s, n, &valid);
  Check(valid <= n);
  return r >= 0 && valid == n;
}

// A call with an explicit source length into an exact-size field, through its
// measure, an exact destination, a roomy one and a short one; the output.
template <typename Convert>
bool ExactCall(Convert convert, std::size_t shortSize, std::string* result) {
  const int measured = convert(nullptr, 0);
  if (measured < 0) {
    Check(errno == EILSEQ || errno == E2BIG || errno == EOVERFLOW);
    Buffer b(shortSize);
    Check(convert(b.data(), b.size) < 0);
    if (b.size > 0) Check(b.data()[0] == 0);
    b.CheckGuard();
    return false;
  }
  const std::size_t n = static_cast<std::size_t>(measured);
  Buffer exact(n);
  Check(convert(exact.data(), exact.size) == measured);
  exact.CheckGuard();
  Buffer roomy(n + 1);
  Check(convert(roomy.data(), roomy.size) == measured);
  Check(roomy.data()[n] == 0);
  Check(std::memcmp(exact.data(), roomy.data(), n) == 0);
  roomy.CheckGuard();
  if (shortSize < n) {
    Buffer cut(shortSize);
    Check(convert(cut.data(), cut.size) < 0 && errno == E2BIG);
    if (cut.size > 0) Check(cut.data()[0] == 0);
    cut.CheckGuard();
  }
  result->assign(exact.data(), n);
  return true;
}

void CodePages(const char* text, std::size_t n, std::size_t shortSize) {
  std::string utf8;
  if (ExactCall([&](char* d, std::size_t s) { return OemToUtf8(d, s, text, n); }, shortSize, &utf8)) {
    Check(ValidUtf8(utf8.data(), utf8.size()));
    // What was read can be written back, and reads the same again.
    std::string oem;
    Check(ExactCall([&](char* d, std::size_t s) { return Utf8ToOem(d, s, utf8.data(), utf8.size()); }, shortSize,
                    &oem));
    std::string again;
    Check(ExactCall([&](char* d, std::size_t s) { return OemToUtf8(d, s, oem.data(), oem.size()); }, shortSize,
                    &again));
    Check(again == utf8);
  }
  std::string oem;
  if (ExactCall([&](char* d, std::size_t s) { return Utf8ToOem(d, s, text, n); }, shortSize, &oem)) {
    Check(ValidUtf8(text, n));
    std::string back;
    Check(ExactCall([&](char* d, std::size_t s) { return OemToUtf8(d, s, oem.data(), oem.size()); }, shortSize,
                    &back));
    std::string oemAgain;
    Check(ExactCall([&](char* d, std::size_t s) { return Utf8ToOem(d, s, back.data(), back.size()); }, shortSize,
                    &oemAgain));
    Check(oemAgain == oem);
  }
}

void Utf16(const char* text, std::size_t n, std::size_t shortSize) {
  // UTF-8 to UTF-16 and back gives the same bytes.
  const int units = Utf8ToUtf16(nullptr, 0, text, n);
  Check((units >= 0) == ValidUtf8(text, n));
  if (units >= 0) {
    std::vector<std::uint16_t> wide(static_cast<std::size_t>(units) + 1, 0xA5A5);
    Check(Utf8ToUtf16(wide.data(), static_cast<std::size_t>(units), text, n) == units);
    Check(wide[static_cast<std::size_t>(units)] == 0xA5A5);
    std::string back;
    Check(ExactCall(
        [&](char* d, std::size_t s) { return Utf16ToUtf8(d, s, wide.data(), static_cast<std::size_t>(units)); },
        shortSize, &back));
    Check(back == std::string(text, n));
    if (units > 0 && shortSize < static_cast<std::size_t>(units)) {
      std::vector<std::uint16_t> cut(shortSize + 4, 0xA5A5);
      Check(Utf8ToUtf16(cut.data(), shortSize, text, n) < 0 && errno == E2BIG);
      if (shortSize > 0) Check(cut[0] == 0);
      for (std::size_t i = shortSize; i < cut.size(); ++i) Check(cut[i] == 0xA5A5);
    }
  }
  // The same bytes taken as UTF-16: to UTF-8 and back gives the same units.
  // One unit more than the text, so that an empty text has a buffer too (a
  // null source is refused).
  std::vector<std::uint16_t> in(n / 2 + 1);
  std::memcpy(in.data(), text, (n / 2) * 2);
  in.pop_back();
  std::string utf8;
  if (ExactCall([&](char* d, std::size_t s) { return Utf16ToUtf8(d, s, in.data(), in.size()); }, shortSize, &utf8)) {
    Check(ValidUtf8(utf8.data(), utf8.size()));
    const int back = Utf8ToUtf16(nullptr, 0, utf8.data(), utf8.size());
    Check(back == static_cast<int>(in.size()));
    std::vector<std::uint16_t> again(in.size() + 1);
    Check(Utf8ToUtf16(again.data(), again.size(), utf8.data(), utf8.size()) == back);
    Check(std::memcmp(again.data(), in.data(), in.size() * 2) == 0);
  }
}

// The zero-terminated calls always terminate and never split a character.
void Terminated(const char* text, std::size_t n, std::size_t shortSize) {
  const std::string s(text, strnlen(text, n));
  const int units = utf8stoutf16s(nullptr, s.c_str(), 0);
  if (units >= 0) {
    std::vector<std::uint16_t> wide(static_cast<std::size_t>(units) + 1);
    Check(utf8stoutf16s(wide.data(), s.c_str(), static_cast<std::uint32_t>(wide.size())) == units);
    Check(wide.back() == 0);
    Buffer back(s.size() + 1);
    Check(utf16stoutf8s(back.data(), wide.data(), static_cast<std::uint32_t>(back.size)) ==
          static_cast<int>(s.size()));
    Check(std::string(back.data()) == s);
    back.CheckGuard();
    Buffer tight(s.size());
    Check(utf16stoutf8s(tight.data(), wide.data(), static_cast<std::uint32_t>(tight.size)) < 0 && errno == E2BIG);
    if (tight.size > 0) Check(tight.data()[0] == 0);
    tight.CheckGuard();
  }
  Buffer formatted(shortSize);
  const int full = Format(formatted.data(), formatted.size, "%s", s.c_str());
  formatted.CheckGuard();
  if (full >= 0) {
    Check(static_cast<std::size_t>(full) == s.size());
    if (formatted.size > 0) {
      const std::size_t shown = std::strlen(formatted.data());
      Check(shown < formatted.size && ValidUtf8(formatted.data(), shown));
      Check(s.compare(0, shown, formatted.data()) == 0);
    }
  } else if (formatted.size > 0) {
    Check(formatted.data()[0] == 0);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned codePage = kCodePages[data[0] % (sizeof kCodePages / sizeof kCodePages[0])];
  const std::size_t shortSize = data[1] % 64;
  const char* text = reinterpret_cast<const char*>(data + 2);
  const std::size_t n = size - 2;
  if (Utf8SetOemCodePage(codePage) == 0) {
    Check(Utf8GetOemCodePage() == codePage);
    CodePages(text, n, shortSize);
  }
  Utf16(text, n, shortSize);
  Terminated(text, n, shortSize);
  return 0;
}
