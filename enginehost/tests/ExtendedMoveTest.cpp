// An extended partition moved with its logical partitions through
// engine_driver: the logicals' data moves with them and the chain of boot
// records follows; killed at writes spread over the job, a new run over the
// same disk leaves a table sfdisk accepts that reaches both logicals, each
// volume passing its checker with its files where the table says, and a
// move it could not finish is said so in the engine's log.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "enginehost/tests/EngineDriverRun.h"
#include "tests/fixtures/Fixtures.h"

#ifndef ENGINE_DRIVER_PATH
#error "the build names the driver program"
#endif

namespace {

using testrig::Fs;
using testrig::PartSpan;

constexpr std::uint64_t kExtStart = 30720, kExtSectors = 102400;
using enginerun::kInstallWrites;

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
    // Where it was (a cut before its restart support stood), or where it was
    // to go: the start finishes whatever logical the cut left.
    const std::vector<PartSpan> parts = testrig::ListPartitions(image);
    const auto at = [&](std::int64_t shift) {
      return parts[1].start == kExtStart + shift && parts[1].sectors == kExtSectors &&
             parts[2].start == 32768 + shift && parts[3].start == 55296 + shift;
    };
    EXPECT_TRUE(at(4096) || (n <= kInstallWrites && at(0))) << testrig::SfdiskDump(image);
    EXPECT_EQ(testrig::ReadFile(m_dir.File("eng/vxlog.txt")).find("was not finished"), std::string::npos);
  }
}

// A chain of FAT16 logicals moved with their extended partition, cut at
// writes spread over the move and at the first write after each write of its
// restart state, then taken up by a new process that answers the question
// whether to finish it. Accepted, the move is finished to its new place
// (the old one only for a cut before restart support stood), whichever
// logical the cut left half moved and however many were moved already; a
// chain whose container moves to the right is rewritten beside the disk's
// once every logical stands at its new place, one moving to the left before
// the first moves. Declined, the move is dropped while no logical has been
// moved yet (each stands whole where it was, inside a container that may
// have widened), and finished all the same from then on, the log saying
// which. Either way sfdisk --verify accepts the table,
// fsck.fat each volume, every file is there and sector 0 holds no restart
// program.
struct ChainCutCase {
  const char* name;
  PartSpan extended;
  std::vector<PartSpan> logicals;
  std::uint64_t to;  // the extended partition's new first sector
  int answer;        // to question 4
};

void PrintTo(const ChainCutCase& c, std::ostream* os) { *os << c.name; }

const ChainCutCase kChainCutCases[] = {
    // Past its old place: no logical overlaps its old sectors.
    {"TwoLogicalsPastTheirOldPlace", {30720, 61440, "5"}, {{32768, 20480, "e"}, {55296, 30720, "e"}}, 61440, 1},
    {"ThreeLogicalsRight", {30720, 92160, "5"}, {{32768, 20480, "e"}, {55296, 20480, "e"}, {77824, 30720, "e"}},
     38912, 1},
    {"ThreeLogicalsLeft", {30720, 92160, "5"}, {{32768, 20480, "e"}, {55296, 20480, "e"}, {77824, 30720, "e"}},
     26624, 1},
    {"TwoLogicalsPastTheirOldPlaceDeclined", {30720, 61440, "5"}, {{32768, 20480, "e"}, {55296, 30720, "e"}}, 61440,
     0},
};

class ExtendedChainCut : public ::testing::TestWithParam<ChainCutCase> {
 protected:
  static std::map<std::string, std::string> Files(std::size_t i) {
    std::string big(1536 * 1024, '\0');
    for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>((k * 131 + i * 17) % 251);
    return {{"one.txt", "logical " + std::to_string(i) + "\n"}, {"data/big.bin", big}};
  }

  void SetUp() override {
    ZREQUIRE_TOOL("sfdisk");
    ZREQUIRE_TOOL("mkfs.fat");
    ZREQUIRE_TOOL("fsck.fat");
    const ChainCutCase& c = GetParam();
    m_pristine = m_dir.File("pristine.img");
    testrig::MakeImage(m_pristine, 128 * testrig::kMiB);
    std::string table = "label: dos\nstart=2048, size=20480, type=83\n";
    for (const PartSpan& p : std::vector<PartSpan>{c.extended}) table += Line(p);
    for (const PartSpan& p : c.logicals) table += Line(p);
    ASSERT_TRUE(testrig::Sfdisk(m_pristine, table));
    for (std::size_t i = 0; i < c.logicals.size(); ++i) {
      testrig::FormatOptions fat;
      fat.files = Files(i);
      ASSERT_TRUE(testrig::FormatPartition(m_pristine, c.logicals[i], Fs::kFat16, fat));
    }
    m_script = m_dir.File("move.txt");
    testrig::WriteFile(m_script, "act 524 len=4 u32@0=2\n"
                                 "act 258 len=4 step:u32@0\n"
                                 "keep step u32@0\n"
                                 "act 302 step=$step len=160 u32@0=17 u32@12=" +
                                     std::to_string(c.extended.start) +
                                     " handle:u32@156\n"
                                     "keep ext u32@156\n"
                                     "act 513 step=$step len=181 u64@4=" +
                                     std::to_string(c.to) + " u64@12=" + std::to_string(c.extended.sectors) +
                                     " u32@20=$ext\n"
                                     "expect 0\n"
                                     "act 262 step=$step len=4\n"
                                     "expect 0\n");
    m_answer = m_dir.File("answer.txt");
    testrig::WriteFile(m_answer, "answer 4 " + std::to_string(c.answer) + "\n");
  }

