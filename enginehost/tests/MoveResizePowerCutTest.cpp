// Power cuts during a move that also resizes its volume, as a real one
// happens: movePartition with a new place and a new size is two jobs of the
// file-system core, the move of the data and the resize of the volume where
// it lands (a grow), or the resize where it stands and then the move (a
// shrink). engine_driver is killed by SIGKILL at writes spread over both
// jobs and the gap between them; a new process, which knows only the disk
// image and the engine folder, must finish the whole operation: the table
// names the new place and size (the old ones only for a cut before anything
// was written), the real checker accepts the volume there, it fills its new
// partition with every file, and no restart program is left in sector 0.
// The start that finishes the job is itself cut at its writes and finished
// by a third one, with the same result.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "enginehost/tests/EngineDriverRun.h"
#include "enginehost/tests/MoveVolumes.h"

namespace {

using testrig::Fs;
using testrig::PartSpan;

struct ResizeCutCase {
  const char* name;
  const movecut::Volume* volume;
  std::int64_t shift;     // sectors
  std::uint64_t sectors;  // the partition's new size
};

void PrintTo(const ResizeCutCase& c, std::ostream* os) { *os << c.name; }

const ResizeCutCase kResizeCutCases[] = {
    {"NtfsRightAndGrown", &movecut::kNtfs, 3000, 65536},
    {"NtfsLeftAndShrunk", &movecut::kNtfs, -3000, 40960},
    {"Fat32RightAndGrown", &movecut::kFat32, 12288, 98304},
};

using enginerun::kInstallWrites;

class MoveResizePowerCut : public ::testing::TestWithParam<ResizeCutCase> {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("sfdisk");
    const ResizeCutCase& c = GetParam();
    m_from = movecut::Span(*c.volume);
    m_to = PartSpan{static_cast<std::uint64_t>(static_cast<std::int64_t>(m_from.start) + c.shift), c.sectors,
                    m_from.type};
    m_expected = testrig::ManifestOfFiles(movecut::Files(c.volume->fileBytes), c.volume->fs);
    m_script = m_dir.File("move.txt");
    testrig::WriteFile(m_script, enginerun::QueueOnFirstPartition(
                                     "act 513 step=$step len=181 u64@4=" + std::to_string(m_to.start) +
                                     " u64@12=" + std::to_string(m_to.sectors) + " u32@20=$part"));
    m_nothing = m_dir.File("nothing.txt");
    testrig::WriteFile(m_nothing, "");
    m_work = m_dir.File("work.img");
    m_engine = m_dir.File("eng");
  }

  // A fresh copy of the volume's disk and an empty engine folder.
  void Fresh() {
    std::filesystem::remove_all(m_engine);
    ASSERT_FALSE(testrig::PrivateCopy(GetParam().volume->fixture, m_dir, "work.img").empty());
  }

  int Writes(const std::vector<std::string>& args) {
    const testrig::RunResult counted = enginerun::EngineDriver(m_work, m_engine, args);
    EXPECT_EQ(counted.status, 0) << counted.out << counted.err;
    const std::size_t at = counted.out.find("disk writes ");
    EXPECT_NE(at, std::string::npos) << counted.out;
    return at == std::string::npos ? 0 : std::stoi(counted.out.substr(at + 12));
  }

  void Cut(int n, const std::string& script) {
    const testrig::RunResult cut = enginerun::EngineDriver(m_work, m_engine, {"-k", std::to_string(n), script});
    ASSERT_EQ(cut.status, 128 + 9) << "the process was to die at write " << n << "\n" << cut.out << cut.err;
  }

  // A plain start finishes what a cut left.
  void Resume() {
    const testrig::RunResult next = enginerun::EngineDriver(m_work, m_engine, {m_nothing});
    ASSERT_EQ(next.status, 0) << next.out << next.err;
  }

