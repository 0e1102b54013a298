// The surface test of a partition and of a whole disk through the engine's
// entry point (testSurface, 118), with the core connected, on a disk behind
// a device with a bad sector: every sector of the object is read, and a bad
// one fails the test of the object that holds it only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "bio/TestDisks.h"
#include "engine/core/PartitionActionRecords.h"
#include "engine/model/ModelEnv.h"
#include "vavezu/fsengines/tests/model/ModelJobsRig.h"

using namespace modeljobs;

namespace {

constexpr std::uint32_t kSecondFirst = 22528, kCount = 40960;  // the second partition of kTwoPrimaries

EngineError TestSurface(std::uint32_t step, std::uint32_t object) {
  SurfaceTestRequest r{};
  r.object = object;
  return stubAct(step, 118, &r, sizeof r);
}

}  // namespace

TEST_F(CoreEngineTest, TheSurfaceTestReadsEverySectorAndFailsOnlyWhereOneIsBad) {
  const std::string image = m_dir.File("disk.img");
  testrig::MakeImage(image, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, kTwoPrimaries));
  StartOnImages({image});
  StopEngine();
  m_running = false;
  const std::string bytes = testrig::ReadFile(image);
  auto memory = std::make_shared<bio::CMemoryDisk>(bytes.size() / 512);
  memory->Poke(0, bytes.data(), 512);
  auto faulty = std::make_shared<bio::CFaultyDisk>(memory);
  bio::CTestDiskSource source;
  source.Add("mem:0", faulty);
  bio::CScopedDiskSource scope(&source);
  ASSERT_EQ(InitEngine(0), 0u);
  struct Restart {
    ~Restart() { StopEngine(); }
  } stop;
  // Applied, every sector of the partition is read (in pieces of 127).
  const std::uint32_t s = OpenStep();
  ASSERT_EQ(TestSurface(s, Partition(s, 2)), 0u);
  const int before = faulty->reads();
  ASSERT_EQ(Apply(s), 0u);
  EXPECT_GE(faulty->reads() - before, static_cast<int>(kCount / 127));

  // A bad sector in the second partition fails its test and the disk's.
  faulty->AddBadSector(kSecondFirst + 1000);
  struct Case {
    std::uint32_t partition;  // 0: the whole disk
    EngineError result;
  };
  for (const Case c : {Case{1, 0}, Case{2, 0x10000u + 16 + 128}, Case{0, 0x10000u + 16 + 128}}) {
    const std::uint32_t step = OpenStep();
    ASSERT_EQ(TestSurface(step, c.partition ? Partition(step, c.partition) : HandleOf(step, 8, 0, 0, 0)), 0u);
    EXPECT_EQ(Apply(step), c.result) << c.partition;
    // A failed apply leaves its step open.
    if (c.result) CloseStep(step);
  }
}

// A partition copy that asks for a surface test of its target area: a bad
// sector there raises question 6 before anything is written; a no ends the
// copy with nothing written, a yes goes on (the copy's data does not reach
// the bad sector here).
TEST_F(CoreEngineTest, ACopyAsksBeforeWritingOverBadSectorsOfItsTarget) {
  const std::string image = m_dir.File("source.img");
  testrig::MakeImage(image, 64 * testrig::kMiB);
  ASSERT_TRUE(testrig::Sfdisk(image, "label: dos\nstart=2048, size=32768, type=6\n"));
  ASSERT_TRUE(testrig::FormatPartition(image, testrig::ListPartitions(image)[0], Fs::kFat16,
                                       {"SRC", {{"A.TXT", "a"}}, {}}));
  StartOnImages({image});
  StopEngine();
  m_running = false;
  auto memory = std::make_shared<bio::CMemoryDisk>(64 * testrig::kMiB / 512);
  std::uint8_t empty[512] = {};
  empty[510] = 0x55;
  empty[511] = 0xAA;
  memory->Poke(0, empty, sizeof empty);
  auto faulty = std::make_shared<bio::CFaultyDisk>(memory);
  faulty->AddBadSector(2048 + 5);
  bio::CTestDiskSource source;
  source.AddImage(image);
  source.Add("mem:1", faulty);
  bio::CScopedDiskSource scope(&source);
  ASSERT_EQ(InitEngine(0), 0u);
  struct Stop {
    ~Stop() {
      SetCritAnsHook(nullptr);
      StopEngine();
    }
  } stop;
  static std::uint32_t s_answer, s_asked;
  SetCritAnsHook(+[](std::uint32_t question, std::uint32_t extra) -> std::uint32_t {
    if (question == 6 && extra == 1) ++s_asked;
    return s_answer;
  });
  for (const std::uint32_t answer : {0u, 1u}) {
    s_answer = answer;
    s_asked = 0;
    const std::uint32_t step = OpenStep();
    // With a surface test of the target area.
    ASSERT_EQ(CopyPartition(step, ResolvePartition(Partition(step, 1)), 1, 0, 0x20), 0u);
    EXPECT_EQ(Apply(step), answer ? 0u : 65681u);
    EXPECT_EQ(s_asked, 1u);
    std::uint8_t sector0[512];
    memory->Peek(0, sector0, sizeof sector0);
    if (answer == 0) {
      EXPECT_EQ(std::memcmp(sector0, empty, sizeof empty), 0);
      CloseStep(step);
    } else {
      EXPECT_EQ(sector0[446 + 4], 0x06);  // the copy's entry
    }
  }
}