  static std::string Line(const PartSpan& p) {
    return "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) + ", type=" + p.type + "\n";
  }

  std::string Fresh(const std::string& name) {
    const std::string to = m_dir.File(name);
    std::string error;
    EXPECT_TRUE(testrig::CopySparse(m_pristine, to, &error)) << error;
    return to;
  }

  // The table reaches every logical, each whole with its files, all of them
  // at their old places or at their new ones with the container.
  static constexpr bool kAtOld = false, kAtNew = true;
  void ExpectWhole(const std::string& image, bool atNew) {
    const ChainCutCase& c = GetParam();
    const std::int64_t shift = static_cast<std::int64_t>(c.to) - static_cast<std::int64_t>(c.extended.start);
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
    EXPECT_NE(testrig::ReadRange(image, 440, 4), "Kvrt") << "the restart program still stands in sector 0";
    const std::vector<PartSpan> parts = testrig::ListPartitions(image);
    ASSERT_EQ(parts.size(), 2 + c.logicals.size()) << testrig::SfdiskDump(image);
    if (atNew) {
      EXPECT_EQ(parts[1].start, c.to) << testrig::SfdiskDump(image);
      EXPECT_EQ(parts[1].sectors, c.extended.sectors) << testrig::SfdiskDump(image);
    }
    for (std::size_t i = 0; i < c.logicals.size(); ++i) {
      const PartSpan& l = parts[2 + i];
      const std::uint64_t moved = static_cast<std::uint64_t>(static_cast<std::int64_t>(c.logicals[i].start) + shift);
      EXPECT_EQ(l.start, atNew ? moved : c.logicals[i].start) << testrig::SfdiskDump(image);
      EXPECT_TRUE(l.start > parts[1].start && l.start + l.sectors <= parts[1].start + parts[1].sectors)
          << testrig::SfdiskDump(image);
      EXPECT_EQ(l.sectors, c.logicals[i].sectors);
      EXPECT_TRUE(testrig::CheckPartition(image, l, Fs::kFat16, &report)) << report;
      std::map<std::string, std::string> got;
      ASSERT_TRUE(testrig::VolumeManifest(image, Fs::kFat16, &got, l.offset()));
      EXPECT_EQ(testrig::ManifestDifference(testrig::ManifestOfFiles(Files(i), Fs::kFat16), got), "");
    }
  }

  testrig::TempDir m_dir;
  std::string m_pristine, m_script, m_answer;
};

TEST_P(ExtendedChainCut, EveryCutEndsInAWholeChainAtTheAnsweredPlace) {
  const ChainCutCase& c = GetParam();
  const std::string counted = Fresh("count.img"), list = m_dir.File("writes.txt");
  const testrig::RunResult whole = enginerun::EngineDriver(counted, m_dir.File("count-eng"), {"-k", "0", "-l", list, m_script});
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  ASSERT_NO_FATAL_FAILURE(ExpectWhole(counted, kAtNew));
  int total = 0;
  const std::vector<int> cuts = enginerun::RestartCuts(list, 2, 2, 8, &total);
  ASSERT_GT(total, 2 * kInstallWrites);
  bool finishedAllTheSame = false;
  for (const int cut : cuts) {
    SCOPED_TRACE("power cut at write " + std::to_string(cut) + " of " + std::to_string(total));
    const std::string image = Fresh("cut.img"), engine = m_dir.File("eng");
    std::filesystem::remove_all(engine);
    const testrig::RunResult killed = enginerun::EngineDriver(image, engine, {"-k", std::to_string(cut), m_script});
    ASSERT_EQ(killed.status, 128 + 9) << killed.out << killed.err;
    const bool pending = testrig::ReadRange(image, 440, 4) == "Kvrt";
    const testrig::RunResult next = enginerun::EngineDriver(image, engine, {m_answer});
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    ASSERT_EQ(pending, cut > kInstallWrites);
    EXPECT_EQ(testrig::ReadFile(engine + "/vxlog.txt").find("was not finished"), std::string::npos);
    // Declined, the log says whether the move was dropped (only while no
    // logical had been moved) or finished all the same.
    const int says = enginerun::DeclinedSays(engine);
    if (c.answer == 0 && pending) {
      EXPECT_TRUE(says == 0 || says == 1) << testrig::ReadFile(engine + "/vxlog.txt");
      finishedAllTheSame = finishedAllTheSame || says == 1;
    } else {
      EXPECT_EQ(says, -1) << testrig::ReadFile(engine + "/vxlog.txt");
    }
    ASSERT_NO_FATAL_FAILURE(ExpectWhole(image, !pending || says == 0 ? kAtOld : kAtNew));
    if (HasFailure()) return;
  }
  if (c.answer == 0) EXPECT_TRUE(finishedAllTheSame) << "no cut came after a logical was moved";
}

INSTANTIATE_TEST_SUITE_P(Chains, ExtendedChainCut, ::testing::ValuesIn(kChainCutCases),
                         [](const ::testing::TestParamInfo<ChainCutCase>& i) { return std::string(i.param.name); });

}  // namespace
