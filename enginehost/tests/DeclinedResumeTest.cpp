// A power cut in a restartable job, then each answer the next start's
// question allows ("finish the interrupted operation?", question 4, given
// by `answer 4 0` or `answer 4 1` at the top of the script): engine_driver
// is killed by SIGKILL at writes spread over the job and at the first write
// after each of the first records of its restart state (and after the
// last), and two new processes, which know only the disk image and the
// engine folder, take the cut disk up, one declining, one accepting. Either
// way the table passes sfdisk --verify, sector 0 holds no restart program,
// the partition's volume passes its real checker (fsck.fat -n, e2fsck -fn,
// ntfsfix -n) and holds every file. Declined, the job is dropped only while
// it had not changed the old volume, which then stands as it was under the
// table as it was; past that point it is finished all the same; either way
// the log and the driver's window say which. The jobs: the shrink of a
// FAT16 volume of 61 files (its directories rewritten in place before its
// data moves), the shrinks of FAT32, NTFS and ext3 volumes whose files lie
// behind a deleted filler, and a move onto an overlapping place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "enginehost/tests/EngineDriverRun.h"
#include "enginehost/tests/MoveVolumes.h"
#include "enginehost/tests/ShrinkVolumes.h"

namespace {

using testrig::Fs;
using testrig::PartSpan;

// The FAT16 volume of 100,000 sectors with 61 files, shrunk to 60,000.
constexpr std::uint64_t kFat16Start = 2048, kFat16Sectors = 100000, kFat16Shrunk = 60000;

std::map<std::string, std::string> Fat16Files() {
  std::map<std::string, std::string> files;
  for (int i = 1; i <= 61; ++i) {
    std::string data(3000 + 1777 * i, '\0');
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 131 + i * 7) % 253);
    files[(i % 3 == 0 ? "d/" : "") + std::string("f") + std::to_string(i) + ".bin"] = data;
  }
  return files;
}

struct DeclineCase {
  const char* name;
  const char* fixture;  // a shared fixture; null: the FAT16 disk made here
  Fs fs;
  PartSpan from, to;
  std::map<std::string, std::string> (*files)();
  // Whether the job tells when it has not yet changed the old volume (a
  // FAT resize, a move); the others are always finished.
  bool dropsEarly;
};

void PrintTo(const DeclineCase& c, std::ostream* os) { *os << c.name; }

std::map<std::string, std::string> ShrinkFat32Files() { return shrinkcut::Files(shrinkcut::kFat32); }
std::map<std::string, std::string> ShrinkNtfsFiles() { return shrinkcut::Files(shrinkcut::kNtfs); }
std::map<std::string, std::string> ShrinkExt3Files() { return shrinkcut::Files(shrinkcut::kExt3); }
std::map<std::string, std::string> MoveFat32Files() { return movecut::Files(movecut::kFat32.fileBytes); }

const DeclineCase kDeclineCases[] = {
    {"Fat16Shrink", nullptr, Fs::kFat16, {kFat16Start, kFat16Sectors, "6"}, {kFat16Start, kFat16Shrunk, "6"},
     Fat16Files, true},
    {"Fat32Shrink", shrinkcut::kFat32.fixture, Fs::kFat32, shrinkcut::Span(shrinkcut::kSectors, shrinkcut::kFat32),
     shrinkcut::Span(shrinkcut::kNewSectors, shrinkcut::kFat32), ShrinkFat32Files, true},
    {"NtfsShrink", shrinkcut::kNtfs.fixture, Fs::kNtfs, shrinkcut::Span(shrinkcut::kSectors, shrinkcut::kNtfs),
     shrinkcut::Span(shrinkcut::kNewSectors, shrinkcut::kNtfs), ShrinkNtfsFiles, false},
    {"Ext3Shrink", shrinkcut::kExt3.fixture, Fs::kExt3, shrinkcut::Span(shrinkcut::kSectors, shrinkcut::kExt3),
     shrinkcut::Span(shrinkcut::kNewSectors, shrinkcut::kExt3), ShrinkExt3Files, false},
    // Right by an eighth of the volume: the move overwrites its own source.
    {"Fat32MoveOverlapping", movecut::kFat32.fixture, Fs::kFat32, movecut::Span(movecut::kFat32),
     {movecut::kFat32.start + movecut::kFat32.sectors / 8, movecut::kFat32.sectors, movecut::kFat32.type},
     MoveFat32Files, true},
};

