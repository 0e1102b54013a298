// Defragmentation (519) through engine_driver, the whole engine, of an NTFS
// volume that mkntfs made and ntfs-3g filled so that a 100 MiB file lies
// in some 140 runs among 250 files of 256 KiB and no free run holds it:
// with the driver's defragmenter (no flags) and with the engine's (0x800)
// the large file ends in at most two runs, no file in more runs than it
// had (one fiwalk listing before and after), ntfsfix -n and ntfsresize -i
// -f -n accept the volume and one read-only ntfs-3g mount shows every file
// as it was. A power cut by SIGKILL at three writes spread over each run,
// the disk losing what it had not synced but the last write before the cut,
// then a new engine_driver started with the restart flag, knowing only the
// disk and the engine folder: the same at every cut, with the job taken up
// to its end. The same for the engine's $MFT move alone (0x400), after which
// $MFT lies in one run, its mirror and both boot sectors naming it. The
// engine's $MFT stage hands its restart support on to its files pass: a
// cut at every write between the two is taken up to the end of both, the
// files laid out as the uncut run lays them. The engine's also packs a
// file larger than the free space, on a volume where it lies in a few
// runs among files that were written, every second one
// deleted, before it, and on one whose free space is a third of it in holes
// of 8 KiB: after it, and after every cut, the used clusters lie packed
// from the start and the free space in one piece behind them (one blkls
// listing). The driver's leaves such a file as it was, making the others
// one run each; the analysis alone (0x1000) writes nothing there. A cut
// before the record names the job's first step starts the job over at the
// next start, its report asked again: answered 0, the volume stays as it
// was and sector 0 is given back; answered 1, the job runs to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "enginehost/tests/EngineDriverRun.h"
#include "tests/fixtures/Fixtures.h"

namespace {

struct Defragmenter {
  const char* name;
  std::uint32_t flags;  // of the request: none for the driver's, 0x800 for the engine's, 0x400 its $MFT alone
  const char* contiguous;  // a file that ends in one or two runs
  const char* fixture = "ntfs-scattered";
};
constexpr Defragmenter kDefragmenters[] = {
    {"Driver", 0, "large.bin"}, {"Engine", 0x800, "large.bin"}, {"EngineMft", 0x400, "$MFT"}};
// The engine's with a file larger than the free space.
constexpr Defragmenter kLargerThanFree[] = {{"Refilled", 0x800, "FRAG/BIG.BIN", "ntfs-refilled"},
                                            {"Tight", 0x800, "large.bin", "ntfs-scattered-tight"}};

void PrintTo(const Defragmenter& d, std::ostream* os) { *os << d.name; }

// The writes of restart support's installation (the saved master boot
// record, the record, the restart program in sector 0).
constexpr int kDefragInstallWrites = 3;

// The partition every fixture disk holds.
const testrig::PartSpan kPart{2048, 0, "7"};

testrig::PartSpan PartOf(const std::string& image) {
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
  EXPECT_EQ(parts.size(), 1u) << testrig::SfdiskDump(image);
  return parts.empty() ? kPart : parts[0];
}

// Each allocated file's runs in one fiwalk listing of the disk.
std::map<std::string, int> Runs(const std::string& image, const testrig::TempDir& dir) {
  std::map<std::string, int> out;
  for (const auto& [name, runs] : testrig::FileRunsOf(image, dir)) out[name] = static_cast<int>(runs.size());
  return out;
}

// The partition's clusters as one blkls listing gives them: runs of used
// (true) and free clusters from the first on, with their lengths.
std::vector<std::pair<bool, std::uint64_t>> ClusterRuns(const std::string& image, const testrig::PartSpan& part) {
  const testrig::RunResult r = testrig::RunTool({"blkls", "-l", "-e", "-o", std::to_string(part.start), image});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<bool, std::uint64_t>> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const std::size_t bar = line.find('|');
    if (bar == std::string::npos || line[0] < '0' || line[0] > '9') continue;
    const bool used = line.substr(bar + 1) == "a";
    if (out.empty() || out.back().first != used)
      out.push_back({used, 1});
    else
      ++out.back().second;
  }
  return out;
}

