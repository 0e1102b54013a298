// Listing and reading a tool-made image of a few thousand files, the way the
// boot media builder copies an image tree: every directory listed with its
// names, every file read in chunks of up to 16 MiB.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tornak/Tornak.h"
#include "tornak/tests/ImageFileReader.h"

// POSIX leaves this declaration to the program; Spawn passes it on so the child gets the same
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

using tornaktest::FileReader;

// Takes the strings by value because posix_spawnp wants writable char pointers. True only when the
// child started, was waited for and exited normally with status 0; death by a signal counts as
// failure.
bool Spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// 40 folders of 100 files, 1 KiB to 64 KiB each (about 130 MiB), made once.
const std::string& SampleImage() {
  static const std::string path = [] {
    const fs::path dir = fs::temp_directory_path() / ("tornak-bench-" + std::to_string(::getpid()));
    std::string data(64 * 1024, 'x');
    for (int d = 0; d < 40; ++d) {
      fs::create_directories(dir / "tree" / ("dir" + std::to_string(d)));
      for (int f = 0; f < 100; ++f) {
        std::ofstream out(dir / "tree" / ("dir" + std::to_string(d)) / ("file" + std::to_string(f) + ".bin"),
                          std::ios::binary);
        // The multiplication comes before the remainder, so sizes run from 1024 to at most 1024 +
        // 64511 = 65535 bytes and never pass the end of `data`. File 99 of folder 39 has 3999 * 37
        // % 64512 = 18939, giving 19963 bytes.
        out.write(data.data(), 1024 + (d * 100 + f) * 37 % (63 * 1024));
      }
    }
    const std::string iso = (dir / "bench.iso").string();
    if (!Spawn({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-o", iso, (dir / "tree").string()})) std::abort();
    fs::remove_all(dir / "tree");
    std::atexit([] { fs::remove_all(fs::path(path).parent_path()); });
    return iso;
  }();
  return path;
}

// Returns the file bytes read below `dir`; a null `buffer` means names only and a result of 0.
std::uint64_t Walk(tornak::iso::const_dir* dir, std::vector<char>* buffer) {
  std::uint64_t bytes = 0;
  // The listing position lives in the directory object, and an earlier scan leaves it at the end.
  dir->rewind();
  for (const tornak::dir_entry* e = dir->next(); e && e->kind != tornak::kEntryEnd; e = dir->next()) {
    if (auto* sub = tornak::entry_dir(e)) {
      benchmark::DoNotOptimize(sub->name(1));
      bytes += Walk(sub, buffer);
    } else if (auto* f = tornak::entry_file(e)) {
      benchmark::DoNotOptimize(f->name(1));
      if (!buffer) continue;
      for (std::uint64_t at = 0; at < f->size();) {
        // The last chunk is cut to what remains, since read is bounded by the image rather than by
        // the file. An empty file never enters the loop.
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer->size(), f->size() - at));
        if (!f->read(at, buffer->data(), n)) std::abort();
        at += n;
      }
      bytes += f->size();
    }
  }
  return bytes;
}

void BM_OpenAndList(benchmark::State& state) {
  FileReader source(SampleImage());
  for (auto _ : state) {
    tornak::iso* image = open_iso(&source, 2048);
    // The scan loads every directory and keeps its children, so the Walk after it steps through
    // objects already made.
    if (!image || !image->root()->scan(1, true)) std::abort();
    Walk(image->root(), nullptr);
    // Drops the kept listings, so each iteration starts from an unread image.
    image->destroy();
  }
  // 40 folders plus 40 * 100 files make 4040 entries per iteration.
  state.SetItemsProcessed(state.iterations() * 4040);
}
BENCHMARK(BM_OpenAndList)->Unit(benchmark::kMillisecond);

void BM_ReadTree(benchmark::State& state) {
  FileReader source(SampleImage());
  std::vector<char> buffer(16 * 1024 * 1024);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    tornak::iso* image = open_iso(&source, 2048);
    if (!image) std::abort();
    bytes += Walk(image->root(), &buffer);
    image->destroy();
  }
  // `bytes` already sums all iterations, so it is not multiplied by their count.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
