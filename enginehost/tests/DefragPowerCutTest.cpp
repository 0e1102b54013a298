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
// $MFT lies in one run, its mirror and both boot sectors naming it. On a
// volume whose free space cannot hold its large file the other files end
// in one run each and the large one stays as it was; the analysis alone
// (0x1000) writes nothing there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "enginehost/tests/EngineDriverRun.h"
#include "tests/fixtures/Fixtures.h"

namespace {

struct Defragmenter {
  const char* name;
  std::uint32_t flags;  // of the request: none for the driver's, 0x800 for the engine's, 0x400 its $MFT alone
  const char* contiguous;  // a file that ends in one or two runs
};
constexpr Defragmenter kDefragmenters[] = {
    {"Driver", 0, "large.bin"}, {"Engine", 0x800, "large.bin"}, {"EngineMft", 0x400, "$MFT"}};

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

class DefragPowerCut : public ::testing::TestWithParam<Defragmenter> {
 protected:
  // The request queued on a step and applied, unattended.
  std::string Script(std::uint32_t also = 0) const {
    return enginerun::QueueOnFirstPartition("act 519 step=$step len=168 u32@156=$part u32@160=" +
                                            std::to_string(GetParam().flags | also));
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
    m_runs = Runs(image, m_dir);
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
      if (was != m_runs.end() && name[0] != '$') EXPECT_LE(n, std::max(was->second, 1)) << name;
    }
    return runs;
  }

  testrig::TempDir m_dir;
  std::string m_fixture;
  testrig::PartSpan m_part = kPart;
  std::map<std::string, int> m_runs;
  std::map<std::string, std::string> m_files;
};

TEST_P(DefragPowerCut, TheLargeFileEndsInOneRunAfterEveryCut) {
  ZREQUIRE_TOOL("fiwalk");
  ZREQUIRE_TOOL("ntfsresize");
  ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  ASSERT_NO_FATAL_FAILURE(SetUpFixture("ntfs-scattered"));
  ASSERT_GT(m_runs["large.bin"], 100) << "the fixture's large file is not fragmented";
  ASSERT_GT(m_runs["medium/one.bin"], 10);
  ASSERT_GT(m_runs["$MFT"], 10);
  const std::string contiguous = GetParam().contiguous;
  const std::string engine = m_dir.File("eng");

  // The whole job once, for its number of disk writes.
  std::string work = testrig::PrivateCopy(m_fixture, m_dir, "work.img");
  ASSERT_FALSE(work.empty());
  const testrig::RunResult whole = Driver(work, engine, {"-k", "0", m_dir.File("defrag.txt")});
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const std::size_t at = whole.out.find("disk writes ");
  ASSERT_NE(at, std::string::npos) << whole.out;
  const int writes = std::stoi(whole.out.substr(at + 12));
  ASSERT_GT(writes, 10) << whole.out;
  std::map<std::string, int> runs = ExpectSound(work);
  EXPECT_LE(runs[contiguous], 2);

  // Three cuts spread over what follows the restart support's installation
  // (a cut among its writes leaves the volume as it was, nothing to take up).
  for (const int cut : {kDefragInstallWrites + (writes - kDefragInstallWrites) / 3, kDefragInstallWrites + (writes - kDefragInstallWrites) * 2 / 3,
                        writes - 1}) {
    SCOPED_TRACE("power cut at write " + std::to_string(cut) + " of " + std::to_string(writes));
    std::filesystem::remove_all(engine);
    ASSERT_FALSE(testrig::PrivateCopy(m_fixture, m_dir, "work.img").empty());
    const testrig::RunResult killed =
        Driver(work, engine, {"-k", std::to_string(cut), "-u", m_dir.File("defrag.txt")});
    ASSERT_EQ(killed.status, 128 + 9) << "the process was to die at that write\n" << killed.out << killed.err;
    const testrig::RunResult next = Driver(work, engine, {"-f", "1", m_dir.File("resume.txt")});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_NE(testrig::ReadRange(work, 440, 4), "Kvrt") << "the restart program still stands in sector 0";
    runs = ExpectSound(work);
    EXPECT_LE(runs[contiguous], 2) << "the defragmentation was not taken up to its end";
    if (HasFailure()) break;
  }
}

// The free space is a third of the large file: the two files in its way
// end in one run each, the large one keeps its runs.
class DefragTightVolume : public DefragPowerCut {};

TEST_P(DefragTightVolume, AFileLargerThanTheFreeSpaceStaysAsItIs) {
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
  const testrig::RunResult r = Driver(work, engine, {m_dir.File("defrag.txt")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::map<std::string, int> runs = ExpectSound(work);
  EXPECT_EQ(runs.at("medium/one.bin"), 1);
  EXPECT_EQ(runs.at("medium/two.bin"), 1);
  EXPECT_EQ(runs.at("large.bin"), m_runs.at("large.bin"));
  if (GetParam().flags & 0x800) {
    // The engine's log names it and why.
    const std::string log = testrig::ReadRange(engine + "/vxlog.txt", 0, std::filesystem::file_size(engine + "/vxlog.txt"));
    const std::size_t named = log.find("\\large.bin\" stays in ");
    ASSERT_NE(named, std::string::npos) << log;
    const std::string line = log.substr(named, log.find('\n', named) - named);
    EXPECT_NE(line.find("fragments: the free space cannot hold it"), std::string::npos) << line;
  }
}

std::string NameOf(const ::testing::TestParamInfo<Defragmenter>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Defragmenters, DefragPowerCut, ::testing::ValuesIn(kDefragmenters), NameOf);
// The two that move files.
INSTANTIATE_TEST_SUITE_P(Defragmenters, DefragTightVolume,
                         ::testing::Values(kDefragmenters[0], kDefragmenters[1]), NameOf);

}  // namespace
