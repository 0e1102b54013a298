#include "common/VolumeSerials.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace {

// The serials given out, the newest ones: a run formats a few volumes, and
// a fixed ring needs no allocation.
constexpr std::size_t kRemembered = 1024;

struct Given {
  std::mutex lock;
  std::array<std::uint32_t, kRemembered> values{};
  std::size_t count = 0, next = 0;
};

Given& Serials() {
  static Given given;
  return given;
}

}  // namespace

std::uint32_t TakeVolumeSerial(std::uint32_t candidate) {
  Given& g = Serials();
  const std::lock_guard<std::mutex> hold(g.lock);
  const auto begin = g.values.begin(), end = begin + static_cast<std::ptrdiff_t>(g.count);
  while (candidate == 0 || std::find(begin, end, candidate) != end) ++candidate;
  g.values[g.next] = candidate;
  g.next = (g.next + 1) % kRemembered;
  g.count = std::min(g.count + 1, kRemembered);
  return candidate;
}
