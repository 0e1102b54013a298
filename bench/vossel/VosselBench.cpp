// Lookups must be plain searches once the tables are prepared: a binary search
// for messages, a short linear scan for error texts, no allocation per call.
#include <benchmark/benchmark.h>

#include "vossel/ModuleState.h"
#include "vossel/vossel.h"

namespace {

void BM_GetMessage(benchmark::State& state) {
  std::uint32_t n = 2;
  for (auto _ : state) {
    benchmark::DoNotOptimize(getMessage(n));
    n = n >= 2426 ? 2 : n + 37;
  }
}
BENCHMARK(BM_GetMessage);

void BM_GetErrorDescription(benchmark::State& state) {
  const std::uint32_t codes[] = {0x10001, 0x1001A, 0x11400, 0x12010, 0x200124, 0xE0000114u};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(getErrorDescription(codes[i]));
    i = (i + 1) % 6;
  }
}
BENCHMARK(BM_GetErrorDescription);

void BM_PrepareTables(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    vossel::ResetModuleForTests();
    state.ResumeTiming();
    benchmark::DoNotOptimize(getMessage(2));
  }
}
BENCHMARK(BM_PrepareTables)->Unit(benchmark::kMillisecond);

void BM_GetTranslationRepeated(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(getTranslation("Checking file system ...", nullptr));
}
BENCHMARK(BM_GetTranslationRepeated);

}  // namespace

BENCHMARK_MAIN();