std::uint64_t FreeClusters(const std::vector<std::pair<bool, std::uint64_t>>& runs) {
  std::uint64_t n = 0;
  for (const auto& [used, length] : runs) n += used ? 0 : length;
  return n;
}

class DefragPowerCut : public ::testing::TestWithParam<Defragmenter> {
 protected:
  // The request queued on a step and applied, unattended.
  std::string Script(std::uint32_t also = 0) const { return ScriptOf(GetParam().flags | also); }
  static std::string ScriptOf(std::uint32_t flags) {
    return enginerun::QueueOnFirstPartition("act 519 step=$step len=168 u32@156=$part u32@160=" +
                                            std::to_string(flags));
  }

  testrig::RunResult Driver(const std::string& image, const std::string& engine,
                            const std::vector<std::string>& args) {
    return enginerun::EngineDriver(image, engine, args);
  }

  // The fixture's files and runs, and the script files.
  void SetUpFixture(const std::string& fixture) {
    m_fixture = fixture;
    const std::string image = testrig::SharedImage(fixture);
    ASSERT_FALSE(image.empty());
    m_part = PartOf(image);
    m_listing = testrig::FileRunsOf(image, m_dir);
    for (const auto& [name, runs] : m_listing) m_runs[name] = static_cast<int>(runs.size());
    ASSERT_TRUE(testrig::VolumeManifest(image, testrig::Fs::kNtfs, &m_files, m_part.offset()));
    testrig::WriteFile(m_dir.File("defrag.txt"), Script());
    testrig::WriteFile(m_dir.File("resume.txt"), "");
  }

  // The checkers' judgement of the partition and every file by one
  // read-only mount; the runs by one listing, none in more than before.
  std::map<std::string, int> ExpectSound(const std::string& image) {
    const std::string volume = m_dir.File("volume.vol");
    testrig::ExtractPartition(image, m_part, volume);
    std::string report;
    EXPECT_TRUE(testrig::CheckNtfsClusters(volume, &report)) << report;
    std::map<std::string, std::string> files;
    EXPECT_TRUE(testrig::VolumeManifest(volume, testrig::Fs::kNtfs, &files));
    EXPECT_EQ(testrig::ManifestDifference(m_files, files), "");
    std::filesystem::remove(volume);
    const std::map<std::string, int> runs = Runs(image, m_dir);
    for (const auto& [name, n] : runs) {
      const auto was = m_runs.find(name);
      if (was != m_runs.end() && name[0] != '$') {
        EXPECT_LE(n, std::max(was->second, 1)) << name;
      }
    }
    return runs;
  }

  // The engine's files pass leaves the used clusters packed from the
  // start, the free space in one piece behind them.
  void ExpectPacked(const std::string& image) {
    if (!(GetParam().flags & 0x800)) return;
    const std::vector<std::pair<bool, std::uint64_t>> runs = ClusterRuns(image, m_part);
    EXPECT_TRUE(runs.size() == 2 && runs[0].first) << runs.size() << " runs of used and free clusters";
  }

  // A run of the script that counts its disk writes (-k 0): their number,
  // -1 when the run failed.
  int CountedWrites(const std::string& work, const std::string& engine, const std::string& script) {
    const testrig::RunResult r = Driver(work, engine, {"-k", "0", script});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::size_t at = r.out.find("disk writes ");
    EXPECT_NE(at, std::string::npos) << r.out;
    return r.status == 0 && at != std::string::npos ? std::stoi(r.out.substr(at + 12)) : -1;
  }

