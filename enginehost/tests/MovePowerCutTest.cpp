// Power cuts during partition moves, as a real one happens: engine_driver,
// the whole engine, moves a populated volume (overlapping its old place, to
// the left and to the right) and is killed by SIGKILL at a chosen disk write,
// so nothing it held in memory survives; then a new engine_driver process,
// which knows only the disk image and the engine folder, starts (plainly, or
// with the restart flag as the program starts after a reboot) and must
// finish the move; each cut is resumed both ways, from two copies of what it
// left. At cuts spread over the job's stages (its restart record
// being installed, the data chunks, the boot sector, the table and the
// record's removal) the table passes sfdisk --verify and names the new
// place (or the old one when the cut came before anything was written), the
// volume passes its real checker there with every file, and no restart
// program is left in sector 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "enginehost/tests/EngineDriverRun.h"
#include "enginehost/tests/MoveVolumes.h"

namespace {

using testrig::Fs;
using testrig::PartSpan;

struct CutCase {
  const char* name;
  const movecut::Volume* volume;
  std::int64_t shift;  // sectors; every move overlaps its old place
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// Each move's cuts are shared out over this many tests, so each stays short.
constexpr int kShards = 2;

// The ext3 and FAT32 volumes move farther than one chunk of the mover, the
// NTFS volume less, so each chunk lands on the source of the one before.
constexpr CutCase kCutCases[] = {
    {"Ext3Left", &movecut::kExt3, -12288}, {"Ext3Right", &movecut::kExt3, 12288},
    {"Fat32Left", &movecut::kFat32, -12288}, {"Fat32Right", &movecut::kFat32, 12288},
    {"NtfsLeft", &movecut::kNtfs, -3000}, {"NtfsRight", &movecut::kNtfs, 3000},
};

// The writes of restart support's installation (the saved master boot
// record, the record, the restart program in sector 0): a cut at one of
// them leaves the volume where it was.
constexpr int kMoveInstallWrites = 3;

class MovePowerCut : public ::testing::TestWithParam<std::tuple<CutCase, int>> {
 protected:
  // The move, queued on a step and applied, unattended.
  std::string MoveScript(const PartSpan& to) const {
    return enginerun::QueueOnFirstPartition("act 513 step=$step len=181 u64@4=" + std::to_string(to.start) +
                                            " u64@12=" + std::to_string(to.sectors) + " u32@20=$part");
  }

  testrig::RunResult Driver(const std::string& image, const std::string& engine,
                            const std::vector<std::string>& args) {
    return enginerun::EngineDriver(image, engine, args);
  }

  // The volume's table entry, checker and files at `at`, and sector 0 free
  // of the restart program.
  void ExpectWholeVolume(const std::string& image, const PartSpan& at) {
    const movecut::Volume& v = *std::get<0>(GetParam()).volume;
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
    EXPECT_NE(testrig::ReadRange(image, 440, 4), "Kvrt") << "the restart program still stands in sector 0";
    EXPECT_TRUE(testrig::CheckPartition(image, at, v.fs, &report)) << report;
    std::map<std::string, std::string> files;
    ASSERT_TRUE(testrig::VolumeManifest(image, v.fs, &files, at.offset()));
    EXPECT_EQ(testrig::ManifestDifference(files, m_expected), "");
  }

