// An extended partition moved with its logical partitions through
// engine_driver: the logicals' data moves with them and the chain of boot
// records follows; killed at writes spread over the job, a new run over the
// same disk leaves a table sfdisk accepts that reaches both logicals, each
// volume passing its checker with its files where the table says, and a
// move it could not finish is said so in the engine's log.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/Fixtures.h"

#ifndef ENGINE_DRIVER_PATH
#error "the build names the driver program"
#endif

namespace {

using testrig::Fs;
using testrig::PartSpan;

constexpr std::uint64_t kExtStart = 30720, kExtSectors = 102400;

const std::map<std::string, std::string>& FatFiles() {
  static const std::map<std::string, std::string> files = {{"one.txt", "one\n"},
                                                            {"big.bin", std::string(3 << 20, 'z')}};
  return files;
}

class ExtendedMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("sfdisk");
    ZREQUIRE_TOOL("mkfs.fat");
    ZREQUIRE_TOOL("mkntfs");
    m_base = m_dir.File("base.img");
    testrig::MakeImage(m_base, 128 * testrig::kMiB);
    ASSERT_TRUE(testrig::Sfdisk(m_base, "label: dos\nstart=2048, size=20480, type=83\nstart=30720, size=102400, type=5\n"
                                        "start=32768, size=20480, type=e\nstart=55296, size=40960, type=7\n"));
    const std::vector<PartSpan> parts = testrig::ListPartitions(m_base);
    ASSERT_EQ(parts.size(), 4u);
    testrig::FormatOptions fat;
    fat.files = FatFiles();
    ASSERT_TRUE(testrig::FormatPartition(m_base, parts[2], Fs::kFat16, fat));
    ASSERT_TRUE(testrig::FormatPartition(m_base, parts[3], Fs::kNtfs));
  }

  std::string MoveScript(std::uint64_t first) const {
    return "act 524 len=4 u32@0=2\n"
           "act 258 len=4 step:u32@0\n"
           "keep step u32@0\n"
           "act 302 step=$step len=160 u32@0=17 u32@12=" + std::to_string(kExtStart) + " handle:u32@156\n"
           "keep ext u32@156\n"
           "act 513 step=$step len=181 u64@4=" + std::to_string(first) + " u64@12=" + std::to_string(kExtSectors) +
           " u32@20=$ext\n"
           "expect 0\n"
           "act 262 step=$step len=4\n"
           "expect 0\n";
  }

  testrig::RunResult Driver(const std::string& image, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ENGINE_DRIVER_PATH, "-m", m_dir.File("eng")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testrig::RunTool(argv, "", {{"ZDISK_IMAGES", image}});
  }

  // The table is sound and names both logicals (at `shift` from their old
  // places when given), each volume whole.
  void ExpectWhole(const std::string& image, const std::int64_t* shift = nullptr) {
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
    const std::vector<PartSpan> parts = testrig::ListPartitions(image);
    ASSERT_EQ(parts.size(), 4u) << testrig::SfdiskDump(image);
    if (shift) {
      EXPECT_EQ(parts[1].start, kExtStart + *shift);
      EXPECT_EQ(parts[2].start, 32768 + *shift);
      EXPECT_EQ(parts[3].start, 55296 + *shift);
    }
    EXPECT_TRUE(testrig::CheckPartition(image, parts[2], Fs::kFat16, &report)) << report;
    EXPECT_TRUE(testrig::CheckPartition(image, parts[3], Fs::kNtfs, &report)) << report;
    std::map<std::string, std::string> got;
    ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kFat16, &got, parts[2].offset()));
    EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(FatFiles(), Fs::kFat16), got), "");
  }

  testrig::TempDir m_dir;
  std::string m_base;
};

TEST_F(ExtendedMoveTest, RightAndBackLeftWithItsLogicals) {
  const std::string image = m_dir.File("disk.img");
  ASSERT_TRUE(testrig::CopySparse(m_base, image));
  const std::string script = m_dir.File("move.txt");
  testrig::WriteFile(script, MoveScript(kExtStart + 8192));
  testrig::RunResult r = Driver(image, {script});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::int64_t right = 8192;
  ExpectWhole(image, &right);
  // Back to the left, past its old place, over the sectors it came from.
  testrig::WriteFile(script,
                     "act 524 len=4 u32@0=2\n"
                     "act 258 len=4 step:u32@0\n"
                     "keep step u32@0\n"
                     "act 302 step=$step len=160 u32@0=17 u32@12=" + std::to_string(kExtStart + 8192) +
                         " handle:u32@156\n"
                         "keep ext u32@156\n"
                         "act 513 step=$step len=181 u64@4=" + std::to_string(kExtStart - 4096) +
                         " u64@12=" + std::to_string(kExtSectors) + " u32@20=$ext\n"
                         "expect 0\n"
                         "act 262 step=$step len=4\n"
                         "expect 0\n");
  r = Driver(image, {script});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::int64_t left = -4096;
  ExpectWhole(image, &left);
}

TEST_F(ExtendedMoveTest, APowerCutAtAnyWriteLeavesBothLogicalsWhole) {
  const std::string script = m_dir.File("move.txt");
  testrig::WriteFile(script, MoveScript(kExtStart + 4096));
  const std::string image = m_dir.File("disk.img");
  ASSERT_TRUE(testrig::CopySparse(m_base, image));
  const testrig::RunResult counted = Driver(image, {"-k", "0", script});
  ASSERT_EQ(counted.status, 0) << counted.out << counted.err;
  const std::size_t at = counted.out.find("disk writes ");
  ASSERT_NE(at, std::string::npos) << counted.out;
  const int writes = std::stoi(counted.out.substr(at + 12));
  testrig::WriteFile(m_dir.File("nothing.txt"), "");
  for (int n : testrig::CutPoints(writes, 8)) {
    SCOPED_TRACE("power lost at write " + std::to_string(n) + " of " + std::to_string(writes));
    ASSERT_TRUE(testrig::CopySparse(m_base, image));
    std::filesystem::remove_all(m_dir.File("eng"));
    Driver(image, {"-k", std::to_string(n), script});
    const testrig::RunResult again = Driver(image, {m_dir.File("nothing.txt")});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    ExpectWhole(image);
    if (HasFatalFailure()) return;
    // Neither where it was nor where it was to go: the start that found it
    // so does not pass it off as finished.
    const std::vector<PartSpan> parts = testrig::ListPartitions(image);
    const auto at = [&](std::int64_t shift) {
      return parts[1].start == kExtStart + shift && parts[1].sectors == kExtSectors &&
             parts[2].start == 32768 + shift && parts[3].start == 55296 + shift;
    };
    if (!at(0) && !at(4096)) {
      EXPECT_NE(testrig::ReadFile(m_dir.File("eng/vxlog.txt")).find("the move of the extended partition"),
                std::string::npos)
          << testrig::SfdiskDump(image);
    }
  }
}

}  // namespace
