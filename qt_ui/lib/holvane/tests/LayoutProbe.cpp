// The engine's own settings calls, for the tests of the engine library:
//   holvane-layout-probe load ENGINE-FOLDER OUT   LoadLayout's record into OUT
//   holvane-layout-probe save ENGINE-FOLDER IN    SaveLayout of the record in IN
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/core/Settings.h"
#include "engine/core/StubAct.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string module = std::string(argv[2]) + "/./.";
  SetModuleName(module.c_str());
  LayoutSettings record{};
  static_assert(sizeof record == 10749);
  if (std::strcmp(argv[1], "load") == 0) {
    if (LoadLayout(&record) != 0) return 1;
    std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char*>(&record), sizeof record);
    return 0;
  }
  if (std::strcmp(argv[1], "save") == 0) {
    std::ifstream in(argv[3], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() != sizeof record) return 1;
    std::memcpy(&record, bytes.data(), sizeof record);
    return SaveLayout(&record) == 0 ? 0 : 1;
  }
  return 2;
}
