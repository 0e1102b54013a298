// The surface test of a partition and of a whole disk through the engine's
// entry point (testSurface, 118), with the core connected, on a disk behind
// a device with a bad sector: every sector of the object is read, and a bad
// one fails the test of the object that holds it only.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "bio/TestDisks.h"
#include "engine/core/PartitionActionRecords.h"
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
    std::uint8_t rec[4] = {};
    if (c.result) EXPECT_EQ(stubAct(step, 259, rec, sizeof rec), 0u);
  }
}