  // The fixture afresh, the job cut at write `cut` (the disk losing what
  // it had not synced but the last write) and a new start taking it up:
  // no restart program is left, and the checkers' judgement (ExpectSound).
  std::map<std::string, int> CutAndTakeUp(const std::string& work, const std::string& engine, int cut) {
    std::filesystem::remove_all(engine);
    if (testrig::PrivateCopy(m_fixture, m_dir, "work.img").empty()) return {};
    const testrig::RunResult killed =
        Driver(work, engine, {"-k", std::to_string(cut), "-u", m_dir.File("defrag.txt")});
    EXPECT_EQ(killed.status, 128 + 9) << "the process was to die at that write\n" << killed.out << killed.err;
    if (killed.status != 128 + 9) return {};
    const testrig::RunResult next = Driver(work, engine, {"-f", "1", m_dir.File("resume.txt")});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_NE(testrig::ReadRange(work, 440, 4), "Kvrt") << "the restart program still stands in sector 0";
    return ExpectSound(work);
  }

  // The whole job once, for its number of disk writes, then cut at three
  // writes spread over what follows the restart support's installation (a
  // cut among its writes leaves the volume as it was, nothing to take up)
  // and taken up: every time `contiguous` ends in at most two runs and
  // the volume is packed (ExpectPacked).
  void WholeAndCut(const std::string& contiguous) {
    const std::string engine = m_dir.File("eng");
    std::string work = testrig::PrivateCopy(m_fixture, m_dir, "work.img");
    ASSERT_FALSE(work.empty());
    const int writes = CountedWrites(work, engine, m_dir.File("defrag.txt"));
    ASSERT_GT(writes, 10);
    std::map<std::string, int> runs = ExpectSound(work);
    EXPECT_LE(runs[contiguous], 2);
    ExpectPacked(work);
    std::vector<int> cuts = {kDefragInstallWrites + (writes - kDefragInstallWrites) / 3,
                             kDefragInstallWrites + (writes - kDefragInstallWrites) * 2 / 3, writes - 1};
    // The engine's files pass puts $MFT into one run first, as the job of
    // its own that 0x400 asks for: a cut in the middle of its writes too.
    if (GetParam().flags == 0x800) {
      ASSERT_FALSE(testrig::PrivateCopy(m_fixture, m_dir, "work.img").empty());
      testrig::WriteFile(m_dir.File("mft.txt"), ScriptOf(0x400));
      const int stage = CountedWrites(work, engine, m_dir.File("mft.txt"));
      ASSERT_GE(stage, 0);
      if (stage > kDefragInstallWrites + 2) cuts.push_back((kDefragInstallWrites + 1 + stage) / 2);
    }
    for (const int cut : cuts) {
      SCOPED_TRACE("power cut at write " + std::to_string(cut) + " of " + std::to_string(writes));
      runs = CutAndTakeUp(work, engine, cut);
      ASSERT_FALSE(HasFatalFailure());
      EXPECT_LE(runs[contiguous], 2) << "the defragmentation was not taken up to its end";
      ExpectPacked(work);
      if (HasFailure()) break;
    }
  }

  testrig::TempDir m_dir;
  std::string m_fixture;
  testrig::PartSpan m_part = kPart;
  std::map<std::string, testrig::ByteRuns> m_listing;  // of the fixture
  std::map<std::string, int> m_runs;
  std::map<std::string, std::string> m_files;
};

TEST_P(DefragPowerCut, TheLargeFileEndsInOneRunAfterEveryCut) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_TOOL("blkls");
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  ASSERT_NO_FATAL_FAILURE(SetUpFixture(GetParam().fixture));
  ASSERT_GT(m_runs["large.bin"], 100) << "the fixture's large file is not fragmented";
  ASSERT_GT(m_runs["medium/one.bin"], 10);
  ASSERT_GT(m_runs["$MFT"], 10);
  WholeAndCut(GetParam().contiguous);
}

// A file larger than the free space is packed like any other.
class DefragLargerThanFree : public DefragPowerCut {};

