#include "ZYNK_SDK/src/hfs/HfsNames.h"

#include <algorithm>
#include <cstddef>

namespace ZYNK {

namespace {
#include "ZYNK_SDK/src/hfs/HfsTables.inc"

constexpr std::uint16_t kHangulBase = 0xAC00;
constexpr std::uint16_t kHangulEnd = 0xD7A4;
constexpr std::uint32_t kDecompCount = sizeof kHfsDecomp / sizeof kHfsDecomp[0];
constexpr std::uint32_t kComposeCount = sizeof kHfsCompose / sizeof kHfsCompose[0];
constexpr std::uint32_t kClassCount = sizeof kHfsClasses / sizeof kHfsClasses[0];

const t_HfsDecomp* FindDecomp(std::uint16_t c) {
  const t_HfsDecomp* end = kHfsDecomp + kDecompCount;
  const t_HfsDecomp* p = std::lower_bound(kHfsDecomp, end, c, [](const t_HfsDecomp& d, std::uint16_t v) {
    return d.ch < v;
  });
  return p != end && p->ch == c ? p : nullptr;
}

bool IsCombining(std::uint16_t c) { return c > 0x2FF && HfsCombiningClass(c) != 0; }

// Host and stored forms swap the two separators.
std::uint16_t SwapSeparator(std::uint16_t c) { return c == ':' ? '/' : c == '/' ? ':' : c; }

// Stable sort of a run of marks by combining class.
void OrderMarks(std::uint16_t* p, std::uint32_t n) {
  std::stable_sort(p, p + n, [](std::uint16_t a, std::uint16_t b) {
    return HfsCombiningClass(a) < HfsCombiningClass(b);
  });
}
}  // namespace

std::uint16_t HfsFoldChar(std::uint16_t c) {
  std::uint16_t page = kHfsFoldPageIndex[c >> 8];
  return page == 0xFFFF ? c : kHfsFoldPages[std::size_t(page) * 256 + (c & 0xFF)];
}

int HfsFastUnicodeCompare(const std::uint16_t* a, std::uint32_t la, const std::uint16_t* b, std::uint32_t lb) {
  for (;;) {
    std::uint16_t ca = 0, cb = 0;
    while (ca == 0 && la > 0) ca = HfsFoldChar(*a++), --la;
    while (cb == 0 && lb > 0) cb = HfsFoldChar(*b++), --lb;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

int HfsBinaryCompare(const std::uint16_t* a, std::uint32_t la, const std::uint16_t* b, std::uint32_t lb) {
  std::uint32_t n = std::min(la, lb);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return int(a[i]) - int(b[i]);
  }
  return int(la) - int(lb);
}

int HfsCompareNames(const std::uint16_t* a, std::uint32_t la, const std::uint16_t* b, std::uint32_t lb,
                    bool binary) {
  return binary ? HfsBinaryCompare(a, la, b, lb) : HfsFastUnicodeCompare(a, la, b, lb);
}

std::uint8_t HfsCombiningClass(std::uint16_t c) {
  const t_HfsClass* end = kHfsClasses + kClassCount;
  const t_HfsClass* p =
      std::lower_bound(kHfsClasses, end, c, [](const t_HfsClass& e, std::uint16_t v) { return e.ch < v; });
  return p != end && p->ch == c ? p->cls : 0;
}

std::uint32_t HfsDecomposeChar(std::uint16_t c, std::uint16_t out[4]) {
  if (c >= kHangulBase && c < kHangulEnd) {
    std::uint32_t s = c - kHangulBase;
    out[0] = std::uint16_t(0x1100 + s / 588);
    out[1] = std::uint16_t(0x1161 + (s % 588) / 28);
    if (s % 28 == 0) return 2;
    out[2] = std::uint16_t(0x11A7 + s % 28);
    return 3;
  }
  if (c < 0xC0) return 0;
  const t_HfsDecomp* d = FindDecomp(c);
  if (d == nullptr) return 0;
  std::uint32_t n = std::min<std::uint32_t>(d->count, 4);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = kHfsDecompUnits[d->start + i];
  return n;
}

std::uint16_t HfsComposeChars(std::uint16_t base, std::uint16_t mark) {
  if (mark >= 0x1161 && mark <= 0x1175 && base >= 0x1100 && base <= 0x1112) {
    return std::uint16_t(kHangulBase + ((base - 0x1100) * 21 + (mark - 0x1161)) * 28);
  }
  if (mark >= 0x11A8 && mark <= 0x11C2 && base >= kHangulBase && base < kHangulEnd) {
    return (base - kHangulBase) % 28 == 0 ? std::uint16_t(base + mark - 0x11A7) : 0;
  }
  const t_HfsCompose* end = kHfsCompose + kComposeCount;
  const t_HfsCompose* p = std::lower_bound(kHfsCompose, end, std::pair<std::uint16_t, std::uint16_t>(base, mark),
                                           [](const t_HfsCompose& e, std::pair<std::uint16_t, std::uint16_t> v) {
                                             return e.base != v.first ? e.base < v.first : e.mark < v.second;
                                           });
  return p != end && p->base == base && p->mark == mark ? p->composed : 0;
}

bool HfsNeedsDecomposition(const std::uint16_t* name, std::uint32_t length) {
  for (std::uint32_t i = 0; i < length && name[i] != 0; ++i) {
    std::uint16_t tmp[4];
    if (name[i] > 0xBF && HfsDecomposeChar(name[i], tmp) != 0) return true;
  }
  return false;
}

bool HfsNeedsComposition(const std::uint16_t* name, std::uint32_t length) {
  for (std::uint32_t i = 0; i < length && name[i] != 0; ++i) {
    if (IsCombining(name[i]) || (name[i] >= 0x1161 && name[i] <= 0x11C2)) return true;
  }
  return false;
}

bool HfsNameFromHost(const std::uint16_t* host, std::uint32_t length, std::uint16_t* out, std::uint32_t* outLength,
                     std::uint32_t capacity) {
  std::uint32_t n = 0;
  auto put = [&](std::uint16_t u) {
    if (u == 0) u = 0x2400;
    u = SwapSeparator(u);
    if (n < capacity) out[n] = u;
    ++n;
  };
  std::uint32_t runStart = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    std::uint16_t parts[4];
    std::uint32_t k = host[i] > 0xBF ? HfsDecomposeChar(host[i], parts) : 0;
    if (k == 0) {
      put(host[i]);
    } else {
      for (std::uint32_t j = 0; j < k; ++j) put(parts[j]);
    }
  }
  // Marks that follow one another stand in canonical order.
  std::uint32_t stored = std::min(n, capacity);
  for (std::uint32_t i = 0; i <= stored; ++i) {
    if (i < stored && IsCombining(out[i])) continue;
    if (i - runStart > 1) OrderMarks(out + runStart, i - runStart);
    runStart = i + 1;
  }
  if (n < capacity) out[n] = 0;
  *outLength = n;
  return n <= capacity;
}

bool HfsNameToHost(const std::uint16_t* name, std::uint32_t length, std::uint16_t* out, std::uint32_t* outLength,
                   std::uint32_t capacity) {
  // Marks are first put in canonical order, then composed onto their base.
  std::uint16_t stack[512];
  std::uint32_t m = 0;
  for (std::uint32_t i = 0; i < length && name[i] != 0 && m < 512; ++i) stack[m++] = name[i];
  std::uint32_t runStart = 0;
  for (std::uint32_t i = 0; i <= m; ++i) {
    if (i < m && IsCombining(stack[i])) continue;
    if (i - runStart > 1) OrderMarks(stack + runStart, i - runStart);
    runStart = i + 1;
  }
  std::uint32_t n = 0;
  std::uint16_t last = 0;
  bool haveLast = false;
  std::uint8_t lastClass = 0;
  std::uint32_t lastIndex = 0;
  for (std::uint32_t i = 0; i < m; ++i) {
    std::uint16_t u = stack[i];
    std::uint8_t cls = HfsCombiningClass(u);
    if (haveLast && (IsCombining(u) || (u >= 0x1161 && u <= 0x11C2)) && (lastClass == 0 || lastClass < cls)) {
      std::uint16_t c = HfsComposeChars(last, u);
      if (c != 0) {
        last = c;
        if (lastIndex < capacity) out[lastIndex] = c;
        continue;
      }
      lastClass = cls;
    } else {
      lastClass = 0;
    }
    if (cls == 0) {
      last = u;
      haveLast = true;
      lastIndex = n;
    }
    std::uint16_t h = u == 0x2400 ? 0 : SwapSeparator(u);
    if (n < capacity) out[n] = h;
    ++n;
  }
  if (n < capacity) out[n] = 0;
  *outLength = n;
  return n <= capacity;
}

std::uint32_t HfsGetTextEncoding(const std::uint16_t* name, std::uint32_t length, std::uint32_t defaultEncoding,
                                 int* preferredMask, const bool* keepDefaultForDiacritics) {
  static const std::uint8_t kMaskToEncoding[16] = {126, 1, 3, 1, 2, 1, 3, 1, 25, 1, 3, 1, 2, 1, 3, 1};
  std::uint32_t mask = 0, result = 0;
  int preferred = preferredMask != nullptr ? *preferredMask : 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    std::uint16_t c = name[i];
    if (c <= 0x7F) continue;
    if (c >= 0x4E00 && c <= 0x9FAF) {
      const std::uint8_t pair = kHfsCjkMasks[(c - 0x4E00) / 2];
      const std::uint32_t m = (c & 1) ? pair >> 4 : pair & 15;
      if (m != 0) mask = mask == 0 ? m : ((mask & m) != 0 ? mask & m : mask);
    } else if (c >= 0x3041 && c <= 0x30FE) {
      if (mask == 0 || (mask & 1)) mask = 1;
    } else if ((c >= 0x1100 && c <= 0x11F9) || (c >= 0x3131 && c <= 0x318E) || (c >= 0xF900 && c <= 0xFA0B)) {
      if (preferredMask != nullptr) *preferredMask = 2;
      return 3;
    } else if (c >= 0x3105 && c <= 0x3129) {
      if (mask == 0) mask = 12;
      else if (mask & 12) mask &= 12;
    } else if (c >= 0xFF01 && c <= 0xFFE6) {
      if (mask == 0) mask = 15;
    } else if (c >= 0x0300 && c <= 0x0329 && keepDefaultForDiacritics != nullptr && *keepDefaultForDiacritics) {
      result = defaultEncoding;
    } else if (c >= 0x0384 && c <= 0x03CE) {
      result = 6;
    } else if (c >= 0x0401 && c <= 0x0491) {
      result = 7;
    } else if (c >= 0x05B0 && c <= 0x05EA) {
      return 5;
    } else if (c >= 0x060C && c <= 0x06D5) {
      return 4;
    } else if (c >= 0x0E00 && c <= 0x0E5B) {
      return 21;
    } else if (result == 0 || result == 126) {
      if (c == 0x2010 || (c >= 0x2014 && c <= 0x2016)) {
        if (mask == 0 || (mask & 1)) mask = 1;
        result = 1;
      } else if (defaultEncoding == 1 && (c == 0xA2 || c == 0xA3 || c == 0xAC)) {
        result = 1;
      } else if (c == 0x2122) {
        if (defaultEncoding == 1 || defaultEncoding == 2 || defaultEncoding == 3 || defaultEncoding == 6 ||
            defaultEncoding == 21 || defaultEncoding == 25) {
          result = defaultEncoding;
        }
      } else if (c > 0x2122 && result == 0) {
        result = 126;
      }
    }
  }
  if (mask == 0) return result;
  if ((mask & (mask - 1)) == 0) {
    if (preferredMask != nullptr) *preferredMask = int(mask);
    return kMaskToEncoding[mask];
  }
  if (defaultEncoding == 1 && (mask & 1)) return 1;
  if (defaultEncoding == 2 && (mask & 4)) return 2;
  if (defaultEncoding == 2 && (mask & 8)) return 25;
  if (defaultEncoding == 3 && (mask & 2)) return 3;
  if (defaultEncoding == 25 && (mask & 8)) return 25;
  if (defaultEncoding == 25 && (mask & 4)) return 2;
  if ((std::uint32_t(preferred) & mask) != 0) return kMaskToEncoding[std::uint32_t(preferred) & 15];
  if (preferredMask != nullptr) *preferredMask = 0;
  return kMaskToEncoding[mask & 15];
}

}  // namespace ZYNK