using enginerun::kFinishedAllTheSame;
using enginerun::kNotFinished;

constexpr std::uint64_t kRecordOffset = 56 * 512;

class DeclinedResume : public ::testing::TestWithParam<DeclineCase> {
 protected:
  void SetUp() override {
    ZREQUIRE_TOOL("sfdisk");
    const DeclineCase& c = GetParam();
    if (c.fs == Fs::kNtfs) ZREQUIRE_FACILITY(testrig::Facility::kFuse);
    m_pristine = m_dir.File("pristine.img");
    if (c.fixture) {
      ASSERT_FALSE(testrig::PrivateCopy(c.fixture, m_dir, "pristine.img").empty());
    } else {
      testrig::MakeImage(m_pristine, (kFat16Start + kFat16Sectors + 2048) * 512);
      ASSERT_TRUE(testrig::Sfdisk(m_pristine, "label: dos\nstart=" + std::to_string(kFat16Start) +
                                                  ", size=" + std::to_string(kFat16Sectors) + ", type=6\n"));
      testrig::FormatOptions options;
      options.files = Fat16Files();
      ASSERT_TRUE(testrig::FormatPartition(m_pristine, c.from, Fs::kFat16, options));
    }
    m_expected = testrig::ManifestOfFiles(c.files(), c.fs);
    m_script = m_dir.File("job.txt");
    testrig::WriteFile(m_script, enginerun::QueueOnFirstPartition(
                                     "act 513 step=$step len=181 u64@4=" + std::to_string(c.to.start) +
                                     " u64@12=" + std::to_string(c.to.sectors) + " u32@20=$part"));
    m_answers[0] = m_dir.File("decline.txt");
    m_answers[1] = m_dir.File("accept.txt");
    testrig::WriteFile(m_answers[0], "answer 4 0\n");
    testrig::WriteFile(m_answers[1], "answer 4 1\n");
  }

  std::string Copy(const std::string& from, const std::string& name) {
    const std::string to = m_dir.File(name);
    std::filesystem::remove_all(to);
    std::string error;
    EXPECT_TRUE(testrig::CopySparse(from, to, &error)) << error;
    return to;
  }

  // The cuts: a spread over the job, the write after each write of sector 0
  // (where the restart program marks the job pending), and the first write
  // after each of the first records of the restart state (sector 56) and
  // after the last one, where the record names a state the next writes
  // leave.
  std::vector<int> Cuts(int* total) {
    const std::string work = Copy(m_pristine, "count.img"), list = m_dir.File("writes.txt");
    const testrig::RunResult whole = enginerun::EngineDriver(work, m_dir.File("count-eng"), {"-k", "0", "-l", list, m_script});
    EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
    ExpectFinished(work, true, false);
    std::set<int> cuts;
    std::vector<int> afterRecords;
    std::ifstream in(list);
    int n = 0, last = 0;
    std::uint64_t offset = 0, length = 0;
    bool afterRecord = false, afterProgram = false;
    while (in >> n >> offset >> length) {
      const bool record = offset == 0 || (offset <= kRecordOffset && kRecordOffset < offset + length);
      if ((afterRecord && !record) || afterProgram) afterRecords.push_back(n);
      afterRecord = record;
      afterProgram = offset == 0;
      last = n;
    }
    *total = last;
    for (std::size_t i = 0; i < afterRecords.size(); ++i)
      if (i < 3 || i + 1 == afterRecords.size()) cuts.insert(afterRecords[i]);
    for (const int cut : testrig::CutPoints(last, 2, 2)) cuts.insert(cut);
    return {cuts.begin(), cuts.end()};
  }

