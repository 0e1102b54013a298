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
#include <filesystem>
#include <string>

#include "engine/core/ActCodeTable.h"
#include "engine/core/Settings.h"

namespace {

// <tmp>/app/bin/prog: engine folder <tmp>/app/, settings folder <tmp>/.
const std::string& Folder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/zlayout-fuzz-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    std::string f = d;
    ::mkdir((f + "/app").c_str(), 0700);
    ::mkdir((f + "/app/bin").c_str(), 0700);
    if (std::FILE* p = std::fopen((f + "/app/bin/prog").c_str(), "w")) std::fclose(p);
    static std::string removed = f;
    std::atexit([] { std::filesystem::remove_all(removed); });
    return f + "/";
  }();
  return folder;
}

void Write(const std::string& path, const std::uint8_t* data, std::size_t size) {
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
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
  if (SaveLayoutIni(copy.c_str(), &loaded) != 0 || LoadLayoutIni(copy.c_str(), &back) != 0 ||
      std::memcmp(&loaded, &back, sizeof loaded) != 0)
    std::abort();
  return 0;
}
