// The bitmap scans over a 256 MB cluster bitmap (2^31 clusters), each next to
// a plain 64-bit-word loop doing the same job; bytes/s shows the ratio. Ranges
// start at bit 3 so neither side gets an aligned head for free, and every scan
// has to walk the whole range before it finds its bit.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/Bitmap.h"

namespace {

constexpr std::uint64_t kBytes = std::uint64_t{256} << 20;
constexpr std::uint64_t kBits = kBytes * 8;
constexpr std::uint64_t kStart = 3;
constexpr std::uint64_t kCount = kBits - kStart;
constexpr std::uint64_t kNone = ~std::uint64_t{0};

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
bool Bit(const std::uint8_t* b, std::uint64_t n) { return (b[n >> 3] >> (n & 7)) & 1; }

// The reference: single bits up to a word boundary, whole words, single bits.
std::uint64_t RefFind(const std::uint8_t* b, std::uint64_t start, std::uint64_t count, bool value) {
  const std::uint64_t flip = value ? 0 : kNone;
  std::uint64_t i = 0;
  for (; i < count && ((start + i) & 63) != 0; ++i)
    if (Bit(b, start + i) == value) return i;
  for (; i + 64 <= count; i += 64) {
    const std::uint64_t w = Load64(b + ((start + i) >> 3)) ^ flip;
    if (w) return i + std::countr_zero(w);
  }
  for (; i < count; ++i)
    if (Bit(b, start + i) == value) return i;
  return kNone;
}
std::uint64_t RefCount(const std::uint8_t* b, std::uint64_t start, std::uint64_t count) {
  std::uint64_t i = 0, n = 0;
  for (; i < count && ((start + i) & 63) != 0; ++i) n += Bit(b, start + i);
  for (; i + 64 <= count; i += 64) n += std::popcount(Load64(b + ((start + i) >> 3)));
  for (; i < count; ++i) n += Bit(b, start + i);
  return n;
}

// Two bitmaps, made once: all set but the last bit, and all clear but the
// last bit. Counting runs over the second; a population count costs the same
// whatever the bits are.
struct Maps {
  std::vector<std::uint8_t> onesButLast, zerosButLast;
  Maps() : onesButLast(kBytes, 0xFF), zerosButLast(kBytes, 0x00) {
    onesButLast[kBytes - 1] = 0x7F;
    zerosButLast[kBytes - 1] = 0x80;
  }
};
const Maps& GetMaps() {
  static const Maps maps;
  return maps;
}

void Finish(benchmark::State& state, std::uint64_t got, std::uint64_t want) {
  if (got != want) state.SkipWithError("wrong result");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

const CUInt64 kStart64 = CUInt64::FromValue(kStart);
const CUInt64 kCount64 = CUInt64::FromValue(kCount);

void FindClear_Ours(benchmark::State& state) {
  const auto* p = GetMaps().onesButLast.data();
  std::uint64_t r = 0;
  for (auto _ : state) benchmark::DoNotOptimize(r = BitmapFindClear64(p, kStart64, kCount64).Value());
  Finish(state, r, kCount - 1);
}
void FindClear_Ref(benchmark::State& state) {
  const auto* p = GetMaps().onesButLast.data();
  std::uint64_t r = 0;
  for (auto _ : state) benchmark::DoNotOptimize(r = RefFind(p, kStart, kCount, false));
  Finish(state, r, kCount - 1);
}
void FindSet_Ours(benchmark::State& state) {
  const auto* p = GetMaps().zerosButLast.data();
  std::uint64_t r = 0;
  for (auto _ : state) benchmark::DoNotOptimize(r = BitmapFindSet64(p, kStart64, kCount64).Value());
  Finish(state, r, kCount - 1);
}
void FindSet_Ref(benchmark::State& state) {
  const auto* p = GetMaps().zerosButLast.data();
  std::uint64_t r = 0;
  for (auto _ : state) benchmark::DoNotOptimize(r = RefFind(p, kStart, kCount, true));
  Finish(state, r, kCount - 1);
}
void ClearRunLength_Ours(benchmark::State& state) {
  const auto* p = GetMaps().zerosButLast.data();
  std::uint64_t r = 0;
  for (auto _ : state) benchmark::DoNotOptimize(r = BitmapClearRunLength64(p, kStart64, kCount64).Value());
  Finish(state, r, kCount - 1);
}
void ClearRunLength_Ref(benchmark::State& state) {
  const auto* p = GetMaps().zerosButLast.data();
  std::uint64_t r = 0;
  for (auto _ : state) {
    const std::uint64_t at = RefFind(p, kStart, kCount, true);
    benchmark::DoNotOptimize(r = at == kNone ? kCount : at);
  }
  Finish(state, r, kCount - 1);
}
void SetRunLength_Ours(benchmark::State& state) {
  const auto* p = GetMaps().onesButLast.data();
  std::uint64_t r = 0;
  for (auto _ : state) benchmark::DoNotOptimize(r = BitmapSetRunLength64(p, kStart64, kCount64).Value());
  Finish(state, r, kCount - 1);
}
void SetRunLength_Ref(benchmark::State& state) {
  const auto* p = GetMaps().onesButLast.data();
  std::uint64_t r = 0;
  for (auto _ : state) {
    const std::uint64_t at = RefFind(p, kStart, kCount, false);
    benchmark::DoNotOptimize(r = at == kNone ? kCount : at);
  }
  Finish(state, r, kCount - 1);
}
void CountSet_Ours(benchmark::State& state) {
  const auto* p = GetMaps().zerosButLast.data();
  const std::uint64_t want = RefCount(p, kStart, kCount);
  std::uint64_t r = 0;
  for (auto _ : state) benchmark::DoNotOptimize(r = BitmapCountSet64(p, kStart64, kCount64).Value());
  Finish(state, r, want);
}
void CountSet_Ref(benchmark::State& state) {
  const auto* p = GetMaps().zerosButLast.data();
  std::uint64_t r = 0;
  for (auto _ : state) benchmark::DoNotOptimize(r = RefCount(p, kStart, kCount));
  Finish(state, r, BitmapCountSet64(p, kStart64, kCount64).Value());
}

}  // namespace

BENCHMARK(FindClear_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(FindClear_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(FindSet_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(FindSet_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(ClearRunLength_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(ClearRunLength_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(SetRunLength_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(SetRunLength_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(CountSet_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(CountSet_Ref)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
