// The engine's settings from a hostile settings file: the input's first byte
// picks layout.ini (even) or the older layout.cfg (odd), the rest is the file.
// Loading stays in bounds whatever the file holds, a damaged layout.ini leaves
// the defaults, and the record loaded is saved and read back unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/ActCodeTable.h"
#include "engine/core/Settings.h"
#include "engine/core/fuzz/ScratchFolder.h"
#include "engine/core/fuzz/SetupFailure.h"

namespace {

// <scratch>/app/bin/prog: engine folder <scratch>/app/, settings folder <scratch>/.
const std::string& Folder() {
  static const std::string folder = [] {
    const std::string f = fuzzsetup::MakeScratchFolder("zlayout-fuzz");
    ::mkdir((f + "/app").c_str(), 0700);
    ::mkdir((f + "/app/bin").c_str(), 0700);
    if (std::FILE* p = std::fopen((f + "/app/bin/prog").c_str(), "w")) std::fclose(p);
    return f + "/";
  }();
  return folder;
}

void Write(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fuzzsetup::Fail("creating", path);
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) fuzzsetup::Fail("writing", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  const std::string& dir = Folder();
  for (const char* name : {"layout.ini", "app/layout.ini", "layout.cfg", "app/layout.cfg", "copy.ini"})
    ::unlink((dir + name).c_str());
  Write(dir + ((data[0] & 1) ? "app/layout.cfg" : "app/layout.ini"), data + 1, size - 1);
  ResetSettingsForTest();
  SetModuleName((dir + "app/bin/prog").c_str());
  GetActCodeTable(false);  // so the answers the record holds are parsed too
  LayoutSettings loaded{};
  LoadLayout(&loaded);
  const std::string copy = dir + "copy.ini";
  LayoutSettings back{};
  // A failed save names the system's reason (a full disk, say); a record
  // not read back as it was saved is a fault of the engine.
  if (SaveLayoutIni(copy.c_str(), &loaded) != 0) fuzzsetup::Fail("saving the record to", copy);
  if (const EngineError e = LoadLayoutIni(copy.c_str(), &back)) {
    std::fprintf(stderr, "the saved record is not read back: error %u\n", static_cast<unsigned>(e));
    std::abort();
  }
  const auto* a = reinterpret_cast<const std::uint8_t*>(&loaded);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&back);
  for (std::size_t i = 0; i < sizeof loaded; ++i)
    if (a[i] != b[i]) {
      std::fprintf(stderr, "the record read back differs at byte %zu: %02X, saved %02X\n", i, b[i], a[i]);
      std::abort();
    }
  return 0;
}