  // The table names the job's old or new partition (`finished`) over a
  // clean volume with every file, and no restart program stands in sector 0.
  void ExpectFinished(const std::string& image, bool finished, bool mayBeOld) {
    const DeclineCase& c = GetParam();
    std::string report;
    EXPECT_TRUE(testrig::CheckMbr(image, &report)) << report;
    EXPECT_NE(testrig::ReadRange(image, 440, 4), "Kvrt") << "the restart program still stands in sector 0";
    const std::vector<PartSpan> parts = testrig::ListPartitions(image);
    ASSERT_EQ(parts.size(), 1u) << testrig::SfdiskDump(image);
    const bool old = parts[0].start == c.from.start && parts[0].sectors == c.from.sectors;
    const PartSpan& want = finished && !(mayBeOld && old) ? c.to : c.from;
    ASSERT_EQ(parts[0].start, want.start) << testrig::SfdiskDump(image);
    ASSERT_EQ(parts[0].sectors, want.sectors) << testrig::SfdiskDump(image);
    EXPECT_TRUE(testrig::CheckPartition(image, parts[0], c.fs, &report)) << report;
    std::map<std::string, std::string> files;
    ASSERT_TRUE(testrig::VolumeManifest(image, c.fs, &files, parts[0].offset()));
    EXPECT_EQ(testrig::ManifestDifference(files, m_expected), "");
  }

  testrig::TempDir m_dir;
  std::string m_pristine, m_script, m_answers[2];
  std::map<std::string, std::string> m_expected;
};

TEST_P(DeclinedResume, EachAnswerAtEachCutLeavesAWholeVolumeAndSaysWhatWasDone) {
  int total = 0;
  const std::vector<int> cuts = Cuts(&total);
  ASSERT_GT(total, 8);
  if (HasFailure()) return;
  bool declinedAndDropped = false, declinedAndFinished = false;
  for (const int cut : cuts) {
    SCOPED_TRACE("power cut at write " + std::to_string(cut) + " of " + std::to_string(total));
    const std::string cutImage = Copy(m_pristine, "cut.img"), cutEngine = m_dir.File("cut-eng");
    std::filesystem::remove_all(cutEngine);
    const testrig::RunResult killed = enginerun::EngineDriver(cutImage, cutEngine, {"-k", std::to_string(cut), m_script});
    ASSERT_EQ(killed.status, 128 + 9) << "the process was to die at that write\n" << killed.out << killed.err;
    const bool pending = testrig::ReadRange(cutImage, 440, 4) == "Kvrt";
    for (const int answer : {0, 1}) {
      SCOPED_TRACE(answer ? "accepted" : "declined");
      const std::string image = Copy(cutImage, "answer.img"), engine = Copy(cutEngine, "answer-eng");
      const std::string log = engine + "/vxlog.txt";
      const std::size_t logBefore = testrig::ReadFile(log).size();
      const testrig::RunResult next = enginerun::EngineDriver(image, engine, {m_answers[answer]});
      ASSERT_EQ(next.status, 0) << next.out << next.err;
      const std::string said = testrig::ReadFile(log).substr(logBefore);
      const bool finished = said.find(kFinishedAllTheSame) != std::string::npos;
      const bool dropped = said.find(kNotFinished) != std::string::npos;
      if (answer == 0 && pending) {
        EXPECT_NE(finished, dropped) << "the log says whether the job was finished\n" << said;
        const std::string& shown = next.err + next.out;
        EXPECT_NE(shown.find(finished ? kFinishedAllTheSame : kNotFinished), std::string::npos)
            << "the window says it too\n" << shown;
        declinedAndDropped = declinedAndDropped || dropped;
        declinedAndFinished = declinedAndFinished || finished;
        ASSERT_NO_FATAL_FAILURE(ExpectFinished(image, finished, false));
      } else {
        EXPECT_FALSE(finished || dropped) << said;
        // A cut before restart support stood leaves the old partition.
        ASSERT_NO_FATAL_FAILURE(ExpectFinished(image, true, !pending));
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_TRUE(declinedAndFinished) << "no cut came after the job began to change the old volume";
  EXPECT_EQ(declinedAndDropped, GetParam().dropsEarly) << "a cut before the job changed the old volume";
}

INSTANTIATE_TEST_SUITE_P(Jobs, DeclinedResume, ::testing::ValuesIn(kDeclineCases),
                         [](const ::testing::TestParamInfo<DeclineCase>& i) { return std::string(i.param.name); });

}  // namespace
