// Costs of the engine entry over an image disk: an action answered by a
// handler, a queued operation with its journal record, and the lookup of a
// partition by its ObjectId (what every replay does for each operation).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/core/EngineStart.h"
#include "engine/core/Step.h"
#include "engine/core/StubAct.h"

namespace {

// A 256 MiB sparse image with four primary partitions written straight into
// its MBR (no outside tool needed).
std::string MakeDisk(const std::string& folder) {
  const std::string path = folder + "/disk0.img";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::uint8_t mbr[512] = {};
  for (int i = 0; i < 4; ++i) {
    std::uint8_t* e = mbr + 446 + 16 * i;
    e[4] = 0x83;
    zbits::PutLE32(e + 8, 2048 + i * 65536);
    zbits::PutLE32(e + 12, 65536 - 2048);
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  std::fwrite(mbr, 1, sizeof mbr, f);
  std::fseek(f, 256L * 1024 * 1024 - 1, SEEK_SET);
  std::fputc(0, f);
  std::fclose(f);
  return path;
}

class CEngineSession {
 public:
  CEngineSession() {
    // The settings live beside the engine folder: both inside the scratch folder.
    char tmpl[] = "/tmp/zengine-bench-XXXXXX";
    m_top = ::mkdtemp(tmpl);
    m_folder = m_top + "/eng";
    ::mkdir(m_folder.c_str(), 0700);
    const std::string image = MakeDisk(m_folder);
    ::setenv("ZDISK_IMAGES", image.c_str(), 1);
    const std::string module = m_folder + "/./.";
    stubAct(0, 528, const_cast<char*>(module.c_str()), 0);
    m_ok = InitEngine(0) == 0;
  }
  ~CEngineSession() {
    StopEngine();
    for (const char* name : {"disk0.img", "stubact.log", "vxlog.txt", "layout.ini", "restart.log"})
      std::remove((m_folder + "/" + name).c_str());
    ::rmdir(m_folder.c_str());
    std::remove((m_top + "/layout.ini").c_str());
    ::rmdir(m_top.c_str());
  }
  bool ok() const { return m_ok; }

 private:
  std::string m_top;
  std::string m_folder;
  bool m_ok = false;
};

void BM_AnsweredAction(benchmark::State& state) {
  CEngineSession session;
  if (!session.ok()) return state.SkipWithError("engine did not start");
  std::uint8_t rec[52];
  for (auto _ : state) benchmark::DoNotOptimize(stubAct(0, 5, rec, sizeof rec));
}
BENCHMARK(BM_AnsweredAction);

void BM_QueuedOperationWithJournal(benchmark::State& state) {
  CEngineSession session;
  if (!session.ok()) return state.SkipWithError("engine did not start");
  std::uint8_t handle[4] = {};
  stubAct(0, 258, handle, 4);
  std::uint32_t step = zbits::GetLE32(handle);
  std::vector<std::uint8_t> rec(457, 0);
  std::int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stubAct(step, 44, rec.data(), 16));
    // A fresh step now and then keeps the queue at a realistic length.
    if (++n % 1000 == 0) {
      state.PauseTiming();
      stubAct(step, 259, handle, 4);
      stubAct(0, 258, handle, 4);
      step = zbits::GetLE32(handle);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_QueuedOperationWithJournal);

void BM_FindPartitionById(benchmark::State& state) {
  CEngineSession session;
  if (!session.ok()) return state.SkipWithError("engine did not start");
  CStep* root = ResolveStep(0);
  ObjectInfo id{};
  std::memset(&id, 0, sizeof id);
  id.kind = 13;
  id.partitionNumber = 3;
  id.flags = 1;
  for (auto _ : state) benchmark::DoNotOptimize(root->GetObjectHandle(&id));
}
BENCHMARK(BM_FindPartitionById);

}  // namespace

BENCHMARK_MAIN();
