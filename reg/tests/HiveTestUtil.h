#pragma once
// Helpers of the hive tests: running the hivex tools, scratch folders, and a
// reader of `hivexregedit --export` text into a comparable tree.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "reg/src/RegApi.h"
#include "reg/src/RegHiveFile.h"

namespace regtest {

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs a tool by argument vector (no shell), feeding `input` on stdin.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input = "");
bool HaveTool(const std::string& tool);

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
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