TEST_P(DefragLargerThanFree, TheFileEndsInOneRunAfterEveryCut) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_TOOL("blkls");
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  ASSERT_NO_FATAL_FAILURE(SetUpFixture(GetParam().fixture));
  const std::string name = GetParam().contiguous;
  ASSERT_GT(m_runs[name], 5) << "the fixture's large file is not fragmented";
  std::uint64_t bytes = 0;
  for (const auto& [offset, length] : m_listing.at(name)) bytes += length;
  ASSERT_GT(bytes, FreeClusters(ClusterRuns(testrig::SharedImage(m_fixture), m_part)) * 4096)
      << "the free space holds the fixture's large file";
  WholeAndCut(name);
}

// The free space is a third of the large file: the two files in its way
// end in one run each; the driver's leaves the large one as it was, the
// engine's packs it too and names no file as left fragmented.
class DefragTightVolume : public DefragPowerCut {};

TEST_P(DefragTightVolume, AFileLargerThanTheFreeSpaceIsPackedByTheEngineOnly) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  ASSERT_NO_FATAL_FAILURE(SetUpFixture("ntfs-scattered-tight"));
  ASSERT_GT(m_runs["medium/one.bin"], 10);
  const std::string engine = m_dir.File("eng");
  const std::string work = testrig::PrivateCopy(m_fixture, m_dir, "tight.img");
  ASSERT_FALSE(work.empty());
  // The analysis alone (0x1000) writes nothing.
  const std::string untouched = testrig::Sha256(work);
  testrig::WriteFile(m_dir.File("analyse.txt"), Script(0x1000));
  const testrig::RunResult a = Driver(work, engine, {m_dir.File("analyse.txt")});
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_EQ(testrig::Sha256(work), untouched) << "the analysis wrote to the disk";
  const std::string log = engine + "/vxlog.txt";
  const std::uint64_t analysed = std::filesystem::file_size(log);
  const testrig::RunResult r = Driver(work, engine, {m_dir.File("defrag.txt")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::map<std::string, int> runs = ExpectSound(work);
  EXPECT_EQ(runs.at("medium/one.bin"), 1);
  EXPECT_EQ(runs.at("medium/two.bin"), 1);
  if (GetParam().flags & 0x800) {
    EXPECT_LE(runs.at("large.bin"), 2);
    // (The analysis alone ran before $MFT was put into one run.)
    const std::string moves = testrig::ReadRange(log, analysed, std::filesystem::file_size(log) - analysed);
    EXPECT_EQ(moves.find("\" stays in "), std::string::npos) << moves;
  } else {
    EXPECT_EQ(runs.at("large.bin"), m_runs.at("large.bin"));
  }
}

// The engine's files pass takes restart support over from its $MFT stage:
// a cut at every write from the stage's last switch of the boot sectors
// to the files pass's first moves (their number is that of the $MFT job
// of its own, which ends as the stage does) is taken up to the end of
// both, the files packed as the uncut run packs them.
class DefragHandOver : public DefragPowerCut {};

TEST_P(DefragHandOver, ACutBetweenTheMftStageAndTheFilesPassIsTakenUpToTheEnd) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_TOOL("blkls");
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  ASSERT_NO_FATAL_FAILURE(SetUpFixture("ntfs-scattered"));
  ASSERT_GT(m_runs["$MFT"], 10) << "the fixture's $MFT lies in one run already";
  const std::string engine = m_dir.File("eng");
  std::string work = testrig::PrivateCopy(m_fixture, m_dir, "work.img");
  ASSERT_FALSE(work.empty());
  testrig::WriteFile(m_dir.File("mft.txt"), ScriptOf(0x400));
  // The $MFT job's last write takes its restart support away; the one
  // before it is the backup boot sector's.
  const int stage = CountedWrites(work, engine, m_dir.File("mft.txt"));
  ASSERT_GT(stage, kDefragInstallWrites + 3);
  std::filesystem::remove_all(engine);
  ASSERT_FALSE(testrig::PrivateCopy(m_fixture, m_dir, "work.img").empty());
  ASSERT_GT(CountedWrites(work, engine, m_dir.File("defrag.txt")), stage);
  ExpectSound(work);
  ExpectPacked(work);
  const std::map<std::string, testrig::ByteRuns> uncut = testrig::FileRunsOf(work, m_dir);
  for (int cut = stage - 1; cut <= stage + kDefragInstallWrites + 1; ++cut) {
    SCOPED_TRACE("power cut at write " + std::to_string(cut) + ", the $MFT job ending at write " +
                 std::to_string(stage));
    std::map<std::string, int> runs = CutAndTakeUp(work, engine, cut);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(runs["$MFT"], 1);
    EXPECT_LE(runs["large.bin"], 2) << "the files were not defragmented";
    ExpectPacked(work);
    EXPECT_TRUE(testrig::FileRunsOf(work, m_dir) == uncut) << "the files lie otherwise than the uncut run left them";
    if (HasFailure()) break;
  }
}

