// mergePartitions (299) through the engine's entry point on image disks:
// the requests it refuses before anything is asked or written, question
// 273 when a file system other than NTFS would be given up, and the table
// it leaves once the file-system core has joined the volumes (here a
// stand-in core that records what it was asked).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Packed.h"
#include "engine/model/BootConfig.h"
#include "engine/model/FsServices.h"
#include "engine/model/PartitionBase.h"
#include "engine/model/PartitionRecord.h"
#include "vavezu/fsengines/tests/model/ModelJobsRig.h"

namespace {

using testrig::Fs;

struct MergeCall {
  int calls = 0, applied = 0;
  std::uint32_t keepFirst = 0, joinFirst = 0;
  std::string folder;
  EngineError answer = 0;
};
MergeCall g_call;

EngineError StandInMerge(const PartitionRecord* keep, const PartitionRecord* join, const char* folder, bool apply,
                         std::uint8_t, PartitionCommitFn commit, void* context) {
  ++g_call.calls;
  if (apply) ++g_call.applied;
  g_call.keepFirst = keep->firstSector;
  g_call.joinFirst = join->firstSector;
  g_call.folder = folder;
  if (g_call.answer != 0 || !commit) return g_call.answer;
  return commit(context);
}

// What Windows' boot data was told of the merged partition.
struct BootFix {
  int calls = 0;
  std::uint32_t oldFirst = 0, oldCount = 0, newFirst = 0, newCount = 0;
};
BootFix g_boot;
void RecordBootFix(CPc*, std::uint32_t oldFirst, std::uint32_t oldCount, CPartitionBase* p) {
  ++g_boot.calls;
  g_boot = {g_boot.calls, oldFirst, oldCount, p->GetFirstSector(), p->GetSectorCount()};
}

int g_asked = 0, g_extra = 0, g_answer = 1;
int Answer(int question, int extra) {
  if (question == 273) {
    ++g_asked;
    g_extra = extra;
  }
  return g_answer;
}

// The type byte a volume's partition carries.
const char* TypeOf(Fs fs) {
  switch (fs) {
    case Fs::kNtfs: return "7";
    case Fs::kFat16: return "6";
    case Fs::kFat32: return "c";
    default: return "83";
  }
}

class MergeActionTest : public modeljobs::CoreEngineTest {
 protected:
  void SetUp() override {
    CoreEngineTest::SetUp();
    g_call = {};
    g_boot = {};
    g_asked = g_extra = 0;
    g_answer = 1;
    m_fixers = BootConfig();
  }
  void TearDown() override {
    SetBootConfigFixers(&m_fixers);
    CoreEngineTest::TearDown();
  }
  BootConfigFixers m_fixers;

  // Three 20 MiB primaries on a 128 MiB disk (two FAT32 volumes of 512-byte
  // clusters merged are still FAT32), the first formatted as `kinds`, and
  // the engine on it.
  void StartWith(const std::vector<Fs>& kinds) {
    const std::string image = m_dir.File("disk0.img");
    testrig::MakeImage(image, 128 * testrig::kMiB);
    std::string layout = "label: dos\n";
    for (std::size_t i = 0; i < 3; ++i)
      layout += "start=" + std::to_string(2048 + 40960 * i) + ", size=40960, type=" +
                (i < kinds.size() ? TypeOf(kinds[i]) : "c") + "\n";
    ASSERT_TRUE(testrig::Sfdisk(image, layout));
    const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(image);
    ASSERT_GE(parts.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) ASSERT_TRUE(testrig::FormatPartition(image, parts[i], kinds[i]));
    StartOnImages({image});
    ASSERT_EQ(stubAct(0, 257, reinterpret_cast<void*>(&Answer), 0), 0u);
  }

  // The core with its merge replaced by the stand-in.
  void WithStandInCore() {
    FsJobServices s = GetFsJobServices();
    s.merge = StandInMerge;
    SetFsJobServices(&s);
  }

