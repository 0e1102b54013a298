// Power cuts half way through the data a shrink moves: engine_driver, the
// whole engine, shrinks a populated volume whose files (of like sizes, or a
// mixed tree) lie behind the place of a deleted filler to 70 % of its size
// (queued and applied, restart support around it), and is killed by
// SIGKILL at the middle one of the writes that move data, the disk losing
// what it had not synced but that last write; then a new engine_driver
// process, which knows only the disk
// image and the engine folder, starts with the restart flag as the program
// starts after a reboot and must finish the shrink. After it the table
// passes sfdisk --verify and names the new size, sector 0 holds no restart
// program, the volume passes its real checkers at the new size (ntfsfix -n
// and ntfsresize -i -f -n, fsck.fat -n, e2fsck -fn) and holds every file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enginehost/tests/EngineDriverRun.h"
#include "enginehost/tests/ShrinkVolumes.h"

namespace shrinkcut {
void PrintTo(const Volume* v, std::ostream* os) { *os << v->fixture; }
}  // namespace shrinkcut

namespace {

using testrig::Fs;
using testrig::PartSpan;


// A write that moves data: a request of 64 KiB or more below the new end,
// past the volume's first MiB (a shrink writes its records, its tables and
// its directories in smaller pieces or there).
bool MovesData(std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t start = shrinkcut::kStart * testrig::kSector;
  return length >= 65536 && offset >= start + (1u << 20) && offset + length <= start + shrinkcut::kNewSectors * testrig::kSector;
}

// The numbers of the data-moving writes of a write list (engine_driver -l).
std::vector<int> MovingWrites(const std::string& list) {
  std::vector<int> moving;
  std::ifstream in(list);
  int n = 0;
  std::uint64_t offset = 0, length = 0;
  while (in >> n >> offset >> length)
    if (MovesData(offset, length)) moving.push_back(n);
  return moving;
}

class ShrinkPowerCut : public ::testing::TestWithParam<const shrinkcut::Volume*> {
 protected:
  testrig::RunResult Driver(const std::string& image, const std::string& engine,
                            const std::vector<std::string>& args) {
    return enginerun::EngineDriver(image, engine, args);
  }

  // The table, sector 0, the checkers and the files after the shrink.
  void ExpectShrunk(const std::string& image) {
    const shrinkcut::Volume& v = *GetParam();
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
    const std::vector<PartSpan> parts = testrig::ListPartitions(image);
    ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(image);
    EXPECT_EQ(parts[0].start, shrinkcut::kStart);
    EXPECT_EQ(parts[0].sectors, shrinkcut::kNewSectors) << "the shrink was not finished";
    EXPECT_NE(testrig::ReadRange(image, 440, 4), "Kvrt") << "the restart program still stands in sector 0";
    testrig::TempDir tmp;
    const std::string volume = tmp.File("volume");
    testrig::ExtractPartition(image, shrinkcut::Span(shrinkcut::kNewSectors, v), volume);
    EXPECT_TRUE(testrig::CheckFs(volume, v.fs, &report)) << report;
    if (v.fs == Fs::kNtfs) {
      const testrig::RunResult r = testrig::RunTool({"ntfsresize", "-i", "-f", "-n", volume});
      EXPECT_TRUE(r.ok()) << r.out << r.err;
    }
    std::map<std::string, std::string> files;
    ASSERT_TRUE(testrig::VolumeManifest(volume, v.fs, &files));
    EXPECT_EQ(testrig::ManifestDifference(files, testrig::ManifestOfFiles(shrinkcut::Files(v), v.fs)), "");
  }

  testrig::TempDir m_dir;
};

TEST_P(ShrinkPowerCut, ACutHalfWayThroughTheMoveIsFinishedByANewProcess) {
  const shrinkcut::Volume& v = *GetParam();
  ZREQUIRE_TOOL("sfdisk");
  if (v.fs == Fs::kNtfs) {
    ZREQUIRE_TOOL("ntfsresize");
    ZREQUIRE_FACILITY(testrig::Facility::kFuse);
  }
  const std::string engine = m_dir.File("eng"), list = m_dir.File("writes.txt");
  const std::string script = m_dir.File("shrink.txt"), resume = m_dir.File("resume.txt");
  testrig::WriteFile(script, enginerun::QueueOnFirstPartition(
                                 "act 513 step=$step len=181 u64@4=" + std::to_string(shrinkcut::kStart) +
                                 " u64@12=" + std::to_string(shrinkcut::kNewSectors) + " u32@20=$part"));
  testrig::WriteFile(resume, "");

  // The whole shrink once, for its writes.
  std::string work = testrig::PrivateCopy(v.fixture, m_dir, "work.img");
  ASSERT_FALSE(work.empty());
  const testrig::RunResult whole = Driver(work, engine, {"-k", "0", "-l", list, script});
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  ExpectShrunk(work);
  const std::vector<int> moving = MovingWrites(list);
  ASSERT_GE(moving.size(), 4u) << "the shrink moved too little to be cut half way";

  const int cut = moving[moving.size() / 2];
  SCOPED_TRACE("power cut at write " + std::to_string(cut) + ", data-moving writes " + std::to_string(moving.front()) +
               " to " + std::to_string(moving.back()));
  std::filesystem::remove_all(engine);
  ASSERT_FALSE(testrig::PrivateCopy(v.fixture, m_dir, "work.img").empty());
  const testrig::RunResult killed = Driver(work, engine, {"-k", std::to_string(cut), "-u", script});
  ASSERT_EQ(killed.status, 128 + 9) << "the process was to die at that write\n" << killed.out << killed.err;
  // Cut in the middle of the job: its restart program stands in sector 0.
  ASSERT_EQ(testrig::ReadRange(work, 440, 4), "Kvrt");
  const testrig::RunResult next = Driver(work, engine, {"-f", "1", resume});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  ExpectShrunk(work);
}

std::string FsName(const ::testing::TestParamInfo<const shrinkcut::Volume*>& i) {
  const std::string name = i.param->fixture;
  return name.substr(name.find('-') + 1);
}

INSTANTIATE_TEST_SUITE_P(Shrinks, ShrinkPowerCut, ::testing::ValuesIn(shrinkcut::kVolumes), FsName);
// The mixed trees, files of every size from empty up in several folders.
INSTANTIATE_TEST_SUITE_P(MixedTrees, ShrinkPowerCut, ::testing::ValuesIn(shrinkcut::kMixedVolumes), FsName);

}  // namespace
