// zdiskwalk over image disks: what it prints of each partition agrees with
// what sgdisk and sfdisk report of the same images.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/fixtures/Fixtures.h"
#include "tests/fixtures/Regex.h"

namespace {

using testrig::kMiB;

// Lines of the model's listing: start sector -> the text after "type ".
std::map<std::uint64_t, std::string> TypesShown(const std::string& out) {
  std::map<std::uint64_t, std::string> types;
  static const std::string kLine(R"(^\s+(?:primary|logical)\s+(\d+)\s+\d+\s+\S+ MiB\s+type (.*)$)");
  std::istringstream in(out);
  testrig::RegexGroups m;
  for (std::string line; std::getline(in, line);)
    if (testrig::RegexMatch(line, kLine, &m)) types[std::stoull(m[1])] = m[2];
  return types;
}

}  // namespace

TEST(DiskWalk, GptPartitionsShowTheirTypeGuidAndNameMbrOnesTheirTypeId) {
  ZREQUIRE_TOOL("sgdisk");
  ZREQUIRE_TOOL("sfdisk");
  testrig::TempDir dir;
  const std::string gpt = dir.File("gpt.img"), mbr = dir.File("mbr.img");
  testrig::MakeImage(gpt, 64 * kMiB);
  std::vector<std::string> args{"-o"};
  const char* codes[] = {"ef00", "0700", "8300", "8200", "0c01", "8e00", "fd00",
                         "ef02", "2700", "af00", "8302", "12345678-1234-1234-1234-123456789ABC"};
  int n = 0;
  for (const char* code : codes) {
    ++n;
    args.insert(args.end(), {"-n", std::to_string(n) + ":0:+2M", "-t", std::to_string(n) + ":" + code});
  }
  ASSERT_TRUE(testrig::Sgdisk(gpt, args));
  testrig::MakeImage(mbr, 16 * kMiB);
  ASSERT_TRUE(testrig::Sfdisk(mbr, "label: dos\nstart=2048, size=8192, type=83\n"));

  const testrig::RunResult walk = testrig::RunTool({ZDISKWALK_PATH}, "", {{"ZDISK_IMAGES", gpt + ":" + mbr}});
  ASSERT_TRUE(walk.ok()) << walk.err;
  const std::size_t second = walk.out.find("disk 1 (0x81)");
  ASSERT_NE(second, std::string::npos) << walk.out;
  const auto gptTypes = TypesShown(walk.out.substr(0, second));
  const auto mbrTypes = TypesShown(walk.out.substr(second));

  // The names sgdisk gives: its code of each partition, and its list of
  // codes with their names.
  const testrig::RunResult print = testrig::RunTool({"sgdisk", "-p", gpt});
  const testrig::RunResult list = testrig::RunTool({"sgdisk", "-L"});
  ASSERT_TRUE(print.ok() && list.ok()) << print.err << list.err;
  std::map<std::uint64_t, std::string> codeAt;
  static const std::string kRow(R"(^\s*\d+\s+(\d+)\s+\d+\s+\S+ \S+\s+([0-9A-F]{4}))");
  std::istringstream rows(print.out);
  testrig::RegexGroups m;
  for (std::string line; std::getline(rows, line);)
    if (testrig::RegexSearch(line, kRow, &m)) codeAt[std::stoull(m[1])] = m[2];
  std::map<std::string, std::string> nameOf{{"FFFF", "Unknown"}};  // sgdisk -i's word for a GUID it does not know
  static const std::string kName(R"(([0-9a-f]{4}) (.+?)(?=\s{2,}|\s*$))");
  for (const testrig::RegexGroups& row : testrig::RegexFindAll(list.out, kName)) {
    std::string code = row[1];
    for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    nameOf[code] = row[2];
  }

  const auto parts = testrig::ListPartitions(gpt);
  ASSERT_EQ(parts.size(), std::size(codes));
  ASSERT_EQ(gptTypes.size(), parts.size()) << walk.out;
  for (const testrig::PartSpan& p : parts) {
    ASSERT_TRUE(gptTypes.count(p.start)) << p.start;
    ASSERT_TRUE(codeAt.count(p.start)) << p.start;
    EXPECT_EQ(gptTypes.at(p.start), p.type + " (" + nameOf[codeAt[p.start]] + ")") << p.start;
  }
  ASSERT_EQ(mbrTypes.size(), 1u) << walk.out;
  EXPECT_EQ(mbrTypes.begin()->second, "0x83");
}

// The first screen of `make run`: each disk's number, size, geometry and
// table kind with its partitions and free space, and every listed image
// that is left out named with the reason; the sector dumps only with -v.
TEST(DiskWalk, EveryListedImageIsAccountedForAndDumpsComeWithVerbose) {
  ZREQUIRE_TOOL("sfdisk");
  testrig::TempDir dir;
  const std::string disk = dir.File("disk.img"), missing = dir.File("missing.img"), empty = dir.File("empty.img");
  testrig::MakeImage(disk, 16 * kMiB);
  ASSERT_TRUE(testrig::Sfdisk(disk, "label: dos\nstart=2048, size=8192, type=83\n"));
  testrig::WriteFile(empty, "");
  const std::map<std::string, std::string> env{{"ZDISK_IMAGES", missing + ":" + empty + ":" + disk}};
  const testrig::RunResult walk = testrig::RunTool({ZDISKWALK_PATH}, "", env);
  ASSERT_TRUE(walk.ok()) << walk.err;
  EXPECT_NE(walk.err.find("disk image " + missing + " is left out: it is missing (no such file)"), std::string::npos)
      << walk.err;
  EXPECT_NE(walk.err.find("disk image " + empty + " is left out: it is empty (0 bytes)"), std::string::npos)
      << walk.err;
  EXPECT_EQ(walk.out.find("disk 0 (0x80): " + disk + "\n  16.0 MiB, 32768 sectors of 512 bytes, geometry "), 0u)
      << walk.out;
  EXPECT_NE(walk.out.find(", MBR\n"), std::string::npos) << walk.out;
  EXPECT_TRUE(testrig::RegexSearch(walk.out, R"(\n\s+free\s+10240\s+\d+\s)")) << walk.out;
  EXPECT_EQ(walk.out.find("sector 0:"), std::string::npos) << walk.out;

  const testrig::RunResult verbose = testrig::RunTool({ZDISKWALK_PATH, "-v"}, "", env);
  ASSERT_TRUE(verbose.ok()) << verbose.err;
  EXPECT_NE(verbose.out.find(" sector 0:\n"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("  entry 1: type 0x83, start 2048, 8192 sectors\n"), std::string::npos) << verbose.out;
  EXPECT_EQ(testrig::RunTool({ZDISKWALK_PATH, "--bad"}, "", env).status, 2);
}