  // The request naming partitions a and b (1-based) of disk 0 by handle.
  std::vector<std::uint8_t> Request(std::uint32_t step, std::uint32_t a, std::uint32_t b,
                                    const std::string& folder = "Second") {
    std::vector<std::uint8_t> rec(325 + folder.size(), 0);
    zbits::PutLE32(&rec[4], HandleOf(step, 13, 0, a - 1, 1));
    zbits::PutLE32(&rec[8], HandleOf(step, 13, 0, b - 1, 1));
    std::memcpy(&rec[324], folder.data(), folder.size());
    return rec;
  }
  EngineError Merge(std::uint32_t step, std::vector<std::uint8_t> rec) {
    return stubAct(step, 299, rec.data(), static_cast<std::uint32_t>(rec.size()));
  }
};

TEST_F(MergeActionTest, RequestsThatCannotBeMergedAreRefusedBeforeAnythingIsAsked) {
  StartWith({Fs::kFat32, Fs::kFat32, Fs::kNtfs});
  WithStandInCore();
  const std::uint32_t step = OpenStep();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> rec;
    EngineError expect;
  };
  std::vector<std::uint8_t> unterminated = Request(step, 1, 2, "abc");
  unterminated.back() = 'x';
  std::vector<std::uint8_t> noPartition = Request(step, 1, 2);
  zbits::PutLE32(&noPartition[8], 0x7777);
  // The free space behind the third primary, as the model holds it.
  CPartitionBase* space = ResolveStep(step)->GetPc()->FindDiskByIndex(0)->GetNextPartition(nullptr, true);
  while (space && !space->IsFreeSpace()) space = space->GetNextPartition();
  ASSERT_TRUE(space);
  std::vector<std::uint8_t> freeSpace = Request(step, 3, 1);
  zbits::PutLE32(&freeSpace[8], space->GetHandle());
  const Case cases[] = {
      {"a volume and free space", freeSpace, 69642},
      {"the same partition twice", Request(step, 1, 1), 69642},
      {"partitions that are not neighbours", Request(step, 1, 3), 69642},
      {"a record shorter than its folder name's place", std::vector<std::uint8_t>(324, 0), 69658},
      {"a handle that names no partition", noPartition, 65541},
      {"a folder name with a separator", Request(step, 1, 2, "a/b"), 69642},
      {"a folder name with a wildcard", Request(step, 1, 2, "a*"), 69642},
      {"the parent's name", Request(step, 1, 2, ".."), 69642},
      {"an empty folder name", Request(step, 1, 2, ""), 69642},
      {"a folder name without its end", unterminated, 69642},
  };
  for (const Case& c : cases) EXPECT_EQ(Merge(step, c.rec), c.expect) << c.what;
  EXPECT_EQ(g_call.calls, 0);
  EXPECT_EQ(g_asked, 0);
}

TEST_F(MergeActionTest, WithoutTheCoresMergeNothingIsJoined) {
  StartWith({Fs::kFat32, Fs::kFat32});
  FsJobServices s = GetFsJobServices();
  s.merge = nullptr;
  SetFsJobServices(&s);
  const std::uint32_t step = OpenStep();
  EXPECT_EQ(Merge(step, Request(step, 1, 2)), 65683u);
}

TEST_F(MergeActionTest, GivingUpAFileSystemOtherThanNtfsIsAskedFirst) {
  StartWith({Fs::kNtfs, Fs::kExt2});
  WithStandInCore();
  const std::uint32_t step = OpenStep();
  g_answer = 0;
  EXPECT_EQ(Merge(step, Request(step, 1, 2)), 65681u);
  EXPECT_EQ(g_asked, 1);
  EXPECT_EQ(static_cast<std::uint32_t>(g_extra), 0xD8000039u);
  // Agreed to, the pair is still one the core does not join: nothing done.
  g_answer = 1;
  EXPECT_EQ(Merge(step, Request(step, 1, 2)), 65683u);
  EXPECT_EQ(g_call.calls, 0);
}

