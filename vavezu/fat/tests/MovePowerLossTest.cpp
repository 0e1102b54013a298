// Power losses during an overlapping partition move asked through the
// engine's entry (a step with the move, then its apply), with the core's
// restart services registered: the disk drops every write from the n-th on,
// the engine starts again over what the disk kept, and the move is finished
// from the restart record. For the first and last writes of the move (its
// record, the table) and points spread over its copying, in both
// directions, on FAT32 and ext3: the table passes sfdisk --verify, the
// volume passes its checker and every file is byte for byte the original.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include "bio/DiskDescription.h"
#include "bio/TestDisks.h"
#include "engine/core/Progress.h"
#include "engine/core/Step.h"
#include "engine/core/tests/EngineFixture.h"
#include "engine/model/HardDisk.h"
#include "engine/model/Pc.h"
#include "vavezu/core/CoreState.h"
#include "vavezu/fat/FatRestartServices.h"
#include "vavezu/core/Restart.h"
#include "vavezu/core/tests/MoverVolumes.h"

namespace {

using testrig::Fs;
using testrig::PartSpan;

int AnswerYes(int, int) { return 1; }


struct MoveCase {
  const char* name;
  Fs fs;
  std::uint64_t sectors;
  std::int64_t shift;  // sectors; the move overlaps its old place
  // The volume lies at sector 20480 of a 96 MiB disk, free space around it.
  PartSpan Part() const { return PartSpan{20480, sectors, movertest::TypeOf(fs)}; }
  PartSpan Moved() const {
    return PartSpan{static_cast<std::uint64_t>(20480 + shift), sectors, movertest::TypeOf(fs)};
  }
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class MovePowerLoss : public EngineTest, public ::testing::WithParamInterface<MoveCase> {
 protected:
  void SetUp() override { bio::SetCmos(&m_cmos); }
  void TearDown() override {
    EngineTest::TearDown();
    bio::SetDiskSource(nullptr);
    SetRestartServices(nullptr);
    SetFsMessageSink(nullptr);
    SetFsQuestionFunc(nullptr);
    SetCritAnsHandler(nullptr);
    RestartForgetState();
    bio::SetCmos(nullptr);
  }

  // Starts the engine over the image, behind a disk that loses power at
  // write `crashAt` (0: never).
  void Boot(const std::string& image, int crashAt) {
    m_source = std::make_unique<bio::CTestDiskSource>();
    std::shared_ptr<bio::IDiskDevice> dev(bio::CFdDiskDevice::Open(image).release());
    ASSERT_TRUE(dev) << image;
    m_disk = std::make_shared<bio::CFaultyDisk>(dev);
    if (crashAt) m_disk->CrashAtWrite(crashAt);
    m_source->Add("disk0", m_disk);
    bio::SetDiskSource(m_source.get());
    RegisterFatRestartServices();
    SetCritAnsHandler(AnswerYes);
    ::mkdir(EngineFolder().c_str(), 0700);
    std::string module = EngineFolder() + "/./.";
    ASSERT_EQ(stubAct(0, 528, module.data(), 0), 0u);
    ASSERT_EQ(InitEngine(0), 0u);
    m_running = true;
    std::uint8_t mode[4] = {2, 0, 0, 0};  // unattended: questions are answered yes
    ASSERT_EQ(stubAct(0, 524, mode, 4), 0u);
  }

  // A power loss: the engine, the block layer and the core forget all but
  // what the disk and the CMOS kept.
  void PowerLoss() {
    StopEngine();
    m_running = false;
    CloseBlockDevices();
    bio::SetDiskSource(nullptr);
    m_source.reset();
    m_disk.reset();
    RestartForgetState();
  }

  // The move through the entry: a step with it, then the step's apply.
  EngineError MoveThroughStubAct(const PartSpan& part, std::int64_t shift) {
    std::uint8_t open[4] = {};
    EXPECT_EQ(stubAct(0, 258, open, 4), 0u);
    const std::uint32_t step = zbits::GetLE32(open);
    CPartitionBase* p = ResolveStep(step)->GetPc()->FindDiskByIndex(0)->GetPartitionAtSector(part.start);
    EXPECT_NE(p, nullptr);
    if (!p) return zerr::kInternal;
    std::uint8_t rec[181] = {};
    zbits::PutLE64(rec + 4, static_cast<std::uint64_t>(static_cast<std::int64_t>(part.start) + shift));
    zbits::PutLE64(rec + 12, part.sectors);
    zbits::PutLE32(rec + 20, p->GetHandle());
    EXPECT_EQ(stubAct(step, 513, rec, sizeof rec), 0u);
    std::uint8_t apply[4] = {};
    return stubAct(step, 262, apply, 4);
  }

  // The files of the volume at `part`, by one extraction with the real tool.
  std::map<std::string, std::string> Files(const std::string& image, const PartSpan& part, Fs fs) {
    const std::string tree = m_dir.File("tree");
    std::filesystem::remove_all(tree);
    std::filesystem::create_directories(tree);
    testrig::RunResult r;
    if (fs == Fs::kFat32) {
      r = testrig::RunTool({"mcopy", "-s", "-n", "-i", image + "@@" + std::to_string(part.offset()), "::/*", tree},
                           "", {{"MTOOLS_SKIP_CHECK", "1"}});
    } else {
      const std::string volume = m_dir.File("volume");
      testrig::ExtractPartition(image, part, volume);
      r = testrig::RunTool({"debugfs", "-R", "rdump / " + tree, volume});
      std::filesystem::remove_all(tree + "/lost+found");
    }
    EXPECT_TRUE(r.ok()) << r.err;
    return testrig::TreeManifest(tree);
  }

  // The case's volume, once the tools that judge the result are there.
  void BaseImage(const MoveCase& c, std::string* base) {
    ZREQUIRE_TOOL("sfdisk");
    ZREQUIRE_TOOL(c.fs == Fs::kFat32 ? "mcopy" : "debugfs");
    *base = testrig::SharedImage(movertest::VolumeFixture(c.fs, c.Part().start));
    ASSERT_FALSE(base->empty());
  }

  bio::CMemoryCmos m_cmos;
  std::unique_ptr<bio::CTestDiskSource> m_source;
  std::shared_ptr<bio::CFaultyDisk> m_disk;
};

TEST_P(MovePowerLoss, EveryCutIsFinishedAtTheNextStart) {
  const MoveCase& c = GetParam();
  const PartSpan part = c.Part();
  std::string base;
  ASSERT_NO_FATAL_FAILURE(BaseImage(c, &base));
  std::map<std::string, std::string> expected;
  {
    testrig::TempDir stage;
    for (const auto& [path, data] : movertest::kFiles) {
      std::filesystem::create_directories(std::filesystem::path(stage.File(path)).parent_path());
      testrig::WriteFile(stage.File(path), data);
    }
    expected = testrig::TreeManifest(stage.path());
  }
  const PartSpan moved = c.Moved();
  const std::string work = m_dir.File("work.img");

  // The whole move once, for its number of writes.
  ASSERT_TRUE(testrig::CopySparse(base, work));
  Boot(work, 0);
  ASSERT_EQ(MoveThroughStubAct(part, c.shift), 0u);
  const int writes = m_disk->writes();
  PowerLoss();
  ASSERT_GT(writes, 10);

  bool seenStarted = false;
  for (int n : testrig::CutPoints(writes, 24)) {
    SCOPED_TRACE("power lost at write " + std::to_string(n) + " of " + std::to_string(writes));
    ASSERT_TRUE(testrig::CopySparse(base, work));
    Boot(work, n);
    EXPECT_NE(MoveThroughStubAct(part, c.shift), 0u) << "the move cannot succeed without its writes";
    PowerLoss();
    Boot(work, 0);  // the start finishes what the record names
    PowerLoss();

    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(work, &report)) << report;
    const auto parts = testrig::ListPartitions(work);
    ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(work);
    // Before its record is on the disk the move has not begun: the volume
    // is where it was. Once it is, the next start finishes the move.
    const bool started = parts[0].start == moved.start;
    if (!started) EXPECT_EQ(parts[0].start, part.start) << testrig::SfdiskDump(work);
    EXPECT_TRUE(started || !seenStarted) << "a later cut undid a move an earlier one finished";
    EXPECT_TRUE(started || n < writes / 2) << "a cut in the second half of the move was not finished";
    seenStarted |= started;
    EXPECT_EQ(parts[0].sectors, part.sectors);
    const PartSpan& at = started ? moved : part;
    EXPECT_TRUE(testrig::CheckPartition(work, at, c.fs, &report)) << report;
    EXPECT_EQ(testrig::ManifestDifference(Files(work, at, c.fs), expected), "");
    if (HasFailure()) break;
  }
}

// The restart record cannot be written half way through the move: the move
// stops there (going on would leave the disk naming a chunk long since
// overwritten), and a start with a sound disk finishes it from what the
// record holds.
TEST_P(MovePowerLoss, AnUnwritableRecordStopsTheMove) {
  const MoveCase& c = GetParam();
  const PartSpan part = c.Part();
  std::string base;
  ASSERT_NO_FATAL_FAILURE(BaseImage(c, &base));
  const PartSpan moved = c.Moved();
  const std::string work = m_dir.File("work.img");
  std::map<std::string, std::string> expected;
  ASSERT_TRUE(testrig::CopySparse(base, work));
  expected = Files(work, part, c.fs);

  ASSERT_TRUE(testrig::CopySparse(base, work));
  Boot(work, 0);
  m_disk->WatchSector(fscore::kRestartRecordSector);
  ASSERT_EQ(MoveThroughStubAct(part, c.shift), 0u);
  const int writes = m_disk->writes();
  const std::vector<int> records = m_disk->watchedWrites();
  PowerLoss();
  // The record write nearest the middle of the move.
  ASSERT_GT(records.size(), 4u);
  const int mid = *std::min_element(records.begin(), records.end(),
                                    [&](int x, int y) { return std::abs(x - writes / 2) < std::abs(y - writes / 2); });
  SCOPED_TRACE("record write " + std::to_string(mid) + " of " + std::to_string(writes));

  ASSERT_TRUE(testrig::CopySparse(base, work));
  Boot(work, 0);
  m_disk->BreakSectorsAtWrite(mid);
  EXPECT_NE(MoveThroughStubAct(part, c.shift), 0u) << "a move whose record was not written reported success";
  EXPECT_LT(m_disk->writes(), writes) << "the move went on past its unwritten record";
  PowerLoss();
  Boot(work, 0);  // a sound disk: the start finishes what the record names
  PowerLoss();

  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(work, &report)) << report;
  const auto parts = testrig::ListPartitions(work);
  ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(work);
  EXPECT_EQ(parts[0].start, moved.start) << testrig::SfdiskDump(work);
  EXPECT_TRUE(testrig::CheckPartition(work, moved, c.fs, &report)) << report;
  EXPECT_EQ(testrig::ManifestDifference(Files(work, moved, c.fs), expected), "");
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MovePowerLoss,
    ::testing::Values(MoveCase{"Fat32Left", Fs::kFat32, 73728, -3000}, MoveCase{"Fat32Right", Fs::kFat32, 73728, 3000},
                      MoveCase{"Ext3Left", Fs::kExt3, 32768, -3000}, MoveCase{"Ext3Right", Fs::kExt3, 32768, 3000}),
    [](const ::testing::TestParamInfo<MoveCase>& i) { return std::string(i.param.name); });

}  // namespace