  // The table, the volume's checker, its size and its files at the new
  // place, or untouched at the old one when `mayBeOld`.
  void ExpectFinished(bool mayBeOld) {
    const movecut::Volume& v = *GetParam().volume;
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(m_work, &report)) << report;
    EXPECT_NE(testrig::ReadRange(m_work, 440, 4), "Kvrt") << "the restart program still stands in sector 0";
    const std::vector<PartSpan> parts = testrig::ListPartitions(m_work);
    ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(m_work);
    const bool old = parts[0].start == m_from.start && parts[0].sectors == m_from.sectors;
    if (!(old && mayBeOld)) {
      ASSERT_EQ(parts[0].start, m_to.start) << "the operation was not finished\n" << testrig::SfdiskDump(m_work);
      ASSERT_EQ(parts[0].sectors, m_to.sectors) << "the operation was not finished\n" << testrig::SfdiskDump(m_work);
    }
    const std::string volume = m_dir.File("volume.img");
    testrig::ExtractPartition(m_work, parts[0], volume);
    const std::string boot = testrig::ReadRange(volume, 0, 512);
    if (v.fs == Fs::kNtfs) {
      EXPECT_TRUE(testrig::CheckNtfsClusters(volume, &report)) << report;
      // All but the last sector, which holds the boot sector's backup.
      EXPECT_EQ(zbits::GetLE64(boot.data() + 0x28), parts[0].sectors - 1);
    } else {
      EXPECT_TRUE(testrig::CheckFs(volume, v.fs, &report)) << report;
      EXPECT_EQ(zbits::GetLE32(boot.data() + 0x20), parts[0].sectors);
    }
    std::map<std::string, std::string> files;
    ASSERT_TRUE(testrig::VolumeManifest(m_work, v.fs, &files, parts[0].offset()));
    EXPECT_EQ(testrig::ManifestDifference(files, m_expected), "");
  }

  testrig::TempDir m_dir;
  PartSpan m_from, m_to;
  std::map<std::string, std::string> m_expected;
  std::string m_script, m_nothing, m_work, m_engine;
};

TEST_P(MoveResizePowerCut, EveryCutIsFinishedToTheNewPlaceAndSize) {
  ASSERT_NO_FATAL_FAILURE(Fresh());
  const int writes = Writes({"-k", "0", m_script});
  ASSERT_GT(writes, 2 * kInstallWrites);
  ASSERT_NO_FATAL_FAILURE(ExpectFinished(false));
  for (int n : testrig::CutPoints(writes, 8)) {
    SCOPED_TRACE("power cut at write " + std::to_string(n) + " of " + std::to_string(writes));
    ASSERT_NO_FATAL_FAILURE(Fresh());
    ASSERT_NO_FATAL_FAILURE(Cut(n, m_script));
    ASSERT_NO_FATAL_FAILURE(Resume());
    ExpectFinished(n <= kInstallWrites);
    if (HasFailure()) return;
  }
}

// The start that finishes a move cut half way is cut too: before the table
// followed the moved data it keeps the record, so a third start finds it.
TEST_P(MoveResizePowerCut, ACutInTheStartThatFinishesItIsFinishedByTheNext) {
  ASSERT_NO_FATAL_FAILURE(Fresh());
  const int writes = Writes({"-k", "0", m_script});
  // Half way through the job that comes first.
  const int first = kInstallWrites + writes / 4;
  const std::string cutImage = m_dir.File("cut.img"), cutEngine = m_dir.File("cut-eng");
  ASSERT_NO_FATAL_FAILURE(Fresh());
  ASSERT_NO_FATAL_FAILURE(Cut(first, m_script));
  ASSERT_TRUE(testrig::CopySparse(m_work, cutImage));
  ASSERT_TRUE(testrig::CopySparse(m_engine, cutEngine));
  const int resumeWrites = Writes({"-k", "0", m_nothing});
  ASSERT_GT(resumeWrites, 2);
  for (int n : testrig::CutPoints(resumeWrites, 4)) {
    SCOPED_TRACE("power cut at write " + std::to_string(first) + ", then at write " + std::to_string(n) + " of " +
                 std::to_string(resumeWrites) + " of the start that finishes it");
    std::filesystem::remove_all(m_engine);
    ASSERT_TRUE(testrig::CopySparse(cutImage, m_work));
    ASSERT_TRUE(testrig::CopySparse(cutEngine, m_engine));
    ASSERT_NO_FATAL_FAILURE(Cut(n, m_nothing));
    ASSERT_NO_FATAL_FAILURE(Resume());
    ExpectFinished(false);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Moves, MoveResizePowerCut, ::testing::ValuesIn(kResizeCutCases),
                         [](const ::testing::TestParamInfo<ResizeCutCase>& i) { return std::string(i.param.name); });

}  // namespace