// A cut at the write that records the job's first step (the one after
// restart support's installation) leaves a record that names no step: the
// job starts over at the next start and asks its report question again
// (the $MFT stage too, which starts over as the whole defragmentation).
// Answered 0, the job ends with the volume as it was and the restart
// program gone from sector 0, the log saying why; answered 1, it runs to
// its end.
class DefragStartsOver : public DefragPowerCut {};

TEST_P(DefragStartsOver, EitherAnswerToTheReportAfterACutBeforeTheFirstStepEndsTheJob) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_TOOL("blkls");
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  ASSERT_NO_FATAL_FAILURE(SetUpFixture(GetParam().fixture));
  const std::string engine = m_dir.File("eng");
  const std::string work = m_dir.File("work.img");
  const std::string fixture = testrig::SharedImage(m_fixture);
  const std::uint64_t volumeBytes = std::uint64_t{m_part.sectors} * 512;
  const std::string volume = testrig::Sha256(fixture, m_part.offset(), volumeBytes);
  const std::string mbr = testrig::Sha256(fixture, 0, 512);
  for (const int answer : {0, 1}) {
    SCOPED_TRACE("the report answered " + std::to_string(answer));
    testrig::WriteFile(m_dir.File("resume.txt"), "answer 53 " + std::to_string(answer) + "\n");
    const std::map<std::string, int> runs = CutAndTakeUp(work, engine, kDefragInstallWrites + 1);
    ASSERT_FALSE(HasFatalFailure());
    const std::string log = testrig::ReadRange(engine + "/vxlog.txt", 0, std::filesystem::file_size(engine + "/vxlog.txt"));
    if (answer == 0) {
      EXPECT_EQ(testrig::Sha256(work, m_part.offset(), volumeBytes), volume) << "the volume was changed";
      EXPECT_EQ(testrig::Sha256(work, 0, 512), mbr) << "sector 0 is not the master boot record it was";
      EXPECT_NE(log.find("ends with nothing moved: the report was answered no"), std::string::npos);
    } else {
      EXPECT_LE(runs.at(GetParam().contiguous), 2) << "the defragmentation was not taken up to its end";
      ExpectPacked(work);
      EXPECT_NE(log.find("clusters moved"), std::string::npos);
    }
  }
}

std::string NameOf(const ::testing::TestParamInfo<Defragmenter>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Defragmenters, DefragPowerCut, ::testing::ValuesIn(kDefragmenters), NameOf);
// The two that move files.
INSTANTIATE_TEST_SUITE_P(Defragmenters, DefragTightVolume,
                         ::testing::Values(kDefragmenters[0], kDefragmenters[1]), NameOf);
INSTANTIATE_TEST_SUITE_P(Volumes, DefragLargerThanFree, ::testing::ValuesIn(kLargerThanFree), NameOf);
INSTANTIATE_TEST_SUITE_P(Defragmenters, DefragHandOver, ::testing::Values(kDefragmenters[1]), NameOf);
// $MFT whole already (the files pass records itself first) and in many
// runs (the $MFT stage does).
INSTANTIATE_TEST_SUITE_P(Volumes, DefragStartsOver, ::testing::Values(kLargerThanFree[0], kDefragmenters[1]), NameOf);

}  // namespace