TEST_F(MergeActionTest, GivingUpAFatVolumeForTheNtfsOneIsAskedFirst) {
  StartWith({Fs::kNtfs, Fs::kFat32});
  WithStandInCore();
  const std::uint32_t step = OpenStep();
  g_answer = 0;
  EXPECT_EQ(Merge(step, Request(step, 2, 1)), 65681u);
  EXPECT_EQ(g_asked, 1);
  EXPECT_EQ(static_cast<std::uint32_t>(g_extra), 0xD800003Au);
  EXPECT_EQ(g_call.calls, 0);
}

TEST_F(MergeActionTest, TheMergedPartitionCoversBothAndTakesTheFirstRequestPartitionsState) {
  ZREQUIRE_TOOL("sfdisk");
  // The request names the higher partition first: its root stays, and the
  // merged partition still starts where the lower one did.
  StartWith({Fs::kNtfs, Fs::kNtfs, Fs::kNtfs});
  WithStandInCore();
  const std::uint32_t step = OpenStep();
  BootConfigFixers fixers;
  fixers.fixMovedPartition = RecordBootFix;
  SetBootConfigFixers(&fixers);
  ASSERT_EQ(SetFlags(step, 0, 1, 0x01), 0u);  // the second primary active
  ASSERT_EQ(Merge(step, Request(step, 2, 1, "Lower")), 0u);
  EXPECT_EQ(g_call.applied, 0);  // planned only
  ASSERT_EQ(Apply(step), 0u);
  EXPECT_EQ(g_call.applied, 1);
  EXPECT_EQ(g_call.keepFirst, 43008u);
  EXPECT_EQ(g_call.joinFirst, 2048u);
  EXPECT_EQ(g_call.folder, "Lower");
  // The boot data that named the request's first partition follows it.
  EXPECT_EQ(g_boot.calls, 1);
  EXPECT_EQ(g_boot.oldFirst, 43008u);
  EXPECT_EQ(g_boot.oldCount, 40960u);
  EXPECT_EQ(g_boot.newFirst, 2048u);
  EXPECT_EQ(g_boot.newCount, 81920u);
  std::string report;
  EXPECT_TRUE(testrig::CheckMbr(m_images[0], &report)) << report;
  const std::vector<testrig::PartSpan> parts = testrig::ListPartitions(m_images[0]);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].offset(), 2048u * 512);
  EXPECT_EQ(parts[0].bytes(), 81920u * 512);
  EXPECT_EQ(parts[1].offset(), 83968u * 512);
  EXPECT_NE(testrig::SfdiskDump(m_images[0]).find("start=        2048, size=       81920, type=7, bootable"),
            std::string::npos)
      << testrig::SfdiskDump(m_images[0]);
}

TEST_F(MergeActionTest, AFailedJoinLeavesTheTableAsItWas) {
  ZREQUIRE_TOOL("sfdisk");
  StartWith({Fs::kNtfs, Fs::kNtfs});
  WithStandInCore();
  const std::string before = testrig::SfdiskDump(m_images[0]);
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(Merge(step, Request(step, 1, 2)), 0u);
  g_call.answer = 0x11400;
  EXPECT_EQ(Apply(step), 0x11400u);
  EXPECT_EQ(testrig::SfdiskDump(m_images[0]), before);
}

TEST_F(MergeActionTest, AVolumeThatFailsItsCheckIsNotMerged) {
  ZREQUIRE_TOOL("sfdisk");
  StartWith({Fs::kFat32, Fs::kFat32});
  WithStandInCore();
  // A free cluster of the second volume marked used in its first FAT only.
  const testrig::PartSpan second = testrig::ListPartitions(m_images[0])[1];
  testrig::WriteRange(m_images[0], second.offset() + 32 * 512 + 4 * 100, std::string("\xff\xff\xff\x0f", 4));
  const std::string before = testrig::SfdiskDump(m_images[0]);
  const std::uint32_t step = OpenStep();
  ASSERT_EQ(Merge(step, Request(step, 1, 2)), 0u);
  EXPECT_EQ(Apply(step), 0x100A0u);  // the FAT check's verdict: the copies of the table differ
  EXPECT_EQ(g_call.applied, 0);
  EXPECT_EQ(testrig::SfdiskDump(m_images[0]), before);
}

}  // namespace
