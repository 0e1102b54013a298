#include "bio/PagedBitmap.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {
constexpr std::size_t kPageBytes = CPagedBitmap::kPageBits / 8;
}

CPagedBitmap::CPagedBitmap(std::uint64_t bits) {
  const std::uint64_t pages = bits == 0 ? 1 : ((bits - 1) >> kShift) + 1;
  m_pages.resize(static_cast<std::size_t>(pages));
}

std::uint64_t CPagedBitmap::GetCapacity() const { return static_cast<std::uint64_t>(m_pages.size()) * kPageBits; }

void CPagedBitmap::Resize(std::uint64_t bits) {
  m_pages.clear();
  const std::uint64_t pages = std::max<std::uint64_t>(bits >> kShift, 1);
  m_pages.resize(static_cast<std::size_t>(pages));
}

std::uint32_t CPagedBitmap::FreeAll() {
  for (Page& p : m_pages) p.reset();
  return pages();
}

std::uint32_t CPagedBitmap::allocatedPages() const {
  return static_cast<std::uint32_t>(std::count_if(m_pages.begin(), m_pages.end(), [](const Page& p) { return !!p; }));
}

std::uint8_t* CPagedBitmap::PageFor(std::uint64_t page) {
  Page& p = m_pages[static_cast<std::size_t>(page)];
  if (!p) p.reset(new (std::nothrow) std::uint8_t[kPageBytes]());
  return p.get();
}

int CPagedBitmap::GetBit(std::uint64_t bit) const {
  const std::uint64_t page = bit >> kShift;
  if (page >= m_pages.size() || !m_pages[static_cast<std::size_t>(page)]) return 0;
  const std::uint8_t* p = m_pages[static_cast<std::size_t>(page)].get();
  return (p[(bit & kMask) >> 3] >> (bit & 7)) & 1;
}

std::uint32_t CPagedBitmap::SetBit(std::uint64_t bit, std::uint8_t value) {
  const std::uint64_t page = bit >> kShift;
  if (page >= m_pages.size()) return pages();
  std::uint8_t* p = PageFor(page);
  // Out of memory: the bit cannot be kept; it reads as clear.
  if (!p) return 0;
  std::uint8_t& b = p[(bit & kMask) >> 3];
  const std::uint8_t m = static_cast<std::uint8_t>(1u << (bit & 7));
  b = value ? (b | m) : (b & ~m);
  return b;
}

std::uint64_t CPagedBitmap::SetRange(std::uint64_t start, std::uint64_t count, std::uint8_t value) {
  // Bits beyond the last page are ignored, so the walk stops at the capacity.
  const std::uint64_t cap = GetCapacity();
  const std::uint64_t end = start + count;
  for (std::uint64_t b = start; b < end && b < cap; ++b) {
    if ((b & 7) == 0 && end - b >= 8) {
      std::uint8_t* p = PageFor(b >> kShift);
      if (p) p[(b & kMask) >> 3] = value ? 0xFF : 0x00;
      b += 7;
      continue;
    }
    SetBit(b, value);
  }
  return end;
}

std::uint64_t CPagedBitmap::CountSet(std::uint64_t first, std::uint64_t last) const {
  std::uint64_t n = 0;
  const std::uint64_t cap = GetCapacity();
  if (cap == 0 || first > last || first >= cap) return 0;
  last = std::min(last, cap - 1);
  for (std::uint64_t b = first; b <= last;) {
    const Page& page = m_pages[static_cast<std::size_t>(b >> kShift)];
    if (!page) {
      b = ((b >> kShift) + 1) << kShift;
      continue;
    }
    if ((b & 7) == 0 && last - b >= 7) {
      n += static_cast<std::uint64_t>(__builtin_popcount(page[(b & kMask) >> 3]));
      b += 8;
      continue;
    }
    n += static_cast<std::uint64_t>((page[(b & kMask) >> 3] >> (b & 7)) & 1);
    ++b;
  }
  return n;
}

// The first run of set bits within [lo, hi] of one page.
std::uint32_t CPagedBitmap::SearchPage(std::uint64_t page, std::uint32_t* lo, std::uint32_t* hi) const {
  const std::uint8_t* p = m_pages[static_cast<std::size_t>(page)].get();
  if (!p) {
    *lo = *hi + 1;
    return 0;
  }
  std::uint32_t b = *lo;
  // Skip zero bytes, but look at every bit from lo on: a byte holding set bits
  // before lo may still hold some after it.
  while (b <= *hi) {
    if ((b & 7) == 0 && p[b >> 3] == 0) {
      b += 8;
      continue;
    }
    if ((p[b >> 3] >> (b & 7)) & 1) break;
    ++b;
  }
  if (b > *hi) {
    *lo = *hi + 1;
    return 0;
  }
  std::uint32_t e = b;
  while (e + 1 <= *hi && ((p[(e + 1) >> 3] >> ((e + 1) & 7)) & 1)) ++e;
  *lo = b;
  *hi = e;
  return e - b + 1;
}

std::uint64_t CPagedBitmap::FindRun(std::uint64_t first, std::uint64_t last, std::uint64_t* runFirst,
                                    std::uint64_t* runLast) const {
  std::uint64_t total = 0;
  std::uint64_t rf = last + 1, rl = last;
  if (first <= last && !m_pages.empty()) {
    const std::uint64_t p0 = first >> kShift;
    const std::uint64_t p1 = std::min<std::uint64_t>(last >> kShift, m_pages.size() - 1);
    for (std::uint64_t i = p0; i <= p1; ++i) {
      std::uint32_t lo = i == p0 ? static_cast<std::uint32_t>(first & kMask) : 0;
      std::uint32_t hi = i == (last >> kShift) ? static_cast<std::uint32_t>(last & kMask)
                                               : static_cast<std::uint32_t>(kMask);
      const std::uint32_t wantHi = hi;
      const std::uint32_t n = SearchPage(i, &lo, &hi);
      if (n == 0) {
        if (total > 0) break;
        continue;
      }
      if (total > 0 && lo != 0) break;  // a continued run must start at the page's first bit
      if (total == 0) rf = i * kPageBits + lo;
      total += n;
      rl = i * kPageBits + hi;
      (void)wantHi;
      if (hi != kMask) break;  // the run ended inside the page (or at `last`)
    }
  }
  if (total == 0) {
    rf = last + 1;
    rl = last;
  }
  if (runFirst) *runFirst = rf;
  if (runLast) *runLast = rl;
  return total;
}
