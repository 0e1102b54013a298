// Any bytes as restart.log: the record walk stays inside the image and ends.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bio/BioEnv.h"
#include "bio/RestartLog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once per process and reused by each run, which overwrites restart.log in it. The inner
  // string is static so that the exit handler, which captures nothing, can still reach it.
  static const std::string folder = [] {
    char tmpl[] = "/tmp/zbio-fuzz-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) std::abort();
    static const std::string made = d;
    std::atexit([] { std::filesystem::remove_all(made); });
    return made + "/";
  }();
  bio::BioPaths().logFolder = folder;
  const std::string path = folder + "restart.log";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  CRestartLog log;
  if (log.Load() != 0) return 0;
  std::uint32_t kinds[8];
  log.GetRecordKinds(kinds, 8);
  // At most size + 1 calls, so the loop ends even if the walk stops advancing.
  for (std::size_t i = 0; i <= size; ++i) {
    const std::uint8_t* rec = nullptr;
    std::uint32_t len = 0;
    if (log.NextRecord(&rec, &len) != 0 || !rec) break;
    // volatile keeps the compiler from dropping this otherwise unused read.
    volatile std::uint8_t last = rec[len - 1];  // the whole record lies inside the image
    (void)last;
  }
  return 0;
}
