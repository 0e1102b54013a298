// Recipes of the registry tests' shared hives:
//   hive-recipes hivex OUT MINOR
#include "reg/src/RegHiveFile.h"
#include "tests/fixtures/Fixtures.h"

namespace {

// A hive with most value forms, made by hivexsh and Win::Hivex from an empty
// hive of ours.
bool HivexHive(const std::string& path, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    ADD_FAILURE() << "hivex wants MINOR";
    return false;
  }
  const auto empty = RegBuildEmptyHive(static_cast<std::uint32_t>(std::stoul(args[0])));
  testrig::WriteFile(path, std::string(empty.begin(), empty.end()));
  std::string script =
      "add Software\n"
      "add System\n"
      "cd System\n"
      "add ControlSet001\n"
      "add Select\n"
      "cd Select\n"
      "setval 3\n"
      "Current\n"
      "dword:0x1\n"
      "Default\n"
      "dword:0x1\n"
      "LastKnownGood\n"
      "qword:0x123456789abcdef\n"
      "cd \\Software\n"
      "add Vendor\n"
      "cd Vendor\n"
      "setval 6\n"
      "@\n"
      "string:default text\n"
      "Path\n"
      "expandstring:%SystemRoot%\\system32\n"
      "Multi\n"
      "hex:7:61,00,00,00,62,00,00,00,00,00\n"
      "Blob\n"
      "hex:3:de,ad,be,ef,01\n"
      "Empty\n"
      "hex:1:\n"
      "Odd\n"
      "hex:99:01,02,03\n"
      "add Sub1\n"
      "add sub2\n"
      "add Käse\n"
      "add _under\n"
      "add ^caret\n"
      "add Zed\n"
      "add [bracket\n"
      "commit\n";
  testrig::RunResult r = testrig::RunTool({"hivexsh", "-w", path}, script);
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  std::string perl =
      "use Win::Hivex; my $h = Win::Hivex->open($ARGV[0], write => 1);"
      "my $n = $h->node_add_child($h->root(), 'Large');"
      "$h->node_set_values($n, [ { key => 'v20k', t => 3, value => pack('C*', map { $_ % 251 } 1..20000) },"
      "  { key => 'v100k', t => 3, value => 'y' x 100000 } ]);"
      "$h->commit(undef);";
  r = testrig::RunTool({"perl", "-e", perl, path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.ok();
}

}  // namespace

int main(int argc, char** argv) { return testrig::RecipeMain(argc, argv, {{"hivex", HivexHive}}); }