  testrig::TempDir m_dir;
  std::map<std::string, std::string> m_expected;
};

TEST_P(MovePowerCut, EveryCutIsFinishedByANewProcess) {
  const CutCase& c = std::get<0>(GetParam());
  const int shard = std::get<1>(GetParam());
  const movecut::Volume& v = *c.volume;
  ZREQUIRE_TOOL("sfdisk");
  m_expected = testrig::ManifestOfFiles(movecut::Files(v.fileBytes), v.fs);
  const PartSpan from = movecut::Span(v);
  const PartSpan to{static_cast<std::uint64_t>(static_cast<std::int64_t>(from.start) + c.shift), from.sectors,
                    from.type};
  const std::string engine = m_dir.File("eng");
  const std::string script = m_dir.File("move.txt"), resume = m_dir.File("resume.txt");
  testrig::WriteFile(script, MoveScript(to));
  testrig::WriteFile(resume, "");

  // The whole move once, for its number of disk writes.
  std::string work = testrig::PrivateCopy(v.fixture, m_dir, "work.img");
  ASSERT_FALSE(work.empty());
  const testrig::RunResult whole = Driver(work, engine, {"-k", "0", script});
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const std::size_t at = whole.out.find("disk writes ");
  ASSERT_NE(at, std::string::npos) << whole.out;
  const int writes = std::stoi(whole.out.substr(at + 12));
  ASSERT_GT(writes, 12) << whole.out;
  ASSERT_EQ(testrig::ListPartitions(work).size(), 1u);
  EXPECT_EQ(testrig::ListPartitions(work)[0].start, to.start);
  if (shard == 0) ExpectWholeVolume(work, to);

  // Ten cuts: in the installation, spread over the data, and in the last
  // writes (boot sector, table, the record's removal); this test's share.
  std::set<int> all = {kMoveInstallWrites - 1, writes - 1, writes};
  for (int k = 0; k <= 6; ++k) all.insert(kMoveInstallWrites + 1 + (writes - kMoveInstallWrites - 4) * k / 6);
  std::vector<int> cuts;
  for (int n : all)
    if (static_cast<int>(std::distance(all.begin(), all.find(n))) % kShards == shard) cuts.push_back(n);
  for (int n : cuts) {
    std::filesystem::remove_all(engine);
    ASSERT_FALSE(testrig::PrivateCopy(v.fixture, m_dir, "work.img").empty());
    const testrig::RunResult cut = Driver(work, engine, {"-k", std::to_string(n), script});
    ASSERT_EQ(cut.status, 128 + 9) << "the process was to die at write " << n << "\n" << cut.out << cut.err;
    // What the cut left, disk and engine folder, once more for the restart
    // start; the plain start resumes the original.
    const std::string image = m_dir.File("cut.img"), folder = m_dir.File("cut-eng");
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(testrig::CopySparse(work, image));
    ASSERT_TRUE(testrig::CopySparse(engine, folder));
    for (const bool restartFlag : {false, true}) {
      SCOPED_TRACE("power cut at write " + std::to_string(n) + " of " + std::to_string(writes) +
                   (restartFlag ? ", resumed by a restart start" : ", resumed by a plain start"));
      const std::string& disk = restartFlag ? image : work;
      const testrig::RunResult next =
          restartFlag ? Driver(image, folder, {"-f", "1", resume}) : Driver(work, engine, {resume});
      EXPECT_EQ(next.status, 0) << next.out << next.err;
      // The interrupted move is finished whatever the start was asked for;
      // a restart start then says it found no restart.log.
      EXPECT_NE(next.out.find(restartFlag ? "start -> 73729" : "start -> 0"), std::string::npos) << next.out;
      // Both starts finish the job from one record: where they leave the
      // same bytes, the plain start's checks hold for this one too.
      if (restartFlag && testrig::RunTool({"cmp", "-s", image, work}).ok()) continue;
      const auto parts = testrig::ListPartitions(disk);
      ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(disk);
      const bool moved = parts[0].start == to.start;
      EXPECT_TRUE(moved || n <= kMoveInstallWrites) << "the move was not finished\n" << testrig::SfdiskDump(disk);
      if (!moved) {
        EXPECT_EQ(parts[0].start, from.start) << testrig::SfdiskDump(disk);
      }
      EXPECT_EQ(parts[0].sectors, from.sectors);
      ExpectWholeVolume(disk, moved ? to : from);
    }
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Moves, MovePowerCut, ::testing::Combine(::testing::ValuesIn(kCutCases), ::testing::Range(0, kShards)),
                         [](const ::testing::TestParamInfo<std::tuple<CutCase, int>>& i) {
                           return std::string(std::get<0>(i.param).name) + "_" + std::to_string(std::get<1>(i.param));
                         });

}  // namespace
