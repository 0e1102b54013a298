#pragma once
// Helpers of the hive tests: a reader of `hivexregedit --export` text into a
// comparable tree, the same tree walked through RegHive*, and their difference.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "reg/src/RegApi.h"
#include "reg/src/RegHiveFile.h"

namespace regtest {

// A hive file in memory whose writes fail from the n-th on, for changes that
// need new bins.
class CFailingFile : public CRegHiveMemFile {
 public:
  using CRegHiveMemFile::CRegHiveMemFile;
  std::uint32_t failFrom = ~0u;
  std::uint32_t writes = 0;
  EngineError Write(std::uint32_t o, const void* b, std::uint32_t l) override {
    if (++writes >= failFrom) return zerr::kWriteFile;
    return CRegHiveMemFile::Write(o, b, l);
  }
};

std::vector<std::uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& data);

// One value: type and data bytes. A key: its values by lower-cased name.
struct Value {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const Value&) const = default;
};
// Whole tree: key path ("\\A\\B", root "\\") -> value name -> value. Names are
// kept as written (UTF-8 for the tools' text).
using Tree = std::map<std::string, std::map<std::string, Value>>;

// Parses `hivexregedit --export hive '\'`.
bool ParseRegExport(const std::string& text, Tree* tree, std::string* error);
Tree ExportWithHivex(const std::string& hive);
// Walks a hive through RegHive* into the same form.
Tree ExportWithLibrary(CRegHive* hive);
// Readable difference of two trees ("" when equal).
std::string DiffTrees(const Tree& want, const Tree& got);

// Opens a hive file through the host file; fails the test on error.
struct OpenHive {
  CRegHiveHostFile file;
  CRegHive* hive = nullptr;
  EngineError Open(const std::string& path, bool writable);
  EngineError Close();
  ~OpenHive();
};

std::string Utf8(const RegName& name);

}  // namespace regtest
